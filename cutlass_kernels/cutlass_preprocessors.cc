#include "cutlass_kernels/cutlass_preprocessors.h"

#include "cutlass_kernels/half_bits.h"
#include "utils/cuda_utils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

// SIMD paths: SSE2 wherever the compiler targets it, plus an AVX2 + F16C path for the
// quantizer on x86-64, picked at run time. The tests also build the file with
// QV_PREPROCESSORS_NO_AVX2 and with QV_PREPROCESSORS_PORTABLE (no SIMD) to check every path.
#if defined(__SSE2__) && !defined(QV_PREPROCESSORS_PORTABLE)
#define QV_HAVE_SSE2_PATH 1
#include <emmintrin.h>
#else
#define QV_HAVE_SSE2_PATH 0
#endif

#if QV_HAVE_SSE2_PATH && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) \
    && !defined(QV_PREPROCESSORS_NO_AVX2)
#include <immintrin.h>
#define QV_HAVE_AVX2_PATH 1
#define QV_AVX2_TARGET __attribute__((target("avx2,f16c")))
#else
#define QV_HAVE_AVX2_PATH 0
#endif

#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the weight format is read as little-endian words");
#endif

namespace quorvane {

namespace {

constexpr char kFile[] = "/build/source/cutlass_kernels/cutlass_preprocessors";

[[noreturn]] void fail(int line, std::string const& text)
{
    throwRuntimeError(kFile, line, text);
}

bool is_valid(QuantType quant_type)
{
    return quant_type == QuantType::Int8 || quant_type == QuantType::Int4;
}

// Row numbers, word counts and the kernels' k and n are 32-bit quantities.
void check_fits_int32(size_t rows, size_t cols, int line)
{
    if (rows > size_t(INT_MAX) || cols > size_t(INT_MAX)) {
        fail(line, format_to_string("Invalid shape for quantized tensor. Rows and cols must each be at most %d, "
                                    "but rows = %zu and cols = %zu.",
                                    INT_MAX, rows, cols));
    }
}

// A 4-bit row of N values is N/2 bytes: an odd N would lose its last value.
void check_int4_cols_even(size_t cols, QuantType quant_type, int line)
{
    if (quant_type == QuantType::Int4 && cols % 2 != 0) {
        fail(line, format_to_string("Invalid shape for quantized tensor. The number of cols of an int4 matrix must "
                                    "be even, but the number of cols is %zu.",
                                    cols));
    }
}

void check_rows_cols_entries(const std::vector<size_t>& shape, int line)
{
    if (shape.size() < 2) {
        fail(line, "Shape must be 2-D");
    }
}

// ---------------------------------------------------------------------------------------
// Shape checks of each step, shared by the step itself and by the fused pipeline so that
// both refuse the same shapes with the same messages, in the same order.

void check_permute(const std::vector<size_t>& shape, QuantType quant_type, int64_t sm_version)
{
    if (sm_version < 75) {
        fail(160, "Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta.");
    }
    if (!is_valid(quant_type)) {
        fail(161, "Unsupported quantization type");
    }
    check_rows_cols_entries(shape, 162);
    check_fits_int32(shape[0], shape[1], 163);
    int const bits = get_bits_in_quant_type(quant_type);
    int const rows_per_group = (16 / bits) * 8;
    if (shape[0] % rows_per_group != 0) {
        fail(164, format_to_string("Invalid shape for quantized tensor. Number of rows of quantized matrix must be "
                                   "a multiple of %d",
                                   rows_per_group));
    }
    if (shape[1] % 8 != 0) {
        fail(169, format_to_string("Invalid shape for quantized tensor. On turing/Ampere, the number of cols must "
                                   "be a multiple of %d.",
                                   8));
    }
}

void check_transpose_type(QuantType quant_type)
{
    if (!is_valid(quant_type)) {
        fail(333, "Invalid quant_tye");
    }
}

void check_transpose_shape(const std::vector<size_t>& shape, int bits)
{
    check_rows_cols_entries(shape, 228);
    check_fits_int32(shape[0], shape[1], 229);
    size_t const col_bytes = shape[0] * size_t(bits) / 8;
    size_t const row_bytes = shape[1] * size_t(bits) / 8;
    if (col_bytes % 32 != 0 || row_bytes % 32 != 0) {
        fail(230, format_to_string("Number of bytes for rows and cols must be a multiple of %d. However, "
                                   "num_rows_bytes = %ld and num_col_bytes = %d.",
                                   32, long(col_bytes), int(row_bytes)));
    }
}

void check_interleave(const std::vector<size_t>& shape, QuantType quant_type, LayoutDetails details)
{
    if (!is_valid(quant_type)) {
        fail(438, "");
    }
    if (shape.size() != 2) {
        fail(440, "Shape must be 2-D");
    }
    check_fits_int32(shape[0], shape[1], 441);
    int const values_per_word = 32 / get_bits_in_quant_type(quant_type);
    if (details.rows_per_tile < values_per_word || details.rows_per_tile % values_per_word != 0
        || details.column_interleave < 1) {
        fail(446, format_to_string("Invalid layout details for column interleave: rows_per_tile = %d and "
                                   "column_interleave = %d.",
                                   int(details.rows_per_tile), int(details.column_interleave)));
    }
    size_t const rows = shape[0];
    size_t const cols = shape[1];
    if (rows % size_t(values_per_word) != 0) {
        fail(450, format_to_string("The number of rows must be a multiple of %d but the number of rows is %d.",
                                   values_per_word, int(rows)));
    }
    if (cols % size_t(details.rows_per_tile) != 0) {
        fail(455, format_to_string("The number of columns must be a multiple of %d but the number of columns is %ld",
                                   int(details.rows_per_tile), long(cols)));
    }
    if (cols % size_t(details.column_interleave) != 0) {
        fail(456, format_to_string("The number of columns must be a multiple of %d but the number of columns is %ld",
                                   int(details.column_interleave), long(cols)));
    }
    // A partial last tile would make each column group overrun into the next one.
    if (rows % size_t(details.rows_per_tile) != 0) {
        fail(457, format_to_string("The number of rows must be a multiple of %d but the number of rows is %d.",
                                   int(details.rows_per_tile), int(rows)));
    }
}

void check_bias_type(QuantType quant_type)
{
    if (!is_valid(quant_type)) {
        fail(428, "Invalid quantization type for interleaving.");
    }
}

void check_bias_count(size_t count, QuantType quant_type)
{
    if (quant_type == QuantType::Int8) {
        if (count % 4 != 0) {
            fail(353, "Dimensions of int8 tensor must be a multiple of 4 for register relayout");
        }
    }
    else if ((count / 2) % 4 != 0) {
        fail(399, "Dimensions of int4 tensor must be a multiple of 8 for register relayout");
    }
}

// ---------------------------------------------------------------------------------------
// Word-level bias and register interleave.

inline uint32_t load_word(const int8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;  // little-endian host: value 0 in the lowest byte
}

inline void store_word(int8_t* p, uint32_t w)
{
    std::memcpy(p, &w, 4);
}

// b0 b1 b2 b3 -> b0 b2 b1 b3, each biased by 128.
inline uint32_t bias_interleave_int8_word(uint32_t w)
{
    w ^= 0x80808080u;
    return (w & 0xff0000ffu) | ((w >> 8) & 0x0000ff00u) | ((w << 8) & 0x00ff0000u);
}

// e0..e7 -> e0 e2 e4 e6 e1 e3 e5 e7, each biased by 8.
inline uint32_t bias_interleave_int4_word(uint32_t w)
{
    w ^= 0x88888888u;
    // Gather the even nibbles into the low half and the odd ones into the high half: swap the
    // inner nibbles of each byte pair, then the inner bytes.
    uint32_t t = (w ^ (w >> 4)) & 0x00f000f0u;
    w ^= t ^ (t << 4);
    t = (w ^ (w >> 8)) & 0x0000ff00u;
    w ^= t ^ (t << 8);
    return w;
}

void bias_interleave_words(int8_t* dst, const int8_t* src, size_t words, QuantType quant_type)
{
    if (quant_type == QuantType::Int8) {
        for (size_t i = 0; i < words; ++i) {
            store_word(dst + 4 * i, bias_interleave_int8_word(load_word(src + 4 * i)));
        }
    }
    else {
        for (size_t i = 0; i < words; ++i) {
            store_word(dst + 4 * i, bias_interleave_int4_word(load_word(src + 4 * i)));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Fused re-layout for SM 7.5 to 8.9: row permutation, transpose, column interleave, bias and
// register interleave in one pass over 64-row tiles. K and N are multiples of 64 here.
//
// 8-bit: column c's 64 values of tile T form 64 bytes at 2K*(c/2) + 128T + 64*(c%2), in the
// row order 0 8 1 9 ... 7 15 within each run of 16.
// 4-bit: column c's 64 values of tile T form 32 bytes at 2K*(c/4) + 128T + 32*(c%4); in each
// run of 32 rows, byte 2b holds rows b and 8+b, byte 2b+1 rows 16+b and 24+b (low nibble first).

// Columns per sweep down K: wide enough to read whole cache lines, narrow enough that the
// pages written (one per column pair or group) and read stay in the TLB.
constexpr size_t kColumnsPerSweep = 512;

#if QV_HAVE_SSE2_PATH

// Four perfect shuffles of rows i and i + 8 rotate the 8-bit (row, column) address by four
// bits, which is the transpose.
inline void transpose_16x16(__m128i v[16])
{
    for (int round = 0; round < 4; ++round) {
        __m128i t[16];
        for (int a = 0; a < 8; ++a) {
            t[2 * a] = _mm_unpacklo_epi8(v[a], v[a + 8]);
            t[2 * a + 1] = _mm_unpackhi_epi8(v[a], v[a + 8]);
        }
        for (int i = 0; i < 16; ++i) {
            v[i] = t[i];
        }
    }
}

inline __m128i load16(const int8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store16(int8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The re-laid-out weights of a large matrix are not read again soon: streaming stores of whole
// cache lines skip reading each destination line first. `p` is 16-byte aligned then.
template <bool kStreaming>
inline void put16(int8_t* p, __m128i v)
{
    if (kStreaming) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    }
    else {
        store16(p, v);
    }
}

// Copies a 64-row by 64-byte block into a contiguous tile. Rows of a power-of-two width share
// cache sets, so reading them straight into the transposes would keep evicting each other.
inline void load_tile(int8_t (&tile)[64][64], const int8_t* src, size_t row_bytes, size_t bytes)
{
    for (size_t i = 0; i < 64; ++i) {
        for (size_t k = 0; k < bytes; k += 16) {
            store16(tile[i] + k, load16(src + i * row_bytes + k));
        }
    }
}

// One tile row of the re-layout: rows r0 .. r0 + 63, read from `band` (row r0 of a row-major
// K x N input), columns [begin, end).
template <bool kStreaming>
void relayout_int8_band(int8_t* out, const int8_t* band, size_t K, size_t N, size_t r0, size_t begin, size_t end)
{
    // Source row of each of the 16 bytes of a run.
    static constexpr int kRunRow[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
    __m128i const bias = _mm_set1_epi8(char(0x80));
    alignas(64) int8_t tile[64][64];
    for (size_t block = begin; block < end; block += 64) {
        load_tile(tile, band + block, N, 64);
        for (size_t c0 = 0; c0 < 64; c0 += 16) {
            // runs[run][j]: rows 16*run .. 16*run + 15 of column c0 + j, in run order.
            __m128i runs[4][16];
            for (int run = 0; run < 4; ++run) {
                for (int i = 0; i < 16; ++i) {
                    runs[run][i] = load16(tile[16 * run + kRunRow[i]] + c0);
                }
                transpose_16x16(runs[run]);
            }
            // A column's 64 bytes are one cache line, written whole.
            for (size_t j = 0; j < 16; ++j) {
                size_t const c = block + c0 + j;
                int8_t* const dst = out + 2 * K * (c / 2) + 2 * r0 + 64 * (c % 2);
                for (int run = 0; run < 4; ++run) {
                    put16<kStreaming>(dst + 16 * run, _mm_xor_si128(runs[run][j], bias));
                }
            }
        }
    }
}

template <bool kStreaming>
void relayout_int4_band(int8_t* out, const int8_t* band, size_t K, size_t N, size_t r0, size_t begin, size_t end)
{
    // Rows of the low and of the high nibbles of the 16 bytes of a run of 32.
    static constexpr int kLowRow[16] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
    static constexpr int kHighRow[16] = {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
    size_t const row_bytes = N / 2;
    __m128i const bias = _mm_set1_epi8(char(0x88));
    __m128i const low_mask = _mm_set1_epi8(0x0f);
    __m128i const high_mask = _mm_set1_epi8(char(0xf0));
    alignas(64) int8_t tile[64][64];  // 64 rows by 128 columns
    for (size_t block = begin; block < end; block += 128) {
        // 128 columns, or 64 at the end of a range whose width is an odd multiple of 64.
        size_t const block_bytes = std::min<size_t>(64, (end - block) / 2);
        load_tile(tile, band + block / 2, row_bytes, block_bytes);
        // 16 bytes of a row are 32 columns, 8 groups of 4.
        for (size_t b0 = 0; b0 < block_bytes; b0 += 16) {
            // columns[c][half]: the 16 bytes of column b0*2 + c for rows 32*half ...
            __m128i columns[32][2];
            for (int half = 0; half < 2; ++half) {
                __m128i lo[16];
                __m128i hi[16];
                for (int i = 0; i < 16; ++i) {
                    lo[i] = load16(tile[32 * half + kLowRow[i]] + b0);
                    hi[i] = load16(tile[32 * half + kHighRow[i]] + b0);
                }
                transpose_16x16(lo);
                transpose_16x16(hi);
                // lo[j], hi[j]: byte j of the rows, that is columns 2j (low nibble) and
                // 2j + 1 (high nibble) of the block.
                for (int j = 0; j < 16; ++j) {
                    __m128i const even = _mm_or_si128(_mm_and_si128(lo[j], low_mask),
                                                      _mm_slli_epi16(_mm_and_si128(hi[j], low_mask), 4));
                    __m128i const odd = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(lo[j], 4), low_mask),
                                                     _mm_and_si128(hi[j], high_mask));
                    columns[2 * j][half] = _mm_xor_si128(even, bias);
                    columns[2 * j + 1][half] = _mm_xor_si128(odd, bias);
                }
            }
            // A group of four columns is 128 consecutive bytes.
            for (size_t j = 0; j < 32; ++j) {
                size_t const c = block + 2 * b0 + j;
                int8_t* const dst = out + 2 * K * (c / 4) + 2 * r0 + 32 * (c % 4);
                put16<kStreaming>(dst, columns[j][0]);
                put16<kStreaming>(dst + 16, columns[j][1]);
            }
        }
    }
}

#else  // portable form of the same tiled pass

template <bool kStreaming>
void relayout_int8_band(int8_t* out, const int8_t* band, size_t K, size_t N, size_t r0, size_t begin, size_t end)
{
    static constexpr int kRunRow[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
    for (size_t c = begin; c < end; ++c) {
        int8_t* const dst = out + 2 * K * (c / 2) + 2 * r0 + 64 * (c % 2);
        for (size_t j = 0; j < 64; ++j) {
            size_t const i = 16 * (j / 16) + size_t(kRunRow[j % 16]);
            dst[j] = int8_t(uint8_t(band[i * N + c]) ^ 0x80u);
        }
    }
}

template <bool kStreaming>
void relayout_int4_band(int8_t* out, const int8_t* band, size_t K, size_t N, size_t r0, size_t begin, size_t end)
{
    static constexpr int kLowRow[16] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
    size_t const row_bytes = N / 2;
    auto value = [&](size_t i, size_t c) { return (uint8_t(band[i * row_bytes + c / 2]) >> (4 * (c % 2))) & 0xfu; };
    for (size_t c = begin; c < end; ++c) {
        int8_t* const dst = out + 2 * K * (c / 4) + 2 * r0 + 32 * (c % 4);
        for (size_t j = 0; j < 32; ++j) {
            size_t const i = 32 * (j / 16) + size_t(kLowRow[j % 16]);
            dst[j] = int8_t((value(i, c) | (value(i + 8, c) << 4)) ^ 0x88u);
        }
    }
}

#endif

// Streaming stores pay off once the output is far larger than the caches, and need whole
// aligned cache lines, which every column piece is when the buffer is 64-byte aligned.
bool stream_output(const int8_t* out, size_t bytes)
{
#if QV_HAVE_SSE2_PATH
    return bytes >= (size_t(8) << 20) && reinterpret_cast<uintptr_t>(out) % 64 == 0;
#else
    return false;
#endif
}

// Orders streaming stores before whatever the caller does next with the buffer.
void finish_output(bool streamed)
{
#if QV_HAVE_SSE2_PATH
    if (streamed) {
        _mm_sfence();
    }
#endif
}

void relayout_band(int8_t* out, const int8_t* band, size_t K, size_t N, size_t r0, size_t begin, size_t end,
                   QuantType quant_type, bool streaming)
{
    if (quant_type == QuantType::Int8) {
        (streaming ? relayout_int8_band<true> : relayout_int8_band<false>)(out, band, K, N, r0, begin, end);
    }
    else {
        (streaming ? relayout_int4_band<true> : relayout_int4_band<false>)(out, band, K, N, r0, begin, end);
    }
}

// The whole matrix: sweeps down K over blocks of columns, so that each column group's output
// is written as one sequential run.
void relayout_tiled(int8_t* out, const int8_t* in, size_t K, size_t N, QuantType quant_type)
{
    size_t const row_bytes = N * size_t(get_bits_in_quant_type(quant_type)) / 8;
    bool const streaming = stream_output(out, K * row_bytes);
    size_t const sweep_width = quant_type == QuantType::Int8 ? kColumnsPerSweep : 2 * kColumnsPerSweep;
    for (size_t sweep = 0; sweep < N; sweep += sweep_width) {
        for (size_t r0 = 0; r0 < K; r0 += 64) {
            relayout_band(out, in + r0 * row_bytes, K, N, r0, sweep, std::min(N, sweep + sweep_width), quant_type,
                          streaming);
        }
    }
    finish_output(streaming);
}

// ---------------------------------------------------------------------------------------
// Quantization kernels. Every conversion to an integer happens on a value already clamped to
// the target range, so none of them is undefined.

// roundf (halves away from zero) of a value known to lie in [-128, 127].
inline int round_half_away(float y)
{
    int const t = int(y);
    float const frac = y - float(t);  // exact
    return t + int(frac >= 0.5f) - int(frac <= -0.5f);
}

// roundf, then 127 for NaN and anything at or above 127, -128 at or below -128.
inline int8_t quantize_int8(float y)
{
    y = y != y ? 127.0f : y;
    y = y < -128.0f ? -128.0f : y;
    y = y > 127.0f ? 127.0f : y;
    return int8_t(round_half_away(y));
}

// roundf, then the conversion to a 32-bit int (NaN and values beyond its range give its most
// negative value), clamped to [-8, 7]: so NaN and +-inf give -8.
inline int8_t quantize_int4(float y)
{
    bool const not_an_int32 = (y != y) || y >= 2147483648.0f;
    y = y < -8.0f ? -8.0f : y;
    y = y > 7.0f ? 7.0f : y;
    int const q = round_half_away(y);
    return int8_t(not_an_int32 ? -8 : q);
}

// Weights are read by value copy: fp16 as its raw 16-bit pattern.
inline float load_weight(const float* p)
{
    return *p;
}

inline uint16_t load_half_bits(const __half* p)
{
    uint16_t bits;
    std::memcpy(&bits, p, sizeof(bits));
    return bits;
}

inline float load_weight(const __half* p)
{
    return half_bits_to_float(load_half_bits(p));
}

// Largest magnitude of each column; NaN leaves the running maximum unchanged.
void column_maxima(float* maxima, const float* w, size_t K, size_t N)
{
    std::fill(maxima, maxima + N, 0.0f);
    for (size_t r = 0; r < K; ++r) {
        const float* row = w + r * N;
        for (size_t c = 0; c < N; ++c) {
            float const a = std::fabs(row[c]);
            maxima[c] = a > maxima[c] ? a : maxima[c];
        }
    }
}

// fp16: magnitudes compared as bit patterns (monotonic for non-NaN values, and below 0x8000
// so that signed 16-bit compares serve), NaN patterns skipped.
void column_maxima(float* maxima, const __half* w, size_t K, size_t N)
{
    std::vector<int16_t> bits(N, 0);
    for (size_t r = 0; r < K; ++r) {
        const __half* row = w + r * N;
        for (size_t c = 0; c < N; ++c) {
            int16_t const magnitude = int16_t(load_half_bits(row + c) & 0x7fffu);
            int16_t const a = magnitude > 0x7c00 ? int16_t(0) : magnitude;
            bits[c] = a > bits[c] ? a : bits[c];
        }
    }
    for (size_t c = 0; c < N; ++c) {
        maxima[c] = half_bits_to_float(uint16_t(bits[c]));
    }
}

#if QV_HAVE_SSE2_PATH

// 16 consecutive weights as four vectors of fp32.
inline void load_weights16(const float* p, __m128 v[4])
{
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm_loadu_ps(p + 4 * i);
    }
}

inline void load_weights16(const __half* p, __m128 v[4])
{
    for (int i = 0; i < 2; ++i) {
        __m128i const h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
        v[2 * i] = widen_half4(_mm_unpacklo_epi16(h, _mm_setzero_si128()));
        v[2 * i + 1] = widen_half4(_mm_unpackhi_epi16(h, _mm_setzero_si128()));
    }
}

inline __m128 select_ps(__m128 mask, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// round_half_away of four values already clamped to a small integer range.
inline __m128i round_half_away4(__m128 y)
{
    __m128i t = _mm_cvttps_epi32(y);
    __m128 const frac = _mm_sub_ps(y, _mm_cvtepi32_ps(t));
    // Compare masks are -1 where true.
    t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f))));
    return _mm_add_epi32(t, _mm_castps_si128(_mm_cmple_ps(frac, _mm_set1_ps(-0.5f))));
}

// quantize_int8 of four quotients.
inline __m128i quantize_int8x4(__m128 y)
{
    __m128 const is_nan = _mm_cmpunord_ps(y, y);
    y = _mm_min_ps(_mm_max_ps(y, _mm_set1_ps(-128.0f)), _mm_set1_ps(127.0f));
    return round_half_away4(select_ps(is_nan, _mm_set1_ps(127.0f), y));
}

// quantize_int4 of four quotients.
inline __m128i quantize_int4x4(__m128 y)
{
    __m128 const not_an_int32 = _mm_or_ps(_mm_cmpunord_ps(y, y), _mm_cmpge_ps(y, _mm_set1_ps(2147483648.0f)));
    y = _mm_min_ps(_mm_max_ps(y, _mm_set1_ps(-8.0f)), _mm_set1_ps(7.0f));
    y = select_ps(not_an_int32, _mm_set1_ps(-8.0f), y);
    return round_half_away4(y);
}

// Sixteen quantized values as sixteen bytes (already in range, so the packs never saturate).
inline __m128i pack16(__m128i const q[4])
{
    return _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

// Sixteen 4-bit values (one per byte) as eight bytes, even value in the low nibble, in the
// low half of the result.
inline __m128i pack_nibbles16(__m128i bytes)
{
    __m128i const pairs = _mm_or_si128(_mm_and_si128(bytes, _mm_set1_epi16(0x000f)),
                                       _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi16(0x00f0)));
    return _mm_packus_epi16(pairs, pairs);
}

#endif

#if QV_HAVE_SSE2_PATH

// Sixteen quantized bytes in order at column c of an output row: as they are for 8-bit
// weights, packed to eight bytes for 4-bit ones.
template <int Bits>
inline void store_quantized16(int8_t* dst, size_t c, __m128i bytes)
{
    if constexpr (Bits == 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c), bytes);
    }
    else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + c / 2), pack_nibbles16(bytes));
    }
}

