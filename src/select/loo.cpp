#include "select/loo.hpp"

#include <algorithm>

#include "kernel/kernel_terms.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/moments.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

// Observations per batch of exp calls: a batch's arguments are formed first,
// then exp runs over them at once (the vector exp where its gate is open).
constexpr std::int64_t kBatch = 64;

// Adds the order-0 terms of the observations in [lo, hi], in index order,
// with the kernel's own weight k0 = c * exp(gaussian_exponent(u)).
void add_range(OrderZeroSums& s, const Observations& obs, std::int64_t lo, std::int64_t hi,
               double x, const KernelScale& k) {
    // Local sums, which the compiler may keep in registers: the output record
    // could alias the observations.
    double a0 = s.a0, b0 = s.b0;
    double weight[kBatch];
    for (std::int64_t base = lo; base <= hi; base += kBatch) {
        const int count = static_cast<int>(std::min(kBatch, hi - base + 1));
        for (int j = 0; j < count; ++j) weight[j] = gaussian_exponent(x - obs.x[base + j], k);
        exp_in_place(weight, count);
        for (int j = 0; j < count; ++j) {
            const double k0 = k.c * weight[j];
            a0 += obs.y[base + j] * k0;
            b0 += k0;
        }
    }
    s = {a0, b0};
}

// Up to kMaxLanes consecutive held-out points, each with its window; padding
// lanes have an empty window.
struct HeldOutGroup {
    int count = 0;
    double x[kMaxLanes] = {};
    Window windows[kMaxLanes] = {};
    std::int64_t index[kMaxLanes] = {};
};

HeldOutGroup held_out_group(const Observations& obs, const Smoothing& s, const std::int64_t* held,
                            int count, int lanes) {
    HeldOutGroup g;
    g.count = count;
    for (int j = 0; j < lanes; ++j) {
        if (j >= count) {
            g.windows[j] = Window{0, -1};
            g.index[j] = -1;
            continue;
        }
        g.index[j] = held[j];
        g.x[j] = obs.x[held[j]];
        g.windows[j] = s.use_truncation ? find_window(obs.x, obs.n, g.x[j], s.cutoff * s.bw)
                                        : full_window(obs.n);
    }
    return g;
}

// Each held-out point's sums without itself. The held-out observation is never
// added: subtracting its weight afterwards would cancel every digit when it has
// no close neighbours. One lane pass serves the group where the windows overlap
// enough; otherwise each point sums its window around itself.
void group_sums(const LaneTarget& target, const HeldOutGroup& g, const Observations& obs,
                const Smoothing& s, OrderZeroSums* out) {
    const Window span = span_of(g.windows, g.count);
    if (lane_pass_pays_off(g.windows, g.count, span, target.lanes)) {
        target.order0_sums(obs, s.bw, g.x, g.windows, g.index, span, out);
        return;
    }
    const KernelScale k = kernel_scale(s.bw);
    for (int j = 0; j < g.count; ++j) {
        const Window& w = g.windows[j];
        const std::int64_t i = g.index[j];
        out[j] = {};
        add_range(out[j], obs, w.lo, std::min(w.hi, i - 1), g.x[j], k);
        add_range(out[j], obs, std::max(w.lo, i + 1), w.hi, g.x[j], k);
    }
}

}  // namespace

LeaveOneOutSum leave_one_out_sum(const Observations& obs, const Smoothing& s,
                                 const std::int64_t* held_out, std::uint64_t count) {
    const LaneTarget& target = best_lane_target();
    const int lanes = target.lanes;
    LeaveOneOutSum total{0.0, 0};
    for (std::uint64_t first = 0; first < count; first += lanes) {
        const int used = static_cast<int>(std::min<std::uint64_t>(lanes, count - first));
        const HeldOutGroup g = held_out_group(obs, s, held_out + first, used, lanes);
        OrderZeroSums sums[kMaxLanes];
        group_sums(target, g, obs, s, sums);
        for (int j = 0; j < used; ++j) {
            if (!(sums[j].b0 > kMinKernelSum)) {
                ++total.undefined;
                continue;
            }
            const double error = obs.y[g.index[j]] - sums[j].a0 / sums[j].b0;
            total.squared_errors += error * error;
        }
    }
    return total;
}

}  // namespace orvenna
