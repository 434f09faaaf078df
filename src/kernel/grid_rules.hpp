#pragma once
// What the lane evaluators and the reference loop of the grid functions share,
// so that both decide and store exactly the same thing.
#include <limits>

#include "kernel/moments.hpp"
#include "kernel/observations.hpp"
#include "kernel/window.hpp"

namespace orvenna {

// The grid functions test once per call whether windows may be used: only on
// strictly increasing abscissae; otherwise every point sums over all of them.
inline Smoothing grid_smoothing(const Observations& obs, const Smoothing& s) {
    return {s.bw, s.use_truncation && is_strictly_increasing(obs.x, obs.n), s.cutoff};
}

// Row i of the (n, 4) result.
inline void store_row(double* row, const RegressionDerivatives& d) {
    row[0] = d.d0;
    row[1] = d.d1;
    row[2] = d.d2;
    row[3] = d.d3;
}

// An undefined point: the default quiet NaN in all four columns.
inline void store_undefined_row(double* row) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    row[0] = row[1] = row[2] = row[3] = nan;
}

}  // namespace orvenna
