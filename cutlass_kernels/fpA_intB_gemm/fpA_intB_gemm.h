#pragma once

// The mixed-type GEMM runner: C (m x n) = A (m x k, fp16) times the preprocessed 8-bit or 4-bit
// weights B (k x n), dequantized with one fp16 scale per output column. A runner lives for one
// call; it reads the current device once and chooses a configuration afresh every call.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <optional>
#include <string>

#include "cutlass/numeric_types.h"

#include "cutlass_extensions/activation_types.h"
#include "cutlass_kernels/cutlass_heuristic.h"

namespace quorvane {

template <typename T, typename WeightType>
class CutlassFpAIntBGemmRunner {
public:
    // Reads the SM version and multiprocessor count of the current device.
    CutlassFpAIntBGemmRunner();
    ~CutlassFpAIntBGemmRunner();

    // The plain GEMM: no bias, no activation.
    void gemm(const T* A, const WeightType* B, const T* weight_scales, T* C, int m, int n, int k, char* workspace_ptr,
              const size_t workspace_bytes, cudaStream_t stream);

    // The GEMM with the bias operand `biases` (rows bias_stride elements apart; 0 adds one row of
    // n to every output row) added before the activation. Refuses the fused gated activations and
    // anything that is not an ActivationType.
    void gemm_bias_act(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m, int n,
                       int k, int bias_stride, ActivationType activation_type, char* workspace_ptr,
                       const size_t workspace_bytes, cudaStream_t stream);

    // The fused residual GEMM: C = unary_op(binary_op(activation(A * B + biases), residual)), the
    // bias row broadcast over all rows; see fpA_intB_gemm_residual.h.
    void gemm_bias_act_residual(const T* A, const WeightType* B, const T* weight_scales, const T* biases,
                                const T* residual, T* C, int m, int n, int k, const std::string& activation,
                                const std::string& binary_op, const std::string& unary_op, char* workspace_ptr,
                                const size_t workspace_bytes, cudaStream_t stream);

    // Asks every candidate configuration for its occupancy, lets the heuristic choose and launches
    // the choice with the epilogue of EpilogueTag.
    template <typename EpilogueTag>
    void run_gemm(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m, int n, int k,
                  int bias_stride, char* workspace_ptr, const size_t workspace_bytes, cudaStream_t stream);

    // Routes gemm_config to its kernel for this runner's SM version. A non-null occupancy makes the
    // kernel report its blocks per multiprocessor there instead of launching.
    template <typename EpilogueTag>
    void dispatch_to_arch(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m, int n,
                          int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace_ptr,
                          const size_t workspace_bytes, cudaStream_t stream, int* occupancy);

private:
    int sm_version = 0;
    int multiprocessor_count = 0;
};

// fp16 activations times preprocessed 8-bit weights on `stream`. A non-null workspace of 4 bytes
// per output tile of a configuration lets the heuristic split K there: 4 * ceil(m / 32) *
// ceil(n / 128) bytes cover every configuration, and getWorkspaceSize's 28 per tile are enough.
void gemm_fp16_int(cutlass::half_t const* A, unsigned char const* B, cutlass::half_t const* weight_scales,
                   cutlass::half_t* C, int m, int n, int k, char* workspace_ptr, size_t workspace_bytes,
                   cudaStream_t stream);

// fp16 activations times preprocessed 8-bit (unsigned char) or 4-bit (cutlass::uint4b_t) weights,
// plus a bias operand and a named activation ("gelu", "relu", "silu", "identity") on `stream`.
// Without a name the bias alone is added, and without biases either it is the plain GEMM.
template <typename WeightType>
void gemm_fp16_int_bias_act(cutlass::half_t const* A, WeightType const* B, cutlass::half_t const* weight_scales,
                            cutlass::half_t const* biases, cutlass::half_t* C, std::optional<std::string> activation,
                            int m, int n, int k, int bias_stride, char* workspace_ptr, size_t workspace_bytes,
                            cudaStream_t stream);

}  // namespace quorvane
