#pragma once

// The weight-only batched GEMV: one to four fp16 activation rows times a quantized weight
// matrix in the preprocessed weight format, with one scale per column (or per column and
// group of rows).

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

namespace kelvory {
namespace kernels {

// Weight width. Numbered the other way round from quorvane::QuantType.
enum class WeightOnlyQuantType : int {
    Int4b = 0,  // two weights per byte
    Int8b = 1,  // one weight per byte
};

enum class WeightOnlyGranularity : int {
    PerChannel = 0,  // one scale per output column
    GroupWise = 1,   // one scale per output column and group of group_size rows
};

// Scale and activation tags, template arguments only.
struct WeightOnlyPerChannel {
    static constexpr int kGroupSize = 0;
};

template <int GroupSize>
struct WeightOnlyGroupWise {
    static_assert(GroupSize == 64 || GroupSize == 128, "group sizes with kernels: 64 and 128");
    static constexpr int kGroupSize = GroupSize;
};

struct IdentityActivation {};

// One small-batch product. Device pointers; the record is only read, and only during the call.
//   weight          k x n weights in the preprocessed format of the device's SM version
//   weight_scales   per channel: n scales; group-wise: ceil(k / group_size) rows of n scales
//   aux_vector_1    group-wise only, optional: zero points laid out like the scales,
//                   dequantized weight = q * scale + zero
//   input           m rows of k values, one row after another
//   aux_vector_2    optional: n biases added to every output row
//   aux_vector_3    group-wise only, optional: k factors applied to the input columns
//   output          m rows of n values, one row after another
struct WeightOnlyParams {
    const uint8_t* weight;
    const __half* weight_scales;
    const __half* aux_vector_1;
    const __half* input;
    const __half* aux_vector_2;
    const __half* aux_vector_3;
    __half* output;

    int32_t m;
    int32_t n;
    int32_t k;
    int32_t group_size;       // 64 or 128 on the group-wise path
    int32_t quant_type;       // a WeightOnlyQuantType
    int32_t granularity;      // a WeightOnlyGranularity
    int32_t activation_kind;  // 2: identity, the only one with kernels
    int32_t activation_dtype; // 0: fp16, the only one with kernels
};

// Picks the kernel for the record and launches it on `stream`. Throws std::runtime_error for
// a row count outside 1 to 4 and for group-wise records it has no kernel for; returns without
// launching for a granularity, per-channel width or activation type that has no kernel.
void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream);

}  // namespace kernels
}  // namespace kelvory
