#pragma once
#include <cstdint>
#include <vector>

namespace orvenna {

// Where the first derivative of the regression crosses the level yi: grid
// samples within tol of yi, then each sign-changing pair of samples refined by
// bisection against the regression itself. A root within tol of one already
// held is dropped (first found wins). Returns the roots in ascending order, NaN
// last. Throws std::runtime_error on a non-finite derivative at a bracket end or
// midpoint, or on a bracket whose ends the regression does not see change sign.
std::vector<double> find_level_crossings(const double* x, const double* y_grid,
                                         std::uint64_t n_grid, const double* x_obs,
                                         const double* y_obs, std::uint64_t n_obs, double bw,
                                         double yi, double tol, double cutoff,
                                         std::int32_t max_iter, bool use_truncation);

inline constexpr const char* kNonFiniteBisection =
    "KDE derivative returned non-finite values during bisection.";
inline constexpr const char* kNoSignChange = "Bisection requires a sign-changing interval.";

}  // namespace orvenna
