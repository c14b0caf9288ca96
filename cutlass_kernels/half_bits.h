#pragma once

// Exact fp16 -> fp32 widening from the raw bits. Branch-free integer and float operations,
// so that loops over whole rows vectorise (the toolkit's host conversion is a per-value
// software routine).

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane {

inline float bits_as_float(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

inline uint32_t float_as_bits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

inline float half_bits_to_float(uint16_t h)
{
    constexpr uint32_t kExponentMask = 0x7c00u << 13;  // fp16 exponent field, moved to fp32's place
    uint32_t const magnitude = uint32_t(h & 0x7fffu) << 13;
    uint32_t const exponent = magnitude & kExponentMask;
    // Normal numbers: rebias the exponent from 15 to 127. Inf and NaN: all-ones exponent.
    uint32_t normal = magnitude + ((127u - 15u) << 23);
    normal = exponent == kExponentMask ? normal + ((128u - 16u) << 23) : normal;
    // Zero and subnormals: the mantissa read as 1.m * 2^-14, minus the implicit 2^-14 (exact).
    float const subnormal = bits_as_float(magnitude + (113u << 23)) - bits_as_float(113u << 23);
    uint32_t const unsigned_bits = exponent == 0 ? float_as_bits(subnormal) : normal;
    return bits_as_float(unsigned_bits | (uint32_t(h & 0x8000u) << 16));
}

#if defined(__SSE2__)

// Four fp16 patterns (low halves of the 32-bit lanes) widened exactly, as half_bits_to_float.
inline __m128 widen_half4(__m128i h)
{
    __m128i const exponent_mask = _mm_set1_epi32(0x7c00 << 13);
    __m128i const rebias = _mm_set1_epi32((127 - 15) << 23);
    __m128i const magic = _mm_set1_epi32(113 << 23);
    __m128i const magnitude = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7fff)), 13);
    __m128i const exponent = _mm_and_si128(magnitude, exponent_mask);
    __m128i normal = _mm_add_epi32(magnitude, rebias);
    normal = _mm_add_epi32(normal, _mm_and_si128(_mm_cmpeq_epi32(exponent, exponent_mask),
                                                 _mm_set1_epi32((128 - 16) << 23)));
    __m128i const subnormal = _mm_castps_si128(
        _mm_sub_ps(_mm_castsi128_ps(_mm_add_epi32(magnitude, magic)), _mm_castsi128_ps(magic)));
    __m128i const is_small = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
    __m128i const bits = _mm_or_si128(_mm_and_si128(is_small, subnormal), _mm_andnot_si128(is_small, normal));
    return _mm_castsi128_ps(_mm_or_si128(bits, _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16)));
}

#endif

}  // namespace quorvane
