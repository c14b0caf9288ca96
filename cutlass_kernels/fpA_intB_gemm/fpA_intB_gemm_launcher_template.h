/*
 * Runs one mixed GEMM on the single kernel type that the template arguments fix. A call either
 * measures that kernel and returns, or goes through validation, argument building, partitioning
 * into tiles, operand checks and launch, in that order. The argument object ties the later steps
 * together: partitioning reads it, the split-K fallback edits it, and the launch receives it.
 */
#pragma once

// Definition of the mixed GEMM launcher. Included only by the kernel-instance units (it pulls
// in the kernels); everyone else includes fpA_intB_gemm_launcher.h.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/compute_occupancy.h"
#include "cutlass_extensions/gemm/kernel/mixed_gemm_kernel_type.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_kernel_launch.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_operand_checks.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_params_setup.h"
#include "utils/logger.h"

namespace quorvane {

// Of gemm_config only split_k_factor is read here. Tile shape and stage count come from the
// template arguments, so the caller must already have picked the instance that matches its
// configuration.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages>
void generic_mixed_gemm_kernelLauncher(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C,
                                       int m, int n, int k, int bias_stride, CutlassGemmConfig gemm_config,
                                       char* workspace, size_t workspace_bytes, cudaStream_t stream, int* occupancy)
{
    QV_LOG_TRACE_FUNCTION();

    static_assert(std::is_same<T, cutlass::half_t>::value, "activations, scales and output are fp16");
    using GemmKernel = typename cutlass::gemm::kernel::MixedGemmKernelType<T, WeightType, arch, EpilogueTag,
                                                                            ThreadblockShape, WarpShape, Stages>::type;
    using Setup = MixedGemmParamsSetup<GemmKernel>;
    using WeightOperand = MixedGemmWeightOperand<WeightType, arch>;

    // Placed ahead of every runtime check, so a kernel can be measured with sizes or pointers that
    // a run would refuse.
    if (occupancy != nullptr) {
        *occupancy = compute_occupancy_for_kernel<GemmKernel>();
        return;
    }

    // Before any division by the split factor or workspace arithmetic.
    check_mixed_gemm_problem(m, n, k, gemm_config.split_k_factor, bias_stride);

    using ElementA = typename GemmKernel::ElementA;
    using ElementB = typename GemmKernel::ElementB;
    using ElementScale = typename GemmKernel::ElementScale;
    using ElementC = typename GemmKernel::ElementC;
    using OutputOpParams = typename GemmKernel::EpilogueOutputOp::Params;
    // The weight layout depends on weight type and architecture, so the stride comes from the
    // operand trait rather than being n or k directly.
    int64_t const ldb = WeightOperand::leading_dimension(n, k);

    // One GEMM whose K range may be split serially; no index pointers.
    typename GemmKernel::Arguments args(cutlass::gemm::GemmUniversalMode::kGemm, {m, n, k},
                                        {reinterpret_cast<ElementA*>(const_cast<T*>(A)), k},
                                        {reinterpret_cast<ElementB*>(const_cast<WeightType*>(B)), ldb},
                                        {reinterpret_cast<ElementScale*>(const_cast<T*>(weight_scales)), 0},
                                        {reinterpret_cast<ElementC*>(const_cast<T*>(biases)), bias_stride},
                                        {reinterpret_cast<ElementC*>(C), n}, gemm_config.split_k_factor,
                                        OutputOpParams(1.0f, 0.0f), nullptr, nullptr, nullptr, 0);

    int const threadblock_k = ThreadblockShape::kK;
    // Both the full K and each slice must fill whole tiles. With 64-deep tiles, k = 192 split in 2
    // is refused because 96 leaves 32 over, while k = 256 gives slices of 128 and passes.
    if (WeightOperand::kRequiresWholeKTiles
        && (k % threadblock_k != 0 || (k / gemm_config.split_k_factor) % threadblock_k != 0)) {
        throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
    }

    // Serial split-K needs one 4-byte semaphore per output tile; without room for them the
    // problem runs as a single slice.
    typename Setup::Partition part = Setup::partition(args);
    cutlass::gemm::GemmCoord tiles = part.grid_tiled_shape;
    // A grid of 8 by 10 output tiles needs 320 bytes. Widening sizeof(int) first keeps the product
    // in 64 bits.
    if (tiles.k() > 1 && workspace_bytes < static_cast<uint64_t>(int64_t(sizeof(int)) * tiles.m() * tiles.n())) {
        QV_LOG_WARNING("Requested split-k but workspace size insufficient. Falling back to non-split-k implementation.");
        // In kGemm mode batch_count holds the split factor, so 1 turns splitting off. The launch
        // is given args, not the partition, so the change has to be made here.
        args.batch_count = 1;
        // The earlier partition still describes several K slices, and the grid check below reads
        // both part and tiles.
        part = Setup::partition(args);
        tiles = part.grid_tiled_shape;
    }

    check_mixed_gemm_grid(part.valid, tiles);
    check_mixed_gemm_operands<WeightType, arch>(A, B, {weight_scales, biases, C}, n, k, bias_stride);
    // biases is not among the operands required here.
    check_mixed_gemm_required_operands(A, B, weight_scales, C, m, n, k);

    // The kernel is only queued, so the operands and workspace must stay allocated until the
    // stream has run it.
    launch_mixed_gemm_kernel<GemmKernel>(args, workspace, stream);
}

}  // namespace quorvane
