/*
 * Runs the K loop of a threadblock GEMM with two shared-memory buffers: while the warps compute on
 * one tile, the next is loaded from global memory into registers and then stored to the other
 * buffer. Comparing the B element types of the global and shared-memory iterators selects one of
 * two paths at compile time. In one, each thread converts and scales its global B fragment before
 * the store, and the warps see plain fp16. In the other, raw weights are stored and each lane
 * converts them after its warp-level load. Both share the prologue, the stage switching and the
 * scale row, which must be stored and followed by a barrier before it is read.
 */
#pragma once

// Two-stage dequantizing mainloop (Volta and Turing). Global loads of the next K tile go to
// registers while the warps compute on the current shared-memory buffer.
//
// B is turned into scaled fp16 either right after the global load (when shared memory holds
// fp16 B) or after each warp-level shared-memory load (when it holds the raw weights).

#include "cutlass/aligned_buffer.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_conversion.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

// The policy's operator must fit the selected path: the fp16 path calls it with four arguments,
// the raw path also needs its dequantize(), scale_column() and kExpansionFactor.
template <
    typename Shape_,
    /// Global A iterator and the shared-memory iterator it feeds
    typename IteratorA_, typename SmemIteratorA_,
    /// Global B iterator and the shared-memory iterator it feeds
    typename IteratorB_, typename SmemIteratorB_,
    /// Global and shared-memory scale iterators (one row of Shape::kN scales)
    typename IteratorScale_, typename SmemIteratorScale_,
    typename ElementC_, typename LayoutC_,
    typename Policy_,
    /// Converter applied to B after the global load
    typename TransformBAfterLDG_,
    /// Converter applied to B after the warp-level shared-memory load
    typename TransformBAfterLDS_>
class DqMmaPipelined : public DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2> {
 public:
  using Base = DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2>;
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
  using TransformBAfterLDG = TransformBAfterLDG_;
  using TransformBAfterLDS = TransformBAfterLDS_;

  using ElementScale = typename SmemIteratorScale::Element;
  using FragmentA = typename IteratorA::Fragment;
  using FragmentB = typename IteratorB::Fragment;
  using FragmentScale = typename IteratorScale::Fragment;
  using FragmentC = typename Policy::Operator::FragmentC;
  using Operator = typename Policy::Operator;
  using ArchTag = typename Policy::Operator::ArchTag;

  // The stage index is toggled with ^= 1 and compared with 1, so this count cannot be raised
  // without changing the advance methods.
  static int const kStages = 2;

  /// Shared memory holds fp16 B: convert and scale before storing it.
  static bool const kDequantizeBeforeSmem =
      !platform::is_same<typename IteratorB::Element, typename SmemIteratorB::Element>::value;

 private:
  using WarpFragmentA = typename Operator::FragmentA;
  using WarpFragmentB = typename Operator::FragmentB;

  // Stands in for the operator on the fp16 path, so that a plain fp16 operator need not define
  // kExpansionFactor. With a factor of 1, B is loaded at each step, like A.
  struct NoWarpDequant {
    static int const kExpansionFactor = 1;
  };
  using WarpDequant = typename platform::conditional<kDequantizeBeforeSmem, NoWarpDequant, Operator>::type;

  /// Instruction K steps per warp-level B load, and B loads per K tile.
  static int const kNumKIterationsPerWarpBLoad = WarpDequant::kExpansionFactor;
  // With 8 instruction steps per tile and 4 steps per load, B is loaded twice per tile.
  static int const kWarpGemmIterationsForB = Base::kWarpGemmIterations / kNumKIterationsPerWarpBLoad;
  static_assert(Base::kWarpGemmIterations % kNumKIterationsPerWarpBLoad == 0, "B load steps cover the warp tile");
  // The last load of a tile fetches the next tile's group 0 into slot kWarpGemmIterationsForB % 2,
  // and step 0 reads slot 0, so the count has to be even.
  static_assert(kWarpGemmIterationsForB % 2 == 0, "warp-level B loads are double buffered");

  using ThreadMapB = typename IteratorB::ThreadMap;
  // One scale per column the thread loads; the rows it loads share them. On the raw path the array
  // shrinks to a single unused-size element, as the threads do not scale there.
  static int const kThreadScaleCount = ThreadMapB::Iterations::kContiguous * ThreadMapB::kElementsPerAccess;
  using ThreadScales = Array<ElementScale, kDequantizeBeforeSmem ? kThreadScaleCount : 1>;

  SmemIteratorA smem_iterator_A_;
  SmemIteratorB smem_iterator_B_;
  SmemIteratorScale smem_iterator_scale_;
  ElementScale const* smem_scales_;
  int thread_idx_;
  int lane_idx_;
  int warp_idx_n_;
  int smem_write_stage_idx_;

