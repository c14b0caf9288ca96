#pragma once

// The weight converters' code behind one signature: words in, words out. Compiled by nvcc
// into the kernels that the PTX interpreter runs, and by the host compiler into the host
// twins it is compared with: the same source, apart from the __CUDA_ARCH__ branches.

#include <cstdint>

#include "cutlass_extensions/interleaved_numeric_conversion.h"
#include "weight_only_gemv/weight_converter.h"

namespace qv_converter_entry {

namespace detail = cutlass::interleaved_detail;

// The converter's own table; a selection is asymmetric in all three operands.
constexpr int kAndOrTable = (0xF0 & 0xCC) | 0xAA;
constexpr int kSelectTable = (0xF0 & 0xCC) | (~0xF0 & 0xAA);

CUTLASS_HOST_DEVICE void prmt_word(uint32_t const* in, uint32_t* out) { out[0] = detail::prmt(in[0], in[1], in[2]); }

CUTLASS_HOST_DEVICE void lop3_and_or_word(uint32_t const* in, uint32_t* out) {
  out[0] = detail::lop3<kAndOrTable>(in[0], in[1], in[2]);
}

CUTLASS_HOST_DEVICE void lop3_select_word(uint32_t const* in, uint32_t* out) {
  out[0] = detail::lop3<kSelectTable & 0xFF>(in[0], in[1], in[2]);
}

CUTLASS_HOST_DEVICE void sub_f16x2_word(uint32_t const* in, uint32_t* out) { out[0] = detail::sub_f16x2(in[0], in[1]); }

CUTLASS_HOST_DEVICE void fma_f16x2_word(uint32_t const* in, uint32_t* out) {
  out[0] = detail::fma_f16x2(in[0], in[1], in[2]);
}

CUTLASS_HOST_DEVICE void convert_u8x4_word(uint32_t const* in, uint32_t* out) {
  detail::convert_biased_u8x4(in[0], out);
}

CUTLASS_HOST_DEVICE void convert_u4x8_word(uint32_t const* in, uint32_t* out) {
  detail::convert_biased_u4x8(in[0], out);
}

// A fragment of kWords stored words through the converter the GEMM's warp iterators use.
template <typename Weight, int kWords>
CUTLASS_HOST_DEVICE void convert_fragment(uint32_t const* in, uint32_t* out) {
  constexpr int kElements = kWords * 32 / cutlass::sizeof_bits<Weight>::value;
  using Converter = cutlass::FastInterleavedAndBiasedNumericArrayConverter<cutlass::half_t, Weight, kElements>;
  typename Converter::source_type source;
  for (int i = 0; i < kWords; ++i) detail::store_word(&source, i, in[i]);
  typename Converter::result_type const result = Converter::convert(source);
  for (int i = 0; i < kElements / 2; ++i) out[i] = detail::load_word(&result, i);
}

CUTLASS_HOST_DEVICE void convert_u8_fragment(uint32_t const* in, uint32_t* out) {
  convert_fragment<uint8_t, 4>(in, out);
}

CUTLASS_HOST_DEVICE void convert_u4_fragment(uint32_t const* in, uint32_t* out) {
  convert_fragment<cutlass::uint4b_t, 4>(in, out);
}

CUTLASS_HOST_DEVICE uint32_t half2_bits(__half2 pair) {
  __half2_raw const raw = pair;
  return uint32_t(raw.x) | (uint32_t(raw.y) << 16);
}

template <kelvory::kernels::WeightOnlyQuantType kType>
CUTLASS_HOST_DEVICE void gemv_convert_word(uint32_t const* in, uint32_t* out) {
  using Converter = kelvory::kernels::FastWeightConverter<kType>;
  __half2 pairs[Converter::kPairsPerWord];
  Converter::convert(in[0], pairs);
  for (int i = 0; i < Converter::kPairsPerWord; ++i) out[i] = half2_bits(pairs[i]);
}

CUTLASS_HOST_DEVICE void gemv_convert_int8_word(uint32_t const* in, uint32_t* out) {
  gemv_convert_word<kelvory::kernels::WeightOnlyQuantType::Int8b>(in, out);
}

CUTLASS_HOST_DEVICE void gemv_convert_int4_word(uint32_t const* in, uint32_t* out) {
  gemv_convert_word<kelvory::kernels::WeightOnlyQuantType::Int4b>(in, out);
}

CUTLASS_HOST_DEVICE void gemv_fma2_word(uint32_t const* in, uint32_t* out) {
  using namespace kelvory::kernels::converter_detail;
  out[0] = half2_bits(fma2(as_half2(in[0]), as_half2(in[1]), as_half2(in[2])));
}

}  // namespace qv_converter_entry
