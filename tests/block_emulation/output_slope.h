#pragma once

// The least-squares slope of an emulated output against its fp64 reference:
// output = slope * reference + noise. Rounding errors are unbiased and cancel over many
// elements, so a systematic error far below the per-element bound (a scale off by 1 in 1024)
// still moves the slope. Non-finite outputs are left to the per-element check.

#include <cmath>

namespace qv_emulation {

struct OutputSlope {
    double got_times_expected = 0, expected_squared = 0;

    void add(double got, double expected)
    {
        if (std::isfinite(got)) {
            got_times_expected += got * expected;
            expected_squared += expected * expected;
        }
    }
    // Pools another set of outputs into this one.
    void add(const OutputSlope& other)
    {
        got_times_expected += other.got_times_expected;
        expected_squared += other.expected_squared;
    }
    // An all-zero reference has no slope.
    double slope() const
    {
        return expected_squared > 0 ? got_times_expected / expected_squared : 1.0;
    }
};

}  // namespace qv_emulation
