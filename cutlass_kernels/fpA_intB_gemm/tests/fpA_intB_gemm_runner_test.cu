// The runner, the dispatch chain and gemm_fp16_int against the simulated device: which kernel
// each configuration reaches, the queries and launches one call makes, refusals, injected
// failures and the DEBUG traces.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_kernels/fpA_intB_gemm/tests/gemm_runner_test_operands.h"
#include "tests/sim_cuda/sim_cuda.h"
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvane::CutlassGemmConfig;
using quorvane::CutlassTileConfig;
using quorvane::EpilogueOpNoBias;
using quorvane::SplitKKind;
using half = cutlass::half_t;
using Runner8 = quorvane::CutlassFpAIntBGemmRunner<half, uint8_t>;
using Runner4 = quorvane::CutlassFpAIntBGemmRunner<half, cutlass::uint4b_t>;
using namespace qv_gemm_test;  // the shared helpers and fake operands

constexpr char kNoValidConfig[] = "[QV Error] Heurisitc failed to find a valid config.";
constexpr char kInvalidProblem[] =
    "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem";

void gemm8(int m, int n, int k, char* workspace = nullptr, size_t workspace_bytes = 0)
{
    quorvane::gemm_fp16_int(kA, kB8, kScales, kC, m, n, k, workspace, workspace_bytes, kStream);
}

class GemmRunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // The logger queries the device when a thread first logs; build it now so that it never
        // takes an injected failure meant for the runner.
        quorvane::Logger::getLogger();
    }
    void TearDown() override { qvsim::reset(); }
};

// ---------------------------------------------------------------------------------------------
// The heuristic's worked examples, end to end

struct WorkedExample {
    char const* name;
    std::vector<int> occupancies;
    int m, n, k;
    size_t workspace_bytes;
    size_t chosen;  // index into the SM 8.0 candidate list
    int cta_m;
    unsigned split;
};

