#pragma once
#include <cstdint>

#include "kernel/observations.hpp"

namespace orvenna {

// The leave-one-out least-squares criterion of the local-constant Gaussian
// smoother, summed over a set of held-out observations.
struct LeaveOneOutSum {
    // The sum of ((y_i - m_{-i}(x_i)) / scale)^2 over the defined points.
    double squared_errors;
    std::uint64_t undefined;  // held-out points whose prediction is undefined
    // A power of two: 1 where the largest |y_i| lies within [2^-256, 2^256],
    // so that ordinary data keep their bits; otherwise 2^ilogb(max |y_i|). y is
    // divided by it before the pass (exactly, being a power of two), so that
    // the scale of y alone makes no sum or square overflow or underflow: y * 2^k
    // gives the criterion of y in units of scale^2, bit for bit, whatever k
    // (but for terms that underflow in one of the two).
    double scale;
};

// For each index i in `held_out`, predicts y_i from every other observation
// (the kernel-weighted mean with i left out of both sums, inside the
// truncation window around x_i when truncation is on) and adds the squared
// error. obs.x must be ascending for the window to be meaningful. Indices must
// be below obs.n; the caller checks them. Interruptible (kernel/interrupt.hpp).
LeaveOneOutSum leave_one_out_sum(const Observations& obs, const Smoothing& s,
                                 const std::int64_t* held_out, std::uint64_t count);

// The exponent k of the scale 2^k that y is divided by before a leave-one-out
// pass (LeaveOneOutSum::scale): 0 where max |y_i| lies within [2^-256, 2^256]
// (or is 0 or infinite), otherwise ilogb(max |y_i|). NaN never counts as the
// largest. Every leave-one-out criterion of the package follows this rule.
int y_scale_exponent(const double* y, std::uint64_t n);

}  // namespace orvenna
