// The small solves of perturbed_solution, included by perturbed.cpp twice: once
// as it is and once in a region built for AVX2, each in its own namespace. The
// solver runs on one point (V = double) or on four at once, one per lane
// (V = Quad, in the AVX2 region): every lane takes the same operations in the
// same order as the one-point solver, so the results keep their bits.
// Included inside a namespace of perturbed.cpp, after <cmath>, <cstring>,
// <limits>, <vector> and perturbed.hpp.

constexpr double kUnitRoundoff = 0x1p-53;

// Four points' values, one per lane, and the lanes' truth values.
typedef double Quad __attribute__((vector_size(32)));
typedef std::int64_t QuadMask __attribute__((vector_size(32)));

// The operations whose spelling differs between one point and four.
inline double magnitude(double v) { return std::fabs(v); }
// fabs lane by lane: the sign bit cleared (-0.0 and NaN as fabs takes them).
inline Quad magnitude(Quad v) {
    const QuadMask bits = __builtin_bit_cast(QuadMask, v) & INT64_MAX;
    return __builtin_bit_cast(Quad, bits);
}
inline bool finite(double v) { return std::isfinite(v); }
inline QuadMask finite(Quad v) { return (v - v) == 0.0; }  // 0 for finite v, NaN otherwise
inline double pick(bool c, double a, double b) { return c ? a : b; }
inline Quad pick(QuadMask c, Quad a, Quad b) { return c ? a : b; }
inline bool both(bool a, bool b) { return a && b; }
inline QuadMask both(QuadMask a, QuadMask b) { return a & b; }
inline bool is_nan(double v) { return std::isnan(v); }
inline QuadMask is_nan(Quad v) { return v != v; }
inline bool either(bool a, bool b) { return a || b; }
inline QuadMask either(QuadMask a, QuadMask b) { return a | b; }

template <class V>
struct Lanes;
template <>
struct Lanes<double> {
    using Mask = bool;
    static constexpr int width = 1;
    static double load(const double* z) { return *z; }
    static void store(double* out, double v) { *out = v; }
    static Mask yes() { return true; }
};
template <>
struct Lanes<Quad> {
    using Mask = QuadMask;
    static constexpr int width = 4;
    static Quad load(const double* z) {
        Quad v;
        std::memcpy(&v, z, sizeof v);
        return v;
    }
    static void store(double* out, Quad v) { std::memcpy(out, &v, sizeof v); }
    static Mask yes() { return QuadMask{-1, -1, -1, -1}; }
};

// The larger of two values, NaN if either is: a NaN anywhere must reach the
// tests that refuse a bound.
template <class V>
V nan_max(V a, V b) {
    return pick(either(is_nan(a), a > b), a, b);
}

// One nonzero coefficient of a system's matrix (j >= 0) or right-hand side.
struct Entry {
    int q, i, j;
    double c;
};

// n_ unknowns, fixed at compile time so that every small loop unrolls; V one
// point's values or four points'.
template <int n_, class V>
class Solver {
public:
    using Mask = typename Lanes<V>::Mask;
    // One point's matrices and vectors, of exactly n_ rows and columns: every function
    // below writes all their entries, and the few that start from zero say so, so that
    // no point pays for clearing the largest system's.
    struct Mat {
        V a[n_][n_];
    };
    struct Vec {
        V a[n_];
    };

    explicit Solver(const LinearSystemShape& s) {
        std::vector<Entry> entries;
        for (int q = 0; q < s.sums; ++q) {
            for (int i = 0; i < n_; ++i) {
                const double r = s.rhs[q * n_ + i];
                if (r != 0.0) entries.push_back({q, i, -1, r});
                for (int j = 0; j < n_; ++j) {
                    const double c = s.matrix[(q * n_ + i) * n_ + j];
                    if (c != 0.0) entries.push_back({q, i, j, c});
                }
            }
        }
        // Grouped by the element they add to, each group in q's order: every element is then
        // summed in a register, with the additions (from zero) it took in place.
        for (int e = 0; e < kElements; ++e) {
            first_[e] = static_cast<int>(entries_.size());
            for (const Entry& entry : entries) {
                if (element(entry) == e) entries_.push_back(entry);
            }
        }
        first_[kElements] = static_cast<int>(entries_.size());
    }

