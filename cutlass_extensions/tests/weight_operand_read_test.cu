// A host model of how the mixed GEMM kernels read the preprocessed weights, built from the
// kernels' own thread maps, shared-memory layouts, converter and warp-operator constants:
// global access -> shared-memory tile -> warp fragment (one 32-bit word per lane and column
// tile, as the crosswise ldmatrix delivers it) -> fp16 conversion -> tensor-core operand slot.
// Fed with the preprocessor's output, every weight must reach the slot of its own K row and
// column, exactly once.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"
#include "cutlass_kernels/cutlass_preprocessors.h"

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::gemm::GemmShape;
using cutlass::layout::PitchLinearCoord;

constexpr int kTileM = 32;
constexpr int kTileN = 128;
constexpr int kTileK = 64;

struct Matrix {
  int rows, cols;
  std::vector<int> values;  // row-major signed weights
  int at(int r, int c) const { return values[size_t(r) * cols + c]; }
};

template <typename Weight>
constexpr bool is_int4() {
  return std::is_same<Weight, uint4b_t>::value;
}

// Row-major signed weights -> preprocessed buffer for `sm`.
template <typename Weight>
std::vector<int8_t> preprocess(Matrix const& w, int sm) {
  size_t const count = size_t(w.rows) * w.cols;
  std::vector<int8_t> in(is_int4<Weight>() ? count / 2 : count);
  for (size_t i = 0; i < count; ++i) {
    if (is_int4<Weight>()) {
      in[i / 2] = int8_t((uint8_t(in[i / 2]) & (i % 2 ? 0x0F : 0xF0)) | ((w.values[i] & 0xF) << (i % 2 ? 4 : 0)));
    } else {
      in[i] = int8_t(w.values[i]);
    }
  }
  std::vector<int8_t> out(in.size());
  quorvane::preprocess_weights_for_mixed_gemm(out.data(), in.data(), {size_t(w.rows), size_t(w.cols)},
                                              is_int4<Weight>() ? quorvane::QuantType::Int4 : quorvane::QuantType::Int8,
                                              sm);
  return out;
}

// Stored (unsigned) value number `index` of a buffer of 8-bit or packed 4-bit values.
template <typename Weight>
int stored_value(std::vector<int8_t> const& buffer, size_t index) {
  if (is_int4<Weight>()) {
    uint8_t const byte = uint8_t(buffer[index / 2]);
    return index % 2 ? byte >> 4 : byte & 0xF;
  }
  return uint8_t(buffer[index]);
}

template <typename Weight, int N>
cutlass::Array<Weight, N> pack(std::vector<int> const& stored) {
  cutlass::Array<Weight, N> array;
  std::memset(&array, 0, sizeof(array));
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&array);
  for (int i = 0; i < N; ++i) {
    if (is_int4<Weight>()) {
      bytes[i / 2] |= uint8_t(stored[i] << (i % 2 ? 4 : 0));
    } else {
      bytes[i] = uint8_t(stored[i]);
    }
  }
  return array;
}

// What the kernel feeds to the multiply for each (k, n), and how often.
struct KernelView {
  int rows, cols;
  std::vector<float> value;
  std::vector<int> feeds;
  KernelView(int r, int c) : rows(r), cols(c), value(size_t(r) * c, 0.f), feeds(size_t(r) * c, 0) {}
  void feed(int k, int n, float v) {
    ASSERT_TRUE(k >= 0 && k < rows && n >= 0 && n < cols) << "slot " << k << ", " << n;
    value[size_t(k) * cols + n] = v;
    ++feeds[size_t(k) * cols + n];
  }
};

// Volta: the thread's global accesses of the row-major tile, converted right after the load.
template <typename Weight>
void volta_view(std::vector<int8_t> const& stored, int K, int N, KernelView& view) {
  using Dq = cutlass::gemm::threadblock::DefaultDqMma<half_t, Weight, cutlass::arch::Sm70, GemmShape<kTileM, kTileN, kTileK>,
                                                      GemmShape<kTileM, 32, kTileK>, 2>;
  using Map = typename Dq::IteratorB::ThreadMap;
  using Fragment = typename Dq::IteratorB::Fragment;
  constexpr int kAccess = Map::kElementsPerAccess;
  static_assert(Fragment::kElements == Map::Iterations::kCount * kAccess, "one fragment element per access element");

  for (int y = 0; y < N / kTileN; ++y) {
    for (int t = 0; t < K / kTileK; ++t) {
      for (int tid = 0; tid < 128; ++tid) {
        std::vector<int> raw(Fragment::kElements);
        std::vector<std::pair<int, int>> where(Fragment::kElements);
        for (int s = 0; s < Map::Iterations::kStrided; ++s) {
          for (int c = 0; c < Map::Iterations::kContiguous; ++c) {
            PitchLinearCoord const g = Map::initial_offset(tid) +
                                       PitchLinearCoord(c * Map::Delta::kContiguous, s * Map::Delta::kStrided);
            int const k = t * kTileK + g.strided();
            int const n = y * kTileN + g.contiguous();
            int const access = c + s * Map::Iterations::kContiguous;
            for (int e = 0; e < kAccess; ++e) {
              raw[access * kAccess + e] = stored_value<Weight>(stored, size_t(k) * N + n + e);
              where[access * kAccess + e] = {k, n + e};
            }
          }
        }
        auto const halves = Dq::TransformBAfterLDG::convert(pack<Weight, Fragment::kElements>(raw));
        for (int i = 0; i < Fragment::kElements; ++i) {
          view.feed(where[i].first, where[i].second, float(halves[i]));
        }
      }
    }
  }
}

