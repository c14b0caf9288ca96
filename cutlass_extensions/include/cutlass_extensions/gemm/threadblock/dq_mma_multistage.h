/*
 * Runs the K loop of a threadblock GEMM over a ring of kStages shared-memory tiles. Asynchronous
 * copies fill the ring ahead of the warps, which load A and raw B from the oldest finished stage,
 * convert and scale B in registers and accumulate the products. operator() first stores the scales
 * and issues kStages - 1 stages, then each tile of the main loop computes on one stage while
 * issuing copies for another. Commit groups, one per stage, tell when a stage has arrived, and a
 * block barrier precedes each stage change. The write and read positions are separate members that
 * wrap independently.
 */
#pragma once

// Multistage dequantizing mainloop (Ampere): a ring of shared-memory stages filled by
// asynchronous copies of A and the raw weights; B is converted to scaled fp16 after each
// warp-level shared-memory load.

#include "cutlass/aligned_buffer.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/memory.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

// The stage count must be at least 2, since gmem_wait() waits with kStages - 2. operator() moves
// the member iterators and stage indices without rewinding them, so a second call needs a fresh
// object.
template <
    typename Shape_,
    typename IteratorA_, typename SmemIteratorA_, cutlass::arch::CacheOperation::Kind CacheOpA,
    typename IteratorB_, typename SmemIteratorB_, cutlass::arch::CacheOperation::Kind CacheOpB,
    typename IteratorScale_, typename SmemIteratorScale_,
    typename ElementC_, typename LayoutC_,
    typename Policy_,
    int Stages,
    /// Converter applied to B after the warp-level shared-memory load
    typename TransformBAfterLDS_,
    SharedMemoryClearOption SharedMemoryClear = SharedMemoryClearOption::kNone>
class DqMmaMultistage : public DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, Stages> {
 public:
  using Base = DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, Stages>;
  using Shape = Shape_;
  using IteratorA = IteratorA_;
  using IteratorB = IteratorB_;
  using IteratorScale = IteratorScale_;
  using SmemIteratorA = SmemIteratorA_;
  using SmemIteratorB = SmemIteratorB_;
  using SmemIteratorScale = SmemIteratorScale_;
  using ElementC = ElementC_;
  using LayoutC = LayoutC_;
  using Policy = Policy_;
  using TransformBAfterLDS = TransformBAfterLDS_;

  using ElementScale = typename SmemIteratorScale::Element;
  using FragmentScale = typename IteratorScale::Fragment;
  using FragmentC = typename Policy::Operator::FragmentC;
  using Operator = typename Policy::Operator;
  using ArchTag = arch::Sm80;

  static cutlass::arch::CacheOperation::Kind const kCacheOpA = CacheOpA;
  static cutlass::arch::CacheOperation::Kind const kCacheOpB = CacheOpB;
  static int const kStages = Stages;

  struct Detail {
    static int const AsyncCopyIterationsPerStageA = IteratorA::ThreadMap::Iterations::kCount;
    static int const AsyncCopyIterationsPerStageB = IteratorB::ThreadMap::Iterations::kCount;
    // Copies per warp-level step, rounded up so that kWarpGemmIterations groups cover the stage.
    // With 6 copies and 4 steps this gives (6 + 3) / 4 = 2: groups 0 to 2 do the work, and the
    // bounds check in copy_tiles_and_advance() skips group 3.
    static int const kAccessesPerGroupA =
        (AsyncCopyIterationsPerStageA + Base::kWarpGemmIterations - 1) / Base::kWarpGemmIterations;
    static int const kAccessesPerGroupB =
        (AsyncCopyIterationsPerStageB + Base::kWarpGemmIterations - 1) / Base::kWarpGemmIterations;
  };

 private:
  using WarpFragmentA = typename Operator::FragmentA;
  using WarpFragmentB = typename Operator::FragmentB;

  // Instruction K steps served by one B load. A load 32 deep in K feeding an instruction 16 deep
  // gives 2, so B advances half as often as A.
  static int const kNumKIterationsPerWarpBLoad = Operator::kExpansionFactor;
  static int const kWarpGemmIterationsForB = Base::kWarpGemmIterations / kNumKIterationsPerWarpBLoad;
  static_assert(Base::kWarpGemmIterations % kNumKIterationsPerWarpBLoad == 0, "B load steps cover the warp tile");

  Operator warp_mma_;
  SmemIteratorA smem_iterator_A_;
  SmemIteratorB smem_iterator_B_;
  SmemIteratorScale smem_iterator_scale_;
  // Points into the block's shared storage, for per-lane reads of single scales; valid for reading
  // only after a barrier that follows the scale store.
  ElementScale const* smem_scales_;
  int lane_idx_;
  int warp_idx_n_;
  int smem_write_stage_idx_;
  int smem_read_stage_idx_;

