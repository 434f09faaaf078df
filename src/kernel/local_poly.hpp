#pragma once
// Local-polynomial Gaussian-kernel regression with observation weights.
//
// At a point x with bandwidth h, observation i has the offset d_i = x_i - x,
// the kernel weight k_i = c * exp(((-0.5 * d_i) * d_i) * (1/h^2)) with
// c = 1/(h sqrt(2 pi)) (the Nadaraya-Watson weight, bit for bit) and the
// scaled offset t_i = d_i * (1/h), 1/h rounded once per call. The power sums
//     s_k = sum_i (k_i * w_i) t_i^k,          k = 0..2p,
//     t_k = sum_i (y_i * (k_i * w_i)) t_i^k,  k = 0..p,
// run in ascending index order, each power formed by multiplying the previous
// term by t_i. The degree-p fit solves the Hankel system [s_{j+k}] g = [t_k]
// and estimates the derivative of order nu <= p as nu! g_nu / h^nu.
// Degree 0 is the weighted Nadaraya-Watson estimate with its analytic
// derivatives (moments.hpp's formulas on weighted sums), and kAutoDegree
// estimates order nu from degree nu + 1, nu = 0..3, from one set of sums.
#include <cstdint>
#include <optional>

#include "kernel/curve.hpp"
#include "kernel/moments.hpp"
#include "kernel/observations.hpp"
#include "kernel/window.hpp"

namespace orvenna {

struct LaneTarget;

inline constexpr std::int32_t kAutoDegree = -1;
inline constexpr std::int32_t kMaxDegree = 4;
inline constexpr int kMaxPower = 2 * kMaxDegree;
// The highest order kAutoDegree estimates (from degree kMaxDegree).
inline constexpr std::int32_t kAutoOrders = kMaxDegree;

// A degree-p system counts as singular where a pivot d_j of its LDL^T
// factorisation is not above this fraction of its diagonal entry a_jj:
// d_j / a_jj is the share of t^j's weighted norm that the lower powers do not
// explain, so the test flags windows with fewer than p + 1 distinct abscissae
// and the ill-conditioned fits of points far outside the data alike.
inline constexpr double kPivotFloor = 1e-10;

// The sums of one point; the ones a shape does not ask for stay +0.0.
struct PowerSums {
    double s[kMaxPower + 1] = {};
    double t[kMaxDegree + 1] = {};
};

// Which power sums a pass forms, and the constant that scales every kernel
// weight: s_k for k < powers and t_k for k < y_powers. The supported shapes
// are (2p + 1, p + 1), for the regression of degree p = 0..4, and (2q + 1, 0),
// for kernel sums up to the power 2q.
struct PowerSumsShape {
    double bw;
    double constant;
    int powers;
    int y_powers;
};

// The sums that degree p (0..4) solves with, scaled by c; kAutoDegree uses degree 4's.
PowerSumsShape regression_shape(std::int32_t degree, double bw);

// The sums s_0..s_kmax (kmax <= kMaxPower) with the constant 1, and as many
// more as make the count odd.
PowerSumsShape kernel_sums_shape(int kmax, double bw);

// The readable reference: the sums over `range` (empty: zeros) without the
// index skip (-1: none), one observation at a time with libm's exp. Indices
// are not checked.
PowerSums accumulate_power_sums(const WeightedObservations& obs, Window range, std::int64_t skip,
                                double x, const PowerSumsShape& shape);

// Adds the terms of `range` to `sums` with the bits of accumulate_power_sums:
// the exps of a batch at once (the best lane target's exp), then the terms
// one observation after the other.
void add_power_sums(PowerSums& sums, const WeightedObservations& obs, Window range, double x,
                    const PowerSumsShape& shape);

// The eight sums of moments.hpp with each kernel weight multiplied by w_i
// before its derivatives are formed; with weights of 1 they are the
// unweighted sums. The reference, and the one-point pass with its bits.
KernelMoments accumulate_weighted_moments(const WeightedObservations& obs, Window range, double x,
                                          double bw);
KernelMoments batched_weighted_moments(const WeightedObservations& obs, Window range, double x,
                                       double bw);

// Columns of a row of estimates: orders 0..3 for degree 0 and kAutoDegree,
// orders 0..p for degree p.
int estimate_columns(std::int32_t degree);

// The estimates of a row (degree 1..4 or kAutoDegree) from a point's sums;
// NaN for every order whose system is undefined: a kernel sum s_0 at or
// below kMinKernelSum, or a pivot at or below kPivotFloor of its diagonal.
void local_poly_row(const PowerSums& m, std::int32_t degree, double bw, double* row);

// One order (0..p; 0..3 for kAutoDegree) of such a row, or nothing where it
// is undefined or the degree estimates no such order.
std::optional<double> defined_estimate(const PowerSums& m, std::int32_t degree, std::int32_t order,
                                       double bw);

// The same with NaN where it is undefined.
double local_poly_estimate(const PowerSums& m, std::int32_t degree, std::int32_t order, double bw);

// The estimate of one order at x; NaN where it is undefined (an empty window
// too) or the degree estimates no such order. With truncation the window is
// used as found, as eval_point does. Degree 0 is the local-constant estimate,
// whose orders beyond 2 are the third derivative (regression_derivative);
// without weights it is eval_point itself.
double local_poly_point(double x, const WeightedObservations& obs, const Smoothing& s,
                        std::int32_t degree, std::int32_t order);

// A local polynomial as the searches see it (curve.hpp): local_poly_point of
// its degree. With kAutoDegree the searches' slope comes from the local
// quadratic and their curvature from the local cubic; a degree below an
// order asked for gives NaN there.
struct LocalPolyEstimator {
    WeightedObservations obs;
    Smoothing s;
    std::int32_t degree;
};

Curve local_poly_curve(const LocalPolyEstimator& estimator);

// Rows of estimate_columns(degree) values at the n points x, into out.
// Truncation applies only where obs.x is strictly increasing, as for
// eval_grid; degree 0 without weights is eval_grid_all itself.
void local_poly_grid(const double* x, std::uint64_t n, const WeightedObservations& obs,
                     const Smoothing& s, std::int32_t degree, double* out);

// Rows of kmax + 1 sums sum_i w_i exp(gaussian exponent) t_i^k at the n
// points x (obs.y is not read); zeros for an empty window.
void kernel_sums_grid(const double* x, std::uint64_t n, const WeightedObservations& obs,
                      const Smoothing& s, int kmax, double* out);

// local_poly_grid and kernel_sums_grid with the given lane target, and their
// references: the same steps, one point and one observation at a time.
void local_poly_grid_using(const LaneTarget& target, const double* x, std::uint64_t n,
                           const WeightedObservations& obs, const Smoothing& s, std::int32_t degree,
                           double* out);
void local_poly_grid_reference(const double* x, std::uint64_t n, const WeightedObservations& obs,
                               const Smoothing& s, std::int32_t degree, double* out);
void kernel_sums_grid_using(const LaneTarget& target, const double* x, std::uint64_t n,
                            const WeightedObservations& obs, const Smoothing& s, int kmax,
                            double* out);
void kernel_sums_grid_reference(const double* x, std::uint64_t n, const WeightedObservations& obs,
                                const Smoothing& s, int kmax, double* out);

}  // namespace orvenna
