#pragma once

// Host-side weight quantization and the re-layout of quantized weights into the byte order
// that the mixed-type GEMM and the batched GEMV kernels read.
//
// Weights enter as a row-major K x N matrix (int8, or int4 packed two per byte with the
// even column in the low nibble). The preprocessed buffer has the same byte count and is
// tied to the SM version it was made for: row-major on SM 7.0 to 7.4, tiled column-major
// with interleaved column groups on SM 7.5 to 8.9. Every value is stored biased (w + 128 or
// w + 8) and reordered inside each 32-bit word for the kernels' fast converters.

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

enum class QuantType : int {
    Int8 = 0,  // one signed weight per byte
    Int4 = 1,  // two signed weights per byte, even element in the low nibble
};

// 8, 4, or -1 for an invalid type.
int get_bits_in_quant_type(QuantType quant_type);

// How the weights are laid out for one SM version and width.
struct LayoutDetails {
    enum Layout : int32_t {
        UNKNOWN = 0,
        RowMajor = 1,     // K x N row-major
        ColumnMajor = 2,  // K x N column-major
    };

    Layout layout = UNKNOWN;
    int32_t rows_per_tile = 0;      // rows of K per column-interleave tile
    int32_t column_interleave = 0;  // columns interleaved together
    bool permute_rows = false;      // whether the row permutation runs
};
static_assert(sizeof(LayoutDetails) == 16, "LayoutDetails is four 32-bit fields");

LayoutDetails getLayoutDetailsForTransform(QuantType quant_type, int sm_version);

// ---------------------------------------------------------------------------------------
// Re-layout steps. `shape` is {K, N}; dst and src are distinct buffers of K*N*bits/8 bytes.
// Each step checks everything before it writes, so a refused step leaves dst unchanged.

// Reorders rows inside groups of 16 (8-bit) or 32 (4-bit) rows. SM 7.5 and above.
void permute_B_rows_for_mixed_gemm(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape,
                                   QuantType quant_type, int64_t sm_version);

// K x N row-major to K x N column-major, moving single nibbles for 4-bit values.
template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape);
extern template void subbyte_transpose_impl<QuantType::Int8>(int8_t*, const int8_t*, const std::vector<size_t>&);
extern template void subbyte_transpose_impl<QuantType::Int4>(int8_t*, const int8_t*, const std::vector<size_t>&);

void subbyte_transpose(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape, QuantType quant_type);

// Interleaves groups of `details.column_interleave` columns of the column-major matrix in
// tiles of `details.rows_per_tile` rows.
void interleave_column_major_tensor(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape,
                                    QuantType quant_type, LayoutDetails details);

// In place: adds the bias (128 or 8) and reorders the values inside every 32-bit word.
// `count` is the number of values. Checks come first: a refused call changes nothing.
void add_bias_and_interleave_quantized_tensor_inplace(int8_t* data, size_t count, QuantType quant_type);
void add_bias_and_interleave_int8s_inplace(int8_t* data, size_t count);
void add_bias_and_interleave_int4s_inplace(int8_t* data, size_t count);

// ---------------------------------------------------------------------------------------
// The whole re-layout. Reads the row-major matrix at `in`, writes the preprocessed buffer for
// `sm_version` to `out` (which may equal `in`). On any failure `out` is untouched.
void preprocess_weights_for_mixed_gemm(int8_t* out, const int8_t* in, const std::vector<size_t>& shape,
                                       QuantType quant_type, int sm_version);

// `rows` x `cols` elements (for 4-bit weights cols is twice the bytes of a row).
void preprocess_weights(int8_t* out, const int8_t* in, size_t rows, size_t cols, bool is_int4, int sm_version);

// ---------------------------------------------------------------------------------------
// Symmetric per-column quantization of a {K, N} row-major weight, then the re-layout for the
// calling thread's current CUDA device. `unprocessed` (may be null) receives the row-major
// quantized integers, `scales` one value per column. A {E, K, N} shape is quantized slice by
// slice into `unprocessed` and `scales` (slice e's scales at e * N), and then always refused
// by the re-layout with "Shape must be 2-D", `processed` unwritten: re-lay out 3-D weights one
// 2-D slice at a time (quant_weights does).
// Instances: <__half, __half>, <float, float>, <__half, float>.
template <typename ScaleT, typename InputT>
void symmetric_quantize(int8_t* processed, int8_t* unprocessed, ScaleT* scales, const InputT* weights,
                        const std::vector<size_t>& shape, QuantType quant_type);

template <typename ScaleT, typename InputT>
void symmetric_quantize(int8_t* processed, ScaleT* scales, const InputT* weights, const std::vector<size_t>& shape,
                        QuantType quant_type);

#define QV_SYMMETRIC_QUANTIZE_INSTANCES(X) \
    X(__half, __half)                      \
    X(float, float)                        \
    X(__half, float)

#define QV_DECLARE_SYMMETRIC_QUANTIZE(ScaleT, InputT)                                                      \
    extern template void symmetric_quantize<ScaleT, InputT>(int8_t*, int8_t*, ScaleT*, const InputT*,      \
                                                            const std::vector<size_t>&, QuantType);        \
    extern template void symmetric_quantize<ScaleT, InputT>(int8_t*, ScaleT*, const InputT*,               \
                                                            const std::vector<size_t>&, QuantType);
QV_SYMMETRIC_QUANTIZE_INSTANCES(QV_DECLARE_SYMMETRIC_QUANTIZE)
#undef QV_DECLARE_SYMMETRIC_QUANTIZE

}  // namespace quorvane