// The SIMD part of a row: whole groups of 16 columns; returns the columns done.
template <int Bits, typename InputT>
size_t quantize_row_sse2(int8_t* dst, const InputT* row, const float* scales, size_t N)
{
    size_t c = 0;
    for (; c + 16 <= N; c += 16) {
        __m128 v[4];
        load_weights16(row + c, v);
        __m128i q[4];
        for (int i = 0; i < 4; ++i) {
            __m128 const y = _mm_div_ps(v[i], _mm_loadu_ps(scales + c + 4 * i));
            if constexpr (Bits == 8) {
                q[i] = quantize_int8x4(y);
            }
            else {
                q[i] = quantize_int4x4(y);
            }
        }
        store_quantized16<Bits>(dst, c, pack16(q));
    }
    return c;
}

#endif

#if QV_HAVE_AVX2_PATH

// The same with AVX2 and F16C (hardware fp16 widening, which is exact), chosen at run time.
QV_AVX2_TARGET inline __m256 load_weights8_avx2(const float* p)
{
    return _mm256_loadu_ps(p);
}

QV_AVX2_TARGET inline __m256 load_weights8_avx2(const __half* p)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

QV_AVX2_TARGET inline __m256i round_half_away8(__m256 y)
{
    __m256i t = _mm256_cvttps_epi32(y);
    __m256 const frac = _mm256_sub_ps(y, _mm256_cvtepi32_ps(t));
    t = _mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
    return _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(-0.5f), _CMP_LE_OQ)));
}

