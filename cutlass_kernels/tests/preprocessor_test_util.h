/*
 * Builds expected failure texts, captures the actual ones and makes repeatable random bytes, so
 * that tests can compare messages and data exactly.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane {
namespace testing_util {

// The text of a failure raised by the preprocessors at `line`.
inline std::string preprocessor_error(std::string const& text, int line)
{
    // The trailing space and newline belong to the text, so a comparison of the whole message
    // needs them.
    return "[QV][ERROR] " + text + " Assertion fail: /build/source/cutlass_kernels/cutlass_preprocessors:"
           + std::to_string(line) + " \n";
}

inline std::string error_of(std::function<void()> const& fn)
{
    try {
        fn();
    }
    catch (std::runtime_error const& e) {
        return e.what();
    }
    return "<no exception>";
}

inline std::vector<int8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    // Both bounds are inclusive and fit int8_t, so the cast below keeps each drawn value.
    std::uniform_int_distribution<int> dist(-128, 127);
    std::vector<int8_t> v(n);
    for (auto& b : v) {
        b = int8_t(dist(gen));
    }
    return v;
}

}  // namespace testing_util
}  // namespace quorvane
