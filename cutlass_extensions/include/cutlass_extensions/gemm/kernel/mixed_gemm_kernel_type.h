#pragma once

// The mixed GEMM kernel type of one instance:
//
//   cutlass::gemm::kernel::MixedGemmKernelType<T, WeightType, ArchTag, EpilogueTag,
//                                              ThreadblockShape, WarpShape, Stages>::type
//
// T is cutlass::half_t, WeightType uint8_t or cutlass::uint4b_t (integer_subbyte<4, false>),
// ArchTag cutlass::arch::Sm70, Sm75 or Sm80, EpilogueTag one of the quorvane epilogue tags,
// the shapes cutlass::gemm::GemmShape. The kernel is entered through
// cutlass::Kernel<type> with 128 threads and sizeof(type::SharedStorage) bytes of
// dynamic shared memory.

#include <cstddef>

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/threadblock/default_epilogue_tensor_op.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"
#include "cutlass/epilogue/threadblock/epilogue.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/threadblock_swizzle.h"
#include "cutlass_extensions/epilogue/warp/fragment_iterator_volta_tensor_op.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"
#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

namespace cutlass {
namespace gemm {
namespace kernel {

/// The epilogue with its loop over output iterations unrolled (1) or rolled (0).
template <typename Epilogue, int IterationsUnroll>
struct EpilogueWithIterationsUnroll;

template <typename Shape, typename WarpMma, int PartitionsK, typename OutputTileIterator,
          typename AccumulatorFragmentIterator, typename WarpTileIterator, typename SharedLoadIterator,
          typename OutputOp, typename Padding, int FragmentsPerPartition, int Default, int IterationsUnroll>
struct EpilogueWithIterationsUnroll<
    epilogue::threadblock::Epilogue<Shape, WarpMma, PartitionsK, OutputTileIterator, AccumulatorFragmentIterator,
                                    WarpTileIterator, SharedLoadIterator, OutputOp, Padding, FragmentsPerPartition,
                                    Default>,
    IterationsUnroll> {
  using type = epilogue::threadblock::Epilogue<Shape, WarpMma, PartitionsK, OutputTileIterator,
                                               AccumulatorFragmentIterator, WarpTileIterator, SharedLoadIterator,
                                               OutputOp, Padding, FragmentsPerPartition, IterationsUnroll>;
};

template <typename ArchTag, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultFpAIntBEpilogue {
  using Epilogue = typename epilogue::threadblock::DefaultEpilogueTensorOp<ThreadblockShape, WarpMma, 1, OutputOp,
                                                                           OutputOp::kCount>::Epilogue;
};

/// Volta: CUTLASS's epilogue with an accumulator fragment iterator that also serves the
/// 128-row warp tile.
template <typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultFpAIntBEpilogue<arch::Sm70, ThreadblockShape, WarpMma, OutputOp> {
  using Default =
      epilogue::threadblock::DefaultEpilogueVoltaTensorOp<ThreadblockShape, WarpMma, 1, OutputOp, OutputOp::kCount>;
  using Epilogue = epilogue::threadblock::Epilogue<
      ThreadblockShape, WarpMma, 1, typename Default::OutputTileIterator,
      epilogue::warp::FragmentIteratorVoltaTensorOpTallWarp<typename WarpMma::Shape>, typename Default::WarpTileIterator,
      typename Default::SharedLoadIterator, OutputOp, typename Default::Padding>;
};

template <typename T, typename WeightType, typename ArchTag, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages>
struct MixedGemmKernelType {
  static_assert(platform::is_same<T, half_t>::value, "activations are fp16");
  static_assert(platform::is_same<WeightType, uint8_t>::value || platform::is_same<WeightType, uint4b_t>::value,
                "weights are 8-bit or 4-bit");

  /// D and the C source are accessed 16 bytes at a time.
  static int const kElementsPerAccessC = 128 / sizeof_bits<T>::value;
  using OutputOpEntry = quorvane::EpilogueOutputOp<T, kElementsPerAccessC, float, EpilogueTag>;
  using OutputOp = typename OutputOpEntry::Op;

  using Mma = typename threadblock::DefaultDqMma<T, WeightType, ArchTag, ThreadblockShape, WarpShape,
                                                 Stages>::ThreadblockMma;

  using Epilogue = typename EpilogueWithIterationsUnroll<
      typename DefaultFpAIntBEpilogue<ArchTag, ThreadblockShape, typename Mma::Operator, OutputOp>::Epilogue,
      OutputOpEntry::kIterationsUnroll>::type;

  using GemmKernel =
      GemmFpAIntB<Mma, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, ArchTag, /*SplitKSerial=*/true>;
  using type = GemmKernel;

  /// The parameter block as the installed CUTLASS lays it out. Bytes 0-335 (problem, grid,
  /// swizzle, and the iterator parameters and references of A, B, the scales, the C source and
  /// D) are the same for every output operation; its parameters follow, then the semaphore
  /// pointer, the K slice size and the three index pointers.
  using Params = typename GemmKernel::Params;
  static_assert(sizeof(typename OutputOp::Params) == OutputOpEntry::kParamsBytes,
                "the output operation's parameters changed size");
  static_assert(offsetof(Params, params_A) == 32 && offsetof(Params, params_C) == 176 &&
                    offsetof(Params, ref_D) == 320 && offsetof(Params, output_op) == 336,
                "operand block moved");
  static_assert(offsetof(Params, semaphore) == 336 + OutputOpEntry::kParamsBytes &&
                    offsetof(Params, gemm_k_size) == 344 + OutputOpEntry::kParamsBytes &&
                    offsetof(Params, gather_A_indices) == 352 + OutputOpEntry::kParamsBytes &&
                    offsetof(Params, scatter_D_indices) == 368 + OutputOpEntry::kParamsBytes,
                "fields after the output operation moved");
  static_assert(sizeof(Params) == 376 + OutputOpEntry::kParamsBytes, "parameter block size");
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
