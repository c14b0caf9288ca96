// Mixed GEMM launchers and kernels: 8-bit weights on Sm80, CTA tile 128x128x64.
#define QV_MIXED_GEMM_UNIT_uint8_sm80_cta128 1
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instantiate.h"
