#pragma once
#include <cstdint>

#include "kernel/observations.hpp"

namespace orvenna {

// The regression (order 0) or one derivative at x; NaN where it is undefined:
// an empty truncation window, or a kernel sum at or below the smallest normal
// double. With truncation the window is used as found, whether obs.x is
// sorted or not.
double eval_point(double x, const Observations& obs, const Smoothing& s, std::int32_t deriv_order);

}  // namespace orvenna
