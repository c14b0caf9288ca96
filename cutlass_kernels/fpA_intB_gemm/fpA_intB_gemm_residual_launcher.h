#pragma once

// The fused residual GEMM's kernel launcher: one template per kernel configuration and output
// operation, instantiated only in the residual kernel-instance units. Callers include this
// header alone; the extern declarations below keep them from instantiating any kernel.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

namespace quorvane {

// The residual kernels' output operation: UnaryOp(BinaryOp(Activation(acc + bias), residual)) in
// fp32 on 8 elements at a time, fp16 in and out.
template <template <typename> class Activation, template <typename> class BinaryOp, template <typename> class UnaryOp>
using ResidualBlockOutputOp = cutlass::epilogue::thread::LinearCombinationResidualBlock<
    cutlass::half_t, float, float, cutlass::half_t, 8, Activation, BinaryOp, UnaryOp>;

// Checks the problem and the operands, sets up the parameters and launches the kernel on
// `stream` without waiting: C = EpilogueOp(A * B, biases, residual) in one K slice. The
// workspace is handed to the parameter set-up, which needs none; workspace_bytes is not read.
// Every failure throws std::runtime_error.
template <typename T, typename WeightType, typename arch, typename ThreadblockShape, typename WarpShape,
          typename EpilogueOp, int Stages>
void dispatch_gemm_residual(const T* A, const WeightType* B, const T* weight_scales, const T* biases,
                            const T* residual, T* C, int m, int n, int k, char* workspace, size_t workspace_bytes,
                            cudaStream_t stream);

// One explicit instantiation (prefix `template`) or its declaration (prefix `extern template`)
// per row of the residual instance table.
#define QV_MIXED_GEMM_RESIDUAL_LAUNCHER_INSTANCE(prefix, WeightType_, Arch_, CtaM_, WarpM_, Stages_, Activation_,    \
                                                 BinaryOp_, UnaryOp_)                                               \
    prefix void dispatch_gemm_residual<                                                                             \
        cutlass::half_t, WeightType_, cutlass::arch::Arch_, cutlass::gemm::GemmShape<CtaM_, 128, 64>,               \
        cutlass::gemm::GemmShape<WarpM_, 32, 64>,                                                                   \
        ResidualBlockOutputOp<cutlass::epilogue::thread::Activation_, cutlass::BinaryOp_,                           \
                              cutlass::epilogue::thread::UnaryOp_>,                                                 \
        Stages_>(const cutlass::half_t*, const WeightType_*, const cutlass::half_t*, const cutlass::half_t*,        \
                 const cutlass::half_t*, cutlass::half_t*, int, int, int, char*, size_t, cudaStream_t);

#define QV_MIXED_GEMM_RESIDUAL_UNIT(unit) 1
#define QV_MIXED_GEMM_RESIDUAL_INSTANCE(...) QV_MIXED_GEMM_RESIDUAL_LAUNCHER_INSTANCE(extern template, __VA_ARGS__)
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_instances.def"
#undef QV_MIXED_GEMM_RESIDUAL_INSTANCE
#undef QV_MIXED_GEMM_RESIDUAL_UNIT

}  // namespace quorvane
