#pragma once

// The output operation of each epilogue tag:
// EpilogueOutputOp<Element, kElementsPerAccess, ElementAccumulator, Tag>::Op is that operation.

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_generic.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass_extensions/epilogue/thread/qv_gelu.h"
#include "cutlass_extensions/epilogue_tags.h"

namespace quorvane {

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator, typename EpilogueTag>
struct EpilogueOutputOp;

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpNoBias> {
  using Op = cutlass::epilogue::thread::LinearCombination<ElementType, ElementsPerVectorAccess, ElementAccumulator,
                                                          ElementAccumulator,
                                                          cutlass::epilogue::thread::ScaleType::Default>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBias> {
  using Op = cutlass::epilogue::thread::LinearCombination<ElementType, ElementsPerVectorAccess, ElementAccumulator,
                                                          ElementAccumulator,
                                                          cutlass::epilogue::thread::ScaleType::NoBetaScaling>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasReLU> {
  using Op = cutlass::epilogue::thread::LinearCombinationRelu<ElementType, ElementsPerVectorAccess, ElementAccumulator,
                                                              ElementAccumulator,
                                                              cutlass::epilogue::thread::ScaleType::NoBetaScaling>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasQvGelu> {
  using Op = cutlass::epilogue::thread::LinearCombinationGeneric<
      cutlass::epilogue::thread::GELU_taylor_fixed, ElementType, ElementsPerVectorAccess, ElementAccumulator,
      ElementAccumulator, cutlass::epilogue::thread::ScaleType::NoBetaScaling, cutlass::FloatRoundStyle::round_to_nearest,
      true>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasSilu> {
  using Op = cutlass::epilogue::thread::LinearCombinationGeneric<
      cutlass::epilogue::thread::SiLu, ElementType, ElementsPerVectorAccess, ElementAccumulator, ElementAccumulator,
      cutlass::epilogue::thread::ScaleType::NoBetaScaling, cutlass::FloatRoundStyle::round_to_nearest, true>;
};

}  // namespace quorvane