QV_AVX2_TARGET inline __m256i quantize_int8x8(__m256 y)
{
    __m256 const is_nan = _mm256_cmp_ps(y, y, _CMP_UNORD_Q);
    y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(-128.0f)), _mm256_set1_ps(127.0f));
    return round_half_away8(_mm256_blendv_ps(y, _mm256_set1_ps(127.0f), is_nan));
}

QV_AVX2_TARGET inline __m256i quantize_int4x8(__m256 y)
{
    __m256 const not_an_int32 = _mm256_or_ps(_mm256_cmp_ps(y, y, _CMP_UNORD_Q),
                                             _mm256_cmp_ps(y, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
    y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(-8.0f)), _mm256_set1_ps(7.0f));
    return round_half_away8(_mm256_blendv_ps(y, _mm256_set1_ps(-8.0f), not_an_int32));
}

// Sixteen in-range 32-bit values as sixteen bytes, in order.
QV_AVX2_TARGET inline __m128i pack16_avx2(__m256i a, __m256i b)
{
    __m128i const a16 = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    __m128i const b16 = _mm_packs_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    return _mm_packs_epi16(a16, b16);
}

template <int Bits, typename InputT>
QV_AVX2_TARGET size_t quantize_row_avx2(int8_t* dst, const InputT* row, const float* scales, size_t N)
{
    size_t c = 0;
    for (; c + 16 <= N; c += 16) {
        __m256 const y0 = _mm256_div_ps(load_weights8_avx2(row + c), _mm256_loadu_ps(scales + c));
        __m256 const y1 = _mm256_div_ps(load_weights8_avx2(row + c + 8), _mm256_loadu_ps(scales + c + 8));
        if constexpr (Bits == 8) {
            store_quantized16<Bits>(dst, c, pack16_avx2(quantize_int8x8(y0), quantize_int8x8(y1)));
        }
        else {
            store_quantized16<Bits>(dst, c, pack16_avx2(quantize_int4x8(y0), quantize_int4x8(y1)));
        }
    }
    return c;
}

