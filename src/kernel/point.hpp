#pragma once
#include <cstdint>
#include <optional>

#include "kernel/moments.hpp"

namespace orvenna {

// Moments at x, or nothing where the regression is undefined there: an empty
// truncation window, or a kernel sum at or below the smallest normal double.
// With truncation the window is used as found, whether x_obs is sorted or not.
std::optional<KernelMoments> defined_moments(double x, const double* x_obs, const double* y_obs,
                                             std::uint64_t n, double bw, bool use_truncation,
                                             double cutoff);

// The regression (order 0) or one derivative at x; NaN where it is undefined.
double eval_point(double x, const double* x_obs, const double* y_obs, std::uint64_t n,
                  double bw, std::int32_t deriv_order, bool use_truncation, double cutoff);

}  // namespace orvenna
