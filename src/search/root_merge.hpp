#pragma once
#include <vector>

namespace orvenna {

// The merge rule of the root finder: each candidate, in the order given, is
// kept unless |held - candidate| <= tol for a root already kept (a NaN
// distance is never within tol), so the first found wins. Returns the kept
// roots in that order, in O(k log k) for k candidates.
std::vector<double> keep_first_found(const std::vector<double>& candidates, double tol);

// The same rule as written, every candidate compared with every root kept:
// the quadratic reference that keep_first_found must agree with.
std::vector<double> keep_first_found_by_scan(const std::vector<double>& candidates, double tol);

}  // namespace orvenna
