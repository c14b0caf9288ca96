/*
 * Computes one output tile, or one K slice of it, per thread block. On the host, Arguments is
 * turned into Params, which fixes the swizzle and the iterator strides. On the device, invoke goes
 * through run_in_arch_family to run_kernel, where the swizzle picks the tile, the mainloop leaves
 * its sums in registers and the epilogue writes them to D. Blocks that share a tile compute their
 * sums concurrently but take turns in the epilogue, passing a lock value from slice to slice.
 */
#pragma once

// GEMM of fp16 activations with 8-bit or 4-bit weights dequantized in the mainloop:
// D = output_op(A * (dequant(B) * scale), C). Serial split-K reduces the K slices of one
// output tile in turn through a per-tile semaphore; the output operation's bias and element-wise
// step apply once, to the complete sum.
//
// The body exists only in device images of the kernel's own architecture family (Sm70:
// 7.0-7.4, Sm75: 7.5-7.9, Sm80: 8.0-8.9); elsewhere the entry point returns at once.

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm_coord.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/platform/platform.h"
#include "cutlass/semaphore.h"
#include "cutlass_extensions/epilogue/thread/serial_split_k.h"

#include "cutlass_extensions/gemm/kernel/arch_family.h"
#include "cutlass_extensions/gemm/kernel/dq_mma_tile.h"

namespace cutlass {
namespace gemm {
namespace kernel {

// Mma and Epilogue must be built for the same block and warp shapes, because the accumulators of
// one are handed directly to the other. The struct has no data members; what a run needs is in
// Params and shared memory.
template <typename Mma_, typename Epilogue_, typename ThreadblockSwizzle_, typename KernelArch, bool SplitKSerial>
struct GemmFpAIntB {
  using Mma = Mma_;
  using Epilogue = Epilogue_;
  using EpilogueOutputOp = typename Epilogue::OutputOp;
  using ThreadblockSwizzle = ThreadblockSwizzle_;
  using ArchTag = KernelArch;
  static bool const kSplitKSerial = SplitKSerial;

  using ElementA = typename Mma::IteratorA::Element;
  using LayoutA = typename Mma::IteratorA::Layout;
  using ElementB = typename Mma::IteratorB::Element;
  using LayoutB = typename Mma::IteratorB::Layout;
  using ElementScale = typename Mma::IteratorScale::Element;
  using ElementC = typename Epilogue::OutputTileIterator::Element;
  using LayoutC = typename Mma::LayoutC;

  using Operator = typename Mma::Operator;
  using ThreadblockShape = typename Mma::Shape;
  using WarpShape = typename Mma::Operator::Shape;
  using WarpCount = typename Mma::WarpCount;
  static int const kStages = Mma::kStages;

  // The alignments count elements per iterator access, not bytes. With 8 fp16 elements per access,
  // for example, an access covers 16 bytes.
  static int const kAlignmentA = Mma::IteratorA::AccessType::kElements;
  static int const kAlignmentB = Mma::IteratorB::AccessType::kElements;
  static int const kAlignmentScale = Mma::IteratorScale::AccessType::kElements;
  static int const kAlignmentC = Epilogue::OutputTileIterator::kElementsPerAccess;

  // A warp has 32 threads, so 4 warps give 128. The occupancy query reads this together with the
  // size of SharedStorage.
  static int const kThreadCount = 32 * WarpCount::kCount;

  using MmaTile = DqMmaTile<Mma>;
  /// Weight columns per stored column of B (1 for the row-major Sm70 form).
  static int const kInterleave = MmaTile::kInterleave;

  // Host-side description of one multiplication. Params does not copy mode, batch_count or
  // batch_stride_D; the kernel learns the number of slices from grid_tiled_shape.k() instead.
  struct Arguments {
    GemmUniversalMode mode = GemmUniversalMode::kGemm;
    GemmCoord problem_size;
    typename Mma::IteratorA::TensorRef ref_A;
    typename Mma::IteratorB::TensorRef ref_B;
    typename Mma::IteratorScale::TensorRef ref_scale;
    // May hold a null pointer, in which case the first slice runs the epilogue without a source.
    typename Epilogue::OutputTileIterator::TensorRef ref_C;
    typename Epilogue::OutputTileIterator::TensorRef ref_D;
    /// Number of K slices requested.
    int batch_count = 1;
    typename EpilogueOutputOp::Params output_op;
    int const* gather_A_indices = nullptr;
    int const* gather_B_indices = nullptr;
    int const* scatter_D_indices = nullptr;
    /// Elements of D per K slice in the parallel split-K mode.
    int batch_stride_D = 0;

    CUTLASS_HOST_DEVICE
    Arguments() {}

