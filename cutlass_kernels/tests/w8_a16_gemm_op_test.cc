// The GEMM operators' logic on the simulated device: argument checks, sizes, and which compute
// path a call takes (up to four rows on the batched GEMV, more on the tiled GEMM).

#include "cutlass_kernels/w8_a16_gemm_op.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim_cuda/sim_cuda.h"

namespace {

using quorvane::OperatorArgumentError;
using quorvane::TensorInfo;
using DType = TensorInfo::DType;

// Device addresses are never dereferenced on the simulated device; these are 256-byte aligned.
const void* const kInput = reinterpret_cast<const void*>(0x7f0000100000);
const void* const kWeight = reinterpret_cast<const void*>(0x7f0000200000);
const void* const kScale = reinterpret_cast<const void*>(0x7f0000300000);
void* const kOutput = reinterpret_cast<void*>(0x7f0000400000);
// The value is arbitrary: tests only check that the same handle reaches the recorded launch or
// memset.
const cudaStream_t kStream = reinterpret_cast<cudaStream_t>(0x5);

// Describes a contiguous CUDA tensor, which passes the layout and device checks, so a refusal test
// can change just the property it is about. The address and element size stay as TensorInfo
// initialises them; the overlap test sets both itself.
TensorInfo tensor(DType dtype, std::vector<int64_t> sizes, int device = 0)
{
    TensorInfo info;
    info.dtype = dtype;
    info.is_cuda = true;
    info.device = device;
    info.contiguous = true;
    info.sizes = std::move(sizes);
    return info;
}

template <typename T>
T param(const qvsim::LaunchEvent& launch, size_t i)
{
    return launch.paramAs<T>(i);
}

// Gives each test a reset simulator with an SM 8.0 device; tests about other versions call
// useDevice themselves.
class W8A16GemmOpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
    }
    // The simulator's state lives outside the fixture, so it is reset here to keep it from
    // reaching later tests.
    void TearDown() override { qvsim::reset(); }
};

// Checks the parameter record without launching anything: operands reach their fields, auxiliary
// vectors stay null, and the fields that stand for enum values are compared as the raw integers
// the record stores.
TEST_F(W8A16GemmOpTest, GemvRecordIsPerChannelInt8Identity)
{
    // m, n and k all differ, so a swapped pair would show in the expectations below.
    const auto params = quorvane::make_w8_a16_gemv_params(kInput, kWeight, kScale, kOutput, 3, 256, 1024);
    EXPECT_EQ(params.weight, kWeight);
    EXPECT_EQ(static_cast<const void*>(params.weight_scales), kScale);
    EXPECT_EQ(params.aux_vector_1, nullptr);
    EXPECT_EQ(static_cast<const void*>(params.input), kInput);
    EXPECT_EQ(params.aux_vector_2, nullptr);
    EXPECT_EQ(params.aux_vector_3, nullptr);
    EXPECT_EQ(static_cast<void*>(params.output), kOutput);
    EXPECT_EQ(params.m, 3);
    EXPECT_EQ(params.n, 256);
    EXPECT_EQ(params.k, 1024);
    EXPECT_EQ(params.group_size, 0);
    EXPECT_EQ(params.quant_type, 1);   // Int8b
    EXPECT_EQ(params.granularity, 0);  // PerChannel
    EXPECT_EQ(params.activation_kind, 2);
    EXPECT_EQ(params.activation_dtype, 0);
}

