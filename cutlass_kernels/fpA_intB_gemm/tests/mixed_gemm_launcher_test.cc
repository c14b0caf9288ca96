// The mixed GEMM launcher against the simulated device: its checks in order and their texts,
// split-K fall-back, parameter set-up failures, occupancy mode, traces and the parameter bytes
// of one launch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "tests/sim_cuda/sim_cuda.h"
#include "utils/logger.h"

namespace {

using cutlass::half_t;
using quorvane::CutlassGemmConfig;
using quorvane::Logger;

// Device memory is never touched by a simulated launch: any suitably aligned address will do.
alignas(256) char g_arena[1 << 16];

// Lies far outside the 64 KiB arena, so it cannot collide with a real offset; offset 0 stays
// usable and is the default for A.
constexpr size_t kNull = SIZE_MAX;

char* at(size_t offset)
{
    return offset == kNull ? nullptr : g_arena + offset;
}

// One call of an instance (EpilogueOpNoBias unless a test names another tag); pointers are
// byte offsets into the arena (kNull: a null pointer) so a test can misalign or null any of them.
struct Call {
    // The defaults pass the launcher's checks: the offsets keep the arena's 256-byte alignment, n
    // is a multiple of 8 and k is ten tiles of 64. A test can then change one field and attribute
    // the outcome to it.
    size_t a = 0, b = 4096, scales = 8192, bias = kNull, c = 12288;
    int m = 100, n = 256, k = 640, bias_stride = 0;
    int split_k = 1;
    // Unlike the operands this is a real pointer, so tests set it with at(). With the default of
    // null and 0 bytes, a split factor above 1 falls back to one slice.
    char* workspace = nullptr;
    size_t workspace_bytes = 0;
    // An invented non-null handle that the tests can recognise in the recorded memset and launch
    // events.
    cudaStream_t stream = reinterpret_cast<cudaStream_t>(0x77);
};

// Turns a Call into launcher arguments for one instance. The warp tile takes the CTA tile's rows
// and 32 of its 128 columns, which gives 4 warps, or 128 threads per block.
template <typename WeightType, typename Arch, int CtaM, int Stages, typename EpilogueTag = quorvane::EpilogueOpNoBias>
void launch(Call const& c, int* occupancy = nullptr)
{
    CutlassGemmConfig config;
    config.split_k_factor = c.split_k;
    // The kind follows the factor, so the refused factors 0 and -2 arrive as NonSplitK and must be
    // caught by their value.
    config.split_k_kind = c.split_k > 1 ? quorvane::SplitKKind::SerialSplitK : quorvane::SplitKKind::NonSplitK;
    config.stages = Stages;
    auto const* bias = reinterpret_cast<half_t const*>(at(c.bias));
    quorvane::generic_mixed_gemm_kernelLauncher<half_t, WeightType, Arch, EpilogueTag,
                                                cutlass::gemm::GemmShape<CtaM, 128, 64>,
                                                cutlass::gemm::GemmShape<CtaM, 32, 64>, Stages>(
        reinterpret_cast<half_t const*>(at(c.a)), reinterpret_cast<WeightType const*>(at(c.b)),
        reinterpret_cast<half_t const*>(at(c.scales)), bias, reinterpret_cast<half_t*>(at(c.c)), c.m, c.n, c.k,
        c.bias_stride, config, c.workspace, c.workspace_bytes, c.stream, occupancy);
}

using Sm70 = cutlass::arch::Sm70;
using Sm75 = cutlass::arch::Sm75;
using Sm80 = cutlass::arch::Sm80;
using U4 = cutlass::uint4b_t;

// Instances used below: a small and a large Sm80 one of each width, and the Sm70/Sm75 tiles.
auto const kInt8Sm80Small = launch<uint8_t, Sm80, 32, 2>;    // 24832 bytes
// These deduce to function pointers, which do not carry default arguments. Calls through them
// therefore have to pass nullptr explicitly to get run mode.
auto const kInt8Sm80Stage4 = launch<uint8_t, Sm80, 32, 4>;   // 49408 bytes
auto const kInt8Sm80Large = launch<uint8_t, Sm80, 128, 4>;   // 98560 bytes
auto const kInt4Sm80Small = launch<U4, Sm80, 32, 2>;         // 16640 bytes
auto const kInt8Sm70 = launch<uint8_t, Sm70, 32, 2>;
auto const kInt4Sm70 = launch<U4, Sm70, 32, 2>;
auto const kInt4Sm75 = launch<U4, Sm75, 32, 2>;

// Must stay above the messages built from it, because namespace-scope strings in one file are
// initialised in order of definition.
std::string const kPrefix = "[QV Error][fpA_intB Runner] ";
std::string const kInvalidProblem = kPrefix + "fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem";
std::string const kMisaligned = kPrefix + "fpA_intB cutlass kernel will fail for params. Error: Error Misaligned Operand";
// This refusal carries no runner prefix, which also tells it apart from the problem and alignment
// messages.
std::string const kKTile = "Temp assertion: k must be multiple of threadblockK";
std::string const kWorkspaceNull = kPrefix + "Failed to initialize cutlass fpA_intB gemm. Error: Error Workspace Null";
// The next two differ in the step they name: set-up covers the semaphore memset and the limit
// attribute, running covers the launch.
std::string const kInitInternal = kPrefix + "Failed to initialize cutlass fpA_intB gemm. Error: Error Internal";
std::string const kRunInternal = kPrefix + "Failed to run cutlass fpA_intB gemm. Error: Error Internal";

// The message of the std::runtime_error that f throws, or "" when it returns.
std::string error_of(std::function<void()> const& f)
{
    try {
        f();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

// Resetting the simulator for each test also puts the call counts back to zero, which tests that
// compare callCount with absolute numbers depend on.
class MixedGemmLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
        saved_level_ = Logger::getLogger()->level;
        Logger::getLogger()->level = Logger::ERROR;
    }

    void TearDown() override
    {
        Logger::getLogger()->level = saved_level_;
    }

    Logger::Level saved_level_ = Logger::INFO;
};

// ---------------------------------------------------------------------------------------------
// Run mode: the checks, in order

TEST_F(MixedGemmLauncherTest, NegativeExtentsOrSplitBelowOneAreRefusedFirst)
{
    // k = 4000 would also fail the K check, and A is misaligned: the problem check comes first.
    Call bad;
    bad.k = 4000;
    bad.a = 2;
    std::vector<std::function<void(Call&)>> const breakers = {
        [](Call& c) { c.m = -1; }, [](Call& c) { c.n = -8; }, [](Call& c) { c.k = -64; },
        [](Call& c) { c.split_k = 0; }, [](Call& c) { c.split_k = -2; },
        // It would make the kernel read before the biases.
        [](Call& c) { c.bias = 20000; c.bias_stride = -8; }};
    for (size_t i = 0; i < breakers.size(); ++i) {
        // Starts again from the doubly bad call, so the breakers do not pile up and each one is
        // tested alone.
        Call c = bad;
        breakers[i](c);
        EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, nullptr); }), kInvalidProblem) << "case " << i;
        // Sm70 has no whole-tile rule for K, so here the problem check is shown to precede the
        // alignment of A only.
        EXPECT_EQ(error_of([&] { kInt8Sm70(c, nullptr); }), kInvalidProblem) << "case " << i;
    }
    // The simulator recorded neither a memset nor a launch, so the refusals came before work was
    // queued.
    EXPECT_TRUE(qvsim::events().empty());
}

