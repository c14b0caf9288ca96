#pragma once

// Exact fp16 -> fp32 widening from the raw bits. Branch-free integer and float operations,
// so that loops over whole rows vectorise (the toolkit's host conversion is a per-value
// software routine).

#include <cstdint>
#include <cstring>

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

}  // namespace quorvane
