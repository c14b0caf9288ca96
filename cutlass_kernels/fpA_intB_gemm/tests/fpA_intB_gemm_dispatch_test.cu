// The dispatch chain and run_gemm with a recording launcher in place of the kernels: which
// launcher instance each (SM version, tile, stages) reaches, what it receives, the refusals, the
// order of the occupancy pass and the launch, and the chain's DEBUG traces.
//
// The chain is a template over the epilogue tag, so a tag of this test instantiates all of it
// against the launcher defined below; the real kernels are not linked.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

#include "cutlass_kernels/fpA_intB_gemm/tests/gemm_runner_test_operands.h"
#include "tests/sim_cuda/sim_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qv_dispatch_test {

struct RecordingTag {};

struct LauncherCall {
    int arch;
    bool four_bit;
    int cta_m, cta_n, cta_k;
    int warp_m, warp_n, warp_k;
    int stages;
    void const* A;
    void const* B;
    void const* weight_scales;
    void const* biases;
    void* C;
    int m, n, k, bias_stride;
    quorvane::CutlassGemmConfig gemm_config;
    char* workspace;
    size_t workspace_bytes;
    cudaStream_t stream;
    int* occupancy;
};

std::vector<LauncherCall> calls;
std::vector<int> occupancy_answers;  // one per occupancy-mode call, in order

}  // namespace qv_dispatch_test

namespace quorvane {

// Records the call; in occupancy mode answers from the list.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages>
void generic_mixed_gemm_kernelLauncher(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C,
                                       int m, int n, int k, int bias_stride, CutlassGemmConfig gemm_config,
                                       char* workspace, size_t workspace_bytes, cudaStream_t stream, int* occupancy)
{
    QV_LOG_TRACE_FUNCTION();
    using qv_dispatch_test::calls;
    calls.push_back({arch::kMinComputeCapability, std::is_same<WeightType, cutlass::uint4b_t>::value,
                     ThreadblockShape::kM, ThreadblockShape::kN, ThreadblockShape::kK, WarpShape::kM, WarpShape::kN,
                     WarpShape::kK, Stages, A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config,
                     workspace, workspace_bytes, stream, occupancy});
    if (occupancy != nullptr) {
        size_t const asked = static_cast<size_t>(std::count_if(
            calls.begin(), calls.end(), [](qv_dispatch_test::LauncherCall const& c) { return c.occupancy != nullptr; }));
        auto const& answers = qv_dispatch_test::occupancy_answers;
        *occupancy = asked <= answers.size() ? answers[asked - 1] : 1;
    }
}

}  // namespace quorvane

namespace qv_dispatch_test {
namespace {

using quorvane::CutlassGemmConfig;
using quorvane::CutlassTileConfig;
using quorvane::SplitKKind;
using half = cutlass::half_t;
using Runner8 = quorvane::CutlassFpAIntBGemmRunner<half, uint8_t>;
using Runner4 = quorvane::CutlassFpAIntBGemmRunner<half, cutlass::uint4b_t>;
using namespace qv_gemm_test;  // the shared helpers and fake operands

void useSm(int sm, int sm_count = 108)
{
    qvsim::DeviceSpec device = qvsim::preset(80);
    device.major = sm / 10;
    device.minor = sm % 10;
    device.multiprocessorCount = sm_count;
    qvsim::setDevices({device});
}

class DispatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        quorvane::Logger::getLogger();
        calls.clear();
        occupancy_answers.clear();
    }
    void TearDown() override { qvsim::reset(); }
};

