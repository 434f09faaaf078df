#pragma once
#include <cstdint>

#include "kernel/observations.hpp"
#include "kernel/window.hpp"

namespace orvenna {

// Gaussian-weighted sums for one evaluation point (V = double), or for one
// point per lane (V = a lane vector). A* weight y_i, B* do not; the digit is
// the derivative order of the kernel with respect to x. All start at +0.0.
template <class V>
struct MomentSums {
    V A0{}, B0{};
    V A1{}, B1{};
    V A2{}, B2{};
    V A3{}, B3{};
};

using KernelMoments = MomentSums<double>;

// The value and its first three derivatives, in that order.
struct RegressionDerivatives {
    double d0, d1, d2, d3;
};

// The per-call constants of the kernel and its derivatives for bandwidth bw,
// shared by every evaluator so that all of them form the same bits.
struct KernelScale {
    double r2, r4, r6;  // 1/h^2, 1/h^4, 1/h^6
    double c;           // 1/(h*sqrt(2*pi))
    double three_h2;    // 3*h^2
};

KernelScale kernel_scale(double bw);

// The readable reference: the sums over the observations of `range` (empty:
// eight zeros), one observation at a time. Indices are not checked.
KernelMoments accumulate_moments(const Observations& obs, Window range, double x, double bw);

// Order 0 is the value, 1 and 2 the derivatives; every other order is the third.
double regression_derivative(std::int32_t deriv_order, const KernelMoments& m);

// All four orders from one set of moments, bit-identical to regression_derivative.
RegressionDerivatives regression_all(const KernelMoments& m);

// Below or at this kernel sum the regression is taken as undefined.
inline constexpr double kMinKernelSum = 2.2250738585072014e-308;

}  // namespace orvenna
