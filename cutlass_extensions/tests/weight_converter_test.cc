// The weight converter on the host (the host twins of prmt, lop3, sub.f16x2 and fma.f16x2):
// the stored words of the preprocessing's bias and register interleave come back as the
// original integers, in their original order.

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cutlass_extensions/interleaved_numeric_conversion.h"
#include "cutlass_kernels/cutlass_preprocessors.h"

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;

template <int N>
std::vector<float> convert_u8(std::vector<int8_t> const& stored) {
  cutlass::Array<uint8_t, N> source;
  std::memcpy(&source, stored.data(), N);
  auto const result = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, N>::convert(source);
  std::vector<float> values;
  for (int i = 0; i < N; ++i) values.push_back(float(result[i]));
  return values;
}

template <int N>
std::vector<float> convert_u4(std::vector<int8_t> const& stored) {
  cutlass::Array<uint4b_t, N> source;
  std::memcpy(&source, stored.data(), N / 2);
  auto const result = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, N>::convert(source);
  std::vector<float> values;
  for (int i = 0; i < N; ++i) values.push_back(float(result[i]));
  return values;
}

// Packs signed 4-bit values two per byte, even element in the low nibble.
std::vector<int8_t> pack_int4(std::vector<int> const& values) {
  std::vector<int8_t> bytes(values.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = int8_t((values[2 * i] & 0xF) | ((values[2 * i + 1] & 0xF) << 4));
  }
  return bytes;
}

TEST(WeightConverter, WorkedExamplesOfTheStoredForm) {
  // -128, -1, 0, 127 stored as 0x00 0x80 0x7F 0xFF.
  EXPECT_EQ(convert_u8<4>({0x00, int8_t(0x80), 0x7F, int8_t(0xFF)}), (std::vector<float>{-128, -1, 0, 127}));
  // -8, -7, -1, 0, 1, 2, 6, 7 stored as 0x70 0xE9 0x81 0xFA.
  EXPECT_EQ(convert_u4<8>({0x70, int8_t(0xE9), int8_t(0x81), int8_t(0xFA)}),
            (std::vector<float>{-8, -7, -1, 0, 1, 2, 6, 7}));
}

TEST(WeightConverter, Int8EveryValueAtEveryPosition) {
  // 256 words: word w holds w - 128 at position w % 4 and distinct neighbours elsewhere.
  std::vector<int8_t> original;
  for (int w = 0; w < 256; ++w) {
    for (int p = 0; p < 4; ++p) {
      int const v = (p == w % 4) ? w - 128 : ((w * 7 + p * 61) % 256) - 128;
      original.push_back(int8_t(v));
    }
  }
  std::vector<int8_t> stored = original;
  quorvane::add_bias_and_interleave_quantized_tensor_inplace(stored.data(), stored.size(), quorvane::QuantType::Int8);
  for (size_t word = 0; word < stored.size() / 16; ++word) {
    std::vector<int8_t> chunk(stored.begin() + 16 * word, stored.begin() + 16 * word + 16);
    std::vector<float> const values = convert_u8<16>(chunk);
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(values[i], float(original[16 * word + i])) << "element " << 16 * word + i;
    }
  }
}

TEST(WeightConverter, Int8Extremes) {
  for (int v : {-128, 127}) {
    std::vector<int8_t> stored(32, int8_t(v));
    quorvane::add_bias_and_interleave_quantized_tensor_inplace(stored.data(), stored.size(), quorvane::QuantType::Int8);
    EXPECT_EQ(convert_u8<32>(stored), std::vector<float>(32, float(v)));
  }
}

TEST(WeightConverter, Int4EveryValueAtEveryPosition) {
  std::vector<int> original;
  for (int value = -8; value < 8; ++value) {
    for (int position = 0; position < 8; ++position) {
      for (int p = 0; p < 8; ++p) {
        original.push_back(p == position ? value : ((value * 5 + position * 3 + p * 7) & 15) - 8);
      }
    }
  }
  std::vector<int8_t> stored = pack_int4(original);
  quorvane::add_bias_and_interleave_quantized_tensor_inplace(stored.data(), original.size(), quorvane::QuantType::Int4);
  for (size_t block = 0; block < original.size() / 32; ++block) {
    std::vector<int8_t> chunk(stored.begin() + 16 * block, stored.begin() + 16 * block + 16);
    std::vector<float> const values = convert_u4<32>(chunk);
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(values[i], float(original[32 * block + i])) << "element " << 32 * block + i;
    }
  }
}

TEST(WeightConverter, Int4Extremes) {
  for (int v : {-8, 7}) {
    std::vector<int> original(64, v);
    std::vector<int8_t> stored = pack_int4(original);
    quorvane::add_bias_and_interleave_quantized_tensor_inplace(stored.data(), original.size(), quorvane::QuantType::Int4);
    EXPECT_EQ(convert_u4<64>(stored), std::vector<float>(64, float(v)));
  }
}

// The host twins themselves, on cases whose answers are fixed by the instruction set.
TEST(WeightConverter, InstructionTwins) {
  using namespace cutlass::interleaved_detail;
  EXPECT_EQ(prmt(0x44332211u, 0x88776655u, 0x7531u), 0x88664422u);
  EXPECT_EQ(prmt(0x000080FFu, 0u, 0x4449u), 0x000000FFu);  // sign of byte 1, then zero bytes of b
  EXPECT_EQ(lop3<0xEA>(0xF0F0F0F0u, 0xFF00FF00u, 0x0000000Fu), 0xF000F00Fu);
  EXPECT_EQ(lop3<0x96>(0xAAAAAAAAu, 0xCCCCCCCCu, 0xF0F0F0F0u), 0x96969696u);  // a ^ b ^ c
  EXPECT_EQ(sub_f16x2(0x3C004000u, 0x3C003C00u), 0x00003C00u);                // (2, 1) - (1, 1)
  EXPECT_EQ(fma_f16x2(0x4C004400u, 0x2C002C00u, 0x3C003C00u), 0x40003D00u);   // (4, 16) / 16 + 1
}

}  // namespace
