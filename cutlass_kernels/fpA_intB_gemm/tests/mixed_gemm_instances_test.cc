// Every launcher instance of the table against the simulated device: which kernel it launches,
// on which grid, with how much dynamic shared memory and what parameter block, and whether it
// raises the kernel's limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/tests/gemm_runner_test_operands.h"
#include "tests/sim_cuda/sim_cuda.h"
#include "utils/logger.h"

namespace {

using cutlass::half_t;

// Operands are taken at fixed offsets into this arena. The 256-byte alignment makes the offset
// alone decide how an operand is aligned: 20000 is a multiple of 16, 20008 is not.
alignas(256) char g_arena[1 << 16];

struct Problem {
    int m, n, k, split_k;
    size_t a_offset = 0;
    size_t bias_offset = SIZE_MAX;  // SIZE_MAX: null biases
    int bias_stride = 0;
};

using Invoke = std::function<void(Problem const&, int* occupancy)>;

// The -1 for an unknown name must be caught before the index is used on epilogueTags(); the table
// test asserts this for each row.
int tag_index(char const* name)
{
    auto const& tags = qv_gemm_test::epilogueTags();
    for (size_t i = 0; i < tags.size(); ++i) {
        if (std::string(tags[i].name) == name) {
            return int(i);
        }
    }
    return -1;
}

struct Instance {
    int tag;  // index into epilogueTags()
    int bits;
    int arch;  // 70, 75 or 80
    int cta_m;
    int stages;
    Invoke invoke;
};

// Erases the template arguments so that differently typed launchers fit one table. A null
// occupancy selects a launch, a non-null one selects the query. The workspace is null with 0
// bytes, so the problems passed here keep a split factor of 1.
template <typename WeightType, typename Arch, typename EpilogueTag, int CtaM, int WarpM, int Stages>
void invoke(Problem const& p, int* occupancy)
{
    quorvane::CutlassGemmConfig config;
    config.split_k_factor = p.split_k;
    quorvane::generic_mixed_gemm_kernelLauncher<half_t, WeightType, Arch, EpilogueTag,
                                                cutlass::gemm::GemmShape<CtaM, 128, 64>,
                                                cutlass::gemm::GemmShape<WarpM, 32, 64>, Stages>(
        reinterpret_cast<half_t const*>(g_arena + p.a_offset), reinterpret_cast<WeightType const*>(g_arena + 4096),
        reinterpret_cast<half_t const*>(g_arena + 8192),
        p.bias_offset == SIZE_MAX ? nullptr : reinterpret_cast<half_t const*>(g_arena + p.bias_offset),
        reinterpret_cast<half_t*>(g_arena + 12288), p.m, p.n, p.k, p.bias_stride, config, nullptr, 0, nullptr,
        occupancy);
}

// Works on the stringised macro argument: "Sm70" has '7' and '0' at positions 2 and 3 and gives
// 70, "Sm75" gives 75, and a tag without '7' at position 2 falls through to 80.
constexpr int arch_number(char const* tag)
{
    return tag[2] == '7' ? (tag[3] == '0' ? 70 : 75) : 80;
}

std::vector<Instance> const& instances()
{
    // The included list expands to one row per QV_MIXED_GEMM_INSTANCE entry, so both macros must
    // be defined before the include and undefined after it. The static table is built once, at the
    // first call.
    static std::vector<Instance> const table = {
#define QV_MIXED_GEMM_UNIT(unit) 1
#define QV_MIXED_GEMM_INSTANCE(Tag, W, Arch, CtaM, WarpM, Stages)                                                     \
    {tag_index(#Tag), cutlass::sizeof_bits<W>::value, arch_number(#Arch), CtaM, Stages,                              \
     invoke<W, cutlass::arch::Arch, quorvane::Tag, CtaM, WarpM, Stages>},
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.def"
#undef QV_MIXED_GEMM_INSTANCE
#undef QV_MIXED_GEMM_UNIT
    };
    return table;
}

// Dynamic shared memory of each configuration, 8-bit / 4-bit weights.
struct SharedMemory {
    // The figures fit stages x (A tile + B tile) + 256. For 8-bit Sm80 with 32 rows and 4 stages:
    // 4 x (32 x 64 x 2 + 128 x 64) + 256 = 49408. The Sm70 rows fit with weights counted at 2
    // bytes, which is why both widths agree there.
    int arch, cta_m, stages, int8_bytes, int4_bytes;
};
// clang-format off
SharedMemory const kSharedMemory[] = {
    {70, 32, 2, 41216, 41216}, {70, 64, 2, 49408, 49408}, {70, 128, 2, 65792, 65792},
    {75, 32, 2, 24832, 16640}, {75, 64, 2, 33024, 24832}, {75, 128, 2, 49408, 41216},
    {80, 32, 2, 24832, 16640}, {80, 32, 3, 37120, 24832}, {80, 32, 4, 49408, 33024},
    {80, 64, 2, 33024, 24832}, {80, 64, 3, 49408, 37120}, {80, 64, 4, 65792, 49408},
    {80, 128, 2, 49408, 41216}, {80, 128, 3, 73984, 61696}, {80, 128, 4, 98560, 82176},
};
// clang-format on

int expected_shared_memory(Instance const& in)
{
    for (auto const& s : kSharedMemory) {
        if (s.arch == in.arch && s.cta_m == in.cta_m && s.stages == in.stages) {
            return in.bits == 8 ? s.int8_bytes : s.int4_bytes;
        }
    }
    // No configuration matched. The table test rejects this value, so the other tests can compare
    // against the result directly.
    return -1;
}

std::string describe(Instance const& in)
{
    // Needs a tag index that is in range, since it subscripts epilogueTags() without a check.
    return std::string(qv_gemm_test::epilogueTags()[in.tag].name) + " " + std::to_string(in.bits) + "-bit Sm" + std::to_string(in.arch)
        + " " + std::to_string(in.cta_m) + "x128x64 " + std::to_string(in.stages) + " stages";
}

// The simulator and the logger are shared by the tests of the process. Each test therefore starts
// from a reset Sm80 device with logging cut down to errors, and puts the previous level back
// afterwards.
class MixedGemmInstancesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
        saved_level_ = quorvane::Logger::getLogger()->level;
        quorvane::Logger::getLogger()->level = quorvane::Logger::ERROR;
    }
    void TearDown() override
    {
        quorvane::Logger::getLogger()->level = saved_level_;
    }
    quorvane::Logger::Level saved_level_ = quorvane::Logger::INFO;
};

