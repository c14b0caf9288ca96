// The layout table, the re-layout steps and the whole pipeline, against the closed form of
// the preprocessed layout.

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/tests/preprocessed_layout_oracle.h"
#include "cutlass_kernels/tests/preprocessor_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <set>

namespace {

using quorvane::LayoutDetails;
using quorvane::QuantType;
using quorvane::testing_util::error_of;
using quorvane::testing_util::preprocessor_error;
using quorvane::testing_util::random_bytes;
using Shape = std::vector<size_t>;

// A number outside the two valid types, used to reach the refusals. get_bits_in_quant_type answers
// it with -1, so it must not be given to bytes_of.
constexpr QuantType kInvalidType = static_cast<QuantType>(2);

int bits_of(QuantType t)
{
    return quorvane::get_bits_in_quant_type(t);
}

// Multiplying before dividing keeps 4-bit sizes exact: 5 x 8 values of 4 bits make 160 / 8 = 20
// bytes. An odd number of 4-bit values would be rounded down.
size_t bytes_of(Shape const& s, QuantType t)
{
    return s[0] * s[1] * size_t(bits_of(t)) / 8;
}

std::vector<int8_t> bytes_from(std::vector<unsigned> const& values)
{
    return std::vector<int8_t>(values.begin(), values.end());
}

// The pipeline run literally as its steps, each out of place on its own buffer.
std::vector<int8_t> run_steps(std::vector<int8_t> const& in, Shape const& shape, QuantType t, int sm)
{
    // For SM 70 to 74 the three conditions below are false and just the bias step runs; for SM 75
    // to 89 all four steps run.
    LayoutDetails const details = quorvane::getLayoutDetailsForTransform(t, sm);
    std::vector<int8_t> current = in;
    // current holds the newest result and other is scratch. Each step writes to other and then
    // swaps, so a skipped step needs no copy and the next one still reads from current.
    std::vector<int8_t> other(in.size());
    // Rows are permuted first, while a row is still one contiguous run of bytes; the transpose
    // then makes columns contiguous, which the column interleave relies on.
    if (details.permute_rows) {
        quorvane::permute_B_rows_for_mixed_gemm(other.data(), current.data(), shape, t, sm);
        current.swap(other);
    }
    if (details.layout == LayoutDetails::ColumnMajor) {
        quorvane::subbyte_transpose(other.data(), current.data(), shape, t);
        current.swap(other);
    }
    if (details.column_interleave > 1) {
        quorvane::interleave_column_major_tensor(other.data(), current.data(), shape, t, details);
        current.swap(other);
    }
    // Takes a count of values, not bytes, so 4-bit input passes twice its byte size. It comes last
    // because it exchanges values inside 32-bit words that the earlier steps have put together.
    quorvane::add_bias_and_interleave_quantized_tensor_inplace(current.data(), shape[0] * shape[1], t);
    return current;
}

// ---------------------------------------------------------------------------------------
// Types and layout selection

TEST(LayoutSelection, BitsPerType)
{
    EXPECT_EQ(bits_of(QuantType::Int8), 8);
    EXPECT_EQ(bits_of(QuantType::Int4), 4);
    EXPECT_EQ(bits_of(kInvalidType), -1);
}

TEST(LayoutSelection, TableRows)
{
    struct Row {
        int sm;
        QuantType type;
        LayoutDetails::Layout layout;
        int rows_per_tile;
        int column_interleave;
        bool permute_rows;
    };
    // The SM numbers sit at the edges of the two families, 74 against 75 and 89 at the top.
    // column_interleave is 16 divided by the bit width: 2 for 8 bits, 4 for 4 bits.
    Row const rows[] = {
        {70, QuantType::Int8, LayoutDetails::RowMajor, 1, 1, false},
        {74, QuantType::Int4, LayoutDetails::RowMajor, 1, 1, false},
        {75, QuantType::Int8, LayoutDetails::ColumnMajor, 64, 2, true},
        {75, QuantType::Int4, LayoutDetails::ColumnMajor, 64, 4, true},
        {80, QuantType::Int8, LayoutDetails::ColumnMajor, 64, 2, true},
        {89, QuantType::Int4, LayoutDetails::ColumnMajor, 64, 4, true},
    };
    for (Row const& row : rows) {
        LayoutDetails const d = quorvane::getLayoutDetailsForTransform(row.type, row.sm);
        SCOPED_TRACE(row.sm);
        EXPECT_EQ(d.layout, row.layout);
        EXPECT_EQ(d.rows_per_tile, row.rows_per_tile);
        EXPECT_EQ(d.column_interleave, row.column_interleave);
        EXPECT_EQ(d.permute_rows, row.permute_rows);
    }
}

TEST(LayoutSelection, RefusesArchBeforeType)
{
    // The invalid type is tried with a bad SM as well and still gives the arch message, so the
    // arch check has to come first. 69 and 90 are the neighbours of the supported range.
    std::string const arch = preprocessor_error("Unsupported Arch", 125);
    for (int sm : {0, 69, 90, 95}) {
        for (QuantType t : {QuantType::Int8, QuantType::Int4, kInvalidType}) {
            EXPECT_EQ(error_of([&] { quorvane::getLayoutDetailsForTransform(t, sm); }), arch) << sm;
        }
    }
    EXPECT_EQ(error_of([] { quorvane::getLayoutDetailsForTransform(kInvalidType, 80); }),
              preprocessor_error("Unsupported quantization type", 108));
}

// ---------------------------------------------------------------------------------------
// Bias and register interleave

TEST(BiasInterleave, WorkedExamples)
{
    // Adding 128 gives 00 7F 80 FF; exchanging the two middle bytes of the word then gives 00 80
    // 7F FF.
    auto int8s = bytes_from({0x80, 0xFF, 0x00, 0x7F});  // -128 -1 0 127
    quorvane::add_bias_and_interleave_int8s_inplace(int8s.data(), 4);
    EXPECT_EQ(int8s, bytes_from({0x00, 0x80, 0x7F, 0xFF}));

    // Values are read low nibble first. Adding 8 turns them into 0 1 7 8 9 A E F; the first two
    // bytes then take the even-numbered ones, 0 7 9 E, and the last two the odd-numbered ones, 1 8
    // A F.
    auto int4s = bytes_from({0x98, 0x0F, 0x21, 0x76});  // -8 -7 -1 0 1 2 6 7
    quorvane::add_bias_and_interleave_int4s_inplace(int4s.data(), 8);
    EXPECT_EQ(int4s, bytes_from({0x70, 0xE9, 0x81, 0xFA}));

    std::vector<int8_t> zeros(16, 0);
    quorvane::add_bias_and_interleave_quantized_tensor_inplace(zeros.data(), zeros.size(), QuantType::Int8);
    EXPECT_EQ(zeros, std::vector<int8_t>(16, int8_t(0x80)));
}

TEST(BiasInterleave, PartialWordsAndEmptyBuffers)
{
    std::vector<int8_t> const original = random_bytes(8, 1);
    auto buffer = original;
    quorvane::add_bias_and_interleave_int8s_inplace(buffer.data(), 0);
    quorvane::add_bias_and_interleave_int4s_inplace(buffer.data(), 0);
    quorvane::add_bias_and_interleave_int4s_inplace(buffer.data(), 1);  // no whole byte
    EXPECT_EQ(buffer, original);

    // Nine values: one word, the ninth value (low nibble of byte 4) untouched.
    quorvane::add_bias_and_interleave_int4s_inplace(buffer.data(), 9);
    // Nine values hold four whole bytes, which is why a count that is no multiple of 8 passes
    // here, while 12 values, six bytes, are refused in the next test. The expected word comes from
    // a four-byte copy of the original.
    auto expected = original;
    expected.resize(4);
    quorvane::add_bias_and_interleave_int4s_inplace(expected.data(), 8);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_EQ(buffer[4], original[4]);
}

TEST(BiasInterleave, RefusalsLeaveTheBufferUnchanged)
{
    std::vector<int8_t> const original = random_bytes(8, 2);
    auto buffer = original;
    // Six bytes contain one complete word and a rest. The size has to be checked before any word
    // is converted, or that first word would already be changed when the refusal comes.
    EXPECT_EQ(error_of([&] { quorvane::add_bias_and_interleave_int8s_inplace(buffer.data(), 6); }),
              preprocessor_error("Dimensions of int8 tensor must be a multiple of 4 for register relayout", 353));
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(error_of([&] { quorvane::add_bias_and_interleave_int4s_inplace(buffer.data(), 12); }),
              preprocessor_error("Dimensions of int4 tensor must be a multiple of 8 for register relayout", 399));
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(error_of([&] { quorvane::add_bias_and_interleave_quantized_tensor_inplace(buffer.data(), 8, kInvalidType); }),
              preprocessor_error("Invalid quantization type for interleaving.", 428));
    EXPECT_EQ(buffer, original);
}

// ---------------------------------------------------------------------------------------
// Row permutation

TEST(RowPermutation, RowOrderInsideGroups)
{
    // Each entry is the source row for that place in the group. Rows come in pairs, 0 1 8 9,
    // because the later register interleave exchanges the middle bytes of each word and makes them
    // 0 8 1 9.
    std::vector<size_t> const order8 = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
    // For 4 bits eight rows share a word: 0 1 8 9 16 17 24 25 becomes 0 8 16 24 followed by 1 9 17
    // 25 after the register interleave, so the groups span 32 rows.
    std::vector<size_t> const order4 = {0, 1, 8,  9,  16, 17, 24, 25, 2, 3, 10, 11, 18, 19, 26, 27,
                                        4, 5, 12, 13, 20, 21, 28, 29, 6, 7, 14, 15, 22, 23, 30, 31};
    for (QuantType t : {QuantType::Int8, QuantType::Int4}) {
        auto const& order = t == QuantType::Int8 ? order8 : order4;
        Shape const shape{64, 16};
        size_t const row_bytes = 16 * size_t(bits_of(t)) / 8;
        auto const src = random_bytes(bytes_of(shape, t), 3);
        std::vector<int8_t> dst(src.size());
        quorvane::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), shape, t, 80);
        for (size_t row = 0; row < 64; ++row) {
            // Integer division finds the start of the group. Row 37 at 8 bits lies in the group
            // from 32 and takes source row 32 + order8[5] = 35; at 4 bits it takes 32 + order4[5]
            // = 49.
            size_t const group = row / order.size() * order.size();
            size_t const from = group + order[row % order.size()];
            EXPECT_TRUE(std::equal(dst.begin() + row * row_bytes, dst.begin() + (row + 1) * row_bytes,
                                   src.begin() + from * row_bytes))
                << "width " << bits_of(t) << " row " << row;
        }
    }
}

