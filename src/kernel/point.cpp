#include "kernel/point.hpp"

#include <limits>

#include "kernel/window.hpp"

namespace orvenna {

std::optional<KernelMoments> defined_moments(double x, const double* x_obs, const double* y_obs,
                                             std::uint64_t n, double bw, bool use_truncation,
                                             double cutoff, MomentsFn sum) {
    Window w = full_window(n);
    if (use_truncation) {
        w = find_window(x_obs, n, x, cutoff * bw);
        if (w.empty()) return std::nullopt;
    }
    const KernelMoments m = sum(x_obs, y_obs, w.lo, w.hi, x, bw);
    // A NaN kernel sum passes this test on purpose: the formulas turn it into NaN.
    if (m.B0 <= kMinKernelSum) return std::nullopt;
    return m;
}

double eval_point(double x, const double* x_obs, const double* y_obs, std::uint64_t n,
                  double bw, std::int32_t deriv_order, bool use_truncation, double cutoff,
                  MomentsFn sum) {
    const auto m = defined_moments(x, x_obs, y_obs, n, bw, use_truncation, cutoff, sum);
    if (!m) return std::numeric_limits<double>::quiet_NaN();
    return regression_derivative(deriv_order, *m);
}

}  // namespace orvenna
