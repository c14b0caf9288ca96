// The residual launchers against the simulated device: their checks in order and their texts,
// the runtime's verdicts, the launch of every instance and the parameter block it passes.

#include "cutlass_kernels/fpA_intB_gemm/tests/residual_test_support.h"
#include "tests/sim_cuda/sim_cuda.h"
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qv_residual_test;
using qv_gemm_test::messageOf;

std::string const kPrefix = "[QV Error][fpA_intB Runner] ";
std::string const kInvalidProblem = kPrefix + "fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem";
std::string const kMisaligned = kPrefix + "fpA_intB cutlass kernel will fail for params. Error: Error Misaligned Operand";
std::string const kKTile = "Temp assertion: k must be multiple of threadblockK";
std::string const kInitInternal = kPrefix + "Failed to initialize cutlass fpA_intB gemm. Error: Error Internal";
std::string const kRunInternal = kPrefix + "Failed to run cutlass fpA_intB gemm. Error: Error Internal";
constexpr char kLaunched[] = "(no exception)";

// Instances used below, by width, architecture, tile and stages (with the names that select them).
Instance const& instance(int bits, int arch, int cta_m, int stages, Names const& names = kValidNames[0])
{
    Instance const* in = findInstance(bits, arch, cta_m, stages, names);
    EXPECT_NE(in, nullptr);
    return *in;
}

class ResidualLauncherTest : public testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
        quorvane::Logger::getLogger();
    }
    void TearDown() override { qvsim::reset(); }
};

// ---------------------------------------------------------------------------------------------
// Every instance

TEST_F(ResidualLauncherTest, EachInstanceLaunchesItsOwnKernel)
{
    ASSERT_EQ(instances().size(), 240u);
    std::set<void const*> kernels;
    std::set<std::string> rows;
    for (Instance const& in : instances()) {
        SCOPED_TRACE(in.describe());
        rows.insert(in.describe());
        size_t const smem = sharedMemory(in.bits == 8 ? kInt8 : kInt4, in.arch)
            [(in.cta_m == 32 ? 0 : in.cta_m == 64 ? 1 : 2) * (in.arch == 80 ? 3 : 1) + (in.stages - 2)];
        qvsim::clearEvents();
        in.call(Call{});
        std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        qvsim::LaunchEvent const& l = launches[0];
        EXPECT_EQ(l.name.rfind(kResidualKernelPrefix, 0), 0u);
        EXPECT_EQ(mangledFunctors(l.name), in.names().key());
        EXPECT_EQ(l.grid.x, unsigned((100 + in.cta_m - 1) / in.cta_m));
        EXPECT_EQ(l.grid.y, 2u);
        EXPECT_EQ(l.grid.z, 1u);
        EXPECT_EQ(l.block.x * l.block.y * l.block.z, 128u);
        EXPECT_EQ(l.sharedMem, smem);
        EXPECT_EQ(qvsim::maxDynamicSharedMemory(l.func), smem > 49152 ? int(smem) : 49152);
        kernels.insert(l.func);
    }
    EXPECT_EQ(rows.size(), 240u) << "every row once";
    EXPECT_EQ(kernels.size(), 240u);
    // Attribute calls only for the kernels above 48 KiB: 8 output operations of 9 configurations
    // for 8-bit weights (Sm70 64 and 128, Sm75 128, Sm80 six) and of 5 for 4-bit ones (Sm70 64
    // and 128, Sm80 64 with 4 stages, 128 with 3 and 4).
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 8 * (9 + 5));
    EXPECT_TRUE(qvsim::memsets().empty());
}

// ---------------------------------------------------------------------------------------------
// The checks, in order

