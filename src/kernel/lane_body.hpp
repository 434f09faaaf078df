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

// L doubles in one GCC vector.
template <int L>
struct LaneTypes {
    typedef double Values __attribute__((vector_size(8 * L)));
    typedef long long Bits __attribute__((vector_size(8 * L)));
};

template <int L>
typename LaneTypes<L>::Values load_lanes(const double* from) {
    typename LaneTypes<L>::Values out;
    __builtin_memcpy(&out, from, sizeof out);
    return out;
}

template <int L>
void store_lanes(double* to, typename LaneTypes<L>::Values v) {
    __builtin_memcpy(to, &v, sizeof v);
}

template <int L>
typename LaneTypes<L>::Values splat(double v) {
    double lanes[L];
    for (int j = 0; j < L; ++j) lanes[j] = v;
    return load_lanes<L>(lanes);
}

// All bits set in the lanes whose window [first, last] holds index.
template <int L>
typename LaneTypes<L>::Bits inside_window(typename LaneTypes<L>::Values index,
                                          typename LaneTypes<L>::Values first,
                                          typename LaneTypes<L>::Values last) {
    return (index >= first) & (index <= last);
}

// Keeps a term where its lane's window holds the observation and makes it +0.0
// elsewhere; a sum that starts at +0.0 never becomes -0.0, so adding +0.0
// leaves its bits unchanged.
template <int L>
typename LaneTypes<L>::Values keep(typename LaneTypes<L>::Values term,
                                   typename LaneTypes<L>::Bits inside) {
    typename LaneTypes<L>::Bits bits;
    __builtin_memcpy(&bits, &term, sizeof bits);
    bits &= inside;
    __builtin_memcpy(&term, &bits, sizeof term);
    return term;
}

template <int L, bool Masked>
void lane_moments_body(const double* x_obs, const double* y_obs, double bw,
                       const double* points, const Window* windows, Window span,
                       KernelMoments* out) {
    using Values = typename LaneTypes<L>::Values;
    using Bits = typename LaneTypes<L>::Bits;
    const KernelScale s = kernel_scale(bw);
    const double r2 = s.r2, r4 = s.r4, r6 = s.r6, c = s.c, three_h2 = s.three_h2;

    // Indices below 2^53 are exact as doubles, which SSE2 can compare.
    double lo[L], hi[L];
    for (int j = 0; j < L; ++j) {
        lo[j] = static_cast<double>(windows[j].lo);
        hi[j] = static_cast<double>(windows[j].hi);
    }
    const Values x = load_lanes<L>(points);
    const Values first = load_lanes<L>(lo);
    const Values last = load_lanes<L>(hi);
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
            store_lanes<L>(weight + k * L, arg);
        }
        for (int k = 0; k < count * L; ++k) weight[k] = ::exp(weight[k]);

        Values index = splat<L>(static_cast<double>(base));
        for (int k = 0; k < count; ++k) {
            const Values u = x - splat<L>(xb[k]);
            const Values uu = u * u;
            const Values k0 = c * load_lanes<L>(weight + k * L);
            const Values k1 = ((-u) * r2) * k0;
            const Values k2 = (r4 * uu - r2) * k0;
            const Values k3 = (((three_h2 - uu) * u) * r6) * k0;
            const Values y = splat<L>(yb[k]);
            if (Masked) {
                const Bits inside = inside_window<L>(index, first, last);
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
    double sums[8][L];
    store_lanes<L>(sums[0], A0);
    store_lanes<L>(sums[1], B0);
    store_lanes<L>(sums[2], A1);
    store_lanes<L>(sums[3], B1);
    store_lanes<L>(sums[4], A2);
    store_lanes<L>(sums[5], B2);
    store_lanes<L>(sums[6], A3);
    store_lanes<L>(sums[7], B3);
    for (int j = 0; j < L; ++j) {
        out[j].A0 = sums[0][j];
        out[j].B0 = sums[1][j];
        out[j].A1 = sums[2][j];
        out[j].B1 = sums[3][j];
        out[j].A2 = sums[4][j];
        out[j].B2 = sums[5][j];
        out[j].A3 = sums[6][j];
        out[j].B3 = sums[7][j];
    }
}

// One point, its observations taken W at a time for the kernel terms; the
// eight sums then add the terms one observation after the other, as
// accumulate_moments does. A batch is copied into zero-padded buffers so that
// the vector steps never read past the window's last observation.
template <int W>
void point_moments_body(const double* x_obs, const double* y_obs, std::int64_t lo,
                        std::int64_t hi, double x0, double bw, KernelMoments* out) {
    using Values = typename LaneTypes<W>::Values;
    static_assert(kBatch % W == 0, "a batch holds whole vectors");
    const KernelScale s = kernel_scale(bw);
    const double r2 = s.r2, r4 = s.r4, r6 = s.r6, c = s.c, three_h2 = s.three_h2;
    const Values x = splat<W>(x0);

    double A0 = 0.0, B0 = 0.0, A1 = 0.0, B1 = 0.0, A2 = 0.0, B2 = 0.0, A3 = 0.0, B3 = 0.0;
    alignas(64) double xs[kBatch], ys[kBatch], weight[kBatch];
    alignas(64) double terms[8][kBatch];
    for (std::int64_t base = lo; base <= hi; base += kBatch) {
        const std::int64_t left = hi - base + 1;
        const int count = left < kBatch ? static_cast<int>(left) : kBatch;
        const int padded = (count + W - 1) / W * W;
        __builtin_memcpy(xs, x_obs + base, sizeof(double) * count);
        __builtin_memcpy(ys, y_obs + base, sizeof(double) * count);
        for (int k = count; k < padded; ++k) xs[k] = ys[k] = 0.0;

        for (int k = 0; k < padded; k += W) {
            const Values u = x - load_lanes<W>(xs + k);
            store_lanes<W>(weight + k, ((-0.5 * u) * u) * r2);
        }
        for (int k = 0; k < count; ++k) weight[k] = ::exp(weight[k]);
        for (int k = count; k < padded; ++k) weight[k] = 0.0;

        for (int k = 0; k < padded; k += W) {
            const Values u = x - load_lanes<W>(xs + k);
            const Values uu = u * u;
            const Values k0 = c * load_lanes<W>(weight + k);
            const Values k1 = ((-u) * r2) * k0;
            const Values k2 = (r4 * uu - r2) * k0;
            const Values k3 = (((three_h2 - uu) * u) * r6) * k0;
            const Values y = load_lanes<W>(ys + k);
            store_lanes<W>(terms[0] + k, y * k0);
            store_lanes<W>(terms[1] + k, k0);
            store_lanes<W>(terms[2] + k, y * k1);
            store_lanes<W>(terms[3] + k, k1);
            store_lanes<W>(terms[4] + k, y * k2);
            store_lanes<W>(terms[5] + k, k2);
            store_lanes<W>(terms[6] + k, y * k3);
            store_lanes<W>(terms[7] + k, k3);
        }
        for (int k = 0; k < count; ++k) {
            A0 += terms[0][k];
            B0 += terms[1][k];
            A1 += terms[2][k];
            B1 += terms[3][k];
            A2 += terms[4][k];
            B2 += terms[5][k];
            A3 += terms[6][k];
            B3 += terms[7][k];
        }
    }
    out->A0 = A0;
    out->B0 = B0;
    out->A1 = A1;
    out->B1 = B1;
    out->A2 = A2;
    out->B2 = B2;
    out->A3 = A3;
    out->B3 = B3;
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
