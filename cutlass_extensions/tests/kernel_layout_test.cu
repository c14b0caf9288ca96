// Shared storage and parameter-block layout of the mixed GEMM kernels, checked at compile time
// for all 30 no-bias instances, and the iterator parameters they derive from leading dimensions.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "cutlass_extensions/gemm/kernel/mixed_gemm_kernel_type.h"

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::gemm::GemmShape;

template <typename Weight, typename Arch, int M, int Stages, typename Tag = quorvane::EpilogueOpNoBias>
using Kernel = typename cutlass::gemm::kernel::MixedGemmKernelType<half_t, Weight, Arch, Tag, GemmShape<M, 128, 64>,
                                                                   GemmShape<M, 32, 64>, Stages>::type;

// arch tag, CTA rows, stages, dynamic shared memory for 8-bit and 4-bit weights.
#define QV_MIXED_GEMM_CONFIGS(X)    \
  X(Sm70, 32, 2, 41216, 41216)      \
  X(Sm70, 64, 2, 49408, 49408)      \
  X(Sm70, 128, 2, 65792, 65792)     \
  X(Sm75, 32, 2, 24832, 16640)      \
  X(Sm75, 64, 2, 33024, 24832)      \
  X(Sm75, 128, 2, 49408, 41216)     \
  X(Sm80, 32, 2, 24832, 16640)      \
  X(Sm80, 32, 3, 37120, 24832)      \
  X(Sm80, 32, 4, 49408, 33024)      \
  X(Sm80, 64, 2, 33024, 24832)      \
  X(Sm80, 64, 3, 49408, 37120)      \
  X(Sm80, 64, 4, 65792, 49408)      \
  X(Sm80, 128, 2, 49408, 41216)     \
  X(Sm80, 128, 3, 73984, 61696)     \
  X(Sm80, 128, 4, 98560, 82176)

// Offsets of the parameter block after the output-operation parameters, which start at 336
// and whose size comes from CUTLASS.
template <typename K, std::size_t kOutputOpBytes>
constexpr bool params_layout_matches() {
  using P = typename K::Params;
  static_assert(sizeof(typename K::EpilogueOutputOp::Params) == kOutputOpBytes, "output-operation parameters");
  static_assert(offsetof(P, problem_size) == 0, "problem size");
  static_assert(offsetof(P, grid_tiled_shape) == 12, "grid");
  static_assert(offsetof(P, swizzle_log_tile) == 24, "swizzle log tile");
  static_assert(offsetof(P, params_A) == 32 && sizeof(P::params_A) == 32, "A iterator parameters");
  static_assert(offsetof(P, ref_A) == 64 && sizeof(P::ref_A) == 16, "A");
  static_assert(offsetof(P, params_B) == 80 && sizeof(P::params_B) == 32, "B iterator parameters");
  static_assert(offsetof(P, ref_B) == 112 && sizeof(P::ref_B) == 16, "B");
  static_assert(offsetof(P, params_scale) == 128 && sizeof(P::params_scale) == 32, "scale iterator parameters");
  static_assert(offsetof(P, ref_scale) == 160 && sizeof(P::ref_scale) == 16, "scales");
  static_assert(offsetof(P, params_C) == 176 && sizeof(P::params_C) == 64, "C iterator parameters");
  static_assert(offsetof(P, ref_C) == 240 && sizeof(P::ref_C) == 16, "C");
  static_assert(offsetof(P, params_D) == 256 && sizeof(P::params_D) == 64, "D iterator parameters");
  static_assert(offsetof(P, ref_D) == 320 && sizeof(P::ref_D) == 16, "D");
  static_assert(offsetof(P, output_op) == 336, "output-operation parameters");
  static_assert(offsetof(P, semaphore) == 336 + kOutputOpBytes, "semaphore");
  static_assert(offsetof(P, gemm_k_size) == 344 + kOutputOpBytes, "K slice size");
  static_assert(offsetof(P, gather_A_indices) == 352 + kOutputOpBytes, "first index pointer");
  static_assert(offsetof(P, gather_B_indices) == 360 + kOutputOpBytes, "second index pointer");
  static_assert(offsetof(P, scatter_D_indices) == 368 + kOutputOpBytes, "third index pointer");
  static_assert(sizeof(P) == 376 + kOutputOpBytes, "parameter block size");
  return true;
}

// CUTLASS 4.2's LinearCombination parameters carry two pointer arrays besides alpha, beta and
// the two scalar pointers: 40 bytes, so its blocks are 416 bytes. ReLU: 32 bytes (408),
// LinearCombinationGeneric: 24 bytes (400).
constexpr std::size_t kLinearCombinationBytes = 40;
constexpr std::size_t kReluBytes = 32;
constexpr std::size_t kGenericBytes = 24;

