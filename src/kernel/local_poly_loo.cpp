/*
 * Scores a local-polynomial fit of degree 0..4 by leave-one-out: each held-out index i puts the
 * evaluation point at x_i, forms its window's power sums without observation i, predicts y_i and
 * adds w_i times the squared error, or counts the point undefined. The lane version gives each
 * lane one held-out point and builds its sums around the skipped index; the reference goes through
 * accumulate_power_sums one point at a time. The public entry first divides y by a power of two
 * and records it in scale.
 */
#include "kernel/local_poly_loo.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "kernel/interrupt.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/leave_one_out.hpp"
#include "kernel/moments.hpp"
#include "kernel/point_group.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

// The prediction of y_i from sums without observation i, or nothing where it
// is undefined: the local-constant criterion's rule for the kernel sum (not
// above kMinKernelSum, NaN included), then the system's own test. Degree 0
// is the local-constant prediction t_0 / s_0 itself.
std::optional<double> held_out_prediction(const PowerSums& m, std::int32_t degree, double bw) {
    // Written as !(s_0 > floor) so that a NaN kernel sum is undefined too.
    if (!(m.s[0] > kMinKernelSum)) return std::nullopt;
    // Degree 0 needs no system: the ratio of the y-weighted to the plain kernel sum.
    if (degree == 0) return m.t[0] / m.s[0];
    return defined_estimate(m, degree, 0, bw);
}

// Adds the held-out point's weighted squared error, or counts it undefined.
void add_held_out(WeightedLeaveOneOut& total, const WeightedObservations& obs, std::int64_t i,
                  const PowerSums& m, std::int32_t degree, double bw) {
    const std::optional<double> prediction = held_out_prediction(m, degree, bw);
    if (!prediction) {
        ++total.undefined;
        return;
    }
    // Without weights every observation counts 1, so weight becomes the number of defined points.
    const double w = obs.w == nullptr ? 1.0 : obs.w[i];
    const double error = obs.y[i] - *prediction;
    total.squared_errors += w * (error * error);
    total.weight += w;
}

Window held_out_window(const WeightedObservations& obs, const Smoothing& s, double x) {
    // The window rule of the reference grid pass, but with s as given.
    return s.use_truncation ? find_window(obs.x, obs.n, x, s.cutoff * s.bw) : full_window(obs.n);
}

}  // namespace

WeightedLeaveOneOut local_poly_leave_one_out_using(const LaneTarget& target,
                                                   const WeightedObservations& obs,
                                                   const Smoothing& s, std::int32_t degree,
                                                   const std::int64_t* held_out,
                                                   std::uint64_t count) {
    const PowerSumsShape shape = regression_shape(degree, s.bw);
    const int lanes = target.lanes;
    WeightedLeaveOneOut total{0.0, 0.0, 0};
    for (std::uint64_t first = 0; first < count; first += lanes) {
        // Lanes this group uses: count = 10 with 4 lanes gives 4, 4 and 2.
        const int used = static_cast<int>(std::min<std::uint64_t>(lanes, count - first));
        double x[kMaxLanes];
        std::int64_t skip[kMaxLanes];
        for (int j = 0; j < lanes; ++j) {
            skip[j] = j < used ? held_out[first + j] : -1;
            // Unused lanes skip nothing (-1) and sit at the first held-out point's x, a real
            // abscissa; their sums are never read.
            x[j] = obs.x[j < used ? skip[j] : skip[0]];
        }
        const PointGroup g = point_group(x, 0, used, lanes, obs.x, obs.n, s);
        count_work(static_cast<std::uint64_t>(used));  // the window searches
        PowerSums m[kMaxLanes];
        // The held-out observation is never added: subtracting its terms
        // afterwards would cancel every digit where it has no close neighbours.
        sum_group(g, lanes, true, [&](Window span, bool masked) {
            target.power_sums(obs, shape, g.x, g.windows, skip, span, masked, m);
        }, [&](int j) {
            const Window& w = g.windows[j];
            // The window split around the skipped index: window 3..7 with i = 5 gives 3..4 and
            // 6..7; i = -1 gives an empty first range (hi = -2) and the whole window second.
            add_power_sums(m[j], obs, {w.lo, std::min(w.hi, skip[j] - 1)}, g.x[j], shape);
            add_power_sums(m[j], obs, {std::max(w.lo, skip[j] + 1), w.hi}, g.x[j], shape);
        });
        for (int j = 0; j < used; ++j) add_held_out(total, obs, skip[j], m[j], degree, s.bw);
    }
    return total;
}

WeightedLeaveOneOut local_poly_leave_one_out_reference(const WeightedObservations& obs,
                                                       const Smoothing& s, std::int32_t degree,
                                                       const std::int64_t* held_out,
                                                       std::uint64_t count) {
    const PowerSumsShape shape = regression_shape(degree, s.bw);
    WeightedLeaveOneOut total{0.0, 0.0, 0};
    for (std::uint64_t p = 0; p < count; ++p) {
        const std::int64_t i = held_out[p];
        const Window w = held_out_window(obs, s, obs.x[i]);
        const PowerSums m = accumulate_power_sums(obs, w, i, obs.x[i], shape);
        add_held_out(total, obs, i, m, degree, s.bw);
    }
    return total;
}

WeightedLeaveOneOut local_poly_leave_one_out(const WeightedObservations& obs, const Smoothing& s,
                                             std::int32_t degree, const std::int64_t* held_out,
                                             std::uint64_t count) {
    const LaneTarget& target = best_lane_target();
    const int k = y_scale_exponent(obs.y, obs.n);
    // k = 0: y is used as given, with no copy.
    if (k == 0) return local_poly_leave_one_out_using(target, obs, s, degree, held_out, count);
    std::vector<double> y(obs.n);
    // ldexp divides by 2^k by changing only the exponent of normal values, so the scaled y keep
    // their digits.
    for (std::uint64_t i = 0; i < obs.n; ++i) y[i] = std::ldexp(obs.y[i], -k);
    const WeightedObservations scaled{obs.x, y.data(), obs.w, obs.n};
    WeightedLeaveOneOut total =
        local_poly_leave_one_out_using(target, scaled, s, degree, held_out, count);
    // squared_errors is in units of scale^2 = 2^(2k); weight is unchanged, since w is not scaled.
    total.scale = std::ldexp(1.0, k);
    return total;
}

}  // namespace orvenna
