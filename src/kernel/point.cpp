/*
 * Evaluates the kernel regression, or one of its derivatives, at a single point. defined_moments
 * picks the observations (all of them, or the truncation window around x), sums their moments with
 * the given function and rejects undefined cases; the derivative formulas then turn those moments
 * into the result. eval_point always sums with batched_moments, and regression_curve wraps an
 * estimator so that each curve query runs eval_point.
 */
#include "kernel/point.hpp"

#include <limits>

#include "kernel/curve.hpp"
#include "kernel/variants.hpp"
#include "kernel/window.hpp"

namespace orvenna {

std::optional<KernelMoments> defined_moments(double x, const Observations& obs, const Smoothing& s,
                                             MomentsFn sum) {
    Window w = full_window(obs.n);
    if (s.use_truncation) {
        // Truncation keeps only observations within cutoff * bw of x; if none remain, the
        // regression is undefined.
        w = find_window(obs.x, obs.n, x, s.cutoff * s.bw);
        if (w.empty()) return std::nullopt;
    }
    const KernelMoments m = sum(obs, w, x, s.bw);
    // A NaN kernel sum passes this test on purpose: the formulas turn it into NaN.
    if (m.B0 <= kMinKernelSum) return std::nullopt;
    return m;
}

double eval_point_using(MomentsFn sum, double x, const Observations& obs, const Smoothing& s,
                        std::int32_t deriv_order) {
    const auto m = defined_moments(x, obs, s, sum);
    if (!m) return std::numeric_limits<double>::quiet_NaN();
    return regression_derivative(deriv_order, *m);
}

double eval_point(double x, const Observations& obs, const Smoothing& s, std::int32_t deriv_order) {
    return eval_point_using(batched_moments, x, obs, s, deriv_order);
}

namespace {

double regression_derivative_at(const void* estimator, double x, std::int32_t order) {
    const auto* e = static_cast<const RegressionEstimator*>(estimator);
    return eval_point(x, e->obs, e->s, order);
}

}  // namespace

// The curve keeps the estimator's address, so the estimator must outlive the curve.
Curve regression_curve(const RegressionEstimator& estimator) {
    return {regression_derivative_at, &estimator};
}

}  // namespace orvenna
