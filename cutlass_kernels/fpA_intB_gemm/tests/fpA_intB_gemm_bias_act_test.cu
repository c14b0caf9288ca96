// gemm_fp16_int_bias_act and gemm_bias_act for both weight widths against the simulated device:
// the road each activation name and bias pointer takes, the kernel it launches and its output
// operation's parameters, the DEBUG traces, the refusals, the occupancy pass per SM version, and
// the checks of the bias operand.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

#include "cutlass_extensions/epilogue_tags.h"
#include "cutlass_kernels/fpA_intB_gemm/tests/gemm_runner_test_operands.h"
#include "tests/sim_cuda/sim_cuda.h"
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using quorvane::ActivationType;
using half = cutlass::half_t;
using namespace qv_gemm_test;  // the shared helpers, fake operands and tag marks

std::string const kRunner = "quorvane::CutlassFpAIntBGemmRunner<T, WeightType>::";
std::string const kTypes = "size_t = long unsigned int; cudaStream_t = CUstream_st*]";
std::string const kTemplateFile = "/build/source/cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template:";
std::string const kParamsPrefix = "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";

// One entry call of either width with every other argument fixed.
struct EntryCall {
    int bits = 8;
    std::optional<std::string> activation;
    half const* biases = kBiases;
    int m = 512, n = 4096, k = 4096, bias_stride = 0;
    char* workspace = nullptr;
    size_t workspace_bytes = 0;

    void operator()() const
    {
        if (bits == 8) {
            quorvane::gemm_fp16_int_bias_act<uint8_t>(kA, kB8, kScales, biases, kC, activation, m, n, k, bias_stride,
                                                      workspace, workspace_bytes, kStream);
        }
        else {
            quorvane::gemm_fp16_int_bias_act<cutlass::uint4b_t>(kA, kB4, kScales, biases, kC, activation, m, n, k,
                                                                bias_stride, workspace, workspace_bytes, kStream);
        }
    }
};

std::string weightTypeName(int bits)
{
    return bits == 8 ? "unsigned char" : "cutlass::integer_subbyte<4, false>";
}

// The tag that an accepted activation name selects.
EpilogueTagTraits const& tagOf(std::string const& activation)
{
    return epilogueTag(activation == "identity" ? "EpilogueOpBias"
                       : activation == "relu"   ? "EpilogueOpBiasReLU"
                       : activation == "gelu"   ? "EpilogueOpBiasQvGelu"
                                                : "EpilogueOpBiasSilu");
}

class GemmBiasActTest : public testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        quorvane::Logger::getLogger();
    }
    void TearDown() override { qvsim::reset(); }
};

// ---------------------------------------------------------------------------------------------
// The entry's road

struct Road {
    std::optional<std::string> activation;
    bool biases;
    char const* tag;      // the run step reached, or nullptr for the line 526 refusal
    bool plain;           // through the runner's gemm
};

