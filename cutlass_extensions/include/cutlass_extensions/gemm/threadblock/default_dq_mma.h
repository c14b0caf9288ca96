#pragma once

// Builds the dequantizing mainloop for one architecture tag:
//   cutlass::gemm::threadblock::DefaultDqMma<ElementA, ElementB, ArchTag, ThreadblockShape,
//                                            WarpShape, Stages>::ThreadblockMma
// ElementA is cutlass::half_t; ElementB is uint8_t or cutlass::uint4b_t, stored biased and
// register-interleaved: row-major on Sm70, column-major with I = 16 / bits weight columns
// interleaved per stored column in 64-row tiles on Sm75 and Sm80.

#include "cutlass/arch/arch.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/mma.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/default_mma_core_sm70.h"
#include "cutlass/gemm/threadblock/default_mma_core_sm75.h"
#include "cutlass/gemm/threadblock/default_mma_core_sm80.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/numeric_conversion.h"
#include "cutlass/transform/pitch_linear_thread_map.h"
#include "cutlass/transform/threadblock/predicated_tile_access_iterator.h"
#include "cutlass/transform/threadblock/predicated_tile_iterator.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_multistage.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_pipelined.h"
#include "cutlass_extensions/gemm/warp/mma_tensorop_compute_B_with_f16.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

/// Scales: one row of ThreadblockShape::kN halves, read 8 at a time by kN / 8 threads.
template <typename ThreadblockShape, typename ElementScale>
struct DqScaleIterators {
  static int const kElementsPerAccess = 128 / sizeof_bits<ElementScale>::value;
  using ThreadMap = transform::PitchLinearStripminedThreadMap<layout::PitchLinearShape<ThreadblockShape::kN, 1>,
                                                              ThreadblockShape::kN / kElementsPerAccess,
                                                              kElementsPerAccess>;
  using Iterator = transform::threadblock::PredicatedTileIterator<MatrixShape<1, ThreadblockShape::kN>, ElementScale,
                                                                  layout::RowMajor, 0, ThreadMap, kElementsPerAccess>;
};

/// Weight columns interleaved per stored column on Sm75 and Sm80 (two 8-bit, four 4-bit).
template <typename ElementB>
struct WeightColumnInterleave {
  static int const value = 16 / sizeof_bits<ElementB>::value;
};

template <typename ElementA, typename ElementB, typename ArchTag, typename ThreadblockShape, typename WarpShape,
          int Stages>
struct DefaultDqMma;

/// Volta: B is converted and scaled after the global load and kept as fp16 in shared memory.
template <typename ElementB, typename ThreadblockShape, typename WarpShape>
struct DefaultDqMma<half_t, ElementB, arch::Sm70, ThreadblockShape, WarpShape, 2> {
  using MmaCore = DefaultMmaCore<ThreadblockShape, WarpShape, GemmShape<8, 8, 4>, half_t, layout::RowMajor, half_t,
                                 layout::RowMajor, float, layout::RowMajor, arch::OpClassTensorOp, 2,
                                 arch::OpMultiplyAdd>;

  static int const kAccessElements = 8;

  using IteratorA = transform::threadblock::PredicatedTileIterator<
      MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, layout::RowMajor, 1,
      typename MmaCore::IteratorThreadMapA, kAccessElements>;

  using IteratorB = transform::threadblock::PredicatedTileIterator<
      MatrixShape<ThreadblockShape::kK, ThreadblockShape::kN>, ElementB, layout::RowMajor, 0,
      typename MmaCore::IteratorThreadMapB, kAccessElements>;

  using Scales = DqScaleIterators<ThreadblockShape, half_t>;

  using TransformBAfterLDG =
      FastInterleavedAndBiasedNumericArrayConverter<half_t, ElementB, IteratorB::Fragment::kElements>;
  using TransformBAfterLDS =
      NumericArrayConverter<half_t, half_t, MmaCore::MmaPolicy::Operator::FragmentB::kElements>;

  using ThreadblockMma =
      DqMmaPipelined<typename MmaCore::Shape, IteratorA, typename MmaCore::SmemIteratorA, IteratorB,
                     typename MmaCore::SmemIteratorB, typename Scales::Iterator, typename Scales::Iterator, float,
                     layout::RowMajor, typename MmaCore::MmaPolicy, TransformBAfterLDG, TransformBAfterLDS>;
};

/// Warp operator and policy shared by Turing and Ampere.
template <typename MmaCore, typename WarpShape, typename InstructionShape, typename ElementB>
struct DqTensorOpWarp {
  using ArchMma = arch::Mma<InstructionShape, 32, half_t, layout::RowMajor, half_t, layout::ColumnMajor, float,
                            layout::RowMajor, arch::OpMultiplyAdd>;
  /// One B load step is one 16-byte crosswise row per column: 16 8-bit or 32 4-bit weights.
  using LoadShape = GemmShape<InstructionShape::kM, InstructionShape::kN, 128 / sizeof_bits<ElementB>::value>;
  using Operator = warp::MmaTensorOpComputeBWithF16<
      WarpShape, half_t, typename MmaCore::SmemLayoutA, ElementB, typename MmaCore::SmemLayoutB, float,
      layout::RowMajor, warp::MmaTensorOpPolicy<ArchMma, MatrixShape<1, 1>>, LoadShape>;
  using Policy = MmaPolicy<Operator, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
};

