#pragma once
#include <cstdint>
#include <optional>

#include "kernel/lanes.hpp"
#include "kernel/moments.hpp"

namespace orvenna {

// How a point's moments are summed: batched_moments, or the reference
// accumulate_moments that it must match bit for bit.
using MomentsFn = KernelMoments (*)(const double* x_obs, const double* y_obs, std::int64_t lo,
                                    std::int64_t hi, double x, double bw);

// Moments at x, or nothing where the regression is undefined there: an empty
// truncation window, or a kernel sum at or below the smallest normal double.
// With truncation the window is used as found, whether x_obs is sorted or not.
std::optional<KernelMoments> defined_moments(double x, const double* x_obs, const double* y_obs,
                                             std::uint64_t n, double bw, bool use_truncation,
                                             double cutoff, MomentsFn sum = batched_moments);

// The regression (order 0) or one derivative at x; NaN where it is undefined.
double eval_point(double x, const double* x_obs, const double* y_obs, std::uint64_t n,
                  double bw, std::int32_t deriv_order, bool use_truncation, double cutoff,
                  MomentsFn sum = batched_moments);

}  // namespace orvenna
