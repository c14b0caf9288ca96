// Symmetric per-column quantization: exact known answers, an independent reference, the
// re-layout for the simulated current device, and the refusals.

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/half_bits.h"
#include "cutlass_kernels/tests/preprocessed_layout_oracle.h"
#include "cutlass_kernels/tests/preprocessor_test_util.h"
#include "tests/sim_cuda/sim_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>

namespace {

using quorvane::QuantType;
using quorvane::testing_util::error_of;
using quorvane::testing_util::preprocessor_error;
using Shape = std::vector<size_t>;

// This overload pair lets generic code read either element type as float; the float case passes
// the value through with its bits unchanged.
float to_float(float x)
{
    return x;
}
float to_float(__half x)
{
    return __half2float(x);
}
// The target type appears only in the return type, so overloading cannot select it and callers
// name T explicitly. The primary template has no body: only the float and __half specializations
// below can be used.
template <typename T>
T from_float(float x);
template <>
float from_float<float>(float x)
{
    return x;
}
template <>
__half from_float<__half>(float x)
{
    return __float2half(x);
}

// Compares bit patterns, so 0.0 and -0.0 count as different and no tolerance is applied. NaNs are
// the exception: any two match, whatever their payload or sign.
bool same_value(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || quorvane::float_as_bits(a) == quorvane::float_as_bits(b);
}

// A literal reading of the quantization rules, in plain scalar code with libm's rounding.
struct Reference {
    std::vector<int> values;  // K x N signed integers
    // Kept in full float precision. A caller testing a __half scale must round these to __half
    // before comparing.
    std::vector<float> scales;
};

// Takes weights already converted to InputT, so for __half input it starts from the same rounded
// values as the code under test. Each of the N columns gets one scale, from the largest magnitude
// in its K rows.
template <typename InputT>
Reference reference_quantize(std::vector<InputT> const& w, size_t K, size_t N, int bits)
{
    Reference ref;
    ref.values.resize(K * N);
    ref.scales.resize(N);
    // The largest magnitude maps to 128 or 8, one step past the positive limit, so a positive
    // maximum is clamped while a negative one fits exactly. With a maximum of 2.0 at 8 bits the
    // scale is 2/128 = 0.015625; 2.0 gives 128, stored as 127, and -2.0 gives -128.
    float const range = bits == 8 ? 1.0f / 128.0f : 1.0f / 8.0f;
    for (size_t c = 0; c < N; ++c) {
        float m = 0.0f;
        for (size_t r = 0; r < K; ++r) {
            float const a = std::fabs(to_float(w[r * N + c]));
            // A comparison with NaN is false, so NaN weights never become the maximum. A column
            // holding only NaNs or zeros keeps m at 0 and ends with scale 0.
            if (a > m) {
                m = a;
            }
        }
        float const s = m * range;
        ref.scales[c] = s;
        for (size_t r = 0; r < K; ++r) {
            // Divides by the unrounded float scale, even when the scale will be stored as __half.
            // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3. A zero
            // weight over a zero scale gives NaN, which the clamps below must handle.
            float const x = std::round(to_float(w[r * N + c]) / s);
            int q;
            if (bits == 8) {
                // NaN goes to the top of the range, so an all-zero column becomes 127 throughout.
                // The range is tested before the cast because converting NaN or an out-of-range
                // float to int is undefined in C++.
                q = (std::isnan(x) || x >= 127.0f) ? 127 : (x <= -128.0f ? -128 : int(x));
            }
            else {
                // The upper bound is strict because INT_MAX has no exact float form, while
                // 2147483648.0f is exactly one past it. Whatever does not fit becomes INT_MIN.
                bool const fits = !std::isnan(x) && x >= -2147483648.0f && x < 2147483648.0f;
                q = fits ? int(x) : INT_MIN;
                // Clamping after the INT_MIN substitution sends NaN to -8, the opposite end from
                // the 8-bit case. An all-zero column is therefore -8 at this width and 127 at 8
                // bits.
                q = q >= 7 ? 7 : (q <= -8 ? -8 : q);
            }
            ref.values[r * N + c] = q;
        }
    }
    return ref;
}

int unprocessed_value(std::vector<int8_t> const& buf, size_t r, size_t c, size_t N, int bits)
{
    return quorvane::oracle::row_major_weight(buf.data(), r, c, N, bits);
}

// A typed test receives a single type parameter, so the scale and input types travel together in
// this holder.
template <typename ScaleT, typename InputT>
struct Instance {
    using Scale = ScaleT;
    using Input = InputT;
};

template <typename T>
class SymmetricQuantize : public ::testing::Test {
protected:
    // Simulator state outlives a test, so it is cleared on both sides to keep a chosen device from
    // leaking into another test. Each test body then selects its own device.
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

using Instances = ::testing::Types<Instance<__half, __half>, Instance<float, float>, Instance<__half, float>>;
TYPED_TEST_SUITE(SymmetricQuantize, Instances);

struct Output {
    std::vector<int8_t> processed;
    std::vector<int8_t> unprocessed;
    std::vector<float> scales;
};

// Runs the six-argument form on float test data converted to InputT, and widens the scales back to
// float so that one set of checks serves each type combination. The current simulated device
// decides the layout of processed, so it must be selected before the call.
template <typename ScaleT, typename InputT>
Output quantize(std::vector<float> const& values, size_t K, size_t N, QuantType t)
{
    std::vector<InputT> w(values.size());
    std::transform(values.begin(), values.end(), w.begin(), from_float<InputT>);
    // Both outputs are densely packed: 64 x 64 weights take 4096 bytes at 8 bits and 2048 at 4
    // bits.
    size_t const bytes = K * N * size_t(quorvane::get_bits_in_quant_type(t)) / 8;
    Output out{std::vector<int8_t>(bytes), std::vector<int8_t>(bytes), {}};
    std::vector<ScaleT> scales(N);
    quorvane::symmetric_quantize<ScaleT, InputT>(out.processed.data(), out.unprocessed.data(), scales.data(), w.data(),
                                                 {K, N}, t);
    for (ScaleT s : scales) {
        out.scales.push_back(to_float(s));
    }
    return out;
}

// 64 x 64 weights whose columns hold the cases below and zeros elsewhere.
struct Column {
    std::vector<float> values;  // rows 0, 1, ...
    float scale;
    // May be longer than values; the extra entries check rows that were left at zero.
    std::vector<int> expected;
};

// Checks hand-computed scales and integers, then the packed layout. The function pointer lets this
// one checker serve each pair of scale and input types. Expected scales are compared bit for bit,
// so they must be exactly representable in the scale type.
void check_known_columns(std::vector<Column> const& columns, QuantType t, Output (*run)(std::vector<float> const&, size_t,
                                                                                        size_t, QuantType))
{
    size_t const K = 64;
    size_t const N = 64;
    int const bits = quorvane::get_bits_in_quant_type(t);
    std::vector<float> w(K * N, 0.0f);
    // Listed values are written down the column in a row-major matrix, hence the r * N + c index.
    // The remaining rows and columns stay zero.
    for (size_t c = 0; c < columns.size(); ++c) {
        for (size_t r = 0; r < columns[c].values.size(); ++r) {
            w[r * N + c] = columns[c].values[r];
        }
    }
    Output const out = run(w, K, N, t);
    for (size_t c = 0; c < columns.size(); ++c) {
        SCOPED_TRACE(testing::Message() << "width " << bits << " column " << c);
        EXPECT_TRUE(same_value(out.scales[c], columns[c].scale)) << out.scales[c];
        for (size_t r = 0; r < columns[c].expected.size(); ++r) {
            EXPECT_EQ(unprocessed_value(out.unprocessed, r, c, N, bits), columns[c].expected[r]) << "row " << r;
        }
    }
    // The expected layout is built from the integers actually produced, so a rounding error does
    // not also show up as a layout error. The 80 must match the device the calling test selected.
    EXPECT_EQ(out.processed, quorvane::oracle::preprocess(out.unprocessed.data(), K, N, bits, 80));
}

float const kNaN = std::numeric_limits<float>::quiet_NaN();
float const kInf = std::numeric_limits<float>::infinity();

TYPED_TEST(SymmetricQuantize, Int8KnownAnswers)
{
    using ScaleT = typename TypeParam::Scale;
    using InputT = typename TypeParam::Input;
    // Must agree with the layout version fixed in check_known_columns. In the mixed NaN column
    // below, the NaNs are skipped for the maximum of 1.0, giving scale 1/128, and then become 127
    // themselves. In the infinite column, inf/inf is NaN and becomes 127, while 5/inf is 0.
    qvsim::useDevice(80);
    // Power-of-two column maxima: every quotient is exact. Zero rows below the listed ones
    // quantize to 0, except in the all-zero and NaN columns.
    std::vector<Column> const columns = {
        {{2.0f, -2.0f, 1.0f, 0.015625f}, 0.015625f, {127, -128, 64, 1, 0}},
        {{1.0f, 0.5f, -0.25f}, 1.0f / 128, {127, 64, -32, 0}},
        {{-4.0f, 4.0f}, 4.0f / 128, {-128, 127}},
        // Halves round away from zero (scale 1).
        {{128.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f, 126.5f, -127.5f, -126.5f}, 1.0f, {127, 3, -3, 1, -1, 2, 127, -128, -127}},
        {{}, 0.0f, {127, 127, 127}},                       // all zero: 0/0
        {{kNaN, 1.0f, -1.0f, kNaN}, 1.0f / 128, {127, 127, -128, 127, 0}},
        {{kNaN}, 0.0f, {127, 127}},                        // NaN only: scale 0
        {{kInf, -kInf, 5.0f, -3.0f}, kInf, {127, 127, 0, 0, 0}},
    };
    check_known_columns(columns, QuantType::Int8, quantize<ScaleT, InputT>);
}

TYPED_TEST(SymmetricQuantize, Int4KnownAnswers)
{
    using ScaleT = typename TypeParam::Scale;
    using InputT = typename TypeParam::Input;
    // The divisor is 8 here: a maximum of 4.0 gives scale 0.5, so 4.0 becomes 8 and is clamped to
    // 7, -4.0 becomes -8 and 1.0 becomes 2. NaN quotients end at -8, not at the top.
    qvsim::useDevice(80);
    std::vector<Column> const columns = {
        {{4.0f, -4.0f, 1.0f}, 0.5f, {7, -8, 2, 0}},
        {{0.75f, -0.375f}, 0.09375f, {7, -4}},
        {{-0.75f, 0.375f}, 0.09375f, {-8, 4}},
        // Halves round away from zero (scale 1).
        {{8.0f, 2.5f, -2.5f, 0.5f, -0.5f, 6.5f, -7.5f, -6.5f}, 1.0f, {7, 3, -3, 1, -1, 7, -8, -7}},
        {{}, 0.0f, {-8, -8, -8}},                          // all zero: 0/0
        {{kNaN, 8.0f, -8.0f}, 1.0f, {-8, 7, -8, 0}},
        {{kInf, -kInf, 5.0f, -3.0f}, kInf, {-8, -8, 0, 0, 0}},
    };
    check_known_columns(columns, QuantType::Int4, quantize<ScaleT, InputT>);
}

TYPED_TEST(SymmetricQuantize, RandomMatrixAgainstReference)
{
    using ScaleT = typename TypeParam::Scale;
    using InputT = typename TypeParam::Input;
    size_t const K = 192;
    size_t const N = 320;
    // The fixed seed makes the matrix the same on each run, so a mismatch can be reproduced.
    std::mt19937 gen(11);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> values(K * N);
    for (float& v : values) {
        v = normal(gen);
    }
    values[5 * N + 7] = kNaN;
    // The magnitude makes this column's scale +inf. Its finite weights quantize to 0, and this
    // entry, being -inf/inf, takes the NaN result of its width.
    values[9 * N + 8] = -kInf;
    values[3 * N + 9] = 1e-30f;  // a column of tiny values (subnormal in fp16, zero scale in fp16)
    for (size_t r = 0; r < K; ++r) {
        // With __half scales at 8 bits, 1e-6/128 rounds to a stored scale of 0, yet the integers
        // must still come from the float scale. For float input -1e-7 gives -12.8, so -13; __half
        // input first rounds the weights to 17 and -2 subnormal steps, giving about -15.06, so
        // -15.
        values[r * N + 10] = (r % 3 == 0 ? 1e-6f : -1e-7f);
    }
    std::vector<InputT> w(values.size());
    std::transform(values.begin(), values.end(), w.begin(), from_float<InputT>);

    for (QuantType t : {QuantType::Int8, QuantType::Int4}) {
        int const bits = quorvane::get_bits_in_quant_type(t);
        // Computed once per width, because the integers and scales must not depend on the device;
        // only the layout changes in the loop below.
        Reference const ref = reference_quantize(w, K, N, bits);
        for (int sm : {70, 75, 86, 89}) {
            qvsim::useDevice(sm);
            Output const out = quantize<ScaleT, InputT>(values, K, N, t);
            SCOPED_TRACE(testing::Message() << "width " << bits << " sm " << sm);
            // Mismatches are counted instead of asserted one by one, since a systematic error
            // could otherwise print up to 61440 failures.
            size_t mismatches = 0;
            for (size_t r = 0; r < K; ++r) {
                for (size_t c = 0; c < N; ++c) {
                    mismatches += unprocessed_value(out.unprocessed, r, c, N, bits) != ref.values[r * N + c];
                }
            }
            EXPECT_EQ(mismatches, 0u);
            for (size_t c = 0; c < N; ++c) {
                // The reference scale is rounded to ScaleT and widened again, so it loses the same
                // precision as the stored one.
                ASSERT_TRUE(same_value(out.scales[c], to_float(from_float<ScaleT>(ref.scales[c])))) << "column " << c;
            }
            EXPECT_EQ(out.processed, quorvane::oracle::preprocess(out.unprocessed.data(), K, N, bits, sm));
        }
    }
}

TYPED_TEST(SymmetricQuantize, NarrowRowsOnVolta)
{
    // Rows that are not a whole number of SIMD groups: 36 columns are 2 groups of 16 and a tail.
    using ScaleT = typename TypeParam::Scale;
    using InputT = typename TypeParam::Input;
    // This device's layout accepts 10 rows, whereas device 80 refuses an 8-bit matrix whose row
    // count is not a multiple of 64. That leaves the shape free to be small and irregular.
    qvsim::useDevice(70);
    size_t const K = 10;
    size_t const N = 36;
    std::mt19937 gen(14);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    std::vector<float> values(K * N);
    for (float& v : values) {
        v = uniform(gen);
    }
    // Row 0, column 35 is among the 4 columns left after two groups of 16. The leftover handling
    // must skip the NaN for the maximum and still give it 127 at 8 bits or -8 at 4 bits, as the
    // reference does.
    values[N - 1] = kNaN;  // in the tail
    std::vector<InputT> w(values.size());
    std::transform(values.begin(), values.end(), w.begin(), from_float<InputT>);
    for (QuantType t : {QuantType::Int8, QuantType::Int4}) {
        int const bits = quorvane::get_bits_in_quant_type(t);
        Reference const ref = reference_quantize(w, K, N, bits);
        Output const out = quantize<ScaleT, InputT>(values, K, N, t);
        for (size_t r = 0; r < K; ++r) {
            for (size_t c = 0; c < N; ++c) {
                ASSERT_EQ(unprocessed_value(out.unprocessed, r, c, N, bits), ref.values[r * N + c])
                    << "width " << bits << " (" << r << ", " << c << ")";
            }
        }
        EXPECT_EQ(out.processed, quorvane::oracle::preprocess(out.unprocessed.data(), K, N, bits, 70));
    }
}

TYPED_TEST(SymmetricQuantize, FiveArgumentFormAndNullUnprocessed)
{
    using ScaleT = typename TypeParam::Scale;
    using InputT = typename TypeParam::Input;
    qvsim::useDevice(86);
    size_t const K = 128;
    size_t const N = 128;
    std::mt19937 gen(12);
    std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
    std::vector<InputT> w(K * N);
    for (auto& v : w) {
        v = from_float<InputT>(uniform(gen));
    }
    for (QuantType t : {QuantType::Int8, QuantType::Int4}) {
        size_t const bytes = K * N * size_t(quorvane::get_bits_in_quant_type(t)) / 8;
        // Separate buffers for each call form keep one call's results from hiding another's
        // missing writes.
        std::vector<int8_t> processed6(bytes), unprocessed(bytes), processed5(bytes), processed_null(bytes);
        std::vector<ScaleT> scales6(N), scales5(N), scales_null(N);
        quorvane::symmetric_quantize<ScaleT, InputT>(processed6.data(), unprocessed.data(), scales6.data(), w.data(),
                                                     {K, N}, t);
        quorvane::symmetric_quantize<ScaleT, InputT>(processed5.data(), scales5.data(), w.data(), {K, N}, t);
        quorvane::symmetric_quantize<ScaleT, InputT>(processed_null.data(), nullptr, scales_null.data(), w.data(),
                                                     {K, N}, t);
        // The six-argument result serves as the baseline. Leaving out the unprocessed buffer,
        // through the shorter overload or a null pointer, must not change the packed bytes or the
        // scales.
        EXPECT_EQ(processed5, processed6);
        EXPECT_EQ(processed_null, processed6);
        // One buffer for both outputs: the processed bytes win.
        std::vector<int8_t> shared(bytes);
        // With both outputs in one buffer, this fails if packing reads quantized bytes that it has
        // already overwritten, or if the plain row-major bytes are written last.
        std::vector<ScaleT> scales_shared(N);
        quorvane::symmetric_quantize<ScaleT, InputT>(shared.data(), shared.data(), scales_shared.data(), w.data(),
                                                     {K, N}, t);
        EXPECT_EQ(shared, processed6);
        for (size_t c = 0; c < N; ++c) {
            EXPECT_TRUE(same_value(to_float(scales5[c]), to_float(scales6[c])));
            EXPECT_TRUE(same_value(to_float(scales_null[c]), to_float(scales6[c])));
        }
    }
}

TEST(SymmetricQuantizeLarge, AlignedOutputMatchesTheLayout)
{
    // An 8 MiB processed buffer at a 64-byte aligned address takes the streaming-store path.
    qvsim::reset();
    qvsim::useDevice(80);
    // 2048 x 4096 one-byte weights make exactly 8 MiB.
    size_t const K = 2048;
    size_t const N = 4096;
    std::mt19937 gen(13);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<__half> w(K * N);
    for (auto& v : w) {
        v = __float2half(normal(gen));
    }
    std::vector<int8_t> unprocessed(K * N);
    std::vector<__half> scales(N);
    // std::vector does not promise 64-byte alignment here, so the buffer comes from aligned_alloc,
    // whose size should be a multiple of the alignment, as 8 MiB is. Such memory must be released
    // with free, hence the custom deleter.
    std::unique_ptr<int8_t, decltype(&std::free)> processed(static_cast<int8_t*>(std::aligned_alloc(64, K * N)),
                                                            &std::free);
    quorvane::symmetric_quantize<__half, __half>(processed.get(), unprocessed.data(), scales.data(), w.data(), {K, N},
                                                 QuantType::Int8);
    auto const expected = quorvane::oracle::preprocess(unprocessed.data(), K, N, 8, 80);
    // Comparing through a single boolean keeps a failure from printing millions of bytes.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), processed.get()));
    // This test has no fixture, so it clears the simulator itself.
    qvsim::reset();
}

// ---------------------------------------------------------------------------------------

class SymmetricQuantizeFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
    }
    void TearDown() override { qvsim::reset(); }

