#pragma once
#include <cstdint>
#include <vector>

#include "search/crossings.hpp"

namespace orvenna {

// Stationary points sorted by curvature, each list ascending.
struct Extrema {
    std::vector<double> minima;
    std::vector<double> maxima;
    std::vector<double> plateaus;
};

// Roots of the first derivative at level 0, classified by the second
// derivative: below -tol a maximum, above tol a minimum, otherwise a plateau.
// Throws std::runtime_error as find_level_crossings does, or at the first root
// whose second derivative is not finite.
Extrema classify_extrema(const DerivativeSamples& grid, const Curve& curve,
                         const SearchSettings& search);

inline constexpr const char* kNonFiniteCurvature =
    "Second KDE derivative non-finite at root positions.";

}  // namespace orvenna
