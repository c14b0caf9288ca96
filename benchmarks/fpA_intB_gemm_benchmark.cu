// Host-side cost of one gemm_fp16_int call against the simulated device: device queries, one
// occupancy query per candidate, the heuristic, dispatch, parameter set-up and the launch. The
// simulator's own cost of a bare launch is measured beside it, as the floor.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "tests/sim_cuda/sim_cuda.h"

namespace {

__global__ void empty_kernel(int) {}

using half = cutlass::half_t;

template <typename P>
P* fakeDevicePtr(uintptr_t address)
{
    return reinterpret_cast<P*>(address);
}

// The simulator logs every launch and query; dropping the log now and then keeps memory flat.
constexpr int64_t kIterationsPerReset = 4096;

void startDevice(int sm)
{
    qvsim::reset();
    qvsim::useDevice(sm);
}

// Counts one iteration; every kIterationsPerReset-th restarts the device outside the timing.
void countIteration(benchmark::State& state, int64_t& done, int sm)
{
    if (++done % kIterationsPerReset == 0) {
        state.PauseTiming();
        startDevice(sm);
        state.ResumeTiming();
    }
}

void BM_GemmFp16Int(benchmark::State& state)
{
    int const sm = static_cast<int>(state.range(0));
    int const m = static_cast<int>(state.range(1));
    startDevice(sm);
    auto const* A = fakeDevicePtr<half const>(0x7f0000010000);
    auto const* B = fakeDevicePtr<uint8_t const>(0x7f0000020000);
    auto const* scales = fakeDevicePtr<half const>(0x7f0000030000);
    auto* C = fakeDevicePtr<half>(0x7f0000040000);
    auto const stream = fakeDevicePtr<CUstream_st>(0x5100);
    int64_t done = 0;
    for (auto _ : state) {
        quorvane::gemm_fp16_int(A, B, scales, C, m, 4096, 4096, nullptr, 0, stream);
        countIteration(state, done, sm);
    }
    state.counters["occupancy_queries_per_call"] = sm >= 80 ? 9 : 3;
}
BENCHMARK(BM_GemmFp16Int)->ArgNames({"sm", "m"})->Args({80, 512})->Args({80, 16})->Args({75, 512});

void BM_SimulatorBareLaunch(benchmark::State& state)
{
    startDevice(80);
    auto const stream = fakeDevicePtr<CUstream_st>(0x5100);
    int64_t done = 0;
    for (auto _ : state) {
        empty_kernel<<<dim3(4, 32, 1), dim3(128, 1, 1), 0, stream>>>(1);
        benchmark::DoNotOptimize(cudaGetLastError());
        countIteration(state, done, 80);
    }
}
BENCHMARK(BM_SimulatorBareLaunch);

// The simulator's share of one SM 8.0 call: the runtime calls that gemm_fp16_int makes (device
// queries, six limit raises and nine occupancy queries, one launch), on an empty kernel.
void BM_SimulatorCallsOfOneGemm(benchmark::State& state)
{
    startDevice(80);
    auto const stream = fakeDevicePtr<CUstream_st>(0x5100);
    auto const kernel = reinterpret_cast<void const*>(&empty_kernel);
    // The SM 8.0 candidates whose kernels need more than 48 KiB of dynamic shared memory.
    bool const raises_limit[9] = {false, false, true, false, true, true, true, true, true};
    int64_t done = 0;
    for (auto _ : state) {
        int device = -1;
        int value = 0;
        cudaGetDevice(&device);
        cudaGetDevice(&device);
        cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMajor, device);
        cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMinor, device);
        cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, device);
        for (int candidate = 0; candidate < 9; ++candidate) {
            if (raises_limit[candidate]) {
                cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536);
            }
            int blocks = -1;
            cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel, 128, 0, 0);
            benchmark::DoNotOptimize(blocks);
        }
        empty_kernel<<<dim3(4, 32, 1), dim3(128, 1, 1), 0, stream>>>(1);
        benchmark::DoNotOptimize(cudaGetLastError());
        countIteration(state, done, 80);
    }
}
BENCHMARK(BM_SimulatorCallsOfOneGemm);

}  // namespace

BENCHMARK_MAIN();
