#pragma once

// The module's operator functions: the two GEMM operators (CUDA tensors) and the two
// quantization operators (host tensors).

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <vector>

#include "cutlass_kernels/w8_a16_gemm_op.h"  // getWorkspaceSize

// input [m, k] or [b, s, k] fp16 times the preprocessed int8 weight [k, n] with n fp16
// scales; returns [m, n] or [b, s, n] (empty for m = 0 or n = 0, zeros for k = 0).
at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale);

// The same into output: room for m x n values, 1-D or n wide in its last dimension, sharing
// no memory with the other operands; m, n and k must match the tensors. An empty product
// leaves output unchanged.
at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
                                     at::Tensor& output, int64_t m, int64_t n, int64_t k);

// Quantizes a host fp16/fp32 weight [K, N] or [E, K, N] per column to int8 (Char) or packed
// int4 (QUInt4x2) and re-lays it out for the current device: [processed, scales], with the
// row-major quantized tensor first when return_unprocessed_quantized_tensor is set.
std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(const at::Tensor& origin_weight,
                                                               c10::ScalarType quant_type,
                                                               bool return_unprocessed_quantized_tensor);

// Re-lays out an already quantized host int8 tensor [K, N] (or [K, N/2] packed int4).
at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4);
