// The GEMV kernels' block code run on the host, on emulated threads: every one of the 144
// kernels through its own __global__ function and whole body with an image's architecture, on
// weights preprocessed by the real preprocessor for that image, against a plain fp64 reference.
// Every problem runs at least the first and the last block of its grid.
//
// A kernel gets its operands as a caller's record gives them, and every global access must lie
// inside the operands it may read, each registered with its exact size and followed by a page
// that no operand holds (tests/block_emulation/global_operands.h); the shared slots are NaN
// before each block.
//
// Besides the per-element bound, the least-squares slope of all the outputs of an instance
// (every problem, both kernels) against the reference must lie within 2^-13 of 1: the roundings
// are unbiased, a systematic error is not. Clean, |slope - 1| is at most 2.8e-5 over the 72
// instances (rms 1.2e-5), 0.23 of the bound, so that outputs off by a factor of 1 - 2^-12
// fail every instance.

#include "weight_only_gemv/tests/host_block_emulation.h"
#include "tests/block_emulation/output_slope.h"

#include "weight_only_gemv/kernel_launch_instances.h"
#include "weight_only_gemv/weight_only_batched_gemv_block.h"

#include "cutlass_kernels/cutlass_preprocessors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvory {
namespace kernels {
namespace gemv_detail {
// The dynamic shared memory of the emulated block (the blocks run one at a time): room for the
// largest instance's 2048 bytes, then a guard zone.
float slots[512 + 64];
}  // namespace gemv_detail
}  // namespace kernels
}  // namespace kelvory

namespace {

using namespace kelvory::kernels;

constexpr int kSlotCapacity = 512;
constexpr uint32_t kSlotGuard = 0x5a5a5a5au;

// Before each block: the instance's slots NaN, the rest of the array a guard pattern.
void poison_slots(std::size_t bytes)
{
    float* slots = gemv_detail::slots;
    const std::size_t used = bytes / sizeof(float);
    std::fill(slots, slots + used, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = used; i < sizeof(gemv_detail::slots) / sizeof(float); ++i) {
        std::memcpy(&slots[i], &kSlotGuard, sizeof(float));
    }
}

// Slots past the instance's shared memory that a block wrote.
int slots_written_past(std::size_t bytes)
{
    int written = 0;
    for (std::size_t i = bytes / sizeof(float); i < sizeof(gemv_detail::slots) / sizeof(float); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &gemv_detail::slots[i], sizeof(bits));
        written += bits != kSlotGuard;
    }
    return written;
}

// An image and the preprocessor's architecture for its weights: its own, and for SM 9.0,
// which the preprocessor does not name, that of SM 8.9.
struct Image {
    int sm;
    int weights_sm;
};
constexpr Image kSm70{70, 70};
constexpr Image kSm80{80, 80};
constexpr Image kShippedImages[] = {{70, 70}, {75, 75}, {80, 80}, {86, 86}, {90, 89}};

// f(std::integral_constant<int, 10 * sm>) for the image, one of the shipped ones: the
// architecture number its kernels are compiled with (__CUDA_ARCH__).
template <typename F, std::size_t... I>
bool with_cuda_arch(Image image, F&& f, std::index_sequence<I...>)
{
    return ((image.sm == kShippedImages[I].sm && (f(std::integral_constant<int, 10 * kShippedImages[I].sm>{}), true))
            || ...);
}
template <typename F>
bool with_cuda_arch(Image image, F&& f)
{
    return with_cuda_arch(image, f, std::make_index_sequence<std::size(kShippedImages)>{});
}

// The image whose kernels the emulated blocks run, one of the shipped ones.
Image emulated_image;

}  // namespace

namespace kelvory {
namespace kernels {
namespace gemv_detail {

// The kernels' call of their body, as each image compiles it: with its architecture.
constexpr int kEmulatedCudaArch = -1;
template <int CudaArch, typename T, WeightOnlyQuantType QType, typename ScaleTag, typename ActivationTag,
          bool HasAuxVector1, bool HasAuxVector3, bool HasAuxVector2, int ColumnsPerBlock, int Batch,
          int ThreadsPerBlock>
void emulated_kernel_body(const uint8_t* weight, const T* weight_scales, const T* aux_vector_1, const T* input,
                          const T* aux_vector_2, const T* aux_vector_3, T* output, int n, int k)
{
    static_assert(CudaArch == kEmulatedCudaArch, "the kernel passes its own architecture");
    with_cuda_arch(emulated_image, [&](auto cuda_arch) {
        batched_gemv_kernel_body<decltype(cuda_arch)::value, T, QType, ScaleTag, ActivationTag, HasAuxVector1,
                                 HasAuxVector3, HasAuxVector2, ColumnsPerBlock, Batch, ThreadsPerBlock>(
            weight, weight_scales, aux_vector_1, input, aux_vector_2, aux_vector_3, output, n, k);
    });
}

}  // namespace gemv_detail
}  // namespace kernels
}  // namespace kelvory

