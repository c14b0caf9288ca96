// Helpers shared by the GEMM heuristic, dispatch and runner tests. Host code only: the
// heuristic test also runs in the sanitizer build, which links no device code.
#pragma once

#include "cutlass_kernels/cutlass_heuristic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv_gemm_test {

// An address for a device operand: the simulated device never dereferences it.
template <typename P>
P* fakeDevicePtr(uintptr_t address)
{
    return reinterpret_cast<P*>(address);
}

// The message of the runtime_error that f throws, or "(no exception)".
template <typename F>
std::string messageOf(F&& f)
{
    try {
        f();
    }
    catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(no exception)";
}

// A configuration by tile number and stages; serial split-K when split > 1.
inline quorvane::CutlassGemmConfig config(int tile, int stages, int split = 1)
{
    return quorvane::CutlassGemmConfig{static_cast<quorvane::CutlassTileConfig>(tile),
                                       split > 1 ? quorvane::SplitKKind::SerialSplitK
                                                 : quorvane::SplitKKind::NonSplitK,
                                       split, stages};
}

// Runs f on a fresh thread whose logger starts at threshold DEBUG; returns its DEBUG lines.
inline std::vector<std::string> debugLinesOf(std::function<void()> const& f)
{
    setenv("QV_LOG_LEVEL", "DEBUG", 1);
    testing::internal::CaptureStdout();
    std::thread([&] {
        try {
            f();
        }
        catch (std::exception const&) {
        }
    }).join();
    std::fflush(stdout);
    std::string const out = testing::internal::GetCapturedStdout();
    unsetenv("QV_LOG_LEVEL");
    std::vector<std::string> lines;
    std::istringstream stream(out);
    std::string const debug = "[QV][DEBUG] ";
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(debug, 0) == 0) {
            lines.push_back(line.substr(debug.size()));
        }
    }
    return lines;
}

}  // namespace qv_gemm_test