    // A(z) and b(z) for the sums z at one point (z[q * count]), with |coefficients| when
    // `absolute`.
    void combine(const double* z, std::uint64_t count, bool absolute, Mat& A, Vec& b) const {
        for (int e = 0; e < kElements; ++e) {
            V sum = {};
            for (int k = first_[e]; k < first_[e + 1]; ++k) {
                const Entry& entry = entries_[static_cast<std::size_t>(k)];
                sum += (absolute ? std::fabs(entry.c) : entry.c) *
                       Lanes<V>::load(z + static_cast<std::uint64_t>(entry.q) * count);
            }
            if (e < n_ * n_) {
                A.a[e / n_][e % n_] = sum;
            } else {
                b.a[e - n_ * n_] = sum;
            }
        }
    }

    static Vec apply(const Mat& M, const Vec& v) {
        Vec out;
        for (int i = 0; i < n_; ++i) {
            V sum = {};
            for (int j = 0; j < n_; ++j) sum += M.a[i][j] * v.a[j];
            out.a[i] = sum;
        }
        return out;
    }

    static Mat product(const Mat& L, const Mat& R) {
        Mat out;
        for (int i = 0; i < n_; ++i) {
            for (int k = 0; k < n_; ++k) {
                V sum = {};
                for (int j = 0; j < n_; ++j) sum += L.a[i][j] * R.a[j][k];
                out.a[i][k] = sum;
            }
        }
        return out;
    }

    static Mat absolute(const Mat& M) {
        Mat out;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) out.a[i][j] = magnitude(M.a[i][j]);
        }
        return out;
    }

    // The infinity norm of a nonnegative matrix.
    static V row_sums_max(const Mat& M) {
        V most = {};
        for (int i = 0; i < n_; ++i) {
            V sum = {};
            for (int j = 0; j < n_; ++j) sum += M.a[i][j];
            most = nan_max(sum, most);
        }
        return most;
    }

    // Gauss-Jordan elimination without pivoting (see batched_inverse).
    static Mat inverse(const Mat& A) {
        V work[n_][2 * n_] = {};
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) work[i][j] = A.a[i][j];
            work[i][n_ + i] = V{} + 1.0;
        }
        for (int col = 0; col < n_; ++col) {
            const V pivot = work[col][col];
            for (int k = 0; k < 2 * n_; ++k) work[col][k] /= pivot;
            for (int r = 0; r < n_; ++r) {
                if (r == col) continue;
                const V factor = work[r][col];
                for (int k = 0; k < 2 * n_; ++k) work[r][k] -= factor * work[col][k];
            }
        }
        Mat out;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) out.a[i][j] = work[i][n_ + j];
        }
        return out;
    }

    // The solution and its bound at point p (perturbed_solution's steps, one point per lane).
    void solve(const double* value, const double* correction, const double* slack,
               std::uint64_t count, Vec& mu, Vec& bound) const {
        constexpr double gamma = (2 * n_ + 8) * kUnitRoundoff;
        Mat A, Ac, As;
        Vec b, bc, bs;
        combine(value, count, false, A, b);
        combine(correction, count, false, Ac, bc);
        combine(slack, count, true, As, bs);
        Mask is_finite = Lanes<V>::yes();
        for (int i = 0; i < n_; ++i) {
            is_finite = both(is_finite, finite(b.a[i]));
            for (int j = 0; j < n_; ++j) is_finite = both(is_finite, finite(A.a[i][j]));
        }
        // A non-finite system is replaced by the identity (its bound is refused below).
        for (int i = 0; i < n_; ++i) {
            b.a[i] = pick(is_finite, b.a[i], V{});
            for (int j = 0; j < n_; ++j) {
                A.a[i][j] = pick(is_finite, A.a[i][j], V{} + (i == j ? 1.0 : 0.0));
            }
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
            abs_mu.a[i] = magnitude(mu.a[i]);
            abs_first.a[i] = magnitude(first.a[i]);
        }
        const Mat abs_A = absolute(A), abs_Ac = absolute(Ac), abs_X = absolute(X);
        Mat sizes;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) sizes.a[i][j] = abs_A.a[i][j] + abs_Ac.a[i][j];
        }
        const Vec rounded = apply(sizes, abs_mu), slack_mu = apply(As, abs_mu);
        Vec unknown;
        for (int i = 0; i < n_; ++i) {
            unknown.a[i] = gamma * (rounded.a[i] + magnitude(b.a[i]) + magnitude(bc.a[i])) +
                           slack_mu.a[i] + bs.a[i];
        }
        Mat defect = product(X, A);
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) {
                defect.a[i][j] = magnitude((i == j ? 1.0 : 0.0) - defect.a[i][j]);
            }
        }
        const V eps = row_sums_max(defect) + gamma * row_sums_max(product(abs_X, abs_A));
        const V kappa = eps / (1.0 - eps);
        Vec colmax;
        for (int j = 0; j < n_; ++j) {
            V most = {};
            for (int i = 0; i < n_; ++i) most = nan_max(abs_X.a[i][j], most);
            colmax.a[j] = most;
        }
        Mat inv_bound;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) inv_bound.a[i][j] = abs_X.a[i][j] + kappa * colmax.a[j];
        }
        V spread_first = {};
        for (int j = 0; j < n_; ++j) spread_first += colmax.a[j] * abs_first.a[j];
        const Vec signed_first = apply(X, first), rounded_first = apply(abs_X, abs_first);
        const Vec carried = apply(inv_bound, unknown);
        Vec a;
        for (int i = 0; i < n_; ++i) {
            a.a[i] = magnitude(signed_first.a[i]) + gamma * rounded_first.a[i] +
                     kappa * spread_first + carried.a[i];
        }
        Mat perturbation;
        for (int i = 0; i < n_; ++i) {
            for (int j = 0; j < n_; ++j) perturbation.a[i][j] = abs_Ac.a[i][j] + As.a[i][j];
        }
        const Mat spread = product(inv_bound, perturbation);
        const Vec step = apply(spread, a);
        const V s = row_sums_max(spread);
        V largest_step = {};
        for (int i = 0; i < n_; ++i) largest_step = nan_max(magnitude(step.a[i]), largest_step);
        Mask good = both(both(is_finite, eps < 0.5), s < 1.0);
        for (int i = 0; i < n_; ++i) {
            bound.a[i] = a.a[i] + step.a[i] + s / (1.0 - s) * largest_step;
            good = both(good, finite(bound.a[i]));
        }
        const V refused = V{} + std::numeric_limits<double>::infinity();
        for (int i = 0; i < n_; ++i)
            bound.a[i] = pick(good, bound.a[i] * (1.0 + 4.0 * gamma), refused);
    }

