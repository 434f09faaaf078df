#pragma once
// The evaluators with their parts chosen by the caller, for the native checks
// and the benchmarks: every variant gives the bits of the readable reference.
#include <cstdint>
#include <optional>

#include "kernel/lanes/lanes.hpp"
#include "kernel/leave_one_out.hpp"
#include "kernel/moments.hpp"
#include "kernel/observations.hpp"

namespace orvenna {

// How a point's moments are summed: batched_moments, a target's one-point
// pass, or the reference accumulate_moments that they must match bit for bit.
using MomentsFn = KernelMoments (*)(const Observations& obs, Window range, double x, double bw);

// Moments at x, or nothing where the regression is undefined there (eval_point's rule).
std::optional<KernelMoments> defined_moments(double x, const Observations& obs, const Smoothing& s,
                                             MomentsFn sum);

// eval_point with the given summation.
double eval_point_using(MomentsFn sum, double x, const Observations& obs, const Smoothing& s,
                        std::int32_t deriv_order);

// eval_grid and eval_grid_all with the given lane target; the product uses
// best_lane_target().
void eval_grid_using(const LaneTarget& target, const double* x, std::uint64_t n,
                     const Observations& obs, const Smoothing& s, std::int32_t deriv_order,
                     double* out);
void eval_grid_all_using(const LaneTarget& target, const double* x, std::uint64_t n,
                         const Observations& obs, const Smoothing& s, double* out);

// eval_grid_all over weighted observations: each kernel weight times the
// observation's weight (accumulate_weighted_moments); without weights, eval_grid_all.
void eval_grid_all_weighted_using(const LaneTarget& target, const double* x, std::uint64_t n,
                                  const WeightedObservations& obs, const Smoothing& s, double* out);

// The readable reference: eval_point's steps, one point and one observation at a time.
void eval_grid_reference(const double* x, std::uint64_t n, const Observations& obs,
                         const Smoothing& s, std::int32_t deriv_order, double* out);
void eval_grid_all_reference(const double* x, std::uint64_t n, const Observations& obs,
                             const Smoothing& s, double* out);

// leave_one_out_sum with the given lane target; the product uses best_lane_target().
LeaveOneOutSum leave_one_out_sum_using(const LaneTarget& target, const Observations& obs,
                                       const Smoothing& s, const std::int64_t* held_out,
                                       std::uint64_t count);

// The readable reference of a LaneOrder0Fn lane: the order-0 sums over `range`
// without index `skip`, one observation at a time with libm's exp.
OrderZeroSums order0_reference(const Observations& obs, Window range, std::int64_t skip, double x,
                               double bw);

// leave_one_out_sum's steps over order0_reference, one held-out point at a time.
LeaveOneOutSum leave_one_out_reference(const Observations& obs, const Smoothing& s,
                                       const std::int64_t* held_out, std::uint64_t count);

}  // namespace orvenna
