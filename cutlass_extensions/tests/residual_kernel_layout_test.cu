// The fused residual kernels' composition and parameter block, checked at compile time for all
// fifteen configurations of both widths, and the parameter values the block derives from a
// launcher's record.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"

#include "cutlass_extensions/gemm/kernel/mixed_gemm_kernel_type.h"
#include "cutlass_extensions/gemm/kernel/mixed_gemm_residual_kernel_type.h"

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::gemm::GemmShape;
namespace thread = cutlass::epilogue::thread;

template <template <typename> class Activation, template <typename> class BinaryOp, template <typename> class UnaryOp>
using ResidualOp =
    thread::LinearCombinationResidualBlock<half_t, float, float, half_t, 8, Activation, BinaryOp, UnaryOp>;
using DefaultOp = ResidualOp<thread::Identity, cutlass::plus, thread::Identity>;

template <typename Weight, typename Arch, int M, int Stages, typename Op = DefaultOp>
using Kernel = typename cutlass::gemm::kernel::MixedGemmResidualKernelType<half_t, Weight, Arch, GemmShape<M, 128, 64>,
                                                                           GemmShape<M, 32, 64>, Op, Stages>::type;
template <typename Weight, typename Arch, int M, int Stages>
using PlainKernel =
    typename cutlass::gemm::kernel::MixedGemmKernelType<half_t, Weight, Arch, quorvane::EpilogueOpNoBias,
                                                        GemmShape<M, 128, 64>, GemmShape<M, 32, 64>, Stages>::type;

// The parameter block as CUTLASS 4.2 lays it out: iterator parameters of 32 (mainloop) and 64
// (epilogue) bytes, the residual block's parameters alpha, beta and two pointers in 24 bytes.
template <typename K>
constexpr bool params_layout_matches() {
  using P = typename K::Params;
  static_assert(sizeof(typename K::EpilogueOutputOp::Params) == 24, "output-operation parameters");
  static_assert(offsetof(P, problem_size) == 0 && offsetof(P, grid_tiled_shape) == 12, "problem and grid");
  static_assert(offsetof(P, swizzle_log_tile) == 24, "swizzle log tile");
  static_assert(offsetof(P, params_A) == 32 && sizeof(P::params_A) == 32, "A iterator parameters");
  static_assert(offsetof(P, params_B) == 64 && sizeof(P::params_B) == 32, "B iterator parameters");
  static_assert(offsetof(P, params_scale) == 96 && sizeof(P::params_scale) == 32, "scale iterator parameters");
  static_assert(offsetof(P, params_C) == 128 && sizeof(P::params_C) == 64, "residual iterator parameters");
  static_assert(offsetof(P, params_D) == 192 && sizeof(P::params_D) == 64, "output iterator parameters");
  static_assert(offsetof(P, params_Tensor) == 256 && sizeof(P::params_Tensor) == 64, "tensor iterator parameters");
  static_assert(offsetof(P, output_op) == 320, "output-operation parameters");
  static_assert(offsetof(P, batch_count) == 344 && offsetof(P, gemm_k_size) == 348, "batch count, K slice");
  static_assert(offsetof(P, ptr_A) == 352 && offsetof(P, ptr_B) == 360, "A, B");
  static_assert(offsetof(P, ptr_C) == 368 && offsetof(P, ptr_scale) == 376, "residual before the scales");
  static_assert(offsetof(P, ptr_D) == 384 && offsetof(P, ptr_Vector) == 392, "output, bias row");
  static_assert(offsetof(P, ld_vector) == 400 && offsetof(P, ptr_Tensor) == 408, "bias stride, tensor");
  static_assert(offsetof(P, batch_stride_A) == 416 && offsetof(P, batch_stride_Tensor) == 456, "batch strides");
  static_assert(offsetof(P, gather_A_indices) == 464 && offsetof(P, gather_B_indices) == 472 &&
                    offsetof(P, scatter_D_indices) == 480,
                "index pointers");
  static_assert(sizeof(P) == 488, "parameter block size");
  return true;
}

template <typename Epilogue>
struct BroadcastEpilogueArgs;
template <typename Shape, typename WarpMma, int PartitionsK, typename OutputIt, typename TensorIt, typename Vector,
          typename AccumIt, typename WarpIt, typename SharedIt, typename OutputOp, typename Padding, int Fragments,
          int Unroll, bool SingleSource>
