#include "search/crossings.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "search/root_merge.hpp"

namespace orvenna {

namespace {

// The first derivative at t, as a signed distance from the level.
struct LevelDistance {
    const Curve& curve;
    double yi;

    double operator()(double t) const {
        const double d = curve.at(t, 1) - yi;
        if (!std::isfinite(d)) throw std::runtime_error(kNonFiniteBisection);
        return d;
    }
};

// Both differences non-zero with a negative product; NaN or an underflowing
// product skips the pair.
bool brackets_level(double d0, double d1) {
    if (d0 == 0.0 || d1 == 0.0) return false;
    return d0 * d1 < 0.0;
}

bool same_bits(double a, double b) {
    std::uint64_t bits_a, bits_b;
    std::memcpy(&bits_a, &a, sizeof a);
    std::memcpy(&bits_b, &b, sizeof b);
    return bits_a == bits_b;
}

// The root is the last midpoint evaluated (or the pair's midpoint when no step
// runs); the width test uses the bracket before it is halved, and f at the
// upper end is never consulted.
//
// Once the bracket is down to one or two adjacent doubles, the midpoint can
// round onto the end it replaces. That step changes nothing (f_lo is f(lo),
// and f gives the same bits for the same argument), so every step left would
// evaluate the same midpoint and end on it: the loop stops there, with the
// root it would have returned after all of them.
double bisect(const LevelDistance& f, double lo, double hi, double f_lo,
              const SearchSettings& search) {
    const double tol = search.tol;
    double root = (hi + lo) * 0.5;
    for (std::int32_t step = 0; step < search.max_iter; ++step) {
        const double mid = (lo + hi) * 0.5;
        const double f_mid = f(mid);
        root = mid;
        if (std::fabs(f_mid) <= tol) break;
        if (std::fabs(hi - lo) <= tol) break;
        if (f_mid * f_lo <= 0.0) {
            if (same_bits(hi, mid)) break;
            hi = mid;
        } else {
            if (same_bits(lo, mid)) break;
            lo = mid;
            f_lo = f_mid;
        }
    }
    return root;
}

double refine_pair(const LevelDistance& f, double a, double b, const SearchSettings& search) {
    const double f_lo = f(a);
    const double f_hi = f(b);
    if (std::fabs(f_lo) <= search.tol) return a;
    if (std::fabs(f_hi) <= search.tol) return b;
    if (f_hi * f_lo > 0.0) throw std::runtime_error(kNoSignChange);
    return bisect(f, a, b, f_lo, search);
}

// Ascending, with NaN after every number: a strict weak order even over NaN,
// which plain < is not. On NaN-free input it orders exactly as < does.
bool ascending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

std::vector<double> find_level_crossings(const DerivativeSamples& grid, const Curve& curve,
                                         double yi, const SearchSettings& search) {
    const double tol = search.tol;
    // Every candidate in the order found, grid hits first; the merge comes
    // after, since no refinement depends on which roots are held.
    std::vector<double> candidates;
    candidates.reserve(grid.n / 4 + 1);

    for (std::uint64_t i = 0; i < grid.n; ++i) {
        if (std::fabs(grid.d1[i] - yi) <= tol) candidates.push_back(grid.x[i]);
    }

    const LevelDistance f{curve, yi};
    for (std::uint64_t i = 0; i + 1 < grid.n; ++i) {
        if (!brackets_level(grid.d1[i] - yi, grid.d1[i + 1] - yi)) continue;
        candidates.push_back(refine_pair(f, grid.x[i], grid.x[i + 1], search));
    }

    std::vector<double> roots = keep_first_found(candidates, tol);
    // Stable, so that roots which compare equal (+0.0 and -0.0, kept side by
    // side with a negative tol) stay in the order found, on every platform.
    if (!std::is_sorted(roots.begin(), roots.end(), ascending_nan_last)) {
        std::stable_sort(roots.begin(), roots.end(), ascending_nan_last);
    }
    return roots;
}

}  // namespace orvenna