// Up to four rows: one launch of the per-channel int8 GEMV instance for that batch, with the
// operator's pointers and sizes; no occupancy queries (the GEMM heuristic is not involved).
TEST_F(W8A16GemmOpTest, UpToFourRowsTakeTheGemv)
{
    for (int m = 1; m <= 4; ++m) {
        SCOPED_TRACE("m = " + std::to_string(m));
        // Drops the launch of the previous m, so that the count below belongs to this call alone.
        qvsim::clearEvents();
        quorvane::run_w8_a16_gemm(kInput, kWeight, kScale, kOutput, m, 256, 1024, kStream);
        const auto launches = qvsim::launches();
        // An ASSERT rather than an EXPECT, because launches[0] is read next and must exist.
        ASSERT_EQ(launches.size(), 1u);
        const qvsim::LaunchEvent& launch = launches[0];
        const std::string name = qvsim::demangle(launch.name);
        // The row count is a template argument of the kernel, so it is checked through the
        // demangled name. The last argument, 256, agrees with the block width expected below.
        EXPECT_NE(name.find("weight_only_batched_gemv_wrapper<__half, (kelvory::kernels::WeightOnlyQuantType)1, "
                            "kelvory::kernels::WeightOnlyPerChannel, kelvory::kernels::IdentityActivation, false, "
                            "false, false, 2, "
                            + std::to_string(m) + ", 256>"),
                  std::string::npos)
            << name;
        EXPECT_EQ(launch.block.x, 256u);
        EXPECT_EQ(launch.stream, kStream);
        // The kernel's arguments arrive as weight, scale, an auxiliary pointer and input, then
        // from index 6 on as output, n and k.
        EXPECT_EQ(param<const void*>(launch, 0), kWeight);
        EXPECT_EQ(param<const void*>(launch, 1), kScale);
        EXPECT_EQ(param<const void*>(launch, 2), nullptr);
        EXPECT_EQ(param<const void*>(launch, 3), kInput);
        EXPECT_EQ(param<const void*>(launch, 6), kOutput);
        EXPECT_EQ(param<int>(launch, 7), 256);
        EXPECT_EQ(param<int>(launch, 8), 1024);
    }
    EXPECT_TRUE(qvsim::occupancyQueries().empty());
}

// More rows: the GEMM runner asks each candidate for its occupancy, then launches one
// GemmFpAIntB kernel with 128 threads per block.
TEST_F(W8A16GemmOpTest, MoreRowsTakeTheGemm)
{
    // The number of candidates depends on the SM version: nine on 8.0 and 8.6, three on 7.0 and
    // 7.5.
    struct Case {
        int sm;
        size_t candidates;
    };
    for (const Case& c : {Case{80, 9}, Case{86, 9}, Case{75, 3}, Case{70, 3}}) {
        SCOPED_TRACE("SM " + std::to_string(c.sm));
        // A full reset for each case, so that the occupancy queries counted below come from this
        // run only. It replaces the SM 8.0 device of SetUp, hence the useDevice call that follows.
        qvsim::reset();
        qvsim::useDevice(c.sm);
        // Five rows is the smallest m that leaves the GEMV.
        quorvane::run_w8_a16_gemm(kInput, kWeight, kScale, kOutput, 5, 256, 1024, kStream);
        EXPECT_EQ(qvsim::occupancyQueries().size(), c.candidates);
        const auto launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        const std::string name = qvsim::demangle(launches[0].name);
        EXPECT_NE(name.find("GemmFpAIntB"), std::string::npos) << name;
        EXPECT_EQ(launches[0].block.x, 128u);
        EXPECT_EQ(launches[0].stream, kStream);
    }
}

// The out-variant always takes the GEMM, also for a single row.
TEST_F(W8A16GemmOpTest, OutVariantAlwaysTakesTheGemm)
{
    // Two rows would take the GEMV through run_w8_a16_gemm, so the kernel's name shows that this
    // entry point does not switch on m.
    quorvane::run_w8_a16_gemm_out(kInput, kWeight, kScale, kOutput, 2, 256, 1024, kStream);
    const auto launches = qvsim::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(qvsim::demangle(launches[0].name).find("GemmFpAIntB"), std::string::npos);
}

// Adds up the simulator's counters over the Call values, so a test can demand that no CUDA call
// was made without naming each one. The loop relies on the values running from 0 up to kCount.
int totalCallCount()
{
    int total = 0;
    for (int i = 0; i < static_cast<int>(qvsim::Call::kCount); ++i) {
        total += qvsim::callCount(static_cast<qvsim::Call>(i));
    }
    return total;
}

