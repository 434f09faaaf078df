#pragma once
#include <cstdint>

#include "kernel/lanes.hpp"

namespace orvenna {

// Evaluation over an array of points, written into a caller-owned buffer.
// Truncation is used only when x_obs is strictly increasing (tested once);
// otherwise every point sums over all observations. Undefined points are NaN.

// out holds n doubles: the regression or its derivative of deriv_order at x[i].
void eval_grid(const double* x, std::uint64_t n, const double* x_obs, const double* y_obs,
               std::uint64_t n_obs, double bw, std::int32_t deriv_order, bool use_truncation,
               double cutoff, double* out);

// out holds 4n doubles, row i = value and first three derivatives at x[i].
void eval_grid_all(const double* x, std::uint64_t n, const double* x_obs, const double* y_obs,
                   std::uint64_t n_obs, double bw, bool use_truncation, double cutoff,
                   double* out);

// The same two evaluations with a given lane variant; eval_grid and
// eval_grid_all use the widest one the processor runs. Every variant gives
// the bits of the one-point-at-a-time reference below.
void eval_grid_using(const LaneKernel& kernel, const double* x, std::uint64_t n,
                     const double* x_obs, const double* y_obs, std::uint64_t n_obs, double bw,
                     std::int32_t deriv_order, bool use_truncation, double cutoff, double* out);
void eval_grid_all_using(const LaneKernel& kernel, const double* x, std::uint64_t n,
                         const double* x_obs, const double* y_obs, std::uint64_t n_obs,
                         double bw, bool use_truncation, double cutoff, double* out);

// The readable reference: eval_point's steps, one point and one observation at a time.
void eval_grid_reference(const double* x, std::uint64_t n, const double* x_obs,
                         const double* y_obs, std::uint64_t n_obs, double bw,
                         std::int32_t deriv_order, bool use_truncation, double cutoff,
                         double* out);
void eval_grid_all_reference(const double* x, std::uint64_t n, const double* x_obs,
                             const double* y_obs, std::uint64_t n_obs, double bw,
                             bool use_truncation, double cutoff, double* out);

}  // namespace orvenna
