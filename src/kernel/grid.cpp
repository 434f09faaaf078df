#include "kernel/grid.hpp"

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

// Moments of a group's lanes; only the lanes that group_moments computes are
// ever read, so they start unset (a lane pass runs this for every group).
union GroupMoments {
    GroupMoments() {}
    KernelMoments lane[kMaxLanes];
};

// The moments of every point of the group with a non-empty window, each with
// the bits of accumulate_weighted_moments over that window (of
// accumulate_moments without weights).
void group_moments(const LaneTarget& target, const PointGroup& g, const WeightedObservations& obs,
                   double bw, KernelMoments* out) {
    sum_group(g, target.lanes, false, [&](Window span, bool masked) {
        target.weighted_moments(obs, bw, g.x, g.windows, span, masked, out);
    }, [&](int j) {
        out[j] = obs.w == nullptr ? target.point_moments(obs.unweighted(), g.windows[j], g.x[j], bw)
                                  : batched_weighted_moments(obs, g.windows[j], g.x[j], bw);
    });
}

// Calls store(i, moments) for every defined point and undefined(i) for the
// others, in ascending order of i, deciding definedness exactly as eval_point.
template <class Store, class Undefined>
void for_each_point(const LaneTarget& target, const double* x, std::uint64_t n,
                    const WeightedObservations& obs, const Smoothing& s, Store store,
                    Undefined undefined) {
    const Smoothing grid = grid_smoothing(obs.unweighted(), s);
    const int lanes = target.lanes;
    Window previous{0, -1};  // truncation runs on strictly increasing x_obs only
    for (std::uint64_t first = 0; first < n; first += lanes) {
        const PointGroup g = point_group(x, first, n, lanes, obs.x, obs.n, grid, &previous);
        count_work(static_cast<std::uint64_t>(g.count));  // the window searches
        GroupMoments m;
        group_moments(target, g, obs, grid.bw, m.lane);
        for (int j = 0; j < g.count; ++j) {
            // A NaN kernel sum passes on purpose: the formulas turn it into NaN.
            if (g.windows[j].empty() || m.lane[j].B0 <= kMinKernelSum) {
                undefined(first + j);
            } else {
                store(first + j, m.lane[j]);
            }
        }
    }
}

}  // namespace

void eval_grid_using(const LaneTarget& target, const double* x, std::uint64_t n,
                     const Observations& obs, const Smoothing& s, std::int32_t deriv_order,
                     double* out) {
    const auto store = [&](std::uint64_t i, const KernelMoments& m) {
        out[i] = regression_derivative(deriv_order, m);
    };
    const auto undefined = [&](std::uint64_t i) { out[i] = kNan; };
    for_each_point(target, x, n, {obs.x, obs.y, nullptr, obs.n}, s, store, undefined);
}

void eval_grid_all_weighted_using(const LaneTarget& target, const double* x, std::uint64_t n,
                                  const WeightedObservations& obs, const Smoothing& s,
                                  double* out) {
    const auto store = [&](std::uint64_t i, const KernelMoments& m) {
        store_row(out + 4 * i, regression_all(m));
    };
    const auto undefined = [&](std::uint64_t i) { store_undefined_row(out + 4 * i); };
    for_each_point(target, x, n, obs, s, store, undefined);
}

void eval_grid_all_using(const LaneTarget& target, const double* x, std::uint64_t n,
                         const Observations& obs, const Smoothing& s, double* out) {
    eval_grid_all_weighted_using(target, x, n, {obs.x, obs.y, nullptr, obs.n}, s, out);
}

void eval_grid(const double* x, std::uint64_t n, const Observations& obs, const Smoothing& s,
               std::int32_t deriv_order, double* out) {
    eval_grid_using(best_lane_target(), x, n, obs, s, deriv_order, out);
}

void eval_grid_all(const double* x, std::uint64_t n, const Observations& obs, const Smoothing& s,
                   double* out) {
    eval_grid_all_using(best_lane_target(), x, n, obs, s, out);
}

}  // namespace orvenna
