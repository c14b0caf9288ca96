#pragma once

// Every access of the GEMV kernels to global memory goes through these: on the device a plain
// load or store, or a load through the read-only data cache. A host build of the block code
// (the emulation) may define QV_GEMV_HOST_LOAD(p) and QV_GEMV_HOST_STORE(p, v) to check each
// access against the operands it was given; without them the host accesses memory directly.

#if defined(__CUDACC__)
#define QV_GEMV_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define QV_GEMV_HOST_DEVICE inline
#endif

namespace kelvory {
namespace kernels {

template <typename T>
QV_GEMV_HOST_DEVICE T load_global(const T* p)
{
#if !defined(__CUDA_ARCH__) && defined(QV_GEMV_HOST_LOAD)
    return QV_GEMV_HOST_LOAD(p);
#else
    return *p;
#endif
}

// Data that no thread writes while the kernel runs.
template <typename T>
QV_GEMV_HOST_DEVICE T load_global_read_only(const T* p)
{
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#elif defined(QV_GEMV_HOST_LOAD)
    return QV_GEMV_HOST_LOAD(p);
#else
    return *p;
#endif
}

template <typename T>
QV_GEMV_HOST_DEVICE void store_global(T* p, const T& value)
{
#if !defined(__CUDA_ARCH__) && defined(QV_GEMV_HOST_STORE)
    QV_GEMV_HOST_STORE(p, value);
#else
    *p = value;
#endif
}

}  // namespace kernels
}  // namespace kelvory