TEST_F(GemmRunnerTest, WorkedExamplesLaunchTheChosenKernel)
{
    std::vector<int> const small = {4, 3, 2, 3, 2, 1, 2, 1, 1};
    std::vector<int> const wide = {2, 3, 2, 4, 4, 3, 3, 3, 2};
    std::vector<WorkedExample> const cases = {
        {"m16", small, 16, 4096, 4096, 0, 2, 32, 1},
        {"m256", small, 256, 4096, 4096, 0, 1, 32, 1},
        {"m256 split", small, 256, 4096, 4096, 1 << 20, 3, 64, 2},
        // One output tile row: split-K needs 4 bytes for each of its 32 tiles, and not one less.
        {"m16 split", small, 16, 4096, 4096, 128, 2, 32, 4},
        {"m16 a byte short", small, 16, 4096, 4096, 127, 2, 32, 1},
        {"wide", wide, 448, 6144, 4096, 0, 8, 128, 1},
    };
    for (WorkedExample const& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::reset();
        qvsim::useDevice(80, 108);
        qvsim::queueOccupancy(c.occupancies);
        gemm8(c.m, c.n, c.k, c.workspace_bytes ? kWorkspace : nullptr, c.workspace_bytes);

        std::vector<qvsim::OccupancyQuery> const queries = qvsim::occupancyQueries();
        ASSERT_EQ(queries.size(), 9u);
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(queries[i].blockSize, 128) << i;
            EXPECT_EQ(queries[i].dynamicSharedMem, kSmem8Sm80[i]) << i;
        }

        std::vector<qvsim::Event> const events = qvsim::events();
        ASSERT_EQ(events.size(), c.split > 1 ? 2u : 1u);
        qvsim::LaunchEvent const& launch = events.back().launch;
        ASSERT_EQ(events.back().kind, qvsim::EventKind::Launch);
        EXPECT_EQ(launch.func, queries[c.chosen].func);
        EXPECT_EQ(launch.grid.x, unsigned((c.m + c.cta_m - 1) / c.cta_m));
        EXPECT_EQ(launch.grid.y, unsigned((c.n + 127) / 128));
        EXPECT_EQ(launch.grid.z, c.split);
        EXPECT_EQ(launch.block.x, 128u);
        EXPECT_EQ(launch.block.y, 1u);
        EXPECT_EQ(launch.sharedMem, kSmem8Sm80[c.chosen]);
        EXPECT_EQ(launch.stream, kStream);
        // Kernels above 48 KiB run only with their limit raised to their size.
        int const limit = qvsim::maxDynamicSharedMemory(launch.func);
        EXPECT_EQ(limit, kSmem8Sm80[c.chosen] > 49152 ? int(kSmem8Sm80[c.chosen]) : 49152);

        if (c.split > 1) {
            // One zeroed 4-byte semaphore per output tile, queued before the kernel.
            ASSERT_EQ(events.front().kind, qvsim::EventKind::Memset);
            qvsim::MemsetEvent const& memset = events.front().memset;
            EXPECT_EQ(memset.ptr, kWorkspace);
            EXPECT_EQ(memset.value, 0);
            EXPECT_EQ(memset.bytes, 4u * launch.grid.x * launch.grid.y);
            EXPECT_EQ(memset.stream, kStream);
            EXPECT_TRUE(memset.async);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Query counts per call

TEST_F(GemmRunnerTest, OneOccupancyQueryPerCandidateThenOneLaunch)
{
    struct Case {
        int sm;
        int sm_count;
        std::vector<size_t> const* smem;
    };
    for (Case const& c : std::vector<Case>{{70, 80, &kSmem8Sm70},
                                           {72, 80, &kSmem8Sm70},
                                           {74, 80, &kSmem8Sm70},
                                           {75, 40, &kSmem8Sm75},
                                           {79, 40, &kSmem8Sm75},
                                           {80, 108, &kSmem8Sm80},
                                           {86, 72, &kSmem8Sm80},
                                           {89, 58, &kSmem8Sm80}}) {
        SCOPED_TRACE(c.sm);
        qvsim::reset();
        qvsim::DeviceSpec device = qvsim::preset(80);
        device.major = c.sm / 10;
        device.minor = c.sm % 10;
        device.multiprocessorCount = c.sm_count;
        qvsim::setDevices({device});
        gemm8(512, 4096, 4096);

        std::vector<qvsim::OccupancyQuery> const queries = qvsim::occupancyQueries();
        ASSERT_EQ(queries.size(), c.smem->size());
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(queries[i].dynamicSharedMem, (*c.smem)[i]) << i;
        }
        std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        // Without workspace K is never split.
        EXPECT_EQ(launches[0].grid.z, 1u);
        EXPECT_TRUE(qvsim::memsets().empty());
        // The launched kernel is one of those just measured, of the architecture's family.
        bool measured = false;
        for (auto const& q : queries) {
            measured = measured || q.func == launches[0].func;
        }
        EXPECT_TRUE(measured);
    }
}

TEST_F(GemmRunnerTest, NothingIsCachedBetweenCalls)
{
    qvsim::useDevice(80, 108);
    gemm8(300, 4096, 4096);
    int const device_queries = qvsim::callCount(qvsim::Call::DeviceGetAttribute);
    EXPECT_EQ(device_queries, 3);  // major, minor, multiprocessor count
    gemm8(300, 4096, 4096);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::DeviceGetAttribute), 2 * device_queries);
    EXPECT_EQ(qvsim::occupancyQueries().size(), 18u);
    std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].func, launches[1].func);
    EXPECT_EQ(launches[0].grid.x, launches[1].grid.x);
    EXPECT_EQ(launches[0].sharedMem, launches[1].sharedMem);
}

TEST_F(GemmRunnerTest, UnsupportedArchitecturesFailBeforeAnyQuery)
{
    for (int const sm : {69, 90, 61, 100}) {
        SCOPED_TRACE(sm);
        qvsim::reset();
        qvsim::DeviceSpec device = qvsim::preset(sm >= 90 ? 90 : 70);
        device.major = sm / 10;
        device.minor = sm % 10;
        qvsim::setDevices({device});
        EXPECT_EQ(messageOf([] { gemm8(512, 4096, 4096); }), kArchUnsupported);
        EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0);
        EXPECT_EQ(qvsim::callCount(qvsim::Call::Occupancy), 0);
        EXPECT_TRUE(qvsim::events().empty());
    }
}

