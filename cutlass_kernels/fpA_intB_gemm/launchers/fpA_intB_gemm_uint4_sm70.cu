// Mixed GEMM launchers and kernels: 4-bit weights on Sm70.
#define QV_MIXED_GEMM_UNIT_uint4_sm70 1
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instantiate.h"