TEST_F(GemmBiasActTest, EachActivationAndBiasPointerTakesItsRoad)
{
    // clang-format off
    std::vector<Road> const roads = {
        {std::nullopt, false, "EpilogueOpNoBias",     true},
        {std::nullopt, true,  "EpilogueOpBias",       false},
        {"identity",   true,  "EpilogueOpBias",       false},
        {"identity",   false, "EpilogueOpBias",       false},
        {"relu",       true,  "EpilogueOpBiasReLU",   false},
        {"relu",       false, "EpilogueOpBiasReLU",   false},
        {"gelu",       true,  "EpilogueOpBiasQvGelu", false},
        {"gelu",       false, "EpilogueOpBiasQvGelu", false},
        {"silu",       true,  "EpilogueOpBiasSilu",   false},
        {"silu",       false, "EpilogueOpBiasSilu",   false},
        {"GELU",       true,  nullptr,                false},
        {"relu ",      false, nullptr,                false},
        {"",           true,  nullptr,                false},
    };
    // clang-format on
    std::string const invalid = "[QV][ERROR] Activation type for fpA_intB must be valid. Assertion fail: "
                                + kTemplateFile + "526 \n";
    for (int const bits : {8, 4}) {
        std::string const with = "T = cutlass::half_t; WeightType = " + weightTypeName(bits);
        for (Road const& road : roads) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, activation " + (road.activation ? "'" + *road.activation + "'" : "none")
                         + (road.biases ? ", biases" : ", null biases"));
            qvsim::reset();
            qvsim::useDevice(80);
            EntryCall call;
            call.bits = bits;
            call.activation = road.activation;
            call.biases = road.biases ? kBiases : nullptr;
            call.bias_stride = 4096;  // dropped on the plain road only
            std::string error = "(no exception)";
            std::vector<std::string> const lines = debugLinesOf([&] { error = messageOf(call); });

            // Constructor first, destructor last, also when the call is refused.
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines.front(), kRunner + "CutlassFpAIntBGemmRunner() [with " + with + "]");
            EXPECT_EQ(lines.back(), kRunner + "~CutlassFpAIntBGemmRunner() [with " + with + "]");
            std::string const second = road.plain
                ? "void " + kRunner
                      + "gemm(const T*, const WeightType*, const T*, T*, int, int, int, char*, size_t, cudaStream_t) "
                        "[with "
                      + with + "; " + kTypes
                : "void " + kRunner
                      + "gemm_bias_act(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
                        "quorvane::ActivationType, char*, size_t, cudaStream_t) [with "
                      + with + "; " + kTypes;
            EXPECT_EQ(lines[1], second);

            if (road.tag == nullptr) {
                EXPECT_EQ(error, invalid);
                EXPECT_EQ(lines.size(), 3u);
                EXPECT_EQ(qvsim::callCount(qvsim::Call::Occupancy), 0);
                EXPECT_TRUE(qvsim::events().empty());
                continue;
            }
            EXPECT_EQ(error, "(no exception)");
            EXPECT_EQ(lines[2], "void " + kRunner
                                    + "run_gemm(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
                                      "char*, size_t, cudaStream_t) [with EpilogueTag = quorvane::"
                                    + road.tag + "; " + with + "; " + kTypes);
            // Nine candidates and the launch, five levels each, every one naming the tag.
            ASSERT_EQ(lines.size(), 3u + 10 * 5 + 1);
            struct Level {
                char const* function;
                bool qualified_tag;  // the compiler names the tag with its namespace here
            };
            Level const levels[] = {{"::dispatch_to_arch(", true},
                                    {"quorvane::dispatch_gemm_to_cutlass(", false},
                                    {"quorvane::dispatch_gemm_config(", false},
                                    {"::dispatch(", true},
                                    {"quorvane::generic_mixed_gemm_kernelLauncher(", false}};
            for (size_t i = 3; i + 1 < lines.size(); ++i) {
                Level const& level = levels[(i - 3) % 5];
                EXPECT_NE(lines[i].find(level.function), std::string::npos) << lines[i];
                std::string const tag = std::string(level.qualified_tag ? "quorvane::" : "") + road.tag;
                EXPECT_NE(lines[i].find("EpilogueTag = " + tag + ";"), std::string::npos) << lines[i];
            }

            // The launched kernel has the tag's output operation with alpha 1 and beta 0, and the
            // biases as its C source, passed on unchanged when null.
            std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
            ASSERT_EQ(launches.size(), 1u);
            qvsim::LaunchEvent const& l = launches[0];
            EpilogueTagTraits const& traits = epilogueTag(road.tag);
            EXPECT_TRUE(kernelHasOutputOp(l.name, traits)) << l.name;
            EXPECT_EQ(l.name.find("integer_subbyteILi4ELb0EE") != std::string::npos, bits == 4) << l.name;
            ASSERT_EQ(l.paramSizes, std::vector<size_t>{traits.params_bytes});
            uint64_t c_source;
            int64_t c_stride;
            float scalars[2];
            std::memcpy(&c_source, l.params.data() + 240, 8);
            std::memcpy(&c_stride, l.params.data() + 248, 8);
            std::memcpy(scalars, l.params.data() + 336, 8);
            EXPECT_EQ(c_source, road.biases ? uint64_t(reinterpret_cast<uintptr_t>(kBiases)) : 0u);
            EXPECT_EQ(c_stride, road.plain ? 0 : 4096) << "the bias stride travels unchanged on the bias roads";
            EXPECT_EQ(scalars[0], 1.0f);
            EXPECT_EQ(scalars[1], 0.0f);
        }
    }
}

