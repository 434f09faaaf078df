#pragma once
#include <cstdint>

#include "kernel/observations.hpp"

namespace orvenna {

// What the searches bracket, bisect and classify: the derivatives of one
// estimator's curve at a point, NaN where the estimator is undefined. The
// searches ask for order 1 while they bracket and bisect and for order 2 while
// they classify. Any estimator (Nadaraya–Watson, a local polynomial) becomes a
// curve by giving this function and a pointer to itself, which must outlive
// the search; the searches themselves are written once for all of them.
struct Curve {
    double (*derivative)(const void* estimator, double x, std::int32_t order);
    const void* estimator;

    double at(double x, std::int32_t order) const { return derivative(estimator, x, order); }
};

// The Nadaraya–Watson regression of eval_point, as the searches see it.
struct RegressionEstimator {
    Observations obs;
    Smoothing s;
};

Curve regression_curve(const RegressionEstimator& estimator);

}  // namespace orvenna