TEST_F(ResidualLauncherTest, NegativeExtentsAreRefusedFirst)
{
    for (Instance const* in : {&instance(8, 80, 32, 2), &instance(4, 75, 64, 2), &instance(8, 70, 128, 2)}) {
        SCOPED_TRACE(in->describe());
        // k = 4100 would also fail the K test and A is misaligned: the problem check comes first.
        for (auto const& change : std::vector<std::function<void(Call&)>>{
                 [](Call& c) { c.m = -1; }, [](Call& c) { c.n = -8; }, [](Call& c) { c.k = -64; }}) {
            Call c;
            c.k = 4100;
            c.a += 2;
            change(c);
            EXPECT_EQ(messageOf([&] { in->call(c); }), kInvalidProblem);
        }
    }
    EXPECT_TRUE(qvsim::events().empty());
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0);
}

TEST_F(ResidualLauncherTest, KTestGridTestAndAlignmentInThatOrder)
{
    struct Case {
        char const* name;
        Instance const& in;
        std::function<void(Call&)> change;
        std::string message;
    };
    Instance const& sm80 = instance(8, 80, 32, 3);
    Instance const& sm75 = instance(4, 75, 32, 2);
    Instance const& sm70 = instance(8, 70, 32, 2);
    Instance const& sm70_4 = instance(4, 70, 32, 2);
    // clang-format off
    std::vector<Case> const cases = {
        {"k 4160",                        sm80, [](Call& c) { c.k = 4160; }, kLaunched},
        {"k 4128",                        sm80, [](Call& c) { c.k = 4128; c.a += 8; }, kKTile},
        {"k 4128 on Sm75",                sm75, [](Call& c) { c.k = 4128; }, kKTile},
        {"k 0",                           sm80, [](Call& c) { c.k = 0; }, kLaunched},
        {"Volta k 4104",                  sm70, [](Call& c) { c.k = 4104; }, kLaunched},
        {"Volta k 4100",                  sm70, [](Call& c) { c.k = 4100; }, kMisaligned},
        {"65535 column tiles",            sm80, [](Call& c) { c.n = 65535 * 128; }, kLaunched},
        {"65536 column tiles",            sm80, [](Call& c) { c.n = 65535 * 128 + 1; c.a += 8; }, kInvalidProblem},
        {"Volta 65536 column tiles",      sm70, [](Call& c) { c.n = 65535 * 128 + 1; }, kInvalidProblem},
        {"n 12",                          sm80, [](Call& c) { c.n = 12; }, kMisaligned},
        {"Volta n 12",                    sm70, [](Call& c) { c.n = 12; }, kMisaligned},
        {"n 8",                           sm80, [](Call& c) { c.n = 8; }, kLaunched},
        {"A 16 bytes past",               sm80, [](Call& c) { c.a += 16; }, kLaunched},
        {"A 8 bytes past",                sm80, [](Call& c) { c.a += 8; }, kMisaligned},
        {"scales 8 bytes past",           sm75, [](Call& c) { c.scales += 8; }, kMisaligned},
        {"biases 8 bytes past",           sm70, [](Call& c) { c.biases += 8; }, kMisaligned},
        {"residual 8 bytes past",         sm80, [](Call& c) { c.residual += 8; }, kMisaligned},
        {"residual 2 bytes past",         sm70, [](Call& c) { c.residual += 2; }, kMisaligned},
        {"output 8 bytes past",           sm80, [](Call& c) { c.c += 8; }, kMisaligned},
        {"null biases and residual",      sm80, [](Call& c) { c.biases = 0; c.residual = 0; }, kLaunched},
        {"8-bit Sm80 B 8 bytes past",     sm80, [](Call& c) { c.b += 8; }, kMisaligned},
        {"4-bit Sm75 B 16 bytes past",    sm75, [](Call& c) { c.b += 16; }, kMisaligned},
        {"8-bit Sm70 B 4 bytes past",     sm70, [](Call& c) { c.b += 4; }, kMisaligned},
        {"4-bit Sm70 B 8 bytes past",     sm70_4, [](Call& c) { c.b += 8; }, kLaunched},
    };
    // clang-format on
    for (Case const& cs : cases) {
        qvsim::clearEvents();
        Call c;
        cs.change(c);
        EXPECT_EQ(messageOf([&] { cs.in.call(c); }), cs.message) << cs.name;
        EXPECT_EQ(qvsim::launches().size(), cs.message == kLaunched ? 1u : 0u) << cs.name;
    }
}

