#pragma once

// The kernels of the batched GEMV family: each forwards its nine parameters, in the order of
// its parameter block, and its template arguments to the kernel body. Device code; the host
// emulation also runs this text, with the body's call redirected to the image it emulates.

#include "weight_only_gemv/kernelLauncher.h"
#include "weight_only_gemv/weight_only_batched_gemv_block.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace kelvory {
namespace kernels {

// output[b, j] = sum over r of input[b, r] * (q(r, j) * scale(r, j) [+ zero(r, j)]) [+ bias[j]],
// for the Batch rows and the block columns of each block; the input scaled by aux_vector_3
// when HasAuxVector3. The optional vectors take part only where the flags say.
template <typename T, WeightOnlyQuantType QType, typename ScaleTag, typename ActivationTag, bool HasAuxVector1,
          bool HasAuxVector3, bool HasAuxVector2, int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
__global__ void weight_only_batched_gemv_wrapper(const uint8_t* weight, const T* weight_scales, const T* aux_vector_1,
                                                 const T* input, const T* aux_vector_2, const T* aux_vector_3,
                                                 T* output, int n, int k)
{
#if defined(__CUDA_ARCH__)
    gemv_detail::batched_gemv_kernel_body<__CUDA_ARCH__, T, QType, ScaleTag, ActivationTag, HasAuxVector1,
                                          HasAuxVector3, HasAuxVector2, ColumnsPerBlock, Batch, ThreadsPerBlock>(
        weight, weight_scales, aux_vector_1, input, aux_vector_2, aux_vector_3, output, n, k);
#endif  // the host pass compiles no kernel body
}

}  // namespace kernels
}  // namespace kelvory
