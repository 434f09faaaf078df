#include "select/loo.hpp"

#include <algorithm>
#include <cmath>

#include "kernel/moments.hpp"
#include "kernel/window.hpp"

namespace orvenna {

namespace {

struct WeightedSums {
    double a0 = 0.0;  // sum of y_j * K(x - x_j)
    double b0 = 0.0;  // sum of K(x - x_j)
};

// The order-0 sums over [lo, hi] without `skip`, with the weight formula of
// accumulate_moments. The observation itself is never added: subtracting its
// weight afterwards would cancel all digits when it has no close neighbours.
void add_range(WeightedSums& s, const double* x_obs, const double* y_obs, std::int64_t lo,
               std::int64_t hi, double x, const KernelScale& k) {
    for (std::int64_t j = lo; j <= hi; ++j) {
        const double u = x - x_obs[j];
        const double w = k.c * std::exp(((-0.5 * u) * u) * k.r2);
        s.a0 += y_obs[j] * w;
        s.b0 += w;
    }
}

}  // namespace

LeaveOneOutSum leave_one_out_sum(const double* x_obs, const double* y_obs, std::uint64_t n,
                                 const std::int64_t* held_out, std::uint64_t count, double bw,
                                 bool use_truncation, double cutoff) {
    const KernelScale k = kernel_scale(bw);
    const double half_width = cutoff * bw;
    LeaveOneOutSum total{0.0, 0};
    for (std::uint64_t p = 0; p < count; ++p) {
        const std::int64_t i = held_out[p];
        const double x = x_obs[i];
        const Window w = use_truncation ? find_window(x_obs, n, x, half_width) : full_window(n);
        WeightedSums s;
        add_range(s, x_obs, y_obs, w.lo, std::min(w.hi, i - 1), x, k);
        add_range(s, x_obs, y_obs, std::max(w.lo, i + 1), w.hi, x, k);
        if (!(s.b0 > kMinKernelSum)) {
            ++total.undefined;
            continue;
        }
        const double error = y_obs[i] - s.a0 / s.b0;
        total.squared_errors += error * error;
    }
    return total;
}

}  // namespace orvenna