/// Global B iterator thread map over the interleaved (K * I) x (N / I) column-major tile.
template <typename ThreadblockShape, typename ElementB, int kThreads>
struct InterleavedBThreadMap {
  static int const kInterleave = WeightColumnInterleave<ElementB>::value;
  static int const kAccessElements = 128 / sizeof_bits<ElementB>::value;
  using Shape = MatrixShape<ThreadblockShape::kK * kInterleave, ThreadblockShape::kN / kInterleave>;
  using ThreadMap = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<Shape::kRow, Shape::kColumn>,
                                                             kThreads, layout::PitchLinearShape<8, 4>,
                                                             kAccessElements>;
};

/// Turing: raw weights in shared memory, converted after each warp-level load.
template <typename ElementB, typename ThreadblockShape, typename WarpShape>
struct DefaultDqMma<half_t, ElementB, arch::Sm75, ThreadblockShape, WarpShape, 2> {
  using InstructionShape = GemmShape<16, 8, 8>;
  using MmaCore = DefaultMmaCore<ThreadblockShape, WarpShape, InstructionShape, half_t, layout::RowMajor, ElementB,
                                 layout::ColumnMajor, float, layout::RowMajor, arch::OpClassTensorOp, 2,
                                 arch::OpMultiplyAdd>;
  using Warp = DqTensorOpWarp<MmaCore, WarpShape, InstructionShape, ElementB>;

  using IteratorA = transform::threadblock::PredicatedTileIterator<
      MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, layout::RowMajor, 1,
      typename MmaCore::IteratorThreadMapA, 8>;

  using BMap = InterleavedBThreadMap<ThreadblockShape, ElementB, MmaCore::kThreads>;
  using IteratorB = transform::threadblock::PredicatedTileIterator<typename BMap::Shape, ElementB, layout::ColumnMajor,
                                                                   0, typename BMap::ThreadMap, BMap::kAccessElements>;

  using Scales = DqScaleIterators<ThreadblockShape, half_t>;

  using TransformBAfterLDG = NumericArrayConverter<ElementB, ElementB, IteratorB::Fragment::kElements>;
  using TransformBAfterLDS = typename Warp::Operator::Converter;

  using ThreadblockMma =
      DqMmaPipelined<typename MmaCore::Shape, IteratorA, typename MmaCore::SmemIteratorA, IteratorB,
                     typename MmaCore::SmemIteratorB, typename Scales::Iterator, typename Scales::Iterator, float,
                     layout::RowMajor, typename Warp::Policy, TransformBAfterLDG, TransformBAfterLDS>;
};

/// Ampere: asynchronous copies of A and the raw weights, cached in L2 only.
template <typename ElementB, typename ThreadblockShape, typename WarpShape, int Stages>
struct DefaultDqMma<half_t, ElementB, arch::Sm80, ThreadblockShape, WarpShape, Stages> {
  using InstructionShape = GemmShape<16, 8, 16>;
  static cutlass::arch::CacheOperation::Kind const kCacheOp = cutlass::arch::CacheOperation::Global;

  // Only the shared-memory layouts and iterators of the core are used; its cache-operation
  // arguments merely keep the two-stage Turing core from being chosen.
  using MmaCore = DefaultMmaCore<ThreadblockShape, WarpShape, InstructionShape, half_t, layout::RowMajor, ElementB,
                                 layout::ColumnMajor, float, layout::RowMajor, arch::OpClassTensorOp, Stages,
                                 arch::OpMultiplyAdd, false, cutlass::arch::CacheOperation::Always,
                                 cutlass::arch::CacheOperation::Always>;
  using Warp = DqTensorOpWarp<MmaCore, WarpShape, InstructionShape, ElementB>;

  using IteratorA = transform::threadblock::PredicatedTileAccessIterator<
      MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, half_t, layout::RowMajor, 1,
      typename MmaCore::IteratorThreadMapA, Array<half_t, 8>>;

  using BMap = InterleavedBThreadMap<ThreadblockShape, ElementB, MmaCore::kThreads>;
  using IteratorB =
      transform::threadblock::PredicatedTileAccessIterator<typename BMap::Shape, ElementB, layout::ColumnMajor, 0,
                                                           typename BMap::ThreadMap,
                                                           Array<ElementB, BMap::kAccessElements>>;

  using Scales = DqScaleIterators<ThreadblockShape, half_t>;

  using TransformBAfterLDS = typename Warp::Operator::Converter;

  using ThreadblockMma =
      DqMmaMultistage<typename MmaCore::Shape, IteratorA, typename MmaCore::SmemIteratorA, kCacheOp, IteratorB,
                      typename MmaCore::SmemIteratorB, kCacheOp, typename Scales::Iterator,
                      typename Scales::Iterator, float, layout::RowMajor, typename Warp::Policy, Stages,
                      TransformBAfterLDS, SharedMemoryClearOption::kNone>;
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
