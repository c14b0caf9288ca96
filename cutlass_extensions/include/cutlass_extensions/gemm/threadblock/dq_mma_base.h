/*
 * Lays out the shared memory of a dequantizing threadblock mainloop and points the warp-level A
 * and B iterators at it. A and B tiles are stacked along K, one per stage, so that one stage can
 * be filled while another is read. Scales vary by column but not along K, so a single row serves
 * all stages. A derived mainloop passes its stage count, fills the stages through its own
 * thread-level iterators, and shifts the warp iterators to its warp's tile before the first load.
 */
#pragma once

// Shared storage and warp iterators common to the dequantizing mainloops: per stage one A
// tile and one B tile as held in shared memory, plus one row of scales for all stages.

#include "cutlass/aligned_buffer.h"
#include "cutlass/arch/memory.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Threadblock tile (concept: GemmShape)
    typename Shape_,
    /// Warp operator and shared-memory padding (concept: MmaPolicy)
    typename Policy_,
    /// Scale element
    typename ElementScale_,
    int Stages>
class DqMmaBase {
 public:
  using Shape = Shape_;
  using Policy = Policy_;
  using ElementScale = ElementScale_;
  using Operator = typename Policy::Operator;
  using WarpGemm = typename Policy::Operator::Shape;

  using WarpCount = GemmShape<Shape::kM / WarpGemm::kM, Shape::kN / WarpGemm::kN, Shape::kK / WarpGemm::kK>;

  static int const kWarpGemmIterations = WarpGemm::kK / Operator::Policy::MmaShape::kK;
  static int const kStages = Stages;

  using TensorRefA = TensorRef<typename Operator::ElementA, typename Operator::LayoutA>;
  using TensorRefB = TensorRef<typename Operator::ElementB, typename Operator::LayoutB>;

  // The multistage loop changes stage at step kWarpGemmIterations - 2, and the two-stage loop
  // loads at step 0 what it stores at the last step, so one step would not do.
  static_assert(kWarpGemmIterations > 1, "the pipeline needs at least two warp-level steps per tile");
  // Step k computes from slot k % 2 while slot (k + 1) % 2 is loaded. With 3 steps, the next
  // tile's first fragment would land in slot 1, but step 0 reads slot 0.
  static_assert(kWarpGemmIterations % 2 == 0, "warp-level steps are double buffered");

  class SharedStorage {
   public:
    using ShapeA = MatrixShape<Shape::kM + Policy::SmemPaddingA::kRow, Shape::kK * kStages + Policy::SmemPaddingA::kColumn>;
    using ShapeB = MatrixShape<Shape::kK * kStages + Policy::SmemPaddingB::kRow, Shape::kN + Policy::SmemPaddingB::kColumn>;

    AlignedBuffer<typename Operator::ElementA, ShapeA::kCount> operand_A;
    AlignedBuffer<typename Operator::ElementB, ShapeB::kCount> operand_B;
    AlignedBuffer<ElementScale, Shape::kN> operand_scale;

    CUTLASS_DEVICE
    static typename Operator::LayoutA LayoutA() { return Operator::LayoutA::packed({ShapeA::kRow, ShapeA::kColumn}); }

    CUTLASS_HOST_DEVICE
    static typename Operator::LayoutB LayoutB() { return Operator::LayoutB::packed({ShapeB::kRow, ShapeB::kColumn}); }

    CUTLASS_HOST_DEVICE
    TensorRefA operand_A_ref() { return TensorRefA{operand_A.data(), LayoutA()}; }

    CUTLASS_HOST_DEVICE
    TensorRefB operand_B_ref() { return TensorRefB{operand_B.data(), LayoutB()}; }

    CUTLASS_HOST_DEVICE
    TensorRef<ElementScale, layout::RowMajor> operand_scale_ref() {
      // A stride of 0 maps each row index to the same kN scales.
      return TensorRef<ElementScale, layout::RowMajor>{operand_scale.data(), layout::RowMajor(0)};
    }
  };

 protected:
  typename Operator::IteratorA warp_tile_iterator_A_;
  typename Operator::IteratorB warp_tile_iterator_B_;

 public:
  // Both iterators start at the block's first warp tile; the derived constructors add the warp's
  // own offset, because B's K step size depends on the mainloop.
  CUTLASS_DEVICE
  DqMmaBase(SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : warp_tile_iterator_A_(shared_storage.operand_A_ref(), lane_idx),
        warp_tile_iterator_B_(shared_storage.operand_B_ref(), lane_idx) {}
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
