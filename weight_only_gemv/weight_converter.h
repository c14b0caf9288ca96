#pragma once

// Biased, register-interleaved integers to fp16 in a few bit operations per word: the
// integer is dropped into the mantissa of a magic fp16 number (1024 + x), and one
// subtraction (or fused multiply-add) removes the magic and the storage bias. The results
// come out in logical order: pair i of a word holds values 2i and 2i+1.

#include "weight_only_gemv/weight_layout.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace kelvory {
namespace kernels {

namespace converter_detail {

// prmt: bytes of {b, a} picked by the four selector nibbles (selectors 0 to 7 only).
QV_GEMV_HOST_DEVICE uint32_t byte_perm(uint32_t a, uint32_t b, uint32_t selector)
{
#if defined(__CUDA_ARCH__)
    return __byte_perm(a, b, selector);
#else
    const uint64_t bytes = (uint64_t(b) << 32) | a;
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t pick = (selector >> (4 * i)) & 7;
        result |= uint32_t((bytes >> (8 * pick)) & 0xff) << (8 * i);
    }
    return result;
#endif
}

// (a & b) | c in one lop3.
QV_GEMV_HOST_DEVICE uint32_t and_or(uint32_t a, uint32_t b, uint32_t c)
{
#if defined(__CUDA_ARCH__)
    uint32_t d;
    constexpr uint32_t kLut = (0xf0 & 0xcc) | 0xaa;
    asm("lop3.b32 %0, %1, %2, %3, %4;\n" : "=r"(d) : "r"(a), "r"(b), "r"(c), "n"(kLut));
    return d;
#else
    return (a & b) | c;
#endif
}

QV_GEMV_HOST_DEVICE __half2 as_half2(uint32_t bits)
{
#if defined(__CUDA_ARCH__)
    return *reinterpret_cast<const __half2*>(&bits);
#else
    __half2_raw raw;
    raw.x = static_cast<unsigned short>(bits & 0xffff);
    raw.y = static_cast<unsigned short>(bits >> 16);
    return __half2(raw);
#endif
}

QV_GEMV_HOST_DEVICE __half2 fma2(__half2 a, __half2 b, __half2 c)
{
#if defined(__CUDA_ARCH__)
    return __hfma2(a, b, c);
#else
    // Exact here: every operand and result is a small integer or a power of two.
    const float2 fa = __half22float2(a);
    const float2 fb = __half22float2(b);
    const float2 fc = __half22float2(c);
    return __floats2half2_rn(fa.x * fb.x + fc.x, fa.y * fb.y + fc.y);
#endif
}

}  // namespace converter_detail

template <WeightOnlyQuantType QType>
struct FastWeightConverter;

template <>
struct FastWeightConverter<WeightOnlyQuantType::Int8b> {
    static constexpr int kPairsPerWord = 2;

    static QV_GEMV_HOST_DEVICE void convert(uint32_t word, __half2* out)
    {
        using namespace converter_detail;
        constexpr uint32_t kMagic = 0x64646464;         // 1024 in the high byte of each half
        const __half2 kMagicAndBias = as_half2(0x64806480);  // 1024 + 128
        // Stored bytes are 0 2 1 3: bytes 0 and 2 are values 0 and 1.
        out[0] = __hsub2(as_half2(byte_perm(word, kMagic, 0x5250)), kMagicAndBias);
        out[1] = __hsub2(as_half2(byte_perm(word, kMagic, 0x5351)), kMagicAndBias);
    }
};

template <>
struct FastWeightConverter<WeightOnlyQuantType::Int4b> {
    static constexpr int kPairsPerWord = 4;

    static QV_GEMV_HOST_DEVICE void convert(uint32_t word, __half2* out)
    {
        using namespace converter_detail;
        constexpr uint32_t kLowNibbles = 0x000f000f;
        constexpr uint32_t kHighNibbles = 0x00f000f0;
        constexpr uint32_t kMagic = 0x64006400;
        const __half2 kMagicAndBias = as_half2(0x64086408);  // 1024 + 8
        const __half2 kSixteenth = as_half2(0x2c002c00);     // 1/16
        const __half2 kNegMagicAndBias = as_half2(0xd480d480);  // -(64 + 8)
        // Nibbles i and i+4 hold values 2i and 2i+1.
        const uint32_t upper = word >> 8;
        out[0] = __hsub2(as_half2(and_or(word, kLowNibbles, kMagic)), kMagicAndBias);
        out[1] = fma2(as_half2(and_or(word, kHighNibbles, kMagic)), kSixteenth, kNegMagicAndBias);
        out[2] = __hsub2(as_half2(and_or(upper, kLowNibbles, kMagic)), kMagicAndBias);
        out[3] = fma2(as_half2(and_or(upper, kHighNibbles, kMagic)), kSixteenth, kNegMagicAndBias);
    }
};

// A 16-byte chunk (four words) into its values, as pairs.
template <WeightOnlyQuantType QType>
QV_GEMV_HOST_DEVICE void convert_chunk(const uint32_t (&words)[4], __half2* out)
{
    using Converter = FastWeightConverter<QType>;
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
    for (int w = 0; w < 4; ++w) {
        Converter::convert(words[w], out + w * Converter::kPairsPerWord);
    }
}

// The segment's words into its Columns values, as pairs.
template <WeightOnlyQuantType QType, int Columns>
QV_GEMV_HOST_DEVICE void convert_row_segment(const uint32_t (&words)[RowMajorSegment<QType, Columns>::kWords],
                                             int first_column, __half2* out)
{
    using Converter = FastWeightConverter<QType>;
    using Segment = RowMajorSegment<QType, Columns>;
    if constexpr (Columns >= Segment::kValuesPerWord) {
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
        for (int j = 0; j < Segment::kWords; ++j) {
            Converter::convert(words[j], out + j * Converter::kPairsPerWord);
        }
    } else {
        __half2 all[Converter::kPairsPerWord];
        Converter::convert(words[0], all);
        const int first = Segment::first_pair(first_column);
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
        for (int p = 0; p < Columns / 2; ++p) {
            out[p] = all[first + p];
        }
    }
}

}  // namespace kernels
}  // namespace kelvory