    // 64 rows satisfy the row multiple required on device 80, so a failure in these tests comes
    // from the condition being tested and not from the default shape.
    static constexpr size_t K = 64;
    static constexpr size_t N = 64;
    std::vector<float> weights = std::vector<float>(K * N, 0.5f);
    // The sentinels differ from anything a successful run would write: the uniform 0.5 weights
    // quantize to 127 at 8 bits and to packed 0x77 bytes at 4 bits, and a scale taken from a
    // magnitude is never negative.
    std::vector<int8_t> processed = std::vector<int8_t>(K * N, 0x5A);
    std::vector<int8_t> unprocessed = std::vector<int8_t>(K * N, 0x5A);
    std::vector<float> scales = std::vector<float>(N, -1.0f);

    // Returns the error text, or "<no exception>" when the call succeeds. The pointers are
    // parameters so that a case can pass null; unprocessed is always the fixture's buffer.
    std::string run(Shape const& shape, QuantType t, int8_t* p, float* s, const float* w)
    {
        return error_of([&] { quorvane::symmetric_quantize<float, float>(p, unprocessed.data(), s, w, shape, t); });
    }
    std::string run(Shape const& shape, QuantType t)
    {
        return run(shape, t, processed.data(), scales.data(), weights.data());
    }
    bool processed_untouched() const
    {
        return std::all_of(processed.begin(), processed.end(), [](int8_t b) { return b == 0x5A; });
    }
    bool all_untouched() const
    {
        return processed_untouched()
               && std::all_of(unprocessed.begin(), unprocessed.end(), [](int8_t b) { return b == 0x5A; })
               && std::all_of(scales.begin(), scales.end(), [](float s) { return s == -1.0f; });
    }
};

