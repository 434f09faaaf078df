#pragma once
// Consecutive evaluation points taken a lane target's width at a time, with
// their windows: how every grid evaluator and leave-one-out pass feeds a lane
// pass.
#include <algorithm>
#include <cstdint>

#include "kernel/lanes/lanes.hpp"
#include "kernel/observations.hpp"
#include "kernel/window.hpp"

namespace orvenna {

// Up to kMaxLanes consecutive points evaluated in one lane pass. Lanes past
// `count` are padding: the group's first point with an empty window, so that
// they cost what a real lane costs, and their sums are never read.
struct PointGroup {
    int count;
    double x[kMaxLanes];
    Window windows[kMaxLanes];
};

// The points x[first..first + lanes) that exist, each with its window (the
// whole of x_obs without truncation). With `previous` (for callers that
// truncate on strictly increasing x_obs only, as the grids do), each window
// is searched for from the one before it, *previous for the first, and
// *previous is left at the group's last: a grid's points mostly come in order.
inline PointGroup point_group(const double* x, std::uint64_t first, std::uint64_t n, int lanes,
                              const double* x_obs, std::uint64_t n_obs, const Smoothing& s,
                              Window* previous = nullptr) {
    const auto window = [&](double center) {
        const double half_width = s.cutoff * s.bw;
        if (!s.use_truncation) return full_window(n_obs);
        if (previous == nullptr) return find_window(x_obs, n_obs, center, half_width);
        *previous = find_window_near(x_obs, n_obs, center, half_width, *previous);
        return *previous;
    };
    PointGroup g;
    g.count = static_cast<int>(std::min<std::uint64_t>(lanes, n - first));
    for (int j = 0; j < lanes; ++j) {
        if (j >= g.count) {
            g.x[j] = g.x[0];
            g.windows[j] = Window{0, -1};
            continue;
        }
        g.x[j] = x[first + j];
        g.windows[j] = window(g.x[j]);
    }
    return g;
}

// The pass needs masks only when some lane's window is not the whole span;
// lanes with an empty window are undefined and their sums are never read.
inline bool needs_masks(const PointGroup& g, const Window& span) {
    for (int j = 0; j < g.count; ++j) {
        const Window& w = g.windows[j];
        if (!w.empty() && (w.lo != span.lo || w.hi != span.hi)) return true;
    }
    return false;
}

// The sums of every point of the group with a non-empty window: one lane
// pass, lane_pass(span, masked), where that serves the group (every window
// the span, or enough overlap), otherwise one_point(j) for each such point.
// `masked` forces the masks (a pass that skips an index needs them).
template <class LanePass, class OnePoint>
void sum_group(const PointGroup& g, int lanes, bool masked, LanePass lane_pass,
               OnePoint one_point) {
    const Window span = span_of(g.windows, g.count);
    if (span.empty()) return;
    masked = masked || needs_masks(g, span);
    if (!masked || lane_pass_pays_off(g.windows, g.count, span, lanes)) {
        lane_pass(span, masked);
        return;
    }
    for (int j = 0; j < g.count; ++j) {
        if (!g.windows[j].empty()) one_point(j);
    }
}

}  // namespace orvenna
