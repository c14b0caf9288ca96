#pragma once

// The last steps of every mixed GEMM launcher: the parameter set-up of the kernel's record, one
// launch of 128 threads per block on the caller's stream, and the runtime's verdict on it.
// Included only by the kernel-instance units (it launches the kernels).

#include <cuda_runtime_api.h>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"

#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_operand_checks.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_params_setup.h"

namespace quorvane {

template <typename GemmKernel>
void launch_mixed_gemm_kernel(typename GemmKernel::Arguments const& args, void* workspace, cudaStream_t stream)
{
    namespace detail = mixed_gemm_launcher_detail;
    using Setup = MixedGemmParamsSetup<GemmKernel>;
    static_assert(GemmKernel::kThreadCount == 128, "the mixed GEMM kernels run 128 threads per block");

    Setup setup;
    cutlass::Status const init_status = setup.initialize(args, workspace, stream);
    if (init_status != cutlass::Status::kSuccess) {
        detail::throw_status("Failed to initialize cutlass fpA_intB gemm. Error: ", init_status);
    }

    // Only the runtime's last error judges the launch; reading it also clears it.
    cutlass::Kernel<GemmKernel><<<setup.grid_shape(), dim3(GemmKernel::kThreadCount, 1, 1), Setup::kSharedStorageBytes,
                                  stream>>>(setup.params());
    if (cudaGetLastError() != cudaSuccess) {
        detail::throw_status("Failed to run cutlass fpA_intB gemm. Error: ", cutlass::Status::kErrorInternal);
    }
}

}  // namespace quorvane
