#pragma once

// The host's stand-in for the GPU, force-included first in every GEMM emulation unit: CUDA's
// headers, then the block runtime and the instruction twins that the shadow CUTLASS headers call.

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "tests/gemm_emulation/device_twins.h"

namespace cutlass {
namespace arch {

// CUTLASS declares it for device compilers only.
inline int LaneId()
{
    return ::qv_emulation::lane_index();
}

}  // namespace arch
}  // namespace cutlass

// cuda_runtime.h declares its typed overloads for nvcc only; the parameter set-up names kernels
// by their entry function.
template <typename T>
inline cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value)
{
    return ::cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}
