#pragma once

// What one block of the batched GEMV computes, for each weight form, and the kernels' whole
// body. Device code (the host tests run it on emulated threads).
//
// One block computes all Batch rows of its block columns over the whole of k: the threads
// split k, each keeps fp32 partial sums, warps reduce with shuffles, and one 4-byte slot per
// warp and output in shared memory takes the warps' sums to the threads that store them.

#include "weight_only_gemv/global_access.h"
#include "weight_only_gemv/weight_converter.h"
#include "weight_only_gemv/weight_layout.h"

#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

namespace kelvory {
namespace kernels {

namespace gemv_detail {

// The optional vectors by role.
struct GemvOperands {
    const uint8_t* weight;
    const __half* scales;
    const __half* zeros;       // aux_vector_1
    const __half* input;
    const __half* bias;        // aux_vector_2
    const __half* act_scales;  // aux_vector_3
    __half* output;
    int n;
    int k;
};

__device__ __forceinline__ void load_chunk(const uint8_t* p, uint32_t (&words)[4])
{
    const uint4 v = load_global_read_only(reinterpret_cast<const uint4*>(p));
    words[0] = v.x;
    words[1] = v.y;
    words[2] = v.z;
    words[3] = v.w;
}

// Pairs consecutive value pairs from p: 16-byte loads when p is 16-byte aligned (vectorised),
// else one value at a time.
template <int Pairs>
__device__ __forceinline__ void load_pairs(const __half* p, bool vectorised, __half2* out)
{
    static_assert(Pairs % 4 == 0, "whole 16-byte vectors");
    if (vectorised) {
#pragma unroll
        for (int i = 0; i < Pairs / 4; ++i) {
            const uint4 v = load_global_read_only(reinterpret_cast<const uint4*>(p) + i);
            out[4 * i + 0] = converter_detail::as_half2(v.x);
            out[4 * i + 1] = converter_detail::as_half2(v.y);
            out[4 * i + 2] = converter_detail::as_half2(v.z);
            out[4 * i + 3] = converter_detail::as_half2(v.w);
        }
    } else {
#pragma unroll
        for (int i = 0; i < Pairs; ++i) {
            out[i] = __halves2half2(load_global(p + 2 * i), load_global(p + 2 * i + 1));
        }
    }
}

// Rows (4 or 8) values from p, the ones at or past `count` as zero; one vector load when
// p is aligned to the vector (vectorised) and all are present.
template <int Rows>
__device__ __forceinline__ void load_row_values(const __half* p, int count, bool vectorised, __half (&out)[Rows])
{
    static_assert(Rows == 4 || Rows == 8, "one 8- or 16-byte vector");
    using Vector = typename std::conditional<Rows == 8, uint4, uint2>::type;
    if (vectorised && count == Rows) {
        union {
            Vector v;
            __half h[Rows];
        } values;
        values.v = load_global_read_only(reinterpret_cast<const Vector*>(p));
#pragma unroll
        for (int i = 0; i < Rows; ++i) {
            out[i] = values.h[i];
        }
    } else {
#pragma unroll
        for (int i = 0; i < Rows; ++i) {
            out[i] = i < count ? load_global(p + i) : __float2half_rn(0.f);
        }
    }
}

__device__ __forceinline__ float warp_sum(float v, int first_mask, int end_mask)
{
#pragma unroll
    for (int mask = first_mask; mask < end_mask; mask <<= 1) {
        v += __shfl_xor_sync(0xffffffffu, v, mask);
    }
    return v;
}

// Sums the warps' slots ([warp][batch][block column]) and stores the block's outputs.
template <int Batch, int BlockColumns, int ThreadsPerBlock, bool HasBias>
__device__ __forceinline__ void store_block_outputs(const float* slots, const GemvOperands& op)
{
    constexpr int kWarps = ThreadsPerBlock / 32;
    __syncthreads();
    const int first_column = blockIdx.x * BlockColumns;
    for (int o = threadIdx.x; o < Batch * BlockColumns; o += ThreadsPerBlock) {
        const int b = o / BlockColumns;
        const int c = o % BlockColumns;
        float sum = 0.f;
#pragma unroll
        for (int w = 0; w < kWarps; ++w) {
            sum += slots[(w * Batch + b) * BlockColumns + c];
        }
        const int column = first_column + c;
        if (column < op.n) {
            if constexpr (HasBias) {
                sum += __half2float(load_global(op.bias + column));
            }
            store_global(op.output + int64_t(b) * op.n + column, __float2half_rn(sum));
        }
    }
}

// Dequantization of one run of pairs that share their scales: w * s (+ z).
template <bool HasZeros>
__device__ __forceinline__ __half2 dequantize(__half2 w, __half2 scale, __half2 zero)
{
    if constexpr (HasZeros) {
        return converter_detail::fma2(w, scale, zero);
    } else {
        return __hmul2(w, scale);
    }
}

// Column-interleaved form, 16-byte chunks. The block's thread count is a multiple of the
// chunks of a tile, so every thread keeps one column of each of its groups and one row slot
// of every tile it visits: its partial sums need no indexing by column.
template <WeightOnlyQuantType QType, typename ScaleTag, bool HasZeros, bool HasActScales, bool HasBias,
          int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
__device__ __forceinline__ void gemv_column_interleaved(const GemvOperands& op)
{
    using Layout = InterleavedWeightLayout<QType>;
    constexpr int kInterleave = Layout::kInterleave;
    constexpr int kPairs = Layout::kRowsPerChunk / 2;
    constexpr int kBlockColumns = ColumnsPerBlock * kInterleave;
    constexpr int kGroupSize = ScaleTag::kGroupSize;
    static_assert(ThreadsPerBlock % 32 == 0 && 32 % Layout::kChunksPerTile == 0, "whole tiles per warp");

    extern __shared__ float slots[];
    const int tid = threadIdx.x;
    const int lane = tid % 32;
    const int warp = tid / 32;
    const int n = op.n;
    const int k = op.k;

    const int column_in_group = Layout::column_of_chunk(tid);
    const int first_group = blockIdx.x * ColumnsPerBlock;
    int column[ColumnsPerBlock];
    const uint8_t* group_weights[ColumnsPerBlock];
#pragma unroll
    for (int g = 0; g < ColumnsPerBlock; ++g) {
        column[g] = (first_group + g) * kInterleave + column_in_group;
        group_weights[g] = op.weight + Layout::chunk_offset(first_group + g, 0, k);
    }

    __half2 channel_scale[ColumnsPerBlock];
    if constexpr (kGroupSize == 0) {
#pragma unroll
        for (int g = 0; g < ColumnsPerBlock; ++g) {
            channel_scale[g] = __half2half2(load_global(op.scales + column[g]));
        }
    }

    float acc[Batch][ColumnsPerBlock];
#pragma unroll
    for (int b = 0; b < Batch; ++b) {
#pragma unroll
        for (int g = 0; g < ColumnsPerBlock; ++g) {
            acc[b][g] = 0.f;
        }
    }

    const int chunks = Layout::chunks_per_group(k);
    const bool vector_input = (k % 8) == 0;
    for (int chunk = tid; chunk < chunks; chunk += ThreadsPerBlock) {
        const int row0 = Layout::first_row_of_chunk(chunk);
        if (row0 + Layout::kRowsPerChunk > k) {
            continue;  // a chunk of a partial tile past k
        }
        uint32_t words[ColumnsPerBlock][4];
#pragma unroll
        for (int g = 0; g < ColumnsPerBlock; ++g) {
            load_chunk(group_weights[g] + int64_t(chunk) * Layout::kChunkBytes, words[g]);
        }
        __half2 x[Batch][kPairs];
#pragma unroll
        for (int b = 0; b < Batch; ++b) {
            load_pairs<kPairs>(op.input + int64_t(b) * k + row0, vector_input, x[b]);
        }
        if constexpr (HasActScales) {
            __half2 a[kPairs];
            load_pairs<kPairs>(op.act_scales + row0, true, a);
#pragma unroll
            for (int b = 0; b < Batch; ++b) {
#pragma unroll
                for (int p = 0; p < kPairs; ++p) {
                    x[b][p] = __hmul2(x[b][p], a[p]);
                }
            }
        }
#pragma unroll
        for (int g = 0; g < ColumnsPerBlock; ++g) {
            __half2 scale;
            __half2 zero = __float2half2_rn(0.f);
            if constexpr (kGroupSize == 0) {
                scale = channel_scale[g];
            } else {
                const int64_t at = int64_t(row0 / kGroupSize) * n + column[g];
                scale = __half2half2(load_global(op.scales + at));
                if constexpr (HasZeros) {
                    zero = __half2half2(load_global(op.zeros + at));
                }
            }
            __half2 w[kPairs];
            convert_chunk<QType>(words[g], w);
#pragma unroll
            for (int p = 0; p < kPairs; ++p) {
                w[p] = dequantize<HasZeros && kGroupSize != 0>(w[p], scale, zero);
            }
#pragma unroll
            for (int b = 0; b < Batch; ++b) {
                __half2 sum = __float2half2_rn(0.f);
#pragma unroll
                for (int p = 0; p < kPairs; ++p) {
                    sum = converter_detail::fma2(w[p], x[b][Layout::row_of_value(2 * p) / 2], sum);
                }
                acc[b][g] += __low2float(sum) + __high2float(sum);
            }
        }
    }

    // Lanes of one column: the row slots inside a tile, then the tiles across the warp.
#pragma unroll
    for (int b = 0; b < Batch; ++b) {
#pragma unroll
        for (int g = 0; g < ColumnsPerBlock; ++g) {
            float v = warp_sum(acc[b][g], 1, Layout::kChunksPerColumnInTile);
            acc[b][g] = warp_sum(v, Layout::kChunksPerTile, 32);
        }
    }
    if (lane < Layout::kChunksPerTile && lane % Layout::kChunksPerColumnInTile == 0) {
#pragma unroll
        for (int b = 0; b < Batch; ++b) {
#pragma unroll
            for (int g = 0; g < ColumnsPerBlock; ++g) {
                slots[(warp * Batch + b) * kBlockColumns + g * kInterleave + column_in_group] = acc[b][g];
            }
        }
    }
    store_block_outputs<Batch, kBlockColumns, ThreadsPerBlock, HasBias>(slots, op);
}

// Row-major form: a block's columns are 2 to 8 bytes of every row. Each thread takes 8 rows
// at a time and reads its word of each (threads of a pair share the rows of the widest
// blocks, one word each).
template <WeightOnlyQuantType QType, typename ScaleTag, bool HasZeros, bool HasActScales, bool HasBias,
          int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
__device__ __forceinline__ void gemv_row_major(const GemvOperands& op)
{
    using Format = WeightFormat<QType>;
    constexpr int kValuesPerWord = Format::kValuesPerWord;
    constexpr int kBlockColumns = ColumnsPerBlock * Format::kInterleave;
    using Split = RowMajorBlockSplit<QType, kBlockColumns>;
    using Segment = typename Split::Segment;
    constexpr int kThreadsPerRow = Split::kThreadsPerRow;
    constexpr int kColumns = Split::kColumnsPerThread;
    constexpr int kPairs = kColumns / 2;
    constexpr int kWords = Segment::kWords;
    constexpr int kRows = 8;
    constexpr int kRowThreads = ThreadsPerBlock / kThreadsPerRow;
    constexpr int kGroupSize = ScaleTag::kGroupSize;
    static_assert(kGroupSize % kRows == 0, "a thread's rows share their scale group");
    static_assert(32 % kThreadsPerRow == 0, "a row's threads in one warp");

    extern __shared__ float slots[];
    const int tid = threadIdx.x;
    const int lane = tid % 32;
    const int warp = tid / 32;
    const int n = op.n;
    const int k = op.k;
    const int part = tid % kThreadsPerRow;
    const int first_column = Split::segment_column(blockIdx.x * kBlockColumns, part);
    // With n a multiple of the word's values every row starts a word, and a thread's columns
    // are one word (or, for 4 columns of 4-bit weights, one half of a word).
    const bool whole_words = (n % kValuesPerWord) == 0;
    const bool vector_input = (k % 8) == 0;

    __half2 channel_scale[kPairs];
    if constexpr (kGroupSize == 0) {
#pragma unroll
        for (int p = 0; p < kPairs; ++p) {
            channel_scale[p] = __halves2half2(load_global(op.scales + first_column + 2 * p),
                                              load_global(op.scales + first_column + 2 * p + 1));
        }
    }

    float acc[Batch][kColumns];
#pragma unroll
    for (int b = 0; b < Batch; ++b) {
#pragma unroll
        for (int c = 0; c < kColumns; ++c) {
            acc[b][c] = 0.f;
        }
    }

    for (int row0 = (tid / kThreadsPerRow) * kRows; row0 < k; row0 += kRowThreads * kRows) {
        const int rows = min(kRows, k - row0);

        // All loads first: the thread's words of every row (zero past k), then the activations.
        uint32_t words[kRows][kWords];
#pragma unroll
        for (int i = 0; i < kRows; ++i) {
            if (i >= rows) {
#pragma unroll
                for (int j = 0; j < kWords; ++j) {
                    words[i][j] = 0u;
                }
            } else if (whole_words) {
                const uint32_t* word =
                    reinterpret_cast<const uint32_t*>(op.weight) + Segment::first_word(row0 + i, first_column, n);
#pragma unroll
                for (int j = 0; j < kWords; ++j) {
                    words[i][j] = load_global_read_only(word + j);
                }
            } else {
                Segment::gather_words(op.weight, row0 + i, first_column, n, words[i]);
            }
        }
        __half x[Batch][kRows];
#pragma unroll
        for (int b = 0; b < Batch; ++b) {
            load_row_values(op.input + int64_t(b) * k + row0, rows, vector_input, x[b]);
        }
        if constexpr (HasActScales) {
            __half a[kRows];
            load_row_values(op.act_scales + row0, rows, true, a);
#pragma unroll
            for (int b = 0; b < Batch; ++b) {
#pragma unroll
                for (int i = 0; i < kRows; ++i) {
                    x[b][i] = __hmul(x[b][i], a[i]);
                }
            }
        }
        __half2 scale[kPairs];
        __half2 zero[kPairs];
#pragma unroll
        for (int q = 0; q < kPairs; ++q) {
            zero[q] = __float2half2_rn(0.f);
            if constexpr (kGroupSize == 0) {
                scale[q] = channel_scale[q];
            } else {
                const int64_t at = int64_t(row0 / kGroupSize) * n + first_column + 2 * q;
                scale[q] = __halves2half2(load_global(op.scales + at), load_global(op.scales + at + 1));
                if constexpr (HasZeros) {
                    zero[q] = __halves2half2(load_global(op.zeros + at), load_global(op.zeros + at + 1));
                }
            }
        }

        __half2 sum[Batch][kPairs];
#pragma unroll
        for (int b = 0; b < Batch; ++b) {
#pragma unroll
            for (int q = 0; q < kPairs; ++q) {
                sum[b][q] = __float2half2_rn(0.f);
            }
        }
#pragma unroll
        for (int i = 0; i < kRows; ++i) {
            __half2 w[kPairs];
            convert_row_segment<QType, kColumns>(words[i], first_column, w);
            // Rows past k hold finite values and meet zero activations.
#pragma unroll
            for (int q = 0; q < kPairs; ++q) {
                w[q] = dequantize<HasZeros && kGroupSize != 0>(w[q], scale[q], zero[q]);
            }
#pragma unroll
            for (int b = 0; b < Batch; ++b) {
                const __half2 x2 = __half2half2(x[b][i]);
#pragma unroll
                for (int q = 0; q < kPairs; ++q) {
                    sum[b][q] = converter_detail::fma2(w[q], x2, sum[b][q]);
                }
            }
        }
#pragma unroll
        for (int b = 0; b < Batch; ++b) {
#pragma unroll
            for (int q = 0; q < kPairs; ++q) {
                acc[b][2 * q] += __low2float(sum[b][q]);
                acc[b][2 * q + 1] += __high2float(sum[b][q]);
            }
        }
    }

    // Lanes of one part: all but the low bits that pick the part.
#pragma unroll
    for (int b = 0; b < Batch; ++b) {
#pragma unroll
        for (int c = 0; c < kColumns; ++c) {
            acc[b][c] = warp_sum(acc[b][c], kThreadsPerRow, 32);
        }
    }
    if (lane < kThreadsPerRow) {
#pragma unroll
        for (int b = 0; b < Batch; ++b) {
#pragma unroll
            for (int c = 0; c < kColumns; ++c) {
                slots[(warp * Batch + b) * kBlockColumns + part * kColumns + c] = acc[b][c];
            }
        }
    }
    store_block_outputs<Batch, kBlockColumns, ThreadsPerBlock, HasBias>(slots, op);
}

// The whole body of a kernel of the family, for the image of cuda_arch (as __CUDA_ARCH__): the
// weight form that image reads, and the launch flags by role (zeros and activation scales only
// group-wise). The __global__ wrapper runs it with __CUDA_ARCH__, the host emulation with each
// image's architecture.
template <int CudaArch, typename T, WeightOnlyQuantType QType, typename ScaleTag, typename ActivationTag,
          bool HasAuxVector1, bool HasAuxVector3, bool HasAuxVector2, int ColumnsPerBlock, int Batch,
          int ThreadsPerBlock>
__device__ __forceinline__ void batched_gemv_kernel_body(const uint8_t* weight, const T* weight_scales,
                                                         const T* aux_vector_1, const T* input, const T* aux_vector_2,
                                                         const T* aux_vector_3, T* output, int n, int k)
{
    static_assert(std::is_same<T, __half>::value, "fp16 activations only");
    static_assert(std::is_same<ActivationTag, IdentityActivation>::value, "identity activation only");
    constexpr bool kGroupWise = ScaleTag::kGroupSize != 0;
    const GemvOperands op{weight, weight_scales, aux_vector_1, input, aux_vector_2, aux_vector_3, output, n, k};
    if constexpr (gemv_weight_form(CudaArch) == GemvWeightForm::RowMajor) {
        gemv_row_major<QType, ScaleTag, kGroupWise && HasAuxVector1, kGroupWise && HasAuxVector3, HasAuxVector2,
                       ColumnsPerBlock, Batch, ThreadsPerBlock>(op);
    } else {
        gemv_column_interleaved<QType, ScaleTag, kGroupWise && HasAuxVector1, kGroupWise && HasAuxVector3,
                                HasAuxVector2, ColumnsPerBlock, Batch, ThreadsPerBlock>(op);
    }
}

}  // namespace gemv_detail
}  // namespace kernels
}  // namespace kelvory
