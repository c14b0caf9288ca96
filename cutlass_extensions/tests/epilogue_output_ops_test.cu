// The output operation of every epilogue tag, evaluated on the host (CUTLASS's functors are
// host-callable; nvcc compiles the headers, the test runs none of their device code) against
// an fp64 reference: the bias added before the activation, ReLU's threshold, the SiLU and GELU
// tails, overflow to infinity, beta never scaling the bias, a null C source, and what each
// operation does for the K slices of serial split-K.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cutlass/array.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue/thread/serial_split_k.h"
#include "cutlass_extensions/epilogue_helpers.h"

namespace {

using cutlass::half_t;

template <typename Tag>
using OpOf = typename quorvane::EpilogueOutputOp<half_t, 8, float, Tag>::Op;

using Accumulators = cutlass::Array<float, 8>;
using Halves = cutlass::Array<half_t, 8>;

// One tag's operation behind a common face; every lane gets the same values.
struct TagOps {
    char const* name;
    std::function<double(double)> reference;  // the activation in fp64; identity for Bias
    // out = op(acc, source) with the parameters built from (alpha 1, beta); split: the op of
    // K slice `partition` out of `partitions` (partitions 1: unsplit).
    std::function<float(float acc, float source, float beta, int partition, int partitions)> with_source;
    std::function<float(float acc)> without_source;
};

template <typename Tag>
TagOps ops_of(char const* name, std::function<double(double)> reference)
{
    using Op = OpOf<Tag>;
    auto make = [](float beta, int partition, int partitions) {
        typename Op::Params const params(1.0f, beta);
        return partitions == 1 ? Op(params)
                               : cutlass::epilogue::thread::SerialSplitKOutputOp<Op>::make(params, partition,
                                                                                          partitions);
    };
    return {name, reference,
            [make](float acc, float source, float beta, int partition, int partitions) {
                Accumulators a;
                a.fill(acc);
                Halves s;
                s.fill(half_t(source));
                Halves const out = make(beta, partition, partitions)(a, s);
                return float(out[7]);
            },
            [make](float acc) {
                Accumulators a;
                a.fill(acc);
                return float(make(0.0f, 0, 1)(a)[0]);
            }};
}

double silu(double x)
{
    return x / (1.0 + std::exp(-x));
}

double gelu_tanh(double x)
{
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

std::vector<TagOps> const& bias_tags()
{
    static std::vector<TagOps> const tags = {
        ops_of<quorvane::EpilogueOpBias>("Bias", [](double x) { return x; }),
        ops_of<quorvane::EpilogueOpBiasReLU>("BiasReLU", [](double x) { return x > 0.0 ? x : 0.0; }),
        ops_of<quorvane::EpilogueOpBiasSilu>("BiasSilu", silu),
        ops_of<quorvane::EpilogueOpBiasQvGelu>("BiasQvGelu", gelu_tanh),
    };
    return tags;
}

// Distance in fp16 steps between the result and the fp64 value rounded to fp16.
int half_steps(float got, double want)
{
    auto ordered = [](half_t h) {
        int const bits = h.raw();
        return bits & 0x8000 ? -(bits & 0x7fff) : bits;
    };
    return std::abs(ordered(half_t(got)) - ordered(half_t(float(want))));
}

TEST(EpilogueOutputOps, EachTagAppliesItsActivationToTheBiasedSum)
{
    struct Point {
        float acc, bias;
    };
    // Chosen so that adding the bias after the activation would give another result: e.g.
    // ReLU(-2 + 3) = 1 but ReLU(-2) + 3 = 3; GELU at -3 tells the tanh form from erf's.
    std::vector<Point> const points = {{-2.0f, 3.0f}, {1.5f, -4.0f}, {0.25f, 0.5f}, {-3.0f, 0.0f}, {0.0f, -3.0f},
                                       {2.0f, 1.0f},  {-0.5f, -0.25f}, {7.0f, -7.0f}, {100.0f, -96.0f}};
    for (TagOps const& tag : bias_tags()) {
        for (Point const& p : points) {
            double const want = tag.reference(double(p.acc) + double(p.bias));
            float const got = tag.with_source(p.acc, p.bias, 0.0f, 0, 1);
            // Bias and ReLU are exact; the transcendental ones within one fp16 step.
            int const allowed = std::string(tag.name) == "Bias" || std::string(tag.name) == "BiasReLU" ? 0 : 1;
            EXPECT_LE(half_steps(got, want), allowed)
                << tag.name << " acc " << p.acc << " bias " << p.bias << ": " << got << " vs " << want;
        }
    }
    // The two forms of GELU differ by 4e-4 at -3: the tanh form it is.
    EXPECT_NEAR(bias_tags()[3].with_source(-3.0f, 0.0f, 0.0f, 0, 1), -0.003637, 2e-6);
}

TEST(EpilogueOutputOps, ReluClampsAtZero)
{
    TagOps const& relu = bias_tags()[1];
    EXPECT_EQ(relu.with_source(-1.0f, 0.5f, 0.0f, 0, 1), 0.0f);
    EXPECT_FALSE(std::signbit(relu.with_source(-1.0f, 0.5f, 0.0f, 0, 1)));
    EXPECT_EQ(relu.with_source(-1e30f, 0.0f, 0.0f, 0, 1), 0.0f);
    EXPECT_EQ(relu.with_source(0.5f, -0.5f, 0.0f, 0, 1), 0.0f);
    EXPECT_EQ(relu.with_source(0.5f, 0.0f, 0.0f, 0, 1), 0.5f);
    // The launcher's parameters carry threshold 0.
    EXPECT_EQ(OpOf<quorvane::EpilogueOpBiasReLU>::Params(1.0f, 0.0f).threshold, 0.0f);
}

TEST(EpilogueOutputOps, SiluAndGeluTails)
{
    TagOps const& silu_op = bias_tags()[2];
    TagOps const& gelu_op = bias_tags()[3];
    for (TagOps const* tag : {&silu_op, &gelu_op}) {
        // Very negative sums vanish (to -0), large positive ones come out as themselves.
        for (float x : {-100.0f, -1000.0f, -60000.0f}) {
            float const y = tag->with_source(x, 0.0f, 0.0f, 0, 1);
            EXPECT_EQ(y, 0.0f) << tag->name << " " << x;
            EXPECT_TRUE(std::signbit(y)) << tag->name << " " << x;
        }
        for (float x : {20.0f, 100.0f, 1000.0f, 60000.0f}) {
            EXPECT_EQ(tag->with_source(x, 0.0f, 0.0f, 0, 1), float(half_t(x))) << tag->name << " " << x;
        }
        EXPECT_EQ(tag->with_source(0.0f, 0.0f, 0.0f, 0, 1), 0.0f) << tag->name;
    }
}

TEST(EpilogueOutputOps, GeluUsesTheFixedTanhConstants)
{
    cutlass::epilogue::thread::GELU_taylor_fixed<float> const gelu;
    // The float constants 0.7978846 (sqrt(2 / pi)) and 0.044715, one fused multiply-add inside.
    for (float x : {-4.0f, -1.0f, -0.125f, 0.5f, 1.0f, 2.5f, 6.0f}) {
        float const want = 0.5f * x * (1.0f + std::tanh(0.7978846f * x * std::fma(0.044715f * x, x, 1.0f)));
        EXPECT_NEAR(gelu(x), want, 1e-6f * std::fabs(want) + 1e-30f) << x;
        EXPECT_NEAR(double(gelu(x)), gelu_tanh(x), 1e-6 * std::fabs(gelu_tanh(x)) + 1e-7) << x;
    }
    using Fragment = cutlass::Array<float, 8>;
    Fragment v;
    v.fill(-1.0f);
    EXPECT_EQ(cutlass::epilogue::thread::GELU_taylor_fixed<Fragment>()(v)[5], gelu(-1.0f));
}

TEST(EpilogueOutputOps, SumsBeyondTheHalfRangeBecomeInfinities)
{
    float const inf = std::numeric_limits<float>::infinity();
    for (TagOps const& tag : bias_tags()) {
        // 65504 is the largest half; from 65520 on the sum rounds to infinity.
        EXPECT_EQ(tag.with_source(65504.0f - 32.0f, 32.0f, 0.0f, 0, 1), 65504.0f) << tag.name;
        EXPECT_EQ(tag.with_source(65520.0f - 64.0f, 64.0f, 0.0f, 0, 1), inf) << tag.name;
        EXPECT_EQ(tag.with_source(1e6f, 0.0f, 0.0f, 0, 1), inf) << tag.name;
    }
    EXPECT_EQ(bias_tags()[0].with_source(-1e6f, 1.0f, 0.0f, 0, 1), -inf);
}

TEST(EpilogueOutputOps, BetaNeverScalesTheBias)
{
    for (TagOps const& tag : bias_tags()) {
        float const unscaled = tag.with_source(0.75f, 1.25f, 0.0f, 0, 1);
        for (float beta : {0.5f, 1.0f, -2.0f}) {
            EXPECT_EQ(tag.with_source(0.75f, 1.25f, beta, 0, 1), unscaled) << tag.name << " beta " << beta;
        }
    }
    // Bias reads its source with beta 0; the plain GEMM's operation, with beta 0, reads none.
    using Bias = OpOf<quorvane::EpilogueOpBias>;
    using NoBias = OpOf<quorvane::EpilogueOpNoBias>;
    EXPECT_TRUE(Bias(Bias::Params(1.0f, 0.0f)).is_source_needed());
    EXPECT_FALSE(NoBias(NoBias::Params(1.0f, 0.0f)).is_source_needed());
}

TEST(EpilogueOutputOps, ANullSourceCountsAsZeroBias)
{
    // The kernel takes the epilogue's source-less path for a null C: the operation alone.
    for (TagOps const& tag : bias_tags()) {
        for (float acc : {-3.0f, -0.5f, 0.0f, 0.75f, 4.0f}) {
            EXPECT_EQ(tag.without_source(acc), tag.with_source(acc, 0.0f, 0.0f, 0, 1)) << tag.name << " " << acc;
        }
    }
}

// Serial split-K on one output element: slice 0 reads the bias, every later slice the partial
// result in D, as the kernel runs them; the partials are stored as fp16 in between.
float split_k(TagOps const& tag, std::vector<float> const& slices, float bias)
{
    float d = bias;
    for (size_t p = 0; p < slices.size(); ++p) {
        d = tag.with_source(slices[p], d, 0.0f, int(p), int(slices.size()));
    }
    return d;
}

TEST(EpilogueOutputOps, SerialSplitKAddsTheBiasOnceAndActivatesTheCompleteSum)
{
    struct Case {
        std::vector<float> slices;
        float bias;
    };
    // Every partial sum is exact in fp16, so the split and unsplit results must agree exactly;
    // several partials are negative, where a per-slice ReLU or GELU would change them.
    std::vector<Case> const cases = {{{-3.0f, 1.0f, 0.5f}, 1.0f},
                                     {{2.0f, -5.0f}, 0.5f},
                                     {{-1.0f, -1.0f, 4.0f, -0.25f}, -0.5f},
                                     {{0.5f, 0.25f, -2.0f, 0.125f, 0.0f, -0.5f, 3.0f}, -1.0f}};
    for (TagOps const& tag : bias_tags()) {
        for (Case const& c : cases) {
            float sum = 0.0f;
            for (float s : c.slices) {
                sum += s;
            }
            EXPECT_EQ(split_k(tag, c.slices, c.bias), tag.with_source(sum, c.bias, 0.0f, 0, 1))
                << tag.name << " with " << c.slices.size() << " slices";
        }
        // A slice before the last only sums: no activation, whatever the sign.
        for (int partitions : {2, 3, 7}) {
            for (int p = 0; p + 1 < partitions; ++p) {
                EXPECT_EQ(tag.with_source(-1.5f, 0.25f, 0.0f, p, partitions), -1.25f) << tag.name << " slice " << p;
            }
            // The last applies the activation to accumulators plus partial sum.
            EXPECT_EQ(tag.with_source(-1.5f, 0.25f, 0.0f, partitions - 1, partitions),
                      tag.with_source(-1.5f, 0.25f, 0.0f, 0, 1))
                << tag.name;
        }
    }
}

TEST(EpilogueOutputOps, CutlassOwnReluPartitionMarkerWouldPoisonPartialSums)
{
    // Why the ReLU tag gets its own K-partition rule: CUTLASS's marks the slices before the last
    // with a NaN threshold, and its ReLU propagates NaN through the maximum.
    using Relu = OpOf<quorvane::EpilogueOpBiasReLU>;
    Relu op(Relu::Params(1.0f, 0.0f));
    op.set_k_partition(0, 2);
    Accumulators a;
    a.fill(2.0f);
    Halves s;
    s.fill(half_t(1.0f));
    EXPECT_TRUE(std::isnan(float(op(a, s)[0])));
    // The rule the kernel uses passes the partial sum on unchanged.
    Relu const fixed = cutlass::epilogue::thread::SerialSplitKOutputOp<Relu>::make(Relu::Params(1.0f, 0.0f), 0, 2);
    EXPECT_EQ(float(fixed(a, s)[0]), 3.0f);
    // NaN sums stay NaN, as with an unsplit ReLU.
    a.fill(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(float(fixed(a, s)[0])));
}

}  // namespace