TEST_F(MixedGemmInstancesTest, TheTableHoldsEveryConfigurationOfBothWidthsAndEveryTag)
{
    // 5 tags x 15 configurations x 2 widths.
    ASSERT_EQ(instances().size(), 150u);
    // Duplicates collapse in the set. 150 distinct keys, with each configuration found among the
    // 15 of kSharedMemory, leave no gap in 5 x 15 x 2.
    std::set<std::vector<int>> seen;
    for (auto const& in : instances()) {
        ASSERT_NE(in.tag, -1);
        EXPECT_NE(expected_shared_memory(in), -1) << describe(in);
        seen.insert({in.tag, in.bits, in.arch, in.cta_m, in.stages});
    }
    EXPECT_EQ(seen.size(), 150u);

    // Whatever links the GEMM library registers each of their kernels once.
    size_t registered = 0;
    for (qvsim::KernelInfo const& kernel : qvsim::registeredKernels()) {
        // rfind with position 0 matches at the start of the name only, so this adds 1 for a name
        // with that prefix and 0 otherwise.
        registered += kernel.name.rfind("_ZN7cutlass6KernelINS_4gemm6kernel11GemmFpAIntB", 0) == 0;
    }
    EXPECT_EQ(registered, 150u);
}

TEST_F(MixedGemmInstancesTest, EachInstanceLaunchesItsOwnKernel)
{
    std::set<void const*> kernels;
    for (auto const& in : instances()) {
        SCOPED_TRACE(describe(in));
        int const smem = expected_shared_memory(in);
        qvsim::clearEvents();

        int occupancy = -1;
        // Occupancy mode goes first and run mode second; the single launch asserted below shows
        // that the first call launched nothing.
        in.invoke({100, 256, 640, 1}, &occupancy);
        in.invoke({100, 256, 640, 1}, nullptr);

        auto const launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        auto const& l = launches[0];
        // Rows are rounded up to whole tiles: 100 rows give 4 tiles of 32, 2 of 64 or 1 of 128.
        // The 256 columns make 2 tiles of 128.
        EXPECT_EQ(l.grid.x, unsigned((100 + in.cta_m - 1) / in.cta_m));
        EXPECT_EQ(l.grid.y, 2u);
        EXPECT_EQ(l.grid.z, 1u);
        EXPECT_EQ(l.block.x * l.block.y * l.block.z, 128u);
        EXPECT_EQ(l.sharedMem, size_t(smem));
        // 49152 is the limit a kernel keeps when it is not raised: 37120 leaves it alone, 49408
        // replaces it.
        EXPECT_EQ(qvsim::maxDynamicSharedMemory(l.func), smem > 49152 ? smem : 49152) << "attribute raised";
        EXPECT_TRUE(qvsim::memsets().empty());

        // Occupancy mode asked about the same kernel with the same shared memory.
        ASSERT_FALSE(qvsim::occupancyQueries().empty());
        EXPECT_EQ(qvsim::occupancyQueries().back().func, l.func);
        EXPECT_EQ(qvsim::occupancyQueries().back().dynamicSharedMem, size_t(smem));

        // The device name (mangled: not every toolchain demangles these) carries the kernel's
        // architecture tag, CTA tile and weight type.
        std::string const& name = l.name;
        EXPECT_EQ(name.rfind("_ZN7cutlass6KernelINS_4gemm6kernel11GemmFpAIntB", 0), 0u) << name;
        for (int arch : {70, 75, 80}) {
            // Mangled names put the length before the identifier, so "Sm80" appears as "4Sm80";
            // the closing E ends the qualified name.
            bool const mentioned = name.find("4Sm" + std::to_string(arch) + "E") != std::string::npos;
            EXPECT_EQ(mentioned, arch == in.arch) << arch << " in " << name;
        }
        EXPECT_NE(name.find("9GemmShapeILi" + std::to_string(in.cta_m) + "ELi128ELi64EE"), std::string::npos) << name;
        EXPECT_EQ(name.find("integer_subbyteILi4ELb0EE") != std::string::npos, in.bits == 4) << name;
        // ... and its tag's output operation, no other.
        auto const& tags = qv_gemm_test::epilogueTags();
        for (size_t t = 0; t < tags.size(); ++t) {
            // The two LinearCombination tags share their first name part and differ in the scale
            // type literal, 0 or 1, so a match needs both parts.
            EXPECT_EQ(qv_gemm_test::kernelHasOutputOp(name, tags[t]), int(t) == in.tag) << tags[t].name << " in " << name;
        }

        // The parameter block: its size, and alpha 1 and beta 0 (and ReLU's threshold 0) where
        // the output operation's parameters begin.
        ASSERT_EQ(l.paramSizes, std::vector<size_t>{tags[in.tag].params_bytes});
        // The size assertion above must come first: the copy reads bytes 336 to 347 of the block.
        float op_params[3];
        std::memcpy(op_params, l.params.data() + 336, sizeof(op_params));
        EXPECT_EQ(op_params[0], 1.0f);
        EXPECT_EQ(op_params[1], 0.0f);
        if (in.tag == tag_index("EpilogueOpBiasReLU")) {
            EXPECT_EQ(op_params[2], 0.0f) << "threshold";
        }
        kernels.insert(l.func);
    }
    EXPECT_EQ(kernels.size(), instances().size());
    // 8-bit weights give 9 such configurations (2 on Sm70, 1 on Sm75, 6 on Sm80) and 4-bit ones 5
    // (2, 0 and 3). The count runs on from SetUp, as clearEvents leaves it alone.
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 2 * 14 * 5)
        << "14 configurations of the two widths above 48 KiB, five tags, both modes";
}

