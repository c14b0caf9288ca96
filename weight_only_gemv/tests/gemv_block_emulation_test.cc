// The GEMV kernels' block code run on the host, on emulated threads: every one of the 144
// kernels, on weights preprocessed by the real preprocessor for both forms (row-major for
// SM 7.0, column-interleaved for SM 8.0), against a plain fp64 reference. Buffers are sized
// exactly, so the sanitizer build also proves the reads and writes stay inside them.

#include "weight_only_gemv/tests/host_block_emulation.h"

#include "weight_only_gemv/kernel_launch_instances.h"
#include "weight_only_gemv/weight_only_batched_gemv_block.h"

#include "cutlass_kernels/cutlass_preprocessors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelvory {
namespace kernels {
namespace gemv_detail {
// The dynamic shared memory of the emulated block: at most 2048 bytes for any instance.
float slots[512];
}  // namespace gemv_detail
}  // namespace kernels
}  // namespace kelvory

namespace {

using namespace kelvory::kernels;

enum class Form { RowMajor, ColumnInterleaved };

struct Problem {
    int batch, n, k, group_size;  // group_size 0: per channel
    std::vector<int> q;           // k x n signed weights
    std::vector<uint8_t> weight;  // preprocessed
    std::vector<__half> scales, zeros, input, bias, act_scales, output;
};

constexpr float kUntouched = -777.f;

template <WeightOnlyQuantType QType>
Problem make_problem(int batch, int n, int k, int group_size, Form form, unsigned seed)
{
    constexpr int kBits = WeightFormat<QType>::kBits;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> qdist(-(1 << (kBits - 1)), (1 << (kBits - 1)) - 1);
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    Problem p{batch, n, k, group_size, {}, {}, {}, {}, {}, {}, {}, {}};
    p.q.resize(size_t(k) * n);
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
                                                form == Form::RowMajor ? 70 : 80);
    const int scale_rows = group_size == 0 ? 1 : (k + group_size - 1) / group_size;
    const float scale_magnitude = kBits == 8 ? 0.01f : 0.15f;
    for (int i = 0; i < scale_rows * n; ++i) {
        p.scales.push_back(__float2half_rn(scale_magnitude * (0.5f + 0.5f * std::fabs(unit(rng)))));
        p.zeros.push_back(__float2half_rn(0.05f * unit(rng)));
    }
    for (int i = 0; i < batch * k; ++i) {
        p.input.push_back(__float2half_rn(unit(rng)));
    }
    for (int i = 0; i < n; ++i) {
        p.bias.push_back(__float2half_rn(unit(rng)));
    }
    for (int i = 0; i < k; ++i) {
        p.act_scales.push_back(__float2half_rn(1.f + 0.5f * unit(rng)));
    }
    p.output.assign(size_t(batch) * n, __float2half_rn(kUntouched));
    return p;
}

// Runs one kernel's block code for the listed blocks and checks every output: computed for
// the blocks' columns, untouched elsewhere.
template <WeightOnlyQuantType QType, typename ScaleTag, bool HasAuxVector1, bool HasAuxVector3, bool HasAuxVector2,
          int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