TEST_F(SymmetricQuantizeFailures, RefusedBeforeAnythingIsWritten)
{
    // The addition is done in size_t, because INT_MAX + 1 in int would overflow.
    constexpr size_t kHuge = size_t(INT_MAX) + 1;
    struct Case {
        Shape shape;
        QuantType type;
        int8_t* processed;
        float* scales;
        const float* weights;
        std::string message;
    };
    int8_t* p = processed.data();
    float* s = scales.data();
    const float* w = weights.data();
    // Each case breaks one argument and leaves the others usable, so the message identifies the
    // check that fired. The oversized shapes far exceed the fixture's buffers and must be refused
    // before any weight is read. In the last case, (2^61 - 1) x 16 weights do not fit in size_t.
    std::vector<Case> const cases = {
        {{K, N}, QuantType::Int8, nullptr, s, w, preprocessor_error("Processed quantized tensor is NULL", 590)},
        {{K, N}, QuantType::Int8, p, nullptr, w, preprocessor_error("Scale output pointer is NULL", 591)},
        {{K, N}, QuantType::Int8, p, s, nullptr, preprocessor_error("Input weight pointer is NULL", 592)},
        {{K * N}, QuantType::Int8, p, s, w, preprocessor_error("Shape must be 2-D or 3-D", 594)},
        {{1, 1, K, N}, QuantType::Int8, p, s, w, preprocessor_error("Shape must be 2-D or 3-D", 594)},
        {{K, N}, static_cast<QuantType>(2), p, s, w, preprocessor_error("Unsupported quantization type", 671)},
        {{kHuge, 1}, QuantType::Int8, p, s, w,
         preprocessor_error("Invalid shape for quantized tensor. Rows and cols must each be at most 2147483647, but "
                            "rows = 2147483648 and cols = 1.",
                            595)},
        {{1, 1, kHuge}, QuantType::Int4, p, s, w,
         preprocessor_error("Invalid shape for quantized tensor. Rows and cols must each be at most 2147483647, but "
                            "rows = 1 and cols = 2147483648.",
                            595)},
        {{K, 63}, QuantType::Int4, p, s, w,
         preprocessor_error("Invalid shape for quantized tensor. The number of cols of an int4 matrix must be even, "
                            "but the number of cols is 63.",
                            596)},
        {{SIZE_MAX / 8, 4, 4}, QuantType::Int8, p, s, w,
         preprocessor_error("Invalid shape for quantized tensor. 2305843009213693951 slices of 4 x 4 weights are too "
                            "many.",
                            597)},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(run(c.shape, c.type, c.processed, c.scales, c.weights), c.message);
        // The buffers are not refilled between cases, so a stray write also fails the cases after
        // it; the first failing message points to the cause.
        EXPECT_TRUE(all_untouched()) << c.message;
    }
    // Zero calls shows that arguments are validated before the device is queried.
    EXPECT_EQ(qvsim::callCount(qvsim::Call::GetDevice), 0);
}