// Turing and Ampere: interleaved global tile -> crosswise shared-memory tile -> warp fragments.
template <typename Weight, typename Arch, int Stages>
void tensor_op_view(std::vector<int8_t> const& stored, int K, int N, KernelView& view) {
  using Dq = cutlass::gemm::threadblock::DefaultDqMma<half_t, Weight, Arch, GemmShape<kTileM, kTileN, kTileK>,
                                                      GemmShape<kTileM, 32, kTileK>, Stages>;
  using GlobalMap = typename Dq::BMap::ThreadMap;
  using SmemMap = typename Dq::MmaCore::IteratorThreadMapB;
  using SmemLayout = typename Dq::MmaCore::SmemLayoutB;
  using WarpOp = typename Dq::Warp::Operator;
  using ArchMma = typename WarpOp::ArchMmaOperator;
  constexpr int I = Dq::BMap::kInterleave;
  constexpr int kAccess = GlobalMap::kElementsPerAccess;
  constexpr int kLoadK = WarpOp::SharedMemoryInstructionShape::kK;
  constexpr int kInstK = ArchMma::Shape::kK;
  constexpr int kPerLane = kLoadK / 4;  // one 32-bit word per lane and column tile
  constexpr int kOperand = ArchMma::FragmentB::kElements;
  constexpr int kColumnTiles = WarpOp::MmaIterations::kColumn;

  static_assert(GlobalMap::Iterations::kStrided == SmemMap::Iterations::kStrided &&
                    GlobalMap::Iterations::kContiguous == SmemMap::Iterations::kContiguous &&
                    GlobalMap::kElementsPerAccess == SmemMap::kElementsPerAccess,
                "the global and shared-memory iterators walk the same accesses");
  static_assert(WarpOp::FragmentB::kElements == kColumnTiles * kPerLane, "one word per lane and column tile");
  static_assert(WarpOp::kBElementsPerColumnTile == kPerLane, "");
  static_assert(WarpOp::kExpansionFactor * kInstK == kLoadK, "");

  int64_t const ldb = int64_t(K) * I;
  SmemLayout const layout = SmemLayout::packed({kTileK, kTileN});

  for (int y = 0; y < N / kTileN; ++y) {
    for (int t = 0; t < K / kTileK; ++t) {
      std::vector<int> smem(kTileK * kTileN, -1);
      for (int tid = 0; tid < 128; ++tid) {
        for (int s = 0; s < GlobalMap::Iterations::kStrided; ++s) {
          for (int c = 0; c < GlobalMap::Iterations::kContiguous; ++c) {
            PitchLinearCoord const g =
                GlobalMap::initial_offset(tid) +
                PitchLinearCoord(c * GlobalMap::Delta::kContiguous, s * GlobalMap::Delta::kStrided);
            PitchLinearCoord const l =
                SmemMap::initial_offset(tid) +
                PitchLinearCoord(c * SmemMap::Delta::kContiguous, s * SmemMap::Delta::kStrided);
            int64_t const global = (int64_t(t) * kTileK * I + g.contiguous()) +
                                   (int64_t(y) * kTileN / I + g.strided()) * ldb;
            auto const dst = layout(cutlass::MatrixCoord(l.contiguous(), l.strided()));
            for (int e = 0; e < kAccess; ++e) {
              ASSERT_EQ(layout(cutlass::MatrixCoord(l.contiguous() + e, l.strided())), dst + e)
                  << "a shared-memory vector is contiguous";
              ASSERT_EQ(smem[dst + e], -1) << "each shared-memory element is written once";
              smem[dst + e] = stored_value<Weight>(stored, size_t(global + e));
            }
          }
        }
      }

      for (int warp_n = 0; warp_n < kTileN / WarpOp::Shape::kN; ++warp_n) {
        for (int step = 0; step < kTileK / kLoadK; ++step) {
          for (int lane = 0; lane < 32; ++lane) {
            std::vector<int> raw;
            for (int tile = 0; tile < kColumnTiles; ++tile) {
              int const n = warp_n * WarpOp::Shape::kN + tile * 8 + lane / 4;
              for (int e = 0; e < kPerLane; ++e) {
                int const k = step * kLoadK + (lane % 4) * kPerLane + e;
                raw.push_back(smem[layout(cutlass::MatrixCoord(k, n))]);
              }
            }
            auto const halves = WarpOp::Converter::convert(pack<Weight, WarpOp::FragmentB::kElements>(raw));
            for (int tile = 0; tile < kColumnTiles; ++tile) {
              int const n = warp_n * WarpOp::Shape::kN + tile * 8 + lane / 4;
              ASSERT_EQ(warp_n * WarpOp::Shape::kN + WarpOp::scale_column(lane, tile), n) << "scale column";
              for (int sub = 0; sub < WarpOp::kExpansionFactor; ++sub) {
                // Operand slot e of the fp16 instruction holds K row 2 * (lane % 4) + e % 2 + 8 * (e / 2).
                for (int e = 0; e < kOperand; ++e) {
                  int const k = t * kTileK + step * kLoadK + sub * kInstK + 2 * (lane % 4) + e % 2 + 8 * (e / 2);
                  float const v = float(halves[tile * WarpOp::kBElementsPerColumnTile + sub * kOperand + e]);
                  view.feed(k, y * kTileN + n, v);
                }
              }
            }
          }
        }
      }
    }
  }
}

