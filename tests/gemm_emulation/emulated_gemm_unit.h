// Body of an emulation unit: the unit defines QV_EMULATED_GEMM_UNIT_<group> 1 for each group of
// emulated_gemm_instances.def it runs, then includes this file once.

#include "tests/gemm_emulation/mixed_gemm_emulation.h"

namespace qv_gemm_emulation {
namespace {

// Every problem of the set, each with its own seed; the summary names the largest error. Over
// the set's blocks every warp is held back in a block's first stretch, so that a barrier missing
// there fails whichever warp writes what the others read. The slope of D against the reference
// is pooled over all the problems; a failure lists each problem's own.
template <typename Instance>
void check_instance(unsigned seed)
{
    Report worst;  // worst.slope pools all the problems' outputs
    std::string slopes;
    for (const Problem& p : Instance::problems()) {
        const Report r = Instance::run(p, seed++);
        worst.max_error = std::max(worst.max_error, r.max_error);
        worst.max_ratio = std::max(worst.max_ratio, r.max_ratio);
        worst.held_first |= r.held_first;
        worst.slope.add(r.slope);
        char own[48];
        std::snprintf(own, sizeof(own), ": 1 %+.2g, weight %.3g", r.slope.slope() - 1, r.slope.expected_squared);
        slopes += "\n  " + describe(p) + own;
    }
    EXPECT_EQ(worst.held_first, (1u << Instance::kWarps) - 1) << "warps held first in some block (bit w: warp w)";
    const double deviation = std::fabs(worst.slope.slope() - 1);
    EXPECT_LE(deviation, kSlopeTolerance) << Instance::name() << ": over all its problems, D is " << worst.slope.slope()
                                          << " times the reference; the problems' own slopes:" << slopes;
    std::printf("[ emulated ] %s: largest error %.3g (%.2f of tolerance), slope 1 %+.2g (%.2f of tolerance)\n",
                Instance::name().c_str(), worst.max_error, worst.max_ratio, worst.slope.slope() - 1,
                deviation / kSlopeTolerance);
}

#define QV_EMULATED_GEMM_UNIT(unit) QV_EMULATED_GEMM_UNIT_##unit
#define QV_EMULATED_GEMM(Family, Weight, Arch_, CtaM, WarpM, Stages)                                        \
    TEST(MixedGemmEmulation, Family##_##Weight##_##Arch_##_Cta##CtaM##_Stages##Stages)                       \
    {                                                                                                      \
        check_instance<EmulatedGemm<Family, Weight, cutlass::arch::Arch_, CtaM, WarpM, Stages>>(           \
            1000u * CtaM + 100u * Stages + cutlass::arch::Arch_::kMinComputeCapability);                   \
    }
#define QV_EMULATED_RESIDUAL_GEMM(Weight, Arch_, CtaM, WarpM, Stages, Activation, Binary, Unary)                \
    TEST(MixedGemmEmulation, Residual_##Activation##_##Binary##_##Unary##_##Weight##_##Arch_##_Cta##CtaM##_Stages##Stages) \
    {                                                                                                      \
        check_instance<EmulatedGemm<Residual<cutlass::epilogue::thread::Activation, cutlass::Binary,       \
                                             cutlass::epilogue::thread::Unary>,                            \
                                    Weight, cutlass::arch::Arch_, CtaM, WarpM, Stages>>(                   \
            1000u * CtaM + 100u * Stages + cutlass::arch::Arch_::kMinComputeCapability);                   \
    }
#include "tests/gemm_emulation/emulated_gemm_instances.def"
#undef QV_EMULATED_RESIDUAL_GEMM
#undef QV_EMULATED_GEMM
#undef QV_EMULATED_GEMM_UNIT

}  // namespace
}  // namespace qv_gemm_emulation
