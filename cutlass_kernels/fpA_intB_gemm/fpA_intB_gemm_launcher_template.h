#pragma once

// Definition of the mixed GEMM launcher. Included only by the kernel-instance units (it pulls
// in the kernels); everyone else includes fpA_intB_gemm_launcher.h.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/compute_occupancy.h"
#include "cutlass_extensions/gemm/kernel/mixed_gemm_kernel_type.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_params_setup.h"
#include "utils/logger.h"

namespace quorvane {

// How a kernel reads the preprocessed weights. Sm70 reads the row-major k x n matrix; Sm75 and
// Sm80 read the column-interleaved one, 16 bits of weights per stored column group.
template <typename WeightType, typename arch>
struct MixedGemmWeightOperand {
    static constexpr int kBits = cutlass::sizeof_bits<WeightType>::value;
    static constexpr bool kInterleaved = !std::is_same<arch, cutlass::arch::Sm70>::value;
    static constexpr int kColumnsInterleaved = 16 / kBits;
    // The address (in bytes) and the leading dimension (in elements) of B are multiples of this.
    static constexpr int kAlignment = kInterleaved ? 128 / kBits : 8;
    // The interleaved kernels step through K in whole 64-element CTA tiles.
    static constexpr bool kRequiresWholeKTiles = kInterleaved;

    static int64_t leading_dimension(int n, int k)
    {
        return kInterleaved ? int64_t(k) * kColumnsInterleaved : int64_t(n);
    }
};

namespace mixed_gemm_launcher_detail {

[[noreturn]] inline void throw_status(char const* what, cutlass::Status status)
{
    throw std::runtime_error(std::string("[QV Error][fpA_intB Runner] ") + what
                             + cutlass::cutlassGetStatusString(status));
}

inline bool is_aligned(void const* ptr, uintptr_t bytes)
{
    return reinterpret_cast<uintptr_t>(ptr) % bytes == 0;
}

}  // namespace mixed_gemm_launcher_detail

template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages>
void generic_mixed_gemm_kernelLauncher(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C,
                                       int m, int n, int k, int bias_stride, CutlassGemmConfig gemm_config,
                                       char* workspace, size_t workspace_bytes, cudaStream_t stream, int* occupancy)
{
    QV_LOG_TRACE_FUNCTION();
    namespace detail = mixed_gemm_launcher_detail;

    static_assert(std::is_same<T, cutlass::half_t>::value, "activations, scales and output are fp16");
    using GemmKernel = typename cutlass::gemm::kernel::MixedGemmKernelType<T, WeightType, arch, EpilogueTag,
                                                                            ThreadblockShape, WarpShape, Stages>::type;
    using Setup = MixedGemmParamsSetup<GemmKernel>;
    using WeightOperand = MixedGemmWeightOperand<WeightType, arch>;
    static_assert(GemmKernel::kThreadCount == 128, "the mixed GEMM kernels run 128 threads per block");

    if (occupancy != nullptr) {
        *occupancy = compute_occupancy_for_kernel<GemmKernel>();
        return;
    }

    // Before any division by the split factor or workspace arithmetic; a negative bias stride
    // would make the kernel read before `biases`.
    if (m < 0 || n < 0 || k < 0 || bias_stride < 0 || gemm_config.split_k_factor < 1) {
        detail::throw_status("fpA_intB cutlass kernel will fail for params. Error: ",
                             cutlass::Status::kErrorInvalidProblem);
    }

    using ElementA = typename GemmKernel::ElementA;
    using ElementB = typename GemmKernel::ElementB;
    using ElementScale = typename GemmKernel::ElementScale;
    using ElementC = typename GemmKernel::ElementC;
    using OutputOpParams = typename GemmKernel::EpilogueOutputOp::Params;
    int64_t const ldb = WeightOperand::leading_dimension(n, k);

    // One GEMM whose K range may be split serially; no index pointers.
    typename GemmKernel::Arguments args(cutlass::gemm::GemmUniversalMode::kGemm, {m, n, k},
                                        {reinterpret_cast<ElementA*>(const_cast<T*>(A)), k},
                                        {reinterpret_cast<ElementB*>(const_cast<WeightType*>(B)), ldb},
                                        {reinterpret_cast<ElementScale*>(const_cast<T*>(weight_scales)), 0},
                                        {reinterpret_cast<ElementC*>(const_cast<T*>(biases)), bias_stride},
                                        {reinterpret_cast<ElementC*>(C), n}, gemm_config.split_k_factor,
                                        OutputOpParams(1.0f, 0.0f), nullptr, nullptr, nullptr, 0);

    int const threadblock_k = ThreadblockShape::kK;
    if (WeightOperand::kRequiresWholeKTiles
        && (k % threadblock_k != 0 || (k / gemm_config.split_k_factor) % threadblock_k != 0)) {
        throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
    }

    // Serial split-K needs one 4-byte semaphore per output tile; without room for them the
    // problem runs as a single slice.
    typename Setup::Partition part = Setup::partition(args);
    cutlass::gemm::GemmCoord tiles = part.grid_tiled_shape;
    if (tiles.k() > 1 && workspace_bytes < static_cast<uint64_t>(int64_t(sizeof(int)) * tiles.m() * tiles.n())) {
        QV_LOG_WARNING("Requested split-k but workspace size insufficient. Falling back to non-split-k implementation.");
        args.batch_count = 1;
        part = Setup::partition(args);
        tiles = part.grid_tiled_shape;
    }

    if (!part.valid || (static_cast<uint32_t>(tiles.n()) | static_cast<uint32_t>(tiles.k())) > 65535u) {
        detail::throw_status("fpA_intB cutlass kernel will fail for params. Error: ",
                             cutlass::Status::kErrorInvalidProblem);
    }

    // A, the scales, the C source and D move 16 bytes at a time, B by its own access width.
    constexpr uintptr_t kVectorBytes = 16;
    constexpr int kVectorElements = int(kVectorBytes / sizeof(T));
    bool const aligned = detail::is_aligned(A, kVectorBytes) && detail::is_aligned(weight_scales, kVectorBytes)
        && detail::is_aligned(biases, kVectorBytes) && detail::is_aligned(C, kVectorBytes)
        && detail::is_aligned(B, WeightOperand::kAlignment) && k % kVectorElements == 0
        && bias_stride % kVectorElements == 0 && n % kVectorElements == 0 && ldb % WeightOperand::kAlignment == 0;
    if (!aligned) {
        detail::throw_status("fpA_intB cutlass kernel will fail for params. Error: ",
                             cutlass::Status::kErrorMisalignedOperand);
    }

    Setup setup;
    cutlass::Status const init_status = setup.initialize(args, workspace, stream);
    if (init_status != cutlass::Status::kSuccess) {
        detail::throw_status("Failed to initialize cutlass fpA_intB gemm. Error: ", init_status);
    }

    cutlass::Kernel<GemmKernel><<<setup.grid_shape(), dim3(GemmKernel::kThreadCount, 1, 1), Setup::kSharedStorageBytes,
                                  stream>>>(setup.params());
    if (cudaGetLastError() != cudaSuccess) {
        detail::throw_status("Failed to run cutlass fpA_intB gemm. Error: ", cutlass::Status::kErrorInternal);
    }
}

}  // namespace quorvane
