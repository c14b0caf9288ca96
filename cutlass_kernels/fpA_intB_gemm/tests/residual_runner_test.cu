// The fused residual GEMM from its entry against the simulated device, for both weight widths:
// every launched instance reached through the heuristic, the names and the order of refusals,
// the heuristic's choice passed through without split-K, the Volta dispatchers and the traces.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

#include "cutlass_kernels/fpA_intB_gemm/tests/residual_test_support.h"
#include "tests/sim_cuda/sim_cuda.h"
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qv_residual_test;
using qv_gemm_test::kArchUnsupported;
using qv_gemm_test::messageOf;

constexpr char kNoValidConfig[] = "[QV Error] Heurisitc failed to find a valid config.";
std::string const kActivationRefused = "[QV Error][Unsupported activation for residual block] ";
std::string const kBinaryRefused = "[QV Error][Unsupported binary op for residual block] ";
std::string const kUnaryRefused = "[QV Error][Unsupported unary op after residual block] ";

void useSm(int sm, int sm_count = 0)
{
    qvsim::DeviceSpec device = qvsim::deviceFor(sm);
    if (sm_count > 0) {
        device.multiprocessorCount = sm_count;
    }
    qvsim::setDevices({device});
}

template <typename WeightType>
class ResidualRunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // The logger queries the device when a thread first logs; build it before any injected failure.
        quorvane::Logger::getLogger();
    }
    void TearDown() override { qvsim::reset(); }

    static void gemm(Names const& names, int m = 100, int n = 256, int k = 640, char* workspace = nullptr,
                     size_t workspace_bytes = 0)
    {
        residualGemm<WeightType>(names.activation, names.binary_op, names.unary_op, m, n, k, workspace,
                                 workspace_bytes);
    }
};

using Widths = testing::Types<uint8_t, cutlass::uint4b_t>;
TYPED_TEST_SUITE(ResidualRunnerTest, Widths);

// ---------------------------------------------------------------------------------------------
// Every instance, through the heuristic

