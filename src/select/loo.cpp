#include "select/loo.hpp"

#include <algorithm>
#include <cmath>

#include "kernel/kernel_terms.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/moments.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

struct WeightedSums {
    double a0 = 0.0;  // sum of y_j * K(x - x_j)
    double b0 = 0.0;  // sum of K(x - x_j)
};

// Observations per batch of exp calls: a batch's arguments are formed first,
// then exp runs over them at once (the vector exp where its gate is open).
constexpr std::int64_t kBatch = 64;

// Adds the order-0 terms of the observations in [lo, hi], in index order,
// with the kernel's own weight k0 = c * exp(gaussian_exponent(u)). The
// held-out observation is never added: subtracting its weight afterwards
// would cancel every digit when it has no close neighbours.
void add_range(WeightedSums& s, const Observations& obs, std::int64_t lo, std::int64_t hi, double x,
               const KernelScale& k) {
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

}  // namespace

LeaveOneOutSum leave_one_out_sum(const Observations& obs, const Smoothing& s,
                                 const std::int64_t* held_out, std::uint64_t count) {
    const KernelScale k = kernel_scale(s.bw);
    const double half_width = s.cutoff * s.bw;
    LeaveOneOutSum total{0.0, 0};
    for (std::uint64_t p = 0; p < count; ++p) {
        const std::int64_t i = held_out[p];
        const double x = obs.x[i];
        const Window w =
            s.use_truncation ? find_window(obs.x, obs.n, x, half_width) : full_window(obs.n);
        WeightedSums sums;
        add_range(sums, obs, w.lo, std::min(w.hi, i - 1), x, k);
        add_range(sums, obs, std::max(w.lo, i + 1), w.hi, x, k);
        if (!(sums.b0 > kMinKernelSum)) {
            ++total.undefined;
            continue;
        }
        const double error = obs.y[i] - sums.a0 / sums.b0;
        total.squared_errors += error * error;
    }
    return total;
}

}  // namespace orvenna
