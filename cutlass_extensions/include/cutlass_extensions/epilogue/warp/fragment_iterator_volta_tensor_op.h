#pragma once

// The Volta epilogue's accumulator fragment iterator for fp32 accumulators of a row-major warp
// tile of any height.
//
// CUTLASS's FragmentIteratorVoltaTensorOp (fp32, row-major) takes the 32-row interleaved tile of
// an iteration from bit 1 of its index alone, so from a warp tile of more than 64 rows it hands
// out the accumulators of rows 0 to 63 again for rows 64 and up: a 128 x 32 warp tile writes
// rows 0 to 63 of its output twice. This iterator takes the tile row from all higher bits of the
// index; for warp tiles of up to 64 rows it reads exactly what CUTLASS's does.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/epilogue/warp/volta_tensor_op_policy.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"

namespace cutlass {
namespace epilogue {
namespace warp {

template <typename WarpShape_>
class FragmentIteratorVoltaTensorOpTallWarp {
 public:
  using WarpShape = WarpShape_;
  using InterleavedTileShape = gemm::GemmShape<32, 32, 4>;
  using ElementC = float;
  using Layout = layout::RowMajor;
  using Policy = VoltaTensorOpPolicy<WarpShape, InterleavedTileShape, ElementC, Layout>;
  using AccessType = typename Policy::AccessType;
  using Fragment = typename Policy::Fragment;
  using AccumulatorTile = typename Policy::AccumulatorTile;

  /// One iteration per 16-row instruction row of the warp tile.
  static int const kIterations = Policy::kIterations;

 private:
  AccessType const* accumulators_;
  int index_;

 public:
  CUTLASS_HOST_DEVICE
  FragmentIteratorVoltaTensorOpTallWarp(AccumulatorTile const& accum)
      : accumulators_(reinterpret_cast<AccessType const*>(&accum)), index_(0) {}

  CUTLASS_HOST_DEVICE
  FragmentIteratorVoltaTensorOpTallWarp& operator++() {
    ++index_;
    return *this;
  }

  CUTLASS_HOST_DEVICE
  FragmentIteratorVoltaTensorOpTallWarp& operator--() {
    --index_;
    return *this;
  }

  /// The accumulators of iteration index_: instruction row index_ % 2 of interleaved tile row
  /// index_ / 2, across the warp tile's columns. The warp-level operator keeps the instructions
  /// of tile (row, column) at 4 * (row + rows * column), its two instruction rows first.
  CUTLASS_HOST_DEVICE
  void load(Fragment& frag, int index_offset = 0) const {
    AccessType* frag_ptr = reinterpret_cast<AccessType*>(&frag);
    int const kRegsPerMmaRow = 2;
    int const mma_row = index_ & 1;
    int const tile_row = index_ >> 1;

    CUTLASS_PRAGMA_UNROLL
    for (int reg_row = 0; reg_row < Policy::kRowsPerMmaTile; ++reg_row) {
      CUTLASS_PRAGMA_UNROLL
      for (int tile_n = 0; tile_n < Policy::TileIterations::kColumn; ++tile_n) {
        CUTLASS_PRAGMA_UNROLL
        for (int mma_n = 0; mma_n < Policy::MmaIterations::kColumn * 2; ++mma_n) {
          int mma_idx = mma_row + (tile_row + tile_n * Policy::TileIterations::kRow) * Policy::MmaIterations::kCount +
                        (mma_n & 1) * 2;
          int reg_offset = reg_row * kRegsPerMmaRow + (mma_n & 2) * 2;
          int reg_idx = mma_idx * Policy::kElementsPerMma + reg_offset;
          *frag_ptr = accumulators_[reg_idx / Policy::kElementsPerAccess];
          ++frag_ptr;
        }
      }
    }
  }
};

}  // namespace warp
}  // namespace epilogue
}  // namespace cutlass
