/*
 * Sorts the roots of the curve's first derivative into maxima, minima and plateaus by the second
 * derivative at each root, using tol as the band. The roots come from find_level_crossings already
 * ascending, so each list stays ascending. A throw from the search, or a non-finite curvature,
 * ends the call with no partial result.
 */
#include "search/extrema.hpp"

#include <cmath>
#include <stdexcept>

#include "search/crossings.hpp"

namespace orvenna {

Extrema classify_extrema(const DerivativeSamples& grid, const Curve& curve,
                         const SearchSettings& search) {
    const double tol = search.tol;
    Extrema out;
    for (const double t : find_level_crossings(grid, curve, 0.0, search)) {
        const double curvature = curve.at(t, 2);
        if (!std::isfinite(curvature)) throw std::runtime_error(kNonFiniteCurvature);
        // The maximum test comes first: with a negative tol both bands overlap.
        if (curvature < -tol) {
            out.maxima.push_back(t);
        } else if (curvature > tol) {
            out.minima.push_back(t);
        } else {
            out.plateaus.push_back(t);
        }
    }
    return out;
}

}  // namespace orvenna