bool cpu_has_avx2_f16c()
{
    static bool const has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return has;
}

#endif

template <int Bits, typename InputT>
size_t quantize_row_simd(int8_t* dst, const InputT* row, const float* scales, size_t N)
{
#if QV_HAVE_AVX2_PATH
    if (cpu_has_avx2_f16c()) {
        return quantize_row_avx2<Bits>(dst, row, scales, N);
    }
#endif
#if QV_HAVE_SSE2_PATH
    return quantize_row_sse2<Bits>(dst, row, scales, N);
#else
    return 0;
#endif
}

// Rows of 8-bit weights, or of 4-bit ones packed two to a byte, even column in the low nibble.
template <int Bits, typename InputT>
void quantize_rows(int8_t* out, const InputT* w, const float* scales, size_t K, size_t N)
{
    size_t const row_bytes = N * Bits / 8;
    for (size_t r = 0; r < K; ++r) {
        const InputT* row = w + r * N;
        int8_t* dst = out + r * row_bytes;
        size_t c = quantize_row_simd<Bits>(dst, row, scales, N);
        if constexpr (Bits == 8) {
            for (; c < N; ++c) {
                dst[c] = quantize_int8(load_weight(row + c) / scales[c]);
            }
        }
        else {
            // N is even: the rest comes in whole pairs.
            for (; c + 2 <= N; c += 2) {
                int8_t const even = quantize_int4(load_weight(row + c) / scales[c]);
                int8_t const odd = quantize_int4(load_weight(row + c + 1) / scales[c + 1]);
                dst[c / 2] = int8_t((uint8_t(even) & 0x0fu) | (uint8_t(odd) << 4));
            }
        }
    }
}