// What a call did: the launched kernel's path, a memset, or the refusal's text.
std::string outcome(void (*run)(const void*, const void*, const void*, void*, int, int, int, cudaStream_t),
                    const void* input, int m, int n, int k)
{
    // Starts with no recorded events, so that a single event afterwards can be attributed to this
    // run.
    qvsim::clearEvents();
    try {
        run(input, kWeight, kScale, kOutput, m, n, k, kStream);
    }
    catch (const OperatorArgumentError& e) {
        // Refused before the GEMM heuristic's occupancy queries, too.
        EXPECT_TRUE(qvsim::events().empty());
        EXPECT_TRUE(qvsim::occupancyQueries().empty());
        return e.what();
    }
    catch (const std::exception& e) {
        // Other exceptions become text too, so an unexpected failure shows up as a mismatch in the
        // caller's comparison, with the number of queries made, instead of ending the test.
        return std::string("refused by the runner after ") + std::to_string(qvsim::occupancyQueries().size())
               + " occupancy queries: " + e.what();
    }
    const auto events = qvsim::events();
    // Anything but one event is reported as a count, which matches none of the expected outcomes.
    if (events.size() != 1) {
        return std::to_string(events.size()) + " events";
    }
    if (events[0].kind == qvsim::EventKind::Memset) {
        return "memset";
    }
    // A launch whose name lacks GemmFpAIntB is taken to be the GEMV.
    return qvsim::demangle(events[0].launch.name).find("GemmFpAIntB") != std::string::npos ? "gemm" : "gemv";
}

// Which SM versions, n and k each path takes: machine code for 7.0 to 9.0 (no PTX) carries the
// batched GEMV up to 9.x, the GEMM kernels stop at 8.9; from 7.5 on the weight layout keeps k
// in tiles of 64 rows, and the GEMM steps through k 64 at a time everywhere; its grid holds n
// in at most 65535 tiles of 128 columns.
TEST_F(W8A16GemmOpTest, DeviceAndKRules)
{
    // These texts are compared in full, so they must follow the wording of
    // check_w8_a16_gemm_device exactly. The no_code ending is added only below SM 7.0 and above
    // 9.9, which is why the GEMM's refusal on SM 9.0 goes without it.
    const std::string gemv_range = "the batched GEMV (1 to 4 rows) runs on SM 7.0 to 9.x, but the input's device is ";
    const std::string gemm_range = "the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call) runs on SM 7.0 to "
                                   "8.9, but the input's device is ";
    const std::string no_code = ", for which the module has no machine code";
    const std::string n_limit = "n must be at most 8388480 for the tiled GEMM (more than 4 rows, and every "
                                "w8_a16_gemm_ call), whose grid holds 65535 tiles of 128 columns, got n = ";
    // n comes last and defaults to 256, so only the rows about the grid limit spell it out.
    struct Case {
        int sm;
        int m;
        int k;
        std::string expected;
        int n = 256;
    };
    // The grid limit is 65535 x 128 = 8388480. The next multiple of 8, 8388488, needs one more
    // tile: the GEMM refuses it, the GEMV accepts it, and k = 0 accepts it as well because no grid
    // is launched. For k, 1088 is 17 x 64, while 96 leaves a remainder of 32.
    const std::vector<Case> cases = {
        {61, 1, 1024, gemv_range + "SM 6.1" + no_code},
        {61, 8, 1024, gemm_range + "SM 6.1" + no_code},
        {70, 1, 1024, "gemv"},
        {70, 1, 96, "gemv"},  // the row-major layout of 7.0 to 7.4 holds any k
        {72, 3, 100, "gemv"},
        {70, 8, 96, "k must be a multiple of 64 for the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call) "
                    "on SM 7.0, got k = 96"},
        {75, 1, 96, "k must be a multiple of 64 on SM 7.5, whose weight layout holds k in whole tiles of 64 rows, "
                    "got k = 96"},
        {80, 8, 96, "k must be a multiple of 64 on SM 8.0, whose weight layout holds k in whole tiles of 64 rows, "
                    "got k = 96"},
        {86, 4, 1088, "gemv"},
        {89, 8, 1088, "gemm"},
        {90, 1, 1024, "gemv"},
        {90, 1, 32, "k must be a multiple of 64 on SM 9.0, whose weight layout holds k in whole tiles of 64 rows, "
                    "got k = 32"},
        {90, 8, 1024, gemm_range + "SM 9.0"},
        {100, 1, 1024, gemv_range + "SM 10.0" + no_code},
        {120, 8, 1024, gemm_range + "SM 12.0" + no_code},
        // k = 0 is the zero product: one memset, wherever the path runs.
        {80, 2, 0, "memset"},
        {75, 8, 0, "memset"},
        {90, 8, 0, gemm_range + "SM 9.0"},
        // The tiled GEMM's grid holds 65535 tiles of 128 columns; the GEMV has no such limit.
        {80, 8, 1024, "gemm", 8388480},
        {80, 8, 1024, n_limit + "8388488", 8388488},
        {70, 5, 1088, n_limit + "8388608", 8388608},
        {80, 4, 1024, "gemv", 8388488},
        {80, 8, 0, "memset", 8388488},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("SM " + std::to_string(c.sm) + ", m = " + std::to_string(c.m) + ", n = " + std::to_string(c.n)
                     + ", k = " + std::to_string(c.k));
        // Switches the version without a full reset; outcome clears the events itself.
        qvsim::useDevice(c.sm);
        EXPECT_EQ(outcome(quorvane::run_w8_a16_gemm, kInput, c.m, c.n, c.k), c.expected);
    }
    // The out-variant takes the GEMM's rules also for few rows.
    qvsim::useDevice(90);
    // The same sizes on SM 9.0 run as a GEMV through run_w8_a16_gemm, so the refusal comes from
    // the entry point and not from the row count.
    EXPECT_EQ(outcome(quorvane::run_w8_a16_gemm_out, kInput, 1, 256, 1024), gemm_range + "SM 9.0");
    qvsim::useDevice(70);
    // k = 96 on SM 7.0 satisfies the GEMV, so only the GEMM's own multiple-of-64 rule can refuse
    // it here.
    EXPECT_NE(outcome(quorvane::run_w8_a16_gemm_out, kInput, 1, 256, 96).find("for the tiled GEMM"), std::string::npos);
    qvsim::useDevice(80);
    // A single row does not avoid the grid limit in the out-variant, which tests n whatever m is.
    EXPECT_EQ(outcome(quorvane::run_w8_a16_gemm_out, kInput, 1, 8388488, 1024), n_limit + "8388488");
}