TEST_F(GemmRunnerTest, ProblemsWithoutValidConfigurationLaunchNothing)
{
    qvsim::useDevice(80, 108);
    struct Case {
        int m, n, k;
        char const* message;
        size_t queries;
    };
    for (Case const& c : std::vector<Case>{{512, 4096, 4000, kNoValidConfig, 9},
                                           {-1, 4096, 4096, kInvalidProblem, 0},
                                           {512, -128, 4096, kInvalidProblem, 0},
                                           {512, 4096, -64, kInvalidProblem, 0}}) {
        SCOPED_TRACE(std::to_string(c.m) + " " + std::to_string(c.n) + " " + std::to_string(c.k));
        qvsim::clearEvents();
        size_t const before = qvsim::occupancyQueries().size();
        EXPECT_EQ(messageOf([&] { gemm8(c.m, c.n, c.k, kWorkspace, 1 << 20); }), c.message);
        EXPECT_EQ(qvsim::occupancyQueries().size() - before, c.queries);
        EXPECT_TRUE(qvsim::events().empty());
    }
}

// m or n of 0 passes every check (a null output too, and with k = 0 null inputs) and reaches
// the launch of a grid without blocks, which the runtime refuses: nothing is launched or written.
TEST_F(GemmRunnerTest, AnEmptyProblemIsTheRuntimesRefusalOfAnEmptyGrid)
{
    qvsim::useDevice(80, 108);
    struct Case {
        char const* name;
        int m, n, k;
        bool null_inputs, null_output;
    };
    for (Case const& c : std::vector<Case>{{"m 0", 0, 4096, 4096, false, false},
                                           {"n 0", 512, 0, 4096, false, false},
                                           {"m 0, null output", 0, 4096, 4096, false, true},
                                           {"n 0, k 0, all null", 512, 0, 0, true, true}}) {
        SCOPED_TRACE(c.name);
        qvsim::clearEvents();
        EXPECT_EQ(messageOf([&] {
                      quorvane::gemm_fp16_int(c.null_inputs ? nullptr : kA, c.null_inputs ? nullptr : kB8,
                                              c.null_inputs ? nullptr : kScales, c.null_output ? nullptr : kC, c.m,
                                              c.n, c.k, kWorkspace, 1 << 20, kStream);
                  }),
                  "[QV Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal");
        EXPECT_TRUE(qvsim::events().empty()) << "no launch, no memset";
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launcher read the error";
    }
}