TEST(RowPermutation, Refusals)
{
    std::vector<int8_t> src(32 * 16, 1);
    std::vector<int8_t> dst(32 * 16, 7);
    auto const untouched = dst;
    auto permute = [&](Shape const& shape, QuantType t, int64_t sm) {
        return error_of([&] { quorvane::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), shape, t, sm); });
    };
    EXPECT_EQ(permute({32, 8}, QuantType::Int8, 70),
              preprocessor_error("Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta.", 160));
    EXPECT_EQ(permute({24, 8}, QuantType::Int8, 80),
              preprocessor_error("Invalid shape for quantized tensor. Number of rows of quantized matrix must be a "
                                 "multiple of 16",
                                 164));
    EXPECT_EQ(permute({16, 8}, QuantType::Int4, 80),
              preprocessor_error("Invalid shape for quantized tensor. Number of rows of quantized matrix must be a "
                                 "multiple of 32",
                                 164));
    EXPECT_EQ(permute({32, 12}, QuantType::Int8, 80),
              preprocessor_error("Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a "
                                 "multiple of 8.",
                                 169));
    EXPECT_EQ(permute({32, 8}, kInvalidType, 80), preprocessor_error("Unsupported quantization type", 161));
    EXPECT_EQ(permute({32}, QuantType::Int8, 80), preprocessor_error("Shape must be 2-D", 162));
    EXPECT_EQ(dst, untouched);
    // A successful call writes to dst, so it has to come after the comparison with untouched. It
    // also shows that 32 rows, one 4-bit group, are enough.
    EXPECT_EQ(permute({32, 8}, QuantType::Int4, 80), "<no exception>");
}

