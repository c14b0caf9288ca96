// The fake operands and the dispatch refusal text shared by the runner and dispatch tests.
#pragma once

#include "cutlass_kernels/tests/gemm_test_support.h"

#include "cutlass/integer_subbyte.h"
#include "cutlass/numeric_types.h"

#include <cuda_runtime_api.h>

#include <cstdint>

namespace qv_gemm_test {

// 256-byte aligned addresses: the simulator never dereferences them.
inline cutlass::half_t const* const kA = fakeDevicePtr<cutlass::half_t const>(0x7f0000010000);
inline uint8_t const* const kB8 = fakeDevicePtr<uint8_t const>(0x7f0000020000);
inline cutlass::uint4b_t const* const kB4 = fakeDevicePtr<cutlass::uint4b_t const>(0x7f0000020000);
inline cutlass::half_t const* const kScales = fakeDevicePtr<cutlass::half_t const>(0x7f0000030000);
inline cutlass::half_t const* const kBiases = fakeDevicePtr<cutlass::half_t const>(0x7f0000038000);
inline cutlass::half_t* const kC = fakeDevicePtr<cutlass::half_t>(0x7f0000040000);
inline char* const kWorkspace = fakeDevicePtr<char>(0x7f0000050000);
inline cudaStream_t const kStream = fakeDevicePtr<CUstream_st>(0x5100);

inline constexpr char kArchUnsupported[] =
    "[QV Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";

}  // namespace qv_gemm_test
