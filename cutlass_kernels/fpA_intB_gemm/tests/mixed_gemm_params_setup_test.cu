// The parameter set-up against the simulated device, on stand-in kernels that carry only what
// the set-up reads: tile, element types, shared storage size, and a parameter block recording
// what it was built from.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cutlass/gemm/threadblock/threadblock_swizzle.h"

#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_params_setup.h"
#include "tests/sim_cuda/sim_cuda.h"

namespace {

using cutlass::Status;
using cutlass::gemm::GemmCoord;
using cutlass::gemm::GemmUniversalMode;

template <typename ElementB_, int kM, int kSmemBytes>
struct StandInKernel {
    using ElementA = cutlass::half_t;
    using ElementB = ElementB_;
    using ElementC = cutlass::half_t;
    using ThreadblockSwizzle = cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>;
    struct Mma {
        using Shape = cutlass::gemm::GemmShape<kM, 128, 64>;
    };
    struct SharedStorage {
        char bytes[kSmemBytes];
    };

    struct Arguments {
        GemmUniversalMode mode = GemmUniversalMode::kGemm;
        GemmCoord problem_size;
        int batch_count = 1;
        int batch_stride_D = 0;
    };

    struct Params {
        GemmCoord problem_size;
        GemmCoord grid_tiled_shape;
        int gemm_k_size = -1;
        void* semaphore = nullptr;

        Params() = default;
        Params(Arguments const& args, GemmCoord grid, int gemm_k, void* workspace)
            : problem_size(args.problem_size), grid_tiled_shape(grid), gemm_k_size(gemm_k), semaphore(workspace)
        {
        }
    };

    CUTLASS_DEVICE void operator()(Params const&, SharedStorage&) {}
};

// 8-bit and 4-bit weights, both CTA row counts used below, and one kernel each side of 48 KiB.
using Int8Cta32 = StandInKernel<uint8_t, 32, 24832>;
using Int8Cta128 = StandInKernel<uint8_t, 128, 41216>;
using Int4Cta32 = StandInKernel<cutlass::uint4b_t, 32, 16640>;
using Int8Large = StandInKernel<uint8_t, 32, 49408>;
using Int4Large = StandInKernel<cutlass::uint4b_t, 128, 98560>;

template <typename Kernel>
typename Kernel::Arguments record(int m, int n, int k, int batch,
                                  GemmUniversalMode mode = GemmUniversalMode::kGemm, int stride = 0)
{
    typename Kernel::Arguments args;
    args.mode = mode;
    args.problem_size = GemmCoord(m, n, k);
    args.batch_count = batch;
    args.batch_stride_D = stride;
    return args;
}

class MixedGemmParamsSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
    }

    alignas(256) char workspace_[8192] = {};
    cudaStream_t const stream_ = reinterpret_cast<cudaStream_t>(0x5eed);
};

TEST_F(MixedGemmParamsSetupTest, KAlignmentAndSharedMemoryFollowTheKernelType)
{
    EXPECT_EQ(quorvane::MixedGemmParamsSetup<Int8Cta32>::kAlignmentK, 16);
    EXPECT_EQ(quorvane::MixedGemmParamsSetup<Int4Cta32>::kAlignmentK, 32);
    EXPECT_FALSE(quorvane::MixedGemmParamsSetup<Int8Cta128>::kRaisesSharedMemoryLimit);
    EXPECT_TRUE(quorvane::MixedGemmParamsSetup<Int8Large>::kRaisesSharedMemoryLimit);
}

struct PartitionCase {
    char const* name;
    int bits;       // 8 or 4
    int cta_m;      // 32 or 128
    int mode;
    int m, n, k, batch, stride;
    int grid_m, grid_n, grid_k, gemm_k;
    int64_t workspace_bytes;
};