// k = 0 writes the m x n zeros of the product and nothing else.
TEST_F(W8A16GemmOpTest, KZeroWritesZeros)
{
    // One m on each side of the four-row switch, as both paths have to serve k = 0 this way.
    for (int m : {3, 7}) {
        qvsim::clearEvents();
        quorvane::run_w8_a16_gemm(kInput, kWeight, kScale, kOutput, m, 256, 0, kStream);
        const auto memsets = qvsim::memsets();
        ASSERT_EQ(memsets.size(), 1u);
        EXPECT_EQ(memsets[0].ptr, kOutput);
        EXPECT_EQ(memsets[0].value, 0);
        // Two bytes for each fp16 value: 1536 bytes for m = 3 and 3584 for m = 7.
        EXPECT_EQ(memsets[0].bytes, size_t(m) * 256 * 2);
        EXPECT_EQ(memsets[0].stream, kStream);
        EXPECT_TRUE(qvsim::launches().empty());
    }
}

// An empty product (m = 0 or n = 0) makes no CUDA call at all and leaves no error behind.
TEST_F(W8A16GemmOpTest, EmptyProductsDoNothing)
{
    qvsim::useDevice(100);  // not even the device is asked for
    for (auto run : {quorvane::run_w8_a16_gemm, quorvane::run_w8_a16_gemm_out}) {
        for (auto [m, n] : {std::pair{0, 256}, std::pair{2, 0}, std::pair{8, 0}, std::pair{0, 0}}) {
            SCOPED_TRACE("m = " + std::to_string(m) + ", n = " + std::to_string(n));
            // Both k = 96 and SM 10.0 would be refused if the device check were reached, so a
            // quiet return shows that the empty sizes are tested first. With m = 8,
            // run_w8_a16_gemm first hands over to the out-variant, which makes the same test.
            run(kInput, kWeight, kScale, kOutput, m, n, 96, kStream);
        }
    }
    EXPECT_EQ(totalCallCount(), 0);
    EXPECT_TRUE(qvsim::events().empty());
    // This is a CUDA call itself, so it comes after the calls have been counted.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Each operand is checked for 16-byte alignment before the device is asked anything.
TEST_F(W8A16GemmOpTest, MisalignedOperandsAreNamed)
{
    // A shift of 8 from a 256-byte boundary leaves a remainder of 8 modulo 16, the number quoted
    // in the message.
    const auto shifted = [](const void* p) { return static_cast<const void*>(static_cast<const char*>(p) + 8); };
    struct Case {
        const char* name;
        const void* input;
        const void* weight;
        const void* scale;
        const void* output;
    };
    // One operand is shifted in each case. The checks stop at the first failure, so the name in
    // the message has to be that of the shifted operand.
    for (const Case& c : {Case{"input", shifted(kInput), kWeight, kScale, kOutput},
                          Case{"weight", kInput, shifted(kWeight), kScale, kOutput},
                          Case{"scale", kInput, kWeight, shifted(kScale), kOutput},
                          Case{"output", kInput, kWeight, kScale, shifted(kOutput)}}) {
        // One row stays on the GEMV path and eight go to the GEMM, so both are covered.
        for (int m : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", m = " + std::to_string(m));
            // No useDevice follows this reset: the refusal has to come before the SM version is
            // read.
            qvsim::reset();
            try {
                quorvane::run_w8_a16_gemm(c.input, c.weight, c.scale, const_cast<void*>(c.output), m, 256, 1024,
                                          kStream);
                // Reached only when nothing was thrown; without it, a missing refusal would pass
                // unnoticed.
                ADD_FAILURE() << "accepted";
            }
            catch (const OperatorArgumentError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string(c.name) + " must be 16-byte aligned, as the kernels read and write 16 bytes at "
                                                "a time, but its data starts 8 bytes past a 16-byte boundary (a "
                                                "slice of a larger tensor can; clone() it)");
            }
            EXPECT_EQ(totalCallCount(), 0);
        }
    }
}

