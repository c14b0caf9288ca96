// The GEMV kernels' weight addressing and conversion, run on the host against the real
// preprocessor: for each width and each layout form, the values the kernels read at every
// (row, column) are exactly the integers the preprocessor was given.

#include "weight_only_gemv/weight_converter.h"
#include "weight_only_gemv/weight_layout.h"

#include "cutlass_kernels/cutlass_preprocessors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using kelvory::kernels::InterleavedWeightLayout;
using kelvory::kernels::WeightFormat;
using kelvory::kernels::WeightOnlyQuantType;
using quorvane::QuantType;

constexpr int kUnread = 1000;  // marks a (row, column) no read reached

// A K x N matrix of signed weights, row-major, as ints.
struct Matrix {
    int rows;
    int cols;
    std::vector<int> values;
    int& at(int r, int c) { return values[size_t(r) * cols + c]; }
    int at(int r, int c) const { return values[size_t(r) * cols + c]; }
};

template <WeightOnlyQuantType QType>
constexpr QuantType host_type = QType == WeightOnlyQuantType::Int8b ? QuantType::Int8 : QuantType::Int4;

// The quantizer's row-major storage (4-bit: even column in the low nibble), then the real
// re-layout for sm_version.
template <WeightOnlyQuantType QType>
std::vector<uint8_t> preprocess(const Matrix& m, int sm_version)
{
    constexpr int kBits = WeightFormat<QType>::kBits;
    std::vector<int8_t> row_major(size_t(m.rows) * m.cols * kBits / 8, 0);
    for (int r = 0; r < m.rows; ++r) {
        for (int c = 0; c < m.cols; ++c) {
            const int w = m.at(r, c);
            if (kBits == 8) {
                row_major[size_t(r) * m.cols + c] = int8_t(w);
            } else {
                uint8_t& byte = reinterpret_cast<uint8_t&>(row_major[(size_t(r) * m.cols + c) / 2]);
                byte = uint8_t(byte | ((w & 0xf) << (4 * (c % 2))));
            }
        }
    }
    std::vector<uint8_t> out(row_major.size());
    quorvane::preprocess_weights_for_mixed_gemm(reinterpret_cast<int8_t*>(out.data()), row_major.data(),
                                                {size_t(m.rows), size_t(m.cols)}, host_type<QType>, sm_version);
    return out;
}

uint32_t load_word(const std::vector<uint8_t>& buffer, int64_t word)
{
    uint32_t w = 0;
    if (word < 0 || size_t(word + 1) * 4 > buffer.size()) {
        ADD_FAILURE() << "word " << word << " outside the buffer";
        return w;
    }
    std::memcpy(&w, buffer.data() + word * 4, 4);
    return w;
}

int as_int(float v)
{
    return int(v);
}

// Records value v at (r, c), which must be inside the matrix and not read before.
void record(Matrix& seen, int r, int c, float v)
{
    if (!(r >= 0 && r < seen.rows && c >= 0 && c < seen.cols)) {
        ADD_FAILURE() << "(" << r << ", " << c << ") outside";
    } else if (seen.at(r, c) != kUnread) {
        ADD_FAILURE() << "(" << r << ", " << c << ") read twice";
    } else if (float(as_int(v)) != v) {
        ADD_FAILURE() << "not an integer at (" << r << ", " << c << ")";
    } else {
        seen.at(r, c) = as_int(v);
    }
}

// The column-interleaved kernels' reads: every column group's 16-byte chunks, converted, and
// placed where the kernel multiplies them.
template <WeightOnlyQuantType QType>
Matrix read_column_interleaved(const std::vector<uint8_t>& buffer, int k, int n)
{
    using Layout = InterleavedWeightLayout<QType>;
    Matrix seen{k, n, std::vector<int>(size_t(k) * n, kUnread)};
    for (int group = 0; group < n / Layout::kInterleave; ++group) {
        for (int chunk = 0; chunk < Layout::chunks_per_group(k); ++chunk) {
            const int row0 = Layout::first_row_of_chunk(chunk);
            if (row0 + Layout::kRowsPerChunk > k) {
                continue;
            }
            const int64_t offset = Layout::chunk_offset(group, chunk, k);
            if (offset % 16 != 0) {
                ADD_FAILURE() << "chunk " << chunk << " not 16-byte aligned";
            }
            uint32_t words[4];
            for (int w = 0; w < 4; ++w) {
                words[w] = load_word(buffer, offset / 4 + w);
            }
            __half2 pairs[Layout::kRowsPerChunk / 2];
            kelvory::kernels::convert_chunk<QType>(words, pairs);
            const int column = group * Layout::kInterleave + Layout::column_of_chunk(chunk);
            for (int p = 0; p < Layout::kRowsPerChunk / 2; ++p) {
                // The kernel multiplies pair p with the activation pair at row_of_value(2p).
                const int row = row0 + Layout::row_of_value(2 * p);
                if (row % 2 != 0 || Layout::row_of_value(2 * p + 1) != row - row0 + 1) {
                    ADD_FAILURE() << "pair " << p << " is not an aligned pair of rows";
                }
                record(seen, row, column, __low2float(pairs[p]));
                record(seen, row + 1, column, __high2float(pairs[p]));
            }
        }
    }
    return seen;
}