// The kernels' own text, their body's call taken to the emulated image's (the headers it
// includes are in already, untouched by these macros).
#define __CUDA_ARCH__ ::kelvory::kernels::gemv_detail::kEmulatedCudaArch
#define batched_gemv_kernel_body emulated_kernel_body
#include "weight_only_gemv/weight_only_batched_gemv_wrapper.h"
#undef batched_gemv_kernel_body
#undef __CUDA_ARCH__

namespace {

using qv_emulation::OperandVector;

struct Problem {
    int batch, n, k, group_size;    // group_size 0: per channel
    std::vector<int> q;             // k x n signed weights
    OperandVector<uint8_t> weight;  // preprocessed
    OperandVector<__half> scales, zeros, input, bias, act_scales, output;
};

constexpr float kUntouched = -777.f;

// Values in offset +- spread.
OperandVector<__half> random_halves(std::size_t count, std::mt19937& rng, float offset, float spread)
{
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    OperandVector<__half> v(count);
    for (__half& x : v) {
        x = __float2half_rn(offset + spread * unit(rng));
    }
    return v;
}

// Signed: weights over their whole range and inputs of either sign, so that the outputs are
// sums of terms of both signs. OneSigned: weights and inputs not negative, so that the outputs
// are large against the roundings of their partial sums, and the output rounding dominates
// their error.
enum class Values { Signed, OneSigned };

template <WeightOnlyQuantType QType>
Problem make_problem(int batch, int n, int k, int group_size, int weights_sm, unsigned seed, Values values)
{
    constexpr int kBits = WeightFormat<QType>::kBits;
    const bool one_signed = values == Values::OneSigned;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> qdist(one_signed ? 0 : -(1 << (kBits - 1)), (1 << (kBits - 1)) - 1);
    Problem p{batch, n, k, group_size, std::vector<int>(size_t(k) * n), {}, {}, {}, {}, {}, {}, {}};
    std::vector<int8_t> row_major(size_t(k) * n * kBits / 8, 0);
    for (int r = 0; r < k; ++r) {
        for (int c = 0; c < n; ++c) {
            const int w = qdist(rng);
            p.q[size_t(r) * n + c] = w;
            if (kBits == 8) {
                row_major[size_t(r) * n + c] = int8_t(w);
            } else {
                uint8_t& byte = reinterpret_cast<uint8_t&>(row_major[(size_t(r) * n + c) / 2]);
                byte = uint8_t(byte | ((w & 0xf) << (4 * (c % 2))));
            }
        }
    }
    p.weight.resize(row_major.size());
    quorvane::preprocess_weights_for_mixed_gemm(reinterpret_cast<int8_t*>(p.weight.data()), row_major.data(),
                                                {size_t(k), size_t(n)},
                                                kBits == 8 ? quorvane::QuantType::Int8 : quorvane::QuantType::Int4,
                                                weights_sm);
    const size_t scale_rows = group_size == 0 ? 1 : (k + group_size - 1) / group_size;
    const float scale_magnitude = kBits == 8 ? 0.01f : 0.15f;
    // Scales in [0.5, 1] times the magnitude.
    p.scales = random_halves(scale_rows * n, rng, 0.75f * scale_magnitude, 0.25f * scale_magnitude);
    p.zeros = random_halves(scale_rows * n, rng, 0.f, 0.05f);
    p.input = one_signed ? random_halves(size_t(batch) * k, rng, 0.625f, 0.375f)
                         : random_halves(size_t(batch) * k, rng, 0.f, 1.f);
    p.bias = random_halves(n, rng, 0.f, 1.f);
    p.act_scales = random_halves(k, rng, 1.f, 0.5f);
    p.output.assign(size_t(batch) * n, __float2half_rn(kUntouched));
    return p;
}

// The problem's operands that the kernel may touch, and only those.
template <typename T>
void add_operand(const OperandVector<T>& v, const char* name)
{
    qv_emulation::global_operands().add(v.data(), v.size() * sizeof(T), name);
}

// The outputs of one kernel's run, where its grid has them: 32, and 128 on one-signed
// problems (all 64 of a one-row problem). Their noise is about 6e-4 per output on signed
// problems (fp16 partial sums) and 2.5e-4 on one-signed ones, where the output rounding
// dominates: an instance's slope, over all its outputs, is in effect that of its 256 or more
// one-signed outputs.
int slope_outputs(Values values)
{
    return values == Values::OneSigned ? 128 : 32;
}
constexpr double kSlopeTolerance = 1.0 / 8192;

// The first and the last block of the grid and evenly spread ones between: `count`, at least
// two, if the grid has that many.
std::vector<int> spread_blocks(int grid, int count)
{
    count = std::max(2, std::min(count, grid));
    std::vector<int> blocks;
    for (int i = 0; i < count; ++i) {
        const int b = int((int64_t(i) * (grid - 1) * 2 + count - 1) / (2 * (count - 1)));
        if (blocks.empty() || blocks.back() < b) {
            blocks.push_back(b);
        }
    }
    return blocks;
}

// Runs one kernel's block code for blocks spread over its grid, the first and the last among
// them, and checks every output: computed for the blocks' columns, untouched elsewhere. The
// computed outputs join `accuracy`.
template <WeightOnlyQuantType QType, typename ScaleTag, bool HasAuxVector1, bool HasAuxVector3, bool HasAuxVector2,
          int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
void emulate_and_check(Image image, int n, int k, unsigned seed, Values values, const std::string& what,
                       qv_emulation::OutputSlope& accuracy)
{
    using Launcher = WeightOnlyBatchedGemvKernelLauncher<QType, ScaleTag, IdentityActivation, HasAuxVector1,
                                                         HasAuxVector3, ColumnsPerBlock, Batch, ThreadsPerBlock>;
    constexpr bool kGroupWise = ScaleTag::kGroupSize != 0;
    constexpr int kBlockColumns = Launcher::kBlockColumns;
    constexpr std::size_t kSharedBytes = Launcher::kSharedMemoryBytes;
    static_assert(kSharedBytes <= kSlotCapacity * sizeof(float), "the emulated shared memory holds the slots");
    Problem p = make_problem<QType>(Batch, n, k, ScaleTag::kGroupSize, image.weights_sm, seed, values);

    // The record as a caller fills it for this kernel. The launcher gives a group-wise kernel
    // the flags of the vectors that are set; a per-channel kernel gets the vectors whatever they
    // are, so here they are set, and it must leave them unread.
    WeightOnlyParams params{};
    params.weight = p.weight.data();
    params.weight_scales = p.scales.data();
    params.aux_vector_1 = (HasAuxVector1 || !kGroupWise) ? p.zeros.data() : nullptr;
    params.input = p.input.data();
    params.aux_vector_2 = HasAuxVector2 ? p.bias.data() : nullptr;
    params.aux_vector_3 = (HasAuxVector3 || !kGroupWise) ? p.act_scales.data() : nullptr;
    params.output = p.output.data();
    params.n = n;
    params.k = k;
    // The operands are what the record gives the kernel to read: zeros and activation scales
    // only group-wise. A read of anything else, through a null pointer too, is a fault.
    const bool zeros = kGroupWise && params.aux_vector_1 != nullptr;
    const bool act_scales = kGroupWise && params.aux_vector_3 != nullptr;
    qv_emulation::global_operands().clear();
    add_operand(p.weight, "weight");
    add_operand(p.scales, "scales");
    add_operand(p.input, "input");
    add_operand(p.output, "output");
    if (zeros) {
        add_operand(p.zeros, "zeros");
    }
    if (params.aux_vector_2 != nullptr) {
        add_operand(p.bias, "bias");
    }
    if (act_scales) {
        add_operand(p.act_scales, "activation scales");
    }
    const int grid = n / kBlockColumns;
    ASSERT_GT(grid, 1) << what << ": a grid of one block has no last block but its first";
    const std::vector<int> blocks = spread_blocks(grid, (slope_outputs(values) + kBlockColumns * Batch - 1)
                                                             / (kBlockColumns * Batch));
    qv_emulation::take_faults();
    // The image's own kernel, with the record's fields in the order of its parameters, which
    // the launch test holds run() to.
    ASSERT_TRUE(with_cuda_arch(image, [](auto) {})) << what << ": no shipped image for sm " << image.sm;
    emulated_image = image;
    qv_emulation::run_blocks(blocks, ThreadsPerBlock, [&] {
        if (threadIdx.x == 0) {
            poison_slots(kSharedBytes);
        }
        __syncthreads();
        weight_only_batched_gemv_wrapper<__half, QType, ScaleTag, IdentityActivation, HasAuxVector1, HasAuxVector3,
                                         HasAuxVector2, ColumnsPerBlock, Batch, ThreadsPerBlock>(
            params.weight, params.weight_scales, params.aux_vector_1, params.input, params.aux_vector_2,
            params.aux_vector_3, params.output, params.n, params.k);
    });
    for (const std::string& fault : qv_emulation::take_faults()) {
        ADD_FAILURE() << what << ": " << fault;
    }
    qv_emulation::global_operands().clear();
    EXPECT_EQ(slots_written_past(kSharedBytes), 0) << what << ": shared memory written past its " << kSharedBytes
                                                   << " bytes";

    int wrong = 0;
    int checked = 0;
    for (int j = 0; j < n; ++j) {
        const int block = j / kBlockColumns;
        const bool computed = std::find(blocks.begin(), blocks.end(), block) != blocks.end();
        for (int b = 0; b < Batch; ++b) {
            const float got = __half2float(p.output[size_t(b) * n + j]);
            if (!computed) {
                if (got != kUntouched && ++wrong <= 3) {
                    ADD_FAILURE() << what << ": output (" << b << ", " << j << ") written outside the blocks";
                }
                continue;
            }
            double sum = 0, magnitude = 0;
            for (int r = 0; r < k; ++r) {
                const int scale_row = kGroupWise ? r / ScaleTag::kGroupSize : 0;
                const size_t at = size_t(scale_row) * n + j;
                double w = double(p.q[size_t(r) * n + j]) * __half2float(p.scales[at]);
                if (zeros) {
                    w += __half2float(p.zeros[at]);
                }
                double x = __half2float(p.input[size_t(b) * k + r]);
                if (act_scales) {
                    x *= __half2float(p.act_scales[r]);
                }
                sum += x * w;
                magnitude += std::fabs(x * w);
            }
            if (params.aux_vector_2 != nullptr) {
                sum += __half2float(p.bias[j]);
            }
            const double tolerance = 2e-3 * magnitude + 2e-3 * std::fabs(sum) + 1e-2;
            ++checked;
            accuracy.add(got, sum);
            if (!(std::fabs(got - sum) <= tolerance) && ++wrong <= 3) {
                ADD_FAILURE() << what << ": output (" << b << ", " << j << ") = " << got << ", expected " << sum
                              << " within " << tolerance;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << what;
    EXPECT_EQ(checked, int(blocks.size()) * kBlockColumns * Batch) << what;
}

template <typename Launcher>
struct EmulatedKernels;

template <WeightOnlyQuantType QType, typename ScaleTag, bool HasAuxVector1, bool HasAuxVector3, int ColumnsPerBlock,
          int Batch, int ThreadsPerBlock>
struct EmulatedKernels<WeightOnlyBatchedGemvKernelLauncher<QType, ScaleTag, IdentityActivation, HasAuxVector1,
                                                           HasAuxVector3, ColumnsPerBlock, Batch, ThreadsPerBlock>> {
    static constexpr int kBlockColumns = ColumnsPerBlock * kColumnInterleave<QType>;
    // Rows that split words: two blocks and half a word, so that every odd row starts in the
    // middle of a word, also where a block is half a word wide.
    static constexpr int kNarrowN = 2 * kBlockColumns + WeightFormat<QType>::kValuesPerWord / 2;
    // The instances that also take the narrow and the long problems.
    static constexpr bool kEveryShape =
        ScaleTag::kGroupSize == 0 || (ScaleTag::kGroupSize == 64 && HasAuxVector1 && HasAuxVector3);

    static std::string name()
    {
        return std::string(QType == WeightOnlyQuantType::Int4b ? "int4" : "int8") + " gs "
               + std::to_string(ScaleTag::kGroupSize) + " aux " + std::to_string(HasAuxVector1)
               + std::to_string(HasAuxVector3) + " batch " + std::to_string(Batch);
    }

    // Both kernels of the instance (without and with the bias vector) on the given problem;
    // their outputs join `accuracy`.
    static void check(Image image, int n, int k, unsigned seed, qv_emulation::OutputSlope& accuracy,
                      Values values = Values::Signed)
    {
        const std::string what = "sm " + std::to_string(image.sm) + " " + name() + " n " + std::to_string(n) + " k "
                                 + std::to_string(k) + (values == Values::OneSigned ? " one-signed" : "");
        emulate_and_check<QType, ScaleTag, HasAuxVector1, HasAuxVector3, false, ColumnsPerBlock, Batch,
                          ThreadsPerBlock>(image, n, k, seed, values, what, accuracy);
        emulate_and_check<QType, ScaleTag, HasAuxVector1, HasAuxVector3, true, ColumnsPerBlock, Batch,
                          ThreadsPerBlock>(image, n, k, seed + 1, values, what + " bias", accuracy);
    }

    // Every problem of the instance on both forms, and the slope over all their outputs. The
    // interleaved form needs whole 64-row tiles and 64-column groups; the row-major problems
    // take a k that is no multiple of 8 (scalar activation loads, a partial last step).
    static void check_instance(unsigned& seed)
    {
        qv_emulation::OutputSlope accuracy;
        check(kSm80, 64, 256, seed++, accuracy);
        check(kSm70, 64, 204, seed++, accuracy);
        check(kSm80, 64, 256, seed++, accuracy, Values::OneSigned);
        check(kSm70, 64, 204, seed++, accuracy, Values::OneSigned);
        if constexpr (kEveryShape) {
            // Rows that do not start words: value-by-value reads.
            check(kSm70, kNarrowN, 204, seed++, accuracy);
            // Every thread takes at least two steps along k, and every warp holds a partial sum;
            // the last step is partial (interleaved: 520 chunks, row-major: 4 rows past 4096).
            check(kSm80, 64, 4160, seed++, accuracy);
            check(kSm70, 64, 4100, seed++, accuracy);
        }
        EXPECT_LE(std::fabs(accuracy.slope() - 1), kSlopeTolerance)
            << name() << ": over the outputs of all its problems, " << accuracy.slope() << " times the reference";
    }
};

#define QV_CHECK_INSTANCE(...) EmulatedKernels<__VA_ARGS__>::check_instance(seed);

template <WeightOnlyQuantType QType, int Batch>
void check_unit()
{
    unsigned seed = 100 * Batch + unsigned(QType);
    QV_GEMV_UNIT_INSTANCES(QV_CHECK_INSTANCE, QType, Batch)
}

TEST(GemvBlockEmulation, Int4Batch1) { check_unit<WeightOnlyQuantType::Int4b, 1>(); }
TEST(GemvBlockEmulation, Int8Batch1) { check_unit<WeightOnlyQuantType::Int8b, 1>(); }
TEST(GemvBlockEmulation, Int4Batch2) { check_unit<WeightOnlyQuantType::Int4b, 2>(); }
TEST(GemvBlockEmulation, Int8Batch2) { check_unit<WeightOnlyQuantType::Int8b, 2>(); }
TEST(GemvBlockEmulation, Int4Batch3) { check_unit<WeightOnlyQuantType::Int4b, 3>(); }
TEST(GemvBlockEmulation, Int8Batch3) { check_unit<WeightOnlyQuantType::Int8b, 3>(); }
TEST(GemvBlockEmulation, Int4Batch4) { check_unit<WeightOnlyQuantType::Int4b, 4>(); }
TEST(GemvBlockEmulation, Int8Batch4) { check_unit<WeightOnlyQuantType::Int8b, 4>(); }

// Each shipped image reads its weights in the form that the preprocessor writes for its
// architecture: the choice the kernel body makes with the image's architecture.
template <typename Launcher>
void check_every_image(unsigned& seed)
{
    qv_emulation::OutputSlope unused;  // the instances' slopes are the units' to check
    for (const Image& image : kShippedImages) {
        EmulatedKernels<Launcher>::check(image, 64, 256, seed++, unused);
    }
}

TEST(GemvBlockEmulation, EachImageReadsTheFormOfItsWeights)
{
    unsigned seed = 900;
    check_every_image<PerChannelGemvLauncher<WeightOnlyQuantType::Int8b, 1>>(seed);
    check_every_image<PerChannelGemvLauncher<WeightOnlyQuantType::Int4b, 1>>(seed);
}

}  // namespace