TEST_F(MixedGemmInstancesTest, ProblemChecksHoldOnEveryInstance)
{
    std::string const misaligned
        = "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Misaligned Operand";
    std::string const invalid
        = "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Invalid Problem";
    for (auto const& in : instances()) {
        SCOPED_TRACE(describe(in));
        qvsim::clearEvents();
        // An empty string means the call returned normally. Exceptions of other types pass through
        // and fail the test.
        auto error_of = [&](Problem const& p) -> std::string {
            try {
                in.invoke(p, nullptr);
            } catch (std::runtime_error const& e) {
                return e.what();
            }
            return "";
        };
        // 4100 is 8 x 512 + 4, so n breaks the multiple-of-8 rule while k = 640 is still ten whole
        // tiles.
        EXPECT_EQ(error_of({100, 4100, 640, 1}), misaligned);
        EXPECT_EQ(error_of({100, 256, 640, 1, 8}), misaligned) << "A must be 16-byte aligned";
        EXPECT_EQ(error_of({100, 256, 640, 1, 0, 20000 + 8, 0}), misaligned) << "so must the biases";
        EXPECT_EQ(error_of({100, 256, 640, 1, 0, 20000, 4}), misaligned) << "bias stride 4";
        // -8 is a multiple of 8, so the alignment rule alone would let it through; the sign is
        // what gets it refused.
        EXPECT_EQ(error_of({100, 256, 640, 1, 0, 20000, -8}), invalid) << "a negative bias stride";
        // Only the interleaved weight layouts step through K in whole tiles.
        EXPECT_EQ(error_of({100, 256, 4000, 1}), in.arch == 70 ? "" : "Temp assertion: k must be multiple of threadblockK");
        EXPECT_EQ(qvsim::launches().size(), in.arch == 70 ? 1u : 0u);
    }
}

}  // namespace
