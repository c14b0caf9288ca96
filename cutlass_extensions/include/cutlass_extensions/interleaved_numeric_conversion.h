#pragma once

// Converts biased, register-interleaved 8-bit and 4-bit weights into fp16, one 32-bit word
// at a time, with byte permutes, 3-input logic ops and packed fp16 arithmetic.
//
// A stored 8-bit word holds the biased values b0 b2 b1 b3 (lowest byte first), a stored
// 4-bit word e0 e2 e4 e6 e1 e3 e5 e7 (lowest nibble first); the result is b0..b3 or e0..e7
// minus the bias (128 or 8), exactly.
//
// Every instruction has a host twin with identical results, so the same conversion code runs
// and is tested on the host.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cutlass/array.h"
#include "cutlass/half.h"
#include "cutlass/integer_subbyte.h"
#include "cutlass/numeric_types.h"

namespace cutlass {
namespace interleaved_detail {

/// prmt.b32 in its default mode: byte i of the result is byte sel[i] of {b, a}.
CUTLASS_HOST_DEVICE
uint32_t prmt(uint32_t a, uint32_t b, uint32_t selector) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("prmt.b32 %0, %1, %2, %3;\n" : "=r"(d) : "r"(a), "r"(b), "r"(selector));
  return d;
#else
  uint64_t const bytes = (uint64_t(b) << 32) | uint64_t(a);
  uint32_t d = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t const s = (selector >> (4 * i)) & 0xFu;
    uint32_t byte = uint32_t(bytes >> (8 * (s & 7u))) & 0xFFu;
    if (s & 8u) {
      byte = (byte & 0x80u) ? 0xFFu : 0u;
    }
    d |= byte << (8 * i);
  }
  return d;
#endif
}

/// lop3.b32: bit i of the result is bit (a_i << 2 | b_i << 1 | c_i) of kLut.
template <int kLut>
CUTLASS_HOST_DEVICE uint32_t lop3(uint32_t a, uint32_t b, uint32_t c) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("lop3.b32 %0, %1, %2, %3, %4;\n" : "=r"(d) : "r"(a), "r"(b), "r"(c), "n"(kLut));
  return d;
#else
  uint32_t d = 0;
  for (int index = 0; index < 8; ++index) {
    if ((kLut >> index) & 1) {
      d |= ((index & 4) ? a : ~a) & ((index & 2) ? b : ~b) & ((index & 1) ? c : ~c);
    }
  }
  return d;
#endif
}

#if !defined(__CUDA_ARCH__)
inline cutlass::half_t half_lo(uint32_t x) { return cutlass::half_t::bitcast(uint16_t(x & 0xFFFFu)); }
inline cutlass::half_t half_hi(uint32_t x) { return cutlass::half_t::bitcast(uint16_t(x >> 16)); }
inline uint32_t pack_halves(cutlass::half_t lo, cutlass::half_t hi) {
  return uint32_t(lo.raw()) | (uint32_t(hi.raw()) << 16);
}

/// a * b + c rounded once to fp16, as fma.rn.f16 does. The product of two halves is exact in
/// float (22 significant bits). The sum's rounding error, recovered exactly (TwoSum), turns the
/// float sum into the exact sum rounded to odd, and one round to nearest from 24 bits to 11 is
/// then the correctly rounded result: rounding the float sum directly would round twice.
inline cutlass::half_t fma_half_rounded_once(cutlass::half_t a, cutlass::half_t b, cutlass::half_t c) {
  float const product = float(a) * float(b);
  float const addend = float(c);
  float sum = product + addend;
  float const virtual_addend = sum - product;
  float const error = (product - (sum - virtual_addend)) + (addend - virtual_addend);
  if (error != 0.0f && std::isfinite(sum)) {
    uint32_t bits;
    std::memcpy(&bits, &sum, sizeof(bits));
    if ((bits & 1u) == 0) {
      sum = std::nextafter(sum, error > 0.0f ? HUGE_VALF : -HUGE_VALF);
    }
  }
  return cutlass::half_t(sum);
}
#endif

/// sub.f16x2 (round to nearest).
CUTLASS_HOST_DEVICE
uint32_t sub_f16x2(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("sub.f16x2 %0, %1, %2;\n" : "=r"(d) : "r"(a), "r"(b));
  return d;
#else
  return pack_halves(cutlass::half_t(float(half_lo(a)) - float(half_lo(b))),
                     cutlass::half_t(float(half_hi(a)) - float(half_hi(b))));
#endif
}

/// fma.rn.f16x2.
CUTLASS_HOST_DEVICE
uint32_t fma_f16x2(uint32_t a, uint32_t b, uint32_t c) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("fma.rn.f16x2 %0, %1, %2, %3;\n" : "=r"(d) : "r"(a), "r"(b), "r"(c));
  return d;
