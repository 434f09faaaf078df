#include "kernel/grid.hpp"

#include <algorithm>
#include <limits>

#include "kernel/grid_rules.hpp"
#include "kernel/interrupt.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/variants.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Up to kMaxLanes consecutive points evaluated in one lane pass. Lanes past
// `count` are padding: the group's first point with an empty window, so that
// they cost what a real lane costs, and their sums are never read.
struct PointGroup {
    int count;
    double x[kMaxLanes];
    Window windows[kMaxLanes];
};

// Moments of a group's lanes; only the lanes that group_moments computes are
// ever read, so they start unset (a lane pass runs this for every group).
union GroupMoments {
    GroupMoments() {}
    KernelMoments lane[kMaxLanes];
};

// The pass needs masks only when some lane's window is not the whole span;
// lanes with an empty window are undefined and their sums are never read.
bool needs_masks(const PointGroup& g, const Window& span) {
    for (int j = 0; j < g.count; ++j) {
        const Window& w = g.windows[j];
        if (!w.empty() && (w.lo != span.lo || w.hi != span.hi)) return true;
    }
    return false;
}

// The moments of every point of the group with a non-empty window, each with
// the bits of accumulate_moments over that window.
void group_moments(const LaneTarget& target, const PointGroup& g, const Observations& obs,
                   double bw, KernelMoments* out) {
    const Window span = span_of(g.windows, g.count);
    if (span.empty()) return;
    const bool masked = needs_masks(g, span);
    if (!masked || lane_pass_pays_off(g.windows, g.count, span, target.lanes)) {
        target.moments(obs, bw, g.x, g.windows, span, masked, out);
        return;
    }
    for (int j = 0; j < g.count; ++j) {
        const Window& w = g.windows[j];
        if (!w.empty()) out[j] = target.point_moments(obs, w, g.x[j], bw);
    }
}

// Calls store(i, moments) for every defined point and undefined(i) for the
// others, in ascending order of i, deciding definedness exactly as eval_point.
template <class Store, class Undefined>
void for_each_point(const LaneTarget& target, const double* x, std::uint64_t n,
                    const Observations& obs, const Smoothing& s, Store store, Undefined undefined) {
    const Smoothing grid = grid_smoothing(obs, s);
    const int lanes = target.lanes;
    for (std::uint64_t first = 0; first < n; first += lanes) {
        PointGroup g;
        g.count = static_cast<int>(std::min<std::uint64_t>(lanes, n - first));
        for (int j = 0; j < lanes; ++j) {
            if (j >= g.count) {
                g.x[j] = g.x[0];
                g.windows[j] = Window{0, -1};
                continue;
            }
            g.x[j] = x[first + j];
            g.windows[j] = grid.use_truncation
                               ? find_window(obs.x, obs.n, g.x[j], grid.cutoff * grid.bw)
                               : full_window(obs.n);
        }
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
    for_each_point(target, x, n, obs, s, store, undefined);
}

void eval_grid_all_using(const LaneTarget& target, const double* x, std::uint64_t n,
                         const Observations& obs, const Smoothing& s, double* out) {
    const auto store = [&](std::uint64_t i, const KernelMoments& m) {
        store_row(out + 4 * i, regression_all(m));
    };
    const auto undefined = [&](std::uint64_t i) { store_undefined_row(out + 4 * i); };
    for_each_point(target, x, n, obs, s, store, undefined);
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
