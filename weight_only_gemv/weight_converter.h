#pragma once

// Biased, register-interleaved integers to fp16, a word at a time, with the same bit trick
// (and the same host twins) as the GEMM's converter. The results come out in logical order:
// pair i of a word holds values 2i and 2i+1.

#include "cutlass_extensions/interleaved_numeric_conversion.h"
#include "weight_only_gemv/weight_layout.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace kelvory {
namespace kernels {

namespace converter_detail {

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
    // The GEMM converter's twin of fma.rn.f16x2, which rounds once.
    const __half2_raw ra = a, rb = b, rc = c;
    const auto word = [](const __half2_raw& r) { return uint32_t(r.x) | (uint32_t(r.y) << 16); };
    return as_half2(cutlass::interleaved_detail::fma_f16x2(word(ra), word(rb), word(rc)));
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
        uint32_t halves[kPairsPerWord];
        cutlass::interleaved_detail::convert_biased_u8x4(word, halves);
        for (int i = 0; i < kPairsPerWord; ++i) {
            out[i] = converter_detail::as_half2(halves[i]);
        }
    }
};

template <>
struct FastWeightConverter<WeightOnlyQuantType::Int4b> {
    static constexpr int kPairsPerWord = 4;

    static QV_GEMV_HOST_DEVICE void convert(uint32_t word, __half2* out)
    {
        uint32_t halves[kPairsPerWord];
        cutlass::interleaved_detail::convert_biased_u4x8(word, halves);
        for (int i = 0; i < kPairsPerWord; ++i) {
            out[i] = converter_detail::as_half2(halves[i]);
        }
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