TEST_F(GemmBiasActTest, TracesOfTheBiasChainsInFull)
{
    std::string const args14 = "(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, ";
    std::string const w8 = "T = cutlass::half_t; WeightType = unsigned char; ";
    std::string const w4 = "T = cutlass::half_t; WeightType = cutlass::integer_subbyte<4, false>; ";
    std::string const launcher = "void quorvane::generic_mixed_gemm_kernelLauncher" + args14
                                 + "CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with ";
    std::string const to_cutlass = "void quorvane::dispatch_gemm_to_cutlass" + args14
                                   + "char*, size_t, CutlassGemmConfig, cudaStream_t, int*) [with ";
    std::string const stages_args = "::dispatch" + args14 + "quorvane::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with ";
    std::string const tile32 = "ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = "
                               "cutlass::gemm::GemmShape<32, 32, 64>; ";
    struct Case {
        int sm, bits;
        char const* activation;
        std::vector<std::string> lines;  // each written by the call
    };
    std::vector<Case> const cases = {
        {80, 8, "relu",
         {"void " + kRunner + "dispatch_to_arch" + args14
              + "quorvane::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with EpilogueTag = "
                "quorvane::EpilogueOpBiasReLU; "
              + w8 + kTypes,
          to_cutlass + w8 + "arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpBiasReLU; " + kTypes,
          launcher + w8 + "arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpBiasReLU; " + tile32 + "int Stages = 2; "
              + kTypes}},
        {75, 8, "gelu", {to_cutlass + w8 + "arch = cutlass::arch::Sm75; EpilogueTag = EpilogueOpBiasQvGelu; " + kTypes,
                         launcher + w8 + "arch = cutlass::arch::Sm75; EpilogueTag = EpilogueOpBiasQvGelu; " + tile32
                             + "int Stages = 2; " + kTypes}},
        {75, 4, "gelu",
         {to_cutlass + w4 + "arch = cutlass::arch::Sm75; EpilogueTag = EpilogueOpBiasQvGelu; " + kTypes,
          "void quorvane::dispatch_gemm_config" + args14 + "CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with "
              + w4 + "arch = cutlass::arch::Sm75; EpilogueTag = EpilogueOpBiasQvGelu; " + tile32 + kTypes,
          "static void quorvane::dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, "
          "void>"
              + stages_args + w4 + "arch = cutlass::arch::Sm75; EpilogueTag = quorvane::EpilogueOpBiasQvGelu; " + tile32
              + kTypes}},
        {80, 4, "gelu",
         {launcher + w4 + "arch = cutlass::arch::Sm80; EpilogueTag = EpilogueOpBiasQvGelu; " + tile32 + "int Stages = 2; "
              + kTypes,
          "static void quorvane::dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, "
          "WarpShape, Stages, typename std::enable_if<(Stages > 2)>::type>"
              + stages_args + w4
              + "EpilogueTag = quorvane::EpilogueOpBiasQvGelu; ThreadblockShape = cutlass::gemm::GemmShape<64, 128, "
                "64>; WarpShape = cutlass::gemm::GemmShape<64, 32, 64>; int Stages = 3; "
              + kTypes}},
        {70, 4, "relu", {launcher + w4 + "arch = cutlass::arch::Sm70; EpilogueTag = EpilogueOpBiasReLU; " + tile32
                         + "int Stages = 2; " + kTypes}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("SM " + std::to_string(c.sm) + ", " + std::to_string(c.bits) + "-bit, " + c.activation);
        qvsim::reset();
        qvsim::useDevice(c.sm);
        EntryCall call;
        call.bits = c.bits;
        call.activation = c.activation;
        std::vector<std::string> const lines = debugLinesOf(call);
        for (std::string const& line : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        }
    }

    // Three stages below Sm80: the primary template traces, then refuses.
    qvsim::reset();
    qvsim::useDevice(75);
    std::string error;
    std::vector<std::string> const lines = debugLinesOf([&] {
        quorvane::CutlassFpAIntBGemmRunner<half, cutlass::uint4b_t> runner;
        error = messageOf([&] {
            runner.dispatch_to_arch<quorvane::EpilogueOpBiasQvGelu>(kA, kB4, kScales, kBiases, kC, 512, 4096, 4096, 0,
                                                                    config(3, 3), nullptr, 0, kStream, nullptr);
        });
    });
    EXPECT_EQ(error, "[QV Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch 75 with "
                     "stages set to 3");
    ASSERT_EQ(lines.size(), 6u) << "constructor, three levels, the refusing template, destructor";
    EXPECT_EQ(lines[4], "static void quorvane::dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, "
                        "WarpShape, Stages, Enable>"
                            + stages_args + w4
                            + "arch = cutlass::arch::Sm75; EpilogueTag = quorvane::EpilogueOpBiasQvGelu; " + tile32
                            + "int Stages = 3; Enable = void; " + kTypes);
    EXPECT_TRUE(qvsim::events().empty());
}

TEST_F(GemmBiasActTest, GemmBiasActRefusesWhatNoEpilogueImplements)
{
    qvsim::useDevice(80);
    struct Case {
        int activation;
        int line;
        char const* text;
    };
    std::vector<Case> const cases = {{3, 530, "Fused gated activations not supported"},
                                     {4, 530, "Fused gated activations not supported"},
                                     {5, 530, "Fused gated activations not supported"},
                                     {7, 526, "Activation type for fpA_intB must be valid."},
                                     {8, 533, "Invalid activation type."},
                                     {-1, 533, "Invalid activation type."}};
    for (int const bits : {8, 4}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, activation " + std::to_string(c.activation));
            auto const activation = static_cast<ActivationType>(c.activation);
            std::string const message = messageOf([&] {
                if (bits == 8) {
                    quorvane::CutlassFpAIntBGemmRunner<half, uint8_t>().gemm_bias_act(
                        kA, kB8, kScales, kBiases, kC, 512, 4096, 4096, 0, activation, nullptr, 0, kStream);
                }
                else {
                    quorvane::CutlassFpAIntBGemmRunner<half, cutlass::uint4b_t>().gemm_bias_act(
                        kA, kB4, kScales, kBiases, kC, 512, 4096, 4096, 0, activation, nullptr, 0, kStream);
                }
            });
            EXPECT_EQ(message, std::string("[QV][ERROR] ") + c.text + " Assertion fail: " + kTemplateFile
                                   + std::to_string(c.line) + " \n");
        }
    }
    EXPECT_EQ(qvsim::callCount(qvsim::Call::Occupancy), 0);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0);
    EXPECT_TRUE(qvsim::events().empty());
}

