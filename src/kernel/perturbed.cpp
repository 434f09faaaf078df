#include "kernel/perturbed.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace orvenna {

namespace {

constexpr double kUnitRoundoff = 0x1p-53;

// The larger of two values, NaN if either is: a NaN anywhere must reach the
// tests that refuse a bound.
double nan_max(double a, double b) { return (std::isnan(a) || a > b) ? a : b; }

// One nonzero coefficient of a system's matrix (j >= 0) or right-hand side.
struct Entry {
    int q, i, j;
    double c;
};

// n_ unknowns, fixed at compile time so that every small loop unrolls.
template <int n_>
class Solver {
public:
    // One point's matrices and vectors, of exactly n_ rows and columns: every function
    // below writes all their entries, and the few that start from zero say so, so that
    // no point pays for clearing the largest system's.
    struct Mat {
        double a[n_][n_];
    };
    struct Vec {
        double a[n_];
    };

    explicit Solver(const LinearSystemShape& s) {
        for (int q = 0; q < s.sums; ++q) {
            for (int i = 0; i < n_; ++i) {
                const double r = s.rhs[q * n_ + i];
                if (r != 0.0) rhs_.push_back({q, i, -1, r});
                for (int j = 0; j < n_; ++j) {
                    const double c = s.matrix[(q * n_ + i) * n_ + j];
                    if (c != 0.0) matrix_.push_back({q, i, j, c});
                }
            }
        }
    }

    // A(z) and b(z) for the sums z at one point (z[q * count]), with |coefficients| when
    // `magnitude`.
    void combine(const double* z, std::uint64_t count, bool magnitude, Mat& A, Vec& b) const {
        A = Mat{};
        b = Vec{};
        for (const Entry& e : matrix_) {
            A.a[e.i][e.j] += (magnitude ? std::fabs(e.c) : e.c) * z[e.q * count];
        }
        for (const Entry& e : rhs_) b.a[e.i] += (magnitude ? std::fabs(e.c) : e.c) * z[e.q * count];
    }

    Vec apply(const Mat& M, const Vec& v) const {
        Vec out;
        for (int i = 0; i < n_; ++i) {
            double sum = 0.0;
            for (int j = 0; j < n_; ++j) sum += M.a[i][j] * v.a[j];
            out.a[i] = sum;
        }
        return out;
    }

    Mat product(const Mat& L, const Mat& R) const {
        Mat out;
        for (int i = 0; i < n_; ++i) {
            for (int k = 0; k < n_; ++k) {
                double sum = 0.0;
                for (int j = 0; j < n_; ++j) sum += L.a[i][j] * R.a[j][k];
                out.a[i][k] = sum;
            }
        }
        return out;
    }