TYPED_TEST(ResidualRunnerTest, OneHotOccupanciesReachEveryInstanceOnce)
{
    Width const& w = width<TypeParam>();
    struct Family {
        int sm, arch;
        std::vector<int> stages;
    };
    std::vector<Family> const families = {{80, 80, {2, 3, 4}}, {75, 75, {2}}, {70, 70, {2}}};
    std::set<void const*> kernels;
    for (Family const& family : families) {
        std::vector<size_t> const& smem = sharedMemory(w, family.sm);
        size_t const candidates = smem.size();
        size_t large = 0;
        for (size_t bytes : smem) {
            large += bytes > 49152;
        }
        for (size_t position = 0; position < candidates; ++position) {
            int const cta_m = 32 << (position / family.stages.size());
            int const stages = family.stages[position % family.stages.size()];
            for (Names const& names : kValidNames) {
                Instance const* expected = findInstance(w.bits, family.arch, cta_m, stages, names);
                ASSERT_NE(expected, nullptr);
                SCOPED_TRACE(expected->describe());
                qvsim::reset();
                useSm(family.sm);
                std::vector<int> occupancies(candidates, 0);
                occupancies[position] = 1;
                qvsim::queueOccupancy(occupancies);
                this->gemm(names);

                // The occupancies come from the plain kernels, one per candidate.
                std::vector<qvsim::OccupancyQuery> const queries = qvsim::occupancyQueries();
                ASSERT_EQ(queries.size(), candidates);
                for (size_t i = 0; i < candidates; ++i) {
                    EXPECT_EQ(queries[i].name.rfind(kPlainKernelPrefix, 0), 0u) << queries[i].name;
                    // The no-bias output operation: LinearCombination with the default scaling.
                    EXPECT_NE(queries[i].name.find("ScaleType4KindE0E"), std::string::npos) << queries[i].name;
                    EXPECT_EQ(queries[i].dynamicSharedMem, smem[i]) << i;
                    EXPECT_EQ(queries[i].blockSize, 128);
                }

                std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
                ASSERT_EQ(launches.size(), 1u);
                qvsim::LaunchEvent const& l = launches[0];
                std::string const& name = l.name;
                EXPECT_EQ(name.rfind(kResidualKernelPrefix, 0), 0u) << name;
                EXPECT_EQ(mangledFunctors(name), names.key());
                EXPECT_NE(name.find("9GemmShapeILi" + std::to_string(cta_m) + "ELi128ELi64EE"), std::string::npos);
                EXPECT_NE(name.find("4Sm" + std::to_string(family.arch) + "EE"), std::string::npos);
                EXPECT_EQ(name.find("integer_subbyteILi4ELb0EE") != std::string::npos, w.bits == 4);
                if (family.arch == 80) {
                    EXPECT_NE(name.find("Li" + std::to_string(stages) + "ENS_45FastInterleavedAndBiasedNumericArrayConverter"),
                              std::string::npos);
                }
                else {
                    EXPECT_NE(name.find("14DqMmaPipelined"), std::string::npos);
                }
                EXPECT_EQ(l.grid.x, unsigned((100 + cta_m - 1) / cta_m));
                EXPECT_EQ(l.grid.y, 2u);
                EXPECT_EQ(l.grid.z, 1u);
                EXPECT_EQ(l.block.x, 128u);
                EXPECT_EQ(l.block.y * l.block.z, 1u);
                EXPECT_EQ(l.sharedMem, smem[position]);
                EXPECT_EQ(l.stream, qv_gemm_test::kStream);
                EXPECT_EQ(l.paramSizes, std::vector<size_t>{488});
                EXPECT_TRUE(qvsim::memsets().empty());
                // The limit is raised for the residual kernel itself, above 48 KiB only.
                bool const raises = smem[position] > 49152;
                EXPECT_EQ(qvsim::maxDynamicSharedMemory(l.func), raises ? int(smem[position]) : 49152);
                EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), int(large + raises));

                // The same kernel as the launcher instance of that configuration starts.
                qvsim::clearEvents();
                expected->call(Call{});
                ASSERT_EQ(qvsim::launches().size(), 1u);
                EXPECT_EQ(qvsim::launches()[0].func, l.func);
                kernels.insert(l.func);
            }
        }
    }
    EXPECT_EQ(kernels.size(), 120u);
}

// ---------------------------------------------------------------------------------------------
// The names

TYPED_TEST(ResidualRunnerTest, NamesAndTheOrderOfTheirRefusals)
{
    struct Case {
        Names names;
        std::string refusal;  // empty: launched with the functors of `launched`
        std::string launched;
    };
    std::vector<Case> const cases = {
        {{"identity", "plus", "identity"}, "", "identity plus identity"},
        {{"silu", "multiply", "relu"}, "", "silu multiply relu"},
        {{"", "plus", "relu"}, "", "silu plus relu"},
        {{"relu", "plus", "identity"}, kActivationRefused + "relu", ""},
        {{"gelu", "plus", "identity"}, kActivationRefused + "gelu", ""},
        {{"Identity", "plus", "identity"}, kActivationRefused + "Identity", ""},
        {{"silu ", "plus", "identity"}, kActivationRefused + "silu ", ""},
        {{"SiLU", "Plus", "Relu"}, kActivationRefused + "SiLU", ""},
        {{"identity", "multiplies", "identity"}, kBinaryRefused + "multiplies", ""},
        {{"identity", "Plus", "identity"}, kBinaryRefused + "Plus", ""},
        {{"silu", "plus ", "relu"}, kBinaryRefused + "plus ", ""},
        {{"silu", "", "relu"}, kBinaryRefused, ""},
        {{"silu", "minus", "sigmoid"}, kBinaryRefused + "minus", ""},
        {{"identity", "plus", "silu"}, kUnaryRefused + "silu", ""},
        {{"identity", "multiply", "Relu"}, kUnaryRefused + "Relu", ""},
        {{"identity", "multiply", ""}, kUnaryRefused, ""},
    };
    for (int const sm : {70, 75, 79, 80, 86, 89}) {
        for (Case const& c : cases) {
            SCOPED_TRACE("sm " + std::to_string(sm) + ": '" + c.names.activation + "' '" + c.names.binary_op + "' '"
                         + c.names.unary_op + "'");
            qvsim::reset();
            useSm(sm);
            std::string const message = messageOf([&] { this->gemm(c.names); });
            EXPECT_EQ(message, c.refusal.empty() ? "(no exception)" : c.refusal);
            // Every refusal comes after the configuration has been chosen.
            EXPECT_EQ(qvsim::occupancyQueries().size(), sm >= 80 ? 9u : 3u);
            std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
            ASSERT_EQ(launches.size(), c.refusal.empty() ? 1u : 0u);
            if (!launches.empty()) {
                EXPECT_EQ(mangledFunctors(launches[0].name), c.launched);
            }
        }
    }
}