// ---------------------------------------------------------------------------------------------
// The occupancy pass

TEST_F(GemmBiasActTest, OccupancyQueriesPerSmVersionThenOneLaunch)
{
    struct Case {
        int sm;
        std::vector<size_t> const* smem8;
        std::vector<size_t> const* smem4;
    };
    std::vector<Case> const cases = {{69, nullptr, nullptr},       {70, &kSmem8Sm70, &kSmem4Sm70},
                                     {71, &kSmem8Sm70, &kSmem4Sm70}, {73, &kSmem8Sm70, &kSmem4Sm70},
                                     {74, &kSmem8Sm70, &kSmem4Sm70}, {75, &kSmem8Sm75, &kSmem4Sm75},
                                     {79, &kSmem8Sm75, &kSmem4Sm75}, {80, &kSmem8Sm80, &kSmem4Sm80},
                                     {86, &kSmem8Sm80, &kSmem4Sm80}, {89, &kSmem8Sm80, &kSmem4Sm80},
                                     {90, nullptr, nullptr}};
    for (Case const& c : cases) {
        for (int const bits : {8, 4}) {
            for (char const* activation : {"identity", "relu", "gelu", "silu"}) {
                SCOPED_TRACE("SM " + std::to_string(c.sm) + ", " + std::to_string(bits) + "-bit, " + activation);
                qvsim::reset();
                qvsim::setDevices({qvsim::deviceFor(c.sm)});
                EntryCall call;
                call.bits = bits;
                call.activation = activation;
                std::string const message = messageOf(call);
                std::vector<qvsim::OccupancyQuery> const queries = qvsim::occupancyQueries();
                if (c.smem8 == nullptr) {
                    EXPECT_EQ(message, kArchUnsupported);
                    EXPECT_EQ(qvsim::callCount(qvsim::Call::Occupancy), 0);
                    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0);
                    EXPECT_TRUE(qvsim::events().empty());
                    continue;
                }
                EXPECT_EQ(message, "(no exception)");
                std::vector<size_t> const& smem = bits == 8 ? *c.smem8 : *c.smem4;
                ASSERT_EQ(queries.size(), smem.size());
                int raised = 0;
                for (size_t i = 0; i < queries.size(); ++i) {
                    EXPECT_EQ(queries[i].dynamicSharedMem, smem[i]) << i;
                    EXPECT_EQ(queries[i].blockSize, 128) << i;
                    raised += smem[i] > 49152;
                }
                std::vector<qvsim::LaunchEvent> const launches = qvsim::launches();
                ASSERT_EQ(launches.size(), 1u);
                // The limit is raised only above 48 KiB: once per such query, once more to launch.
                raised += launches[0].sharedMem > 49152;
                EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), raised);
                int const limit = qvsim::maxDynamicSharedMemory(launches[0].func);
                EXPECT_EQ(limit, launches[0].sharedMem > 49152 ? int(launches[0].sharedMem) : 49152);
                EXPECT_TRUE(kernelHasOutputOp(launches[0].name, tagOf(activation))) << launches[0].name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The bias operand and the problem

TEST_F(GemmBiasActTest, BiasOperandChecks)
{
    half const* const past8 = fakeDevicePtr<half const>(reinterpret_cast<uintptr_t>(kBiases) + 8);
    struct Case {
        char const* name;
        half const* biases;
        int bias_stride;
        std::string message;
        size_t queries;  // occupancy queries made before the refusal
    };
    std::vector<Case> const cases = {
        {"one bias row", kBiases, 0, "(no exception)", 9},
        {"a bias matrix", kBiases, 4096, "(no exception)", 9},
        {"a padded bias matrix", kBiases, 4104, "(no exception)", 9},
        {"null biases, any stride that is a multiple of 8", nullptr, 8, "(no exception)", 9},
        {"biases 8 bytes past 16", past8, 0, kParamsPrefix + "Error Misaligned Operand", 9},
        {"bias stride 4", kBiases, 4, kParamsPrefix + "Error Misaligned Operand", 9},
        {"bias stride 12", kBiases, 12, kParamsPrefix + "Error Misaligned Operand", 9},
        // It would read before the biases: refused before any query.
        {"bias stride -8", kBiases, -8, kParamsPrefix + "Error Invalid Problem", 0},
        {"null biases, bias stride -8", nullptr, -8, kParamsPrefix + "Error Invalid Problem", 0},
    };
    for (int const bits : {8, 4}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + c.name);
            qvsim::reset();
            qvsim::useDevice(80);
            EntryCall call;
            call.bits = bits;
            call.activation = "relu";
            call.biases = c.biases;
            call.bias_stride = c.bias_stride;
            EXPECT_EQ(messageOf(call), c.message);
            EXPECT_EQ(qvsim::occupancyQueries().size(), c.queries);
            EXPECT_EQ(qvsim::launches().size(), c.message == "(no exception)" ? 1u : 0u);
        }
    }
    // Without a name or biases the stride is dropped: the plain GEMM runs.
    EntryCall plain;
    plain.activation = std::nullopt;
    plain.biases = nullptr;
    plain.bias_stride = -5;
    qvsim::reset();
    qvsim::useDevice(80);
    EXPECT_EQ(messageOf(plain), "(no exception)");
    EXPECT_EQ(qvsim::launches().size(), 1u);
}