TEST_F(MixedGemmLauncherTest, InterleavedInstancesNeedWholeKTiles)
{
    Call c;
    // 4000 / 64 = 62.5, half a tile too much, yet 4000 = 8 x 500 satisfies Sm70 further down.
    c.k = 4000;
    c.a = 2;  // misaligned too: the K check comes before the alignment check
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, nullptr); }), kKTile);
    EXPECT_EQ(error_of([&] { kInt4Sm75(c, nullptr); }), kKTile);
    EXPECT_TRUE(qvsim::events().empty());

    // Sm70 reads the row-major weights and takes any k that is a multiple of 8.
    c.a = 0;
    EXPECT_EQ(error_of([&] { kInt8Sm70(c, nullptr); }), "");
    EXPECT_EQ(qvsim::launches().size(), 1u);

    // The requested split factor counts, before any fall-back: 192 / 2 = 96.
    Call s;
    s.k = 192;
    s.split_k = 2;
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(s, nullptr); }), kKTile);
    // 192 / 3 = 64 is one whole tile per slice, so the check passes. The call has no workspace and
    // then runs without the split.
    s.split_k = 3;
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(s, nullptr); }), "");

    // k = 0 passes: no slice has any K, and the grid keeps the requested slice count.
    qvsim::clearEvents();
    Call z;
    // 0 / 2 = 0 counts as a multiple of 64. The 1024 bytes of workspace exceed the 32 needed for 4
    // x 2 tiles, so the split is kept and the grid depth stays at 2.
    z.k = 0;
    z.split_k = 2;
    z.workspace = at(40000);
    z.workspace_bytes = 1024;
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(z, nullptr); }), "");
    ASSERT_EQ(qvsim::launches().size(), 1u);
    EXPECT_EQ(qvsim::launches()[0].grid.z, 2u);
}

TEST_F(MixedGemmLauncherTest, GridLimitsComeBeforeAlignment)
{
    Call c;
    // 65535 x 128 = 8388480, and 65535 is the largest grid extent CUDA takes along y and z.
    c.n = 8388480;  // 65535 column tiles
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, nullptr); }), "");
    ASSERT_EQ(qvsim::launches().size(), 1u);
    EXPECT_EQ(qvsim::launches()[0].grid.y, 65535u);

    // Eight more columns keep n a multiple of 8 but start tile 65536. A is misaligned as well, so
    // the message shows which check ran first.
    c.n = 8388488;  // 65536
    c.a = 8;
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, nullptr); }), kInvalidProblem);

    // 70000 slices of one K tile each: too many along z even with room for the semaphores.
    Call z;
    // One whole tile per slice gets past the K check.
    z.k = 64 * 70000;
    z.split_k = 70000;
    // With a smaller size the launcher would fall back to one slice and the z limit would not be
    // met. The workspace pointer is still null, so the result also shows that the grid check
    // precedes the set-up's null check.
    z.workspace_bytes = SIZE_MAX;
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(z, nullptr); }), kInvalidProblem);
    // Still the one launch from the 65535-tile call.
    EXPECT_EQ(qvsim::launches().size(), 1u);
    EXPECT_TRUE(qvsim::memsets().empty());
}

