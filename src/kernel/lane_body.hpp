#pragma once
// The lane pass, compiled once per instruction set: each variant file selects
// its target with a pragma and then includes this header. Everything here has
// internal linkage and calls nothing inline from outside (only ::exp), so no
// code built for a wider instruction set can be shared with the baseline build.
#include <math.h>

#include <cstdint>

#include "kernel/lanes.hpp"

namespace orvenna {
namespace {

// Observations per batch of exp calls: the arguments of a batch are formed
// first, then exp runs over them in a tight loop (so the sums and constants do
// not have to survive one call per observation), then the terms are added.
constexpr int kBatch = 32;

template <int L>
struct LaneTypes {
    typedef double Values __attribute__((vector_size(8 * L)));
    typedef long long Bits __attribute__((vector_size(8 * L)));
};

template <int L>
typename LaneTypes<L>::Values splat(double v) {
    typename LaneTypes<L>::Values out;
    for (int j = 0; j < L; ++j) out[j] = v;
    return out;
}

// Keeps a term where its lane's window holds the observation and makes it +0.0
// elsewhere; a sum that starts at +0.0 never becomes -0.0, so adding +0.0
// leaves its bits unchanged.
template <int L>
typename LaneTypes<L>::Values keep(typename LaneTypes<L>::Values term,
                                   typename LaneTypes<L>::Bits inside) {
    using Values = typename LaneTypes<L>::Values;
    using Bits = typename LaneTypes<L>::Bits;
    return (Values)((Bits)term & inside);
}

template <int L, bool Masked>
void lane_moments_body(const double* x_obs, const double* y_obs, double bw,
                       const double* points, const Window* windows, Window span,
                       KernelMoments* out) {
    using Values = typename LaneTypes<L>::Values;
    using Bits = typename LaneTypes<L>::Bits;
    const KernelScale s = kernel_scale(bw);
    const double r2 = s.r2, r4 = s.r4, r6 = s.r6, c = s.c, three_h2 = s.three_h2;

    Values x, first, last;
    for (int j = 0; j < L; ++j) {
        x[j] = points[j];
        // Indices below 2^53 are exact as doubles, which SSE2 can compare.
        first[j] = static_cast<double>(windows[j].lo);
        last[j] = static_cast<double>(windows[j].hi);
    }
    const Values zero = splat<L>(0.0);
    Values A0 = zero, B0 = zero, A1 = zero, B1 = zero, A2 = zero, B2 = zero, A3 = zero,
           B3 = zero;

    alignas(64) double weight[kBatch * L];
    for (std::int64_t base = span.lo; base <= span.hi; base += kBatch) {
        const std::int64_t left = span.hi - base + 1;
        const int count = left < kBatch ? static_cast<int>(left) : kBatch;
        const double* xb = x_obs + base;
        const double* yb = y_obs + base;

        for (int k = 0; k < count; ++k) {
            const Values u = x - splat<L>(xb[k]);
            const Values arg = ((-0.5 * u) * u) * r2;
            __builtin_memcpy(weight + k * L, &arg, sizeof arg);
        }
        for (int k = 0; k < count * L; ++k) weight[k] = ::exp(weight[k]);

        Values index = splat<L>(static_cast<double>(base));
        for (int k = 0; k < count; ++k) {
            const Values u = x - splat<L>(xb[k]);
            const Values uu = u * u;
            Values e;
            __builtin_memcpy(&e, weight + k * L, sizeof e);
            const Values k0 = c * e;
            const Values k1 = ((-u) * r2) * k0;
            const Values k2 = (r4 * uu - r2) * k0;
            const Values k3 = (((three_h2 - uu) * u) * r6) * k0;
            const Values y = splat<L>(yb[k]);
            if (Masked) {
                const Bits inside = (Bits)(index >= first) & (Bits)(index <= last);
                A0 = A0 + keep<L>(y * k0, inside);
                B0 = B0 + keep<L>(k0, inside);
                A1 = A1 + keep<L>(y * k1, inside);
                B1 = B1 + keep<L>(k1, inside);
                A2 = A2 + keep<L>(y * k2, inside);
                B2 = B2 + keep<L>(k2, inside);
                A3 = A3 + keep<L>(y * k3, inside);
                B3 = B3 + keep<L>(k3, inside);
                index = index + 1.0;
            } else {
                A0 = A0 + y * k0;
                B0 = B0 + k0;
                A1 = A1 + y * k1;
                B1 = B1 + k1;
                A2 = A2 + y * k2;
                B2 = B2 + k2;
                A3 = A3 + y * k3;
                B3 = B3 + k3;
            }
        }
    }
    for (int j = 0; j < L; ++j) {
        out[j].A0 = A0[j];
        out[j].B0 = B0[j];
        out[j].A1 = A1[j];
        out[j].B1 = B1[j];
        out[j].A2 = A2[j];
        out[j].B2 = B2[j];
        out[j].A3 = A3[j];
        out[j].B3 = B3[j];
    }
}

template <int L>
void lane_moments(const double* x_obs, const double* y_obs, double bw, const double* points,
                  const Window* windows, Window span, bool masked, KernelMoments* out) {
    if (masked) {
        lane_moments_body<L, true>(x_obs, y_obs, bw, points, windows, span, out);
    } else {
        lane_moments_body<L, false>(x_obs, y_obs, bw, points, windows, span, out);
    }
}

}  // namespace
}  // namespace orvenna
