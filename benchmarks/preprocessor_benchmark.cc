// Quantization and re-layout of a 4096 x 4096 weight on one core, each beside a memcpy of the
// input weight's bytes timed in the same iterations: x_memcpy is the operation's time over the
// memcpy's. Bytes per second count the input weight's bytes.
//
// Every iteration works on buffers that have left the cache: the operation and the memcpy
// each rotate through copies of their buffers that together hold at least twice the largest
// cache. (A 4096 x 4096 fp16 weight is 32 MiB, the size of a typical L3: reused in place it
// was timed partly from cache, at the mercy of whatever else shared that cache.) On a shared
// machine, run with --benchmark_repetitions=5 and read the medians.

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "tests/sim_cuda/sim_cuda.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kRows = 4096;
constexpr size_t kCols = 4096;

// Buffers aligned to 64 bytes, as PyTorch's CPU allocator gives them.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
Buffer<T> aligned_buffer(size_t n)
{
    size_t const bytes = (n * sizeof(T) + 63) / 64 * 64;
    auto* p = static_cast<T*>(std::aligned_alloc(64, bytes));
    std::memset(static_cast<void*>(p), 0, bytes);
    return Buffer<T>(p);
}

// How many copies of `bytes` of buffers make twice the largest cache (at least two).
size_t copies_beyond_cache(size_t bytes)
{
    size_t largest = 0;
    for (auto const& cache : benchmark::CPUInfo::Get().caches) {
        largest = std::max(largest, size_t(cache.size));
    }
    return std::max<size_t>(2, (2 * largest + bytes - 1) / bytes);
}

template <typename T>
std::vector<Buffer<T>> copies(size_t count, size_t n)
{
    std::vector<Buffer<T>> buffers;
    for (size_t i = 0; i < count; ++i) {
        buffers.push_back(aligned_buffer<T>(n));
    }
    return buffers;
}

// `count` copies of the same n values, made by next().
template <typename T, typename Next>
std::vector<Buffer<T>> filled_copies(size_t count, size_t n, Next&& next)
{
    std::vector<Buffer<T>> buffers = copies<T>(count, n);
    for (size_t i = 0; i < n; ++i) {
        buffers[0][i] = next();
    }
    for (size_t c = 1; c < count; ++c) {
        std::memcpy(static_cast<void*>(buffers[c].get()), buffers[0].get(), n * sizeof(T));
    }
    return buffers;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times run(copy) on the rotating copies and a memcpy of `input_bytes` on copies of its own,
// and reports the operation's time, its input bytes per second and the ratio to the memcpy.
template <typename Run>
void time_beside_memcpy(benchmark::State& state, size_t operation_copies, size_t input_bytes, Run&& run)
{
    size_t const memcpy_copies = copies_beyond_cache(2 * input_bytes);
    std::vector<Buffer<char>> sources = copies<char>(memcpy_copies, input_bytes);
    std::vector<Buffer<char>> targets = copies<char>(memcpy_copies, input_bytes);
    double operation_seconds = 0;
    double memcpy_seconds = 0;
    size_t i = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        run(i % operation_copies);
        double const seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        operation_seconds += seconds;

        start = std::chrono::steady_clock::now();
        std::memcpy(targets[i % memcpy_copies].get(), sources[i % memcpy_copies].get(), input_bytes);
        benchmark::ClobberMemory();
        memcpy_seconds += seconds_since(start);
        ++i;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input_bytes));
    state.counters["memcpy_ms"] = 1e3 * memcpy_seconds / double(state.iterations());
    state.counters["x_memcpy"] = operation_seconds / memcpy_seconds;
}

size_t quantized_bytes(quorvane::QuantType quant_type)
{
    return kRows * kCols * size_t(quorvane::get_bits_in_quant_type(quant_type)) / 8;
}

template <typename ScaleT, typename InputT>
void BM_SymmetricQuantize(benchmark::State& state, quorvane::QuantType quant_type)
{
    qvsim::useDevice(80);
    size_t const input_bytes = kRows * kCols * sizeof(InputT);
    size_t const bytes = quantized_bytes(quant_type);
    size_t const count = copies_beyond_cache(input_bytes + bytes);
    std::mt19937 gen(1);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<Buffer<InputT>> const weights =
        filled_copies<InputT>(count, kRows * kCols, [&] { return InputT(normal(gen)); });
    std::vector<Buffer<int8_t>> processed = copies<int8_t>(count, bytes);
    Buffer<ScaleT> scales = aligned_buffer<ScaleT>(kCols);
    std::vector<size_t> const shape{kRows, kCols};
    time_beside_memcpy(state, count, input_bytes, [&](size_t c) {
        quorvane::symmetric_quantize<ScaleT, InputT>(processed[c].get(), scales.get(), weights[c].get(), shape,
                                                     quant_type);
        benchmark::DoNotOptimize(processed[c].get());
        benchmark::ClobberMemory();
    });
}

void BM_PreprocessWeights(benchmark::State& state, quorvane::QuantType quant_type, int sm_version)
{
    size_t const bytes = quantized_bytes(quant_type);
    size_t const count = copies_beyond_cache(2 * bytes);
    std::mt19937 gen(2);
    std::vector<Buffer<int8_t>> const in = filled_copies<int8_t>(count, bytes, [&] { return int8_t(gen()); });
    std::vector<Buffer<int8_t>> out = copies<int8_t>(count, bytes);
    std::vector<size_t> const shape{kRows, kCols};
    time_beside_memcpy(state, count, bytes, [&](size_t c) {
        quorvane::preprocess_weights_for_mixed_gemm(out[c].get(), in[c].get(), shape, quant_type, sm_version);
        benchmark::DoNotOptimize(out[c].get());
        benchmark::ClobberMemory();
    });
}

}  // namespace

int main(int argc, char** argv)
{
    using quorvane::QuantType;
    struct Width {
        const char* name;
        QuantType type;
    };
    std::vector<benchmark::internal::Benchmark*> benchmarks;
    for (Width w : {Width{"int8", QuantType::Int8}, Width{"int4", QuantType::Int4}}) {
        std::string const to = std::string("->") + w.name;
        benchmarks.push_back(benchmark::RegisterBenchmark(("symmetric_quantize/fp16" + to).c_str(),
                                                          BM_SymmetricQuantize<__half, __half>, w.type));
        benchmarks.push_back(benchmark::RegisterBenchmark(("symmetric_quantize/fp32" + to).c_str(),
                                                          BM_SymmetricQuantize<float, float>, w.type));
        for (int sm : {80, 70}) {
            benchmarks.push_back(benchmark::RegisterBenchmark(
                ("preprocess_weights/" + std::string(w.name) + "/sm" + std::to_string(sm)).c_str(),
                BM_PreprocessWeights, w.type, sm));
        }
    }
    for (auto* b : benchmarks) {
        b->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
