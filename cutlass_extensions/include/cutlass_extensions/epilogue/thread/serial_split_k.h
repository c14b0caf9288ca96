#pragma once

// The output operation one K slice of serial split-K applies. Every slice after the first adds
// its accumulators to the partial result already in D (in place of the C source), and only the
// last slice applies the element-wise step, so the bias enters once and the activation sees the
// complete sum:
//
//   op = SerialSplitKOutputOp<OutputOp>::make(params, k_partition, k_partition_count);

#include "cutlass/cutlass.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass/platform/platform.h"

namespace cutlass {
namespace epilogue {
namespace thread {

// The operation's own K-partition behaviour.
template <typename OutputOp>
struct SerialSplitKOutputOp {
  CUTLASS_HOST_DEVICE
  static OutputOp make(typename OutputOp::Params const& params, int k_partition, int k_partition_count) {
    OutputOp op(params);
    op.set_k_partition(k_partition, k_partition_count);
    return op;
  }
};

// LinearCombinationRelu marks the slices before the last with a NaN threshold, meant to make
// its ReLU a no-op; but that ReLU takes a NaN-propagating maximum, so every partial sum would
// become NaN. Those slices get the identity of the maximum, -inf, instead.
template <typename ElementOutput, int Count, typename ElementAccumulator, typename ElementCompute,
          ScaleType::Kind Scale, FloatRoundStyle Round>
struct SerialSplitKOutputOp<
    LinearCombinationRelu<ElementOutput, Count, ElementAccumulator, ElementCompute, Scale, Round>> {
  using Op = LinearCombinationRelu<ElementOutput, Count, ElementAccumulator, ElementCompute, Scale, Round>;

  CUTLASS_HOST_DEVICE
  static Op make(typename Op::Params params, int k_partition, int k_partition_count) {
    if (k_partition) {
      // The partial result in D is added whole, as set_k_partition does.
      params.beta = ElementCompute(1);
      params.beta_ptr = nullptr;
    }
    if (k_partition != k_partition_count - 1) {
      params.threshold = platform::identity_for_maximum<ElementCompute>();
    }
    return Op(params);
  }
};

}  // namespace thread
}  // namespace epilogue
}  // namespace cutlass