// ---------------------------------------------------------------------------------------
// Sub-byte transpose

TEST(SubbyteTranspose, Int8MovesEveryByte)
{
    // 32 x 32 is one partial tile; 96 rows give a second tile of 32 rows; 64 x 96 has a
    // 32-byte tile at the right edge.
    for (Shape const& shape : {Shape{32, 32}, Shape{96, 32}, Shape{64, 96}, Shape{160, 224}}) {
        size_t const K = shape[0];
        size_t const N = shape[1];
        auto const src = random_bytes(K * N, 4);
        std::vector<int8_t> dst(K * N, 0x55);
        quorvane::subbyte_transpose(dst.data(), src.data(), shape, QuantType::Int8);
        // Counting keeps a broken transpose to one failure per shape instead of up to 160 x 224 =
        // 35840.
        size_t mismatches = 0;
        for (size_t r = 0; r < K; ++r) {
            for (size_t c = 0; c < N; ++c) {
                mismatches += dst[c * K + r] != src[r * N + c];
            }
        }
        EXPECT_EQ(mismatches, 0u) << K << " x " << N;
    }
}

TEST(SubbyteTranspose, Int4MovesEveryNibble)
{
    for (Shape const& shape : {Shape{64, 64}, Shape{128, 192}}) {
        size_t const K = shape[0];
        size_t const N = shape[1];
        auto const src = random_bytes(K * N / 2, 5);
        std::vector<int8_t> dst(K * N / 2, 0x55);
        quorvane::subbyte_transpose(dst.data(), src.data(), shape, QuantType::Int4);
        // The result is N x K row-major, packed along its own rows.
        size_t mismatches = 0;
        for (size_t r = 0; r < K; ++r) {
            for (size_t c = 0; c < N; ++c) {
                // Row and column trade places in the first call, along with the row length: K
                // values for the result, N for the source. Comparing single nibbles catches two
                // values swapped within a byte.
                mismatches += quorvane::oracle::row_major_weight(dst.data(), c, r, K, 4)
                              != quorvane::oracle::row_major_weight(src.data(), r, c, N, 4);
            }
        }
        EXPECT_EQ(mismatches, 0u) << K << " x " << N;
    }
    // K = 64, N = 64: byte 0 holds (0, 0) low and (1, 0) high; byte 32 starts column 1.
    std::vector<int8_t> src(64 * 32, 0);
    src[0] = 0x21;       // (0, 0) = 1, (0, 1) = 2
    src[32] = 0x43;      // (1, 0) = 3, (1, 1) = 4
    std::vector<int8_t> dst(src.size());
    quorvane::subbyte_transpose(dst.data(), src.data(), {64, 64}, QuantType::Int4);
    // The lower index goes into the low nibble: column 0 collects 1 from row 0 and 3 from row 1
    // into 0x31, column 1 collects 2 and 4 into 0x42.
    EXPECT_EQ(dst[0], 0x31);
    EXPECT_EQ(dst[32], 0x42);
}