#else
  return pack_halves(fma_half_rounded_once(half_lo(a), half_lo(b), half_lo(c)),
                     fma_half_rounded_once(half_hi(a), half_hi(b), half_hi(c)));
#endif
}

/// 32-bit words of a fragment. Registers on the device; on the host the arrays need not be
/// 4-byte aligned.
CUTLASS_HOST_DEVICE
uint32_t load_word(void const* base, int index) {
#if defined(__CUDA_ARCH__)
  return reinterpret_cast<uint32_t const*>(base)[index];
#else
  uint32_t word;
  std::memcpy(&word, static_cast<char const*>(base) + 4 * index, sizeof(word));
  return word;
#endif
}

CUTLASS_HOST_DEVICE
void store_word(void* base, int index, uint32_t word) {
#if defined(__CUDA_ARCH__)
  reinterpret_cast<uint32_t*>(base)[index] = word;
#else
  std::memcpy(static_cast<char*>(base) + 4 * index, &word, sizeof(word));
#endif
}

/// Four biased bytes b0 b2 b1 b3 to the halves b0-128 .. b3-128 (two 32-bit words).
CUTLASS_HOST_DEVICE
void convert_biased_u8x4(uint32_t word, uint32_t* halves) {
  // 0x64 over a byte x gives the fp16 value 1024 + x.
  uint32_t const kExponent = 0x64646464u;
  uint32_t const kBiasedOffset = 0x64806480u;  // 1152 = 1024 + 128 in both halves
  halves[0] = sub_f16x2(prmt(word, kExponent, 0x5250u), kBiasedOffset);
  halves[1] = sub_f16x2(prmt(word, kExponent, 0x5351u), kBiasedOffset);
}

/// Eight biased nibbles e0 e2 e4 e6 e1 e3 e5 e7 to the halves e0-8 .. e7-8 (four 32-bit words).
CUTLASS_HOST_DEVICE
void convert_biased_u4x8(uint32_t word, uint32_t* halves) {
  uint32_t const kLowMask = 0x000F000Fu;
  uint32_t const kHighMask = 0x00F000F0u;
  uint32_t const kExponent = 0x64006400u;
  int const kAndOr = (0xF0 & 0xCC) | 0xAA;          // (a & b) | c
  uint32_t const kLowOffset = 0x64086408u;          // 1032 = 1024 + 8
  uint32_t const kOneSixteenth = 0x2C002C00u;       // 1/16
  uint32_t const kHighOffset = 0xD480D480u;         // -72 = -(1024 / 16 + 8)

  uint32_t const shifted = word >> 8;
  // e0, e1 from the low nibbles of the two halves; e2, e3 from the nibbles above them, which
  // land as 16 x value and are scaled back by the fma; then the same for the next byte.
  halves[0] = sub_f16x2(lop3<kAndOr>(word, kLowMask, kExponent), kLowOffset);
  halves[1] = fma_f16x2(lop3<kAndOr>(word, kHighMask, kExponent), kOneSixteenth, kHighOffset);
  halves[2] = sub_f16x2(lop3<kAndOr>(shifted, kLowMask, kExponent), kLowOffset);
  halves[3] = fma_f16x2(lop3<kAndOr>(shifted, kHighMask, kExponent), kOneSixteenth, kHighOffset);
}

}  // namespace interleaved_detail

template <typename T, typename S, int N>
struct FastInterleavedAndBiasedNumericArrayConverter;

template <int N>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, N> {
  static_assert(N % 4 == 0, "8-bit weights are converted in whole 32-bit words");

  using result_type = Array<half_t, N>;
  using source_type = Array<uint8_t, N>;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const& source) {
    result_type result;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < N / 4; ++i) {
      uint32_t halves[2];
      interleaved_detail::convert_biased_u8x4(interleaved_detail::load_word(&source, i), halves);
      interleaved_detail::store_word(&result, 2 * i, halves[0]);
      interleaved_detail::store_word(&result, 2 * i + 1, halves[1]);
    }
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const& s) const { return convert(s); }
};

template <int N>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, N> {
  static_assert(N % 8 == 0, "4-bit weights are converted in whole 32-bit words");

  using result_type = Array<half_t, N>;
  using source_type = Array<uint4b_t, N>;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const& source) {
    result_type result;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < N / 8; ++i) {
      uint32_t halves[4];
      interleaved_detail::convert_biased_u4x8(interleaved_detail::load_word(&source, i), halves);
      CUTLASS_PRAGMA_UNROLL
      for (int j = 0; j < 4; ++j) {
        interleaved_detail::store_word(&result, 4 * i + j, halves[j]);
      }
    }
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const& s) const { return convert(s); }
};

}  // namespace cutlass
