/*
 * Evaluates each point alone with accumulate_moments, one point after another, as the plain loop
 * that the lane evaluators' results can be compared against; both share grid_rules, so an
 * undefined point gets NaN here too.
 */
#include "kernel/grid_rules.hpp"
#include "kernel/variants.hpp"
#include "kernel/window.hpp"

namespace orvenna {

void eval_grid_reference(const double* x, std::uint64_t n, const Observations& obs,
                         const Smoothing& s, std::int32_t deriv_order, double* out) {
    // Tested once per call, so every point uses the same truncation choice.
    const Smoothing grid = grid_smoothing(obs, s);
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = eval_point_using(accumulate_moments, x[i], obs, grid, deriv_order);
    }
}

void eval_grid_all_reference(const double* x, std::uint64_t n, const Observations& obs,
                             const Smoothing& s, double* out) {
    const Smoothing grid = grid_smoothing(obs, s);
    for (std::uint64_t i = 0; i < n; ++i) {
        // An empty result marks an undefined point, which gets NaN in all four columns.
        const auto m = defined_moments(x[i], obs, grid, accumulate_moments);
        if (m) {
            store_row(out + 4 * i, regression_all(*m));
        } else {
            store_undefined_row(out + 4 * i);
        }
    }
}

}  // namespace orvenna
