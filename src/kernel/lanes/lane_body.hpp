#pragma once
// The lane passes, compiled once per target: each target file selects its
// instruction set with a pragma and then includes this header. Everything here
// has internal linkage and calls nothing inline from outside but the kernel
// terms (internal too) and the exp policy, so no code built for a wider
// instruction set can be shared with the baseline build. Each batch reports
// its work to count_work, which is not inline, so that a long pass can be
// interrupted.
#include <math.h>

#include <cstdint>

#include "kernel/interrupt.hpp"
#include "kernel/kernel_terms.hpp"
#include "kernel/lanes/lanes.hpp"

namespace orvenna {
namespace {

// Observations per batch of exp calls: the arguments of a batch are formed
// first, then exp runs over them in a tight loop (so the sums and constants do
// not have to survive one call per observation), then the terms are added.
constexpr int kBatch = 32;

// exp of every argument of a batch, one libm call each.
struct LibmExp {
    static void batch(double* values, int count) {
        for (int k = 0; k < count; ++k) values[k] = ::exp(values[k]);
    }
};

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

// Keeps a term where its lane's window holds the observation and makes it
// +0.0 elsewhere; a sum that starts at +0.0 never becomes -0.0, so adding
// +0.0 leaves its bits unchanged.
template <int L>
struct KeepInsideWindow {
    typename LaneTypes<L>::Bits inside;  // all bits set where the window holds the index

    typename LaneTypes<L>::Values operator()(typename LaneTypes<L>::Values term) const {
        typename LaneTypes<L>::Bits bits;
        __builtin_memcpy(&bits, &term, sizeof bits);
        bits &= inside;
        __builtin_memcpy(&term, &bits, sizeof term);
        return term;
    }
};

template <int L, class Exp, bool Masked>
void lane_moments_body(const Observations& obs, double bw, const double* points,
                       const Window* windows, Window span, KernelMoments* out) {
    using Values = typename LaneTypes<L>::Values;
    const KernelScale s = kernel_scale(bw);

    // Indices below 2^53 are exact as doubles, which SSE2 can compare.
    double lo[L], hi[L];
    for (int j = 0; j < L; ++j) {
        lo[j] = static_cast<double>(windows[j].lo);
        hi[j] = static_cast<double>(windows[j].hi);
    }
    const Values x = load_lanes<L>(points);
    const Values first = load_lanes<L>(lo);
    const Values last = load_lanes<L>(hi);
    MomentSums<Values> sums;

    alignas(64) double weight[kBatch * L];
    for (std::int64_t base = span.lo; base <= span.hi; base += kBatch) {
        const std::int64_t left = span.hi - base + 1;
        const int count = left < kBatch ? static_cast<int>(left) : kBatch;
        const double* xb = obs.x + base;
        const double* yb = obs.y + base;
        count_work(static_cast<std::uint64_t>(count) * L);

        for (int k = 0; k < count; ++k) {
            store_lanes<L>(weight + k * L, gaussian_exponent(x - splat<L>(xb[k]), s));
        }
        Exp::batch(weight, count * L);

        Values index = splat<L>(static_cast<double>(base));
        for (int k = 0; k < count; ++k) {
            const Values u = x - splat<L>(xb[k]);
            const MomentSums<Values> terms = moment_terms(
                kernel_terms(u, load_lanes<L>(weight + k * L), s), splat<L>(yb[k]));
            if (Masked) {
                add_terms(sums, terms, KeepInsideWindow<L>{(index >= first) & (index <= last)});
                index = index + 1.0;
            } else {
                add_terms(sums, terms);
            }
        }
    }
    for (int j = 0; j < L; ++j) out[j] = lane_of(sums, j);
}

template <int L, class Exp>
void lane_moments(const Observations& obs, double bw, const double* points,
                  const Window* windows, Window span, bool masked, KernelMoments* out) {
    if (masked) {
        lane_moments_body<L, Exp, true>(obs, bw, points, windows, span, out);
    } else {
        lane_moments_body<L, Exp, false>(obs, bw, points, windows, span, out);
    }
}

// One point, its observations taken W at a time for the kernel terms; the
// eight sums then add the terms one observation after the other, as
// accumulate_moments does. A batch is copied into zero-padded buffers so that
// the vector steps never read past the window's last observation.
template <int W, class Exp>
KernelMoments point_moments(const Observations& obs, Window range, double x0, double bw) {
    using Values = typename LaneTypes<W>::Values;
    static_assert(kBatch % W == 0, "a batch holds whole vectors");
    const KernelScale s = kernel_scale(bw);
    const Values x = splat<W>(x0);

    KernelMoments sums;
    alignas(64) double xs[kBatch], ys[kBatch], weight[kBatch];
    for (std::int64_t base = range.lo; base <= range.hi; base += kBatch) {
        const std::int64_t left = range.hi - base + 1;
        const int count = left < kBatch ? static_cast<int>(left) : kBatch;
        const int padded = (count + W - 1) / W * W;
        count_work(static_cast<std::uint64_t>(count));
        __builtin_memcpy(xs, obs.x + base, sizeof(double) * count);
        __builtin_memcpy(ys, obs.y + base, sizeof(double) * count);
        for (int k = count; k < padded; ++k) xs[k] = ys[k] = 0.0;

        for (int k = 0; k < padded; k += W) {
            store_lanes<W>(weight + k, gaussian_exponent(x - load_lanes<W>(xs + k), s));
        }
        Exp::batch(weight, count);
        for (int k = count; k < padded; ++k) weight[k] = 0.0;

        for (int k = 0; k < padded; k += W) {
            const Values u = x - load_lanes<W>(xs + k);
            const MomentSums<Values> terms =
                moment_terms(kernel_terms(u, load_lanes<W>(weight + k), s), load_lanes<W>(ys + k));
            const int used = count - k < W ? count - k : W;
            for (int j = 0; j < used; ++j) add_terms(sums, lane_of(terms, j));
        }
    }
    return sums;
}

}  // namespace
}  // namespace orvenna
