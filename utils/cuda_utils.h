#pragma once

// Failure reporting for the host library: assertion-style runtime errors with a source
// location, CUDA status checks, printf-style formatting and the current device's SM version.

#include <cuda_runtime_api.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvane {

// Throws std::runtime_error "[QV][ERROR] <info> Assertion fail: <file>:<line> \n".
[[noreturn]] void throwRuntimeError(const char* const file, int const line, std::string const& info);

// A failed status never names itself: the text is always "<unknown>", so messages stay
// identical across toolkit versions.
template <typename T>
void check(T result, char const* const /*func*/, const char* const file, int const line)
{
    if (result) {
        throw std::runtime_error(std::string("[QV][ERROR] CUDA runtime error: ") + "<unknown>" + " " + file + ":"
                                 + std::to_string(line) + " \n");
    }
}

// The file text is fixed so that messages do not depend on where the tree was built.
#define QV_CUDA_UTILS_FILE "/build/source/utils/cuda_utils"

#define QV_CHECK_CUDA_AT(call, file, line) ::quorvane::check((call), #call, (file), (line))

template <typename... Args>
inline std::string format_to_string(const char* format, Args... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int const length = std::snprintf(nullptr, 0, format, args...);
    // A failed probe, or a text whose terminating zero would overflow the int size.
    if (length < 0 || length == INT_MAX) {
        throw std::runtime_error("Error during formatting.");
    }
    int const size = length + 1;
    std::unique_ptr<char[]> buf(new char[size]());
    std::snprintf(buf.get(), static_cast<size_t>(size), format, args...);
#pragma GCC diagnostic pop
    return std::string(buf.get(), buf.get() + size - 1);
}

// Major times ten plus minor of the calling thread's current device. `file` is the header's
// path as the including unit names it.
inline int get_sm_version_at(const char* file)
{
    int device = -1;
    check(cudaGetDevice(&device), "cudaGetDevice(&device)", file, 66);
    int sm_major = 0;
    int sm_minor = 0;
    check(cudaDeviceGetAttribute(&sm_major, cudaDevAttrComputeCapabilityMajor, device),
          "cudaDeviceGetAttribute(&sm_major, cudaDevAttrComputeCapabilityMajor, device)", file, 69);
    check(cudaDeviceGetAttribute(&sm_minor, cudaDevAttrComputeCapabilityMinor, device),
          "cudaDeviceGetAttribute(&sm_minor, cudaDevAttrComputeCapabilityMinor, device)", file, 70);
    return sm_major * 10 + sm_minor;
}

inline int get_sm_version()
{
    return get_sm_version_at(QV_CUDA_UTILS_FILE);
}

}  // namespace quorvane
