#pragma once
// Row i of the (n, 4) grid result, shared by the lane evaluators and the
// reference loop so that both store exactly the same thing.
#include <limits>

#include "kernel/moments.hpp"

namespace orvenna {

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
