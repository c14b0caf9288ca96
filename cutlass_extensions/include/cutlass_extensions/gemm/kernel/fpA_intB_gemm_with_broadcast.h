#pragma once

// GEMM of fp16 activations with 8-bit or 4-bit weights dequantized in the mainloop, whose
// epilogue fuses a broadcast row vector and a source matrix (EpilogueWithBroadcast):
//   D = output_op(A * (dequant(B) * scale), Vector, C)
// With LinearCombinationResidualBlock that is unary(binary(activation(acc + bias), residual)).
// One K slice per output tile: there is no serial split-K and no workspace.
//
// Operands that are never read:
// - a null Vector: EpilogueWithBroadcast::load_broadcast_fragment_ clears the broadcast fragment
//   and returns before any access, so the bias counts as zeros;
// - a null C: the epilogue's PredicatedTileIterator clears its whole mask for a null pointer, so
//   every predicated load is skipped and the source fragment keeps the zeros it was cleared to.
// D may be C itself (an in-place residual): C and D are walked by the same iterator type with the
// same parameters and offsets, and in each iteration every thread loads its source fragment before
// it stores the output elements of that fragment, which no other thread touches.
//
// The body exists only in device images of the kernel's own architecture family (Sm70:
// 7.0-7.4, Sm75: 7.5-7.9, Sm80: 8.0-8.9); elsewhere the entry point returns at once.

#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm_coord.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/platform/platform.h"

#include "cutlass_extensions/gemm/kernel/arch_family.h"
#include "cutlass_extensions/gemm/kernel/dq_mma_tile.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <typename Mma_, typename Epilogue_, typename ThreadblockSwizzle_, typename KernelArch>
struct GemmFpAIntBWithBroadcast {
  using Mma = Mma_;
  using Epilogue = Epilogue_;
  using EpilogueOutputOp = typename Epilogue::OutputOp;
  using ThreadblockSwizzle = ThreadblockSwizzle_;
  using ArchTag = KernelArch;
  using MmaTile = DqMmaTile<Mma>;

  using ElementA = typename Mma::IteratorA::Element;
  using LayoutA = typename Mma::IteratorA::Layout;
  using ElementB = typename Mma::IteratorB::Element;
  using LayoutB = typename Mma::IteratorB::Layout;
  using ElementScale = typename Mma::IteratorScale::Element;
  using LayoutScale = typename Mma::IteratorScale::Layout;
  using ElementC = typename Epilogue::OutputTileIterator::Element;
  using LayoutC = typename Epilogue::OutputTileIterator::Layout;
  using ElementVector = typename Epilogue::ElementVector;
  using ElementTensor = typename Epilogue::TensorTileIterator::Element;

  using WarpCount = typename Mma::WarpCount;
  static int const kThreadCount = 32 * WarpCount::kCount;

  /// Host record of one GEMM; leading dimensions in elements of each operand's own type.
  struct Arguments {
    GemmUniversalMode mode = GemmUniversalMode::kGemm;
    GemmCoord problem_size;
    int batch_count = 1;
    typename EpilogueOutputOp::Params epilogue;

    void const* ptr_A = nullptr;
    void const* ptr_B = nullptr;
    void const* ptr_scale = nullptr;
    void const* ptr_C = nullptr;
    void* ptr_D = nullptr;
    void const* ptr_Vector = nullptr;
    void* ptr_Tensor = nullptr;

    int64_t batch_stride_A = 0;
    int64_t batch_stride_B = 0;
    int64_t batch_stride_C = 0;
    int64_t batch_stride_D = 0;
    int64_t batch_stride_Vector = 0;
    int64_t batch_stride_Tensor = 0;

    int lda = 0;
    int ldb = 0;
    int ldc = 0;
    int ldd = 0;
    int ld_vector = 0;
    int ld_tensor = 0;

    int const* gather_A_indices = nullptr;
    int const* gather_B_indices = nullptr;
    int const* scatter_D_indices = nullptr;
  };

  /// The kernel's only argument, passed by value. No mode and no workspace: one K slice.
  struct Params {
    GemmCoord problem_size;
    GemmCoord grid_tiled_shape;
    int swizzle_log_tile = 0;

    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorB::Params params_B;
    typename Mma::IteratorScale::Params params_scale;
    typename Epilogue::OutputTileIterator::Params params_C;
    typename Epilogue::OutputTileIterator::Params params_D;
    typename Epilogue::TensorTileIterator::Params params_Tensor;

    typename EpilogueOutputOp::Params output_op;

    int batch_count = 0;
    int gemm_k_size = 0;

    ElementA* ptr_A = nullptr;
    ElementB* ptr_B = nullptr;
    ElementC* ptr_C = nullptr;
    ElementScale* ptr_scale = nullptr;
    ElementC* ptr_D = nullptr;
    ElementVector* ptr_Vector = nullptr;
    int64_t ld_vector = 0;
    ElementTensor* ptr_Tensor = nullptr;

    int64_t batch_stride_A = 0;
    int64_t batch_stride_B = 0;
    int64_t batch_stride_C = 0;
    int64_t batch_stride_D = 0;
    int64_t batch_stride_Vector = 0;
    int64_t batch_stride_Tensor = 0;

