#include "kernel/moments.hpp"

#include <cmath>

#include "kernel/kernel_terms.hpp"

// Every expression below keeps its grouping on purpose: results are compared
// bit for bit, and a regrouped sum or a contracted multiply-add would change
// the last bits. The build uses -ffp-contract=off for the same reason.

namespace orvenna {

namespace {

// sqrt(2*pi) correctly rounded; std::sqrt(2.0 * pi) is one ulp lower.
constexpr double kSqrtTwoPi = 2.5066282746310007;

}  // namespace

KernelScale kernel_scale(double bw) {
    const double h2 = bw * bw;
    const double h4 = h2 * h2;
    const double h6 = h4 * h2;
    return {1.0 / h2, 1.0 / h4, 1.0 / h6, 1.0 / (bw * kSqrtTwoPi), 3.0 * h2};
}

// The readable reference: one observation at a time. The lane and one-point
// passes must match it bit for bit (tests/native/lane_check.cpp).
KernelMoments accumulate_moments(const Observations& obs, Window range, double x, double bw) {
    const KernelScale s = kernel_scale(bw);
    KernelMoments m;
    for (std::int64_t i = range.lo; i <= range.hi; ++i) {
        const double u = x - obs.x[i];
        const double weight = std::exp(gaussian_exponent(u, s));
        add_terms(m, moment_terms(kernel_terms(u, weight, s), obs.y[i]));
    }
    return m;
}

namespace {

double first_derivative(const KernelMoments& m, double b0_2) {
    return (m.B0 * m.A1 - m.B1 * m.A0) / b0_2;
}

double second_derivative(const KernelMoments& m, double b0_2, double b0_3) {
    return ((m.A2 / m.B0 - (m.B2 * m.A0) / b0_2) - ((m.A1 + m.A1) * m.B1) / b0_2) +
           (((m.A0 + m.A0) * m.B1) * m.B1) / b0_3;
}

double third_derivative(const KernelMoments& m, double b0_2, double b0_3, double b0_4) {
    const double six_b1 = 6.0 * m.B1;
    const double p = (m.A1 * 3.0) * (((m.B1 + m.B1) * m.B1) / b0_3 - m.B2 / b0_2) +
                     (m.A3 / m.B0 - ((m.A2 * 3.0) * m.B1) / b0_2);
    const double q = ((-m.B3) / b0_2 + (m.B2 * six_b1) / b0_3) - ((six_b1 * m.B1) * m.B1) / b0_4;
    return p + q * m.A0;
}

}  // namespace

double regression_derivative(std::int32_t deriv_order, const KernelMoments& m) {
    if (deriv_order == 0) return m.A0 / m.B0;
    const double b0_2 = m.B0 * m.B0;
    if (deriv_order == 1) return first_derivative(m, b0_2);
    const double b0_3 = m.B0 * b0_2;
    if (deriv_order == 2) return second_derivative(m, b0_2, b0_3);
    const double b0_4 = m.B0 * b0_3;
    return third_derivative(m, b0_2, b0_3, b0_4);
}

RegressionDerivatives regression_all(const KernelMoments& m) {
    const double b0_2 = m.B0 * m.B0;
    const double b0_3 = m.B0 * b0_2;
    const double b0_4 = m.B0 * b0_3;
    return {m.A0 / m.B0, first_derivative(m, b0_2), second_derivative(m, b0_2, b0_3),
            third_derivative(m, b0_2, b0_3, b0_4)};
}

}  // namespace orvenna
