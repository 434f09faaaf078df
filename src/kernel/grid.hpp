#pragma once
#include <cstdint>

#include "kernel/observations.hpp"

namespace orvenna {

// Evaluation at the n points x, written into a caller-owned buffer.
// Truncation is used only when obs.x is strictly increasing (tested once);
// otherwise every point sums over all observations. Undefined points are NaN.

// out holds n doubles: the regression or its derivative of deriv_order at x[i].
void eval_grid(const double* x, std::uint64_t n, const Observations& obs, const Smoothing& s,
               std::int32_t deriv_order, double* out);

// out holds 4n doubles, row i = value and first three derivatives at x[i].
void eval_grid_all(const double* x, std::uint64_t n, const Observations& obs, const Smoothing& s,
                   double* out);

}  // namespace orvenna
