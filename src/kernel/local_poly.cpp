#include "kernel/local_poly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "kernel/interrupt.hpp"
#include "kernel/kernel_terms.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/local_poly_terms.hpp"
#include "kernel/point.hpp"

// Every expression keeps its grouping on purpose: results are compared bit
// for bit with tests/support/reference_local_poly.py, and the build never
// contracts.

namespace orvenna {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Observations per batch of exp calls in the one-point passes.
constexpr std::int64_t kPointBatch = 64;

double weight_of(const WeightedObservations& obs, std::int64_t i) {
    return obs.w == nullptr ? 1.0 : obs.w[i];
}

}  // namespace

PowerSumsShape regression_shape(std::int32_t degree, double bw) {
    const int p = degree == kAutoDegree ? kMaxDegree : degree;
    return {bw, kernel_scale(bw).c, 2 * p + 1, p + 1};
}

PowerSumsShape kernel_sums_shape(int kmax, double bw) { return {bw, 1.0, kmax + 1 + kmax % 2, 0}; }

PowerSums accumulate_power_sums(const WeightedObservations& obs, Window range, std::int64_t skip,
                                double x, const PowerSumsShape& shape) {
    PowerSums out;
    with_shape(shape, [&](auto powers, auto y_powers) {
        constexpr int S = decltype(powers)::value, T = decltype(y_powers)::value;
        const PowerScale k = power_scale(shape);
        PowerSumsOf<S, T, double> sums = zero_power_sums<S, T>(0.0);
        for (std::int64_t i = range.lo; i <= range.hi; ++i) {
            if (i == skip) continue;
            const double d = obs.x[i] - x;
            const double e = std::exp(gaussian_exponent(d, k.kernel));
            const double y = T > 0 ? obs.y[i] : 0.0;
            add_power_terms(sums, weighted_kernel(e, weight_of(obs, i), k), d * k.inv_bw, y);
        }
        out = power_sums_of_lane(sums, 0);
    });
    return out;
}

void add_power_sums(PowerSums& sums, const WeightedObservations& obs, Window range, double x,
                    const PowerSumsShape& shape) {
    with_shape(shape, [&](auto powers, auto y_powers) {
        constexpr int S = decltype(powers)::value, T = decltype(y_powers)::value;
        const PowerScale k = power_scale(shape);
        PowerSumsOf<S, T, double> m;
        for (int j = 0; j < S; ++j) m.s[j] = sums.s[j];
        for (int j = 0; j < T; ++j) m.t[j] = sums.t[j];
        double weight[kPointBatch], offset[kPointBatch];
        for (std::int64_t base = range.lo; base <= range.hi; base += kPointBatch) {
            const int count = static_cast<int>(std::min(kPointBatch, range.hi - base + 1));
            count_work(static_cast<std::uint64_t>(count));
            for (int i = 0; i < count; ++i) {
                const double d = obs.x[base + i] - x;
                weight[i] = gaussian_exponent(d, k.kernel);
                offset[i] = d * k.inv_bw;
            }
            exp_in_place(weight, count);
            for (int i = 0; i < count; ++i) {
                const double y = T > 0 ? obs.y[base + i] : 0.0;
                add_power_terms(m, weighted_kernel(weight[i], weight_of(obs, base + i), k),
                                offset[i], y);
            }
        }
        sums = power_sums_of_lane(m, 0);
    });
}

KernelMoments accumulate_weighted_moments(const WeightedObservations& obs, Window range, double x,
                                          double bw) {
    const KernelScale s = kernel_scale(bw);
    KernelMoments m;
    for (std::int64_t i = range.lo; i <= range.hi; ++i) {
        const double u = x - obs.x[i];
        const double k0 = (s.c * std::exp(gaussian_exponent(u, s))) * weight_of(obs, i);
        add_terms(m, moment_terms(kernel_terms_from(u, k0, s), obs.y[i]));
    }
    return m;
}

