#pragma once

// IEEE binary16 subtraction and fused multiply-add on raw bits, computed exactly in integers
// and rounded once to nearest even, subnormals kept: the reference the PTX interpreter gives
// sub.f16x2 and fma.rn.f16x2. Independent of any floating-point type, so no rounding but the
// final one can creep in.

#include <cstdint>

namespace qv_ptx {

constexpr uint16_t kHalfNaN = 0x7FFF;

inline bool half_is_nan(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0; }
inline bool half_is_inf(uint16_t h) { return (h & 0x7FFFu) == 0x7C00u; }
inline bool half_is_zero(uint16_t h) { return (h & 0x7FFFu) == 0; }
inline bool half_sign(uint16_t h) { return (h >> 15) != 0; }

// A finite half's magnitude as an integer multiple of 2^-24 (the smallest subnormal).
inline int64_t half_in_units(uint16_t h) {
  uint32_t const exponent = (h >> 10) & 0x1Fu;
  uint32_t const fraction = h & 0x03FFu;
  int64_t const magnitude = exponent == 0 ? int64_t(fraction) : int64_t(fraction | 0x400u) << (exponent - 1);
  return half_sign(h) ? -magnitude : magnitude;
}

// value * 2^-scale_bits, value != 0, rounded to the nearest half (ties to even).
inline uint16_t round_to_half(__int128 value, int scale_bits) {
  bool const negative = value < 0;
  unsigned __int128 const magnitude = negative ? -(unsigned __int128)value : (unsigned __int128)value;
  int top = 127;
  while (((magnitude >> top) & 1) == 0) --top;
  // The quantum of the binade of the value, never finer than the subnormals' 2^-24.
  int quantum = top - scale_bits - 10;
  if (quantum < -24) quantum = -24;
  int const dropped = quantum + scale_bits;
  unsigned __int128 kept;
  if (dropped <= 0) {
    kept = magnitude << -dropped;
  } else {
    kept = magnitude >> dropped;
    unsigned __int128 const rest = magnitude - (kept << dropped);
    unsigned __int128 const half_quantum = (unsigned __int128)1 << (dropped - 1);
    if (rest > half_quantum || (rest == half_quantum && (kept & 1))) ++kept;
  }
  uint16_t const sign = negative ? 0x8000u : 0u;
  if (kept == 0) return sign;  // underflow to a signed zero
  while (kept >= 0x800) {      // a carry out of the significand; kept is even then
    kept >>= 1;
    ++quantum;
  }
  if (kept < 0x400) return uint16_t(sign | uint16_t(kept));  // subnormal: quantum is 2^-24
  int const biased_exponent = quantum + 25;
  if (biased_exponent >= 31) return uint16_t(sign | 0x7C00u);
  return uint16_t(sign | (biased_exponent << 10) | (uint16_t(kept) & 0x03FFu));
}

inline uint16_t exact_sub_half(uint16_t a, uint16_t b) {
  if (half_is_nan(a) || half_is_nan(b)) return kHalfNaN;
  uint16_t const negated_b = b ^ 0x8000u;
  if (half_is_inf(a) && half_is_inf(b)) return half_sign(a) == half_sign(negated_b) ? a : kHalfNaN;
  if (half_is_inf(a)) return a;
  if (half_is_inf(b)) return negated_b;
  __int128 const difference = __int128(half_in_units(a)) - half_in_units(b);
  if (difference != 0) return round_to_half(difference, 24);
  // An exact zero is -0 only as (-0) + (-0).
  return (half_is_zero(a) && half_sign(a) && half_sign(negated_b)) ? 0x8000u : 0u;
}

inline uint16_t exact_fma_half(uint16_t a, uint16_t b, uint16_t c) {
  if (half_is_nan(a) || half_is_nan(b) || half_is_nan(c)) return kHalfNaN;
  bool const product_sign = half_sign(a) != half_sign(b);
  bool const product_inf = half_is_inf(a) || half_is_inf(b);
  if (product_inf && (half_is_zero(a) || half_is_zero(b))) return kHalfNaN;
  if (product_inf && half_is_inf(c) && half_sign(c) != product_sign) return kHalfNaN;
  if (product_inf) return product_sign ? 0xFC00u : 0x7C00u;
  if (half_is_inf(c)) return c;
  // The product in units of 2^-48, the addend moved to the same units.
  __int128 const product = __int128(half_in_units(a)) * half_in_units(b);
  __int128 const sum = product + __int128(half_in_units(c)) * (__int128(1) << 24);
  if (sum != 0) return round_to_half(sum, 48);
  bool const product_zero = half_is_zero(a) || half_is_zero(b);
  return (product_zero && half_is_zero(c) && product_sign && half_sign(c)) ? 0x8000u : 0u;
}

}  // namespace qv_ptx