    int const* gather_A_indices = nullptr;
    int const* gather_B_indices = nullptr;
    int const* scatter_D_indices = nullptr;

    CUTLASS_HOST_DEVICE
    Params() {}

    /// Iterator parameters come from the leading dimensions alone (the scales have none); the
    /// rest is copied. The workspace is not kept.
    CUTLASS_HOST_DEVICE
    Params(Arguments const& args, GemmCoord const& grid_tiled_shape, int gemm_k_size, void* workspace = nullptr)
        : problem_size(args.problem_size),
          grid_tiled_shape(grid_tiled_shape),
          swizzle_log_tile(ThreadblockSwizzle().get_log_tile(grid_tiled_shape)),
          params_A(LayoutA(args.lda)),
          params_B(LayoutB(args.ldb)),
          params_scale(LayoutScale(0)),
          params_C(LayoutC(args.ldc)),
          params_D(LayoutC(args.ldd)),
          params_Tensor(LayoutC(args.ld_tensor)),
          output_op(args.epilogue),
          batch_count(args.batch_count),
          gemm_k_size(gemm_k_size),
          ptr_A(static_cast<ElementA*>(const_cast<void*>(args.ptr_A))),
          ptr_B(static_cast<ElementB*>(const_cast<void*>(args.ptr_B))),
          ptr_C(static_cast<ElementC*>(const_cast<void*>(args.ptr_C))),
          ptr_scale(static_cast<ElementScale*>(const_cast<void*>(args.ptr_scale))),
          ptr_D(static_cast<ElementC*>(args.ptr_D)),
          ptr_Vector(static_cast<ElementVector*>(const_cast<void*>(args.ptr_Vector))),
          ld_vector(args.ld_vector),
          ptr_Tensor(static_cast<ElementTensor*>(args.ptr_Tensor)),
          batch_stride_A(args.batch_stride_A),
          batch_stride_B(args.batch_stride_B),
          batch_stride_C(args.batch_stride_C),
          batch_stride_D(args.batch_stride_D),
          batch_stride_Vector(args.batch_stride_Vector),
          batch_stride_Tensor(args.batch_stride_Tensor),
          gather_A_indices(args.gather_A_indices),
          gather_B_indices(args.gather_B_indices),
          scatter_D_indices(args.scatter_D_indices) {}
  };

  union SharedStorage {
    typename Mma::SharedStorage main_loop;
    typename Epilogue::SharedStorage epilogue;
  };

  CUTLASS_HOST_DEVICE
  GemmFpAIntBWithBroadcast() {}

  template <typename CompilationArch>
  CUTLASS_DEVICE void run_kernel(Params const& params, SharedStorage& shared_storage) {
    ThreadblockSwizzle threadblock_swizzle;
    GemmCoord threadblock_tile_offset = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);

    if (params.grid_tiled_shape.m() <= threadblock_tile_offset.m() ||
        params.grid_tiled_shape.n() <= threadblock_tile_offset.n()) {
      return;
    }

    int thread_idx = threadIdx.x;
    MmaTile mainloop(params.params_A, params.ptr_A, params.params_B, params.ptr_B,
                     params.params_scale, params.ptr_scale, params.problem_size,
                     threadblock_tile_offset, params.gemm_k_size, thread_idx);

    int warp_idx = canonical_warp_idx_sync();
    int lane_idx = threadIdx.x % 32;

    typename Mma::FragmentC accumulators;
    mainloop(shared_storage.main_loop, thread_idx, warp_idx, lane_idx, /*skip_empty=*/true, accumulators);

    EpilogueOutputOp output_op(params.output_op);

    MatrixCoord threadblock_offset(threadblock_tile_offset.m() * Mma::Shape::kM,
                                   threadblock_tile_offset.n() * Mma::Shape::kN);

    typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ptr_C, params.problem_size.mn(),
                                                     thread_idx, threadblock_offset);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ptr_D, params.problem_size.mn(),
                                                     thread_idx, threadblock_offset);
    typename Epilogue::TensorTileIterator iterator_T(params.params_Tensor, params.ptr_Tensor,
                                                     params.problem_size.mn(), thread_idx, threadblock_offset);

    // The tile's part of the vector; columns at or beyond n are masked by the epilogue.
    ElementVector const* ptr_Vector = params.ptr_Vector;
    if (ptr_Vector != nullptr) {
      ptr_Vector += threadblock_offset.column() + threadblock_tile_offset.m() * params.ld_vector;
    }

    Epilogue epilogue(shared_storage.epilogue, thread_idx, warp_idx, lane_idx);
    epilogue(output_op, ptr_Vector, iterator_D, accumulators, iterator_C, iterator_T, params.problem_size.mn(),
             threadblock_offset);
  }

  CUTLASS_DEVICE
  static void invoke(Params const& params, SharedStorage& shared_storage) {
    GemmFpAIntBWithBroadcast op;
    op(params, shared_storage);
  }

  CUTLASS_DEVICE
  void operator()(Params const& params, SharedStorage& shared_storage) {
    run_in_arch_family<KernelArch>(*this, params, shared_storage);
  }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
