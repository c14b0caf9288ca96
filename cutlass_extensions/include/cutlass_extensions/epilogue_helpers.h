/*
 * Maps an epilogue tag to a CUTLASS output operation at compile time, by partial specialization on
 * the tag alone; nothing here runs. All the operations compute in the accumulator's own type and
 * differ in how they treat the C source and in what follows the sum. The version without bias
 * keeps a scale on C, while the bias versions add C unscaled and then apply nothing, a ReLU, a
 * GELU or a SiLU.
 */
#pragma once

// The output operation of each epilogue tag:
// EpilogueOutputOp<Element, kElementsPerAccess, ElementAccumulator, Tag>::Op is that operation,
// kIterationsUnroll whether the threadblock epilogue unrolls its loop over output iterations
// with it (the costly activations keep the loop rolled), and kParamsBytes the size of its
// parameters in the installed CUTLASS, which the kernel parameter block embeds.

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_generic.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass_extensions/epilogue/thread/qv_gelu.h"
#include "cutlass_extensions/epilogue_tags.h"

namespace quorvane {

// Declared but left undefined, so a tag without a specialization below stops the build at the
// first use of its Op.
template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator, typename EpilogueTag>
struct EpilogueOutputOp;

// ScaleType::Default keeps both factors, so the result is alpha * accumulator + beta * C.
template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpNoBias> {
  using Op = cutlass::epilogue::thread::LinearCombination<ElementType, ElementsPerVectorAccess, ElementAccumulator,
                                                          ElementAccumulator,
                                                          cutlass::epilogue::thread::ScaleType::Default>;
  static int const kIterationsUnroll = 1;
  // A literal rather than a sizeof: it has to change whenever the layout of Op::Params does.
  static int const kParamsBytes = 40;
};

// NoBetaScaling takes beta as one, giving alpha * accumulator + C, so the bias must arrive already
// in its final scale.
template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBias> {
  using Op = cutlass::epilogue::thread::LinearCombination<ElementType, ElementsPerVectorAccess, ElementAccumulator,
                                                          ElementAccumulator,
                                                          cutlass::epilogue::thread::ScaleType::NoBetaScaling>;
  static int const kIterationsUnroll = 1;
  static int const kParamsBytes = 40;
};

// This Op is the type SerialSplitKOutputOp specializes on; with a different ReLU operation here,
// the slices before the last would no longer get their -inf threshold from it.
template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasReLU> {
  using Op = cutlass::epilogue::thread::LinearCombinationRelu<ElementType, ElementsPerVectorAccess, ElementAccumulator,
                                                              ElementAccumulator,
                                                              cutlass::epilogue::thread::ScaleType::NoBetaScaling>;
  static int const kIterationsUnroll = 1;
  static int const kParamsBytes = 32;
};

// The closing true is CUTLASS's flag for a heavy activation; the rounding style is spelled out
// only because it comes before that flag. It says the same as the 0 in kIterationsUnroll, so the
// two should change together.
template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasQvGelu> {
  using Op = cutlass::epilogue::thread::LinearCombinationGeneric<
      cutlass::epilogue::thread::GELU_taylor_fixed, ElementType, ElementsPerVectorAccess, ElementAccumulator,
      ElementAccumulator, cutlass::epilogue::thread::ScaleType::NoBetaScaling, cutlass::FloatRoundStyle::round_to_nearest,
      true>;
  static int const kIterationsUnroll = 0;
  static int const kParamsBytes = 24;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasSilu> {
  using Op = cutlass::epilogue::thread::LinearCombinationGeneric<
      cutlass::epilogue::thread::SiLu, ElementType, ElementsPerVectorAccess, ElementAccumulator, ElementAccumulator,
      cutlass::epilogue::thread::ScaleType::NoBetaScaling, cutlass::FloatRoundStyle::round_to_nearest, true>;
  static int const kIterationsUnroll = 0;
  static int const kParamsBytes = 24;
};

}  // namespace quorvane