TEST_F(ResidualLauncherTest, NullOperandsThatTheKernelWouldTouchAreRefusedLast)
{
    struct Case {
        char const* name;
        std::function<void(Call&)> change;
        std::string message;  // kRunInternal: the runtime refused the empty grid
    };
    // clang-format off
    std::vector<Case> const cases = {
        {"null A",                     [](Call& c) { c.a = 0; }, kInvalidProblem},
        {"null B",                     [](Call& c) { c.b = 0; }, kInvalidProblem},
        {"null scales",                [](Call& c) { c.scales = 0; }, kInvalidProblem},
        {"null output",                [](Call& c) { c.c = 0; }, kInvalidProblem},
        {"null A, B, scales and k 0",  [](Call& c) { c.a = c.b = c.scales = 0; c.k = 0; }, kLaunched},
        {"null output and m 0",        [](Call& c) { c.c = 0; c.m = 0; }, kRunInternal},
        {"null output and n 0",        [](Call& c) { c.c = 0; c.n = 0; }, kRunInternal},
        {"null residual",              [](Call& c) { c.residual = 0; }, kLaunched},
        {"null biases",                [](Call& c) { c.biases = 0; }, kLaunched},
        // The other refusals keep their place before this one.
        {"null A, m -1",               [](Call& c) { c.a = 0; c.m = -1; }, kInvalidProblem},
        {"null output, n 12",          [](Call& c) { c.c = 0; c.n = 12; }, kMisaligned},
        {"null scales, residual 8 bytes past", [](Call& c) { c.scales = 0; c.residual += 8; }, kMisaligned},
    };
    // clang-format on
    for (Instance const* in : {&instance(8, 80, 32, 2), &instance(4, 80, 128, 4), &instance(8, 75, 64, 2),
                               &instance(4, 70, 32, 2), &instance(8, 70, 128, 2)}) {
        for (Case const& cs : cases) {
            SCOPED_TRACE(in->describe() + ": " + cs.name);
            qvsim::reset();
            qvsim::useDevice(80);
            Call c;
            cs.change(c);
            int const calls = qvsim::totalCallCount();
            EXPECT_EQ(messageOf([&] { in->call(c); }), cs.message);
            bool const reached_runtime = cs.message == kLaunched || cs.message == kRunInternal;
            if (!reached_runtime) {
                EXPECT_EQ(qvsim::totalCallCount(), calls) << "refused before any CUDA call";
            }
            EXPECT_EQ(qvsim::callCount(qvsim::Call::LaunchKernel), reached_runtime ? 1 : 0);
            EXPECT_EQ(qvsim::launches().size(), cs.message == kLaunched ? 1u : 0u);
        }
    }
    // The K test keeps its place too.
    Call c;
    c.a = 0;
    c.k = 4128;
    EXPECT_EQ(messageOf([&] { instance(8, 80, 32, 2).call(c); }), kKTile);
}

