#pragma once

// The fused residual GEMM kernel type of one instance:
//
//   cutlass::gemm::kernel::MixedGemmResidualKernelType<T, WeightType, ArchTag, ThreadblockShape,
//                                                      WarpShape, OutputOp, Stages>::type
//
// with OutputOp a cutlass::epilogue::thread::LinearCombinationResidualBlock over fp16 output and
// source, fp32 accumulator and compute, 8 elements per access. The mainloop is the very type of
// the plain kernel of the same configuration (MixedGemmKernelType), so the two kernels need the
// same dynamic shared memory and the plain kernel's occupancy stands for this one's.

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/threadblock/default_epilogue_tensor_op.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"
#include "cutlass/epilogue/threadblock/epilogue_with_broadcast.h"
#include "cutlass/epilogue/threadblock/predicated_tile_iterator.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/threadblock_swizzle.h"
#include "cutlass_extensions/epilogue/warp/fragment_iterator_volta_tensor_op.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm_with_broadcast.h"
#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

namespace cutlass {
namespace gemm {
namespace kernel {

/// The pieces of the plain kernels' epilogue for the mainloop's warp operator: thread map,
/// accumulator and shared-memory iterators, padding and fragments per iteration.
template <typename ArchTag, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct FpAIntBEpilogueParts {
  using Base = epilogue::threadblock::DefaultEpilogueTensorOp<ThreadblockShape, WarpMma, 1, OutputOp, OutputOp::kCount>;
  using AccumulatorFragmentIterator = typename Base::AccumulatorFragmentIterator;
  static int const kFragmentsPerIteration = Base::kFragmentsPerIteration;
};

template <typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct FpAIntBEpilogueParts<arch::Sm70, ThreadblockShape, WarpMma, OutputOp> {
  using Base =
      epilogue::threadblock::DefaultEpilogueVoltaTensorOp<ThreadblockShape, WarpMma, 1, OutputOp, OutputOp::kCount>;
  // CUTLASS's own Volta iterator hands rows 0-63 out again for rows 64-127 of a 128-row warp tile.
  using AccumulatorFragmentIterator = epilogue::warp::FragmentIteratorVoltaTensorOpTallWarp<typename WarpMma::Shape>;
  static int const kFragmentsPerIteration = 1;
};

/// The broadcast epilogue built from those pieces: the bias row is the broadcast vector, the
/// residual the source, and the second output tensor (the same iterator type) is never stored.
template <typename ArchTag, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultFpAIntBBroadcastEpilogue {
  using Parts = FpAIntBEpilogueParts<ArchTag, ThreadblockShape, WarpMma, OutputOp>;
  using Base = typename Parts::Base;
  using Element = typename OutputOp::ElementOutput;
  using OutputTileIterator = epilogue::threadblock::PredicatedTileIterator<typename Base::OutputTileThreadMap, Element>;
  using Epilogue = epilogue::threadblock::EpilogueWithBroadcast<
      ThreadblockShape, WarpMma, 1, OutputTileIterator, OutputTileIterator, Element,
      typename Parts::AccumulatorFragmentIterator, typename Base::WarpTileIterator, typename Base::SharedLoadIterator,
      OutputOp, typename Base::Padding, Parts::kFragmentsPerIteration>;
};

template <typename T, typename WeightType, typename ArchTag, typename ThreadblockShape, typename WarpShape,
          typename OutputOp, int Stages>
struct MixedGemmResidualKernelType {
  static_assert(platform::is_same<typename OutputOp::ElementOutput, T>::value &&
                    platform::is_same<typename OutputOp::ElementC, T>::value,
                "output and residual are fp16");
  static_assert(OutputOp::kCount == 128 / sizeof_bits<T>::value, "the epilogue moves 16 bytes per access");

  using Mma = typename threadblock::DefaultDqMma<T, WeightType, ArchTag, ThreadblockShape, WarpShape,
                                                 Stages>::ThreadblockMma;

  using Epilogue =
      typename DefaultFpAIntBBroadcastEpilogue<ArchTag, ThreadblockShape, typename Mma::Operator, OutputOp>::Epilogue;

  using type = GemmFpAIntBWithBroadcast<Mma, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, ArchTag>;
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