    /// All fields in order.
    CUTLASS_HOST_DEVICE
    Arguments(GemmUniversalMode mode, GemmCoord const& problem_size, typename Mma::IteratorA::TensorRef ref_A,
              typename Mma::IteratorB::TensorRef ref_B, typename Mma::IteratorScale::TensorRef ref_scale,
              typename Epilogue::OutputTileIterator::TensorRef ref_C,
              typename Epilogue::OutputTileIterator::TensorRef ref_D, int batch_count,
              typename EpilogueOutputOp::Params output_op, int const* gather_A_indices,
              int const* gather_B_indices, int const* scatter_D_indices, int batch_stride_D)
        : mode(mode),
          problem_size(problem_size),
          ref_A(ref_A),
          ref_B(ref_B),
          ref_scale(ref_scale),
          ref_C(ref_C),
          ref_D(ref_D),
          batch_count(batch_count),
          output_op(output_op),
          gather_A_indices(gather_A_indices),
          gather_B_indices(gather_B_indices),
          scatter_D_indices(scatter_D_indices),
          batch_stride_D(batch_stride_D) {}

    // Short form for serial split-K: the factor is stored in batch_count, while mode stays kGemm
    // and batch_stride_D stays 0.
    CUTLASS_HOST_DEVICE
    Arguments(GemmCoord const& problem_size, typename Mma::IteratorA::TensorRef ref_A,
              typename Mma::IteratorB::TensorRef ref_B, typename Mma::IteratorScale::TensorRef ref_scale,
              typename Epilogue::OutputTileIterator::TensorRef ref_C,
              typename Epilogue::OutputTileIterator::TensorRef ref_D, int serial_split_k_factor,
              typename EpilogueOutputOp::Params output_op = typename EpilogueOutputOp::Params(),
              int const* gather_A_indices = nullptr, int const* gather_B_indices = nullptr,
              int const* scatter_D_indices = nullptr)
        : problem_size(problem_size),
          ref_A(ref_A),
          ref_B(ref_B),
          ref_scale(ref_scale),
          ref_C(ref_C),
          ref_D(ref_D),
          batch_count(serial_split_k_factor),
          output_op(output_op),
          gather_A_indices(gather_A_indices),
          gather_B_indices(gather_B_indices),
          scatter_D_indices(scatter_D_indices) {}
  };

  /// The kernel's only argument, passed by value.
  struct Params {
    GemmCoord problem_size;
    // Thread blocks along m and n, and K slices along k.
    GemmCoord grid_tiled_shape;
    // Derived from the grid by ThreadblockSwizzle; run_kernel must decode it with the same swizzle
    // type.
    int swizzle_log_tile = 0;
    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorA::TensorRef ref_A;
    typename Mma::IteratorB::Params params_B;
    typename Mma::IteratorB::TensorRef ref_B;
    typename Mma::IteratorScale::Params params_scale;
    typename Mma::IteratorScale::TensorRef ref_scale;
    typename Epilogue::OutputTileIterator::Params params_C;
    typename Epilogue::OutputTileIterator::TensorRef ref_C;
    typename Epilogue::OutputTileIterator::Params params_D;
    typename Epilogue::OutputTileIterator::TensorRef ref_D;
    typename EpilogueOutputOp::Params output_op;
    // One int per output tile, m * n of the grid in all, shared by that tile's slices. The ints
    // must be zero before a serial split launch, since slice 0 waits for 0; with a single slice
    // they are not accessed.
    int* semaphore = nullptr;
    // K elements per slice before rounding to whole K tiles. All slices together must reach
    // problem_size.k(), or the last K elements are left out of the sum.
    int gemm_k_size = 0;
    int const* gather_A_indices = nullptr;
    int const* gather_B_indices = nullptr;
    int const* scatter_D_indices = nullptr;

    CUTLASS_HOST_DEVICE
    Params() {}

    /// Iterator parameters come from the leading dimensions alone; the rest is copied.
    CUTLASS_HOST_DEVICE
    Params(Arguments const& args, GemmCoord const& grid_tiled_shape, int gemm_k_size, void* workspace = nullptr)
        : problem_size(args.problem_size),
          grid_tiled_shape(grid_tiled_shape),
          swizzle_log_tile(ThreadblockSwizzle().get_log_tile(grid_tiled_shape)),
          params_A(args.ref_A.layout()),
          ref_A(args.ref_A),
          params_B(args.ref_B.layout()),
          ref_B(args.ref_B),
          params_scale(args.ref_scale.layout()),
          ref_scale(args.ref_scale),
          params_C(args.ref_C.layout()),
          ref_C(args.ref_C),
          params_D(args.ref_D.layout()),
          ref_D(args.ref_D),
          output_op(args.output_op),
          semaphore(static_cast<int*>(workspace)),
          gemm_k_size(gemm_k_size),
          gather_A_indices(args.gather_A_indices),
          gather_B_indices(args.gather_B_indices),
          scatter_D_indices(args.scatter_D_indices) {}
  };

  // The mainloop and the epilogue reuse the same memory, so the block needs only the larger of the
  // two, and nothing the mainloop left here may be relied on once the epilogue starts.
  union SharedStorage {
    typename Mma::SharedStorage main_loop;
    typename Epilogue::SharedStorage epilogue;
  };

  CUTLASS_HOST_DEVICE
  GemmFpAIntB() {}

