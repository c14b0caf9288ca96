// Quantization and re-layout of a 4096 x 4096 weight on one core, beside a plain memcpy of the
// same bytes. Bytes per second count the input weight's bytes. Arguments: the QuantType (0
// int8, 1 int4) and, for the re-layout alone, the SM version.


#include "cutlass_kernels/cutlass_preprocessors.h"
#include "tests/sim_cuda/sim_cuda.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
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

template <typename T>
Buffer<T> random_weights(size_t n)
{
    std::mt19937 gen(1);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    Buffer<T> w = aligned_buffer<T>(n);
    for (size_t i = 0; i < n; ++i) {
        w[i] = T(normal(gen));
    }
    return w;
}

void BM_Memcpy(benchmark::State& state)
{
    size_t const bytes = size_t(state.range(0));
    Buffer<char> src = aligned_buffer<char>(bytes);
    Buffer<char> dst = aligned_buffer<char>(bytes);
    std::memset(src.get(), 1, bytes);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), bytes);
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
// fp32 weight, fp16 weight, int8 weight, packed int4 weight of 4096 x 4096.
BENCHMARK(BM_Memcpy)->Arg(kRows * kCols * 4)->Arg(kRows * kCols * 2)->Arg(kRows * kCols)->Arg(kRows * kCols / 2)->Unit(benchmark::kMillisecond);

template <typename ScaleT, typename InputT>
void BM_SymmetricQuantize(benchmark::State& state)
{
    auto const quant_type = static_cast<quorvane::QuantType>(state.range(0));
    qvsim::useDevice(80);
    Buffer<InputT> const weights = random_weights<InputT>(kRows * kCols);
    size_t const bytes = kRows * kCols * size_t(quorvane::get_bits_in_quant_type(quant_type)) / 8;
    Buffer<int8_t> processed = aligned_buffer<int8_t>(bytes);
    Buffer<ScaleT> scales = aligned_buffer<ScaleT>(kCols);
    std::vector<size_t> const shape{kRows, kCols};
    for (auto _ : state) {
        quorvane::symmetric_quantize<ScaleT, InputT>(processed.get(), scales.get(), weights.get(), shape, quant_type);
        benchmark::DoNotOptimize(processed.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * kCols * sizeof(InputT)));
}
BENCHMARK_TEMPLATE(BM_SymmetricQuantize, __half, __half)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SymmetricQuantize, float, float)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PreprocessWeights(benchmark::State& state)
{
    auto const quant_type = static_cast<quorvane::QuantType>(state.range(0));
    int const sm_version = int(state.range(1));
    size_t const bytes = kRows * kCols * size_t(quorvane::get_bits_in_quant_type(quant_type)) / 8;
    Buffer<int8_t> in = aligned_buffer<int8_t>(bytes);
    std::mt19937 gen(2);
    for (size_t i = 0; i < bytes; ++i) {
        in[i] = int8_t(gen());
    }
    Buffer<int8_t> out = aligned_buffer<int8_t>(bytes);
    std::vector<size_t> const shape{kRows, kCols};
    for (auto _ : state) {
        quorvane::preprocess_weights_for_mixed_gemm(out.get(), in.get(), shape, quant_type, sm_version);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_PreprocessWeights)
    ->Args({0, 80})
    ->Args({1, 80})
    ->Args({0, 70})
    ->Args({1, 70})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
