// The emulation runs every no-bias configuration of the shipped instance table.

#include "tests/gemm_emulation/mixed_gemm_emulation.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"

#include <set>
#include <string>
#include <tuple>
#include <typeinfo>

namespace qv_gemm_emulation {
namespace {

using Configuration = std::tuple<std::string, std::string, int, int, int, int>;  // tag, weight, arch, tile, stages

// Type names stand in for the types, so rows of two separate tables can be compared as plain
// values in one set.
template <typename Tag, typename Weight, typename Arch>
Configuration configuration(int cta_m, int warp_m, int stages)
{
    return {typeid(Tag).name(), typeid(Weight).name(), int(Arch::kMinComputeCapability), cta_m, warp_m, stages};
}

TEST(MixedGemmEmulation, RunsEveryNoBiasConfiguration)
{
    std::set<Configuration> emulated;
// Answering 1 for whatever group is asked takes in every group's rows, where an emulation unit
// turns on just its own.
#define QV_EMULATED_GEMM_UNIT(unit) 1
#define QV_EMULATED_GEMM(Family, Weight, Arch, CtaM, WarpM, Stages) \
    emulated.insert(configuration<Family::Tag, Weight, cutlass::arch::Arch>(CtaM, WarpM, Stages));
// Residual rows expand to nothing, since that family has no Tag to build a key from.
#define QV_EMULATED_RESIDUAL_GEMM(...)
#include "tests/gemm_emulation/emulated_gemm_instances.def"
#undef QV_EMULATED_RESIDUAL_GEMM
#undef QV_EMULATED_GEMM
#undef QV_EMULATED_GEMM_UNIT

    int shipped = 0;
    using quorvane::EpilogueOpNoBias;
#define QV_MIXED_GEMM_UNIT(unit) 1
// The test runs one way: a shipped no-bias row without an emulated twin fails, while an emulated
// row that is not shipped goes unnoticed.
#define QV_MIXED_GEMM_INSTANCE(Tag, WeightType, Arch, CtaM, WarpM, Stages)                                   \
    if (std::is_same<quorvane::Tag, EpilogueOpNoBias>::value) {                                           \
        ++shipped;                                                                                        \
        EXPECT_EQ(emulated.count(configuration<quorvane::Tag, WeightType, cutlass::arch::Arch>(CtaM, WarpM, Stages)), 1u) \
            << #Tag " " #WeightType " " #Arch " " #CtaM "x128x64 stages " #Stages " is not emulated";     \
    }
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.def"
#undef QV_MIXED_GEMM_INSTANCE
#undef QV_MIXED_GEMM_UNIT
    // Pins the number of no-bias rows, so a table that expands to nothing cannot pass unchecked;
    // adding or removing such a row means changing it.
    EXPECT_EQ(shipped, 30);
}

}  // namespace
}  // namespace qv_gemm_emulation