 public:
  CUTLASS_DEVICE
  DqMmaPipelined(typename Base::SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : Base(shared_storage, thread_idx, warp_idx, lane_idx),
        smem_iterator_A_(shared_storage.operand_A_ref(), thread_idx),
        smem_iterator_B_(shared_storage.operand_B_ref(), thread_idx),
        smem_iterator_scale_(typename SmemIteratorScale::Params(layout::RowMajor(0)), shared_storage.operand_scale.data(),
                             {1, Shape::kN}, thread_idx),
        smem_scales_(shared_storage.operand_scale.data()),
        thread_idx_(thread_idx),
        lane_idx_(lane_idx),
        smem_write_stage_idx_(0) {
    // Same numbering as the warp grid: M varies fastest, then N, then K. For a 2 x 2 grid, warp 2
    // is m = 0, n = 1.
    int warp_idx_mn = warp_idx % (Base::WarpCount::kM * Base::WarpCount::kN);
    int warp_idx_k = warp_idx / (Base::WarpCount::kM * Base::WarpCount::kN);
    int warp_idx_m = warp_idx_mn % Base::WarpCount::kM;
    warp_idx_n_ = warp_idx_mn / Base::WarpCount::kM;

    this->warp_tile_iterator_A_.add_tile_offset({warp_idx_m, Base::kWarpGemmIterations * warp_idx_k});
    // B's offset counts load steps, which can be deeper in K than the instruction steps used for
    // A.
    this->warp_tile_iterator_B_.add_tile_offset({kWarpGemmIterationsForB * warp_idx_k, warp_idx_n_});
  }

 private:
  // Used in the prologue, where a buffer has been written but none has been read yet, so the warp
  // iterators are left alone.
  CUTLASS_DEVICE
  void advance_smem_write_stage() {
    ++smem_iterator_A_;
    ++smem_iterator_B_;
    if (smem_write_stage_idx_ == 1) {
      smem_iterator_A_.add_tile_offset({0, -kStages});
      smem_iterator_B_.add_tile_offset({-kStages, 0});
    }
    smem_write_stage_idx_ ^= 1;
  }

  // Switches both roles at once. As writer and reader sit on opposite buffers, exactly one of them
  // wraps per call: at index 1 the writer has finished buffer 1 and returns to 0 while the reader
  // runs on into buffer 1; at index 0 the writer moves to buffer 1 and the reader goes back to the
  // start. The reader's own increments have already carried it to the end of its buffer.
  CUTLASS_DEVICE
  void advance_smem_stages() {
    ++smem_iterator_A_;
    ++smem_iterator_B_;
    if (smem_write_stage_idx_ == 1) {
      smem_iterator_A_.add_tile_offset({0, -kStages});
      smem_iterator_B_.add_tile_offset({-kStages, 0});
    } else {
      this->warp_tile_iterator_A_.add_tile_offset({0, -kStages * Policy::kPartitionsK * Base::kWarpGemmIterations});
      this->warp_tile_iterator_B_.add_tile_offset({-kStages * Policy::kPartitionsK * kWarpGemmIterationsForB, 0});
    }
    smem_write_stage_idx_ ^= 1;
  }

  /// The scales of the columns this thread's global B accesses cover.
  CUTLASS_DEVICE
  void load_thread_scales(ThreadScales& scales) const {
    // The thread map gives the first column, and further accesses lie Delta::kContiguous columns
    // apart: from column 8 with a delta of 32, they start at 8 and 40.
    int const first_column = ThreadMapB::initial_offset(thread_idx_).contiguous();
    using Access = Array<ElementScale, ThreadMapB::kElementsPerAccess>;
    Access* dst = reinterpret_cast<Access*>(&scales);
    CUTLASS_PRAGMA_UNROLL
    for (int c = 0; c < ThreadMapB::Iterations::kContiguous; ++c) {
      dst[c] = *reinterpret_cast<Access const*>(smem_scales_ + first_column + c * ThreadMapB::Delta::kContiguous);
    }
  }

  /// The scales of the columns this lane feeds to the warp-level instructions.
  template <typename WarpScales>
  CUTLASS_DEVICE void load_warp_scales(WarpScales& scales) const {
    // A warp's columns start at warp_idx_n_ * Operator::Shape::kN; scale_column() adds the lane's
    // column within instruction tile n.
    int const first_column = warp_idx_n_ * Operator::Shape::kN;
    CUTLASS_PRAGMA_UNROLL
    for (int n = 0; n < WarpScales::kElements; ++n) {
      scales[n] = smem_scales_[first_column + Operator::scale_column(lane_idx_, n)];
    }
  }

  /// Converts and scales a global B fragment for the fp16 shared-memory tile. The scales are
  /// read from shared memory at each conversion: kept in registers through the K loop they
  /// would push the 128-row tile over the register file.
  CUTLASS_DEVICE
  typename SmemIteratorB::Fragment dequantize_tile(FragmentB const& tb_frag_B) const {
    // Reads shared memory, so a barrier must lie between the scale store and the first call.
    ThreadScales scales;
    load_thread_scales(scales);
    typename SmemIteratorB::Fragment converted = TransformBAfterLDG::convert(tb_frag_B);
    using Access = Array<ElementScale, ThreadMapB::kElementsPerAccess>;
    // Viewing the fragment in access-sized chunks lets one multiplication scale a whole access,
    // column by column.
    Access* chunks = reinterpret_cast<Access*>(&converted);
    Access const* scale_chunks = reinterpret_cast<Access const*>(&scales);
    multiplies<Access> mul;
    CUTLASS_PRAGMA_UNROLL
    for (int s = 0; s < ThreadMapB::Iterations::kStrided; ++s) {
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < ThreadMapB::Iterations::kContiguous; ++c) {
        // Chunks are ordered along the row first. With 2 contiguous accesses, s = 1 and c = 1 give
        // chunk 3, scaled by scale chunk 1; s does not affect the scale, since a column has one
        // scale for its whole K extent.
        int const idx = c + s * ThreadMapB::Iterations::kContiguous;
        chunks[idx] = mul(chunks[idx], scale_chunks[c]);
      }
    }
    return converted;
  }