inline void store_scale(float* dst, float s)
{
    *dst = s;
}

inline void store_scale(__half* dst, float s)
{
    *dst = __float2half(s);  // round to nearest even; overflow to infinity, NaN stays NaN
}

bool overlaps(const void* a, size_t a_bytes, const void* b, size_t b_bytes)
{
    auto const x = reinterpret_cast<uintptr_t>(a);
    auto const y = reinterpret_cast<uintptr_t>(b);
    return a != nullptr && b != nullptr && x < y + b_bytes && y < x + a_bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------

int get_bits_in_quant_type(QuantType quant_type)
{
    switch (quant_type) {
        case QuantType::Int8: return 8;
        case QuantType::Int4: return 4;
    }
    return -1;
}

LayoutDetails getLayoutDetailsForTransform(QuantType quant_type, int sm_version)
{
    if (sm_version < 70 || sm_version > 89) {
        fail(125, "Unsupported Arch");
    }
    if (!is_valid(quant_type)) {
        fail(108, "Unsupported quantization type");
    }
    LayoutDetails details;
    if (sm_version < 75) {
        details.layout = LayoutDetails::RowMajor;
        details.rows_per_tile = 1;
        details.column_interleave = 1;
        details.permute_rows = false;
    }
    else {
        details.layout = LayoutDetails::ColumnMajor;
        details.rows_per_tile = 64;
        details.column_interleave = quant_type == QuantType::Int8 ? 2 : 4;
        details.permute_rows = true;
    }
    return details;
}

void permute_B_rows_for_mixed_gemm(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape,
                                   QuantType quant_type, int64_t sm_version)
{
    check_permute(shape, quant_type, sm_version);
    int const bits = get_bits_in_quant_type(quant_type);
    size_t const values_per_word = size_t(32 / bits);
    size_t const rows_per_group = size_t(16 / bits) * 8;
    size_t const rows = shape[0];
    size_t const row_bytes = shape[1] * size_t(bits) / 8;
    for (size_t base = 0; base < rows; base += rows_per_group) {
        for (size_t i = 0; i < rows_per_group; ++i) {
            size_t const src_row = base + 8 * ((i % values_per_word) / 2) + (i % 2) + 2 * (i / values_per_word);
            std::memcpy(dst + (base + i) * row_bytes, src + src_row * row_bytes, row_bytes);
        }
    }
}

template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape)
{
    constexpr int bits = quant_type == QuantType::Int8 ? 8 : 4;
    check_transpose_shape(shape, bits);
    size_t const rows = shape[0];
    size_t const cols = shape[1];
    size_t const col_bytes = rows * bits / 8;  // bytes of a result row
    size_t const row_bytes = cols * bits / 8;  // bytes of a source row

    // A tile is 64 source rows by 64 values; 8-bit tiles may be 32 values wide at the edge.
    constexpr size_t kTile = 64;
    constexpr size_t kTileBytes = kTile * bits / 8;
    uint8_t cache[kTile][kTileBytes] = {};

    for (size_t r0 = 0; r0 < rows; r0 += kTile) {
        size_t const tile_rows = std::min(kTile, rows - r0);
        for (size_t b0 = 0; b0 < row_bytes; b0 += kTileBytes) {
            size_t const tile_bytes = std::min(kTileBytes, row_bytes - b0);
            size_t const tile_values = tile_bytes * 8 / bits;
            for (size_t i = 0; i < tile_rows; ++i) {
                std::memcpy(cache[i], src + (r0 + i) * row_bytes + b0, tile_bytes);
            }
            // Only the part of the cache filled for this tile is transposed and written.
            size_t const n = std::max(tile_rows, tile_values);
            if (bits == 8) {
                for (size_t i = 0; i < n; ++i) {
                    for (size_t j = i + 1; j < n; ++j) {
                        std::swap(cache[i][j], cache[j][i]);
                    }
                }
            }
            else {
                auto get = [&](size_t i, size_t j) { return (cache[i][j / 2] >> (4 * (j % 2))) & 0xfu; };
                auto set = [&](size_t i, size_t j, unsigned v) {
                    unsigned const shift = 4 * (j % 2);
                    cache[i][j / 2] = uint8_t((cache[i][j / 2] & ~(0xfu << shift)) | (v << shift));
                };
                for (size_t i = 0; i < n; ++i) {
                    for (size_t j = i + 1; j < n; ++j) {
                        unsigned const a = get(i, j);
                        unsigned const b = get(j, i);
                        set(i, j, b);
                        set(j, i, a);
                    }
                }
            }
            // Cache row j is result row (first column of the tile) + j.
            size_t const first_col = b0 * 8 / bits;
            size_t const out_offset = r0 * bits / 8;
            size_t const out_bytes = tile_rows * bits / 8;
            for (size_t j = 0; j < tile_values; ++j) {
                std::memcpy(dst + (first_col + j) * col_bytes + out_offset, cache[j], out_bytes);
            }
        }
    }
}

