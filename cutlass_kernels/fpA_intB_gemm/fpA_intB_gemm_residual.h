#pragma once

// The fused residual GEMM for fp16 activations and preprocessed 8-bit or 4-bit weights:
//
//   C = unary_op(binary_op(activation(A * dequant(B) + biases), residual))
//
// computed in fp32 per element and rounded once to fp16. A is m x k, row-major; B the weights as
// the preprocessing lays them out for the current device; weight_scales and biases one row of n
// values (the bias row serves every output row); residual and C m x n, row-major.
//
// Names, matched exactly (case-sensitive, nothing trimmed):
//   activation "identity", or "silu" (also the empty string); anything else is refused with
//              "[QV Error][Unsupported activation for residual block] " + activation
//   binary_op  "plus" or "multiply"
//   unary_op   "identity" or "relu"
// The names are tested in that order, after the configuration has been chosen.
//
// Operands: fp16 pointers 16-byte aligned, n a multiple of 8 and k of 64 (the configuration
// choice admits no other k); devices of SM 7.0 and 7.5 to 8.9 only. A null biases or residual
// pointer is never read and counts as zeros. C may be the residual itself (an in-place residual
// add); any other overlap of their m x n values is refused, before any query of the device's
// kernels, with "[QV Error][Output overlaps residual block] ...". The kernel is queued on `stream`;
// nothing is synchronised. A workspace large enough for split-K may change the configuration
// chosen, but the kernel always covers K in one slice and never touches the workspace.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <string>

#include "cutlass/integer_subbyte.h"
#include "cutlass/numeric_types.h"

namespace quorvane {

// WeightType: unsigned char or cutlass::integer_subbyte<4, false> (both instantiated in the library).
template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A, const WeightType* B,
                                     const cutlass::half_t* weight_scales, const cutlass::half_t* biases,
                                     const cutlass::half_t* residual, cutlass::half_t* C, const std::string& activation,
                                     const std::string& binary_op, const std::string& unary_op, int m, int n, int k,
                                     char* workspace, size_t workspace_bytes, cudaStream_t stream);

}  // namespace quorvane
