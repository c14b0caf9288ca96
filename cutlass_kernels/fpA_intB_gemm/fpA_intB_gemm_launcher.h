#pragma once

// The mixed GEMM's kernel launcher: one template per kernel configuration, instantiated only in
// the kernel-instance units. Callers include this header alone; the extern declarations below
// keep them from instantiating any kernel themselves.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue_tags.h"
#include "cutlass_kernels/cutlass_heuristic.h"

namespace quorvane {

// Occupancy mode (occupancy != nullptr): stores the kernel's resident blocks per
// multiprocessor on the current device and reads no other argument. Run mode: checks the
// problem, sets up the parameters and launches the kernel on `stream` without waiting.
// Every failure throws std::runtime_error.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages>
void generic_mixed_gemm_kernelLauncher(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C,
                                       int m, int n, int k, int bias_stride, CutlassGemmConfig gemm_config,
                                       char* workspace, size_t workspace_bytes, cudaStream_t stream,
                                       int* occupancy = nullptr);

// One explicit instantiation (prefix `template`) or its declaration (prefix `extern template`)
// per row of the instance table.
#define QV_MIXED_GEMM_LAUNCHER_INSTANCE(prefix, EpilogueTag_, WeightType_, Arch_, CtaM_, WarpM_, Stages_)      \
    prefix void generic_mixed_gemm_kernelLauncher<cutlass::half_t, WeightType_, cutlass::arch::Arch_,             \
                                                  EpilogueTag_, cutlass::gemm::GemmShape<CtaM_, 128, 64>,         \
                                                  cutlass::gemm::GemmShape<WarpM_, 32, 64>, Stages_>(             \
        const cutlass::half_t*, const WeightType_*, const cutlass::half_t*, const cutlass::half_t*,               \
        cutlass::half_t*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

#define QV_MIXED_GEMM_UNIT(unit) 1
#define QV_MIXED_GEMM_INSTANCE(...) QV_MIXED_GEMM_LAUNCHER_INSTANCE(extern template, __VA_ARGS__)
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.def"
#undef QV_MIXED_GEMM_INSTANCE
#undef QV_MIXED_GEMM_UNIT

}  // namespace quorvane
