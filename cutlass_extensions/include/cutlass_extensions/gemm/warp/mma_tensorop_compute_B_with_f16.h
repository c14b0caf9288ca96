#pragma once

// Warp-level tensor-core GEMM whose B operand stays 8-bit or 4-bit in shared memory. B is
// loaded in K steps wider than the instruction's (16 for 8-bit, 32 for 4-bit weights: one
// 16-byte row of the crosswise layout per column), converted to fp16 and scaled per column
// in registers, and then fed to the fp16 instruction in one or more K steps.

#include "cutlass/array.h"
#include "cutlass/arch/mma.h"
#include "cutlass/cutlass.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator.h"
#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator_sm80.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace warp {

template <
    /// Warp tile (concept: GemmShape)
    typename Shape_,
    /// A element and its shared-memory layout
    typename ElementA_, typename LayoutA_,
    /// B element as stored in shared memory (uint8_t or uint4b_t) and its layout
    typename ElementB_, typename LayoutB_,
    /// Accumulator element and layout
    typename ElementC_, typename LayoutC_,
    /// fp16 x fp16 instruction policy (concept: MmaTensorOpPolicy)
    typename Policy_,
    /// Shape of one B load step from shared memory (concept: GemmShape)
    typename SharedMemoryInstructionShape_,
    int PartitionsK_ = 1>
class MmaTensorOpComputeBWithF16 {
 public:
  using Shape = Shape_;
  using ElementA = ElementA_;
  using LayoutA = LayoutA_;
  using ElementB = ElementB_;
  using LayoutB = LayoutB_;
  using ElementC = ElementC_;
  using LayoutC = LayoutC_;
  using Policy = Policy_;
  using SharedMemoryInstructionShape = SharedMemoryInstructionShape_;

  using ArchMmaOperator = typename Policy::Operator;
  using MathOperator = typename ArchMmaOperator::Operator;
  using ArchTag = typename ArchMmaOperator::ArchTag;
  using OperatorClass = arch::OpClassTensorOp;
  using InstructionShape = typename ArchMmaOperator::Shape;

  static_assert(platform::is_same<typename ArchMmaOperator::ElementA, half_t>::value &&
                    platform::is_same<typename ArchMmaOperator::ElementB, half_t>::value,
                "B is computed in fp16");
  static_assert(SharedMemoryInstructionShape::kK % InstructionShape::kK == 0,
                "a B load step covers whole instruction K steps");

  static ComplexTransform const kTransformA = ComplexTransform::kNone;
  static ComplexTransform const kTransformB = ComplexTransform::kNone;
  static int const kThreadCount = 32;
  static int const kPartitionsK = PartitionsK_;

  /// Instruction K steps fed by one converted B load.
  static int const kExpansionFactor = SharedMemoryInstructionShape::kK / InstructionShape::kK;

  /// Turing's instruction visits the warp tile column by column, Ampere's row by row. The order
  /// follows the instruction's architecture rather than the compiling pass: the kernel computes
  /// only in its own family's images, and the host then runs the loop those images run.
  static bool const kVerticalVisit = ArchTag::kMinComputeCapability < 80;

  using IteratorA =
      MmaTensorOpMultiplicandTileIterator<MatrixShape<Shape::kM, Shape::kK>, Operand::kA, ElementA, LayoutA,
                                          MatrixShape<InstructionShape::kM, InstructionShape::kK>,
                                          Policy::OpDelta::kRow, kThreadCount, kPartitionsK>;
  using FragmentA = typename IteratorA::Fragment;
  using TransformedFragmentA = Array<half_t, FragmentA::kElements>;

  using IteratorB =
      MmaTensorOpMultiplicandTileIterator<MatrixShape<Shape::kK, Shape::kN>, Operand::kB, ElementB, LayoutB,
                                          MatrixShape<SharedMemoryInstructionShape::kK, InstructionShape::kN>,
                                          Policy::OpDelta::kRow, kThreadCount, kPartitionsK>;
  /// Raw weights of one load step.
  using FragmentB = typename IteratorB::Fragment;
  /// The same weights converted and scaled.
  using TransformedFragmentB = Array<half_t, FragmentB::kElements>;

