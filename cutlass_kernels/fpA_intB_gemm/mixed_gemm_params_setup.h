#pragma once

// Turns a mixed GEMM kernel's host argument record into its parameter block: launch grid, K
// slice size, split-K workspace (sized, checked and cleared on the caller's stream) and the
// dynamic-shared-memory limit of kernels above 48 KiB.
//
// Unlike CUTLASS's device adapters this one queries nothing and caches nothing: every call
// makes at most one memset and one attribute call, and the only state is the block it builds.
// When one of those calls fails, its error is read back from the runtime: the status reports it,
// and the caller's next launch does not find it pending.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

namespace quorvane {

// How K is cut into slices: `grid_k` slices of `gemm_k_size` elements (the last one shorter),
// never more slices than requested. `valid` is false when the slice size overflows an int.
struct MixedGemmKPartition {
    int grid_k;
    int gemm_k_size;
    bool valid;
};

// slice = ceil(k / batch_count), rounded up to a multiple of `alignment`; k >= 0, batch_count >= 1.
inline MixedGemmKPartition mixed_gemm_k_partition(int k, int batch_count, int alignment)
{
    int64_t const slice = (int64_t(k) + batch_count - 1) / batch_count;
    int64_t const gemm_k = (slice + alignment - 1) - (slice + alignment - 1) % alignment;
    if (gemm_k > INT_MAX) {
        return {0, 0, false};
    }
    int const grid_k = gemm_k != 0 ? int((int64_t(k) + gemm_k - 1) / gemm_k) : batch_count;
    return {grid_k, int(gemm_k), true};
}

// Output tiles along one extent: ceil(extent / tile) for extent >= 0.
inline int mixed_gemm_tile_count(int extent, int tile)
{
    return int((int64_t(extent) + tile - 1) / tile);
}

template <typename GemmKernel_>
class MixedGemmParamsSetup {
public:
    using GemmKernel = GemmKernel_;
    using Arguments = typename GemmKernel::Arguments;
    using Params = typename GemmKernel::Params;
    using ThreadblockShape = typename GemmKernel::Mma::Shape;
    using ThreadblockSwizzle = typename GemmKernel::ThreadblockSwizzle;
    using ElementA = typename GemmKernel::ElementA;
    using ElementB = typename GemmKernel::ElementB;
    using ElementC = typename GemmKernel::ElementC;

    // A slice starts on a 16-byte boundary of both A and B.
    static constexpr int kAlignmentK = std::max(128 / cutlass::sizeof_bits<ElementA>::value,
                                            128 / cutlass::sizeof_bits<ElementB>::value);
    static constexpr int kSharedStorageBytes = int(sizeof(typename GemmKernel::SharedStorage));
    static constexpr bool kRaisesSharedMemoryLimit = kSharedStorageBytes > (48 << 10);

    // Grid and K slice size for a record, as initialize stores them.
    struct Partition {
        cutlass::gemm::GemmCoord grid_tiled_shape;
        int gemm_k_size;
        bool valid;  // false when the slice size overflows an int
    };

    static Partition partition(Arguments const& args)
    {
        int const grid_m = mixed_gemm_tile_count(args.problem_size.m(), ThreadblockShape::kM);
        int const grid_n = mixed_gemm_tile_count(args.problem_size.n(), ThreadblockShape::kN);
        MixedGemmKPartition slices{args.batch_count, args.problem_size.k(), true};
        if (static_cast<unsigned>(args.mode) <= 1u) {
            slices = mixed_gemm_k_partition(args.problem_size.k(), args.batch_count, kAlignmentK);
        }
        return {cutlass::gemm::GemmCoord(grid_m, grid_n, slices.grid_k), slices.gemm_k_size, slices.valid};
    }

    // Bytes of workspace the kernel needs: one int semaphore per output tile for serial
    // split-K, the partial results of every slice for the parallel mode, otherwise none.
    static int64_t workspace_size(Arguments const& args, Partition const& part)
    {
        cutlass::gemm::GemmCoord const& tiles = part.grid_tiled_shape;
        if (args.mode == cutlass::gemm::GemmUniversalMode::kGemm && tiles.k() > 1) {
            return int64_t(sizeof(int)) * tiles.m() * tiles.n();
        }
        if (args.mode == cutlass::gemm::GemmUniversalMode::kGemmSplitKParallel) {
            return int64_t(sizeof(ElementC)) * int64_t(args.batch_stride_D) * tiles.k();
        }
        return 0;
    }

    // Problem extents must be non-negative and the slice count at least one; checked before
    // any of the arithmetic above can divide by zero or size a negative workspace.
    static bool is_valid_problem(Arguments const& args)
    {
        return args.problem_size.m() >= 0 && args.problem_size.n() >= 0 && args.problem_size.k() >= 0
            && args.batch_count >= 1;
    }

    // kSuccess, kErrorInvalidProblem (nothing done), kErrorWorkspaceNull (nothing done),
    // kErrorInternal (memset failed: previous block kept; attribute call failed: new block stored;
    // either way the runtime's last error has been cleared). An error pending before the call
    // is left alone when the set-up's own calls succeed.
    cutlass::Status initialize(Arguments const& args, void* workspace = nullptr, cudaStream_t stream = nullptr)
    {
        if (!is_valid_problem(args)) {
            return cutlass::Status::kErrorInvalidProblem;
        }
        Partition const part = partition(args);
        if (!part.valid) {
            return cutlass::Status::kErrorInvalidProblem;
        }
        int64_t const bytes = workspace_size(args, part);
        if (bytes != 0) {
            if (workspace == nullptr) {
                return cutlass::Status::kErrorWorkspaceNull;
            }
            if (args.mode == cutlass::gemm::GemmUniversalMode::kGemm
                && cudaMemsetAsync(workspace, 0, static_cast<size_t>(bytes), stream) != cudaSuccess) {
                return own_runtime_failure();
            }
        }

        params_ = Params(args, part.grid_tiled_shape, part.gemm_k_size, workspace);

        if (kRaisesSharedMemoryLimit
            && cudaFuncSetAttribute(cutlass::Kernel<GemmKernel>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                    kSharedStorageBytes)
                != cudaSuccess) {
            return own_runtime_failure();
        }
        return cutlass::Status::kSuccess;
    }

    Params const& params() const
    {
        return params_;
    }

    dim3 grid_shape() const
    {
        return ThreadblockSwizzle::get_grid_shape(params_.grid_tiled_shape);
    }

private:
    // A failed runtime call of the set-up itself: reported by the returned status only.
    static cutlass::Status own_runtime_failure()
    {
        cudaGetLastError();
        return cutlass::Status::kErrorInternal;
    }

    Params params_;
};

}  // namespace quorvane