TEST_F(MixedGemmLauncherTest, OperandAlignment)
{
    // The cases pin these rules: A, scales, C source and output need 16 bytes; B needs 16 for
    // 8-bit and 32 for 4-bit weights on Sm80, but 8 on Sm70. The extent n, k on Sm70 and the bias
    // stride must be multiples of 8, so 4100 fails and 4104 = 8 x 513 passes.
    struct Case {
        char const* name;
        std::function<void(Call const&, int*)> instance;
        std::function<void(Call&)> change;
        bool passes;
    };
    // clang-format off
    std::vector<Case> const cases = {
        {"aligned",                      kInt8Sm80Small, [](Call&) {}, true},
        {"A 16 bytes past",              kInt8Sm80Small, [](Call& c) { c.a = 16; }, true},
        {"A 8 bytes past",               kInt8Sm80Small, [](Call& c) { c.a = 8; }, false},
        {"A 2 bytes past",               kInt8Sm80Small, [](Call& c) { c.a = 2; }, false},
        {"scales 8 bytes past",          kInt8Sm80Small, [](Call& c) { c.scales += 8; }, false},
        {"C source 8 bytes past",        kInt8Sm80Small, [](Call& c) { c.bias = 20000 + 8; }, false},
        {"C source aligned",             kInt8Sm80Small, [](Call& c) { c.bias = 20000; }, true},
        {"output 8 bytes past",          kInt8Sm80Small, [](Call& c) { c.c += 8; }, false},
        {"Sm70 output 8 bytes past",     kInt8Sm70,      [](Call& c) { c.c += 8; }, false},
        {"n not a multiple of 8",        kInt8Sm80Small, [](Call& c) { c.n = 4100; }, false},
        {"Sm70 n not a multiple of 8",   kInt8Sm70,      [](Call& c) { c.n = 4100; }, false},
        {"Sm70 k not a multiple of 8",   kInt8Sm70,      [](Call& c) { c.k = 4100; }, false},
        {"Sm70 k a multiple of 8",       kInt8Sm70,      [](Call& c) { c.k = 4104; }, true},
        {"bias stride 4",                kInt8Sm80Small, [](Call& c) { c.bias = 20000; c.bias_stride = 4; }, false},
        {"bias stride n",                kInt8Sm80Small, [](Call& c) { c.bias = 20000; c.bias_stride = 256; }, true},
        {"8-bit Sm80 B 8 bytes past",    kInt8Sm80Small, [](Call& c) { c.b += 8; }, false},
        {"8-bit Sm80 B 16 bytes past",   kInt8Sm80Small, [](Call& c) { c.b += 16; }, true},
        {"4-bit Sm80 B 16 bytes past",   kInt4Sm80Small, [](Call& c) { c.b += 16; }, false},
        {"4-bit Sm80 B 32 bytes past",   kInt4Sm80Small, [](Call& c) { c.b += 32; }, true},
        {"8-bit Sm70 B 8 bytes past",    kInt8Sm70,      [](Call& c) { c.b += 8; }, true},
        {"8-bit Sm70 B 4 bytes past",    kInt8Sm70,      [](Call& c) { c.b += 4; }, false},
        {"4-bit Sm70 B 8 bytes past",    kInt4Sm70,      [](Call& c) { c.b += 8; }, true},
    };
    // clang-format on
    for (auto const& cs : cases) {
        qvsim::clearEvents();
        Call c;
        // Changes a fresh default call, so a refusal comes from the named operand alone.
        cs.change(c);
        EXPECT_EQ(error_of([&] { cs.instance(c, nullptr); }), cs.passes ? "" : kMisaligned) << cs.name;
        EXPECT_EQ(qvsim::launches().size(), cs.passes ? 1u : 0u) << cs.name;
    }
}