#define QV_CHECK_INSTANCE(ARCH, M, S, BYTES8, BYTES4)                                                        \
  static_assert(sizeof(Kernel<uint8_t, cutlass::arch::ARCH, M, S>::SharedStorage) == BYTES8,                 \
                "8-bit shared storage " #ARCH " " #M " " #S);                                                \
  static_assert(sizeof(Kernel<uint4b_t, cutlass::arch::ARCH, M, S>::SharedStorage) == BYTES4,                \
                "4-bit shared storage " #ARCH " " #M " " #S);                                                \
  static_assert(Kernel<uint8_t, cutlass::arch::ARCH, M, S>::kThreadCount == 128, "128 threads");            \
  static_assert(Kernel<uint4b_t, cutlass::arch::ARCH, M, S>::kThreadCount == 128, "128 threads");           \
  static_assert(params_layout_matches<Kernel<uint8_t, cutlass::arch::ARCH, M, S>, kLinearCombinationBytes>(), \
                "");                                                                                         \
  static_assert(params_layout_matches<Kernel<uint4b_t, cutlass::arch::ARCH, M, S>, kLinearCombinationBytes>(), "");

QV_MIXED_GEMM_CONFIGS(QV_CHECK_INSTANCE)

// The bias tags change only the output-operation parameters (and not the shared storage).
template <typename Arch, int M, int S, std::size_t kBytes>
constexpr bool bias_tags_match() {
  static_assert(params_layout_matches<Kernel<uint8_t, Arch, M, S, quorvane::EpilogueOpBias>, kLinearCombinationBytes>(), "");
  static_assert(params_layout_matches<Kernel<uint8_t, Arch, M, S, quorvane::EpilogueOpBiasReLU>, kReluBytes>(), "");
  static_assert(params_layout_matches<Kernel<uint4b_t, Arch, M, S, quorvane::EpilogueOpBiasQvGelu>, kGenericBytes>(), "");
  static_assert(params_layout_matches<Kernel<uint4b_t, Arch, M, S, quorvane::EpilogueOpBiasSilu>, kGenericBytes>(), "");
  static_assert(sizeof(typename Kernel<uint8_t, Arch, M, S, quorvane::EpilogueOpBiasSilu>::SharedStorage) == kBytes, "");
  return true;
}
static_assert(bias_tags_match<cutlass::arch::Sm70, 128, 2, 65792>(), "");
static_assert(bias_tags_match<cutlass::arch::Sm75, 64, 2, 33024>(), "");
static_assert(bias_tags_match<cutlass::arch::Sm80, 128, 4, 98560>(), "");

// Output operations of the epilogue tags, and the epilogue's iteration unroll (0 for the costly
// LinearCombinationGeneric functors, 1 otherwise).
template <typename Epilogue>
struct EpilogueUnroll;
template <typename Shape, typename WarpMma, int PartitionsK, typename OutputIt, typename AccumIt, typename WarpIt,
          typename SharedIt, typename OutputOp, typename Padding, int Fragments, int Unroll>
struct EpilogueUnroll<cutlass::epilogue::threadblock::Epilogue<Shape, WarpMma, PartitionsK, OutputIt, AccumIt, WarpIt,
                                                               SharedIt, OutputOp, Padding, Fragments, Unroll>> {
  static int const value = Unroll;
};

template <typename Tag>
using TagOp = typename quorvane::EpilogueOutputOp<half_t, 8, float, Tag>::Op;
namespace thread = cutlass::epilogue::thread;
static_assert(std::is_same<TagOp<quorvane::EpilogueOpNoBias>,
                           thread::LinearCombination<half_t, 8, float, float, thread::ScaleType::Default,
                                                     cutlass::FloatRoundStyle::round_to_nearest>>::value, "");
static_assert(std::is_same<TagOp<quorvane::EpilogueOpBias>,
                           thread::LinearCombination<half_t, 8, float, float, thread::ScaleType::NoBetaScaling,
                                                     cutlass::FloatRoundStyle::round_to_nearest>>::value, "");
static_assert(std::is_same<TagOp<quorvane::EpilogueOpBiasReLU>,
                           thread::LinearCombinationRelu<half_t, 8, float, float, thread::ScaleType::NoBetaScaling,
                                                         cutlass::FloatRoundStyle::round_to_nearest>>::value, "");
static_assert(std::is_same<TagOp<quorvane::EpilogueOpBiasQvGelu>,
                           thread::LinearCombinationGeneric<thread::GELU_taylor_fixed, half_t, 8, float, float,
                                                            thread::ScaleType::NoBetaScaling,
                                                            cutlass::FloatRoundStyle::round_to_nearest, true>>::value,
              "");
static_assert(std::is_same<TagOp<quorvane::EpilogueOpBiasSilu>,
                           thread::LinearCombinationGeneric<thread::SiLu, half_t, 8, float, float,
                                                            thread::ScaleType::NoBetaScaling,
                                                            cutlass::FloatRoundStyle::round_to_nearest, true>>::value,
              "");
static_assert(EpilogueUnroll<Kernel<uint8_t, cutlass::arch::Sm80, 64, 3>::Epilogue>::value == 1, "");
static_assert(EpilogueUnroll<Kernel<uint8_t, cutlass::arch::Sm70, 64, 2, quorvane::EpilogueOpBiasReLU>::Epilogue>::value == 1, "");
static_assert(EpilogueUnroll<Kernel<uint4b_t, cutlass::arch::Sm75, 32, 2, quorvane::EpilogueOpBiasQvGelu>::Epilogue>::value == 0, "");
static_assert(EpilogueUnroll<Kernel<uint8_t, cutlass::arch::Sm80, 128, 4, quorvane::EpilogueOpBiasSilu>::Epilogue>::value == 0, "");
static_assert(Kernel<uint8_t, cutlass::arch::Sm80, 64, 3>::kAlignmentC == 8, "D and C move 16 bytes at a time");

template <typename K>
typename K::Params make_params(int64_t lda, int64_t ldb, int64_t lds, int64_t ldc, int64_t ldd) {
  typename K::Arguments args(cutlass::gemm::GemmUniversalMode::kGemm, {100, 300, 640}, {nullptr, lda}, {nullptr, ldb},
                             {nullptr, lds}, {nullptr, ldc}, {nullptr, ldd}, 1,
                             typename K::EpilogueOutputOp::Params(1.0f, 0.0f), nullptr, nullptr, nullptr, 0);
  return typename K::Params(args, {1, 1, 1}, 640, nullptr);
}

template <int kCount>
void expect_int64s(void const* block, std::size_t offset, std::array<int64_t, kCount> const& expected,
                   char const* what) {
  std::array<int64_t, kCount> actual;
  std::memcpy(actual.data(), static_cast<char const*>(block) + offset, sizeof(actual));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(actual[i], expected[i]) << what << " value " << i;
  }
}

// Iterator parameters per architecture tag, CTA rows and weight width, as multiples of the
// leading dimensions: these pin down the thread maps of every operand.
template <typename Weight, typename Arch, int M, int S>
void check_iterator_params(bool volta) {
  using K = Kernel<Weight, Arch, M, S>;
  bool const four_bit = std::is_same<Weight, uint4b_t>::value;
  int64_t const lda = 640, lds = 0, ldc = 24, ldd = 304;
  int64_t const ldb = volta ? 304 : (four_bit ? 4 : 2) * 640;
  typename K::Params const p = make_params<K>(lda, ldb, lds, ldc, ldd);
  int const mi = M == 32 ? 0 : (M == 64 ? 1 : 2);

  if (volta) {
    int64_t const a_next[] = {128, 128 - 16 * lda, 128 - 48 * lda};
    expect_int64s<4>(&p, 32, {lda, 16 * lda, a_next[mi], 128}, "A");
    if (four_bit) {
      expect_int64s<4>(&p, 80, {ldb, 2 * ldb, 26 * ldb, 32 * ldb}, "B");
    } else {
      expect_int64s<4>(&p, 80, {ldb, 4 * ldb, 52 * ldb, 64 * ldb}, "B");
    }
  } else {
    int64_t const a_next[] = {128 - 8 * lda, 128 - 24 * lda, 128 - 56 * lda};
    expect_int64s<4>(&p, 32, {lda, 8 * lda, a_next[mi], 128}, "A");
    if (four_bit) {
      expect_int64s<4>(&p, 80, {ldb, 2 * ldb, 128 - 2 * ldb, 128}, "B");
    } else {
      expect_int64s<4>(&p, 80, {ldb, 4 * ldb, 128 - 12 * ldb, 128}, "B");
    }
  }
  expect_int64s<4>(&p, 128, {lds, 2 * lds, 2 * lds, 2 * lds}, "scales");

  int64_t const tile[] = {64, 128, 256};
  for (int64_t ld : {ldc, ldd}) {
    std::size_t const offset = ld == ldc ? 176 : 256;
    if (volta) {
      expect_int64s<8>(&p, offset, {2 * ld, 4 * ld, -2 * ld, -2 * ld, 8 * ld, 48 * ld, tile[mi] * ld, 32 * ld},
                       ld == ldc ? "C" : "D");
    } else {
      expect_int64s<8>(&p, offset, {2 * ld, 4 * ld, 2 * ld, 2 * ld, 16 * ld, 0, tile[mi] * ld, 16 * ld},
                       ld == ldc ? "C" : "D");
    }
  }
}

TEST(MixedGemmKernelLayout, IteratorParametersFollowTheThreadMaps) {
  check_iterator_params<uint8_t, cutlass::arch::Sm70, 32, 2>(true);
  check_iterator_params<uint4b_t, cutlass::arch::Sm70, 64, 2>(true);
  check_iterator_params<uint8_t, cutlass::arch::Sm70, 128, 2>(true);
  check_iterator_params<uint8_t, cutlass::arch::Sm75, 32, 2>(false);
  check_iterator_params<uint4b_t, cutlass::arch::Sm75, 128, 2>(false);
  check_iterator_params<uint8_t, cutlass::arch::Sm80, 64, 3>(false);
  check_iterator_params<uint4b_t, cutlass::arch::Sm80, 32, 4>(false);
  check_iterator_params<uint4b_t, cutlass::arch::Sm80, 128, 2>(false);
}

TEST(MixedGemmKernelLayout, ParametersCopyTheRecord) {
  using K = Kernel<uint8_t, cutlass::arch::Sm80, 64, 3>;
  int dummy_workspace[4];
  typename K::Arguments args(cutlass::gemm::GemmUniversalMode::kGemm, {100, 300, 640},
                             {reinterpret_cast<half_t*>(0x1000), 640}, {reinterpret_cast<uint8_t*>(0x2000), 1280},
                             {reinterpret_cast<half_t*>(0x3000), 0}, {nullptr, 0},
                             {reinterpret_cast<half_t*>(0x4000), 300}, 2,
                             typename K::EpilogueOutputOp::Params(1.0f, 0.0f), nullptr, nullptr, nullptr, 0);
  typename K::Params const p(args, {2, 3, 2}, 320, dummy_workspace);
  EXPECT_EQ(p.problem_size, cutlass::gemm::GemmCoord(100, 300, 640));
  EXPECT_EQ(p.grid_tiled_shape, cutlass::gemm::GemmCoord(2, 3, 2));
  EXPECT_EQ(p.swizzle_log_tile, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.ref_B.data()), 0x2000u);
  EXPECT_EQ(p.ref_B.stride(0), 1280);
  EXPECT_EQ(p.ref_C.data(), nullptr);
  EXPECT_EQ(p.semaphore, dummy_workspace);
  EXPECT_EQ(p.gemm_k_size, 320);
  EXPECT_EQ(p.output_op.alpha, 1.0f);
  EXPECT_EQ(p.output_op.beta, 0.0f);
  EXPECT_EQ(p.output_op.alpha_ptr, nullptr);
  EXPECT_EQ(p.gather_A_indices, nullptr);
}

}  // namespace