  /// First K element of slice `k_slice`, on whole K tiles of the interleaved layouts.
  CUTLASS_HOST_DEVICE
  static int slice_k_begin(int k_slice, int gemm_k_size, int problem_k) {
    // With K tiles of 64, a slice size of 100 and 300 K elements on an interleaved layout, slices
    // begin at 0, 128 and 256, and the last ends at 300. With a slice size of 32, slices 1 and 2
    // both begin at 64, so slice 1 is empty.
    return MmaTile::slice_k_begin(k_slice, gemm_k_size, problem_k);
  }

  template <typename CompilationArch>
  CUTLASS_DEVICE void run_kernel(Params const& params, SharedStorage& shared_storage) {
    ThreadblockSwizzle threadblock_swizzle;
    GemmCoord threadblock_tile_offset = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);

    // A swizzle may round the launched grid up, leaving blocks outside the tiled shape. They must
    // leave before the semaphore index is formed: in a grid of 3 rows, tile (3, 0) would get index
    // 3, which belongs to tile (0, 1).
    if (params.grid_tiled_shape.m() <= threadblock_tile_offset.m() ||
        params.grid_tiled_shape.n() <= threadblock_tile_offset.n()) {
      return;
    }

    int thread_idx = threadIdx.x;
    MmaTile mainloop(params.params_A, params.ref_A.data(), params.params_B, params.ref_B.data(),
                     params.params_scale, params.ref_scale.data(), params.problem_size,
                     threadblock_tile_offset, params.gemm_k_size, thread_idx);

    // The warp index is broadcast from one lane so that it is uniform across the warp. Thread 70
    // is lane 6 of warp 2.
    int warp_idx = canonical_warp_idx_sync();
    int lane_idx = threadIdx.x % 32;

    typename Mma::FragmentC accumulators;
    // Passing kSplitKSerial as skip_empty lets a slice that rounding left empty keep cleared
    // accumulators. It still takes its turn below, as the next slice waits for its release.
    mainloop(shared_storage.main_loop, thread_idx, warp_idx, lane_idx, kSplitKSerial, accumulators);

    EpilogueOutputOp output_op(params.output_op);

    // The tile position in elements: with 128 x 256 tiles, tile (2, 1) starts at row 256, column
    // 256.
    MatrixCoord threadblock_offset(threadblock_tile_offset.m() * Mma::Shape::kM,
                                   threadblock_tile_offset.n() * Mma::Shape::kN);

    // K is left out on purpose, so that all slices of a tile meet at one semaphore. In a grid of 3
    // rows, tile (2, 1) has index 2 + 1 * 3 = 5.
    int block_idx = threadblock_tile_offset.m() + threadblock_tile_offset.n() * params.grid_tiled_shape.m();

    Semaphore semaphore(params.semaphore + block_idx, thread_idx);

    // With one slice there is nobody to wait for, and the output operation built above from the
    // caller's parameters is used as it is.
    bool const serial_split = kSplitKSerial && params.grid_tiled_shape.k() > 1;
    if (serial_split) {
      semaphore.fetch();
      output_op = epilogue::thread::SerialSplitKOutputOp<EpilogueOutputOp>::make(
          params.output_op, threadblock_tile_offset.k(), params.grid_tiled_shape.k());
    }

    typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ref_C.data(), params.problem_size.mn(),
                                                     thread_idx, threadblock_offset);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ref_D.data(), params.problem_size.mn(),
                                                     thread_idx, threadblock_offset);

    Epilogue epilogue(shared_storage.epilogue, thread_idx, warp_idx, lane_idx);

    // A null C source is never read: the output is computed as if it were zero.
    bool source_present = params.ref_C.data() != nullptr;
    if (serial_split) {
      // Later slices read the partial sum back from D, even when the caller gave no C.
      if (threadblock_tile_offset.k()) {
        iterator_C = iterator_D;
        source_present = true;
      }
      // Slice k waits for the value k, which slice k - 1 releases after its writes. This has to
      // come before the epilogue, which would otherwise add to a D that is not yet complete.
      semaphore.wait(threadblock_tile_offset.k());
    }

    if (source_present) {
      epilogue(output_op, iterator_D, accumulators, iterator_C);
    } else {
      epilogue(output_op, iterator_D, accumulators);
    }

    if (serial_split) {
      // With three slices the released values are 1, 2 and 0. The final 0 returns the semaphore to
      // its starting state, so the workspace can serve another run.
      int lock = (params.grid_tiled_shape.k() == threadblock_tile_offset.k() + 1) ? 0 : threadblock_tile_offset.k() + 1;
      semaphore.release(lock);
    }
  }

  CUTLASS_DEVICE
  static void invoke(Params const& params, SharedStorage& shared_storage) {
    // A fresh object is enough, as the struct keeps no state between calls.
    GemmFpAIntB op;
    op(params, shared_storage);
  }

  CUTLASS_DEVICE
  void operator()(Params const& params, SharedStorage& shared_storage) {
    // Calls back into run_kernel on this object when the device image belongs to KernelArch's
    // family.
    run_in_arch_family<KernelArch>(*this, params, shared_storage);
  }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