template void subbyte_transpose_impl<QuantType::Int8>(int8_t*, const int8_t*, const std::vector<size_t>&);
template void subbyte_transpose_impl<QuantType::Int4>(int8_t*, const int8_t*, const std::vector<size_t>&);

void subbyte_transpose(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape, QuantType quant_type)
{
    check_transpose_type(quant_type);
    if (quant_type == QuantType::Int8) {
        subbyte_transpose_impl<QuantType::Int8>(dst, src, shape);
    }
    else {
        subbyte_transpose_impl<QuantType::Int4>(dst, src, shape);
    }
}

void interleave_column_major_tensor(int8_t* dst, const int8_t* src, const std::vector<size_t>& shape,
                                    QuantType quant_type, LayoutDetails details)
{
    check_interleave(shape, quant_type, details);
    int const bits = get_bits_in_quant_type(quant_type);
    size_t const rows = shape[0];
    size_t const cols = shape[1];
    size_t const words_per_col = rows * size_t(bits) / 32;
    size_t const words_per_tile = size_t(details.rows_per_tile * bits / 32);
    size_t const interleave = size_t(details.column_interleave);
    for (size_t c = 0; c < cols; ++c) {
        const int8_t* const col = src + 4 * c * words_per_col;
        int8_t* const group = dst + 4 * ((c / interleave) * words_per_col * interleave);
        for (size_t b = 0; b < words_per_col; b += words_per_tile) {
            // Whole tiles only (checked), so the piece is words_per_tile words.
            std::memcpy(group + 4 * (interleave * b + words_per_tile * (c % interleave)), col + 4 * b,
                        4 * words_per_tile);
        }
    }
}

