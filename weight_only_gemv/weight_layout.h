#pragma once

// Where the GEMV kernels find weight (row, column) in the preprocessed buffer. Host and
// device share this code, so host tests can check it against the preprocessor's output.
//
// Every stored value is the signed weight plus a bias (128 or 8), and the values inside each
// 32-bit word are register-interleaved (8-bit: 0 2 1 3; 4-bit: 0 2 4 6 1 3 5 7). The
// converter undoes the interleave, so the positions below are in converted (logical) order.
//
// Two forms:
//  - row-major (written for SM 7.0 to 7.4): the k x n matrix itself, flat position r*n + c.
//  - column-interleaved (SM 7.5 to 8.9): a column-major (k*I) x (n/I) matrix; column group
//    j (columns I*j .. I*j+I-1) is one run of 2k bytes made of 128-byte tiles of 64 rows,
//    each tile holding the I columns one after another; inside a column's 16-byte chunk of
//    a tile the rows are permuted (see row_of_value).

#include "weight_only_gemv/global_access.h"
#include "weight_only_gemv/kernelLauncher.h"

#include <cstdint>

namespace kelvory {
namespace kernels {

enum class GemvWeightForm { RowMajor, ColumnInterleaved };

// The form that the GEMV's image for an architecture reads (cuda_arch as in __CUDA_ARCH__, e.g.
// 750): the form the preprocessor writes for it, and for SM 9.0 that of SM 7.5 to 8.9.
constexpr GemvWeightForm gemv_weight_form(int cuda_arch)
{
    return cuda_arch < 750 ? GemvWeightForm::RowMajor : GemvWeightForm::ColumnInterleaved;
}

// Weight columns that the column-interleaved form keeps together.
template <WeightOnlyQuantType QType>
constexpr int kColumnInterleave = QType == WeightOnlyQuantType::Int4b ? 4 : 2;

template <WeightOnlyQuantType QType>
struct WeightFormat {
    static constexpr int kBits = QType == WeightOnlyQuantType::Int4b ? 4 : 8;
    static constexpr int kValuesPerWord = 32 / kBits;
    static constexpr int kBias = 1 << (kBits - 1);  // stored = weight + kBias
    static constexpr int kInterleave = kColumnInterleave<QType>;
};

// Flat value p of a buffer of register-interleaved words: the stored (biased) value.
template <WeightOnlyQuantType QType>
QV_GEMV_HOST_DEVICE int stored_value_at(const uint8_t* buffer, int64_t p)
{
    if constexpr (QType == WeightOnlyQuantType::Int8b) {
        // Inside a word logical 1 and 2 trade places.
        const int64_t byte = (p & ~int64_t(3)) | ((p & 1) << 1) | ((p >> 1) & 1);
        return load_global(buffer + byte);
    } else {
        // Logical value q of a word: even q in nibbles 0..3, odd q in nibbles 4..7.
        const int q = int(p & 7);
        const int64_t nibble = (p & ~int64_t(7)) | ((q & 1) << 2) | (q >> 1);
        const int byte = load_global(buffer + (nibble >> 1));
        return (nibble & 1) ? (byte >> 4) : (byte & 0xf);
    }
}

template <WeightOnlyQuantType QType>
QV_GEMV_HOST_DEVICE int weight_value_at(const uint8_t* buffer, int64_t p)
{
    return stored_value_at<QType>(buffer, p) - WeightFormat<QType>::kBias;
}

// Row-major form: value (row, column) is flat position row * n + column.
struct RowMajorWeightLayout {
    static QV_GEMV_HOST_DEVICE int64_t position(int row, int column, int n)
    {
        return int64_t(row) * n + column;
    }
};

// The words that hold Columns consecutive columns of one row of the row-major form, when n
// is a multiple of the word's values and first_column a multiple of Columns: whole words, or
// for 4 columns of 4-bit weights one half of a word.
template <WeightOnlyQuantType QType, int Columns>
struct RowMajorSegment {
    static constexpr int kValuesPerWord = WeightFormat<QType>::kValuesPerWord;
    static constexpr int kWords = Columns >= kValuesPerWord ? Columns / kValuesPerWord : 1;
    static_assert(Columns % kValuesPerWord == 0 || kValuesPerWord % Columns == 0, "whole words or parts of one");

