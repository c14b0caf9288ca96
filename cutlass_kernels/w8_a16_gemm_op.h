#pragma once

// The w8_a16 GEMM operators without PyTorch: argument checks, size derivation and the choice
// between the batched GEMV (up to four rows) and the tiled GEMM. The torch wrappers describe
// their tensors as TensorInfo and hand the data pointers over.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "weight_only_gemv/kernelLauncher.h"

namespace quorvane {

// What the checks need to know about one tensor argument.
struct TensorInfo {
    enum class DType { Half, Int8, Other };

    DType dtype = DType::Other;
    bool is_cuda = false;
    int device = -1;
    bool contiguous = false;
    std::vector<int64_t> sizes;

    int64_t numel() const;
};

// A refused argument; the message names it.
class OperatorArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The sizes of one checked call: input m x k (m = b*s for a 3-D input), weight k x n.
struct W8A16GemmShape {
    int m = 0;
    int n = 0;
    int k = 0;
    std::vector<int64_t> output_sizes;  // [m, n] or [b, s, n]
};

// Checks the arguments of w8_a16_gemm and derives its sizes; throws OperatorArgumentError.
W8A16GemmShape check_w8_a16_gemm(const TensorInfo& input, const TensorInfo& weight, const TensorInfo& scale);

// Checks the arguments of w8_a16_gemm_: those of w8_a16_gemm, an output with room for m x n
// values, and the given m, n, k equal to the tensors' sizes.
W8A16GemmShape check_w8_a16_gemm_out(const TensorInfo& input, const TensorInfo& weight, const TensorInfo& scale,
                                     const TensorInfo& output, int64_t m, int64_t n, int64_t k);

// The small-batch record of w8_a16_gemm: 8-bit weights, one scale per column, identity,
// fp16 activations, no auxiliary vectors.
kelvory::kernels::WeightOnlyParams make_w8_a16_gemv_params(const void* input, const void* weight, const void* scale,
                                                           void* output, int m, int n, int k);

// w8_a16_gemm on checked sizes: up to four rows on the batched GEMV, more on the tiled GEMM.
void run_w8_a16_gemm(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                     cudaStream_t stream);

// w8_a16_gemm_ on checked sizes: always the tiled GEMM.
void run_w8_a16_gemm_out(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                         cudaStream_t stream);

}  // namespace quorvane

// Bytes of split-K workspace for an m x n output: 28 per 32 x 128 tile.
int getWorkspaceSize(const int m, const int n, const int k);