TEST_F(MixedGemmLauncherTest, NullOperandsThatTheKernelWouldTouchAreRefusedLast)
{
    struct Case {
        char const* name;
        std::function<void(Call&)> change;
        std::string message;  // "" launched; kRunInternal: the runtime refused the empty grid
        // Set for the case whose message comes from the whole-tile check on K. Sm70 lacks that
        // check, so it could not give this message.
        bool interleaved_only = false;
    };
    // clang-format off
    std::vector<Case> const cases = {
        {"null A",                       [](Call& c) { c.a = kNull; }, kInvalidProblem},
        {"null B",                       [](Call& c) { c.b = kNull; }, kInvalidProblem},
        {"null scales",                  [](Call& c) { c.scales = kNull; }, kInvalidProblem},
        {"null output",                  [](Call& c) { c.c = kNull; }, kInvalidProblem},
        {"null A, B, scales and k 0",    [](Call& c) { c.a = c.b = c.scales = kNull; c.k = 0; }, ""},
        {"null output and m 0",          [](Call& c) { c.c = kNull; c.m = 0; }, kRunInternal},
        {"null output and n 0",          [](Call& c) { c.c = kNull; c.n = 0; }, kRunInternal},
        {"null C source, bias stride n", [](Call& c) { c.bias = kNull; c.bias_stride = 256; }, ""},
        // The other refusals keep their place before this one.
        {"null B, split factor 0",       [](Call& c) { c.b = kNull; c.split_k = 0; }, kInvalidProblem},
        {"null A, k 4000",               [](Call& c) { c.a = kNull; c.k = 4000; }, kKTile, true},
        {"null output, A misaligned",    [](Call& c) { c.c = kNull; c.a = 8; }, kMisaligned},
    };
    // clang-format on
    struct Instance {
        // The instances mix architectures, widths and epilogue tags to show that the null checks
        // do not depend on them.
        char const* name;
        std::function<void(Call const&, int*)> call;
        bool interleaved;
    };
    std::vector<Instance> const instances = {
        {"8-bit Sm80", kInt8Sm80Small, true},
        {"8-bit Sm80 bias", launch<uint8_t, Sm80, 32, 2, quorvane::EpilogueOpBias>, true},
        {"4-bit Sm75 ReLU", launch<U4, Sm75, 32, 2, quorvane::EpilogueOpBiasReLU>, true},
        {"8-bit Sm70", kInt8Sm70, false},
        {"4-bit Sm70 GELU", launch<U4, Sm70, 32, 2, quorvane::EpilogueOpBiasQvGelu>, false},
    };
    for (Instance const& in : instances) {
        for (Case const& cs : cases) {
            if (cs.interleaved_only && !in.interleaved) {
                continue;
            }
            SCOPED_TRACE(std::string(in.name) + ": " + cs.name);
            // A full reset rather than clearEvents, because the launch call count below is
            // compared with 0 or 1 and must not include earlier cases. The device has to be
            // selected again afterwards.
            qvsim::reset();
            qvsim::useDevice(80);
            Call c;
            cs.change(c);
            // Taken after the device set-up, so the difference covers the launcher's own CUDA
            // calls.
            int const calls = qvsim::totalCallCount();
            EXPECT_EQ(error_of([&] { in.call(c, nullptr); }), cs.message);
            // With m or n equal to 0 the grid has an extent of 0. The launcher passes it on and
            // the runtime refuses it, so that case counts as a launch call but leaves no launch
            // event.
            bool const reached_runtime = cs.message.empty() || cs.message == kRunInternal;
            if (!reached_runtime) {
                EXPECT_EQ(qvsim::totalCallCount(), calls) << "refused before any CUDA call";
            }
            EXPECT_EQ(qvsim::callCount(qvsim::Call::LaunchKernel), reached_runtime ? 1 : 0);
            EXPECT_EQ(qvsim::launches().size(), cs.message.empty() ? 1u : 0u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Run mode: split-K, workspace and runtime failures

TEST_F(MixedGemmLauncherTest, SplitKFallsBackWhenTheWorkspaceIsTooSmall)
{
    // 100 x 256 on 32-row tiles: 4 x 2 tiles, 32 bytes of semaphores.
    Call c;
    c.split_k = 2;
    c.workspace = at(40000);
    // One byte short of 4 x 2 tiles x 4 bytes, the closest size that still forces the fall-back.
    c.workspace_bytes = 31;
    std::string const warning = "[QV][WARNING] Requested split-k but workspace size insufficient. "
                                "Falling back to non-split-k implementation.\n";

    for (auto level : {Logger::DEBUG, Logger::WARNING, Logger::ERROR}) {
        qvsim::clearEvents();
        Logger::getLogger()->level = level;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, nullptr); }), "");
        std::string const out = ::testing::internal::GetCapturedStdout();
        std::string const err = ::testing::internal::GetCapturedStderr();
        // Joined because the level decides which stream the logger writes to, and the test is
        // about the text alone.
        std::string const logged = out + err;
        if (level == Logger::ERROR) {
            EXPECT_EQ(logged, "");
        } else {
            // Below WARNING the logger writes to stdout, after the DEBUG entry trace.
            EXPECT_NE(logged.find(warning), std::string::npos) << level;
            // Equal first and last positions mean that the warning occurs once.
            EXPECT_EQ(logged.find(warning), logged.rfind(warning)) << "written once";
        }
        ASSERT_EQ(qvsim::launches().size(), 1u);
        EXPECT_EQ(qvsim::launches()[0].grid.z, 1u);
        // Without a split there are no semaphores to clear, even though a workspace was given.
        EXPECT_TRUE(qvsim::memsets().empty());
    }

    // Exactly enough room: the semaphores are cleared on the stream, then the kernel runs.
    qvsim::clearEvents();
    c.workspace_bytes = 32;
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, nullptr); }), "");
    // The events keep memsets and launches in one sequence, which is what lets the test check
    // their order.
    auto const events = qvsim::events();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].kind, qvsim::EventKind::Memset);
    EXPECT_EQ(events[0].memset.ptr, c.workspace);
    EXPECT_EQ(events[0].memset.value, 0);
    EXPECT_EQ(events[0].memset.bytes, 32u);
    // Work on one stream runs in order. Memset and launch must therefore share the caller's
    // stream, or the kernel could start on semaphores that are not yet zero.
    EXPECT_EQ(events[0].memset.stream, c.stream);
    ASSERT_EQ(events[1].kind, qvsim::EventKind::Launch);
    EXPECT_EQ(events[1].launch.grid.x, 4u);
    EXPECT_EQ(events[1].launch.grid.y, 2u);
    EXPECT_EQ(events[1].launch.grid.z, 2u);
    EXPECT_EQ(events[1].launch.stream, c.stream);
}

TEST_F(MixedGemmLauncherTest, NullWorkspaceWithEnoughBytesFailsInTheSetUp)
{
    Call c;
    c.split_k = 2;
    // Far more than the 32 bytes needed, so the size test does not trigger the fall-back and the
    // null pointer is met in the set-up instead.
    c.workspace_bytes = 1 << 20;
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, nullptr); }), kWorkspaceNull);
    EXPECT_TRUE(qvsim::events().empty());
}