TEST_F(GemmBiasActTest, NegativeSizesAreRefusedBeforeAnyQuery)
{
    for (int const bits : {8, 4}) {
        for (int const which : {0, 1, 2}) {
            qvsim::reset();
            qvsim::useDevice(80);
            EntryCall call;
            call.bits = bits;
            call.activation = "gelu";
            (which == 0 ? call.m : which == 1 ? call.n : call.k) = -64;
            EXPECT_EQ(messageOf(call), kParamsPrefix + "Error Invalid Problem") << bits << " " << which;
            EXPECT_EQ(qvsim::callCount(qvsim::Call::Occupancy), 0);
            EXPECT_TRUE(qvsim::events().empty());
        }
    }
}

TEST_F(GemmBiasActTest, AnEmptyProblemIsTheRuntimesRefusalOfAnEmptyGrid)
{
    // m or n of 0 gives a grid with no blocks, which the runtime refuses at the launch.
    for (int const bits : {8, 4}) {
        for (bool const rows : {true, false}) {
            qvsim::reset();
            qvsim::useDevice(80);
            EntryCall call;
            call.bits = bits;
            call.activation = "silu";
            (rows ? call.m : call.n) = 0;
            EXPECT_EQ(messageOf(call),
                      "[QV Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal")
                << bits << (rows ? " m = 0" : " n = 0");
            EXPECT_EQ(qvsim::occupancyQueries().size(), 9u);
            EXPECT_TRUE(qvsim::launches().empty());
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launcher read the error";
        }
    }
}