// The row-major kernels' reads for blocks of BlockColumns columns: each part of a block reads
// its segment of every row, in whole words when n allows, else value by value.
template <WeightOnlyQuantType QType, int BlockColumns>
Matrix read_row_major(const std::vector<uint8_t>& buffer, int k, int n)
{
    using Split = kelvory::kernels::RowMajorBlockSplit<QType, BlockColumns>;
    using Segment = typename Split::Segment;
    constexpr int kColumns = Split::kColumnsPerThread;
    Matrix seen{k, n, std::vector<int>(size_t(k) * n, kUnread)};
    const bool whole_words = n % WeightFormat<QType>::kValuesPerWord == 0;
    for (int block = 0; block < n / BlockColumns; ++block) {
        for (int part = 0; part < Split::kThreadsPerRow; ++part) {
            const int first_column = Split::segment_column(block * BlockColumns, part);
            for (int r = 0; r < k; ++r) {
                uint32_t words[Segment::kWords];
                if (whole_words) {
                    const int64_t first = Segment::first_word(r, first_column, n);
                    for (int j = 0; j < Segment::kWords; ++j) {
                        words[j] = load_word(buffer, first + j);
                    }
                } else {
                    Segment::gather_words(buffer.data(), r, first_column, n, words);
                }
                __half2 pairs[kColumns / 2];
                kelvory::kernels::convert_row_segment<QType, kColumns>(words, first_column, pairs);
                for (int q = 0; q < kColumns / 2; ++q) {
                    record(seen, r, first_column + 2 * q, __low2float(pairs[q]));
                    record(seen, r, first_column + 2 * q + 1, __high2float(pairs[q]));
                }
            }
        }
    }
    return seen;
}

