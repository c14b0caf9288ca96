#pragma once

// The launch instances of the batched GEMV: one class template whose static run() launches
// one kernel, and the one table of block shapes that both the selection and the kernel units
// take their instances from.

#include "weight_only_gemv/kernelLauncher.h"
#include "weight_only_gemv/weight_layout.h"

namespace kelvory {
namespace kernels {

template <WeightOnlyQuantType QType, typename ScaleTag, typename ActivationTag, bool HasAuxVector1,
          bool HasAuxVector3, int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
struct WeightOnlyBatchedGemvKernelLauncher {
    // A block covers ColumnsPerBlock whole column groups of the weight format.
    static constexpr int kBlockColumns = ColumnsPerBlock * kColumnInterleave<QType>;
    static constexpr int kWarps = ThreadsPerBlock / 32;
    // One 4-byte partial sum per warp for each of the block's outputs.
    static constexpr size_t kSharedMemoryBytes = size_t(4) * kWarps * Batch * kBlockColumns;

    static void run(const WeightOnlyParams& params, cudaStream_t stream);
};

// Block shapes. Per channel they depend on the width and the batch, group-wise on the batch.
template <int ColumnsPerBlock_, int ThreadsPerBlock_>
struct GemvBlockShape {
    static constexpr int kColumnsPerBlock = ColumnsPerBlock_;
    static constexpr int kThreadsPerBlock = ThreadsPerBlock_;
};

template <WeightOnlyQuantType QType, int Batch>
struct PerChannelBlockShape;
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int4b, 1> : GemvBlockShape<1, 192> {};
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int4b, 2> : GemvBlockShape<2, 128> {};
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int4b, 3> : GemvBlockShape<2, 256> {};
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int4b, 4> : GemvBlockShape<4, 256> {};
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int8b, 1> : GemvBlockShape<2, 256> {};
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int8b, 2> : GemvBlockShape<2, 256> {};
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int8b, 3> : GemvBlockShape<2, 256> {};
template <> struct PerChannelBlockShape<WeightOnlyQuantType::Int8b, 4> : GemvBlockShape<2, 256> {};

template <int Batch>
struct GroupWiseBlockShape;
template <> struct GroupWiseBlockShape<1> : GemvBlockShape<2, 256> {};
template <> struct GroupWiseBlockShape<2> : GemvBlockShape<2, 256> {};
template <> struct GroupWiseBlockShape<3> : GemvBlockShape<2, 128> {};
template <> struct GroupWiseBlockShape<4> : GemvBlockShape<2, 128> {};

template <WeightOnlyQuantType QType, int Batch>
using PerChannelGemvLauncher = WeightOnlyBatchedGemvKernelLauncher<
    QType, WeightOnlyPerChannel, IdentityActivation, false, false,
    PerChannelBlockShape<QType, Batch>::kColumnsPerBlock, Batch, PerChannelBlockShape<QType, Batch>::kThreadsPerBlock>;

template <WeightOnlyQuantType QType, int GroupSize, bool HasAuxVector1, bool HasAuxVector3, int Batch>
using GroupWiseGemvLauncher = WeightOnlyBatchedGemvKernelLauncher<
    QType, WeightOnlyGroupWise<GroupSize>, IdentityActivation, HasAuxVector1, HasAuxVector3,
    GroupWiseBlockShape<Batch>::kColumnsPerBlock, Batch, GroupWiseBlockShape<Batch>::kThreadsPerBlock>;

// The nine launch instances of one kernel unit (one width, one batch size): X(launcher type),
// X variadic since the type holds commas.
#define QV_GEMV_UNIT_INSTANCES(X, QTYPE, BATCH)                                  \
    X(::kelvory::kernels::PerChannelGemvLauncher<QTYPE, BATCH>)                \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 64, false, false, BATCH>) \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 64, false, true, BATCH>)  \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 64, true, false, BATCH>)  \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 64, true, true, BATCH>)   \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 128, false, false, BATCH>) \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 128, false, true, BATCH>) \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 128, true, false, BATCH>) \
    X(::kelvory::kernels::GroupWiseGemvLauncher<QTYPE, 128, true, true, BATCH>)

}  // namespace kernels
}  // namespace kelvory