void emulate_and_check(Form form, int n, int k, unsigned seed, const std::string& what)
{
    constexpr bool kGroupWise = ScaleTag::kGroupSize != 0;
    constexpr bool kZeros = kGroupWise && HasAuxVector1;
    constexpr bool kActScales = kGroupWise && HasAuxVector3;
    constexpr int kBlockColumns = ColumnsPerBlock * kColumnInterleave<QType>;
    Problem p = make_problem<QType>(Batch, n, k, ScaleTag::kGroupSize, form, seed);

    const gemv_detail::GemvOperands op{p.weight.data(), p.scales.data(), kZeros ? p.zeros.data() : nullptr,
                                       p.input.data(), HasAuxVector2 ? p.bias.data() : nullptr,
                                       kActScales ? p.act_scales.data() : nullptr, p.output.data(), n, k};
    const int grid = n / kBlockColumns;
    std::vector<int> blocks;
    for (int b : {0, grid - 1}) {
        if (b >= 0 && b < grid && (blocks.empty() || blocks.back() < b)) {
            blocks.push_back(b);
        }
    }
    qv_emulation::run_blocks(blocks, ThreadsPerBlock, [&] {
        if (form == Form::RowMajor) {
            gemv_detail::gemv_row_major<QType, ScaleTag, kZeros, kActScales, HasAuxVector2, ColumnsPerBlock, Batch,
                                        ThreadsPerBlock>(op);
        } else {
            gemv_detail::gemv_column_interleaved<QType, ScaleTag, kZeros, kActScales, HasAuxVector2, ColumnsPerBlock,
                                                 Batch, ThreadsPerBlock>(op);
        }
    });

    int wrong = 0;
    int checked = 0;
    for (int j = 0; j < n; ++j) {
        const int block = j / kBlockColumns;
        const bool computed = block < grid && std::find(blocks.begin(), blocks.end(), block) != blocks.end();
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
                if (kZeros) {
                    w += __half2float(p.zeros[at]);
                }
                double x = __half2float(p.input[size_t(b) * k + r]);
                if (kActScales) {
                    x *= __half2float(p.act_scales[r]);
                }
                sum += x * w;
                magnitude += std::fabs(x * w);
            }
            if (HasAuxVector2) {
                sum += __half2float(p.bias[j]);
            }
            const double tolerance = 2e-3 * magnitude + 2e-3 * std::fabs(sum) + 1e-2;
            ++checked;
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
    // Both kernels of the instance (without and with the bias vector) on the given problem.
    static void check(Form form, int n, int k, unsigned seed)
    {
        const std::string what = std::string(form == Form::RowMajor ? "row-major" : "interleaved") + " "
                                 + (QType == WeightOnlyQuantType::Int4b ? "int4" : "int8") + " gs "
                                 + std::to_string(ScaleTag::kGroupSize) + " aux " + std::to_string(HasAuxVector1)
                                 + std::to_string(HasAuxVector3) + " batch " + std::to_string(Batch) + " n "
                                 + std::to_string(n) + " k " + std::to_string(k);
        emulate_and_check<QType, ScaleTag, HasAuxVector1, HasAuxVector3, false, ColumnsPerBlock, Batch,
                          ThreadsPerBlock>(form, n, k, seed, what);
        emulate_and_check<QType, ScaleTag, HasAuxVector1, HasAuxVector3, true, ColumnsPerBlock, Batch,
                          ThreadsPerBlock>(form, n, k, seed + 1, what + " bias");
    }
};

// Every kernel on both forms: the interleaved form needs whole 64-row tiles and 64-column
// groups; the row-major problems take a k that is no multiple of 8 (scalar activation loads, a
// partial last step) and, for some instances, an n whose rows do not start words
// (value-by-value reads, unwritten tail columns).
#define QV_CHECK_INSTANCE(...)                                                    \
    EmulatedKernels<__VA_ARGS__>::check(Form::ColumnInterleaved, 64, 256, seed++); \
    EmulatedKernels<__VA_ARGS__>::check(Form::RowMajor, 64, 204, seed++);

template <WeightOnlyQuantType QType, int Batch>
void check_unit()
{
    unsigned seed = 100 * Batch + unsigned(QType);
    QV_GEMV_UNIT_INSTANCES(QV_CHECK_INSTANCE, QType, Batch)
    // Rows that split words: 8-bit 6 columns, 4-bit 12.
    const int narrow_n = QType == WeightOnlyQuantType::Int8b ? 6 : 12;
    EmulatedKernels<PerChannelGemvLauncher<QType, Batch>>::check(Form::RowMajor, narrow_n, 204, seed++);
    EmulatedKernels<GroupWiseGemvLauncher<QType, 64, true, true, Batch>>::check(Form::RowMajor, narrow_n, 204, seed++);
}

TEST(GemvBlockEmulation, Int4Batch1) { check_unit<WeightOnlyQuantType::Int4b, 1>(); }
TEST(GemvBlockEmulation, Int8Batch1) { check_unit<WeightOnlyQuantType::Int8b, 1>(); }
TEST(GemvBlockEmulation, Int4Batch2) { check_unit<WeightOnlyQuantType::Int4b, 2>(); }
TEST(GemvBlockEmulation, Int8Batch2) { check_unit<WeightOnlyQuantType::Int8b, 2>(); }
TEST(GemvBlockEmulation, Int4Batch3) { check_unit<WeightOnlyQuantType::Int4b, 3>(); }
TEST(GemvBlockEmulation, Int8Batch3) { check_unit<WeightOnlyQuantType::Int8b, 3>(); }
TEST(GemvBlockEmulation, Int4Batch4) { check_unit<WeightOnlyQuantType::Int4b, 4>(); }
TEST(GemvBlockEmulation, Int8Batch4) { check_unit<WeightOnlyQuantType::Int8b, 4>(); }

}  // namespace