TEST(SubbyteTranspose, Refusals)
{
    std::vector<int8_t> src(64 * 64, 1);
    std::vector<int8_t> dst(64 * 64, 7);
    auto const untouched = dst;
    // At 4 bits 64 rows take 32 bytes and 32 columns take 16. The bound applies to bytes, so a
    // 4-bit matrix needs 64 rows and 64 columns where an 8-bit one needs 32.
    EXPECT_EQ(error_of([&] { quorvane::subbyte_transpose(dst.data(), src.data(), {64, 32}, QuantType::Int4); }),
              preprocessor_error("Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes "
                                 "= 32 and num_col_bytes = 16.",
                                 230));
    EXPECT_EQ(error_of([&] { quorvane::subbyte_transpose(dst.data(), src.data(), {64, 64}, kInvalidType); }),
              preprocessor_error("Invalid quant_tye", 333));
    EXPECT_EQ(dst, untouched);
}

// ---------------------------------------------------------------------------------------
// Column interleave

TEST(ColumnInterleave, WorkedExample)
{
    // 8-bit, K = 128, N = 64: 32 words per column, tiles of 16 words, pairs of columns.
    size_t const K = 128;
    size_t const N = 64;
    auto const src = random_bytes(K * N, 6);
    std::vector<int8_t> dst(K * N);
    LayoutDetails const details = quorvane::getLayoutDetailsForTransform(QuantType::Int8, 80);
    quorvane::interleave_column_major_tensor(dst.data(), src.data(), {K, N}, QuantType::Int8, details);
    auto word = [](std::vector<int8_t> const& v, size_t i) { return std::vector<int8_t>(&v[4 * i], &v[4 * i + 4]); };
    // A group is two columns of 32 words. Tiles alternate between its columns, so column 1's first
    // tile moves from word 32 up to 16 and column 0's second tile moves back from 16 to 32.
    for (size_t w = 0; w < 16; ++w) {
        EXPECT_EQ(word(dst, w), word(src, w));                // column 0, words 0..15
        EXPECT_EQ(word(dst, 16 + w), word(src, 32 + w));      // column 1, words 0..15
        EXPECT_EQ(word(dst, 32 + w), word(src, 16 + w));      // column 0, words 16..31
        EXPECT_EQ(word(dst, 48 + w), word(src, 32 + 16 + w)); // column 1, words 16..31
    }
    EXPECT_EQ(word(dst, 64), word(src, 64));  // column 2 starts the next group

    // One tile per column: nothing moves.
    auto const square = random_bytes(64 * 64, 7);
    std::vector<int8_t> same(square.size());
    quorvane::interleave_column_major_tensor(same.data(), square.data(), {64, 64}, QuantType::Int8, details);
    EXPECT_EQ(same, square);
}

