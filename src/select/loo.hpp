#pragma once
#include <cstdint>

#include "kernel/observations.hpp"

namespace orvenna {

// The leave-one-out least-squares criterion of the local-constant Gaussian
// smoother, summed over a set of held-out observations.
struct LeaveOneOutSum {
    double squared_errors;   // sum of (y_i - m_{-i}(x_i))^2 over the defined points
    std::uint64_t undefined; // held-out points whose prediction is undefined
};

// For each index i in `held_out`, predicts y_i from every other observation
// (the kernel-weighted mean with i left out of both sums, inside the
// truncation window around x_i when truncation is on) and adds the squared
// error. obs.x must be ascending for the window to be meaningful. Indices must
// be below obs.n; the caller checks them.
LeaveOneOutSum leave_one_out_sum(const Observations& obs, const Smoothing& s,
                                 const std::int64_t* held_out, std::uint64_t count);

}  // namespace orvenna
