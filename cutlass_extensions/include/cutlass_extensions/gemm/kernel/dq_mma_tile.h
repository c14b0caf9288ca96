#pragma once

// The mainloop part of a mixed GEMM kernel: positions the A, B and scale iterators on one CTA's
// tile (rows tile.m() * kM, columns tile.n() * kN, K slice tile.k()) and runs the dequantizing
// mainloop over that slice. Shared by every kernel built on DqMmaPipelined or DqMmaMultistage.

#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm_coord.h"
#include "cutlass/matrix_coord.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <typename Mma>
struct DqMmaTile {
  /// Weight columns per stored column of B (1 for the row-major Sm70 form).
  static int const kInterleave = Mma::IteratorB::Shape::kRow / Mma::Shape::kK;

  /// First K element of slice `k_slice`. On the interleaved layouts slices start on whole
  /// K tiles: the column interleave is laid out per tile, so a tile cannot be split.
  CUTLASS_HOST_DEVICE
  static int slice_k_begin(int k_slice, int gemm_k_size, int problem_k) {
    int begin = k_slice * gemm_k_size;
    if (kInterleave > 1) {
      begin = (begin + Mma::Shape::kK - 1) / Mma::Shape::kK * Mma::Shape::kK;
    }
    return begin < problem_k ? begin : problem_k;
  }

  typename Mma::IteratorA iterator_A;
  typename Mma::IteratorB iterator_B;
  typename Mma::IteratorScale iterator_scale;
  int gemm_k_iterations;

  /// Positions the iterators on the tile and its K slice, guarded by the problem extent.
  CUTLASS_DEVICE
  DqMmaTile(typename Mma::IteratorA::Params const& params_A, typename Mma::IteratorA::Element* ptr_A,
            typename Mma::IteratorB::Params const& params_B, typename Mma::IteratorB::Element* ptr_B,
            typename Mma::IteratorScale::Params const& params_scale, typename Mma::IteratorScale::Element* ptr_scale,
            GemmCoord const& problem_size, GemmCoord const& tile, int gemm_k_size, int thread_idx)
      : DqMmaTile(params_A, ptr_A, params_B, ptr_B, params_scale, ptr_scale, problem_size, tile, thread_idx,
                  slice_k_begin(tile.k(), gemm_k_size, problem_size.k()),
                  slice_k_begin(tile.k() + 1, gemm_k_size, problem_size.k())) {}

  /// Leaves the tile's accumulators over its K slice in `accumulators`. With `skip_empty` a slice
  /// without K steps does not enter the mainloop at all.
  CUTLASS_DEVICE
  void operator()(typename Mma::SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx,
                  bool skip_empty, typename Mma::FragmentC& accumulators) {
    Mma mma(shared_storage, thread_idx, warp_idx, lane_idx);

    accumulators.clear();

    if (!skip_empty || gemm_k_iterations > 0) {
      mma(gemm_k_iterations, accumulators, iterator_A, iterator_B, iterator_scale, accumulators);
    }
  }

 private:
  CUTLASS_DEVICE
  DqMmaTile(typename Mma::IteratorA::Params const& params_A, typename Mma::IteratorA::Element* ptr_A,
            typename Mma::IteratorB::Params const& params_B, typename Mma::IteratorB::Element* ptr_B,
            typename Mma::IteratorScale::Params const& params_scale, typename Mma::IteratorScale::Element* ptr_scale,
            GemmCoord const& problem_size, GemmCoord const& tile, int thread_idx, int k_begin, int k_end)
      : iterator_A(params_A, ptr_A, {problem_size.m(), k_end}, thread_idx,
                   MatrixCoord{tile.m() * Mma::Shape::kM, k_begin}),
        iterator_B(params_B, ptr_B, {k_end * kInterleave, problem_size.n() / kInterleave}, thread_idx,
                   MatrixCoord{k_begin * kInterleave, tile.n() * Mma::Shape::kN / kInterleave}),
        iterator_scale(params_scale, ptr_scale, {1, problem_size.n()}, thread_idx,
                       MatrixCoord{0, tile.n() * Mma::Shape::kN}),
        gemm_k_iterations((k_end - k_begin + Mma::Shape::kK - 1) / Mma::Shape::kK) {}
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