TEST_F(DispatchTest, EachCombinationReachesItsLauncherWithEveryArgumentUnchanged)
{
    struct Family {
        int arch;
        std::vector<int> sms;
        std::vector<int> stages;
    };
    struct Tile {
        int config, cta_m, warp_m;
    };
    std::vector<Family> const families = {{70, {70, 72, 74}, {2}}, {75, {75, 79}, {2}}, {80, {80, 86, 89}, {2, 3, 4}}};
    std::vector<Tile> const tiles = {{3, 32, 32}, {5, 64, 64}, {7, 128, 128}};
    for (Family const& family : families) {
        for (int const sm : family.sms) {
            useSm(sm);
            Runner8 runner8;
            Runner4 runner4;
            int slot = -1;
            for (Tile const& tile : tiles) {
                for (int const stages : family.stages) {
                    for (bool const four_bit : {false, true}) {
                        for (int* const occupancy : {static_cast<int*>(nullptr), &slot}) {
                            SCOPED_TRACE("sm " + std::to_string(sm) + " tile " + std::to_string(tile.config)
                                         + " stages " + std::to_string(stages) + (four_bit ? " 4-bit" : " 8-bit"));
                            calls.clear();
                            // split_k_kind deliberately disagrees with the factor: nothing on the way reads it.
                            CutlassGemmConfig const cfg{static_cast<CutlassTileConfig>(tile.config),
                                                        SplitKKind::NonSplitK, 3, stages};
                            if (four_bit) {
                                runner4.dispatch_to_arch<RecordingTag>(kA, kB4, kScales, kBiases, kC, 96, 4096, 192, 17,
                                                                       cfg, kWorkspace, 4096, kStream, occupancy);
                            }
                            else {
                                runner8.dispatch_to_arch<RecordingTag>(kA, kB8, kScales, kBiases, kC, 96, 4096, 192, 17,
                                                                       cfg, kWorkspace, 4096, kStream, occupancy);
                            }
                            ASSERT_EQ(calls.size(), 1u);
                            LauncherCall const& c = calls[0];
                            EXPECT_EQ(c.arch, family.arch);
                            EXPECT_EQ(c.four_bit, four_bit);
                            EXPECT_EQ(c.cta_m, tile.cta_m);
                            EXPECT_EQ(c.cta_n, 128);
                            EXPECT_EQ(c.cta_k, 64);
                            EXPECT_EQ(c.warp_m, tile.warp_m);
                            EXPECT_EQ(c.warp_n, 32);
                            EXPECT_EQ(c.warp_k, 64);
                            EXPECT_EQ(c.stages, stages);
                            EXPECT_EQ(c.A, kA);
                            EXPECT_EQ(c.B, four_bit ? static_cast<void const*>(kB4) : kB8);
                            EXPECT_EQ(c.weight_scales, kScales);
                            EXPECT_EQ(c.biases, kBiases);
                            EXPECT_EQ(c.C, kC);
                            EXPECT_EQ(c.m, 96);
                            EXPECT_EQ(c.n, 4096);
                            EXPECT_EQ(c.k, 192);
                            EXPECT_EQ(c.bias_stride, 17);
                            EXPECT_EQ(c.gemm_config.tile_config, cfg.tile_config);
                            EXPECT_EQ(c.gemm_config.split_k_kind, SplitKKind::NonSplitK);
                            EXPECT_EQ(c.gemm_config.split_k_factor, 3);
                            EXPECT_EQ(c.gemm_config.stages, stages);
                            EXPECT_EQ(c.workspace, kWorkspace);
                            EXPECT_EQ(c.workspace_bytes, 4096u);
                            EXPECT_EQ(c.stream, kStream);
                            EXPECT_EQ(c.occupancy, occupancy);
                        }
                    }
                }
            }
        }
    }
}