// Sizes: 2-D [m, k] and 3-D [b, s, k] inputs, and where each goes.
TEST_F(W8A16GemmOpTest, ThreeDimensionalInputs)
{
    // The expected output is [m, n] for a 2-D input and [b, s, n] for a 3-D one, while m is the
    // product b x s, such as 3 x 7 = 21.
    struct Case {
        std::vector<int64_t> input;
        int m;
        std::vector<int64_t> output;
        bool gemv;
    };
    // Four and five rows each appear in 2-D and in 3-D form, which shows that the path follows the
    // product of the leading sizes and not the number of dimensions.
    const std::vector<Case> cases = {
        {{4, 1024}, 4, {4, 256}, true},
        {{5, 1024}, 5, {5, 256}, false},
        {{2, 2, 1024}, 4, {2, 2, 256}, true},
        {{1, 5, 1024}, 5, {1, 5, 256}, false},
        {{3, 7, 1024}, 21, {3, 7, 256}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("m = " + std::to_string(c.m));
        const auto shape = quorvane::check_w8_a16_gemm(tensor(DType::Half, c.input), tensor(DType::Int8, {1024, 256}),
                                                       tensor(DType::Half, {256}));
        EXPECT_EQ(shape.m, c.m);
        EXPECT_EQ(shape.n, 256);
        EXPECT_EQ(shape.k, 1024);
        EXPECT_EQ(shape.output_sizes, c.output);

        qvsim::clearEvents();
        // Runs with the sizes the check returned, so an error in the flattened m would also show
        // up as the wrong kernel.
        quorvane::run_w8_a16_gemm(kInput, kWeight, kScale, kOutput, shape.m, shape.n, shape.k, kStream);
        const auto launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        const std::string name = qvsim::demangle(launches[0].name);
        // Comparing with a bool covers both outcomes: true demands the GEMV wrapper in the name,
        // false demands its absence.
        EXPECT_EQ(name.find("weight_only_batched_gemv_wrapper") != std::string::npos, c.gemv) << name;
    }
}

// One refused combination: what labels it in the trace, and message is the start of the expected
// text, not necessarily all of it.
struct Refusal {
    const char* what;
    TensorInfo input, weight, scale;
    const char* message;
};

// Takes the tensor by value, so the shared operands stay unchanged for the other rows. The lambdas
// passed in capture nothing, which is what lets them convert to a plain function pointer.
TensorInfo with(TensorInfo t, void (*change)(TensorInfo&))
{
    change(t);
    return t;
}

TEST_F(W8A16GemmOpTest, Refusals)
{
    const TensorInfo input = tensor(DType::Half, {8, 1024});
    const TensorInfo weight = tensor(DType::Int8, {1024, 256});
    const TensorInfo scale = tensor(DType::Half, {256});
    // 2^31 is one more than the largest int32, so it is the smallest size the 32-bit limit must
    // refuse.
    const int64_t big = int64_t(1) << 31;
    // The first failed rule decides the message, so each row satisfies the rules that come before
    // the one it tests. That is why the rows with m or n beyond int32 set k = 0 in both input and
    // weight, and why the row for n gives scale just as many values. Nothing of that size is
    // allocated, as these are only descriptions.
    const std::vector<Refusal> cases = {
        {"input dtype", tensor(DType::Other, {8, 1024}), weight, scale, "input must be an fp16 tensor"},
        {"input on host", with(input, [](TensorInfo& t) { t.is_cuda = false; }), weight, scale,
         "input must be a CUDA tensor"},
        {"input strided", with(input, [](TensorInfo& t) { t.contiguous = false; }), weight, scale,
         "input must be contiguous"},
        {"input 1-D", tensor(DType::Half, {1024}), weight, scale, "input must be 2-D [m, k] or 3-D [b, s, k], got 1-D"},
        {"input 4-D", tensor(DType::Half, {2, 2, 2, 1024}), weight, scale,
         "input must be 2-D [m, k] or 3-D [b, s, k], got 4-D"},
        {"weight dtype", input, tensor(DType::Half, {1024, 256}), scale, "weight must be an int8 tensor"},
        {"weight 3-D", input, tensor(DType::Int8, {1, 1024, 256}), scale, "weight must be 2-D [k, n], got 3-D"},
        {"weight strided", input, with(weight, [](TensorInfo& t) { t.contiguous = false; }), scale,
         "weight must be contiguous"},
        {"weight on host", input, with(weight, [](TensorInfo& t) { t.is_cuda = false; }), scale,
         "weight must be on the input's device (cuda:0)"},
        {"weight on another device", input, tensor(DType::Int8, {1024, 256}, 1), scale,
         "weight must be on the input's device (cuda:0)"},
        {"weight rows", input, tensor(DType::Int8, {512, 256}), scale,
         "weight must have k = 1024 rows (the input's last size), got [512, 256]"},
        {"scale dtype", input, weight, tensor(DType::Other, {256}), "scale must be an fp16 tensor"},
        {"scale on another device", input, weight, tensor(DType::Half, {256}, 1),
         "scale must be on the input's device (cuda:0)"},
        {"scale strided", input, weight, with(scale, [](TensorInfo& t) { t.contiguous = false; }),
         "scale must be contiguous"},
        {"scale short", input, weight, tensor(DType::Half, {128}), "scale must hold n = 256 values"},
        {"scale long", input, weight, tensor(DType::Half, {2, 256}), "scale must hold n = 256 values"},
        {"m beyond int32", tensor(DType::Half, {big, 0}), tensor(DType::Int8, {0, 256}), scale,
         "m, n and k must fit in 32 bits, got m = 2147483648"},
        {"b*s beyond int32", tensor(DType::Half, {65536, 32768, 0}), tensor(DType::Int8, {0, 256}), scale,
         "m, n and k must fit in 32 bits, got m = 2147483648"},
        {"k beyond int32", tensor(DType::Half, {0, big}), tensor(DType::Int8, {big, 256}), scale,
         "m, n and k must fit in 32 bits"},
        {"n beyond int32", tensor(DType::Half, {8, 0}), tensor(DType::Int8, {0, big}), tensor(DType::Half, {big}),
         "m, n and k must fit in 32 bits"},
        {"n not a multiple of 8", input, tensor(DType::Int8, {1024, 260}), tensor(DType::Half, {260}),
         "n must be a multiple of 8, got n = 260"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            quorvane::check_w8_a16_gemm(c.input, c.weight, c.scale);
            ADD_FAILURE() << "accepted";
        }
        catch (const OperatorArgumentError& e) {
            // rfind from position 0 tests for a prefix: the real text may go on with values, such
            // as the sizes that follow "got 1-D".
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// In the table, input, weight and scale are valid, so each refusal comes from the output or from
// the m, n and k passed in. The input [2, 3, 1024] gives m = 6, and the product needs 6 x 256 =
// 1536 values.
TEST_F(W8A16GemmOpTest, OutVariantRefusals)
{
    const TensorInfo input = tensor(DType::Half, {2, 3, 1024});
    const TensorInfo weight = tensor(DType::Int8, {1024, 256});
    const TensorInfo scale = tensor(DType::Half, {256});
    const TensorInfo output = tensor(DType::Half, {6, 256});
    struct Case {
        const char* what;
        TensorInfo output;
        int64_t m, n, k;
        const char* message;
    };
    // The wide and transposed outputs have room enough, [6, 264] holding 1584 values, so only the
    // row-width rule can refuse them. [5, 256] has the right width but holds just 1280 values, and
    // the 1-D buffer of 1535 is one short.
    const std::vector<Case> cases = {
        {"output dtype", tensor(DType::Other, {6, 256}), 6, 256, 1024, "output must be an fp16 tensor"},
        {"output on another device", tensor(DType::Half, {6, 256}, 1), 6, 256, 1024,
         "output must be on the input's device (cuda:0)"},
        {"output strided", with(output, [](TensorInfo& t) { t.contiguous = false; }), 6, 256, 1024,
         "output must be contiguous"},
        {"m", output, 5, 256, 1024, "m must equal the input's rows (6), got m = 5"},
        {"negative m", output, -1, 256, 1024, "m must equal the input's rows (6), got m = -1"},
        {"n", output, 6, 128, 1024, "n must equal the weight's columns (256), got n = 128"},
        {"k", output, 6, 256, 512, "k must equal the input's last size (1024), got k = 512"},
        {"output small", tensor(DType::Half, {5, 256}), 6, 256, 1024,
         "output must have room for m x n = 1536 values, got [5, 256]"},
        {"output 1-D small", tensor(DType::Half, {1535}), 6, 256, 1024,
         "output must have room for m x n = 1536 values, got [1535]"},
        // Rows that are not n wide, or a transposed [n, m], would scatter the result.
        {"output rows wider", tensor(DType::Half, {6, 264}), 6, 256, 1024,
         "output must be 1-D or have n = 256 values in its last dimension, got [6, 264]"},
        {"output transposed", tensor(DType::Half, {256, 6}), 6, 256, 1024,
         "output must be 1-D or have n = 256 values in its last dimension, got [256, 6]"},
        {"output 3-D rows wider", tensor(DType::Half, {2, 3, 512}), 6, 256, 1024,
         "output must be 1-D or have n = 256 values in its last dimension, got [2, 3, 512]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            quorvane::check_w8_a16_gemm_out(input, weight, scale, c.output, c.m, c.n, c.k);
            ADD_FAILURE() << "accepted";
        }
        catch (const OperatorArgumentError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    // The input's own checks come first.
    EXPECT_THROW(quorvane::check_w8_a16_gemm_out(tensor(DType::Half, {6}), weight, scale, output, 6, 256, 1024),
                 OperatorArgumentError);

    // [m, n], [b, s, n], a larger static buffer of rows and a 1-D buffer of room; the shape is kept.
    for (const std::vector<int64_t>& sizes :
         {std::vector<int64_t>{6, 256}, {2, 3, 256}, {64, 256}, {1536}, {4096}, {1, 1, 8, 256}}) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        // Only the last size and the total count decide here: [1, 1, 8, 256] has rows of 256 and
        // 2048 values, more than the 1536 needed.
        const auto shape = quorvane::check_w8_a16_gemm_out(input, weight, scale, tensor(DType::Half, sizes), 6, 256, 1024);
        EXPECT_EQ(shape.m, 6);
        EXPECT_EQ(shape.output_sizes, sizes);
    }
}

// Memory of the output may not be read by the kernel too: refused whenever a byte of it lies in
// input, weight or scale; adjacent buffers are fine.
TEST_F(W8A16GemmOpTest, OutputOverlappingAnOperandIsRefused)
{
    // Adds an address and an element size to the description, because the overlap check compares
    // byte ranges.
    const auto at = [](uintptr_t address, DType dtype, std::vector<int64_t> sizes, int64_t element_size) {
        TensorInfo t = tensor(dtype, std::move(sizes));
        t.data = reinterpret_cast<const void*>(address);
        t.element_size = element_size;
        return t;
    };
    constexpr uintptr_t kBase = 0x7f0000100000;
    // input [6, 1024] fp16 at kBase (12288 bytes), weight [1024, 256] int8 after it, scale after that.
    const TensorInfo input = at(kBase, DType::Half, {6, 1024}, 2);
    // The operands lie back to back: input takes 6 x 1024 x 2 = 12288 bytes and weight 1024 x 256
    // = 262144, so an output that crosses a boundary touches two of them.
    const TensorInfo weight = at(kBase + 12288, DType::Int8, {1024, 256}, 1);
    const TensorInfo scale = at(kBase + 12288 + 262144, DType::Half, {256}, 2);
    // One past the last byte of scale, which is 256 x 2 = 512 bytes long.
    const uintptr_t end = kBase + 12288 + 262144 + 512;
    struct Case {
        uintptr_t output;
        const char* refused;  // nullptr: accepted
    };
    // The output is 6 x 256 x 2 = 3072 bytes. Starting 2048 bytes before the end of weight, it
    // also covers all of scale, and weight is named because it is checked first. At end and at
    // kBase - 3072 it only borders on an operand and is accepted.
    for (const Case& c : {Case{kBase, "input"}, Case{kBase + 12288 - 3072, "input"},
                          Case{kBase + 12288, "weight"}, Case{end - 512 - 2048, "weight"},
                          Case{end - 16, "scale"}, Case{end, nullptr}, Case{kBase - 3072, nullptr}}) {
        // The difference is unsigned, so the case below kBase shows in the trace as a very large
        // number.
        SCOPED_TRACE(c.output - kBase);
        const TensorInfo output = at(c.output, DType::Half, {6, 256}, 2);
        try {
            quorvane::check_w8_a16_gemm_out(input, weight, scale, output, 6, 256, 1024);
            // Reached only when the output was accepted, so a case that expects a refusal fails
            // here.
            EXPECT_EQ(c.refused, nullptr);
        }
        catch (const OperatorArgumentError& e) {
            ASSERT_NE(c.refused, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), std::string("output must not share memory with ") + c.refused
                                                 + ": the kernel would read what it writes");
        }
    }
}

// Both sizes round up to whole tiles of 32 x 128: 33 x 129 needs 2 x 2 tiles, hence 4 x 28 = 112,
// while 32 x 128 fills exactly one.
TEST(GetWorkspaceSize, TwentyEightBytesPerTile)
{
    EXPECT_EQ(getWorkspaceSize(1, 1, 0), 28);
    EXPECT_EQ(getWorkspaceSize(33, 129, 64), 112);
    EXPECT_EQ(getWorkspaceSize(0, 0, 0), 0);
    EXPECT_EQ(getWorkspaceSize(32, 128, 4096), 28);
}

}  // namespace