TEST_F(SymmetricQuantizeFailures, ThreeDimensionalShapeIsQuantizedThenRefusedByTheRelayout)
{
    // Two slices of 64 x 32: the second slice's column 0 holds 2.0 and so gets its own scale.
    weights.assign(2 * 64 * 32, 0.5f);
    // Index 2048 is slice 1, row 0, column 0. Two slices of 32 columns need 64 scales, which
    // exactly fills the fixture's array.
    weights[64 * 32] = 2.0f;
    EXPECT_EQ(run({2, 64, 32}, QuantType::Int8), preprocessor_error("Shape must be 2-D", 503));
    EXPECT_TRUE(processed_untouched());
    EXPECT_EQ(scales[0], 0.5f / 128);
    // Scales are stored slice after slice, so index 32 is slice 1, column 0. Its neighbour at 33
    // keeps 0.5/128, showing that the larger weight affects only its own column.
    EXPECT_EQ(scales[32], 2.0f / 128);
    EXPECT_EQ(scales[33], 0.5f / 128);
    EXPECT_EQ(unprocessed[0], 127);
    EXPECT_EQ(unprocessed[64 * 32], 127);
    EXPECT_EQ(unprocessed[64 * 32 + 32], 32);  // slice 1, row 1, column 0: 0.5 / (2/128)
}