void add_bias_and_interleave_int8s_inplace(int8_t* data, size_t count)
{
    check_bias_count(count, QuantType::Int8);
    bias_interleave_words(data, data, count / 4, QuantType::Int8);
}

void add_bias_and_interleave_int4s_inplace(int8_t* data, size_t count)
{
    if (count / 2 == 0) {
        return;
    }
    check_bias_count(count, QuantType::Int4);
    // An odd count's last half byte is left alone: only whole words are touched.
    bias_interleave_words(data, data, count / 8, QuantType::Int4);
}

void add_bias_and_interleave_quantized_tensor_inplace(int8_t* data, size_t count, QuantType quant_type)
{
    check_bias_type(quant_type);
    if (quant_type == QuantType::Int8) {
        add_bias_and_interleave_int8s_inplace(data, count);
    }
    else {
        add_bias_and_interleave_int4s_inplace(data, count);
    }
}

namespace {

// Every check of the pipeline and of its steps, in the order the steps make them. Returns the
// layout when the shape passes them all.
LayoutDetails check_preprocess(const std::vector<size_t>& shape, QuantType quant_type, int sm_version)
{
    LayoutDetails const details = getLayoutDetailsForTransform(quant_type, sm_version);
    if (shape.size() != 2) {
        fail(503, "Shape must be 2-D");
    }
    size_t const rows = shape[0];
    size_t const cols = shape[1];
    check_fits_int32(rows, cols, 504);
    check_int4_cols_even(cols, quant_type, 505);

    if (details.permute_rows) {
        check_permute(shape, quant_type, sm_version);
    }
    if (details.layout == LayoutDetails::ColumnMajor) {
        check_transpose_type(quant_type);
        check_transpose_shape(shape, get_bits_in_quant_type(quant_type));
    }
    if (details.column_interleave > 1) {
        check_interleave(shape, quant_type, details);
    }
    check_bias_count(rows * cols, quant_type);
    return details;
}

}  // namespace

void preprocess_weights_for_mixed_gemm(int8_t* out, const int8_t* in, const std::vector<size_t>& shape,
                                       QuantType quant_type, int sm_version)
{
    // Nothing is written before every check has passed; the steps then run fused in one pass.
    LayoutDetails const details = check_preprocess(shape, quant_type, sm_version);
    size_t const rows = shape[0];
    size_t const cols = shape[1];
    size_t const elements = rows * cols;
    size_t const bytes = quant_type == QuantType::Int8 ? elements : elements / 2;
    if (bytes == 0) {
        return;
    }
    // `out` may be `in`: read from a private copy then.
    std::unique_ptr<int8_t[]> copy;
    if (overlaps(out, bytes, in, bytes)) {
        copy.reset(new int8_t[bytes]);
        std::memcpy(copy.get(), in, bytes);
        in = copy.get();
    }
    if (details.layout == LayoutDetails::RowMajor) {
        bias_interleave_words(out, in, bytes / 4, quant_type);
    }
    else {
        relayout_tiled(out, in, rows, cols, quant_type);
    }
}

void preprocess_weights(int8_t* out, const int8_t* in, size_t rows, size_t cols, bool is_int4, int sm_version)
{
    std::vector<size_t> const shape{rows, cols};
    preprocess_weights_for_mixed_gemm(out, in, shape, is_int4 ? QuantType::Int4 : QuantType::Int8, sm_version);
}

