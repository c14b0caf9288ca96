#pragma once

// The mixed GEMM kernels carry their body only in the device images of their own architecture
// family (Sm70: 7.0-7.4, Sm75: 7.5-7.9, Sm80: 8.0-8.9); everywhere else the entry point returns at
// once, which keeps the other images small and quick to build.

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/platform/platform.h"

namespace cutlass {
namespace gemm {
namespace kernel {

/// kernel.run_kernel<KernelArch>(params, shared_storage) in KernelArch's family images, else nothing.
template <typename KernelArch, typename Kernel, typename Params, typename SharedStorage>
CUTLASS_DEVICE void run_in_arch_family(Kernel& kernel, Params const& params, SharedStorage& shared_storage) {
#if defined(__CUDA_ARCH__)
#if (__CUDA_ARCH__ >= 700) && (__CUDA_ARCH__ < 750)
  if constexpr (platform::is_same<KernelArch, arch::Sm70>::value) {
    kernel.template run_kernel<arch::Sm70>(params, shared_storage);
  }
#elif (__CUDA_ARCH__ >= 750) && (__CUDA_ARCH__ < 800)
  if constexpr (platform::is_same<KernelArch, arch::Sm75>::value) {
    kernel.template run_kernel<arch::Sm75>(params, shared_storage);
  }
#elif (__CUDA_ARCH__ >= 800) && (__CUDA_ARCH__ < 900)
  if constexpr (platform::is_same<KernelArch, arch::Sm80>::value) {
    kernel.template run_kernel<arch::Sm80>(params, shared_storage);
  }
#endif
#endif
}

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