TEST(ColumnInterleave, Refusals)
{
    std::vector<int8_t> src(128 * 128, 1);
    std::vector<int8_t> dst(128 * 128, 7);
    auto const untouched = dst;
    LayoutDetails const d8 = quorvane::getLayoutDetailsForTransform(QuantType::Int8, 80);
    auto interleave = [&](Shape const& shape, QuantType t, LayoutDetails d) {
        return error_of([&] { quorvane::interleave_column_major_tensor(dst.data(), src.data(), shape, t, d); });
    };
    EXPECT_EQ(interleave({64, 64}, static_cast<QuantType>(3), d8),
              "[QV][ERROR]  Assertion fail: /build/source/cutlass_kernels/cutlass_preprocessors:438 \n");
    EXPECT_EQ(interleave({1, 64, 64}, QuantType::Int8, d8), preprocessor_error("Shape must be 2-D", 440));
    // 66 breaks both row rules, whole words of 4 rows and whole tiles of 64. The expected message
    // names 4, so that check comes first.
    EXPECT_EQ(interleave({66, 64}, QuantType::Int8, d8),
              preprocessor_error("The number of rows must be a multiple of 4 but the number of rows is 66.", 450));
    EXPECT_EQ(interleave({64, 32}, QuantType::Int8, d8),
              preprocessor_error("The number of columns must be a multiple of 64 but the number of columns is 32", 455));
    // A K that is not whole 64-row tiles would overrun each column group.
    EXPECT_EQ(interleave({96, 64}, QuantType::Int8, d8),
              preprocessor_error("The number of rows must be a multiple of 64 but the number of rows is 96.", 457));
    LayoutDetails const volta = quorvane::getLayoutDetailsForTransform(QuantType::Int8, 70);
    EXPECT_EQ(interleave({64, 64}, QuantType::Int8, volta),
              preprocessor_error("Invalid layout details for column interleave: rows_per_tile = 1 and "
                                 "column_interleave = 1.",
                                 446));
    LayoutDetails odd = d8;
    odd.column_interleave = 3;
    EXPECT_EQ(interleave({64, 64}, QuantType::Int8, odd),
              preprocessor_error("The number of columns must be a multiple of 3 but the number of columns is 64", 456));
    EXPECT_EQ(dst, untouched);
}

// ---------------------------------------------------------------------------------------
// The whole pipeline

struct LayoutCase {
    QuantType type;
    Shape shape;
};

std::vector<int> const kTuringToAda = {75, 80, 86, 89};
std::vector<int> const kVolta = {70, 72, 74};

std::vector<LayoutCase> cases_for(int sm)
{
    // Volta input just has to fill whole 32-bit words, so row counts such as 3 and 7 are allowed:
    // 3 x 4 bytes, or 1 x 8 values of 4 bits.
    if (sm < 75) {
        return {{QuantType::Int8, {32, 8}},  {QuantType::Int8, {3, 4}},    {QuantType::Int8, {7, 12}},
                {QuantType::Int8, {64, 64}}, {QuantType::Int8, {96, 200}}, {QuantType::Int4, {1, 8}},
                {QuantType::Int4, {5, 8}},   {QuantType::Int4, {3, 24}},   {QuantType::Int4, {64, 64}},
                {QuantType::Int4, {96, 200}}};
    }
    // From SM 75 on, rows must be whole tiles of 64 and the interleave wants columns in multiples
    // of 64. 0 x 64 is the empty matrix, which has to be accepted.
    std::vector<LayoutCase> cases;
    for (QuantType t : {QuantType::Int8, QuantType::Int4}) {
        // Widths beyond 512 and 1024 columns span several sweeps down K, with a partial last one.
        for (Shape const& s : {Shape{64, 64}, Shape{128, 64}, Shape{64, 128}, Shape{192, 320}, Shape{256, 192},
                               Shape{64, 1344}, Shape{0, 64}}) {
            cases.push_back({t, s});
        }
    }
    return cases;
}

TEST(Pipeline, MatchesClosedFormAndSteps)
{
    // Three ways of producing the layout, the pipeline out of place, the separate steps and the
    // pipeline in place, are compared with one closed form, so a failure points at the way that
    // differs.
    for (int sm : {70, 72, 74, 75, 80, 86, 89}) {
        for (LayoutCase const& lc : cases_for(sm)) {
            SCOPED_TRACE(testing::Message() << "sm " << sm << " width " << bits_of(lc.type) << " shape "
                                            << lc.shape[0] << " x " << lc.shape[1]);
            size_t const bytes = bytes_of(lc.shape, lc.type);
            auto const in = random_bytes(bytes, uint32_t(sm * 1000 + bytes));
            auto const expected = quorvane::oracle::preprocess(in.data(), lc.shape[0], lc.shape[1], bits_of(lc.type), sm);

            // Every output byte is written: two different prior contents give the same result.
            for (int8_t fill : {int8_t(0), int8_t(-1)}) {
                std::vector<int8_t> out(bytes, fill);
                quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), lc.shape, lc.type, sm);
                EXPECT_EQ(out, expected);
            }
            EXPECT_EQ(run_steps(in, lc.shape, lc.type, sm), expected);

            // Input and output are one buffer here, so weights must not be overwritten before they
            // have been read; working on a copy leaves in as it was.
            auto inplace = in;
            quorvane::preprocess_weights_for_mixed_gemm(inplace.data(), inplace.data(), lc.shape, lc.type, sm);
            EXPECT_EQ(inplace, expected);
        }
    }
}