struct BroadcastEpilogueArgs<
    cutlass::epilogue::threadblock::EpilogueWithBroadcast<Shape, WarpMma, PartitionsK, OutputIt, TensorIt, Vector,
                                                          AccumIt, WarpIt, SharedIt, OutputOp, Padding, Fragments,
                                                          Unroll, SingleSource>> {
  static int const kPartitionsK = PartitionsK;
  static int const kFragments = Fragments;
  static int const kUnroll = Unroll;
  static bool const kSameIterators = std::is_same<OutputIt, TensorIt>::value;
  static bool const kHalfVector = std::is_same<Vector, half_t>::value;
  using PaddingShape = Padding;
};

template <typename Plain>
struct PlainEpilogueArgs;
template <typename Shape, typename WarpMma, int PartitionsK, typename OutputIt, typename AccumIt, typename WarpIt,
          typename SharedIt, typename OutputOp, typename Padding, int Fragments, int Unroll>
struct PlainEpilogueArgs<cutlass::epilogue::threadblock::Epilogue<Shape, WarpMma, PartitionsK, OutputIt, AccumIt,
                                                                  WarpIt, SharedIt, OutputOp, Padding, Fragments,
                                                                  Unroll>> {
  using OutputIterator = OutputIt;
  using AccumulatorIterator = AccumIt;
  using WarpTileIterator = WarpIt;
  using SharedLoadIterator = SharedIt;
  using PaddingShape = Padding;
  static int const kFragments = Fragments;
};

// Against the plain kernel of the same configuration: the same mainloop, the same epilogue
// iterators, padding and fragments; 128 threads; one partition; no unrolled epilogue loop; the
// eight output operations build the same block and need the same shared memory.
template <typename Weight, typename Arch, int M, int Stages, int kSharedBytes, int kPaddingColumns>
constexpr bool instance_matches() {
  using K = Kernel<Weight, Arch, M, Stages>;
  using P = PlainKernel<Weight, Arch, M, Stages>;
  using E = BroadcastEpilogueArgs<typename K::Epilogue>;
  using PE = PlainEpilogueArgs<typename P::Epilogue>;
  static_assert(params_layout_matches<K>(), "");
  static_assert(std::is_same<typename K::Mma, typename P::Mma>::value, "the plain kernel's mainloop");
  static_assert(sizeof(typename K::SharedStorage) == kSharedBytes, "shared storage");
  static_assert(sizeof(typename K::SharedStorage) == sizeof(typename P::SharedStorage), "as the plain kernel");
  static_assert(sizeof(typename K::SharedStorage) == sizeof(typename K::Mma::SharedStorage), "the mainloop's");
  static_assert(K::kThreadCount == 128, "128 threads");
  static_assert(std::is_same<typename K::Epilogue::OutputTileIterator, typename PE::OutputIterator>::value &&
                    std::is_same<typename K::Epilogue::AccumulatorFragmentIterator,
                                 typename PE::AccumulatorIterator>::value &&
                    std::is_same<typename K::Epilogue::WarpTileIterator, typename PE::WarpTileIterator>::value &&
                    std::is_same<typename K::Epilogue::SharedLoadIterator, typename PE::SharedLoadIterator>::value &&
                    std::is_same<typename E::PaddingShape, typename PE::PaddingShape>::value &&
                    E::kFragments == PE::kFragments,
                "the plain epilogue's iterators, padding and fragments");
  static_assert(E::kPartitionsK == 1 && E::kUnroll == 0 && E::kSameIterators && E::kHalfVector, "epilogue");
  static_assert(E::PaddingShape::kRow == 0 && E::PaddingShape::kColumn == kPaddingColumns, "padding");
  static_assert(E::kFragments == (std::is_same<Arch, cutlass::arch::Sm70>::value ? 1 : 2), "fragments");
  using Silu = Kernel<Weight, Arch, M, Stages, ResidualOp<thread::SiLu, cutlass::multiplies, thread::ReLu>>;
  static_assert(params_layout_matches<Silu>() && sizeof(typename Silu::SharedStorage) == kSharedBytes, "any op");
  return true;
}

// arch tag, CTA rows, stages, shared memory for 8-bit and 4-bit weights, epilogue padding.
#define QV_RESIDUAL_CONFIGS(X)      \
  X(Sm70, 32, 2, 41216, 41216, 2)   \
  X(Sm70, 64, 2, 49408, 49408, 2)   \
  X(Sm70, 128, 2, 65792, 65792, 2)  \
  X(Sm75, 32, 2, 24832, 16640, 8)   \
  X(Sm75, 64, 2, 33024, 24832, 8)   \
  X(Sm75, 128, 2, 49408, 41216, 8)  \
  X(Sm80, 32, 2, 24832, 16640, 8)   \
  X(Sm80, 32, 3, 37120, 24832, 8)   \
  X(Sm80, 32, 4, 49408, 33024, 8)   \
  X(Sm80, 64, 2, 33024, 24832, 8)   \
  X(Sm80, 64, 3, 49408, 37120, 8)   \
  X(Sm80, 64, 4, 65792, 49408, 8)   \
  X(Sm80, 128, 2, 49408, 41216, 8)  \
  X(Sm80, 128, 3, 73984, 61696, 8)  \
  X(Sm80, 128, 4, 98560, 82176, 8)

