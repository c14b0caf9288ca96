#pragma once

// Resident thread blocks per multiprocessor of a GEMM kernel on the current device, as the
// configuration heuristic weighs them.

#include <cuda_runtime_api.h>

#include "cutlass/device_kernel.h"

#include "utils/cuda_utils.h"

namespace quorvane {

// Failure messages name this fixed path, not the build tree's.
#define QV_COMPUTE_OCCUPANCY_FILE "/build/source/cutlass_extensions/include/cutlass_extensions/compute_occupancy"

// A kernel above 48 KiB of dynamic shared memory needs its limit raised first; a device that
// cannot give one block that much answers cudaErrorInvalidValue, which means no block fits:
// the error is cleared and the occupancy is 0.
template <typename GemmKernel>
inline int compute_occupancy_for_kernel()
{
    int const smem_size = int(sizeof(typename GemmKernel::SharedStorage));
    if (smem_size > (48 << 10)) {
        cudaError_t const status = cudaFuncSetAttribute(
            cutlass::Kernel<GemmKernel>, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_size);
        if (status == cudaErrorInvalidValue) {
            cudaGetLastError();
            return 0;
        }
        QV_CHECK_CUDA_AT(status, QV_COMPUTE_OCCUPANCY_FILE, 41);
    }

    int max_active_blocks = -1;
    QV_CHECK_CUDA_AT(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&max_active_blocks,
                         cutlass::Kernel<GemmKernel>, GemmKernel::kThreadCount, smem_size, cudaOccupancyDefault),
                     QV_COMPUTE_OCCUPANCY_FILE, 45);
    return max_active_blocks;
}

}  // namespace quorvane
