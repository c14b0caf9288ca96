// Quantization and re-layout of a 4096 x 4096 weight on one core, beside a plain memcpy of the
// same bytes. Bytes per second count the input weight's bytes. Arguments: the QuantType (0
// int8, 1 int4) and, for the re-layout alone, the SM version.


#include "cutlass_kernels/cutlass_preprocessors.h"
#include "tests/sim_cuda/sim_cuda.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kRows = 4096;
constexpr size_t kCols = 4096;

template <typename T>
std::vector<T> random_weights(size_t n)
{
    std::mt19937 gen(1);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<T> w(n);
    for (auto& v : w) {
        v = T(normal(gen));
    }
    return w;
}

void BM_Memcpy(benchmark::State& state)
{
    size_t const bytes = size_t(state.range(0));
    std::vector<char> src(bytes, 1);
    std::vector<char> dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
// fp16 weight, int8 weight, packed int4 weight of 4096 x 4096.
BENCHMARK(BM_Memcpy)->Arg(kRows * kCols * 2)->Arg(kRows * kCols)->Arg(kRows * kCols / 2)->Unit(benchmark::kMillisecond);

template <typename ScaleT, typename InputT>
void BM_SymmetricQuantize(benchmark::State& state)
{
    auto const quant_type = static_cast<quorvane::QuantType>(state.range(0));
    qvsim::useDevice(80);
    std::vector<InputT> const weights = random_weights<InputT>(kRows * kCols);
    size_t const bytes = kRows * kCols * size_t(quorvane::get_bits_in_quant_type(quant_type)) / 8;
    std::vector<int8_t> processed(bytes);
    std::vector<ScaleT> scales(kCols);
    std::vector<size_t> const shape{kRows, kCols};
    for (auto _ : state) {
        quorvane::symmetric_quantize<ScaleT, InputT>(processed.data(), scales.data(), weights.data(), shape,
                                                     quant_type);
        benchmark::DoNotOptimize(processed.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(weights.size() * sizeof(InputT)));
}
BENCHMARK_TEMPLATE(BM_SymmetricQuantize, __half, __half)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SymmetricQuantize, float, float)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PreprocessWeights(benchmark::State& state)
{
    auto const quant_type = static_cast<quorvane::QuantType>(state.range(0));
    int const sm_version = int(state.range(1));
    size_t const bytes = kRows * kCols * size_t(quorvane::get_bits_in_quant_type(quant_type)) / 8;
    std::vector<int8_t> in(bytes);
    std::mt19937 gen(2);
    for (auto& b : in) {
        b = int8_t(gen());
    }
    std::vector<int8_t> out(bytes);
    std::vector<size_t> const shape{kRows, kCols};
    for (auto _ : state) {
        quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), shape, quant_type, sm_version);
        benchmark::DoNotOptimize(out.data());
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
