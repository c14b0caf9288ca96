// The fake operands, the dispatch refusal text and the epilogue tags' marks shared by the runner,
// dispatch and instance tests.
#pragma once

#include "cutlass_kernels/tests/gemm_test_support.h"

#include "cutlass/integer_subbyte.h"
#include "cutlass/numeric_types.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

// Dynamic shared memory of the kernels in candidate order: (tile 3, 5, 7) x (stages 2 [, 3, 4]),
// the same for every epilogue tag.
inline std::vector<size_t> const kSmem8Sm80 = {24832, 37120, 49408, 33024, 49408, 65792, 49408, 73984, 98560};
inline std::vector<size_t> const kSmem8Sm75 = {24832, 33024, 49408};
inline std::vector<size_t> const kSmem8Sm70 = {41216, 49408, 65792};
inline std::vector<size_t> const kSmem4Sm80 = {16640, 24832, 33024, 24832, 37120, 49408, 41216, 61696, 82176};
inline std::vector<size_t> const kSmem4Sm75 = {16640, 24832, 41216};
inline std::vector<size_t> const kSmem4Sm70 = {41216, 49408, 65792};

// What an epilogue tag shows of a kernel instance: parts of the kernel's mangled name that only
// its output operation has, and the size of its parameter block under the installed CUTLASS.
struct EpilogueTagTraits {
    char const* name;
    std::vector<char const*> kernel_name_parts;
    size_t params_bytes;
};

inline std::vector<EpilogueTagTraits> const& epilogueTags()
{
    // clang-format off
    static std::vector<EpilogueTagTraits> const tags = {
        {"EpilogueOpNoBias",     {"17LinearCombinationI", "ScaleType4KindE0E"}, 416},
        {"EpilogueOpBias",       {"17LinearCombinationI", "ScaleType4KindE1E"}, 416},
        {"EpilogueOpBiasReLU",   {"21LinearCombinationReluI"},                  408},
        {"EpilogueOpBiasQvGelu", {"17GELU_taylor_fixed"},                       400},
        {"EpilogueOpBiasSilu",   {"4SiLu"},                                     400},
    };
    // clang-format on
    return tags;
}

inline EpilogueTagTraits const& epilogueTag(std::string const& name)
{
    for (EpilogueTagTraits const& tag : epilogueTags()) {
        if (name == tag.name) {
            return tag;
        }
    }
    throw std::invalid_argument("no epilogue tag " + name);
}

// Whether a kernel's mangled name carries the tag's output operation.
inline bool kernelHasOutputOp(std::string const& kernel, EpilogueTagTraits const& tag)
{
    for (char const* part : tag.kernel_name_parts) {
        if (kernel.find(part) == std::string::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace qv_gemm_test