TEST_F(MixedGemmLauncherTest, RuntimeFailuresAreReportedWithTheirStep)
{
    Call c;
    // A split factor of 2 with enough workspace adds the memset, and the 98560-byte kernel adds
    // the attribute call, so one call passes through each of the three steps that are made to
    // fail.
    c.split_k = 2;
    c.workspace = at(40000);
    c.workspace_bytes = 1 << 20;

    // Each failure is reported once, by the call that met it: the next call runs.
    struct Failure {
        char const* name;
        qvsim::Call call;
        cudaError_t error;
        std::string message;
        size_t memsets;  // queued by the failed call
    };
    // The attribute call of a large kernel fails after its memset was queued.
    std::vector<Failure> const failures = {
        {"memset", qvsim::Call::MemsetAsync, cudaErrorInvalidValue, kInitInternal, 0},
        {"attribute call", qvsim::Call::FuncSetAttribute, cudaErrorInvalidDeviceFunction, kInitInternal, 1},
        {"launch", qvsim::Call::LaunchKernel, cudaErrorLaunchOutOfResources, kRunInternal, 1},
    };
    for (Failure const& f : failures) {
        SCOPED_TRACE(f.name);
        qvsim::clearEvents();
        // Arms a single failure. The first call below consumes it and the second one shows that
        // nothing lingers.
        qvsim::failCall(f.call, f.error);
        EXPECT_EQ(error_of([&] { kInt8Sm80Large(c, nullptr); }), f.message);
        // Shows how far the failed call got: a failing memset queues nothing, while the two later
        // steps leave their memset behind.
        EXPECT_EQ(qvsim::memsets().size(), f.memsets);
        EXPECT_TRUE(qvsim::launches().empty());
        EXPECT_EQ(error_of([&] { kInt8Sm80Large(c, nullptr); }), "");
        EXPECT_EQ(qvsim::launches().size(), 1u);
    }

    // An error left pending by earlier code fails the launch that reads it, and only that one.
    qvsim::clearEvents();
    qvsim::failCall(qvsim::Call::GetDevice, cudaErrorInvalidDevice);
    int device = 0;
    // The failed call leaves its error pending in the runtime, unrelated to the launcher.
    EXPECT_NE(cudaGetDevice(&device), cudaSuccess);
    // The launcher reads the last error after launching and so reports the stale one as its own
    // failure, although the kernel was queued. Reading also clears it, so the call after this
    // succeeds.
    EXPECT_EQ(error_of([&] { kInt8Sm80Large(c, nullptr); }), kRunInternal);
    EXPECT_EQ(qvsim::launches().size(), 1u) << "the launch itself was accepted";
    EXPECT_EQ(error_of([&] { kInt8Sm80Large(c, nullptr); }), "");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(MixedGemmLauncherTest, RunModeRaisesTheLimitOnlyAbove48KiB)
{
    Call c;
    // 24832 bytes fit in the 49152 a kernel gets without the attribute, so no call is made; the
    // 49408 of the next kernel are 256 too many.
    kInt8Sm80Small(c, nullptr);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0);
    kInt8Sm80Stage4(c, nullptr);
    ASSERT_EQ(qvsim::launches().size(), 2u);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 1);
    EXPECT_EQ(qvsim::maxDynamicSharedMemory(qvsim::launches()[1].func), 49408);
    EXPECT_EQ(qvsim::launches()[1].sharedMem, 49408u);
    EXPECT_EQ(qvsim::launches()[1].block.x, 128u);
}

// ---------------------------------------------------------------------------------------------
// Occupancy mode

TEST_F(MixedGemmLauncherTest, OccupancyModeQueriesOnlyTheKernel)
{
    // Nonsense problem arguments: occupancy mode reads none of them.
    Call c;
    c.m = -5;
    c.k = 1;
    c.a = 2;
    c.split_k = 0;
    // The simulator hands these out one per query: 3 to the small kernel, 1 to the large one.
    qvsim::queueOccupancy({3, 1});

    // A value that differs from the queued answers and from 0, so a missing write would show.
    int occupancy = -7;
    kInt8Sm80Small(c, &occupancy);
    EXPECT_EQ(occupancy, 3);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0);

    kInt8Sm80Large(c, &occupancy);
    EXPECT_EQ(occupancy, 1);
    // Occupancy mode raises the limit for large kernels just as run mode does, since the query
    // depends on that much shared memory being allowed.
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 1);

    auto const queries = qvsim::occupancyQueries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].blockSize, 128);
    EXPECT_EQ(queries[0].dynamicSharedMem, 24832u);
    EXPECT_EQ(queries[0].flags, 0u);
    EXPECT_EQ(queries[1].dynamicSharedMem, 98560u);
    EXPECT_EQ(qvsim::maxDynamicSharedMemory(queries[1].func), 98560);
    // Neither mode call left a launch or a memset behind.
    EXPECT_TRUE(qvsim::events().empty());
}

