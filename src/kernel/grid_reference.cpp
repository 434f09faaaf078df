#include "kernel/grid.hpp"
#include "kernel/grid_rows.hpp"
#include "kernel/point.hpp"
#include "kernel/window.hpp"

namespace orvenna {

void eval_grid_reference(const double* x, std::uint64_t n, const double* x_obs,
                         const double* y_obs, std::uint64_t n_obs, double bw,
                         std::int32_t deriv_order, bool use_truncation, double cutoff,
                         double* out) {
    const bool truncate = use_truncation && is_strictly_increasing(x_obs, n_obs);
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = eval_point(x[i], x_obs, y_obs, n_obs, bw, deriv_order, truncate, cutoff,
                            accumulate_moments);
    }
}

void eval_grid_all_reference(const double* x, std::uint64_t n, const double* x_obs,
                             const double* y_obs, std::uint64_t n_obs, double bw,
                             bool use_truncation, double cutoff, double* out) {
    const bool truncate = use_truncation && is_strictly_increasing(x_obs, n_obs);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto m =
            defined_moments(x[i], x_obs, y_obs, n_obs, bw, truncate, cutoff, accumulate_moments);
        if (m) {
            store_row(out + 4 * i, regression_all(*m));
        } else {
            store_undefined_row(out + 4 * i);
        }
    }
}

}  // namespace orvenna