    Mat absolute(const Mat& M) const {
        Mat out;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) out.a[i][j] = std::fabs(M.a[i][j]);
        }
        return out;
    }

    // The infinity norm of a nonnegative matrix.
    double row_sums_max(const Mat& M) const {
        double most = 0.0;
        for (int i = 0; i < n_; ++i) {
            double sum = 0.0;
            for (int j = 0; j < n_; ++j) sum += M.a[i][j];
            most = nan_max(sum, most);
        }
        return most;
    }

    // Gauss-Jordan elimination without pivoting (see batched_inverse).
    Mat inverse(const Mat& A) const {
        double work[n_][2 * n_] = {};
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) work[i][j] = A.a[i][j];
            work[i][n_ + i] = 1.0;
        }
        for (int col = 0; col < n_; ++col) {
            const double pivot = work[col][col];
            for (int k = 0; k < 2 * n_; ++k) work[col][k] /= pivot;
            for (int r = 0; r < n_; ++r) {
                if (r == col) continue;
                const double factor = work[r][col];
                for (int k = 0; k < 2 * n_; ++k) work[r][k] -= factor * work[col][k];
            }
        }
        Mat out;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) out.a[i][j] = work[i][n_ + j];
        }
        return out;
    }

    // The solution and its bound at point p (perturbed_solution's steps, one point).
    void solve(const double* value, const double* correction, const double* slack,
               std::uint64_t count, Vec& mu, Vec& bound) const {
        constexpr double gamma = (2 * n_ + 8) * kUnitRoundoff;
        Mat A, Ac, As;
        Vec b, bc, bs;
        combine(value, count, false, A, b);
        combine(correction, count, false, Ac, bc);
        combine(slack, count, true, As, bs);
        bool finite = true;
        for (int i = 0; i < n_; ++i) {
            finite = finite && std::isfinite(b.a[i]);
            for (int j = 0; j < n_; ++j) finite = finite && std::isfinite(A.a[i][j]);
        }
        if (!finite) {
            A = Mat{};
            b = Vec{};
            for (int i = 0; i < n_; ++i) A.a[i][i] = 1.0;
        }
        const Mat X = inverse(A);
        mu = apply(X, b);
        {
            const Vec Amu = apply(A, mu);
            Vec residual;
            for (int i = 0; i < n_; ++i) residual.a[i] = Amu.a[i] - b.a[i];
            const Vec step = apply(X, residual);
            for (int i = 0; i < n_; ++i) mu.a[i] -= step.a[i];  // one step of refinement
        }
        const Vec Amu = apply(A, mu), Acmu = apply(Ac, mu);
        Vec first, abs_mu, abs_first;
        for (int i = 0; i < n_; ++i) {
            first.a[i] = Amu.a[i] - b.a[i] + Acmu.a[i] - bc.a[i];
            abs_mu.a[i] = std::fabs(mu.a[i]);
            abs_first.a[i] = std::fabs(first.a[i]);
        }
        const Mat abs_A = absolute(A), abs_Ac = absolute(Ac), abs_X = absolute(X);
        Mat magnitude;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) magnitude.a[i][j] = abs_A.a[i][j] + abs_Ac.a[i][j];
        }
        const Vec rounded = apply(magnitude, abs_mu), slack_mu = apply(As, abs_mu);
        Vec unknown;
        for (int i = 0; i < n_; ++i) {
            unknown.a[i] = gamma * (rounded.a[i] + std::fabs(b.a[i]) + std::fabs(bc.a[i])) +
                           slack_mu.a[i] + bs.a[i];
        }
        Mat defect = product(X, A);
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) {
                defect.a[i][j] = std::fabs((i == j ? 1.0 : 0.0) - defect.a[i][j]);
            }
        }
        const double eps = row_sums_max(defect) + gamma * row_sums_max(product(abs_X, abs_A));
        const double kappa = eps / (1.0 - eps);
        Vec colmax;
        for (int j = 0; j < n_; ++j) {
            double most = 0.0;
            for (int i = 0; i < n_; ++i) most = nan_max(abs_X.a[i][j], most);
            colmax.a[j] = most;
        }
        Mat inv_bound;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) inv_bound.a[i][j] = abs_X.a[i][j] + kappa * colmax.a[j];
        }
        double spread_first = 0.0;
        for (int j = 0; j < n_; ++j) spread_first += colmax.a[j] * abs_first.a[j];
        const Vec signed_first = apply(X, first), rounded_first = apply(abs_X, abs_first);
        const Vec carried = apply(inv_bound, unknown);
        Vec a;
        for (int i = 0; i < n_; ++i) {
            a.a[i] = std::fabs(signed_first.a[i]) + gamma * rounded_first.a[i] +
                     kappa * spread_first + carried.a[i];
        }
        Mat perturbation;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) perturbation.a[i][j] = abs_Ac.a[i][j] + As.a[i][j];
        }
        const Mat spread = product(inv_bound, perturbation);
        const Vec step = apply(spread, a);
        const double s = row_sums_max(spread);
        double largest_step = 0.0;
        for (int i = 0; i < n_; ++i) largest_step = nan_max(std::fabs(step.a[i]), largest_step);
        bool good = finite && eps < 0.5 && s < 1.0;
        for (int i = 0; i < n_; ++i) {
            bound.a[i] = a.a[i] + step.a[i] + s / (1.0 - s) * largest_step;
            good = good && std::isfinite(bound.a[i]);
        }
        for (int i = 0; i < n_; ++i) {
            bound.a[i] =
                good ? bound.a[i] * (1.0 + 4.0 * gamma) : std::numeric_limits<double>::infinity();
        }
    }

private:
    std::vector<Entry> matrix_, rhs_;
};

template <int n>
void solve_all(const LinearSystemShape& system, const double* value, const double* correction,
               const double* slack, std::uint64_t count, double* mu, double* bound) {
    const Solver<n> solver(system);
    for (std::uint64_t p = 0; p < count; ++p) {
        typename Solver<n>::Vec m, b;
        solver.solve(value + p, correction + p, slack + p, count, m, b);
        for (int i = 0; i < n; ++i) {
            mu[i * count + p] = m.a[i];
            bound[i * count + p] = b.a[i];
        }
    }
}

}  // namespace

void perturbed_solution(const LinearSystemShape& system, const double* value,
                        const double* correction, const double* slack, std::uint64_t count,
                        double* mu, double* bound) {
    switch (system.n) {
        case 1: return solve_all<1>(system, value, correction, slack, count, mu, bound);
        case 2: return solve_all<2>(system, value, correction, slack, count, mu, bound);
        case 3: return solve_all<3>(system, value, correction, slack, count, mu, bound);
        case 4: return solve_all<4>(system, value, correction, slack, count, mu, bound);
        default: return solve_all<5>(system, value, correction, slack, count, mu, bound);
    }
}

}  // namespace orvenna