TEST_F(ResidualLauncherTest, RuntimeVerdicts)
{
    Instance const& large = instance(8, 80, 128, 3);  // 73984 bytes: raises its limit
    Instance const& small = instance(8, 80, 32, 2);

    // m = 0 or n = 0: an empty grid, refused by the runtime.
    for (auto const& change : std::vector<std::function<void(Call&)>>{[](Call& c) { c.m = 0; }, [](Call& c) { c.n = 0; }}) {
        Call c;
        change(c);
        EXPECT_EQ(messageOf([&] { small.call(c); }), kRunInternal);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "read and cleared by the launcher";

    // The limit cannot be raised: the set-up fails and nothing is launched. The failure is
    // reported once: the next call launches.
    qvsim::failCall(qvsim::Call::FuncSetAttribute, cudaErrorInvalidValue);
    EXPECT_EQ(messageOf([&] { large.call(Call{}); }), kInitInternal);
    EXPECT_TRUE(qvsim::launches().empty());
    EXPECT_EQ(messageOf([&] { large.call(Call{}); }), kLaunched);
    EXPECT_EQ(qvsim::launches().size(), 1u);
    qvsim::clearEvents();

    // An error left by an earlier runtime call fails this launch, and only this one.
    qvsim::failCall(qvsim::Call::GetDevice, cudaErrorInvalidDevice);
    int device = 0;
    EXPECT_NE(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(messageOf([&] { small.call(Call{}); }), kRunInternal);
    EXPECT_EQ(qvsim::launches().size(), 1u) << "the launch itself was accepted";
    EXPECT_EQ(messageOf([&] { small.call(Call{}); }), kLaunched);

    // The workspace is neither needed nor touched, whatever its size says.
    qvsim::clearEvents();
    alignas(16) static char workspace[64];
    Call c;
    c.workspace = workspace;
    c.workspace_bytes = 1 << 30;
    EXPECT_EQ(messageOf([&] { large.call(c); }), kLaunched);
    EXPECT_TRUE(qvsim::memsets().empty());
    c.workspace = nullptr;
    c.workspace_bytes = 0;
    EXPECT_EQ(messageOf([&] { small.call(c); }), kLaunched);
}

TEST_F(ResidualLauncherTest, NoTraces)
{
    std::vector<std::string> const lines = qv_gemm_test::debugLinesOf([] {
        qvsim::useDevice(80);
        instance(8, 80, 64, 4).call(Call{});
        instance(4, 70, 32, 2).call(Call{});
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(qvsim::launches().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The parameter block

template <typename V>
V field(std::vector<uint8_t> const& bytes, size_t offset)
{
    V v;
    EXPECT_LE(offset + sizeof(V), bytes.size());
    std::memcpy(&v, bytes.data() + offset, sizeof(V));
    return v;
}

struct BlockCase {
    char const* name;
    Instance const& in;
    int m, n, k;
    int grid_m, gemm_k_size;
    int64_t ldb;
    int64_t a[4], b[4];  // iterator parameters
    int64_t epilogue[8];  // multiples of n
};

TEST_F(ResidualLauncherTest, ParameterBlockPerArchitecture)
{
    int64_t const k = 4096;
    // clang-format off
    BlockCase const cases[] = {
        {"8-bit Sm80, 32 rows, 3 stages", instance(8, 80, 32, 3), 1000, 3072, 4096, 32, 4096, 2 * k,
         {k, 8 * k, 128 - 8 * k, 128}, {2 * k, 8 * k, 128 - 24 * k, 128}, {2, 4, 2, 2, 16, 0, 64, 16}},
        {"8-bit Sm75, 128 rows", instance(8, 75, 128, 2, kValidNames[5]), 1000, 3072, 4096, 8, 4096, 2 * k,
         {k, 8 * k, 128 - 56 * k, 128}, {2 * k, 8 * k, 128 - 24 * k, 128}, {2, 4, 2, 2, 16, 0, 256, 16}},
        {"8-bit Sm70, 64 rows, k 104", instance(8, 70, 64, 2, kValidNames[2]), 1000, 3072, 104, 16, 112, 3072,
         {104, 16 * 104, 128 - 16 * 104, 128}, {3072, 4 * 3072, 52 * 3072, 64 * 3072}, {2, 4, -2, -2, 8, 48, 128, 32}},
        {"4-bit Sm80, 64 rows, 4 stages", instance(4, 80, 64, 4, kValidNames[7]), 100, 300 + 4, 256, 2, 256, 4 * 256,
         {256, 8 * 256, 128 - 24 * 256, 128}, {1024, 2 * 1024, 128 - 2 * 1024, 128}, {2, 4, 2, 2, 16, 0, 128, 16}},
        {"4-bit Sm70, 128 rows, k 104", instance(4, 70, 128, 2), 100, 304, 104, 1, 128, 304,
         {104, 16 * 104, 128 - 48 * 104, 128}, {304, 2 * 304, 26 * 304, 32 * 304}, {2, 4, -2, -2, 8, 48, 256, 32}},
    };
    // clang-format on
    for (BlockCase const& bc : cases) {
        SCOPED_TRACE(bc.name);
        qvsim::clearEvents();
        Call c;
        c.m = bc.m;
        c.n = bc.n;
        c.k = bc.k;
        bc.in.call(c);
        std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        ASSERT_EQ(launches[0].paramSizes, std::vector<size_t>{488});
        std::vector<uint8_t> const& p = launches[0].params;
        auto i32 = [&](size_t off) { return field<int32_t>(p, off); };
        auto i64 = [&](size_t off) { return field<int64_t>(p, off); };
        auto ptr = [&](size_t off) { return field<uint64_t>(p, off); };

        EXPECT_EQ(i32(0), bc.m);
        EXPECT_EQ(i32(4), bc.n);
        EXPECT_EQ(i32(8), bc.k);
        EXPECT_EQ(i32(12), bc.grid_m);
        EXPECT_EQ(i32(16), (bc.n + 127) / 128);
        EXPECT_EQ(i32(20), 1) << "one K slice";
        EXPECT_EQ(i32(24), 0) << "swizzle log tile";
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(i64(32 + 8 * i), bc.a[i]) << "A " << i;
            EXPECT_EQ(i64(64 + 8 * i), bc.b[i]) << "B " << i;
            EXPECT_EQ(i64(96 + 8 * i), 0) << "scales " << i;
        }
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(i64(128 + 8 * i), bc.epilogue[i] * bc.n) << "residual " << i;
            EXPECT_EQ(i64(192 + 8 * i), bc.epilogue[i] * bc.n) << "output " << i;
            EXPECT_EQ(i64(256 + 8 * i), 0) << "second output " << i;
        }
        EXPECT_EQ(field<float>(p, 320), 1.0f) << "alpha";
        EXPECT_EQ(field<float>(p, 324), 1.0f) << "beta";
        EXPECT_EQ(ptr(328), 0u);
        EXPECT_EQ(ptr(336), 0u);
        EXPECT_EQ(i32(344), 1) << "batch count";
        EXPECT_EQ(i32(348), bc.gemm_k_size);
        EXPECT_EQ(ptr(352), c.a);
        EXPECT_EQ(ptr(360), c.b);
        EXPECT_EQ(ptr(368), c.residual) << "the residual is the epilogue's source";
        EXPECT_EQ(ptr(376), c.scales);
        EXPECT_EQ(ptr(384), c.c);
        EXPECT_EQ(ptr(392), c.biases) << "the biases are the broadcast row";
        EXPECT_EQ(i64(400), 0) << "one bias row for all rows";
        for (size_t off = 408; off < 488; off += 8) {
            EXPECT_EQ(ptr(off), 0u) << "second output, batch strides, index pointers at " << off;
        }
    }
}

TEST_F(ResidualLauncherTest, NullOperandsAndAnInPlaceResidualReachTheKernelAsGiven)
{
    // The kernel reads neither a null bias row nor a null residual (both count as zeros), and it
    // reads every residual element before it writes the same output element.
    Instance const& in = instance(8, 80, 64, 3, kValidNames[3]);
    Call c;
    c.biases = 0;
    c.residual = 0;
    in.call(c);
    c = Call{};
    c.residual = c.c;
    in.call(c);
    std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(field<uint64_t>(launches[0].params, 368), 0u);
    EXPECT_EQ(field<uint64_t>(launches[0].params, 392), 0u);
    EXPECT_EQ(field<uint64_t>(launches[1].params, 368), field<uint64_t>(launches[1].params, 384));
    // C and D are walked with the same iterator parameters.
    for (size_t off = 128; off < 192; off += 8) {
        EXPECT_EQ(field<int64_t>(launches[1].params, off), field<int64_t>(launches[1].params, off + 64));
    }
}

}  // namespace