template <typename ScaleT, typename InputT>
void symmetric_quantize(int8_t* processed, int8_t* unprocessed, ScaleT* scales, const InputT* weights,
                        const std::vector<size_t>& shape, QuantType quant_type)
{
    if (processed == nullptr) {
        fail(590, "Processed quantized tensor is NULL");
    }
    if (scales == nullptr) {
        fail(591, "Scale output pointer is NULL");
    }
    if (weights == nullptr) {
        fail(592, "Input weight pointer is NULL");
    }
    if (shape.size() != 2 && shape.size() != 3) {
        fail(594, "Shape must be 2-D or 3-D");
    }
    // Refused before any output is written.
    if (!is_valid(quant_type)) {
        fail(671, "Unsupported quantization type");
    }
    size_t const slices = shape.size() == 3 ? shape[0] : 1;
    size_t const rows = shape.size() == 3 ? shape[1] : shape[0];
    size_t const cols = shape.size() == 3 ? shape[2] : shape[1];
    check_fits_int32(rows, cols, 595);
    check_int4_cols_even(cols, quant_type, 596);
    size_t const slice_weights = rows * cols;
    if (slice_weights != 0 && slices > SIZE_MAX / sizeof(InputT) / slice_weights) {
        fail(597, format_to_string("Invalid shape for quantized tensor. %zu slices of %zu x %zu weights are too many.",
                                   slices, rows, cols));
    }

    int const bits = get_bits_in_quant_type(quant_type);
    size_t const row_bytes = cols * size_t(bits) / 8;
    size_t const slice_bytes = rows * row_bytes;

    // The device query and the layout checks run first, so that a 2-D weight can be re-laid out
    // tile row by tile row while its quantized rows are still in cache. A failure of either is
    // held and reported once the quantization is done, as if they had run after it.
    std::exception_ptr relayout_failure;
    int sm_version = 0;
    LayoutDetails details;
    try {
        sm_version = get_sm_version();
        details = check_preprocess(shape, quant_type, sm_version);
    }
    catch (...) {
        relayout_failure = std::current_exception();
    }
    size_t const total_bytes = slices * slice_bytes;
    bool const by_tile_rows = !relayout_failure && details.layout == LayoutDetails::ColumnMajor
                              && !overlaps(processed, total_bytes, unprocessed, total_bytes)
                              && !overlaps(processed, total_bytes, weights, slice_weights * sizeof(InputT));

    bool const streaming = by_tile_rows && stream_output(processed, total_bytes);

    // Without `unprocessed`, one tile row of scratch (tile-row mode) or the whole matrix.
    std::unique_ptr<int8_t[]> temporary;
    if (unprocessed == nullptr) {
        temporary.reset(new int8_t[by_tile_rows ? std::min<size_t>(64, rows) * row_bytes : total_bytes]);
    }

    float const range = quant_type == QuantType::Int8 ? 1.0f / 128.0f : 1.0f / 8.0f;
    std::vector<float> column_scales(cols);
    for (size_t e = 0; e < slices; ++e) {
        const InputT* const w = weights + e * slice_weights;
        column_maxima(column_scales.data(), w, rows, cols);
        for (size_t c = 0; c < cols; ++c) {
            column_scales[c] *= range;
            store_scale(scales + e * cols + c, column_scales[c]);
        }
        // Row bands of 64 (one tile row) in tile-row mode, else the whole slice at once.
        size_t const band_rows = by_tile_rows ? 64 : std::max<size_t>(rows, 1);
        for (size_t r0 = 0; r0 < rows; r0 += band_rows) {
            size_t const n = std::min(band_rows, rows - r0);
            int8_t* const dst = unprocessed != nullptr ? unprocessed + e * slice_bytes + r0 * row_bytes
                                : by_tile_rows         ? temporary.get()
                                                       : temporary.get() + e * slice_bytes + r0 * row_bytes;
            if (quant_type == QuantType::Int8) {
                quantize_rows<8>(dst, w + r0 * cols, column_scales.data(), n, cols);
            }
            else {
                quantize_rows<4>(dst, w + r0 * cols, column_scales.data(), n, cols);
            }
            if (by_tile_rows) {
                relayout_band(processed, dst, rows, cols, r0, 0, cols, quant_type, streaming);
            }
        }
    }
    finish_output(streaming);

    if (relayout_failure) {
        std::rethrow_exception(relayout_failure);
    }
    if (!by_tile_rows) {
        preprocess_weights_for_mixed_gemm(processed, unprocessed != nullptr ? unprocessed : temporary.get(), shape,
                                          quant_type, sm_version);
    }
}

template <typename ScaleT, typename InputT>
void symmetric_quantize(int8_t* processed, ScaleT* scales, const InputT* weights, const std::vector<size_t>& shape,
                        QuantType quant_type)
{
    symmetric_quantize<ScaleT, InputT>(processed, nullptr, scales, weights, shape, quant_type);
}

#define QV_INSTANTIATE_SYMMETRIC_QUANTIZE(ScaleT, InputT)                                                      \
    template void symmetric_quantize<ScaleT, InputT>(int8_t*, int8_t*, ScaleT*, const InputT*,                 \
                                                     const std::vector<size_t>&, QuantType);                   \
    template void symmetric_quantize<ScaleT, InputT>(int8_t*, ScaleT*, const InputT*, const std::vector<size_t>&, \
                                                     QuantType);
QV_SYMMETRIC_QUANTIZE_INSTANCES(QV_INSTANTIATE_SYMMETRIC_QUANTIZE)
#undef QV_INSTANTIATE_SYMMETRIC_QUANTIZE

}  // namespace quorvane
