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
    const void* data = nullptr;  // the first element
    int64_t element_size = 0;    // bytes per element

    int64_t numel() const;
    // The memory a contiguous tensor spans from `data`.
    int64_t bytes() const;
};

// A call refused before any GPU work: a bad argument, a misaligned operand, or a device or
// k that the compute path has no kernel for. The message names the cause.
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

    // An empty product (no rows or no columns): nothing to compute.
    bool empty() const { return m == 0 || n == 0; }
};

// Checks the arguments of w8_a16_gemm and derives its sizes; throws OperatorArgumentError.
W8A16GemmShape check_w8_a16_gemm(const TensorInfo& input, const TensorInfo& weight, const TensorInfo& scale);

// Checks the arguments of w8_a16_gemm_: those of w8_a16_gemm, the given m, n, k equal to the
// tensors' sizes, and an output with room for m x n values that is 1-D or n wide in its last
// dimension and shares no memory with input, weight or scale.
W8A16GemmShape check_w8_a16_gemm_out(const TensorInfo& input, const TensorInfo& weight, const TensorInfo& scale,
                                     const TensorInfo& output, int64_t m, int64_t n, int64_t k);

// The small-batch record of w8_a16_gemm: 8-bit weights, one scale per column, identity,
// fp16 activations, no auxiliary vectors.
kelvory::kernels::WeightOnlyParams make_w8_a16_gemv_params(const void* input, const void* weight, const void* scale,
                                                           void* output, int m, int n, int k);

// The compute path of a call.
enum class W8A16GemmPath {
    Gemv,  // the batched GEMV: w8_a16_gemm with 1 to 4 rows
    Gemm,  // the tiled GEMM: more rows, and every w8_a16_gemm_ call
};

// Refuses (OperatorArgumentError) a device whose SM version has no kernels for the path, and
// an n or k that the path cannot hold there: the tiled GEMM's grid holds n in at most 65535
// tiles of 128 columns (k = 0 needs no grid), on SM 7.5 and above the weight layout keeps k in
// whole tiles of 64 rows, and the tiled GEMM steps through k 64 at a time on every SM version.
void check_w8_a16_gemm_device(W8A16GemmPath path, int sm_version, int n, int k);

// w8_a16_gemm on checked sizes: up to four rows on the batched GEMV, more on the tiled GEMM.
// An empty product does nothing, not even a CUDA call. Otherwise the operands must be 16-byte
// aligned and the current device must pass check_w8_a16_gemm_device (OperatorArgumentError
// before any GPU work); k = 0 writes zeros (one memset), any other k launches one kernel.
void run_w8_a16_gemm(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                     cudaStream_t stream);

// w8_a16_gemm_ on checked sizes: the same, always on the tiled GEMM.
void run_w8_a16_gemm_out(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                         cudaStream_t stream);

}  // namespace quorvane

// Bytes of split-K workspace for an m x n output: 28 per 32 x 128 tile, 7 times what split-K
// needs (4 bytes per output tile, and no tile is smaller than 32 x 128).
int getWorkspaceSize(const int m, const int n, const int k);
