// The 8-bit runner with its plain and bias-and-activation GEMMs, and the exported entries.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

QV_GEMM_RUNNER_INSTANCES(uint8_t)

namespace quorvane {

void gemm_fp16_int(cutlass::half_t const* A, unsigned char const* B, cutlass::half_t const* weight_scales,
                   cutlass::half_t* C, int m, int n, int k, char* workspace_ptr, size_t workspace_bytes,
                   cudaStream_t stream)
{
    // One runner per call: the device is read afresh and the runner is gone also when gemm throws.
    CutlassFpAIntBGemmRunner<cutlass::half_t, unsigned char> runner;
    runner.gemm(A, B, weight_scales, C, m, n, k, workspace_ptr, workspace_bytes, stream);
}

}  // namespace quorvane
