#pragma once
#include <cstdint>
#include <vector>

#include "kernel/curve.hpp"

namespace orvenna {

// Samples of the first derivative of the regression on a grid: d1[i] at x[i], i < n.
struct DerivativeSamples {
    const double* x;
    const double* d1;
    std::uint64_t n;
};

// One tolerance with five uses (grid hits, early acceptance, the bracket
// width, merging nearby roots, the plateau band) and the bisection step limit.
struct SearchSettings {
    double tol;
    std::int32_t max_iter;
};

// Where the first derivative of the curve crosses the level yi: grid samples
// within tol of yi, then each sign-changing pair of samples refined by
// bisection against the curve itself (not the samples). A root within tol of one already
// held is dropped (first found wins). Returns the roots in ascending order, NaN
// last. Throws std::runtime_error on a non-finite derivative at a bracket end or
// midpoint, or on a bracket whose ends the curve does not see change sign.
std::vector<double> find_level_crossings(const DerivativeSamples& grid, const Curve& curve,
                                         double yi, const SearchSettings& search);

inline constexpr const char* kNonFiniteBisection =
    "KDE derivative returned non-finite values during bisection.";
inline constexpr const char* kNoSignChange = "Bisection requires a sign-changing interval.";

}  // namespace orvenna