TEST_F(DispatchTest, Refusals)
{
    struct Case {
        int sm;
        int tile;
        int stages;
        std::string message;
    };
    std::string const tile_prefix = "[QV Error][fpA_intB][dispatch_gemm_to_cutlass] ";
    std::string const invalid_tile = tile_prefix + "Config is invalid for mixed type GEMM.";
    std::string const stages_prefix = "[QV Error][dispatch_gemm_config] dispatch_gemm_config does not support stages ";
    std::string const arch_prefix =
        "[QV Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch ";
    std::vector<Case> const cases = {
        {69, 3, 2, kArchUnsupported},
        {90, 3, 2, kArchUnsupported},
        {90, 0, 2, kArchUnsupported},  // the architecture is tested first
        {0, 7, 4, kArchUnsupported},
        {100, 7, 2, kArchUnsupported},
        {80, 0, 2, tile_prefix + "gemm config undefined."},
        {80, 1, 2, tile_prefix + "gemm config should have already been set by heuristic."},
        {80, 2, 2, invalid_tile},
        {80, 4, 2, invalid_tile},
        {80, 6, 2, invalid_tile},
        {80, 8, 2, invalid_tile},
        {80, -1, 2, invalid_tile},
        {80, 0, 9, tile_prefix + "gemm config undefined."},  // the tile before the stages
        {80, 5, 1, stages_prefix + "1"},
        {80, 5, 5, stages_prefix + "5"},
        {80, 5, 0, stages_prefix + "0"},
        {86, 7, -3, stages_prefix + "-3"},
        {75, 3, 3, arch_prefix + "75 with stages set to 3"},
        {79, 7, 4, arch_prefix + "75 with stages set to 4"},
        {72, 3, 4, arch_prefix + "70 with stages set to 4"},
        {70, 5, 3, arch_prefix + "70 with stages set to 3"},
        {75, 3, 5, stages_prefix + "5"},  // an unknown count is refused before the architecture's
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.sm) + " tile " + std::to_string(c.tile) + " stages " + std::to_string(c.stages));
        useSm(c.sm);
        Runner8 runner8;
        Runner4 runner4;
        for (bool const occupancy_mode : {false, true}) {
            int occupancy = -7;
            int* const out = occupancy_mode ? &occupancy : nullptr;
            calls.clear();
            EXPECT_EQ(messageOf([&] {
                          runner8.dispatch_to_arch<RecordingTag>(kA, kB8, kScales, nullptr, kC, 512, 4096, 4096, 0,
                                                                 config(c.tile, c.stages), nullptr, 0, kStream, out);
                      }),
                      c.message);
            EXPECT_EQ(messageOf([&] {
                          runner4.dispatch_to_arch<RecordingTag>(kA, kB4, kScales, nullptr, kC, 512, 4096, 4096, 0,
                                                                 config(c.tile, c.stages), nullptr, 0, kStream, out);
                      }),
                      c.message);
            EXPECT_EQ(occupancy, -7);
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(DispatchTest, RunGemmMeasuresEveryCandidateThenLaunchesTheChoice)
{
    struct Case {
        char const* name;
        int sm;
        std::vector<int> occupancies;
        int m, n, k;
        size_t workspace_bytes;
        CutlassGemmConfig chosen;
    };
    std::vector<Case> const cases = {
        {"m16", 80, {4, 3, 2, 3, 2, 1, 2, 1, 1}, 16, 4096, 4096, 0, config(3, 4)},
        {"m256", 80, {4, 3, 2, 3, 2, 1, 2, 1, 1}, 256, 4096, 4096, 0, config(3, 3)},
        {"m256 split", 80, {4, 3, 2, 3, 2, 1, 2, 1, 1}, 256, 4096, 4096, 1 << 20, config(5, 2, 2)},
        {"wide", 80, {2, 3, 2, 4, 4, 3, 3, 3, 2}, 448, 6144, 4096, 0, config(7, 4)},
        {"sm75", 75, {4, 2, 1}, 1024, 4096, 4096, 0, config(7, 2)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        useSm(c.sm, 108);
        calls.clear();
        occupancy_answers = c.occupancies;
        Runner8 runner;
        char* const workspace = c.workspace_bytes ? kWorkspace : nullptr;
        runner.run_gemm<RecordingTag>(kA, kB8, kScales, kBiases, kC, c.m, c.n, c.k, 5, workspace, c.workspace_bytes,
                                      kStream);

        std::vector<CutlassGemmConfig> const candidates = quorvane::get_candidate_configs(c.sm, true, false);
        ASSERT_EQ(calls.size(), candidates.size() + 1);
        for (size_t i = 0; i < candidates.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(calls[i].occupancy, nullptr);
            EXPECT_EQ(static_cast<int>(calls[i].gemm_config.tile_config),
                      static_cast<int>(candidates[i].tile_config));
            EXPECT_EQ(calls[i].gemm_config.stages, candidates[i].stages);
            EXPECT_EQ(calls[i].gemm_config.split_k_factor, 1);
            EXPECT_EQ(calls[i].biases, kBiases);
            EXPECT_EQ(calls[i].bias_stride, 5);
        }
        LauncherCall const& launch = calls.back();
        EXPECT_EQ(launch.occupancy, nullptr);
        EXPECT_EQ(launch.gemm_config.tile_config, c.chosen.tile_config);
        EXPECT_EQ(launch.gemm_config.split_k_kind, c.chosen.split_k_kind);
        EXPECT_EQ(launch.gemm_config.split_k_factor, c.chosen.split_k_factor);
        EXPECT_EQ(launch.gemm_config.stages, c.chosen.stages);
        EXPECT_EQ(launch.workspace, workspace);
        EXPECT_EQ(launch.workspace_bytes, c.workspace_bytes);
        EXPECT_EQ(launch.stream, kStream);
        EXPECT_EQ(launch.bias_stride, 5);
    }
}

TEST_F(DispatchTest, RunGemmFailuresBeforeTheLaunch)
{
    std::string const invalid_problem =
        "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem";
    std::string const no_config = "[QV Error] Heurisitc failed to find a valid config.";
    struct Case {
        int sm;
        std::vector<int> occupancies;
        int m, n, k;
        std::string message;
        size_t calls;
    };
    std::vector<Case> const cases = {
        {80, std::vector<int>(9, 0), 512, 4096, 4096, no_config, 9},
        {80, std::vector<int>(9, 2), 512, 4096, 4000, no_config, 9},
        {80, std::vector<int>(9, 2), -1, 4096, 4096, invalid_problem, 0},
        {80, std::vector<int>(9, 2), 512, -8, 4096, invalid_problem, 0},
        {75, std::vector<int>(3, 2), 512, 4096, -64, invalid_problem, 0},
        {90, std::vector<int>(9, 2), 512, 4096, 4096, kArchUnsupported, 0},
        {69, std::vector<int>(9, 2), 512, 4096, 4096, kArchUnsupported, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.sm) + ": " + c.message);
        useSm(c.sm);
        calls.clear();
        occupancy_answers = c.occupancies;
        Runner8 runner;
        EXPECT_EQ(messageOf([&] {
                      runner.run_gemm<RecordingTag>(kA, kB8, kScales, nullptr, kC, c.m, c.n, c.k, 0, kWorkspace,
                                                    1 << 20, kStream);
                  }),
                  c.message);
        EXPECT_EQ(calls.size(), c.calls);
        for (LauncherCall const& call : calls) {
            EXPECT_NE(call.occupancy, nullptr);
        }
    }
}

TEST_F(DispatchTest, RunnerReadsTheDeviceOnceAtConstruction)
{
    useSm(86, 72);
    Runner8 runner;
    EXPECT_EQ(qvsim::callCount(qvsim::Call::DeviceGetAttribute), 3);
    // A runner keeps the device it was built on and queries nothing more.
    qvsim::reset();
    useSm(75, 40);
    occupancy_answers = std::vector<int>(9, 1);
    runner.run_gemm<RecordingTag>(kA, kB8, kScales, nullptr, kC, 16, 128, 4096, 0, nullptr, 0, kStream);
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls.back().arch, 80);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::DeviceGetAttribute), 0);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::GetDevice), 0);
}

