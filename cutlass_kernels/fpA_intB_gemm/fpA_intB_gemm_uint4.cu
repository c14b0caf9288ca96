// The 4-bit runner and its plain GEMM.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

template class quorvane::CutlassFpAIntBGemmRunner<cutlass::half_t, cutlass::uint4b_t>;
QV_GEMM_RUNNER_TAG_INSTANCES(cutlass::uint4b_t, quorvane::EpilogueOpNoBias)