void expect_same(const Matrix& seen, const Matrix& expected, const std::string& what)
{
    int mismatches = 0;
    for (int r = 0; r < expected.rows; ++r) {
        for (int c = 0; c < expected.cols; ++c) {
            if (seen.at(r, c) != expected.at(r, c) && ++mismatches <= 5) {
                ADD_FAILURE() << what << ": (" << r << ", " << c << ") read " << seen.at(r, c) << ", stored "
                              << expected.at(r, c);
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << what;
}

Matrix random_matrix(int k, int n, int bits, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    Matrix m{k, n, std::vector<int>(size_t(k) * n)};
    for (int& v : m.values) {
        v = dist(rng);
    }
    // The extremes, in a few fixed places.
    m.at(0, 0) = -(1 << (bits - 1));
    m.at(k - 1, n - 1) = (1 << (bits - 1)) - 1;
    return m;
}

// Every stored integer read back at its (row, column), for the kernels' block widths.
template <WeightOnlyQuantType QType>
void check_dense(int k, int n, unsigned seed)
{
    constexpr int kBits = WeightFormat<QType>::kBits;
    const Matrix m = random_matrix(k, n, kBits, seed);
    const std::string shape = std::to_string(k) + " x " + std::to_string(n);
    if (n % 64 == 0 && k % 64 == 0) {
        for (int sm : {75, 80, 86, 89}) {
            expect_same(read_column_interleaved<QType>(preprocess<QType>(m, sm), k, n), m,
                        "interleaved sm " + std::to_string(sm) + " " + shape);
        }
    }
    const std::vector<uint8_t> row_major = preprocess<QType>(m, 70);
    EXPECT_EQ(preprocess<QType>(m, 74), row_major);
    // Block widths: 8-bit 4 columns; 4-bit 4, 8 and 16.
    if (QType == WeightOnlyQuantType::Int8b) {
        expect_same(read_row_major<QType, 4>(row_major, k, n), m, "row-major 4 columns " + shape);
    } else {
        const int blocks[] = {4, 8, 16};
        for (int columns : blocks) {
            if (n % columns != 0) {
                continue;
            }
            const Matrix seen = columns == 4   ? read_row_major<QType, 4>(row_major, k, n)
                                : columns == 8 ? read_row_major<QType, 8>(row_major, k, n)
                                               : read_row_major<QType, 16>(row_major, k, n);
            expect_same(seen, m, "row-major " + std::to_string(columns) + " columns " + shape);
        }
    }
}

TEST(GemvWeightRead, Int8EveryValueAtItsRowAndColumn)
{
    check_dense<WeightOnlyQuantType::Int8b>(128, 64, 1);
    check_dense<WeightOnlyQuantType::Int8b>(192, 128, 2);
    check_dense<WeightOnlyQuantType::Int8b>(24, 16, 3);  // row-major only
}

TEST(GemvWeightRead, Int4EveryValueAtItsRowAndColumn)
{
    check_dense<WeightOnlyQuantType::Int4b>(64, 64, 4);
    check_dense<WeightOnlyQuantType::Int4b>(192, 128, 5);
    check_dense<WeightOnlyQuantType::Int4b>(12, 48, 6);  // row-major only
}

// Row-major buffers whose rows do not start a word (n not a multiple of the word's values):
// the kernels fall back to value-by-value reads, which stay inside the buffer.
template <WeightOnlyQuantType QType, int BlockColumns>
void check_first_block_of_split_rows(const Matrix& m)
{
    const auto buffer = preprocess<QType>(m, 70);
    const Matrix seen = read_row_major<QType, BlockColumns>(buffer, m.rows, m.cols);
    for (int r = 0; r < m.rows; ++r) {
        for (int c = 0; c < BlockColumns; ++c) {
            EXPECT_EQ(seen.at(r, c), m.at(r, c)) << r << ", " << c;
        }
    }
}

TEST(GemvWeightRead, RowMajorRowsThatSplitWords)
{
    check_first_block_of_split_rows<WeightOnlyQuantType::Int8b, 4>(random_matrix(6, 6, 8, 7));   // 36 values, 9 words
    check_first_block_of_split_rows<WeightOnlyQuantType::Int4b, 8>(random_matrix(4, 12, 4, 8));  // 48 values, 6 words
}

// One non-zero weight at a time: the kernels' reads find it at its place and nowhere else.
template <WeightOnlyQuantType QType>
void check_single_weights(int k, int n, int sm_version, int value, int stride)
{
    using Layout = InterleavedWeightLayout<QType>;
    // Every row of the first 64-row tile, then a sample of the later rows.
    for (int r = 0; r < k; r += r < 64 ? 1 : 7) {
        for (int c = (r * 7) % stride; c < n; c += stride) {
            Matrix m{k, n, std::vector<int>(size_t(k) * n, 0)};
            m.at(r, c) = value;
            const auto buffer = preprocess<QType>(m, sm_version);
            const Matrix seen = sm_version < 75 ? read_row_major<QType, 2 * Layout::kInterleave>(buffer, k, n)
                                                : read_column_interleaved<QType>(buffer, k, n);
            expect_same(seen, m, "single weight at (" + std::to_string(r) + ", " + std::to_string(c) + ") sm "
                                     + std::to_string(sm_version));
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(GemvWeightRead, SingleInt8WeightFoundAtItsPlace)
{
    check_single_weights<WeightOnlyQuantType::Int8b>(128, 64, 80, -128, 3);
    check_single_weights<WeightOnlyQuantType::Int8b>(128, 64, 80, 127, 5);
    check_single_weights<WeightOnlyQuantType::Int8b>(32, 16, 70, -1, 1);
}

TEST(GemvWeightRead, SingleInt4WeightFoundAtItsPlace)
{
    check_single_weights<WeightOnlyQuantType::Int4b>(128, 64, 80, -8, 3);
    check_single_weights<WeightOnlyQuantType::Int4b>(128, 64, 80, 7, 5);
    check_single_weights<WeightOnlyQuantType::Int4b>(32, 16, 70, 1, 1);
}

// The converter on the stored forms of the worked examples of the weight format.
TEST(GemvWeightRead, ConvertersUndoBiasAndRegisterInterleave)
{
    __half2 out8[2];
    // Values -128, -1, 0, 127 are stored as 0x00 0x80 0x7F 0xFF.
    kelvory::kernels::FastWeightConverter<WeightOnlyQuantType::Int8b>::convert(0xFF7F8000u, out8);
    EXPECT_EQ(__low2float(out8[0]), -128.f);
    EXPECT_EQ(__high2float(out8[0]), -1.f);
    EXPECT_EQ(__low2float(out8[1]), 0.f);
    EXPECT_EQ(__high2float(out8[1]), 127.f);

    __half2 out4[4];
    // Values -8, -7, -1, 0, 1, 2, 6, 7 are stored as 0x70 0xE9 0x81 0xFA.
    kelvory::kernels::FastWeightConverter<WeightOnlyQuantType::Int4b>::convert(0xFA81E970u, out4);
    const float expected[8] = {-8, -7, -1, 0, 1, 2, 6, 7};
    for (int i = 0; i < 8; ++i) {
        const float got = i % 2 ? __high2float(out4[i / 2]) : __low2float(out4[i / 2]);
        EXPECT_EQ(got, expected[i]) << i;
    }
}

}  // namespace
