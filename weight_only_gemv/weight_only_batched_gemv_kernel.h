/*
 * Turns a WeightOnlyParams block into one asynchronous CUDA kernel launch on the caller's stream.
 * The run method filters on activation type, rejects negative sizes and misaligned pointers, then
 * picks one of two wrapper instances by whether aux_vector_2 is present. The other variations are
 * fixed by the launcher's template arguments. The macros at the end emit run for a unit's
 * launchers, which also instantiates the kernels it names.
 */
#pragma once

// The launch of the batched GEMV kernels' instances. Device code: include only
// from the kernel units.
//
// Each architecture's image reads the weight form that gemv_weight_form names for it.

#include "weight_only_gemv/kernel_launch_instances.h"
#include "weight_only_gemv/weight_only_batched_gemv_wrapper.h"

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>

namespace kelvory {
namespace kernels {

namespace gemv_detail {

// Tests the low four address bits: 0x1010 passes, 0x1008 leaves 8 and fails. Null passes too, so
// an absent optional vector does not trip the check.
inline bool is_aligned16(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

}  // namespace gemv_detail

template <WeightOnlyQuantType QType, typename ScaleTag, typename ActivationTag, bool HasAuxVector1,
          bool HasAuxVector3, int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
void WeightOnlyBatchedGemvKernelLauncher<QType, ScaleTag, ActivationTag, HasAuxVector1, HasAuxVector3,
                                         ColumnsPerBlock, Batch, ThreadsPerBlock>::run(const WeightOnlyParams& params,
                                                                                       cudaStream_t stream)
{
    // A non-zero activation_dtype returns before any validation: nothing is launched, output is
    // not written and no exception is raised.
    if (params.activation_dtype != 0) {
        return;
    }
    // Must precede the grid computation, since dim3 holds unsigned extents and a negative count
    // would wrap to a huge one.
    if (params.n < 0 || params.k < 0) {
        throw std::runtime_error("Error Invalid Problem");
    }
    // The kernels read weights, activations and input factors 16 bytes at a time.
    using gemv_detail::is_aligned16;
    // Auxiliary vectors 1 and 3 must be aligned only when the scales are group-wise and the
    // matching flag is set; otherwise their addresses are not checked.
    constexpr bool kGroupWise = ScaleTag::kGroupSize != 0;
    const bool aligned = is_aligned16(params.weight) && is_aligned16(params.weight_scales)
                         && is_aligned16(params.input) && is_aligned16(params.output)
                         && is_aligned16(params.aux_vector_2)
                         && (!(kGroupWise && HasAuxVector1) || is_aligned16(params.aux_vector_1))
                         && (!(kGroupWise && HasAuxVector3) || is_aligned16(params.aux_vector_3));
    if (!aligned) {
        throw std::runtime_error("Error Misaligned Operand");
    }

    // One block covers kBlockColumns output columns, so the grid grows with n while k reaches the
    // kernel only as an argument.
    const dim3 grid(params.n / kBlockColumns);
    const dim3 block(ThreadsPerBlock);
    // HasAuxVector2 is a template argument of the kernel but known only at run time, so both
    // instances are compiled and the pointer selects one.
    if (params.aux_vector_2 == nullptr) {
        weight_only_batched_gemv_wrapper<__half, QType, ScaleTag, ActivationTag, HasAuxVector1, HasAuxVector3, false,
                                         ColumnsPerBlock, Batch, ThreadsPerBlock>
            <<<grid, block, kSharedMemoryBytes, stream>>>(params.weight, params.weight_scales, params.aux_vector_1,
                                                          params.input, params.aux_vector_2, params.aux_vector_3,
                                                          params.output, params.n, params.k);
    } else {
        weight_only_batched_gemv_wrapper<__half, QType, ScaleTag, ActivationTag, HasAuxVector1, HasAuxVector3, true,
                                         ColumnsPerBlock, Batch, ThreadsPerBlock>
            <<<grid, block, kSharedMemoryBytes, stream>>>(params.weight, params.weight_scales, params.aux_vector_1,
                                                          params.input, params.aux_vector_2, params.aux_vector_3,
                                                          params.output, params.n, params.k);
    }
}

// Explicit instances of one kernel unit: its nine launch instances and their 18 kernels.
#define QV_GEMV_INSTANTIATE_RUN(...) \
    template void __VA_ARGS__::run(const ::kelvory::kernels::WeightOnlyParams&, cudaStream_t);
// The run macro is passed by name and is variadic because commas in a launcher's template argument
// list would otherwise split it into several macro arguments.
#define QV_GEMV_INSTANTIATE_UNIT(QTYPE, BATCH) QV_GEMV_UNIT_INSTANCES(QV_GEMV_INSTANTIATE_RUN, QTYPE, BATCH)

}  // namespace kernels
}  // namespace kelvory