TEST_F(SymmetricQuantizeFailures, DeviceQueryFailsAfterQuantization)
{
    // The device is queried only after quantization, so a failure here leaves the scales and
    // unprocessed integers filled in and processed untouched. Callers cannot assume that an error
    // means no output was written.
    qvsim::failCall(qvsim::Call::GetDevice, cudaErrorNoDevice);
    EXPECT_EQ(run({K, N}, QuantType::Int8),
              "[QV][ERROR] CUDA runtime error: <unknown> /build/source/utils/cuda_utils:66 \n");
    EXPECT_TRUE(processed_untouched());
    EXPECT_TRUE(std::all_of(scales.begin(), scales.end(), [](float s) { return s == 0.5f / 128; }));
    EXPECT_TRUE(std::all_of(unprocessed.begin(), unprocessed.end(), [](int8_t q) { return q == 127; }));

    // This run gets past the device query and stops at the attribute query, which has its own
    // error location. The scales and integers are already filled by the first run, so only
    // processed is worth checking again.
    qvsim::failCall(qvsim::Call::DeviceGetAttribute, cudaErrorInvalidValue, 1);
    EXPECT_EQ(run({K, N}, QuantType::Int8),
              "[QV][ERROR] CUDA runtime error: <unknown> /build/source/utils/cuda_utils:70 \n");
    EXPECT_TRUE(processed_untouched());
}

