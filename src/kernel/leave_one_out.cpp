#include "kernel/leave_one_out.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernel/interrupt.hpp"
#include "kernel/kernel_terms.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/moments.hpp"
#include "kernel/variants.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

// Observations per batch of exp calls: a batch's arguments are formed first,
// then exp runs over them at once (the vector exp where its gate is open).
constexpr std::int64_t kBatch = 64;

// Adds the order-0 terms of the observations in [lo, hi], in index order,
// with the kernel's own weight k0 = c * exp(gaussian_exponent(u)).
void add_range(OrderZeroSums& s, const LaneTarget& target, const Observations& obs, std::int64_t lo,
               std::int64_t hi, double x, const KernelScale& k) {
    // Local sums, which the compiler may keep in registers: the output record
    // could alias the observations.
    double a0 = s.a0, b0 = s.b0;
    double weight[kBatch];
    for (std::int64_t base = lo; base <= hi; base += kBatch) {
        const int count = static_cast<int>(std::min(kBatch, hi - base + 1));
        count_work(static_cast<std::uint64_t>(count));
        for (int j = 0; j < count; ++j) weight[j] = gaussian_exponent(x - obs.x[base + j], k);
        target.exp_in_place(weight, count);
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

Window held_out_window(const Observations& obs, const Smoothing& s, std::int64_t i) {
    return s.use_truncation ? find_window(obs.x, obs.n, obs.x[i], s.cutoff * s.bw)
                            : full_window(obs.n);
}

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
        g.windows[j] = held_out_window(obs, s, held[j]);
    }
    count_work(static_cast<std::uint64_t>(count));  // the window searches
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
        add_range(out[j], target, obs, w.lo, std::min(w.hi, i - 1), g.x[j], k);
        add_range(out[j], target, obs, std::max(w.lo, i + 1), w.hi, g.x[j], k);
    }
}

// The squared error of held-out y_i predicted from sums without it, or an
// undefined point: the same rule for the product and the reference.
void add_error(LeaveOneOutSum& total, double y, const OrderZeroSums& sums) {
    if (!(sums.b0 > kMinKernelSum)) {
        ++total.undefined;
        return;
    }
    const double error = y - sums.a0 / sums.b0;
    total.squared_errors += error * error;
}

// `pass` (Observations -> LeaveOneOutSum) run on y divided by its scale.
template <class Pass>
LeaveOneOutSum on_scaled_y(const Observations& obs, Pass pass) {
    const int k = y_scale_exponent(obs.y, obs.n);
    if (k == 0) return pass(obs);
    std::vector<double> y(obs.n);
    for (std::uint64_t i = 0; i < obs.n; ++i) y[i] = std::ldexp(obs.y[i], -k);
    LeaveOneOutSum total = pass(Observations{obs.x, y.data(), obs.n});
    total.scale = std::ldexp(1.0, k);
    return total;
}

}  // namespace

int y_scale_exponent(const double* y, std::uint64_t n) {
    double largest = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(y[i]));
    if (largest == 0.0 || std::isinf(largest) || (largest >= 0x1p-256 && largest <= 0x1p256)) {
        return 0;
    }
    return std::ilogb(largest);
}

LeaveOneOutSum leave_one_out_sum_using(const LaneTarget& target, const Observations& obs,
                                       const Smoothing& s, const std::int64_t* held_out,
                                       std::uint64_t count) {
    return on_scaled_y(obs, [&](const Observations& scaled) {
        const int lanes = target.lanes;
        LeaveOneOutSum total{0.0, 0, 1.0};
        for (std::uint64_t first = 0; first < count; first += lanes) {
            const int used = static_cast<int>(std::min<std::uint64_t>(lanes, count - first));
            const HeldOutGroup g = held_out_group(scaled, s, held_out + first, used, lanes);
            OrderZeroSums sums[kMaxLanes];
            group_sums(target, g, scaled, s, sums);
            for (int j = 0; j < used; ++j) add_error(total, scaled.y[g.index[j]], sums[j]);
        }
        return total;
    });
}

LeaveOneOutSum leave_one_out_sum(const Observations& obs, const Smoothing& s,
                                 const std::int64_t* held_out, std::uint64_t count) {
    // Once per call: a row's test may depend on the calling thread's state.
    return leave_one_out_sum_using(best_lane_target(), obs, s, held_out, count);
}

OrderZeroSums order0_reference(const Observations& obs, Window range, std::int64_t skip, double x,
                               double bw) {
    const KernelScale k = kernel_scale(bw);
    OrderZeroSums s;
    for (std::int64_t i = range.lo; i <= range.hi; ++i) {
        if (i == skip) continue;
        const double k0 = k.c * std::exp(gaussian_exponent(x - obs.x[i], k));
        s.a0 += obs.y[i] * k0;
        s.b0 += k0;
    }
    return s;
}

LeaveOneOutSum leave_one_out_reference(const Observations& obs, const Smoothing& s,
                                       const std::int64_t* held_out, std::uint64_t count) {
    return on_scaled_y(obs, [&](const Observations& scaled) {
        LeaveOneOutSum total{0.0, 0, 1.0};
        for (std::uint64_t p = 0; p < count; ++p) {
            const std::int64_t i = held_out[p];
            const Window w = held_out_window(scaled, s, i);
            add_error(total, scaled.y[i], order0_reference(scaled, w, i, scaled.x[i], s.bw));
        }
        return total;
    });
}

}  // namespace orvenna