TEST_F(GemmBiasActTest, SerialSplitKWithBiasAndActivation)
{
    // With workspace the heuristic splits this problem in two on the 64-row tile; every slice
    // gets the same output-operation parameters, and the semaphores are cleared first.
    for (int const bits : {8, 4}) {
        for (char const* activation : {"identity", "relu", "gelu", "silu"}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + activation);
            qvsim::reset();
            qvsim::useDevice(80, 108);
            qvsim::queueOccupancy({4, 3, 2, 3, 2, 1, 2, 1, 1});
            EntryCall call;
            call.bits = bits;
            call.activation = activation;
            call.m = 256;
            call.workspace = kWorkspace;
            call.workspace_bytes = 1 << 20;
            EXPECT_EQ(messageOf(call), "(no exception)");
            std::vector<qvsim::Event> const events = qvsim::events();
            ASSERT_EQ(events.size(), 2u);
            ASSERT_EQ(events[0].kind, qvsim::EventKind::Memset);
            EXPECT_EQ(events[0].memset.ptr, kWorkspace);
            EXPECT_EQ(events[0].memset.bytes, 4u * 4 * 32);
            qvsim::LaunchEvent const& l = events[1].launch;
            EXPECT_EQ(l.grid.x, 4u);
            EXPECT_EQ(l.grid.z, 2u);
            float scalars[3];
            std::memcpy(scalars, l.params.data() + 336, sizeof(scalars));
            EXPECT_EQ(scalars[0], 1.0f);
            EXPECT_EQ(scalars[1], 0.0f);
            if (std::string(activation) == "relu") {
                EXPECT_EQ(scalars[2], 0.0f) << "threshold";
            }
            // The semaphore pointer follows the output operation's parameters, 40 bytes before the end.
            EpilogueTagTraits const& tag = tagOf(activation);
            ASSERT_EQ(l.paramSizes, std::vector<size_t>{tag.params_bytes});
            uint64_t semaphore;
            std::memcpy(&semaphore, l.params.data() + tag.params_bytes - 40, 8);
            EXPECT_EQ(semaphore, uint64_t(reinterpret_cast<uintptr_t>(kWorkspace)));
        }
    }
}

}  // namespace