TEST_F(SymmetricQuantizeFailures, UnsupportedDeviceAndShapes)
{
    qvsim::useDevice(90);
    EXPECT_EQ(run({K, N}, QuantType::Int8), preprocessor_error("Unsupported Arch", 125));
    EXPECT_TRUE(processed_untouched());
    qvsim::useDevice(80);
    // The smaller shape uses just the front of the fixture's buffers. As with the unknown device,
    // the refusal must come before the first packed byte is written.
    EXPECT_EQ(run({32, 64}, QuantType::Int8),
              preprocessor_error("The number of rows must be a multiple of 64 but the number of rows is 32.", 457));
    EXPECT_TRUE(processed_untouched());
}

TEST_F(SymmetricQuantizeFailures, LayoutFollowsTheCurrentDevice)
{
    for (size_t i = 0; i < weights.size(); ++i) {
        // Values run from -11 to 11 with period 23, which does not divide the row length of 64, so
        // neighbouring rows differ. Uniform weights would hide a pure reordering. The cast to int
        // comes before the subtraction because size_t would wrap below zero.
        weights[i] = float(int(i % 23) - 11);
    }
    // Two 4-bit values share a byte, so only the first half of the fixture's buffer is written and
    // compared.
    size_t const bytes = K * N / 2;
    // Returns a copy because the next run overwrites processed.
    auto processed_for = [&](int device) {
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
        EXPECT_EQ(run({K, N}, QuantType::Int4), "<no exception>");
        return std::vector<int8_t>(processed.begin(), processed.begin() + bytes);
    };
    // Device 0 is the 70 preset and device 1 the 89 preset. Running device 1 first and then
    // switching back catches a layout that is fixed at device 0 or remembered from the first call.
    qvsim::setDevices({qvsim::preset(70), qvsim::preset(89)});
    auto const on_ada = processed_for(1);
    EXPECT_EQ(on_ada, quorvane::oracle::preprocess(unprocessed.data(), K, N, 4, 89));
    auto const on_volta = processed_for(0);
    EXPECT_EQ(on_volta, quorvane::oracle::preprocess(unprocessed.data(), K, N, 4, 70));
    // Without this check, the test could pass even if both devices shared a layout and the device
    // choice had no effect.
    EXPECT_NE(on_ada, on_volta);
}

// ---------------------------------------------------------------------------------------

TEST(HalfBits, WidensEveryPatternExactly)
{
    // The counter is wider than 16 bits; a uint16_t would wrap to 0 after 0xffff and the loop
    // would never end.
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        // Going through the raw struct sets the bits directly; building a __half from a number
        // would convert the value instead.
        __half_raw raw;
        raw.x = uint16_t(bits);
        float const expected = __half2float(__half(raw));
        float const got = quorvane::half_bits_to_float(uint16_t(bits));
        ASSERT_TRUE(same_value(got, expected)) << std::hex << bits;
#if defined(__SSE2__)
        float lanes[4];
        // _mm_set_epi32 takes the highest lane first, so the pattern under test is in lane 2. The
        // other lanes hold zero, infinity and a negative subnormal, so a mix-up between lanes or
        // their special cases would disturb the result.
        _mm_storeu_ps(lanes, quorvane::widen_half4(_mm_set_epi32(0, int(bits), 0x7c00, 0x8001)));
        ASSERT_TRUE(same_value(lanes[2], expected)) << std::hex << bits;
#endif
    }
}

}  // namespace