TEST_F(DispatchTest, ChainTracesEachLevelOnEntry)
{
    std::string const with = "T = cutlass::half_t; WeightType = unsigned char; ";
    std::string const args = "(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, ";
    std::string const types = "size_t = long unsigned int; cudaStream_t = CUstream_st*]";
    std::string const tag = "qv_dispatch_test::RecordingTag";
    useSm(86);
    std::vector<std::string> const lines = debugLinesOf([] {
        Runner8 runner;
        runner.dispatch_to_arch<RecordingTag>(kA, kB8, kScales, nullptr, kC, 512, 4096, 4096, 0, config(7, 3),
                                              nullptr, 0, kStream, nullptr);
    });
    // Constructor, four chain levels, the launcher, destructor.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "void quorvane::CutlassFpAIntBGemmRunner<T, WeightType>::dispatch_to_arch" + args
                            + "quorvane::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with EpilogueTag = "
                            + tag + "; " + with + types);
    EXPECT_EQ(lines[2], "void quorvane::dispatch_gemm_to_cutlass" + args
                            + "char*, size_t, CutlassGemmConfig, cudaStream_t, int*) [with " + with
                            + "arch = cutlass::arch::Sm80; EpilogueTag = " + tag + "; " + types);
    EXPECT_EQ(lines[3], "void quorvane::dispatch_gemm_config" + args
                            + "CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with " + with
                            + "arch = cutlass::arch::Sm80; EpilogueTag = " + tag
                            + "; ThreadblockShape = cutlass::gemm::GemmShape<128, 128, 64>; WarpShape = "
                              "cutlass::gemm::GemmShape<128, 32, 64>; "
                            + types);
    EXPECT_EQ(lines[4], "static void quorvane::dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, "
                        "ThreadblockShape, WarpShape, Stages, typename std::enable_if<(Stages > 2)>::type>::dispatch"
                            + args + "quorvane::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with " + with
                            + "EpilogueTag = " + tag
                            + "; ThreadblockShape = cutlass::gemm::GemmShape<128, 128, 64>; WarpShape = "
                              "cutlass::gemm::GemmShape<128, 32, 64>; int Stages = 3; "
                            + types);
    EXPECT_EQ(lines[5].rfind("void quorvane::generic_mixed_gemm_kernelLauncher(", 0), 0u);

    // Refused levels trace before they throw.
    useSm(75);
    std::vector<std::string> const refused = debugLinesOf([] {
        Runner8 runner;
        runner.dispatch_to_arch<RecordingTag>(kA, kB8, kScales, nullptr, kC, 512, 4096, 4096, 0, config(3, 4),
                                              nullptr, 0, kStream, nullptr);
    });
    ASSERT_EQ(refused.size(), 6u);  // constructor, four levels, destructor
    EXPECT_EQ(refused[4], "static void quorvane::dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, "
                          "WarpShape, Stages, Enable>::dispatch"
                              + args + "quorvane::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with "
                              + with + "arch = cutlass::arch::Sm75; EpilogueTag = " + tag
                              + "; ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = "
                                "cutlass::gemm::GemmShape<32, 32, 64>; int Stages = 4; Enable = void; "
                              + types);

    // run_gemm on SM 7.5: constructor, run_gemm, five per candidate and the launch, destructor.
    std::vector<std::string> const run = debugLinesOf([] {
        Runner8 runner;
        runner.run_gemm<RecordingTag>(kA, kB8, kScales, nullptr, kC, 512, 4096, 4096, 0, nullptr, 0, kStream);
    });
    EXPECT_EQ(run.size(), 2u + 3 * 5 + 5 + 1);
    EXPECT_NE(run[3].find("dispatch_gemm_to_cutlass("), std::string::npos);
    EXPECT_NE(run[5].find("dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, "
                          "void>::dispatch("),
              std::string::npos);

    // Above DEBUG nothing is written.
    testing::internal::CaptureStdout();
    std::thread([] {
        Runner8 runner;
        runner.run_gemm<RecordingTag>(kA, kB8, kScales, nullptr, kC, 512, 4096, 4096, 0, nullptr, 0, kStream);
    }).join();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace qv_dispatch_test