TEST_F(MixedGemmLauncherTest, OccupancyIsZeroWhenTheDeviceCannotGiveTheSharedMemory)
{
    // 65536 bytes are less than the 98560 this kernel needs, so the attribute call is refused.
    qvsim::useDevice(75);  // 64 KiB per block at most
    Call c;
    int occupancy = -7;
    kInt8Sm80Large(c, &occupancy);
    // A refusal for lack of shared memory is an answer, not an error: the launcher writes 0 and
    // returns without asking for the occupancy.
    EXPECT_EQ(occupancy, 0);
    EXPECT_TRUE(qvsim::occupancyQueries().empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the refusal is cleared";
}

TEST_F(MixedGemmLauncherTest, OccupancyModeFailuresNameTheirCheck)
{
    // The path is part of the message text and has to match character for character. The number
    // after it tells the checks apart: 41 for the attribute call, 45 for the occupancy query.
    std::string const file = "/build/source/cutlass_extensions/include/cutlass_extensions/compute_occupancy";
    Call c;
    int occupancy = -7;

    // Unlike a shared memory refusal, this error code is not turned into an occupancy of 0 but
    // thrown.
    qvsim::failCall(qvsim::Call::FuncSetAttribute, cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(error_of([&] { kInt8Sm80Large(c, &occupancy); }),
              "[QV][ERROR] CUDA runtime error: <unknown> " + file + ":41 \n");
    EXPECT_TRUE(qvsim::occupancyQueries().empty());
    // cudaGetLastError resets a pending error, so the next case starts without one.
    cudaGetLastError();

    qvsim::failCall(qvsim::Call::Occupancy, cudaErrorInvalidValue);
    // The small kernel makes no attribute call, so the query is the first step that can fail. The
    // large one below gets past the attribute call and fails at the same place.
    EXPECT_EQ(error_of([&] { kInt8Sm80Small(c, &occupancy); }),
              "[QV][ERROR] CUDA runtime error: <unknown> " + file + ":45 \n");
    qvsim::failCall(qvsim::Call::Occupancy, cudaErrorInvalidValue);
    EXPECT_EQ(error_of([&] { kInt8Sm80Large(c, &occupancy); }),
              "[QV][ERROR] CUDA runtime error: <unknown> " + file + ":45 \n");
    // None of the three failures wrote to the caller's variable.
    EXPECT_EQ(occupancy, -7);
}

// ---------------------------------------------------------------------------------------------
// Traces

TEST_F(MixedGemmLauncherTest, EntryTraceInBothModes)
{
    // Compared as a whole, so a change to the launcher's signature, its parameter types or its
    // template parameter names changes this expected text too.
    std::string const trace
        = "[QV][DEBUG] void quorvane::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, "
          "const T*, T*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = "
          "cutlass::half_t; WeightType = unsigned char; arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpNoBias; "
          "ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = cutlass::gemm::GemmShape<32, 32, "
          "64>; int Stages = 4; size_t = long unsigned int; cudaStream_t = CUstream_st*]\n";
    Call c;
    int occupancy = 0;

    Logger::getLogger()->level = Logger::DEBUG;
    ::testing::internal::CaptureStdout();
    kInt8Sm80Stage4(c, &occupancy);
    kInt8Sm80Stage4(c, nullptr);
    // One trace per call, the occupancy query first and the launch second, with nothing else on
    // stdout.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), trace + trace);

    // Other instances differ in the template arguments only.
    ::testing::internal::CaptureStdout();
    kInt4Sm70(c, &occupancy);
    std::string const other = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(other.find("WeightType = cutlass::integer_subbyte<4, false>; arch = cutlass::arch::Sm70;"),
              std::string::npos)
        << other;

    // INFO is the nearest level that hides DEBUG output; the fixture restores the saved level
    // afterwards.
    Logger::getLogger()->level = Logger::INFO;
    ::testing::internal::CaptureStdout();
    kInt8Sm80Stage4(c, &occupancy);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------------------------
// The parameter block of one launch

template <typename V>
V field(std::vector<uint8_t> const& bytes, size_t offset)
{
    V v;
    // Records a failure but does not leave the function, so callers assert the block size before
    // they read fields.
    EXPECT_LE(offset + sizeof(V), bytes.size());
    // Copying bytes avoids reading a V through a pointer into a byte buffer, which would break
    // aliasing rules and could be misaligned.
    std::memcpy(&v, bytes.data() + offset, sizeof(V));
    return v;
}

// Iterator parameters as {multiple of the leading dimension, constant} pairs.
struct Linear {
    // The expected value is times_ld x leading dimension + plus. {-8, 128} with a leading
    // dimension of 640 gives -8 x 640 + 128 = -4992.
    int64_t times_ld;
    int64_t plus;
};

struct BlockCase {
    char const* name;
    std::function<void(Call const&, int*)> instance;
    int grid_m;
    // Depends on the weight layout: the interleaved 8-bit weights step by 2 x k = 1280, the
    // row-major ones of Sm70 by n = 256.
    int64_t ldb;
    Linear a[4], b[4];
    int64_t epilogue[8];  // multiples of the C-source and output leading dimensions
};

TEST_F(MixedGemmLauncherTest, ParameterBytesOfSplitKLaunches)
{
    // 100 x 256 x 640 in two slices of 320, with a full-matrix C source.
    int64_t const lda = 640, ldc = 256, ldd = 256;
    // clang-format off
    BlockCase const cases[] = {
        {"8-bit Sm80, 32-row tile, 4 stages", kInt8Sm80Stage4, 4, 2 * 640,
         {{1, 0}, {8, 0}, {-8, 128}, {0, 128}}, {{1, 0}, {4, 0}, {-12, 128}, {0, 128}},
         {2, 4, 2, 2, 16, 0, 64, 16}},
        {"8-bit Sm70, 64-row tile", launch<uint8_t, Sm70, 64, 2>, 2, 256,
         {{1, 0}, {16, 0}, {-16, 128}, {0, 128}}, {{1, 0}, {4, 0}, {52, 0}, {64, 0}},
         {2, 4, -2, -2, 8, 48, 128, 32}},
    };
    // clang-format on
    for (auto const& bc : cases) {
        SCOPED_TRACE(bc.name);
        qvsim::clearEvents();
        Call c;
        c.bias = 20000;
        c.bias_stride = 256;
        c.split_k = 2;
        c.workspace = at(40000);
        // More than either case needs: 4 x 2 tiles take 32 bytes and 2 x 2 tiles take 16, so both
        // launches keep their two slices.
        c.workspace_bytes = 64;
        bc.instance(c, nullptr);
        auto const launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        // The block as CUTLASS 4.2 lays it out: its LinearCombination parameters take 40 bytes.
        ASSERT_EQ(launches[0].paramSizes, std::vector<size_t>{416});
        std::vector<uint8_t> const& p = launches[0].params;

        auto i32 = [&](size_t off) { return field<int32_t>(p, off); };
        auto i64 = [&](size_t off) { return field<int64_t>(p, off); };
        // Pointers are compared as 64-bit integers, the form in which they lie in the block.
        auto ptr = [&](size_t off) { return field<uint64_t>(p, off); };
        auto addr = [](void const* q) { return uint64_t(reinterpret_cast<uintptr_t>(q)); };

        // The block opens with m, n and k, followed by the grid in tiles: rows, columns and
        // slices.
        EXPECT_EQ(i32(0), 100);
        EXPECT_EQ(i32(4), 256);
        EXPECT_EQ(i32(8), 640);
        EXPECT_EQ(i32(12), bc.grid_m);
        EXPECT_EQ(i32(16), 2);
        EXPECT_EQ(i32(20), 2);
        EXPECT_EQ(i32(24), 0) << "swizzle log tile";

        for (int i = 0; i < 4; ++i) {
            // Each of these operands takes 48 bytes: four 64-bit iterator parameters, then the
            // pointer, then the stride. A starts at 32, B at 80 and the scales at 128.
            EXPECT_EQ(i64(32 + 8 * i), bc.a[i].times_ld * lda + bc.a[i].plus) << "A iterator parameter " << i;
            EXPECT_EQ(i64(80 + 8 * i), bc.b[i].times_ld * bc.ldb + bc.b[i].plus) << "B iterator parameter " << i;
            // The scales have stride 0, as one row of them serves the whole output, so their
            // iterator steps vanish.
            EXPECT_EQ(i64(128 + 8 * i), 0) << "scale iterator parameter " << i;
        }
        EXPECT_EQ(ptr(64), addr(at(c.a)));
        EXPECT_EQ(i64(72), lda);
        EXPECT_EQ(ptr(112), addr(at(c.b)));
        EXPECT_EQ(i64(120), bc.ldb);
        EXPECT_EQ(ptr(160), addr(at(c.scales)));
        EXPECT_EQ(i64(168), 0);

        // The C source and the output take eight parameters each, then pointer and stride, 80
        // bytes in total from 176 and from 256. Both strides are 256, so entry 1 is 4 x 256 = 1024
        // in both.
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(i64(176 + 8 * i), bc.epilogue[i] * ldc) << "C-source iterator parameter " << i;
            EXPECT_EQ(i64(256 + 8 * i), bc.epilogue[i] * ldd) << "output iterator parameter " << i;
        }
        EXPECT_EQ(ptr(240), addr(at(c.bias)));
        EXPECT_EQ(i64(248), ldc);
        EXPECT_EQ(ptr(320), addr(at(c.c)));
        EXPECT_EQ(i64(328), ldd);

        // LinearCombination's parameters: alpha 1, beta 0 and four null scalar pointers.
        EXPECT_EQ(field<float>(p, 336), 1.0f);
        EXPECT_EQ(field<float>(p, 340), 0.0f);
        // Four pointers of 8 bytes fill 344 to 375; with the two floats before them that makes the
        // 40 bytes of the output operation.
        for (size_t off = 344; off < 376; off += 8) {
            EXPECT_EQ(ptr(off), 0u) << off;
        }
        EXPECT_EQ(ptr(376), addr(c.workspace)) << "semaphores";
        // 640 / 2 slices. Four bytes of padding follow this 32-bit field, so the index pointers
        // start at 392 and end the block at 416.
        EXPECT_EQ(i32(384), 320) << "K slice";
        for (size_t off = 392; off < 416; off += 8) {
            EXPECT_EQ(ptr(off), 0u) << "index pointer at " << off;
        }
    }
}

TEST_F(MixedGemmLauncherTest, ParameterBytesOfEachOutputOperationKind)
{
    using quorvane::EpilogueOpBias;
    using quorvane::EpilogueOpBiasQvGelu;
    using quorvane::EpilogueOpBiasReLU;
    using quorvane::EpilogueOpBiasSilu;
    using Instance = std::function<void(Call const&, int*)>;
    struct Kind {
        char const* name;
        // The second member is the no-bias launcher of the same architecture, tile and stage
        // count; its block is the reference for the part that the output operation does not
        // affect.
        Instance instance, no_bias;
        // 1000 / 3 rounds up to 334, then to 336 = 21 x 16 or 352 = 11 x 32. On the interleaved
        // instances 768 / 3 = 256 is already four whole tiles.
        int k, k_slice;
        size_t bytes;                   // the whole block under the installed CUTLASS
        std::vector<float> op_scalars;  // alpha, beta (, threshold)
        // Scalars padded to 8 bytes plus the pointers: 8 + 4 x 8 = 40, 16 + 2 x 8 = 32 and 8 + 2 x
        // 8 = 24.
        size_t op_bytes;
    };
    // Three slices each; on Sm70 K = 1000 shows the slice rounding: 334 up to a multiple of 16
    // for 8-bit weights, of 32 for 4-bit ones.
    // clang-format off
    std::vector<Kind> const kinds = {
        {"LinearCombination, 8-bit Sm70", launch<uint8_t, Sm70, 32, 2, EpilogueOpBias>, launch<uint8_t, Sm70, 32, 2>,
         1000, 336, 416, {1.0f, 0.0f}, 40},
        {"LinearCombinationRelu, 4-bit Sm70", launch<U4, Sm70, 32, 2, EpilogueOpBiasReLU>, launch<U4, Sm70, 32, 2>,
         1000, 352, 408, {1.0f, 0.0f, 0.0f}, 32},
        {"LinearCombinationRelu, 8-bit Sm80", launch<uint8_t, Sm80, 32, 3, EpilogueOpBiasReLU>,
         launch<uint8_t, Sm80, 32, 3>, 768, 256, 408, {1.0f, 0.0f, 0.0f}, 32},
        {"LinearCombinationGeneric GELU, 8-bit Sm75", launch<uint8_t, Sm75, 32, 2, EpilogueOpBiasQvGelu>,
         launch<uint8_t, Sm75, 32, 2>, 768, 256, 400, {1.0f, 0.0f}, 24},
        {"LinearCombinationGeneric SiLU, 4-bit Sm80", launch<U4, Sm80, 32, 4, EpilogueOpBiasSilu>,
         launch<U4, Sm80, 32, 4>, 768, 256, 400, {1.0f, 0.0f}, 24},
    };
    // clang-format on
    for (Kind const& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // One bias row for every output row; 4 x 2 tiles of 32 x 128, 32 bytes of semaphores.
        Call c;
        c.k = kind.k;
        c.bias = 20000;
        c.bias_stride = 0;
        c.split_k = 3;
        c.workspace = at(40000);
        c.workspace_bytes = 32;

        qvsim::clearEvents();
        // The reference goes first, so events 0 and 1 belong to it and events 2 and 3 to the
        // instance under test. Both use the same Call, so operand pointers must agree as well.
        kind.no_bias(c, nullptr);
        kind.instance(c, nullptr);
        auto const events = qvsim::events();
        ASSERT_EQ(events.size(), 4u) << "memset and launch, twice";
        ASSERT_EQ(events[2].kind, qvsim::EventKind::Memset);
        EXPECT_EQ(events[2].memset.bytes, 32u);
        ASSERT_EQ(events[3].kind, qvsim::EventKind::Launch);
        qvsim::LaunchEvent const& l = events[3].launch;
        EXPECT_EQ(l.grid.z, 3u);
        ASSERT_EQ(l.paramSizes, std::vector<size_t>{kind.bytes});
        std::vector<uint8_t> const& p = l.params;

        // Problem, grid, swizzle and every operand's iterator parameters and reference: as in the
        // no-bias block of the same configuration (bytes 28-31 are padding).
        std::vector<uint8_t> const& plain = events[1].launch.params;
        // Guards the comparisons below, which read the reference block up to byte 336.
        ASSERT_GE(plain.size(), 336u);
        EXPECT_TRUE(std::equal(p.begin(), p.begin() + 28, plain.begin()));
        EXPECT_TRUE(std::equal(p.begin() + 32, p.begin() + 336, plain.begin() + 32));
        // With a bias stride of 0 the C-source steps are 0, so the same bias row is read for each
        // output row.
        for (size_t off = 176; off < 240; off += 8) {
            EXPECT_EQ(field<int64_t>(p, off), 0) << "bias-row iterator parameter at " << off;
        }
        EXPECT_EQ(field<uint64_t>(p, 240), uint64_t(reinterpret_cast<uintptr_t>(at(c.bias))));
        EXPECT_EQ(field<int64_t>(p, 248), 0);

        // The output operation's parameters, then the fields after them.
        for (size_t i = 0; i < kind.op_scalars.size(); ++i) {
            EXPECT_EQ(field<float>(p, 336 + 4 * i), kind.op_scalars[i]) << "scalar " << i;
        }
        // Rounds the end of the scalars up to pointer alignment: three floats take 12 bytes and
        // become 16, giving 352, while two take 8 and give 344.
        size_t const first_pointer = 336 + (kind.op_scalars.size() * 4 + 7) / 8 * 8;
        for (size_t off = first_pointer; off < 336 + kind.op_bytes; off += 8) {
            EXPECT_EQ(field<uint64_t>(p, off), 0u) << "scalar pointer at " << off;
        }
        // The common tail moves with the size of the output operation: it starts at 376, 368 or
        // 360.
        size_t const after = 336 + kind.op_bytes;
        EXPECT_EQ(field<uint64_t>(p, after), uint64_t(reinterpret_cast<uintptr_t>(c.workspace))) << "semaphores";
        EXPECT_EQ(field<int32_t>(p, after + 8), kind.k_slice) << "K slice";
        // The slice field takes 4 bytes at after + 8 and padding fills the next 4, so three
        // pointers follow from after + 16.
        for (size_t off = after + 16; off < after + 40; off += 8) {
            EXPECT_EQ(field<uint64_t>(p, off), 0u) << "index pointer at " << off;
        }
        // The tail takes 40 bytes, so 376, 368 and 360 end at 416, 408 and 400. The checked fields
        // therefore reach the end of the block.
        EXPECT_EQ(after + 40, kind.bytes);
    }
}

}  // namespace