  using IteratorC = MmaTensorOpAccumulatorTileIterator<MatrixShape<Shape::kM, Shape::kN>, ElementC, LayoutC,
                                                       InstructionShape, typename Policy::OpDelta>;
  using FragmentC = typename IteratorC::Fragment;

  using MmaIterations = MatrixShape<Shape::kM / InstructionShape::kM, Shape::kN / InstructionShape::kN>;

  /// Converted B values per instruction column tile (N = 8) and load step.
  static int const kBElementsPerColumnTile = TransformedFragmentB::kElements / MmaIterations::kColumn;

  /// One scale per instruction column tile: lane l owns column 8 * j + l / 4 of tile j.
  using FragmentScale = Array<half_t, MmaIterations::kColumn>;

  using Converter = FastInterleavedAndBiasedNumericArrayConverter<half_t, ElementB, FragmentB::kElements>;

  ArchMmaOperator mma;

  CUTLASS_DEVICE
  MmaTensorOpComputeBWithF16() {}

  /// Shared-memory offset of the first of this lane's scales, relative to the warp's first column.
  CUTLASS_HOST_DEVICE
  static int scale_column(int lane_idx, int column_tile) { return column_tile * InstructionShape::kN + lane_idx / 4; }

  /// Turns one raw B load step into scaled fp16 values.
  CUTLASS_DEVICE
  void dequantize(TransformedFragmentB& dst, FragmentB const& src, FragmentScale const& scales) const {
    dst = Converter::convert(src);
    using Chunk = Array<half_t, kBElementsPerColumnTile>;
    Chunk* chunks = reinterpret_cast<Chunk*>(&dst);
    multiplies<Chunk> mul;
    CUTLASS_PRAGMA_UNROLL
    for (int n = 0; n < MmaIterations::kColumn; ++n) {
      chunks[n] = mul(chunks[n], scales[n]);
    }
  }

  /// D = A * B + C for instruction K step `warp_tileB_k_offset` of the converted load step B.
  CUTLASS_DEVICE
  void operator()(FragmentC& D, TransformedFragmentA const& A, TransformedFragmentB const& B, FragmentC const& C,
                  int warp_tileB_k_offset) const {
    using MmaOperandA = typename ArchMmaOperator::FragmentA;
    using MmaOperandB = typename ArchMmaOperator::FragmentB;
    using MmaOperandC = typename ArchMmaOperator::FragmentC;

    static_assert(kBElementsPerColumnTile == kExpansionFactor * MmaOperandB::kElements,
                  "a load step holds kExpansionFactor instruction operands per column tile");

    D = C;

    MmaOperandA const* ptr_A = reinterpret_cast<MmaOperandA const*>(&A);
    MmaOperandC* ptr_D = reinterpret_cast<MmaOperandC*>(&D);

    // Column tile n keeps its K steps one after another.
    MmaOperandB const* ptr_B = reinterpret_cast<MmaOperandB const*>(&B) + warp_tileB_k_offset;

    if (kVerticalVisit) {
      CUTLASS_PRAGMA_UNROLL
      for (int n = 0; n < MmaIterations::kColumn; ++n) {
        CUTLASS_PRAGMA_UNROLL
        for (int m = 0; m < MmaIterations::kRow; ++m) {
          int m_serpentine = ((n % 2) ? (MmaIterations::kRow - 1 - m) : m);
          mma(ptr_D[m_serpentine + n * MmaIterations::kRow], ptr_A[m_serpentine], ptr_B[n * kExpansionFactor],
              ptr_D[m_serpentine + n * MmaIterations::kRow]);
        }
      }
    } else {
      CUTLASS_PRAGMA_UNROLL
      for (int m = 0; m < MmaIterations::kRow; ++m) {
        CUTLASS_PRAGMA_UNROLL
        for (int n = 0; n < MmaIterations::kColumn; ++n) {
          int n_serpentine = ((m % 2) ? (MmaIterations::kColumn - 1 - n) : n);
          mma(ptr_D[m + n_serpentine * MmaIterations::kRow], ptr_A[m], ptr_B[n_serpentine * kExpansionFactor],
              ptr_D[m + n_serpentine * MmaIterations::kRow]);
        }
      }
    }
  }
};

}  // namespace warp
}  // namespace gemm
}  // namespace cutlass
