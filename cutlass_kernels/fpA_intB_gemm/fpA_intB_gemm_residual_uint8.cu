// The 8-bit runner's fused residual GEMM and its exported entry. No kernels of its own: they are
// reached through the extern launcher instances of the residual units.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

QV_GEMM_RESIDUAL_INSTANCES(uint8_t)
