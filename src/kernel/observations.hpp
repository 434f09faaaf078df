#pragma once
#include <cstdint>

namespace orvenna {

// The observations (x_i, y_i), i < n. y holds at least n values; more are ignored.
struct Observations {
    const double* x;
    const double* y;
    std::uint64_t n;
};

// How the regression smooths: the bandwidth, and whether the sums run only
// over the observations within cutoff * bw of the evaluation point.
struct Smoothing {
    double bw;
    bool use_truncation;
    double cutoff;
};

}  // namespace orvenna