template <typename Weight>
void kernel_view(std::vector<int8_t> const& stored, int arch, KernelView& view) {
  if (arch == 70) {
    volta_view<Weight>(stored, view.rows, view.cols, view);
  } else if (arch == 75) {
    tensor_op_view<Weight, cutlass::arch::Sm75, 2>(stored, view.rows, view.cols, view);
  } else {
    tensor_op_view<Weight, cutlass::arch::Sm80, 3>(stored, view.rows, view.cols, view);
  }
}

struct Form {
  int arch;      // kernel architecture tag: 70, 75 or 80
  int sm;        // SM version the weights are preprocessed for
  bool int4;
};

std::string name(Form const& f) {
  return "Sm" + std::to_string(f.arch) + (f.int4 ? " 4-bit" : " 8-bit") + " (SM " + std::to_string(f.sm) + ")";
}

template <typename Weight>
void expect_view_is(Matrix const& w, Form const& form) {
  KernelView view(w.rows, w.cols);
  kernel_view<Weight>(preprocess<Weight>(w, form.sm), form.arch, view);
  if (::testing::Test::HasFatalFailure()) return;
  int wrong = 0;
  for (int k = 0; k < w.rows; ++k) {
    for (int n = 0; n < w.cols; ++n) {
      size_t const i = size_t(k) * w.cols + n;
      if (view.feeds[i] != 1 || view.value[i] != float(w.at(k, n))) {
        if (++wrong <= 5) {
          ADD_FAILURE() << name(form) << ": slot (" << k << ", " << n << ") fed " << view.feeds[i] << " times with "
                        << view.value[i] << ", weight " << w.at(k, n);
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << name(form);
}

void expect_view(Matrix const& w, Form const& form) {
  if (form.int4) {
    expect_view_is<uint4b_t>(w, form);
  } else {
    expect_view_is<uint8_t>(w, form);
  }
}

std::vector<Form> const kForms = {{70, 70, false}, {70, 70, true},  {75, 75, false},
                                  {75, 75, true},  {80, 80, false}, {80, 86, true}};

constexpr int kK = 128;
constexpr int kN = 256;

TEST(WeightOperandRead, OneNonZeroWeightReachesItsOwnSlot) {
  std::vector<std::pair<int, int>> const positions = {{0, 0},   {1, 0},   {8, 0},    {9, 1},     {15, 2},
                                                      {16, 3},  {31, 7},  {2, 64},   {63, 127},  {64, 128},
                                                      {70, 129}, {100, 200}, {127, 255}, {33, 130}, {77, 5}};
  for (Form const& form : kForms) {
    for (auto const& p : positions) {
      Matrix w{kK, kN, std::vector<int>(size_t(kK) * kN, 0)};
      w.values[size_t(p.first) * kN + p.second] = 1;
      SCOPED_TRACE(name(form) + " weight at (" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")");
      expect_view(w, form);
    }
  }
}

TEST(WeightOperandRead, EveryWeightOfARandomMatrixIncludingExtremes) {
  std::mt19937 rng(7);
  for (Form const& form : kForms) {
    int const lo = form.int4 ? -8 : -128;
    int const hi = form.int4 ? 7 : 127;
    std::uniform_int_distribution<int> dist(lo, hi);
    Matrix w{kK, kN, std::vector<int>(size_t(kK) * kN)};
    for (int& v : w.values) v = dist(rng);
    w.values[0] = lo;
    w.values[1] = hi;
    w.values.back() = lo;
    expect_view(w, form);
    for (int v : {lo, hi}) {
      Matrix flat{kK, kN, std::vector<int>(size_t(kK) * kN, v)};
      expect_view(flat, form);
    }
  }
}

}  // namespace
