// The 4-bit runner with its plain and bias-and-activation GEMMs, and the exported bias entry.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

QV_GEMM_RUNNER_INSTANCES(cutlass::uint4b_t)
