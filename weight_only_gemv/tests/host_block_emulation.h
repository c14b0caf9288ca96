#pragma once

// The GEMV's block code on emulated host threads (tests/block_emulation/block_runtime.h). The
// GEMV is plain CUDA: its function and shared-memory qualifiers mean nothing on the host, and
// each of its global accesses is checked against the operands the test registered
// (tests/block_emulation/global_operands.h): one outside them is a fault and is not carried out.
// Include before any CUDA header.

#define __device__
#define __global__
#define __shared__
#define QV_GEMV_HOST_LOAD(p) ::qv_emulation::checked_global_load(p)
#define QV_GEMV_HOST_STORE(p, v) ::qv_emulation::checked_global_store(p, v)

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include "tests/block_emulation/block_runtime.h"
#include "tests/block_emulation/global_operands.h"

// The host compiles the block code of one instance once, however many images' kernel bodies
// call it: its inlining is the host compiler's choice.
#undef __forceinline__
#define __forceinline__ inline

namespace qv_emulation {

// Accesses of a type's own size. A load outside the operands reads zeros.
template <typename T>
T checked_global_load(const T* p)
{
    return global_access_allowed(p, sizeof(T), "global load") ? *p : T{};
}

template <typename T>
void checked_global_store(T* p, const T& value)
{
    if (global_access_allowed(p, sizeof(T), "global store")) {
        *p = value;
    }
}

}  // namespace qv_emulation