// Grid, K slices and workspace of one record, with and without a workspace, for each kernel.
template <typename Kernel>
void check_partition(PartitionCase const& c, void* workspace, cudaStream_t stream)
{
    SCOPED_TRACE(c.name);
    auto const args = record<Kernel>(c.m, c.n, c.k, c.batch, GemmUniversalMode(c.mode), c.stride);
    quorvane::MixedGemmParamsSetup<Kernel> setup;

    qvsim::clearEvents();
    ASSERT_EQ(setup.initialize(args, workspace, stream), Status::kSuccess);
    auto const& p = setup.params();
    EXPECT_EQ(p.grid_tiled_shape, GemmCoord(c.grid_m, c.grid_n, c.grid_k));
    EXPECT_EQ(p.gemm_k_size, c.gemm_k);
    EXPECT_EQ(p.problem_size, GemmCoord(c.m, c.n, c.k));
    EXPECT_EQ(p.semaphore, workspace);
    dim3 const grid = setup.grid_shape();
    EXPECT_EQ(grid.x, unsigned(c.grid_m));
    EXPECT_EQ(grid.y, unsigned(c.grid_n));
    EXPECT_EQ(grid.z, unsigned(c.grid_k));

    // Only serial split-K clears its semaphores; the parallel mode's partials need no clearing.
    auto const memsets = qvsim::memsets();
    if (c.mode == 0 && c.workspace_bytes != 0) {
        ASSERT_EQ(memsets.size(), 1u);
        EXPECT_EQ(memsets[0].ptr, workspace);
        EXPECT_EQ(memsets[0].value, 0);
        EXPECT_EQ(memsets[0].bytes, size_t(c.workspace_bytes));
        EXPECT_EQ(memsets[0].stream, stream);
        EXPECT_TRUE(memsets[0].async);
    } else {
        EXPECT_TRUE(memsets.empty());
    }

    // The same record without a workspace: refused exactly when one is needed.
    quorvane::MixedGemmParamsSetup<Kernel> bare;
    qvsim::clearEvents();
    Status const expected = c.workspace_bytes != 0 ? Status::kErrorWorkspaceNull : Status::kSuccess;
    EXPECT_EQ(bare.initialize(args, nullptr, stream), expected);
    EXPECT_TRUE(qvsim::memsets().empty());
    if (expected == Status::kSuccess) {
        EXPECT_EQ(bare.params().semaphore, nullptr);
    } else {
        EXPECT_EQ(bare.params().gemm_k_size, -1) << "a refused record must leave the previous block";
    }
}

TEST_F(MixedGemmParamsSetupTest, GridKSliceAndWorkspace)
{
    // clang-format off
    PartitionCase const cases[] = {
        // name                                  bits cta mode   m    n     k  batch stride  grid m n k  gemm_k  workspace
        {"one slice",                              8, 32, 0,   100, 300,  640, 1, 0,         4, 3, 1,   640,     0},
        {"two slices: one semaphore per tile",     8, 32, 0,   100, 300,  640, 2, 0,         4, 3, 2,   320,    48},
        {"two slices, 128-row tile",               8, 128, 0,  100, 300,  640, 2, 0,         1, 3, 2,   320,    12},
        {"three slices of 224, 224, 192",          8, 32, 0,   100, 300,  640, 3, 0,         4, 3, 3,   224,    48},
        {"k 64 in 7: 8-bit makes four slices",     8, 32, 0,   100, 300,   64, 7, 0,         4, 3, 4,    16,    48},
        {"k 64 in 7: 4-bit makes two slices",      4, 32, 0,   100, 300,   64, 7, 0,         4, 3, 2,    32,    48},
        {"k 1000 in 7, 8-bit",                     8, 32, 0,   100, 300, 1000, 7, 0,         4, 3, 7,   144,    48},
        {"k 1000 in 7, 4-bit",                     4, 32, 0,   100, 300, 1000, 7, 0,         4, 3, 7,   160,    48},
        {"k 0 keeps the requested slices",         8, 32, 0,   100, 300,    0, 4, 0,         4, 3, 4,     0,    48},
        {"m 0 needs no workspace",                 8, 32, 0,     0, 300,  640, 2, 0,         0, 3, 2,   320,     0},
        {"parallel split-K sizes fp16 partials",   8, 32, 1,   100, 300,  640, 2, 1000,      4, 3, 2,   320,  4000},
        {"parallel split-K with stride 0",         8, 32, 1,   100, 300,  640, 2, 0,         4, 3, 2,   320,     0},
        {"batched mode: one slice per batch",      8, 32, 2,   100, 300,  640, 5, 0,         4, 3, 5,   640,     0},
        {"array mode: one slice per batch",        8, 32, 3,   100, 300,  640, 5, 0,         4, 3, 5,   640,     0},
    };
    // clang-format on
    for (auto const& c : cases) {
        if (c.bits == 4) {
            check_partition<Int4Cta32>(c, workspace_, stream_);
        } else if (c.cta_m == 128) {
            check_partition<Int8Cta128>(c, workspace_, stream_);
        } else {
            check_partition<Int8Cta32>(c, workspace_, stream_);
        }
    }
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0) << "kernels up to 48 KiB never raise their limit";
}

