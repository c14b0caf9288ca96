// The residual kernels' output operation evaluated on the host: all eight launched functor
// combinations on samples that tell them apart, SiLu applied to acc + bias, and one rounding to
// fp16 at the very end.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

namespace {

using cutlass::half_t;
namespace thread = cutlass::epilogue::thread;

constexpr int kCount = 8;

// acc, bias, residual per lane. Lane 0 is the sample acc 2, bias -3, residual 0.5; lane 6 is
// exact in fp32 but rounds to 2048 in fp16 if acc + bias were rounded before the residual.
struct Sample {
    float acc, bias, residual;
};
Sample const kSamples[kCount] = {{2.0f, -3.0f, 0.5f},   {2.0f, 1.0f, 0.25f},  {0.0f, 1.5f, -2.0f},
                                 {-4.0f, 0.5f, -1.0f},  {0.75f, 0.0f, 3.0f},  {1.0f, -0.25f, 0.0f},
                                 {2048.0f, 1.0f, 1.0f}, {-0.5f, -0.5f, 4.0f}};

float silu(float x)
{
    return x * (1.0f / (1.0f + std::exp(-x)));
}

struct Combination {
    std::string name;
    bool silu, multiply, relu;
};

template <template <typename> class Activation, template <typename> class BinaryOp, template <typename> class UnaryOp>
cutlass::Array<half_t, kCount> evaluate()
{
    using Op = quorvane::ResidualBlockOutputOp<Activation, BinaryOp, UnaryOp>;
    static_assert(Op::kCount == kCount && Op::kIsSingleSource, "one residual, eight elements per call");
    typename Op::FragmentAccumulator acc;
    typename Op::FragmentC residual;
    typename Op::FragmentCompute bias;
    for (int i = 0; i < kCount; ++i) {
        acc[i] = kSamples[i].acc;
        residual[i] = half_t(kSamples[i].residual);
        bias[i] = kSamples[i].bias;
    }
    // The launchers' parameters: alpha and beta 1, no scalar pointers.
    Op const op(typename Op::Params(1.0f, 1.0f));
    typename Op::FragmentOutput out, unused_tensor;
    op(out, unused_tensor, acc, residual, bias);
    return out;
}

// In fp32 throughout, rounded once.
half_t expected(Combination const& c, Sample const& s)
{
    float const t = s.acc + s.bias;
    float const a = c.silu ? silu(t) : t;
    float const z = c.multiply ? a * s.residual : a + s.residual;
    return half_t(c.relu ? std::fmax(z, 0.0f) : z);
}

TEST(ResidualOutputOp, EightCombinationsOnTheHost)
{
    struct Case {
        Combination combination;
        cutlass::Array<half_t, kCount> out;
    };
    Case const cases[] = {
        {{"identity plus identity", false, false, false}, evaluate<thread::Identity, cutlass::plus, thread::Identity>()},
        {{"identity plus relu", false, false, true}, evaluate<thread::Identity, cutlass::plus, thread::ReLu>()},
        {{"identity multiply identity", false, true, false},
         evaluate<thread::Identity, cutlass::multiplies, thread::Identity>()},
        {{"identity multiply relu", false, true, true}, evaluate<thread::Identity, cutlass::multiplies, thread::ReLu>()},
        {{"silu plus identity", true, false, false}, evaluate<thread::SiLu, cutlass::plus, thread::Identity>()},
        {{"silu plus relu", true, false, true}, evaluate<thread::SiLu, cutlass::plus, thread::ReLu>()},
        {{"silu multiply identity", true, true, false}, evaluate<thread::SiLu, cutlass::multiplies, thread::Identity>()},
        {{"silu multiply relu", true, true, true}, evaluate<thread::SiLu, cutlass::multiplies, thread::ReLu>()},
    };
    for (Case const& c : cases) {
        for (int i = 0; i < kCount; ++i) {
            EXPECT_EQ(float(c.out[i]), float(expected(c.combination, kSamples[i])))
                << c.combination.name << ", lane " << i;
        }
    }
    // The samples tell every pair of combinations apart.
    for (Case const& a : cases) {
        for (Case const& b : cases) {
            bool same = true;
            for (int i = 0; i < kCount; ++i) {
                same = same && float(a.out[i]) == float(b.out[i]);
            }
            EXPECT_EQ(same, &a == &b) << a.combination.name << " / " << b.combination.name;
        }
    }
}

TEST(ResidualOutputOp, WorkedValues)
{
    auto const add = evaluate<thread::Identity, cutlass::plus, thread::Identity>();
    EXPECT_EQ(float(add[0]), -0.5f) << "2 - 3 + 0.5";
    EXPECT_EQ(float(add[6]), 2050.0f) << "2048 + 1 + 1 rounded once, not 2048";
    auto const add_relu = evaluate<thread::Identity, cutlass::plus, thread::ReLu>();
    EXPECT_EQ(float(add_relu[0]), 0.0f);
    EXPECT_EQ(float(add_relu[1]), 3.25f);
    auto const mul = evaluate<thread::Identity, cutlass::multiplies, thread::Identity>();
    EXPECT_EQ(float(mul[5]), 0.0f) << "a zero residual zeroes the product";
    EXPECT_EQ(float(mul[3]), 3.5f);
    // SiLu of acc + bias, not of acc: acc 0, bias 1.5 gives silu(1.5) - 2.
    auto const silu_add = evaluate<thread::SiLu, cutlass::plus, thread::Identity>();
    EXPECT_EQ(float(silu_add[2]), float(half_t(silu(1.5f) - 2.0f)));
    EXPECT_NE(float(silu_add[2]), float(half_t(silu(0.0f) + 1.5f - 2.0f)));
}

}  // namespace
