#pragma once
#include <cstdint>

namespace orvenna {

// The observations (x_i, y_i), i < n. y holds at least n values; more are ignored.
struct Observations {
    const double* x;
    const double* y;
    std::uint64_t n;
};

// Observations with a weight w_i each (finite, non-negative). w == nullptr
// means every weight is 1, with the same bits: a weight multiplies a kernel
// term that is formed first, and a product by 1 is exact. y may be nullptr
// for sums that do not read it.
struct WeightedObservations {
    const double* x;
    const double* y;
    const double* w;
    std::uint64_t n;

    Observations unweighted() const { return {x, y, n}; }
};

// How the regression smooths: the bandwidth, and whether the sums run only
// over the observations within cutoff * bw of the evaluation point.
struct Smoothing {
    double bw;
    bool use_truncation;
    double cutoff;
};

}  // namespace orvenna
