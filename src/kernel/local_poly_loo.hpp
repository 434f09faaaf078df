#pragma once
#include <cstdint>

#include "kernel/local_poly.hpp"
#include "kernel/observations.hpp"

namespace orvenna {

struct LaneTarget;

// The weighted leave-one-out criterion of a local-polynomial fit of order 0,
// summed over a set of held-out observations.
struct WeightedLeaveOneOut {
    double squared_errors;    // sum of w_i (y_i - m_{-i}(x_i))^2 over the defined points
    double weight;            // sum of w_i over the defined points
    std::uint64_t undefined;  // held-out points whose prediction is undefined
    // The power of two y was divided by first, as for the local-constant
    // criterion (leave_one_out.hpp): squared_errors is in units of scale^2.
    double scale = 1.0;
};

// For each index i in `held_out`, the estimate of order 0 at x_i of degree
// 0..4 from the sums without observation i (never added, rather than added
// and subtracted), inside the truncation window around x_i when truncation is
// on. A prediction is undefined where its kernel sum is not above
// kMinKernelSum (NaN included, as for the local-constant criterion) or its
// system is singular. obs.x must be ascending for the window to be
// meaningful; indices must be below obs.n (the caller checks them). y is
// divided by its scale first (y_scale_exponent), so that no square overflows.
WeightedLeaveOneOut local_poly_leave_one_out(const WeightedObservations& obs, const Smoothing& s,
                                             std::int32_t degree, const std::int64_t* held_out,
                                             std::uint64_t count);

// The same with the given lane target, and its reference: one held-out point
// and one observation at a time.
WeightedLeaveOneOut local_poly_leave_one_out_using(const LaneTarget& target,
                                                   const WeightedObservations& obs,
                                                   const Smoothing& s, std::int32_t degree,
                                                   const std::int64_t* held_out,
                                                   std::uint64_t count);
WeightedLeaveOneOut local_poly_leave_one_out_reference(const WeightedObservations& obs,
                                                       const Smoothing& s, std::int32_t degree,
                                                       const std::int64_t* held_out,
                                                       std::uint64_t count);

}  // namespace orvenna