private:
    // The matrix's n_ * n_ elements, row by row, then the right-hand side's n_.
    static constexpr int kElements = n_ * n_ + n_;
    static int element(const Entry& e) { return e.j >= 0 ? e.i * n_ + e.j : n_ * n_ + e.i; }

    std::vector<Entry> entries_;
    int first_[kElements + 1];
};

// Points [from, to) through the solver of V (to - from a multiple of its width).
template <int n, class V>
void solve_points(const LinearSystemShape& system, const double* value, const double* correction,
                  const double* slack, std::uint64_t count, std::uint64_t from, std::uint64_t to,
                  double* mu, double* bound) {
    const Solver<n, V> solver(system);
    for (std::uint64_t p = from; p < to; p += Lanes<V>::width) {
        typename Solver<n, V>::Vec m, b;
        solver.solve(value + p, correction + p, slack + p, count, m, b);
        for (int i = 0; i < n; ++i) {
            Lanes<V>::store(mu + i * count + p, m.a[i]);
            Lanes<V>::store(bound + i * count + p, b.a[i]);
        }
    }
}

// Every point: four at a time where V is Quad, the last few one by one.
template <int n, class V>
void solve_all(const LinearSystemShape& system, const double* value, const double* correction,
               const double* slack, std::uint64_t count, double* mu, double* bound) {
    const std::uint64_t whole = count - count % Lanes<V>::width;
    solve_points<n, V>(system, value, correction, slack, count, 0, whole, mu, bound);
    solve_points<n, double>(system, value, correction, slack, count, whole, count, mu, bound);
}

template <class V>
void solve_any(const LinearSystemShape& system, const double* value, const double* correction,
               const double* slack, std::uint64_t count, double* mu, double* bound) {
    switch (system.n) {
        case 1: return solve_all<1, V>(system, value, correction, slack, count, mu, bound);
        case 2: return solve_all<2, V>(system, value, correction, slack, count, mu, bound);
        case 3: return solve_all<3, V>(system, value, correction, slack, count, mu, bound);
        case 4: return solve_all<4, V>(system, value, correction, slack, count, mu, bound);
        default: return solve_all<5, V>(system, value, correction, slack, count, mu, bound);
    }
}