    static QV_GEMV_HOST_DEVICE int64_t first_word(int row, int first_column, int n)
    {
        return RowMajorWeightLayout::position(row, first_column, n) / kValuesPerWord;
    }
    // Converted pair of the segment's pair 0 inside its first word (nonzero for a word's
    // upper half).
    static QV_GEMV_HOST_DEVICE int first_pair(int first_column)
    {
        return (first_column % kValuesPerWord) / 2;
    }
    // For rows that do not start a word: the same words assembled value by value, each value
    // at the place the register interleave gives it, so that one converter serves both.
    static QV_GEMV_HOST_DEVICE void gather_words(const uint8_t* buffer, int row, int first_column, int n,
                                                 uint32_t (&words)[kWords])
    {
        const int64_t p = RowMajorWeightLayout::position(row, first_column, n);
        const int first_slot = Columns >= kValuesPerWord ? 0 : first_column % kValuesPerWord;
        for (int j = 0; j < kWords; ++j) {
            words[j] = 0;
        }
        for (int c = 0; c < Columns; ++c) {
            const int slot = first_slot + c;
            const int word = kWords == 1 ? 0 : slot / kValuesPerWord;
            words[word] |= uint32_t(stored_value_at<QType>(buffer, p + c)) << stored_shift(slot % kValuesPerWord);
        }
    }

private:
    // Bit position of logical value l inside a stored word.
    static QV_GEMV_HOST_DEVICE int stored_shift(int l)
    {
        if constexpr (QType == WeightOnlyQuantType::Int8b) {
            return 8 * (((l & 1) << 1) | ((l >> 1) & 1));
        } else {
            return 4 * ((l >> 1) | ((l & 1) << 2));
        }
    }
};

// How the threads of a row-major block share a row: one thread per word of the block's
// columns (one for blocks narrower than a word), each reading its own segment.
template <WeightOnlyQuantType QType, int BlockColumns>
struct RowMajorBlockSplit {
    static constexpr int kThreadsPerRow = RowMajorSegment<QType, BlockColumns>::kWords;
    static constexpr int kColumnsPerThread = BlockColumns / kThreadsPerRow;
    using Segment = RowMajorSegment<QType, kColumnsPerThread>;

    // First column of the segment of `part` (0 .. kThreadsPerRow-1) in the block at first_column.
    static QV_GEMV_HOST_DEVICE int segment_column(int block_first_column, int part)
    {
        return block_first_column + part * kColumnsPerThread;
    }
};

// Column-interleaved form, read in 16-byte chunks. Chunk c of a column group covers
// kRowsPerChunk rows of one column of the group.
template <WeightOnlyQuantType QType>
struct InterleavedWeightLayout {
    using Format = WeightFormat<QType>;
    static constexpr int kInterleave = Format::kInterleave;
    static constexpr int kTileRows = 64;
    static constexpr int kChunkBytes = 16;
    static constexpr int kChunksPerTile = kTileRows * kInterleave * Format::kBits / 8 / kChunkBytes;  // 8
    static constexpr int kChunksPerColumnInTile = kChunksPerTile / kInterleave;
    static constexpr int kRowsPerChunk = kTileRows / kChunksPerColumnInTile;  // 16 or 32
    static_assert(kRowsPerChunk == kChunkBytes * 8 / Format::kBits, "a chunk is one column's rows");

    static QV_GEMV_HOST_DEVICE int64_t group_bytes(int k)
    {
        return int64_t(k) * kInterleave * Format::kBits / 8;
    }
    // Whole chunks in one column group's run.
    static QV_GEMV_HOST_DEVICE int chunks_per_group(int k)
    {
        return int(group_bytes(k) / kChunkBytes);
    }
    static QV_GEMV_HOST_DEVICE int64_t chunk_offset(int group, int chunk, int k)
    {
        return int64_t(group) * group_bytes(k) + int64_t(chunk) * kChunkBytes;
    }
    // Column of the group (0 .. kInterleave-1) that chunk holds.
    static QV_GEMV_HOST_DEVICE int column_of_chunk(int chunk)
    {
        return (chunk % kChunksPerTile) / kChunksPerColumnInTile;
    }
    static QV_GEMV_HOST_DEVICE int first_row_of_chunk(int chunk)
    {
        return kTileRows * (chunk / kChunksPerTile) + kRowsPerChunk * (chunk % kChunksPerColumnInTile);
    }
    // Row, relative to the chunk's first row, of converted value v. Value pairs (2i, 2i+1)
    // are rows (r, r+1) with r even: 8-bit 0 1 8 9 2 3 10 11 ..., 4-bit 0 1 8 9 16 17 24 25 2 3 ...
    static QV_GEMV_HOST_DEVICE int row_of_value(int v)
    {
        constexpr int kRuns = kRowsPerChunk / 8;  // runs of 8 rows in a chunk
        return 8 * ((v / 2) % kRuns) + 2 * (v / (2 * kRuns)) + (v % 2);
    }
};

}  // namespace kernels
}  // namespace kelvory