TEST(Pipeline, LargeAlignedOutput)
{
    // 8 MiB outputs at a 64-byte aligned address take the streaming-store path.
    for (LayoutCase const& lc : {LayoutCase{QuantType::Int8, {2048, 4096}}, LayoutCase{QuantType::Int4, {4096, 4096}}}) {
        size_t const bytes = bytes_of(lc.shape, lc.type);
        auto const in = random_bytes(bytes, 10);
        // aligned_alloc wants a size that is a multiple of the alignment, which both shapes meet:
        // 2048 x 4096 and 4096 x 4096 / 2 are 8 MiB. The memory has to go back through std::free,
        // hence the custom deleter; a plain unique_ptr would call delete.
        std::unique_ptr<int8_t, decltype(&std::free)> out(static_cast<int8_t*>(std::aligned_alloc(64, bytes)), &std::free);
        quorvane::preprocess_weights_for_mixed_gemm(out.get(), in.data(), lc.shape, lc.type, 80);
        auto const expected = quorvane::oracle::preprocess(in.data(), lc.shape[0], lc.shape[1], bits_of(lc.type), 80);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.get())) << bits_of(lc.type);
    }
}

TEST(Pipeline, ClosedFormIsAPermutationOfPositions)
{
    for (int sm : {70, 80}) {
        for (LayoutCase const& lc : cases_for(sm)) {
            size_t const K = lc.shape[0];
            size_t const N = lc.shape[1];
            // One counter per weight, not per byte: positions count values, so two 4-bit weights
            // in one byte have separate slots.
            std::vector<int> hits(K * N, 0);
            for (size_t r = 0; r < K; ++r) {
                for (size_t c = 0; c < N; ++c) {
                    size_t const pos = quorvane::oracle::preprocessed_position(r, c, K, N, bits_of(lc.type), sm);
                    // A position outside the matrix must end the test here, because the next line
                    // would write past hits.
                    ASSERT_LT(pos, hits.size());
                    ++hits[pos];
                }
            }
            // K x N weights go to K x N positions, so a count of 2 somewhere implies a 0
            // elsewhere; all ones means that no weight is lost or doubled. For 0 x 64 the range is
            // empty and passes.
            EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; }))
                << "sm " << sm << " " << K << " x " << N;
        }
    }
}

TEST(Pipeline, SameBytesAcrossEachArchitectureFamily)
{
    for (QuantType t : {QuantType::Int8, QuantType::Int4}) {
        Shape const shape{192, 128};
        auto const in = random_bytes(bytes_of(shape, t), 8);
        auto run = [&](int sm) {
            std::vector<int8_t> out(in.size());
            quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), shape, t, sm);
            return out;
        };
        EXPECT_EQ(run(75), run(80));
        EXPECT_EQ(run(75), run(89));
        EXPECT_EQ(run(70), run(74));
        EXPECT_NE(run(70), run(80));
    }
}

TEST(Pipeline, WorkedExampleInt8Sm80)
{
    size_t const K = 128;
    size_t const N = 64;
    // Weight (r, c) chosen so that every position names its element.
    std::vector<int8_t> in(K * N);
    for (size_t r = 0; r < K; ++r) {
        for (size_t c = 0; c < N; ++c) {
            // Row 8 of column 0 holds 56 - 128 = -72. The bias takes the subtraction back, so its
            // stored byte is 56 and is expected at out[1].
            in[r * N + c] = int8_t((r * 7 + c * 13) % 256 - 128);
        }
    }
    std::vector<int8_t> out(K * N);
    quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), {K, N}, QuantType::Int8, 80);
    // Flipping the top bit equals adding 128 modulo 256, so the expected byte needs no wider
    // arithmetic.
    auto stored = [&](size_t r, size_t c) { return int8_t(uint8_t(in[r * N + c]) ^ 0x80); };
    size_t const run_rows[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
    for (size_t j = 0; j < 16; ++j) {
        // A tile of one column is 64 rows, thus 64 bytes. Offsets 0 and 64 are columns 0 and 1 for
        // rows 0 to 63, 128 and 192 the same columns for rows 64 to 127, and 256 = 2 x 128 starts
        // the next pair. Offset 16 is the second group of 16 rows in the first tile.
        EXPECT_EQ(out[j], stored(run_rows[j], 0));
        EXPECT_EQ(out[16 + j], stored(16 + run_rows[j], 0));
        EXPECT_EQ(out[64 + j], stored(run_rows[j], 1));
        EXPECT_EQ(out[128 + j], stored(64 + run_rows[j], 0));
        EXPECT_EQ(out[192 + j], stored(64 + run_rows[j], 1));
        EXPECT_EQ(out[256 + j], stored(run_rows[j], 2));
    }
}