 public:
  CUTLASS_DEVICE
  void operator()(int gemm_k_iterations, FragmentC& accum, IteratorA iterator_A, IteratorB iterator_B,
                  IteratorScale iterator_scale, FragmentC const& src_accum) {
    // The block's scales go to shared memory once, for the whole K loop.
    FragmentScale tb_frag_scales;
    // Masked-off columns keep a scale of zero.
    tb_frag_scales.clear();
    iterator_scale.load(tb_frag_scales);
    smem_iterator_scale_.store(tb_frag_scales);

    FragmentA tb_frag_A;
    FragmentB tb_frag_B;
    // A masked load leaves its elements untouched, so they are zeroed first.
    tb_frag_A.clear();
    tb_frag_B.clear();
    iterator_A.load(tb_frag_A);
    iterator_B.load(tb_frag_B);
    ++iterator_A;
    ++iterator_B;

    if constexpr (kDequantizeBeforeSmem) {
      // An extra barrier, because dequantize_tile() reads scales that other threads have just
      // stored. The raw path does without it: its first scale read comes after the barrier below.
      __syncthreads();
      smem_iterator_B_.store(dequantize_tile(tb_frag_B));
    } else {
      smem_iterator_B_.store(TransformBAfterLDG()(tb_frag_B));
    }
    smem_iterator_A_.store(tb_frag_A);
    // Buffer 0 now belongs to the warps, and the next store goes to buffer 1.
    advance_smem_write_stage();

    // Makes the first tile, and on the raw path the scales, visible to the whole block before the
    // warps load.
    __syncthreads();

    accum = src_accum;

    WarpFragmentA warp_frag_A[2];
    WarpFragmentB warp_frag_B[2];

    // The loop computes on fragments loaded one step earlier, so group 0 is fetched before it
    // starts.
    this->warp_tile_iterator_A_.set_kgroup_index(0);
    this->warp_tile_iterator_A_.load(warp_frag_A[0]);
    ++this->warp_tile_iterator_A_;

    this->warp_tile_iterator_B_.set_kgroup_index(0);
    this->warp_tile_iterator_B_.load(warp_frag_B[0]);
    ++this->warp_tile_iterator_B_;

    // The first tile is already loaded. If it is the only one, the load inside the loop has
    // nothing to fetch and is masked.
    iterator_A.clear_mask(gemm_k_iterations <= 1);
    iterator_B.clear_mask(gemm_k_iterations <= 1);

    if constexpr (kDequantizeBeforeSmem) {
      CUTLASS_GEMM_LOOP
      for (; gemm_k_iterations > 0; --gemm_k_iterations) {
        CUTLASS_PRAGMA_UNROLL
        for (int warp_mma_k = 0; warp_mma_k < Base::kWarpGemmIterations; ++warp_mma_k) {
          // The next tile must be in shared memory before this step loads its group 0 below. Order
          // matters: store, barrier so that other threads' parts are visible, then advance so the
          // iterators point at the new buffer. The fragments for this step were loaded in the
          // previous one, and the store goes to the buffer not being read.
          if (warp_mma_k == Base::kWarpGemmIterations - 1) {
            smem_iterator_A_.store(tb_frag_A);
            smem_iterator_B_.store(dequantize_tile(tb_frag_B));
            __syncthreads();
            advance_smem_stages();
          }

          this->warp_tile_iterator_A_.set_kgroup_index((warp_mma_k + 1) % Base::kWarpGemmIterations);
          this->warp_tile_iterator_B_.set_kgroup_index((warp_mma_k + 1) % Base::kWarpGemmIterations);
          this->warp_tile_iterator_A_.load(warp_frag_A[(warp_mma_k + 1) % 2]);
          this->warp_tile_iterator_B_.load(warp_frag_B[(warp_mma_k + 1) % 2]);
          ++this->warp_tile_iterator_A_;
          ++this->warp_tile_iterator_B_;

          // Issued at the first step so that the remaining steps hide the global memory latency
          // before the fragments are stored at the last one.
          if (warp_mma_k == 0) {
            tb_frag_A.clear();
            tb_frag_B.clear();
            iterator_A.load(tb_frag_A);
            iterator_B.load(tb_frag_B);
            ++iterator_A;
            ++iterator_B;
            // The tile just loaded belongs to the next pass. With 3 tiles, pass 3 loads the second
            // and keeps the masks, pass 2 loads the third and clears them, and pass 1 loads
            // nothing.
            iterator_A.clear_mask(gemm_k_iterations <= 2);
            iterator_B.clear_mask(gemm_k_iterations <= 2);
          }

          // Computes from slot k % 2 while the loads above filled the other slot.
          warp_mma_(accum, warp_frag_A[warp_mma_k % 2], warp_frag_B[warp_mma_k % 2], accum);
        }
      }
    } else {
      typename Operator::FragmentScale warp_scales;
      // Read once and kept in registers for the whole K loop, since a lane needs just one scale
      // per instruction column tile.
      load_warp_scales(warp_scales);
      typename Operator::TransformedFragmentB warp_dq_B;

      CUTLASS_GEMM_LOOP
      for (; gemm_k_iterations > 0; --gemm_k_iterations) {
        CUTLASS_PRAGMA_UNROLL
        for (int warp_mma_k = 0; warp_mma_k < Base::kWarpGemmIterations; ++warp_mma_k) {
          // With 4 steps per load, step 5 uses part 1 of B load 1.
          int const warp_tileB_k_compute_offset = warp_mma_k % kNumKIterationsPerWarpBLoad;
          int const warp_tileB_k_load_offset = warp_mma_k / kNumKIterationsPerWarpBLoad;

          // The same store, barrier and advance order as on the fp16 path, but B goes to shared
          // memory unscaled.
          if (warp_mma_k == Base::kWarpGemmIterations - 1) {
            smem_iterator_A_.store(tb_frag_A);
            smem_iterator_B_.store(TransformBAfterLDG()(tb_frag_B));
            __syncthreads();
            advance_smem_stages();
          }

          this->warp_tile_iterator_A_.set_kgroup_index((warp_mma_k + 1) % Base::kWarpGemmIterations);
          this->warp_tile_iterator_A_.load(warp_frag_A[(warp_mma_k + 1) % 2]);
          ++this->warp_tile_iterator_A_;

          // Fetches the next B group when the current one is used for the last time. The tile's
          // last step also satisfies this, so the index wraps to group 0 of the buffer just made
          // current.
          if (warp_tileB_k_compute_offset == kNumKIterationsPerWarpBLoad - 1) {
            this->warp_tile_iterator_B_.set_kgroup_index((warp_tileB_k_load_offset + 1) % kWarpGemmIterationsForB);
            this->warp_tile_iterator_B_.load(warp_frag_B[(warp_tileB_k_load_offset + 1) % 2]);
            ++this->warp_tile_iterator_B_;
          }

          // Loads for the next pass, with the same clearing and mask rule as on the fp16 path.
          if (warp_mma_k == 0) {
            tb_frag_A.clear();
            tb_frag_B.clear();
            iterator_A.load(tb_frag_A);
            iterator_B.load(tb_frag_B);
            ++iterator_A;
            ++iterator_B;
            iterator_A.clear_mask(gemm_k_iterations <= 2);
            iterator_B.clear_mask(gemm_k_iterations <= 2);
          }

          // Converts a load on its first use, and warp_dq_B then serves the following steps. The
          // slot read here is never the one filled above, even when one load feeds one step and
          // both happen together.
          if (warp_tileB_k_compute_offset == 0) {
            warp_mma_.dequantize(warp_dq_B, warp_frag_B[warp_tileB_k_load_offset % 2], warp_scales);
          }
          warp_mma_(accum, warp_frag_A[warp_mma_k % 2], warp_dq_B, accum, warp_tileB_k_compute_offset);
        }
      }
    }
  }

 private:
  Operator warp_mma_;
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