namespace {

// K range of each slice. On the interleaved layouts (Sm75, Sm80) a slice starts on a whole
// 64-row tile, since a tile of stored B cannot be split; the slices still cover K exactly once.
template <typename K>
std::vector<int> slice_starts(int grid_k, int gemm_k_size, int problem_k) {
  std::vector<int> starts;
  for (int z = 0; z <= grid_k; ++z) starts.push_back(K::slice_k_begin(z, gemm_k_size, problem_k));
  return starts;
}

TEST(MixedGemmKernelSlices, KRangesPerSlice) {
  using Volta = Kernel<uint8_t, cutlass::arch::Sm70, 32, 2>;
  using Turing = Kernel<uint8_t, cutlass::arch::Sm75, 32, 2>;
  using Ampere4 = Kernel<uint4b_t, cutlass::arch::Sm80, 64, 3>;
  EXPECT_EQ(slice_starts<Volta>(3, 224, 640), (std::vector<int>{0, 224, 448, 640}));
  EXPECT_EQ(slice_starts<Turing>(3, 224, 640), (std::vector<int>{0, 256, 448, 640}));
  EXPECT_EQ(slice_starts<Turing>(2, 320, 640), (std::vector<int>{0, 320, 640}));
  EXPECT_EQ(slice_starts<Ampere4>(2, 32, 64), (std::vector<int>{0, 64, 64}));
  EXPECT_EQ(slice_starts<Ampere4>(7, 160, 1000), (std::vector<int>{0, 192, 320, 512, 640, 832, 960, 1000}));
  EXPECT_EQ(slice_starts<Volta>(1, 104, 104), (std::vector<int>{0, 104}));
  EXPECT_EQ(slice_starts<Volta>(4, 0, 0), (std::vector<int>{0, 0, 0, 0, 0}));
}

}  // namespace