TEST(Pipeline, WorkedExamplesInt4Sm80AndInt8Sm70)
{
    // 4-bit, K = N = 64, SM 80: byte 0 = (0,0) | (8,0), byte 1 = (16,0) | (24,0), byte 2 =
    // (1,0) | (9,0); bytes 16..31 rows 32..63 of column 0; byte 32 starts column 1.
    std::vector<int8_t> in(64 * 32, 0);
    // Two columns share a byte, the even one in the low nibble. The target nibble is cleared first
    // so that the other survives, and v & 0xf keeps the two's complement bits: -1 at (1, 0) puts
    // 0xF into the low nibble of byte 32.
    auto set4 = [&](size_t r, size_t c, int v) {
        auto& b = in[r * 32 + c / 2];
        b = int8_t((uint8_t(b) & (c % 2 ? 0x0f : 0xf0)) | ((v & 0xf) << (4 * (c % 2))));
    };
    set4(0, 0, 1);
    set4(8, 0, 2);
    set4(16, 0, 3);
    set4(24, 0, 4);
    set4(1, 0, -1);
    set4(9, 0, -2);
    set4(32, 0, 7);
    set4(0, 1, -8);
    set4(0, 4, 5);
    std::vector<int8_t> out(in.size());
    quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), {64, 64}, QuantType::Int4, 80);
    EXPECT_EQ(uint8_t(out[0]), 0xA9);   // 1+8 low, 2+8 high
    EXPECT_EQ(uint8_t(out[1]), 0xCB);   // 3+8, 4+8
    EXPECT_EQ(uint8_t(out[2]), 0x67);   // -1+8, -2+8
    // Rows 17 and 25 were not set; a weight of 0 is stored as 8, so both nibbles read 8.
    EXPECT_EQ(uint8_t(out[3]), 0x88);
    EXPECT_EQ(uint8_t(out[16]), 0x8F);  // row 32: 7+8
    EXPECT_EQ(uint8_t(out[32]), 0x80);  // column 1, row 0: -8+8
    // Four interleaved columns of 64 rows fill 4 x 32 = 128 bytes; 5 + 8 = 13 is the low nibble D.
    EXPECT_EQ(uint8_t(out[128]), 0x8D); // column 4 starts the second group

    // 8-bit, K = 32, N = 8, SM 70: each row's columns in the order 0 2 1 3 4 6 5 7.
    std::vector<int8_t> rows(32 * 8);
    // The 256 bytes run from -128 to 127, so each value is its index minus 128 and its biased byte
    // equals the index: volta[1] comes from column 2 and holds 2.
    std::iota(rows.begin(), rows.end(), int8_t(-128));
    std::vector<int8_t> volta(rows.size());
    quorvane::preprocess_weights_for_mixed_gemm(volta.data(), rows.data(), {32, 8}, QuantType::Int8, 70);
    size_t const order[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    for (size_t r = 0; r < 2; ++r) {
        for (size_t j = 0; j < 8; ++j) {
            EXPECT_EQ(volta[r * 8 + j], int8_t(uint8_t(rows[r * 8 + order[j]]) ^ 0x80));
        }
    }
}

TEST(Pipeline, ExtremeValuesAreStoredBiased)
{
    std::vector<int8_t> in8(64 * 64, 0);
    in8[0] = -128;
    in8[1] = 127;
    std::vector<int8_t> out8(in8.size());
    quorvane::preprocess_weights_for_mixed_gemm(out8.data(), in8.data(), {64, 64}, QuantType::Int8, 80);
    // preprocessed_weight takes the bias off again and returns the original -128, whereas the raw
    // byte is -128 + 128 = 0. In the same way 127 is stored as 255, and the untouched 0 at (5, 5)
    // as 128.
    EXPECT_EQ(quorvane::oracle::preprocessed_weight(out8.data(), 0, 0, 64, 64, 8, 80), -128);
    EXPECT_EQ(uint8_t(out8[quorvane::oracle::preprocessed_position(0, 0, 64, 64, 8, 80)]), 0);
    EXPECT_EQ(uint8_t(out8[quorvane::oracle::preprocessed_position(0, 1, 64, 64, 8, 80)]), 255);
    EXPECT_EQ(uint8_t(out8[quorvane::oracle::preprocessed_position(5, 5, 64, 64, 8, 80)]), 128);
}

