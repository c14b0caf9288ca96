// The parameter set-up of the residual kernel types against the simulated device, records the
// launchers never build included: the grid and K slices, the workspace branch, and what the
// block keeps of the record.
//
// Only Volta kernel types are named here: this test is built for one newer image, where their
// entries are empty, so it compiles no kernel body. The set-up is one template for all of them.

#include <gtest/gtest.h>

#include <cstdint>

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/functional.h"

#include "cutlass_extensions/gemm/kernel/mixed_gemm_residual_kernel_type.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_params_setup.h"
#include "tests/sim_cuda/sim_cuda.h"

namespace {

using cutlass::Status;
using cutlass::gemm::GemmCoord;
using cutlass::gemm::GemmUniversalMode;
namespace thread = cutlass::epilogue::thread;

template <typename Weight, int M>
using Kernel = typename cutlass::gemm::kernel::MixedGemmResidualKernelType<
    cutlass::half_t, Weight, cutlass::arch::Sm70, cutlass::gemm::GemmShape<M, 128, 64>,
    cutlass::gemm::GemmShape<M, 32, 64>, quorvane::ResidualBlockOutputOp<thread::SiLu, cutlass::plus, thread::ReLu>,
    2>::type;
using Int8Cta32 = Kernel<uint8_t, 32>;    // 41216 bytes
using Int4Cta64 = Kernel<cutlass::uint4b_t, 64>;  // 49408 bytes: raises its limit

template <typename K>
typename K::Arguments record(int m, int n, int k, int batch, GemmUniversalMode mode = GemmUniversalMode::kGemm,
                             int64_t batch_stride_D = 0)
{
    typename K::Arguments args;
    args.mode = mode;
    args.problem_size = GemmCoord(m, n, k);
    args.batch_count = batch;
    args.batch_stride_D = batch_stride_D;
    args.lda = k;
    args.ldb = n;
    args.ldc = n;
    args.ldd = n;
    return args;
}

class ResidualParamsSetupTest : public testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
    }
    alignas(256) char workspace_[256] = {};
    cudaStream_t const stream_ = reinterpret_cast<cudaStream_t>(0x5eed);
};

TEST_F(ResidualParamsSetupTest, KSlicesAndWorkspace)
{
    struct Case {
        char const* name;
        bool four_bit;
        int m, n, k, batch;
        GemmUniversalMode mode;
        int64_t batch_stride_D;
        GemmCoord grid;
        int gemm_k_size;
        int64_t workspace_bytes;
        bool cleared;
    };
    GemmUniversalMode const gemm = GemmUniversalMode::kGemm;
    GemmUniversalMode const parallel = GemmUniversalMode::kGemmSplitKParallel;
    // clang-format off
    Case const cases[] = {
        {"the launchers' record",       false, 1000, 3072, 4096, 1, gemm, 0, {32, 24, 1}, 4096, 0, false},
        {"k 104 rounds up to 112",      false, 100, 304, 104, 1, gemm, 0, {4, 3, 1}, 112, 0, false},
        {"k 0",                         false, 100, 304, 0, 1, gemm, 0, {4, 3, 1}, 0, 0, false},
        {"4-bit k 100 rounds to 128",   true, 100, 304, 100, 1, gemm, 0, {2, 3, 1}, 128, 0, false},
        {"two slices of 128",           false, 100, 300, 256, 2, gemm, 0, {4, 3, 2}, 128, 48, true},
        {"4-bit: three asked, two made", true, 100, 300, 100, 3, gemm, 0, {2, 3, 2}, 64, 24, true},
        {"4-bit: seven asked, two made", true, 100, 300, 64, 7, gemm, 0, {2, 3, 2}, 32, 24, true},
        {"parallel mode, not cleared",  false, 100, 300, 256, 2, parallel, 1000, {4, 3, 2}, 128, 4000, false},
    };
    // clang-format on
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](auto setup, void* workspace) {
            using Setup = decltype(setup);
            using K = typename Setup::GemmKernel;
            auto const args = record<K>(c.m, c.n, c.k, c.batch, c.mode, c.batch_stride_D);
            qvsim::clearEvents();
            Status const status = setup.initialize(args, workspace, stream_);
            if (c.workspace_bytes != 0 && workspace == nullptr) {
                EXPECT_EQ(status, Status::kErrorWorkspaceNull);
                EXPECT_EQ(setup.params().problem_size, GemmCoord()) << "the block is not written";
                EXPECT_TRUE(qvsim::events().empty());
                return;
            }
            ASSERT_EQ(status, Status::kSuccess);
            auto const& p = setup.params();
            EXPECT_EQ(p.grid_tiled_shape, c.grid);
            EXPECT_EQ(p.gemm_k_size, c.gemm_k_size);
            EXPECT_EQ(p.batch_count, c.batch) << "the record's batch count, not the slice count";
            EXPECT_EQ(p.batch_stride_D, c.batch_stride_D);
            EXPECT_EQ(Setup::workspace_size(args, Setup::partition(args)), c.workspace_bytes);
            std::vector<qvsim::MemsetEvent> const memsets = qvsim::memsets();
            ASSERT_EQ(memsets.size(), c.cleared ? 1u : 0u);
            if (c.cleared) {
                EXPECT_EQ(memsets[0].ptr, workspace);
                EXPECT_EQ(memsets[0].bytes, size_t(c.workspace_bytes));
                EXPECT_EQ(memsets[0].value, 0);
                EXPECT_EQ(memsets[0].stream, stream_);
            }
        };
        for (void* workspace : {static_cast<void*>(workspace_), static_cast<void*>(nullptr)}) {
            if (c.four_bit) {
                run(quorvane::MixedGemmParamsSetup<Int4Cta64>(), workspace);
            }
            else {
                run(quorvane::MixedGemmParamsSetup<Int8Cta32>(), workspace);
            }
        }
    }
}

TEST_F(ResidualParamsSetupTest, TheLimitIsRaisedOnEveryCallAfterTheBlockIsStored)
{
    EXPECT_FALSE(quorvane::MixedGemmParamsSetup<Int8Cta32>::kRaisesSharedMemoryLimit);
    EXPECT_TRUE(quorvane::MixedGemmParamsSetup<Int4Cta64>::kRaisesSharedMemoryLimit);
    EXPECT_EQ(quorvane::MixedGemmParamsSetup<Int4Cta64>::kSharedStorageBytes, 49408);

    auto const args = record<Int4Cta64>(100, 304, 256, 1);
    quorvane::MixedGemmParamsSetup<Int4Cta64> setup;
    EXPECT_EQ(setup.initialize(args, nullptr, stream_), Status::kSuccess);
    EXPECT_EQ(setup.initialize(args, nullptr, stream_), Status::kSuccess);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 2);

    qvsim::failCall(qvsim::Call::FuncSetAttribute, cudaErrorInvalidValue);
    quorvane::MixedGemmParamsSetup<Int4Cta64> refused;
    EXPECT_EQ(refused.initialize(args, nullptr, stream_), Status::kErrorInternal);
    EXPECT_EQ(refused.params().problem_size, GemmCoord(100, 304, 256)) << "already stored";
    EXPECT_EQ(refused.params().gemm_k_size, 256);
    cudaGetLastError();

    quorvane::MixedGemmParamsSetup<Int8Cta32> small;
    EXPECT_EQ(small.initialize(record<Int8Cta32>(100, 304, 256, 1), nullptr, stream_), Status::kSuccess);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 3) << "none for a kernel at or below 48 KiB";
}

}  // namespace