KernelMoments batched_weighted_moments(const WeightedObservations& obs, Window range, double x,
                                       double bw) {
    if (obs.w == nullptr) return batched_moments(obs.unweighted(), range, x, bw);
    const KernelScale s = kernel_scale(bw);
    KernelMoments m;
    double weight[kPointBatch];
    for (std::int64_t base = range.lo; base <= range.hi; base += kPointBatch) {
        const int count = static_cast<int>(std::min(kPointBatch, range.hi - base + 1));
        count_work(static_cast<std::uint64_t>(count));
        for (int i = 0; i < count; ++i) weight[i] = gaussian_exponent(x - obs.x[base + i], s);
        exp_in_place(weight, count);
        for (int i = 0; i < count; ++i) {
            const double u = x - obs.x[base + i];
            const double k0 = (s.c * weight[i]) * obs.w[base + i];
            add_terms(m, moment_terms(kernel_terms_from(u, k0, s), obs.y[base + i]));
        }
    }
    return m;
}

// ---------------------------------------------------------------------------
// The solver
//
// The system [s_{j+k}] g = [t_k] is first divided through by s_0, which
// changes no solution and keeps every product of the factorisation clear of
// underflow and overflow (s_0 may lie anywhere between the smallest normal
// double and the largest). The scaled matrix a_{j+k} = s_{j+k} / s_0 is
// symmetric and, where the fit is defined, positive definite, so it is
// factored as L D L^T, without square roots and without pivoting: a fixed
// sequence of operations, whose row j uses only rows 0..j. The factors of a
// degree-p system are therefore the leading rows of the degree-4 factors, and
// so is the forward-solved right side, which lets kAutoDegree solve its four
// systems from one factorisation, each with the bits of its own degree. (The
// closed forms by cofactors cancel badly where the window's abscissae nearly
// coincide; a pivoted solve would give no better answer there, which is why
// such points are flagged by the pivot test instead.)
// ---------------------------------------------------------------------------

namespace {

constexpr int kMaxRows = kMaxDegree + 1;

struct HankelFactors {
    int rows;                      // leading rows factored with a pivot that passed the test
    double l[kMaxRows][kMaxRows];  // the unit lower factor, below the diagonal
    double scaled_rhs[kMaxRows];   // (L^{-1} b)_j / d_j, b_k = t_k / s_0
};

// The factors of the first `rows` rows, stopping at the first pivot d_j that
// is not above kPivotFloor * a_{2j} (a NaN pivot included).
HankelFactors factor_hankel(const PowerSums& m, int rows) {
    double a[2 * kMaxRows - 1], b[kMaxRows];
    for (int k = 0; k < 2 * rows - 1; ++k) a[k] = m.s[k] / m.s[0];
    for (int k = 0; k < rows; ++k) b[k] = m.t[k] / m.s[0];

    HankelFactors f{};
    double ld[kMaxRows][kMaxRows];  // l[j][k] * d[k], before the division by d[k]
    double d[kMaxRows], z[kMaxRows];
    for (int j = 0; j < rows; ++j) {
        for (int k = 0; k < j; ++k) {
            double e = a[j + k];
            for (int i = 0; i < k; ++i) e = e - ld[j][i] * f.l[k][i];
            ld[j][k] = e;
            f.l[j][k] = e / d[k];
        }
        double pivot = a[2 * j];
        for (int k = 0; k < j; ++k) pivot = pivot - ld[j][k] * f.l[j][k];
        if (!(pivot > kPivotFloor * a[2 * j])) break;
        d[j] = pivot;
        double zj = b[j];
        for (int i = 0; i < j; ++i) zj = zj - f.l[j][i] * z[i];
        z[j] = zj;
        f.scaled_rhs[j] = zj / pivot;
        f.rows = j + 1;
    }
    return f;
}

// g_degree down to g_lowest of the degree-p solution, by back substitution;
// f must hold p + 1 rows. Each g_j is formed the same way whatever `lowest`.
void back_substitute(const HankelFactors& f, int degree, int lowest, double* g) {
    for (int j = degree; j >= lowest; --j) {
        double v = f.scaled_rhs[j];
        for (int i = j + 1; i <= degree; ++i) v = v - f.l[i][j] * g[i];
        g[j] = v;
    }
}

double coefficient(const HankelFactors& f, int degree, int order) {
    double g[kMaxRows];
    back_substitute(f, degree, order, g);
    return g[order];
}

// order! * g / h^order, h^order by repeated multiplication.
double derivative_estimate(double g, int order, double bw) {
    static constexpr double kFactorial[kMaxRows] = {1.0, 1.0, 2.0, 6.0, 24.0};
    double h_power = 1.0;
    for (int k = 0; k < order; ++k) h_power = h_power * bw;
    return (kFactorial[order] * g) / h_power;
}

// The degree that estimates `order` in a request of `degree` (1..4 or
// kAutoDegree), or -1 where that degree estimates no such order.
int solving_degree(std::int32_t degree, std::int32_t order) {
    const int p = degree == kAutoDegree ? order + 1 : degree;
    return order >= 0 && order <= p && p <= kMaxDegree ? p : -1;
}

}  // namespace