TEST(Pipeline, PreprocessWeightsCountsElements)
{
    // An int8 [64, 32] buffer with is_int4 is a 64 x 64 4-bit matrix: all 2048 bytes written.
    auto const in = random_bytes(64 * 32, 9);
    std::vector<int8_t> out(in.size(), 0x11);
    quorvane::preprocess_weights(out.data(), in.data(), 64, 64, true, 80);
    EXPECT_EQ(out, quorvane::oracle::preprocess(in.data(), 64, 64, 4, 80));
    std::vector<int8_t> out8(in.size());
    quorvane::preprocess_weights(out8.data(), in.data(), 64, 32, false, 70);
    EXPECT_EQ(out8, quorvane::oracle::preprocess(in.data(), 64, 32, 8, 70));
}

struct Refusal {
    Shape shape;
    QuantType type;
    int sm;
    std::string message;
};

TEST(Pipeline, RefusalsLeaveOutputUntouched)
{
    // INT_MAX is widened before the addition, since adding 1 to it as an int would overflow.
    // 2147483648 is the first size refused.
    constexpr size_t kHuge = size_t(INT_MAX) + 1;
    // Inputs that break several rules fix the order of the checks: three dimensions at SM 95 give
    // the arch message, at SM 80 the shape one. 64 x 8 has columns enough for the row permutation
    // but not for the transpose, and 64 x 32 passes the transpose but not the interleave. 96 rows
    // pass the transpose at 8 bits, yet at 4 bits they are 48 bytes and stop there. 3 x 6 and 3 x
    // 4 fail on the word size, with 18 and 6 bytes.
    std::vector<Refusal> const refusals = {
        {{64, 64}, QuantType::Int8, 90, preprocessor_error("Unsupported Arch", 125)},
        {{64, 64}, kInvalidType, 80, preprocessor_error("Unsupported quantization type", 108)},
        {{1, 64, 64}, QuantType::Int8, 80, preprocessor_error("Shape must be 2-D", 503)},
        {{1, 64, 64}, QuantType::Int8, 95, preprocessor_error("Unsupported Arch", 125)},
        {{kHuge, 64}, QuantType::Int8, 80,
         preprocessor_error("Invalid shape for quantized tensor. Rows and cols must each be at most 2147483647, but "
                            "rows = 2147483648 and cols = 64.",
                            504)},
        {{64, kHuge}, QuantType::Int4, 70,
         preprocessor_error("Invalid shape for quantized tensor. Rows and cols must each be at most 2147483647, but "
                            "rows = 64 and cols = 2147483648.",
                            504)},
        {{8, 65}, QuantType::Int4, 70,
         preprocessor_error("Invalid shape for quantized tensor. The number of cols of an int4 matrix must be even, "
                            "but the number of cols is 65.",
                            505)},
        {{64, 63}, QuantType::Int4, 80,
         preprocessor_error("Invalid shape for quantized tensor. The number of cols of an int4 matrix must be even, "
                            "but the number of cols is 63.",
                            505)},
        {{24, 64}, QuantType::Int8, 80,
         preprocessor_error("Invalid shape for quantized tensor. Number of rows of quantized matrix must be a "
                            "multiple of 16",
                            164)},
        {{64, 8}, QuantType::Int8, 80,
         preprocessor_error("Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 64 "
                            "and num_col_bytes = 8.",
                            230)},
        {{64, 32}, QuantType::Int8, 80,
         preprocessor_error("The number of columns must be a multiple of 64 but the number of columns is 32", 455)},
        {{96, 64}, QuantType::Int8, 80,
         preprocessor_error("The number of rows must be a multiple of 64 but the number of rows is 96.", 457)},
        {{32, 128}, QuantType::Int8, 75,
         preprocessor_error("The number of rows must be a multiple of 64 but the number of rows is 32.", 457)},
        {{96, 64}, QuantType::Int4, 80,
         preprocessor_error("Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 48 "
                            "and num_col_bytes = 32.",
                            230)},
        {{3, 6}, QuantType::Int8, 70,
         preprocessor_error("Dimensions of int8 tensor must be a multiple of 4 for register relayout", 353)},
        {{3, 4}, QuantType::Int4, 74,
         preprocessor_error("Dimensions of int4 tensor must be a multiple of 8 for register relayout", 399)},
    };
    std::vector<int8_t> const in(256 * 256, 3);
    for (Refusal const& r : refusals) {
        std::vector<int8_t> out(256 * 256, 0x5A);
        EXPECT_EQ(error_of([&] { quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), r.shape, r.type, r.sm); }),
                  r.message);
        // Some of the messages belong to late steps such as the interleave, yet no output byte may
        // have changed, so their checks must run before the first write to out.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int8_t b) { return b == 0x5A; }));
    }
    // The same 8-bit 64 x 8 matrix is fine on Volta.
    std::vector<int8_t> out(64 * 8);
    EXPECT_EQ(error_of([&] { quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), {64, 8}, QuantType::Int8, 70); }),
              "<no exception>");
}

}  // namespace