TEST_F(GemmRunnerTest, FourBitRunnerLaunchesFourBitKernels)
{
    struct Case {
        int sm;
        std::vector<size_t> const* smem;
    };
    for (Case const& c : std::vector<Case>{{75, &kSmem4Sm75}, {80, &kSmem4Sm80}}) {
        SCOPED_TRACE(c.sm);
        qvsim::reset();
        qvsim::useDevice(c.sm);
        Runner4 runner;
        runner.run_gemm<EpilogueOpNoBias>(kA, kB4, kScales, nullptr, kC, 1000, 8192, 4096, 0, nullptr, 0, kStream);
        std::vector<qvsim::OccupancyQuery> const queries = qvsim::occupancyQueries();
        ASSERT_EQ(queries.size(), c.smem->size());
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(queries[i].dynamicSharedMem, (*c.smem)[i]) << i;
        }
        ASSERT_EQ(qvsim::launches().size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch to the compiled kernels

TEST_F(GemmRunnerTest, DispatchReachesOneKernelPerArchitectureTileAndStages)
{
    // Every accepted combination measures a distinct kernel; the same combination on two SM
    // versions of one family measures the same kernel.
    auto measure = [](int sm, int tile, int stages) {
        qvsim::reset();
        qvsim::DeviceSpec device = qvsim::preset(80);
        device.major = sm / 10;
        device.minor = sm % 10;
        qvsim::setDevices({device});
        Runner8 runner;
        int occupancy = -1;
        runner.dispatch_to_arch<EpilogueOpNoBias>(kA, kB8, kScales, nullptr, kC, 512, 4096, 4096, 0,
                                                  config(tile, stages), nullptr, 0, kStream, &occupancy);
        std::vector<qvsim::OccupancyQuery> const queries = qvsim::occupancyQueries();
        EXPECT_EQ(queries.size(), 1u);
        EXPECT_GT(occupancy, 0);
        EXPECT_TRUE(qvsim::events().empty());
        return queries.empty() ? nullptr : queries[0].func;
    };
    std::vector<void const*> seen;
    for (int const tile : {3, 5, 7}) {
        for (int const stages : {2, 3, 4}) {
            void const* sm80 = measure(80, tile, stages);
            EXPECT_EQ(measure(86, tile, stages), sm80);
            EXPECT_EQ(measure(89, tile, stages), sm80);
            seen.push_back(sm80);
        }
        void const* sm75 = measure(75, tile, 2);
        EXPECT_EQ(measure(79, tile, 2), sm75);
        void const* sm70 = measure(70, tile, 2);
        EXPECT_EQ(measure(72, tile, 2), sm70);
        EXPECT_EQ(measure(74, tile, 2), sm70);
        seen.push_back(sm75);
        seen.push_back(sm70);
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        for (size_t j = i + 1; j < seen.size(); ++j) {
            EXPECT_NE(seen[i], seen[j]) << i << " " << j;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Injected failures

TEST_F(GemmRunnerTest, DeviceQueryFailuresNameTheirCallSite)
{
    std::string const cuda_error = "[QV][ERROR] CUDA runtime error: <unknown> ";
    std::string const runner_file = "/build/source/cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template:";
    std::string const utils_file = "/build/source/./utils/cuda_utils:";
    struct Case {
        qvsim::Call call;
        int skip;
        std::string where;
    };
    for (Case const& c : std::vector<Case>{{qvsim::Call::GetDevice, 0, runner_file + "394"},
                                           {qvsim::Call::GetDevice, 1, utils_file + "66"},
                                           {qvsim::Call::DeviceGetAttribute, 0, utils_file + "69"},
                                           {qvsim::Call::DeviceGetAttribute, 1, utils_file + "70"},
                                           {qvsim::Call::DeviceGetAttribute, 2, runner_file + "396"}}) {
        SCOPED_TRACE(c.where);
        qvsim::reset();
        qvsim::useDevice(80);
        qvsim::failCall(c.call, cudaErrorInvalidDevice, c.skip);
        EXPECT_EQ(messageOf([] { gemm8(512, 4096, 4096); }), cuda_error + c.where + " \n");
        EXPECT_EQ(qvsim::callCount(qvsim::Call::Occupancy), 0);
        EXPECT_TRUE(qvsim::events().empty());
    }
}

TEST_F(GemmRunnerTest, SharedMemoryRefusalMeansOccupancyZero)
{
    // A device that cannot grant the kernels above 48 KiB: their occupancy is 0, the error is
    // cleared and the choice falls on a kernel that needs no raised limit.
    qvsim::useDevice(80, 108);
    qvsim::failCall(qvsim::Call::FuncSetAttribute, cudaErrorInvalidValue, 0, -1);
    gemm8(16, 4096, 4096);
    std::vector<qvsim::OccupancyQuery> const queries = qvsim::occupancyQueries();
    size_t small_kernels = 0;
    for (size_t const smem : kSmem8Sm80) {
        small_kernels += smem <= 49152;
    }
    EXPECT_EQ(queries.size(), small_kernels);
    std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_LE(launches[0].sharedMem, 49152u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(GemmRunnerTest, RuntimeFailuresOfTheChosenKernel)
{
    std::string const cuda_error = "[QV][ERROR] CUDA runtime error: <unknown> ";
    std::string const occupancy_file = "/build/source/cutlass_extensions/include/cutlass_extensions/compute_occupancy:";
    std::string const runner_prefix = "[QV Error][fpA_intB Runner] ";
    struct Case {
        char const* name;
        qvsim::Call call;
        int skip;
        size_t workspace_bytes;
        std::string message;
        size_t events;
    };
    // On SM 8.0 the first candidate above 48 KiB is the third; m = 256 with workspace splits K.
    std::vector<Case> const cases = {
        {"attribute", qvsim::Call::FuncSetAttribute, 0, 0, cuda_error + occupancy_file + "41 \n", 0},
        {"occupancy", qvsim::Call::Occupancy, 4, 0, cuda_error + occupancy_file + "45 \n", 0},
        {"memset", qvsim::Call::MemsetAsync, 0, 1 << 20,
         runner_prefix + "Failed to initialize cutlass fpA_intB gemm. Error: Error Internal", 0},
        {"launch", qvsim::Call::LaunchKernel, 0, 0, runner_prefix + "Failed to run cutlass fpA_intB gemm. Error: Error Internal",
         0},
        {"launch after memset", qvsim::Call::LaunchKernel, 0, 1 << 20,
         runner_prefix + "Failed to run cutlass fpA_intB gemm. Error: Error Internal", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::reset();
        qvsim::useDevice(80, 108);
        qvsim::queueOccupancy({4, 3, 2, 3, 2, 1, 2, 1, 1});
        qvsim::failCall(c.call, cudaErrorUnknown, c.skip);
        EXPECT_EQ(messageOf([&] { gemm8(256, 4096, 4096, c.workspace_bytes ? kWorkspace : nullptr, c.workspace_bytes); }),
                  c.message);
        EXPECT_EQ(qvsim::events().size(), c.events);
        cudaGetLastError();
    }
}

// ---------------------------------------------------------------------------------------------
// DEBUG traces

TEST_F(GemmRunnerTest, DebugTracesOfOneCall)
{
    std::string const runner = "quorvane::CutlassFpAIntBGemmRunner<T, WeightType>::";
    std::string const with8 = "T = cutlass::half_t; WeightType = unsigned char";
    std::string const types = "size_t = long unsigned int; cudaStream_t = CUstream_st*]";

    qvsim::useDevice(80, 108);
    qvsim::queueOccupancy({4, 3, 2, 3, 2, 1, 2, 1, 1});
    std::vector<std::string> const sm80 = debugLinesOf([] { gemm8(16, 4096, 4096); });
    // Constructor, gemm, run_gemm, five per candidate and five for the launch, destructor.
    ASSERT_EQ(sm80.size(), 3u + 9 * 5 + 5 + 1);
    EXPECT_EQ(sm80.front(), runner + "CutlassFpAIntBGemmRunner() [with " + with8 + "]");
    EXPECT_EQ(sm80[1], "void " + runner
                           + "gemm(const T*, const WeightType*, const T*, T*, int, int, int, char*, size_t, "
                             "cudaStream_t) [with "
                           + with8 + "; " + types);
    EXPECT_EQ(sm80[2], "void " + runner
                           + "run_gemm(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, char*, "
                             "size_t, cudaStream_t) [with EpilogueTag = quorvane::EpilogueOpNoBias; "
                           + with8 + "; " + types);
    std::string const dispatch_to_arch =
        "void " + runner
        + "dispatch_to_arch(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
          "quorvane::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with EpilogueTag = "
          "quorvane::EpilogueOpNoBias; "
        + with8 + "; " + types;
    EXPECT_EQ(sm80[3], dispatch_to_arch);
    EXPECT_EQ(sm80[sm80.size() - 6], dispatch_to_arch);
    // The launch: tile 3 with four stages, the chain down to the launcher.
    EXPECT_NE(sm80[sm80.size() - 3].find("dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, "
                                         "ThreadblockShape, WarpShape, Stages, typename std::enable_if<(Stages > "
                                         "2)>::type>::dispatch("),
              std::string::npos);
    EXPECT_NE(sm80[sm80.size() - 3].find("int Stages = 4"), std::string::npos);
    EXPECT_EQ(sm80[sm80.size() - 2],
              "void quorvane::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, const T*, T*, "
              "int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = cutlass::half_t; "
              "WeightType = unsigned char; arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpNoBias; "
              "ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = cutlass::gemm::GemmShape<32, 32, "
              "64>; int Stages = 4; "
                  + types);
    EXPECT_EQ(sm80.back(), runner + "~CutlassFpAIntBGemmRunner() [with " + with8 + "]");

    qvsim::reset();
    qvsim::useDevice(75);
    std::vector<std::string> const sm75 = debugLinesOf([] { gemm8(512, 4096, 4096); });
    EXPECT_EQ(sm75.size(), 3u + 3 * 5 + 5 + 1);
    EXPECT_NE(sm75[4].find("dispatch_gemm_to_cutlass("), std::string::npos);
    EXPECT_NE(sm75[4].find("arch = cutlass::arch::Sm75"), std::string::npos);
    EXPECT_NE(sm75[5].find("dispatch_gemm_config("), std::string::npos);
    EXPECT_NE(sm75[6].find("dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, "
                           "void>::dispatch("),
              std::string::npos);

    // A refused call still traces down to the refusing level, and the destructor last.
    qvsim::reset();
    qvsim::useDevice(90);
    std::vector<std::string> const sm90 = debugLinesOf([] { gemm8(512, 4096, 4096); });
    ASSERT_EQ(sm90.size(), 5u);
    EXPECT_EQ(sm90[3], dispatch_to_arch);
    EXPECT_EQ(sm90.back(), runner + "~CutlassFpAIntBGemmRunner() [with " + with8 + "]");
}

TEST_F(GemmRunnerTest, NoTracesAboveDebug)
{
    qvsim::useDevice(80);
    testing::internal::CaptureStdout();
    std::thread([] {
        unsetenv("QV_LOG_LEVEL");
        gemm8(512, 4096, 4096);
    }).join();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
