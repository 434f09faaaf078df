// Local polynomials and kernel sums at many points: consecutive points in
// the lanes of one pass over their windows, as the grid evaluators of
// grid.cpp take them.
#include <algorithm>
#include <limits>

#include "kernel/grid_rules.hpp"
#include "kernel/interrupt.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/local_poly.hpp"
#include "kernel/point_group.hpp"
#include "kernel/variants.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Calls row(i, sums) for every point in ascending order of i, with nullptr
// for the sums of a point whose window is empty.
template <class Row>
void for_each_point_sums(const LaneTarget& target, const double* x, std::uint64_t n,
                         const WeightedObservations& obs, const Smoothing& s,
                         const PowerSumsShape& shape, Row row) {
    // The windows come from settings formed for the observations without their weights, so the
    // weights never change which observations a point's window holds.
    const Smoothing grid = grid_smoothing(obs.unweighted(), s);
    const int lanes = target.lanes;
    // Passed to every point_group call, so it carries from one group to the next; {0, -1} is the
    // empty window that starts the pass.
    Window previous{0, -1};  // truncation runs on strictly increasing x_obs only
    // Points go in groups of up to `lanes` consecutive indices, e.g. n = 10 with 4 lanes gives
    // groups of 4, 4 and 2 points.
    for (std::uint64_t first = 0; first < n; first += lanes) {
        const PointGroup g = point_group(x, first, n, lanes, obs.x, obs.n, grid, &previous);
        count_work(static_cast<std::uint64_t>(g.count));  // the window searches
        // Default-initialised to +0.0, so the sums the shape does not ask for stay zero and the
        // passes only add.
        PowerSums m[kMaxLanes];
        // false and the nullptr skip list: nothing is held out here. Spans go to the lane pass and
        // single points to add_power_sums, which forms the same operations in the same grouping.
        sum_group(g, lanes, false, [&](Window span, bool masked) {
            target.power_sums(obs, shape, g.x, g.windows, nullptr, span, masked, m);
        }, [&](int j) { add_power_sums(m[j], obs, g.windows[j], g.x[j], shape); });
        for (int j = 0; j < g.count; ++j) row(first + j, g.windows[j].empty() ? nullptr : &m[j]);
    }
}

// The same steps one point and one observation at a time.
template <class Row>
void for_each_point_sums_reference(const double* x, std::uint64_t n,
                                   const WeightedObservations& obs, const Smoothing& s,
                                   const PowerSumsShape& shape, Row row) {
    const Smoothing grid = grid_smoothing(obs.unweighted(), s);
    for (std::uint64_t i = 0; i < n; ++i) {
        const Window w = grid.use_truncation
                             ? find_window(obs.x, obs.n, x[i], grid.cutoff * grid.bw)
                             : full_window(obs.n);
        // -1: no observation is left out.
        const PowerSums m = accumulate_power_sums(obs, w, -1, x[i], shape);
        row(i, w.empty() ? nullptr : &m);
    }
}

// Writes the estimates of the rows of out, NaN for an empty window.
auto estimate_rows(std::int32_t degree, double bw, double* out) {
    const int columns = estimate_columns(degree);
    // Captures out, degree and bw by value, so the returned callable stays valid after this
    // function returns. Row i starts at i * columns, e.g. degree 2 has 3 columns and point 5
    // writes out[15..17].
    return [=](std::uint64_t i, const PowerSums* m) {
        double* row = out + i * columns;
        if (m == nullptr) {
            std::fill(row, row + columns, kNan);
        } else {
            // local_poly_row itself writes NaN for the orders whose system is undefined.
            local_poly_row(*m, degree, bw, row);
        }
    };
}

// Writes s_0..s_kmax into the rows of out, zeros for an empty window.
auto kernel_sum_rows(int kmax, double* out) {
    return [=](std::uint64_t i, const PowerSums* m) {
        // Rows are kmax + 1 wide even where the shape forms more sums: kmax = 3 forms s_0..s_4 to
        // make the count odd, and s_4 is dropped.
        double* row = out + i * (kmax + 1);
        // An empty window gives zeros, the value of a sum over nothing, unlike the NaN of
        // estimate_rows.
        for (int k = 0; k <= kmax; ++k) row[k] = m == nullptr ? 0.0 : m->s[k];
    };
}

}  // namespace

void local_poly_grid_using(const LaneTarget& target, const double* x, std::uint64_t n,
                           const WeightedObservations& obs, const Smoothing& s, std::int32_t degree,
                           double* out) {
    // Degree 0 takes the weighted local-constant evaluator with its analytic derivatives, 4
    // columns per point, instead of the power sums.
    if (degree == 0) {
        eval_grid_all_weighted_using(target, x, n, obs, s, out);
        return;
    }
    for_each_point_sums(target, x, n, obs, s, regression_shape(degree, s.bw),
                        estimate_rows(degree, s.bw, out));
}

void local_poly_grid_reference(const double* x, std::uint64_t n, const WeightedObservations& obs,
                               const Smoothing& s, std::int32_t degree, double* out) {
    if (degree != 0) {
        for_each_point_sums_reference(x, n, obs, s, regression_shape(degree, s.bw),
                                      estimate_rows(degree, s.bw, out));
        return;
    }
    // Degree 0's reference forms the eight weighted moments, then the local-constant estimate and
    // its derivatives in rows of 4.
    const Smoothing grid = grid_smoothing(obs.unweighted(), s);
    for (std::uint64_t i = 0; i < n; ++i) {
        const Window w = grid.use_truncation
                             ? find_window(obs.x, obs.n, x[i], grid.cutoff * grid.bw)
                             : full_window(obs.n);
        const KernelMoments m = accumulate_weighted_moments(obs, w, x[i], grid.bw);
        // An empty window is tested first; otherwise a kernel sum at or below kMinKernelSum leaves
        // every column undefined.
        if (w.empty() || m.B0 <= kMinKernelSum) {
            store_undefined_row(out + 4 * i);
        } else {
            store_row(out + 4 * i, regression_all(m));
        }
    }
}

void local_poly_grid(const double* x, std::uint64_t n, const WeightedObservations& obs,
                     const Smoothing& s, std::int32_t degree, double* out) {
    local_poly_grid_using(best_lane_target(), x, n, obs, s, degree, out);
}

void kernel_sums_grid_using(const LaneTarget& target, const double* x, std::uint64_t n,
                            const WeightedObservations& obs, const Smoothing& s, int kmax,
                            double* out) {
    for_each_point_sums(target, x, n, obs, s, kernel_sums_shape(kmax, s.bw),
                        kernel_sum_rows(kmax, out));
}

void kernel_sums_grid_reference(const double* x, std::uint64_t n, const WeightedObservations& obs,
                                const Smoothing& s, int kmax, double* out) {
    for_each_point_sums_reference(x, n, obs, s, kernel_sums_shape(kmax, s.bw),
                                  kernel_sum_rows(kmax, out));
}

void kernel_sums_grid(const double* x, std::uint64_t n, const WeightedObservations& obs,
                      const Smoothing& s, int kmax, double* out) {
    kernel_sums_grid_using(best_lane_target(), x, n, obs, s, kmax, out);
}

}  // namespace orvenna