#define QV_CHECK_RESIDUAL_INSTANCE(ARCH, M, S, BYTES8, BYTES4, PAD)                                        \
  static_assert(instance_matches<uint8_t, cutlass::arch::ARCH, M, S, BYTES8, PAD>(), "8-bit " #ARCH " " #M); \
  static_assert(instance_matches<uint4b_t, cutlass::arch::ARCH, M, S, BYTES4, PAD>(), "4-bit " #ARCH " " #M);
QV_RESIDUAL_CONFIGS(QV_CHECK_RESIDUAL_INSTANCE)

// Iterator parameters as {multiple of the leading dimension, constant} pairs.
struct Linear {
  int64_t times_ld;
  int64_t plus;
};

template <typename P>
int64_t const* words(P const& p) {
  return reinterpret_cast<int64_t const*>(&p);
}

template <typename K>
void check_iterators(int lda, int ldb, int ldc, Linear const (&a)[4], Linear const (&b)[4], int64_t const (&c)[8]) {
  typename K::Arguments args;
  args.lda = lda;
  args.ldb = ldb;
  args.ldc = ldc;
  args.ldd = ldc;
  args.ld_tensor = 0;
  args.ld_vector = -3;
  typename K::Params const p(args, {1, 1, 1}, 64);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(words(p.params_A)[i], a[i].times_ld * lda + a[i].plus) << "A " << i;
    EXPECT_EQ(words(p.params_B)[i], b[i].times_ld * ldb + b[i].plus) << "B " << i;
    EXPECT_EQ(words(p.params_scale)[i], 0) << "scales " << i;
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(words(p.params_C)[i], c[i] * ldc) << "residual " << i;
    EXPECT_EQ(words(p.params_D)[i], c[i] * ldc) << "output " << i;
    EXPECT_EQ(words(p.params_Tensor)[i], 0) << "tensor " << i;
  }
  EXPECT_EQ(p.ld_vector, -3) << "sign-extended";
}

TEST(ResidualKernelParams, IteratorParametersPerArchitectureFamily) {
  // Leading dimensions of the launchers' records for k = 4096, n = 3072; B in elements of its type.
  {
    SCOPED_TRACE("8-bit Sm80, 32 rows");
    check_iterators<Kernel<uint8_t, cutlass::arch::Sm80, 32, 3>>(
        4096, 8192, 3072, {{1, 0}, {8, 0}, {-8, 128}, {0, 128}}, {{1, 0}, {4, 0}, {-12, 128}, {0, 128}},
        {2, 4, 2, 2, 16, 0, 64, 16});
  }
  {
    SCOPED_TRACE("8-bit Sm75, 128 rows");
    check_iterators<Kernel<uint8_t, cutlass::arch::Sm75, 128, 2>>(
        4096, 8192, 3072, {{1, 0}, {8, 0}, {-56, 128}, {0, 128}}, {{1, 0}, {4, 0}, {-12, 128}, {0, 128}},
        {2, 4, 2, 2, 16, 0, 256, 16});
  }
  {
    SCOPED_TRACE("8-bit Sm70, 64 rows");
    check_iterators<Kernel<uint8_t, cutlass::arch::Sm70, 64, 2>>(
        4096, 3072, 3072, {{1, 0}, {16, 0}, {-16, 128}, {0, 128}}, {{1, 0}, {4, 0}, {52, 0}, {64, 0}},
        {2, 4, -2, -2, 8, 48, 128, 32});
  }
  {
    SCOPED_TRACE("4-bit Sm80, 64 rows");
    check_iterators<Kernel<uint4b_t, cutlass::arch::Sm80, 64, 4>>(
        4096, 4 * 4096, 3072, {{1, 0}, {8, 0}, {-24, 128}, {0, 128}}, {{1, 0}, {2, 0}, {-2, 128}, {0, 128}},
        {2, 4, 2, 2, 16, 0, 128, 16});
  }
  {
    SCOPED_TRACE("4-bit Sm70, 128 rows");
    check_iterators<Kernel<uint4b_t, cutlass::arch::Sm70, 128, 2>>(
        4096, 3072, 3072, {{1, 0}, {16, 0}, {-48, 128}, {0, 128}}, {{1, 0}, {2, 0}, {26, 0}, {32, 0}},
        {2, 4, -2, -2, 8, 48, 256, 32});
  }
}

}  // namespace
