#include "kernel/grid.hpp"

#include <algorithm>
#include <limits>

#include "kernel/grid_rows.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Up to kMaxLanes consecutive points evaluated in one lane pass. Lanes past
// `count` are padding: an empty window, their sums never read.
struct PointGroup {
    int count = 0;
    double x[kMaxLanes] = {};
    Window windows[kMaxLanes] = {};
};

std::int64_t window_length(const Window& w) { return w.empty() ? 0 : w.hi - w.lo + 1; }

// The smallest range holding every non-empty window of the group.
Window span_of(const PointGroup& g) {
    Window span{std::numeric_limits<std::int64_t>::max(), -1};
    for (int j = 0; j < g.count; ++j) {
        if (g.windows[j].empty()) continue;
        span.lo = std::min(span.lo, g.windows[j].lo);
        span.hi = std::max(span.hi, g.windows[j].hi);
    }
    return span;
}

// The pass needs masks only when some lane's window is not the whole span;
// lanes with an empty window are undefined and their sums are never read.
bool needs_masks(const PointGroup& g, const Window& span) {
    for (int j = 0; j < g.count; ++j) {
        const Window& w = g.windows[j];
        if (!w.empty() && (w.lo != span.lo || w.hi != span.hi)) return true;
    }
    return false;
}

// A lane pass costs one exp per lane per observation of the span; when the
// windows overlap too little (points far apart, unsorted x), separate passes
// per point cost fewer.
bool lanes_pay_off(const PointGroup& g, const Window& span, int lanes) {
    std::int64_t own = 0;
    for (int j = 0; j < g.count; ++j) own += window_length(g.windows[j]);
    return window_length(span) * lanes <= own + own / 4;
}

// The moments of every point of the group with a non-empty window, each with
// the bits of accumulate_moments over that window.
void group_moments(const LaneKernel& kernel, const PointGroup& g, const double* x_obs,
                   const double* y_obs, double bw, KernelMoments* out) {
    const Window span = span_of(g);
    if (span.empty()) return;
    const bool masked = needs_masks(g, span);
    if (!masked || lanes_pay_off(g, span, kernel.lanes)) {
        kernel.moments(x_obs, y_obs, bw, g.x, g.windows, span, masked, out);
        return;
    }
    for (int j = 0; j < g.count; ++j) {
        const Window& w = g.windows[j];
        if (!w.empty()) kernel.point_moments(x_obs, y_obs, w.lo, w.hi, g.x[j], bw, &out[j]);
    }
}

// Calls store(i, moments) for every defined point and undefined(i) for the
// others, in ascending order of i, deciding definedness exactly as eval_point.
template <class Store, class Undefined>
void for_each_point(const LaneKernel& kernel, const double* x, std::uint64_t n,
                    const double* x_obs, const double* y_obs, std::uint64_t n_obs, double bw,
                    bool use_truncation, double cutoff, Store store, Undefined undefined) {
    const bool truncate = use_truncation && is_strictly_increasing(x_obs, n_obs);
    const int lanes = kernel.lanes;
    for (std::uint64_t first = 0; first < n; first += lanes) {
        PointGroup g;
        g.count = static_cast<int>(std::min<std::uint64_t>(lanes, n - first));
        for (int j = 0; j < lanes; ++j) {
            if (j >= g.count) {
                g.windows[j] = Window{0, -1};
                continue;
            }
            g.x[j] = x[first + j];
            g.windows[j] = truncate ? find_window(x_obs, n_obs, g.x[j], cutoff * bw)
                                    : full_window(n_obs);
        }
        KernelMoments m[kMaxLanes];
        group_moments(kernel, g, x_obs, y_obs, bw, m);
        for (int j = 0; j < g.count; ++j) {
            // A NaN kernel sum passes on purpose: the formulas turn it into NaN.
            if (g.windows[j].empty() || m[j].B0 <= kMinKernelSum) {
                undefined(first + j);
            } else {
                store(first + j, m[j]);
            }
        }
    }
}

}  // namespace

void eval_grid_using(const LaneKernel& kernel, const double* x, std::uint64_t n,
                     const double* x_obs, const double* y_obs, std::uint64_t n_obs, double bw,
                     std::int32_t deriv_order, bool use_truncation, double cutoff, double* out) {
    for_each_point(
        kernel, x, n, x_obs, y_obs, n_obs, bw, use_truncation, cutoff,
        [&](std::uint64_t i, const KernelMoments& m) {
            out[i] = regression_derivative(deriv_order, m);
        },
        [&](std::uint64_t i) { out[i] = kNan; });
}

void eval_grid_all_using(const LaneKernel& kernel, const double* x, std::uint64_t n,
                         const double* x_obs, const double* y_obs, std::uint64_t n_obs,
                         double bw, bool use_truncation, double cutoff, double* out) {
    for_each_point(
        kernel, x, n, x_obs, y_obs, n_obs, bw, use_truncation, cutoff,
        [&](std::uint64_t i, const KernelMoments& m) { store_row(out + 4 * i, regression_all(m)); },
        [&](std::uint64_t i) { store_undefined_row(out + 4 * i); });
}

void eval_grid(const double* x, std::uint64_t n, const double* x_obs, const double* y_obs,
               std::uint64_t n_obs, double bw, std::int32_t deriv_order, bool use_truncation,
               double cutoff, double* out) {
    eval_grid_using(best_lane_kernel(), x, n, x_obs, y_obs, n_obs, bw, deriv_order,
                    use_truncation, cutoff, out);
}

void eval_grid_all(const double* x, std::uint64_t n, const double* x_obs, const double* y_obs,
                   std::uint64_t n_obs, double bw, bool use_truncation, double cutoff,
                   double* out) {
    eval_grid_all_using(best_lane_kernel(), x, n, x_obs, y_obs, n_obs, bw, use_truncation,
                        cutoff, out);
}

}  // namespace orvenna