int estimate_columns(std::int32_t degree) {
    return degree == 0 || degree == kAutoDegree ? kAutoOrders : degree + 1;
}

void local_poly_row(const PowerSums& m, std::int32_t degree, double bw, double* row) {
    const int columns = estimate_columns(degree);
    std::fill(row, row + columns, kNan);
    // A NaN kernel sum passes on purpose: the factorisation flags it.
    if (m.s[0] <= kMinKernelSum) return;
    if (degree != kAutoDegree) {
        const HankelFactors f = factor_hankel(m, degree + 1);
        if (f.rows <= degree) return;
        double g[kMaxRows];
        back_substitute(f, degree, 0, g);
        for (int order = 0; order <= degree; ++order) {
            row[order] = derivative_estimate(g[order], order, bw);
        }
        return;
    }
    const HankelFactors f = factor_hankel(m, kMaxDegree + 1);
    for (int order = 0; order < kAutoOrders; ++order) {
        const int p = solving_degree(degree, order);
        if (f.rows > p) row[order] = derivative_estimate(coefficient(f, p, order), order, bw);
    }
}

std::optional<double> defined_estimate(const PowerSums& m, std::int32_t degree, std::int32_t order,
                                       double bw) {
    const int p = solving_degree(degree, order);
    if (p < 0 || m.s[0] <= kMinKernelSum) return std::nullopt;
    const HankelFactors f = factor_hankel(m, p + 1);
    if (f.rows <= p) return std::nullopt;
    return derivative_estimate(coefficient(f, p, order), order, bw);
}

double local_poly_estimate(const PowerSums& m, std::int32_t degree, std::int32_t order, double bw) {
    return defined_estimate(m, degree, order, bw).value_or(kNan);
}

// ---------------------------------------------------------------------------
// One point
// ---------------------------------------------------------------------------

namespace {

// The window of a point as eval_point takes it; nothing where it is empty.
std::optional<Window> point_window(double x, const WeightedObservations& obs, const Smoothing& s) {
    if (!s.use_truncation) return full_window(obs.n);
    const Window w = find_window(obs.x, obs.n, x, s.cutoff * s.bw);
    if (w.empty()) return std::nullopt;
    return w;
}

}  // namespace

double local_poly_point(double x, const WeightedObservations& obs, const Smoothing& s,
                        std::int32_t degree, std::int32_t order) {
    if (degree == 0 && obs.w == nullptr) return eval_point(x, obs.unweighted(), s, order);
    const int p = degree == 0 ? 0 : solving_degree(degree, order);
    const std::optional<Window> w = point_window(x, obs, s);
    if (!w || p < 0) return kNan;
    if (degree == 0) {
        const KernelMoments m = batched_weighted_moments(obs, *w, x, s.bw);
        // A NaN kernel sum passes on purpose: the formulas turn it into NaN.
        if (m.B0 <= kMinKernelSum) return kNan;
        return regression_derivative(order, m);
    }
    // Only the sums of the degree that solves for this order.
    PowerSums m;
    add_power_sums(m, obs, *w, x, regression_shape(p, s.bw));
    return local_poly_estimate(m, p, order, s.bw);
}

namespace {

double local_poly_derivative_at(const void* estimator, double x, std::int32_t order) {
    const auto* e = static_cast<const LocalPolyEstimator*>(estimator);
    return local_poly_point(x, e->obs, e->s, e->degree, order);
}

}  // namespace

Curve local_poly_curve(const LocalPolyEstimator& estimator) {
    return {local_poly_derivative_at, &estimator};
}

}  // namespace orvenna