TYPED_TEST(ResidualRunnerTest, RefusalsThatComeBeforeTheNames)
{
    Names const bad = {"gelu", "minus", "sigmoid"};
    struct Case {
        int sm;
        int m, n, k;
        std::string message;
        size_t queries;
    };
    std::vector<Case> const cases = {
        {80, 100, 256, 100, kNoValidConfig, 9},
        {70, 100, 256, 100, kNoValidConfig, 3},
        {72, 100, 256, 100, kNoValidConfig, 3},  // the heuristic fails before the SM is refused
        {71, 100, 256, 640, "[QV Error][Unsupported SM] 71", 3},
        {72, 100, 256, 640, "[QV Error][Unsupported SM] 72", 3},
        {73, 100, 256, 640, "[QV Error][Unsupported SM] 73", 3},
        {74, 100, 256, 640, "[QV Error][Unsupported SM] 74", 3},
        {61, 100, 256, 640, kArchUnsupported, 0},
        {69, 100, 256, 640, kArchUnsupported, 0},
        {90, 100, 256, 640, kArchUnsupported, 0},
        {90, -1, 256, 640,
         "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem", 0},
        {80, 100, 256, -64,
         "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("sm " + std::to_string(c.sm) + " k " + std::to_string(c.k));
        qvsim::reset();
        useSm(c.sm);
        EXPECT_EQ(messageOf([&] { this->gemm(bad, c.m, c.n, c.k); }), c.message);
        EXPECT_EQ(qvsim::occupancyQueries().size(), c.queries);
        EXPECT_TRUE(qvsim::events().empty());
    }
}

TYPED_TEST(ResidualRunnerTest, EmptyProblemsReachTheRuntimesRefusal)
{
    for (int const sm : {70, 75, 80}) {
        for (bool const rows : {true, false}) {
            SCOPED_TRACE("sm " + std::to_string(sm) + (rows ? " m 0" : " n 0"));
            qvsim::reset();
            useSm(sm);
            EXPECT_EQ(messageOf([&] { this->gemm({"silu", "plus", "relu"}, rows ? 0 : 100, rows ? 256 : 0); }),
                      "[QV Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal");
            EXPECT_TRUE(qvsim::launches().empty());
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// C against the residual

TYPED_TEST(ResidualRunnerTest, OutputOverlappingTheResidualIsRefusedBeforeAnyCall)
{
    std::string const overlap = "[QV Error][Output overlaps residual block] C must be residual itself or lie apart "
                                "from it, but C starts ";
    int64_t const mn = 100 * 256;  // the values of C and of the residual
    // 65536 x 32768 values are 2^32 bytes: an extent computed in 32 bits would be 0.
    int const big_m = 65536, big_n = 32768;
    int64_t const big = int64_t(big_m) * big_n;
    struct Case {
        char const* name;
        int m, n;
        int64_t residual_from_c;  // in fp16 values; INT64_MIN: a null residual
        std::string message;      // empty: launched with this residual
    };
    // clang-format off
    std::vector<Case> const cases = {
        {"in place",                  100, 256, 0, ""},
        {"null",                      100, 256, INT64_MIN, ""},
        {"8 values in",               100, 256, 8, overlap + "16 bytes before residual and each holds m x n = 100 x 256 fp16 values"},
        {"8 values before",           100, 256, -8, overlap + "16 bytes after residual"},
        {"last 8 values of C",        100, 256, mn - 8, overlap + "51184 bytes before residual"},
        {"first 8 values of C",       100, 256, -(mn - 8), overlap + "51184 bytes after residual"},
        {"adjacent after C",          100, 256, mn, ""},
        {"adjacent before C",         100, 256, -mn, ""},
        {"2^32 bytes, half way in",   big_m, big_n, big / 2, overlap + "2147483648 bytes before residual and each holds m x n = 65536 x 32768"},
        {"2^32 bytes, half way back", big_m, big_n, -big / 2, overlap + "2147483648 bytes after residual"},
        {"2^32 bytes, adjacent",      big_m, big_n, big, ""},
        // The problem check keeps its place: no extent is made of a negative size.
        {"m -1, 8 values in",         -1, 256, 8,
         "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem"},
    };
    // clang-format on
    uintptr_t const c = 0x7f1000000000;
    for (int const sm : {70, 75, 80}) {
        for (Case const& cs : cases) {
            SCOPED_TRACE("sm " + std::to_string(sm) + ": " + cs.name);
            qvsim::reset();
            useSm(sm);
            half_t* const C = qv_gemm_test::fakeDevicePtr<half_t>(c);
            half_t const* const residual = cs.residual_from_c == INT64_MIN
                ? nullptr
                : qv_gemm_test::fakeDevicePtr<half_t const>(c + uintptr_t(cs.residual_from_c * 2));
            // The runner has read the device; the refusal itself makes no runtime call.
            quorvane::CutlassFpAIntBGemmRunner<half_t, TypeParam> runner;
            int const calls = qvsim::totalCallCount();
            std::string const message = messageOf([&] {
                runner.gemm_bias_act_residual(qv_gemm_test::kA, reinterpret_cast<TypeParam const*>(qv_gemm_test::kB8),
                                              qv_gemm_test::kScales, qv_gemm_test::kBiases, residual, C, cs.m, cs.n,
                                              640, "silu", "plus", "identity", nullptr, 0, qv_gemm_test::kStream);
            });
            std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
            if (cs.message.empty()) {
                EXPECT_EQ(message, "(no exception)");
                EXPECT_EQ(launches.size(), 1u);
                if (launches.size() == 1 && launches[0].params.size() == 488) {
                    uint64_t launched_residual = 0;
                    std::memcpy(&launched_residual, launches[0].params.data() + 368, sizeof launched_residual);
                    EXPECT_EQ(launched_residual, reinterpret_cast<uintptr_t>(residual));
                }
            }
            else {
                EXPECT_EQ(message.substr(0, cs.message.size()), cs.message) << message;
                EXPECT_EQ(qvsim::totalCallCount(), calls) << "refused before any CUDA call";
                EXPECT_TRUE(launches.empty());
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The heuristic's choice, without its split factor

TYPED_TEST(ResidualRunnerTest, WorkedExamplesLaunchOneKSlice)
{
    Width const& w = width<TypeParam>();
    struct Example {
        char const* name;
        std::vector<int> occupancies;
        int m, n, k;
        size_t workspace_bytes;
        size_t chosen;  // index into the SM 8.0 candidate list
    };
    std::vector<int> const small = {4, 3, 2, 3, 2, 1, 2, 1, 1};
    std::vector<int> const wide = {2, 3, 2, 4, 4, 3, 3, 3, 2};
    // The plain GEMM splits K in two for "m256 split"; the residual launch keeps its tile and stages.
    std::vector<Example> const examples = {
        {"m16", small, 16, 4096, 4096, 0, 2},
        {"m256", small, 256, 4096, 4096, 0, 1},
        {"m256 split", small, 256, 4096, 4096, 1 << 20, 3},
        {"wide", wide, 448, 6144, 4096, 0, 8},
    };
    for (Example const& e : examples) {
        SCOPED_TRACE(e.name);
        qvsim::reset();
        useSm(80, 108);
        qvsim::queueOccupancy(e.occupancies);
        this->gemm({"silu", "plus", "identity"}, e.m, e.n, e.k, e.workspace_bytes ? qv_gemm_test::kWorkspace : nullptr,
                   e.workspace_bytes);
        int const cta_m = 32 << (e.chosen / 3);
        std::vector<qvsim::Event> const events = qvsim::events();
        ASSERT_EQ(events.size(), 1u) << "no semaphores are cleared";
        ASSERT_EQ(events[0].kind, qvsim::EventKind::Launch);
        qvsim::LaunchEvent const& l = events[0].launch;
        EXPECT_EQ(l.sharedMem, w.sm80[e.chosen]);
        EXPECT_EQ(l.grid.x, unsigned((e.m + cta_m - 1) / cta_m));
        EXPECT_EQ(l.grid.y, unsigned((e.n + 127) / 128));
        EXPECT_EQ(l.grid.z, 1u);
        EXPECT_NE(l.name.find("9GemmShapeILi" + std::to_string(cta_m) + "ELi128ELi64EE"), std::string::npos);
        EXPECT_NE(l.name.find("Li" + std::to_string(2 + e.chosen % 3) + "ENS_45FastInterleavedAndBiasedNumericArrayConverter"),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// The Volta dispatchers and the tile and stage choice

TYPED_TEST(ResidualRunnerTest, TileAndStagesOfAnyConfiguration)
{
    using quorvane::CutlassGemmConfig;
    namespace thread = cutlass::epilogue::thread;
    qvsim::useDevice(70);
    auto const* B = reinterpret_cast<TypeParam const*>(qv_gemm_test::kB8);
    auto launched = [](int cta_m, int stages) {
        std::vector<qvsim::LaunchEvent> const l = qvsim::launches();
        return l.size() == 1 && l[0].name.find("9GemmShapeILi" + std::to_string(cta_m) + "ELi128ELi64EE") != std::string::npos
            && (stages == 0 || l[0].name.find("Li" + std::to_string(stages) + "ENS_45FastInterleaved") != std::string::npos)
            && l[0].grid.z == 1;
    };
    struct Case {
        int tile, stages, split;
        int cta_m, sm80_stages;
    };
    // No value is refused: 3 and 5 pick their tiles, everything else the 128-row one; only Sm80
    // reads the stages, and nothing reads the split factor.
    std::vector<Case> const cases = {{3, 2, 1, 32, 2}, {5, 3, 1, 64, 3},  {7, 4, 1, 128, 4}, {0, 2, 1, 128, 2},
                                     {1, 3, 4, 128, 3}, {2, 4, 2, 128, 4}, {4, 7, 1, 128, 2}, {6, 0, 1, 128, 2},
                                     {8, -1, 1, 128, 2}, {5, 4, 7, 64, 4}};
    for (Case const& c : cases) {
        SCOPED_TRACE("tile " + std::to_string(c.tile) + " stages " + std::to_string(c.stages));
        CutlassGemmConfig const config = qv_gemm_test::config(c.tile, c.stages, c.split);
        qvsim::clearEvents();
        quorvane::dispatch_gemm_residual<half_t, TypeParam, cutlass::arch::Sm70, thread::SiLu>(
            config, qv_gemm_test::kA, B, qv_gemm_test::kScales, qv_gemm_test::kBiases, kResidual, qv_gemm_test::kC,
            100, 256, 640, "multiply", "relu", nullptr, 0, qv_gemm_test::kStream);
        EXPECT_TRUE(launched(c.cta_m, 0));
        EXPECT_EQ(mangledFunctors(qvsim::launches().at(0).name), "silu multiply relu");
        EXPECT_NE(qvsim::launches().at(0).name.find("4Sm70EE"), std::string::npos);

        for (bool const sm80 : {true, false}) {
            qvsim::clearEvents();
            auto const run = sm80 ? &quorvane::ResidualConfigDispatch<half_t, TypeParam, cutlass::arch::Sm80>::template run<
                                        thread::Identity, cutlass::plus, thread::ReLu>
                                  : &quorvane::ResidualConfigDispatch<half_t, TypeParam, cutlass::arch::Sm75>::template run<
                                        thread::Identity, cutlass::plus, thread::ReLu>;
            qvsim::useDevice(sm80 ? 80 : 75);
            run(config, qv_gemm_test::kA, B, qv_gemm_test::kScales, qv_gemm_test::kBiases, kResidual, qv_gemm_test::kC,
                100, 256, 640, nullptr, 0, qv_gemm_test::kStream);
            EXPECT_TRUE(launched(c.cta_m, sm80 ? c.sm80_stages : 0)) << (sm80 ? "Sm80" : "Sm75");
            EXPECT_EQ(mangledFunctors(qvsim::launches().at(0).name), "identity plus relu");
        }
        qvsim::useDevice(70);
    }
    // The Volta dispatcher tests the binary name first, and only then the unary one.
    CutlassGemmConfig const config = qv_gemm_test::config(3, 2);
    auto volta = [&](std::string const& binary_op, std::string const& unary_op) {
        return messageOf([&] {
            quorvane::dispatch_gemm_residual<half_t, TypeParam, cutlass::arch::Sm70, thread::Identity>(
                config, qv_gemm_test::kA, B, qv_gemm_test::kScales, qv_gemm_test::kBiases, kResidual,
                qv_gemm_test::kC, 100, 256, 640, binary_op, unary_op, nullptr, 0, qv_gemm_test::kStream);
        });
    };
    qvsim::clearEvents();
    EXPECT_EQ(volta("multiplies", "Relu"), kBinaryRefused + "multiplies");
    EXPECT_EQ(volta("", "relu"), kBinaryRefused);
    EXPECT_EQ(volta("plus", "Relu"), kUnaryRefused + "Relu");
    EXPECT_TRUE(qvsim::launches().empty());
}

// ---------------------------------------------------------------------------------------------
// Traces

TYPED_TEST(ResidualRunnerTest, DebugTracesAreTheRunnersAndTheOccupancyChainsOnly)
{
    std::string const weight =
        cutlass::sizeof_bits<TypeParam>::value == 8 ? "unsigned char" : "cutlass::integer_subbyte<4, false>";
    std::string const runner = "quorvane::CutlassFpAIntBGemmRunner<T, WeightType>::";
    std::string const with = " [with T = cutlass::half_t; WeightType = " + weight + "]";
    struct Case {
        int sm;
        int n;  // 12: refused by the launcher after the occupancy pass
        Names names;
        size_t lines;
        bool launched;
    };
    std::vector<Case> const cases = {
        {80, 256, {"silu", "plus", "identity"}, 47, true},   {86, 256, {"identity", "plus", "relu"}, 47, true},
        {75, 256, {"silu", "multiply", "relu"}, 17, true},   {70, 256, {"identity", "multiply", "identity"}, 17, true},
        {80, 12, {"silu", "plus", "identity"}, 47, false},   {70, 12, {"silu", "plus", "identity"}, 17, false},
        {75, 256, {"gelu", "plus", "identity"}, 17, false},  {72, 256, {"silu", "plus", "identity"}, 17, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("sm " + std::to_string(c.sm) + " n " + std::to_string(c.n) + " " + c.names.key());
        qvsim::reset();
        useSm(c.sm);
        std::vector<std::string> const lines = qv_gemm_test::debugLinesOf([&] { this->gemm(c.names, 100, c.n); });
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.front(), runner + "CutlassFpAIntBGemmRunner()" + with);
        EXPECT_EQ(lines.back(), runner + "~CutlassFpAIntBGemmRunner()" + with);
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            std::string const level = std::vector<std::string>{"dispatch_to_arch", "dispatch_gemm_to_cutlass",
                                                               "dispatch_gemm_config", "dispatch_stages",
                                                               "generic_mixed_gemm_kernelLauncher"}[(i - 1) % 5];
            EXPECT_NE(lines[i].find(level + (level == "dispatch_stages" ? "<" : "(")), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find("EpilogueOpNoBias"), std::string::npos) << lines[i];
        }
        EXPECT_EQ(qvsim::launches().size(), c.launched ? 1u : 0u);
    }
}

}  // namespace
