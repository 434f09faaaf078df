#include "search/extrema.hpp"

#include <cmath>
#include <stdexcept>

#include "kernel/point.hpp"
#include "search/crossings.hpp"

namespace orvenna {

Extrema classify_extrema(const double* x, const double* d1_grid, std::uint64_t n_grid,
                         const double* x_obs, const double* y_obs, std::uint64_t n_obs,
                         double bw, double tol, std::int32_t max_iter, bool use_truncation,
                         double cutoff) {
    const std::vector<double> roots = find_level_crossings(
        x, d1_grid, n_grid, x_obs, y_obs, n_obs, bw, 0.0, tol, cutoff, max_iter, use_truncation);
    Extrema out;
    for (const double t : roots) {
        const double s = eval_point(t, x_obs, y_obs, n_obs, bw, 2, use_truncation, cutoff);
        if (!std::isfinite(s)) throw std::runtime_error(kNonFiniteCurvature);
        // The maximum test comes first: with a negative tol both bands overlap.
        if (s < -tol) {
            out.maxima.push_back(t);
        } else if (s > tol) {
            out.minima.push_back(t);
        } else {
            out.plateaus.push_back(t);
        }
    }
    return out;
}

}  // namespace orvenna