TEST_F(MixedGemmParamsSetupTest, RaisesTheSharedMemoryLimitOfLargeKernels)
{
    quorvane::MixedGemmParamsSetup<Int8Large> setup;
    auto const kernel = reinterpret_cast<void const*>(cutlass::Kernel<Int8Large>);
    ASSERT_EQ(qvsim::maxDynamicSharedMemory(kernel), 49152);

    ASSERT_EQ(setup.initialize(record<Int8Large>(100, 300, 640, 2), workspace_, stream_), Status::kSuccess);
    EXPECT_EQ(qvsim::maxDynamicSharedMemory(kernel), 49408);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::MemsetAsync), 1);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 1);

    quorvane::MixedGemmParamsSetup<Int4Large> big;
    ASSERT_EQ(big.initialize(record<Int4Large>(100, 300, 640, 1), nullptr, stream_), Status::kSuccess);
    EXPECT_EQ(qvsim::maxDynamicSharedMemory(reinterpret_cast<void const*>(cutlass::Kernel<Int4Large>)), 98560);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 2);
}

TEST_F(MixedGemmParamsSetupTest, FailedRuntimeCallsReturnInternalError)
{
    // A failed memset keeps the previous block.
    quorvane::MixedGemmParamsSetup<Int8Large> setup;
    ASSERT_EQ(setup.initialize(record<Int8Large>(100, 300, 640, 1), nullptr, stream_), Status::kSuccess);
    qvsim::failCall(qvsim::Call::MemsetAsync, cudaErrorInvalidValue);
    EXPECT_EQ(setup.initialize(record<Int8Large>(64, 256, 640, 2), workspace_, stream_), Status::kErrorInternal);
    EXPECT_EQ(setup.params().problem_size, GemmCoord(100, 300, 640));
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 1) << "nothing after the failed memset";
    // The failure is reported by the status alone: no error is left for the caller's next call.
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    // A failed attribute call comes after the new block is stored and the memset queued.
    qvsim::clearEvents();
    qvsim::failCall(qvsim::Call::FuncSetAttribute, cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(setup.initialize(record<Int8Large>(64, 256, 640, 2), workspace_, stream_), Status::kErrorInternal);
    EXPECT_EQ(setup.params().problem_size, GemmCoord(64, 256, 640));
    EXPECT_EQ(qvsim::memsets().size(), 1u);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    // An error pending from an earlier call is no concern of a set-up whose own calls succeed.
    qvsim::failCall(qvsim::Call::GetDevice, cudaErrorInvalidDevice);
    int device = 0;
    EXPECT_NE(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(setup.initialize(record<Int8Large>(64, 256, 640, 2), workspace_, stream_), Status::kSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(MixedGemmParamsSetupTest, NegativeExtentsOrNoSlicesAreRefusedBeforeAnyCall)
{
    struct Bad {
        int m, n, k, batch;
    };
    Bad const bad[] = {{-1, 300, 640, 2}, {100, -8, 640, 2}, {100, 300, -64, 2}, {100, 300, -640, 1},
                       {100, 300, 640, 0}, {100, 300, 640, -3}};
    quorvane::MixedGemmParamsSetup<Int8Large> setup;
    for (auto const& b : bad) {
        SCOPED_TRACE(::testing::Message() << b.m << " " << b.n << " " << b.k << " batch " << b.batch);
        EXPECT_EQ(setup.initialize(record<Int8Large>(b.m, b.n, b.k, b.batch), workspace_, stream_),
                  Status::kErrorInvalidProblem);
        EXPECT_EQ(setup.params().gemm_k_size, -1);
    }
    EXPECT_EQ(qvsim::callCount(qvsim::Call::MemsetAsync), 0);
    EXPECT_EQ(qvsim::callCount(qvsim::Call::FuncSetAttribute), 0);
}

TEST_F(MixedGemmParamsSetupTest, SliceSizeThatOverflowsAnIntIsAnInvalidProblem)
{
    // k just below 2^31 rounds up past it for 8-bit slices.
    quorvane::MixedGemmParamsSetup<Int8Cta32> setup;
    EXPECT_EQ(setup.initialize(record<Int8Cta32>(1, 8, 2147483647, 1), workspace_, stream_),
              Status::kErrorInvalidProblem);
    EXPECT_EQ(setup.initialize(record<Int8Cta32>(1, 8, 2147483632, 1), workspace_, stream_), Status::kSuccess);
    EXPECT_EQ(setup.params().gemm_k_size, 2147483632);
}

}  // namespace