 public:
  CUTLASS_DEVICE
  DqMmaMultistage(typename Base::SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : Base(shared_storage, thread_idx, warp_idx, lane_idx),
        smem_iterator_A_(shared_storage.operand_A_ref(), thread_idx),
        smem_iterator_B_(shared_storage.operand_B_ref(), thread_idx),
        smem_iterator_scale_(typename SmemIteratorScale::Params(layout::RowMajor(0)), shared_storage.operand_scale.data(),
                             {1, Shape::kN}, thread_idx),
        smem_scales_(shared_storage.operand_scale.data()),
        lane_idx_(lane_idx),
        smem_write_stage_idx_(0),
        smem_read_stage_idx_(0) {
    // Warps are numbered along M first, then N, then K. With a 2 x 2 x 1 warp grid, warp 3 gets m
    // = 1, n = 1, k = 0. The column index is kept because the warp's scales start at its first
    // column.
    int warp_idx_mn = warp_idx % (Base::WarpCount::kM * Base::WarpCount::kN);
    int warp_idx_k = warp_idx / (Base::WarpCount::kM * Base::WarpCount::kN);
    int warp_idx_m = warp_idx_mn % Base::WarpCount::kM;
    warp_idx_n_ = warp_idx_mn / Base::WarpCount::kM;

    this->warp_tile_iterator_A_.add_tile_offset({warp_idx_m, Base::kWarpGemmIterations * warp_idx_k});
    // Offsets count iterator tiles, and a B tile spans a whole load step, hence the smaller count
    // along K than for A.
    this->warp_tile_iterator_B_.add_tile_offset({kWarpGemmIterationsForB * warp_idx_k, warp_idx_n_});
  }

 private:
  // The increments after each warp-level load already carry the iterators into the next stage, so
  // this just counts stages and jumps back at the end of the ring. With 4 stages, 1 partition and
  // 4 steps per tile, A goes back 16 steps. It must run after the last load from the old stage and
  // before the first from the new one.
  CUTLASS_DEVICE
  void advance_smem_read_stage() {
    ++smem_read_stage_idx_;
    if (smem_read_stage_idx_ == kStages) {
      this->warp_tile_iterator_A_.add_tile_offset({0, -kStages * Policy::kPartitionsK * Base::kWarpGemmIterations});
      this->warp_tile_iterator_B_.add_tile_offset({-kStages * Policy::kPartitionsK * kWarpGemmIterationsForB, 0});
      smem_read_stage_idx_ = 0;
    }
  }

  // Moves the caller's global iterators one tile along K, which is columns for A and rows for B.
  // The shared-memory iterators follow but wrap after kStages tiles, while the global ones keep
  // going.
  CUTLASS_DEVICE
  void advance_smem_write_stage(IteratorA& iterator_A, IteratorB& iterator_B) {
    iterator_A.add_tile_offset({0, 1});
    iterator_B.add_tile_offset({1, 0});
    smem_iterator_A_.add_tile_offset({0, 1});
    smem_iterator_B_.add_tile_offset({1, 0});
    ++smem_write_stage_idx_;
    if (smem_write_stage_idx_ == kStages) {
      smem_iterator_A_.add_tile_offset({0, -kStages});
      smem_iterator_B_.add_tile_offset({-kStages, 0});
      smem_write_stage_idx_ = 0;
    }
  }

  // Copies one shared-memory vector, split into kAccessesPerVector global accesses. The global
  // iterator therefore steps once per access and the shared-memory iterator once per vector.
  template <typename GlobalIterator, typename SmemIterator, cutlass::arch::CacheOperation::Kind kCacheOp>
  CUTLASS_DEVICE static void copy_access(GlobalIterator& global, SmemIterator& smem) {
    using AccessType = typename GlobalIterator::AccessType;
    AccessType* dst_ptr = reinterpret_cast<AccessType*>(smem.get());
    // Counted in bits first so that sub-byte weights work: 32 elements of 4 bits in one access are
    // 4 * 32 / 1 / 8 = 16 bytes.
    int const kSrcBytes = sizeof_bits<typename GlobalIterator::Element>::value *
                          GlobalIterator::ThreadMap::kElementsPerAccess / GlobalIterator::kAccessesPerVector / 8;
    CUTLASS_PRAGMA_UNROLL
    for (int v = 0; v < GlobalIterator::kAccessesPerVector; ++v) {
      // With zero fill, an access whose predicate is false writes zeros. Without it the copy is
      // skipped, and shared memory keeps what the stage held before.
      if (SharedMemoryClear == SharedMemoryClearOption::kZfill) {
        cutlass::arch::cp_async_zfill<kSrcBytes, kCacheOp>(dst_ptr + v, global.get(), global.valid());
      } else {
        cutlass::arch::cp_async<kSrcBytes, kCacheOp>(dst_ptr + v, global.get(), global.valid());
      }
      ++global;
    }
    ++smem;
  }

  // Issues one group of a stage's copies, so that they are spread between the warp-level
  // multiplications rather than sent in one burst. The iterators are repositioned on entry, so a
  // group does not depend on where the previous one stopped.
  CUTLASS_DEVICE
  void copy_tiles_and_advance(IteratorA& iterator_A, IteratorB& iterator_B, int group_start_A, int group_start_B) {
    // The global index counts accesses and the shared-memory index counts vectors, hence the
    // scaling by kAccessesPerVector here and not below.
    iterator_A.set_iteration_index(group_start_A * IteratorA::kAccessesPerVector);
    smem_iterator_A_.set_iteration_index(group_start_A);
    CUTLASS_PRAGMA_UNROLL
    for (int j = 0; j < Detail::kAccessesPerGroupA; ++j) {
      if (group_start_A + j < Detail::AsyncCopyIterationsPerStageA) {
        copy_access<IteratorA, SmemIteratorA, kCacheOpA>(iterator_A, smem_iterator_A_);
      }
    }

    iterator_B.set_iteration_index(group_start_B * IteratorB::kAccessesPerVector);
    smem_iterator_B_.set_iteration_index(group_start_B);
    CUTLASS_PRAGMA_UNROLL
    for (int j = 0; j < Detail::kAccessesPerGroupB; ++j) {
      if (group_start_B + j < Detail::AsyncCopyIterationsPerStageB) {
        copy_access<IteratorB, SmemIteratorB, kCacheOpB>(iterator_B, smem_iterator_B_);
      }
    }
  }

  // Lets at most the kStages - 2 newest commit groups stay pending. With 4 stages, 3 groups are in
  // flight and the wait for 2 completes the oldest, the one read next. The wait covers just the
  // calling thread's copies; the barrier extends it to the block, and also ensures that other
  // threads have finished loading from the stage about to be overwritten.
  CUTLASS_DEVICE
  void gmem_wait() {
    cutlass::arch::cp_async_wait<kStages - 2>();
    __syncthreads();
  }

 public:
  CUTLASS_DEVICE
  void operator()(int gemm_k_iterations, FragmentC& accum, IteratorA iterator_A, IteratorB iterator_B,
                  IteratorScale iterator_scale, FragmentC const& src_accum) {
    // The block's scales go to shared memory once; the first stage wait makes them visible.
    FragmentScale tb_frag_scales;
    // Scales that the iterator masks off, such as columns past the matrix edge, stay zero.
    tb_frag_scales.clear();
    iterator_scale.load(tb_frag_scales);
    smem_iterator_scale_.store(tb_frag_scales);

    // Prologue: issue kStages - 1 complete stages.
    CUTLASS_PRAGMA_UNROLL
    for (int stage = 0; stage < kStages - 1; ++stage, --gemm_k_iterations) {
      // Once the tiles run out, further copies are masked. The test is true just once, as the
      // counter then goes negative, so the masks have to stay cleared for the remaining stages.
      iterator_A.clear_mask(gemm_k_iterations == 0);
      iterator_B.clear_mask(gemm_k_iterations == 0);

      iterator_A.set_iteration_index(0);
      smem_iterator_A_.set_iteration_index(0);
      CUTLASS_PRAGMA_UNROLL
      for (int j = 0; j < Detail::AsyncCopyIterationsPerStageA; ++j) {
        copy_access<IteratorA, SmemIteratorA, kCacheOpA>(iterator_A, smem_iterator_A_);
      }

      iterator_B.set_iteration_index(0);
      smem_iterator_B_.set_iteration_index(0);
      CUTLASS_PRAGMA_UNROLL
      for (int j = 0; j < Detail::AsyncCopyIterationsPerStageB; ++j) {
        copy_access<IteratorB, SmemIteratorB, kCacheOpB>(iterator_B, smem_iterator_B_);
      }

      advance_smem_write_stage(iterator_A, iterator_B);
      // Closes the commit group; one group per stage is what gmem_wait() counts on.
      cutlass::arch::cp_async_fence();
    }

    gmem_wait();

    accum = src_accum;

    typename Operator::FragmentScale warp_scales;
    {
      // With 64-column warp tiles and 8-column instruction tiles, lane 5 of a warp with
      // warp_idx_n_ = 1 reads, for n = 2, column 64 + 2 * 8 + 5 / 4 = 81.
      int const first_column = warp_idx_n_ * Operator::Shape::kN;
      CUTLASS_PRAGMA_UNROLL
      for (int n = 0; n < Operator::FragmentScale::kElements; ++n) {
        warp_scales[n] = smem_scales_[first_column + Operator::scale_column(lane_idx_, n)];
      }
    }

    WarpFragmentA warp_frag_A[2];
    WarpFragmentB warp_frag_B[2];
    typename Operator::TransformedFragmentB warp_dq_B;

    iterator_A.clear_mask(gemm_k_iterations == 0);
    iterator_B.clear_mask(gemm_k_iterations == 0);

    // Group 0 is loaded ahead, because each loop step computes on the fragment loaded by the step
    // before it.
    this->warp_tile_iterator_A_.set_kgroup_index(0);
    this->warp_tile_iterator_A_.load(warp_frag_A[0]);
    ++this->warp_tile_iterator_A_;

    this->warp_tile_iterator_B_.set_kgroup_index(0);
    this->warp_tile_iterator_B_.load(warp_frag_B[0]);
    ++this->warp_tile_iterator_B_;

    // The prologue already took kStages - 1 off the counter, so the bound is lowered by the same
    // amount to compute each tile once. With 10 tiles and 4 stages the counter enters at 7 and
    // stops at -3, which is 10 passes. With 0 tiles the loop is skipped and accum stays src_accum.
    CUTLASS_GEMM_LOOP
    for (; gemm_k_iterations > (-kStages + 1);) {
      CUTLASS_PRAGMA_UNROLL
      for (int warp_mma_k = 0; warp_mma_k < Base::kWarpGemmIterations; ++warp_mma_k) {
        int const warp_tileB_k_compute_offset = warp_mma_k % kNumKIterationsPerWarpBLoad;
        int const warp_tileB_k_load_offset = warp_mma_k / kNumKIterationsPerWarpBLoad;

        // On the last step the index wraps to group 0, which by then lies in the next stage, since
        // the read position advanced one step earlier.
        this->warp_tile_iterator_A_.set_kgroup_index((warp_mma_k + 1) % Base::kWarpGemmIterations);
        this->warp_tile_iterator_A_.load(warp_frag_A[(warp_mma_k + 1) % 2]);
        ++this->warp_tile_iterator_A_;

        // The next B fragment is needed only when the current one enters its last instruction
        // step.
        if (warp_tileB_k_compute_offset == kNumKIterationsPerWarpBLoad - 1) {
          this->warp_tile_iterator_B_.set_kgroup_index((warp_tileB_k_load_offset + 1) % kWarpGemmIterationsForB);
          this->warp_tile_iterator_B_.load(warp_frag_B[(warp_tileB_k_load_offset + 1) % 2]);
          ++this->warp_tile_iterator_B_;
        }

        // One conversion serves kNumKIterationsPerWarpBLoad steps; the later ones pick their part
        // of warp_dq_B by the compute offset.
        if (warp_tileB_k_compute_offset == 0) {
          warp_mma_.dequantize(warp_dq_B, warp_frag_B[warp_tileB_k_load_offset % 2], warp_scales);
        }
        warp_mma_(accum, warp_frag_A[warp_mma_k % 2], warp_dq_B, accum, warp_tileB_k_compute_offset);

        if (warp_mma_k < Base::kWarpGemmIterations - 1) {
          copy_tiles_and_advance(iterator_A, iterator_B, warp_mma_k * Detail::kAccessesPerGroupA,
                                 warp_mma_k * Detail::kAccessesPerGroupB);
        }

        // The stage change happens one step early because the last step loads from the next stage.
        // Fragments for that last step are already in registers, so the old stage may be refilled
        // after the barrier. The last copy group is issued here too, before the fence, or it would
        // fall into the next stage's commit group.
        if (warp_mma_k + 2 == Base::kWarpGemmIterations) {
          copy_tiles_and_advance(iterator_A, iterator_B, (warp_mma_k + 1) * Detail::kAccessesPerGroupA,
                                 (warp_mma_k + 1) * Detail::kAccessesPerGroupB);
          cutlass::arch::cp_async_fence();
          gmem_wait();
          advance_smem_write_stage(iterator_A, iterator_B);
          advance_smem_read_stage();
          --gemm_k_iterations;
          iterator_A.clear_mask(gemm_k_iterations == 0);
          iterator_B.clear_mask(gemm_k_iterations == 0);
        }
      }
    }

    // Drain the copies still in flight before the epilogue reuses shared memory.
    cutlass::arch::cp_async_fence();
    // The loop's last wait can leave kStages - 2 groups pending, holding stages past the final
    // tile that no warp computes on.
    cutlass::arch::cp_async_wait<0>();
    __syncthreads();
  }
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
