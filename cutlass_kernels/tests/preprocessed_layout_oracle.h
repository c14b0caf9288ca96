#pragma once

// Test support: the preprocessed weight layout written directly as one closed form, with no
// reference to the re-layout steps. Any test (GEMM or GEMV read emulation, operators) can
// build an expected buffer from row-major quantized weights, or read weight (r, c) back from a
// preprocessed buffer the way the kernels address it.
//
// Positions are byte offsets for 8-bit weights and nibble offsets for 4-bit weights (nibble i
// is byte i/2, the low nibble when i is even). Element (r, c) is row r < K, column c < N of the
// row-major K x N input.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorvane {
namespace oracle {

inline size_t preprocessed_position(size_t r, size_t c, size_t K, size_t N, int bits, int sm_version)
{
    if (sm_version >= 70 && sm_version <= 74) {
        size_t const p = r * N + c;
        if (bits == 8) {
            static constexpr size_t kInWord[4] = {0, 2, 1, 3};
            return 4 * (p / 4) + kInWord[p % 4];
        }
        size_t const q = p % 8;
        return 8 * (p / 8) + q / 2 + 4 * (q % 2);
    }
    if (sm_version >= 75 && sm_version <= 89) {
        if (bits == 8) {
            return 2 * K * (c / 2) + 128 * (r / 64) + 64 * (c % 2) + 16 * ((r % 64) / 16) + 2 * (r % 8) + (r % 16) / 8;
        }
        return 4 * K * (c / 4) + 256 * (r / 64) + 64 * (c % 4) + 32 * ((r % 64) / 32) + 4 * (r % 8) + (r % 32) / 8;
    }
    throw std::invalid_argument("no preprocessed layout for this SM version");
}

// Signed weight (r, c) of a row-major quantized matrix (4-bit: even column in the low nibble).
inline int row_major_weight(const int8_t* in, size_t r, size_t c, size_t N, int bits)
{
    if (bits == 8) {
        return in[r * N + c];
    }
    unsigned const byte = uint8_t(in[r * (N / 2) + c / 2]);
    int const nibble = int((byte >> (4 * (c % 2))) & 0xfu);
    return nibble >= 8 ? nibble - 16 : nibble;
}

// The stored form of a signed weight: w + 128 (8-bit) or w + 8 (4-bit).
inline unsigned stored_value(int w, int bits)
{
    return bits == 8 ? unsigned(w + 128) : unsigned(w + 8);
}

// Signed weight (r, c) read back from a preprocessed buffer.
inline int preprocessed_weight(const int8_t* buffer, size_t r, size_t c, size_t K, size_t N, int bits, int sm_version)
{
    size_t const pos = preprocessed_position(r, c, K, N, bits, sm_version);
    if (bits == 8) {
        return int(uint8_t(buffer[pos])) - 128;
    }
    unsigned const byte = uint8_t(buffer[pos / 2]);
    return int((byte >> (4 * (pos % 2))) & 0xfu) - 8;
}

// The whole preprocessed buffer of a row-major quantized K x N matrix.
inline std::vector<int8_t> preprocess(const int8_t* in, size_t K, size_t N, int bits, int sm_version)
{
    std::vector<uint8_t> out(K * N * size_t(bits) / 8, 0);
    for (size_t r = 0; r < K; ++r) {
        for (size_t c = 0; c < N; ++c) {
            unsigned const v = stored_value(row_major_weight(in, r, c, N, bits), bits);
            size_t const pos = preprocessed_position(r, c, K, N, bits, sm_version);
            if (bits == 8) {
                out[pos] = uint8_t(v);
            }
            else {
                out[pos / 2] = uint8_t(out[pos / 2] | (v << (4 * (pos % 2))));
            }
        }
    }
    return std::vector<int8_t>(out.begin(), out.end());
}

}  // namespace oracle
}  // namespace quorvane
