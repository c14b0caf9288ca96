#pragma once

// Definition of the residual GEMM launcher. Included only by the residual kernel-instance units
// (it pulls in the kernels); everyone else includes fpA_intB_gemm_residual_launcher.h.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/kernel/mixed_gemm_residual_kernel_type.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_kernel_launch.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_operand_checks.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_params_setup.h"

namespace quorvane {

template <typename T, typename WeightType, typename arch, typename ThreadblockShape, typename WarpShape,
          typename EpilogueOp, int Stages>
void dispatch_gemm_residual(const T* A, const WeightType* B, const T* weight_scales, const T* biases,
                            const T* residual, T* C, int m, int n, int k, char* workspace, size_t workspace_bytes,
                            cudaStream_t stream)
{
    static_assert(std::is_same<T, cutlass::half_t>::value, "activations, scales, biases, residual and output are fp16");
    using GemmKernel = typename cutlass::gemm::kernel::MixedGemmResidualKernelType<T, WeightType, arch, ThreadblockShape,
                                                                                    WarpShape, EpilogueOp, Stages>::type;
    using Setup = MixedGemmParamsSetup<GemmKernel>;
    using WeightOperand = MixedGemmWeightOperand<WeightType, arch>;

    check_mixed_gemm_problem(m, n, k);

    // One plain GEMM in one K slice: the residual is the epilogue's source, the biases its
    // broadcast row (leading dimension 0: the same row for every output row); no second output.
    typename GemmKernel::Arguments args;
    args.mode = cutlass::gemm::GemmUniversalMode::kGemm;
    args.problem_size = {m, n, k};
    args.batch_count = 1;
    args.epilogue = typename EpilogueOp::Params(1.0f, 1.0f);
    args.ptr_A = A;
    args.ptr_B = B;
    args.ptr_scale = weight_scales;
    args.ptr_C = residual;
    args.ptr_D = C;
    args.ptr_Vector = biases;
    args.ptr_Tensor = nullptr;
    args.lda = k;
    args.ldb = static_cast<int>(WeightOperand::leading_dimension(n, k));
    args.ldc = n;
    args.ldd = n;
    args.ld_vector = 0;
    args.ld_tensor = 0;

    if (WeightOperand::kRequiresWholeKTiles && k % ThreadblockShape::kK != 0) {
        throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
    }

    typename Setup::Partition const part = Setup::partition(args);
    check_mixed_gemm_grid(part.valid, part.grid_tiled_shape);
    check_mixed_gemm_operands<WeightType, arch>(A, B, {weight_scales, biases, residual, C}, n, k, 0);
    check_mixed_gemm_required_operands(A, B, weight_scales, C, m, n, k);

    launch_mixed_gemm_kernel<GemmKernel>(args, workspace, stream);
}

}  // namespace quorvane
