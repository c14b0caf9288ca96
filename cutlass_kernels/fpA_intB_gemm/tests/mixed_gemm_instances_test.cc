// Every launcher instance of the table against the simulated device: which kernel it launches,
// on which grid, with how much dynamic shared memory, and whether it raises the kernel's limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "tests/sim_cuda/sim_cuda.h"
#include "utils/logger.h"

namespace {

using cutlass::half_t;

alignas(256) char g_arena[1 << 16];

struct Problem {
    int m, n, k, split_k;
    size_t a_offset = 0;
};

using Invoke = std::function<void(Problem const&, int* occupancy)>;

struct Instance {
    int bits;
    int arch;  // 70, 75 or 80
    int cta_m;
    int stages;
    Invoke invoke;
};

template <typename WeightType, typename Arch, typename EpilogueTag, int CtaM, int WarpM, int Stages>
void invoke(Problem const& p, int* occupancy)
{
    quorvane::CutlassGemmConfig config;
    config.split_k_factor = p.split_k;
    quorvane::generic_mixed_gemm_kernelLauncher<half_t, WeightType, Arch, EpilogueTag,
                                                cutlass::gemm::GemmShape<CtaM, 128, 64>,
                                                cutlass::gemm::GemmShape<WarpM, 32, 64>, Stages>(
        reinterpret_cast<half_t const*>(g_arena + p.a_offset), reinterpret_cast<WeightType const*>(g_arena + 4096),
        reinterpret_cast<half_t const*>(g_arena + 8192), nullptr, reinterpret_cast<half_t*>(g_arena + 12288), p.m,
        p.n, p.k, 0, config, nullptr, 0, nullptr, occupancy);
}

constexpr int arch_number(char const* tag)
{
    return tag[2] == '7' ? (tag[3] == '0' ? 70 : 75) : 80;
}

std::vector<Instance> const& instances()
{
    static std::vector<Instance> const table = {
#define QV_MIXED_GEMM_UNIT(unit) 1
#define QV_MIXED_GEMM_INSTANCE(Tag, W, Arch, CtaM, WarpM, Stages)                                                     \
    {cutlass::sizeof_bits<W>::value, arch_number(#Arch), CtaM, Stages,                                                \
     invoke<W, cutlass::arch::Arch, quorvane::Tag, CtaM, WarpM, Stages>},
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.def"
#undef QV_MIXED_GEMM_INSTANCE
#undef QV_MIXED_GEMM_UNIT
    };
    return table;
}

// Dynamic shared memory of each configuration, 8-bit / 4-bit weights.
struct SharedMemory {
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
    return -1;
}

std::string describe(Instance const& in)
{
    return std::to_string(in.bits) + "-bit Sm" + std::to_string(in.arch) + " " + std::to_string(in.cta_m)
        + "x128x64 " + std::to_string(in.stages) + " stages";
}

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

TEST_F(MixedGemmInstancesTest, TheTableHoldsEveryConfigurationOfBothWidths)
{
    ASSERT_EQ(instances().size(), 30u);
    std::set<std::vector<int>> seen;
    for (auto const& in : instances()) {
        EXPECT_NE(expected_shared_memory(in), -1) << describe(in);
        seen.insert({in.bits, in.arch, in.cta_m, in.stages});
    }
    EXPECT_EQ(seen.size(), 30u);
}

TEST_F(MixedGemmInstancesTest, EachInstanceLaunchesItsOwnKernel)
{
    std::set<void const*> kernels;
    for (auto const& in : instances()) {
        SCOPED_TRACE(describe(in));
        int const smem = expected_shared_memory(in);
        qvsim::clearEvents();

        int occupancy = -1;
        in.invoke({100, 256, 640, 1}, &occupancy);
        in.invoke({100, 256, 640, 1}, nullptr);

        auto const launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        auto const& l = launches[0];
        EXPECT_EQ(l.grid.x, unsigned((100 + in.cta_m - 1) / in.cta_m));
        EXPECT_EQ(l.grid.y, 2u);
        EXPECT_EQ(l.grid.z, 1u);
        EXPECT_EQ(l.block.x * l.block.y * l.block.z, 128u);
        EXPECT_EQ(l.sharedMem, size_t(smem));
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
            bool const mentioned = name.find("4Sm" + std::to_string(arch) + "E") != std::string::npos;
            EXPECT_EQ(mentioned, arch == in.arch) << arch << " in " << name;
        }
        EXPECT_NE(name.find("9GemmShapeILi" + std::to_string(in.cta_m) + "ELi128ELi64EE"), std::string::npos) << name;
        EXPECT_EQ(name.find("integer_subbyteILi4ELb0EE") != std::string::npos, in.bits == 4) << name;
        kernels.insert(l.func);
    }
    EXPECT_EQ(kernels.size(), instances().size());
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 2 * 14) << "14 instances above 48 KiB, both modes";
}

TEST_F(MixedGemmInstancesTest, ProblemChecksHoldOnEveryInstance)
{
    std::string const misaligned
        = "[QV Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: Error Misaligned Operand";
    for (auto const& in : instances()) {
        SCOPED_TRACE(describe(in));
        qvsim::clearEvents();
        auto error_of = [&](Problem const& p) -> std::string {
            try {
                in.invoke(p, nullptr);
            } catch (std::runtime_error const& e) {
                return e.what();
            }
            return "";
        };
        EXPECT_EQ(error_of({100, 4100, 640, 1}), misaligned);
        EXPECT_EQ(error_of({100, 256, 640, 1, 8}), misaligned) << "A must be 16-byte aligned";
        // Only the interleaved weight layouts step through K in whole tiles.
        EXPECT_EQ(error_of({100, 256, 4000, 1}), in.arch == 70 ? "" : "Temp assertion: k must be multiple of threadblockK");
        EXPECT_EQ(qvsim::launches().size(), in.arch == 70 ? 1u : 0u);
    }
}

}  // namespace
