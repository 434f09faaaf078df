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
#include <type_traits>
#include <utility>

#include "kernel/interrupt.hpp"
#include "kernel/kernel_terms.hpp"
#include "kernel/lanes/lanes.hpp"

namespace orvenna {
namespace {

// Observations per batch of exp calls: the arguments of a batch are formed
// first, then exp runs over them in a tight loop (so the sums and constants do
// not have to survive one call per observation), then the terms are added.
// 64 rather than 32: each batch pays a call and the set-up of three loops.
constexpr int kBatch = 64;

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

    __attribute__((always_inline)) typename LaneTypes<L>::Values operator()(
        typename LaneTypes<L>::Values term) const {
        typename LaneTypes<L>::Bits bits;
        __builtin_memcpy(&bits, &term, sizeof bits);
        bits &= inside;
        __builtin_memcpy(&term, &bits, sizeof term);
        return term;
    }
};

// The observations of a batch, base..base + count - 1, split at the part
// that every lane's window holds, [from, to): there every lane adds every
// term, exactly as a mask would leave them, so only the observations on
// either side need masks. Neighbouring points of a grid share most of their
// windows, so most of a pass runs without masks.
struct BatchParts {
    int from, to;
};

// `common` is the part of the span that every lane's window holds (empty:
// none, so the whole batch needs masks).
inline BatchParts batch_parts(Window common, std::int64_t base, int count) {
    if (common.empty()) return {0, 0};
    const auto clamp = [&](std::int64_t i) {
        return static_cast<int>(i < 0 ? 0 : i > count ? count : i);
    };
    const int from = clamp(common.lo - base);
    const int to = clamp(common.hi + 1 - base);
    return {from, to < from ? from : to};
}

// With Weighted, each kernel weight is multiplied by the observation's weight
// (weights[i]) before its derivatives are formed.
template <int L, class Exp, bool Weighted>
void lane_moments_body(const Observations& obs, const double* weights, double bw,
                       const double* points, const Window* windows, Window span, bool masked,
                       KernelMoments* out) {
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
    const Window common = masked ? common_part(windows, L) : span;
    // From a register: left to their member initializers, the sums were
    // cleared in memory with rep stos, a start-up cost on every group.
    const Values zero = splat<L>(0.0);
    MomentSums<Values> sums{zero, zero, zero, zero, zero, zero, zero, zero};

    // A batch's offsets are kept from the loop that forms its exponents: one
    // store and one load, against reading x_i again and subtracting.
    alignas(64) double weight[kBatch * L];
    alignas(64) double offset[kBatch * L];
    for (std::int64_t base = span.lo; base <= span.hi; base += kBatch) {
        const std::int64_t left = span.hi - base + 1;
        const int count = left < kBatch ? static_cast<int>(left) : kBatch;
        const double* xb = obs.x + base;
        const double* yb = obs.y + base;
        count_work(static_cast<std::uint64_t>(count) * L);

#pragma GCC unroll 2
        for (int k = 0; k < count; ++k) {
            const Values u = x - splat<L>(xb[k]);
            store_lanes<L>(offset + k * L, u);
            store_lanes<L>(weight + k * L, gaussian_exponent(u, s));
        }
        Exp::batch(weight, count * L);

        const auto add = [&](int k, auto keep) __attribute__((always_inline)) {
            const Values u = load_lanes<L>(offset + k * L);
            Values k0 = s.c * load_lanes<L>(weight + k * L);
            if constexpr (Weighted) k0 = k0 * splat<L>(weights[base + k]);
            add_terms(sums, moment_terms(kernel_terms_from(u, k0, s), splat<L>(yb[k])), keep);
        };
        const auto add_masked = [&](int from, int to) __attribute__((always_inline)) {
            Values index = splat<L>(static_cast<double>(base + from));
            for (int k = from; k < to; ++k) {
                add(k, KeepInsideWindow<L>{(index >= first) & (index <= last)});
                index = index + 1.0;
            }
        };
        const BatchParts parts = batch_parts(common, base, count);
        add_masked(0, parts.from);
        // Unrolled, as the exponent loop: a step's count and branch are a
        // good part of what is not arithmetic in it.
#pragma GCC unroll 2
        for (int k = parts.from; k < parts.to; ++k) add(k, KeepEveryTerm{});
        add_masked(parts.to, count);
    }
    for (int j = 0; j < L; ++j) out[j] = lane_of(sums, j);
}

template <int L, class Exp>
void lane_moments(const Observations& obs, double bw, const double* points, const Window* windows,
                  Window span, bool masked, KernelMoments* out) {
    lane_moments_body<L, Exp, false>(obs, nullptr, bw, points, windows, span, masked, out);
}

// The same over weighted observations; without weights, the unweighted pass.
template <int L, class Exp>
void lane_weighted_moments(const WeightedObservations& obs, double bw, const double* points,
                           const Window* windows, Window span, bool masked, KernelMoments* out) {
    if (obs.w == nullptr) {
        lane_moments<L, Exp>(obs.unweighted(), bw, points, windows, span, masked, out);
    } else {
        lane_moments_body<L, Exp, true>(obs.unweighted(), obs.w, bw, points, windows, span, masked,
                                        out);
    }
}

// The order-0 sums of lane j's point over its window without the index
// skip[j]: the leave-one-out pass. The same batches, terms and masks as the
// lane pass, on two sums.
template <int L, class Exp>
void lane_order0_sums(const Observations& obs, double bw, const double* points,
                      const Window* windows, const std::int64_t* skip, Window span,
                      OrderZeroSums* out) {
    using Values = typename LaneTypes<L>::Values;
    const KernelScale s = kernel_scale(bw);

    double lo[L], hi[L], left_out[L];
    for (int j = 0; j < L; ++j) {
        lo[j] = static_cast<double>(windows[j].lo);
        hi[j] = static_cast<double>(windows[j].hi);
        left_out[j] = static_cast<double>(skip[j]);
    }
    const Values x = load_lanes<L>(points);
    const Values first = load_lanes<L>(lo);
    const Values last = load_lanes<L>(hi);
    const Values skipped = load_lanes<L>(left_out);
    Values a0{}, b0{};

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
            const Values k0 = s.c * load_lanes<L>(weight + k * L);
            const KeepInsideWindow<L> keep{(index >= first) & (index <= last) & (index != skipped)};
            a0 = a0 + keep(splat<L>(yb[k]) * k0);
            b0 = b0 + keep(k0);
            index = index + 1.0;
        }
    }
    for (int j = 0; j < L; ++j) out[j] = {a0[j], b0[j]};
}

// The eight sums of one point side by side, in the order of MomentSums, so
// that one vector add takes an observation's eight terms. The terms of an
// observation as one row: (k0, k0, k1, k1, k2, k2, k3, k3)
// times (y, 1, y, 1, ...), which is what moment_terms forms, since k * 1 is k.
// With eight lanes the rows of observations J and J + 1 are formed together
// in five shuffles; narrower targets take each observation's terms out of
// their lanes, which their shuffles do more cheaply than they build rows.
typedef double SumRow __attribute__((vector_size(64)));

struct RowPair {
    SumRow first, second;
};

template <int J>
__attribute__((always_inline)) inline RowPair terms_rows(const KernelTerms<SumRow>& t, SumRow y,
                                                         SumRow one) {
    constexpr int K = J + 1;
    const SumRow ys = __builtin_shufflevector(y, one, J, 8, J, 8, K, 8, K, 8);
    const SumRow k01 = __builtin_shufflevector(t.k0, t.k1, J, J, 8 + J, 8 + J, K, K, 8 + K, 8 + K);
    const SumRow k23 = __builtin_shufflevector(t.k2, t.k3, J, J, 8 + J, 8 + J, K, K, 8 + K, 8 + K);
    const SumRow low = ys * k01, high = ys * k23;
    return {__builtin_shufflevector(low, high, 0, 1, 2, 3, 8, 9, 10, 11),
            __builtin_shufflevector(low, high, 4, 5, 6, 7, 12, 13, 14, 15)};
}

// Adds the first `used` observations of a vector to the sums, one after the
// other; P numbers the pairs of observations.
template <int... P>
__attribute__((always_inline)) inline void add_observations(SumRow& sums,
                                                            const KernelTerms<SumRow>& t, SumRow y,
                                                            int used,
                                                            std::integer_sequence<int, P...>) {
    const SumRow one = splat<8>(1.0);
    const auto add_pair = [&](const RowPair& rows, int first) {
        if (first < used) sums = sums + rows.first;
        if (first + 1 < used) sums = sums + rows.second;
    };
    (add_pair(terms_rows<2 * P>(t, y, one), 2 * P), ...);
}

template <class Values, int... J>
__attribute__((always_inline)) inline void add_observations(KernelMoments& sums,
                                                            const KernelTerms<Values>& t, Values y,
                                                            int used,
                                                            std::integer_sequence<int, J...>) {
    const MomentSums<Values> terms = moment_terms(t, y);
    ((J < used ? add_terms(sums, lane_of(terms, J)) : (void)0), ...);
}

// One point, its observations taken W at a time for the kernel terms; the
// eight sums (one row of them on eight lanes) then add the terms one
// observation after the other, as accumulate_moments does. Whole vectors are read in place; the
// last few observations of a window are copied into a zero-padded vector, so
// that no step reads past the window's last observation.
template <int W, class Exp>
KernelMoments point_moments(const Observations& obs, Window range, double x0, double bw) {
    using Values = typename LaneTypes<W>::Values;
    static_assert(kBatch % W == 0, "a batch holds whole vectors");
    const KernelScale s = kernel_scale(bw);
    const Values x = splat<W>(x0);

    // Eight lanes hold the eight sums in one row; fewer lanes, in the record.
    std::conditional_t<W == 8, SumRow, KernelMoments> sums{};
    alignas(64) double weight[kBatch];
    for (std::int64_t base = range.lo; base <= range.hi; base += kBatch) {
        const std::int64_t left = range.hi - base + 1;
        const int count = left < kBatch ? static_cast<int>(left) : kBatch;
        const int whole = count / W * W;
        const int padded = (count + W - 1) / W * W;
        count_work(static_cast<std::uint64_t>(count));
        const double* xb = obs.x + base;
        const double* yb = obs.y + base;
        alignas(64) double x_tail[W] = {}, y_tail[W] = {};
        for (int k = whole; k < count; ++k) {
            x_tail[k - whole] = xb[k];
            y_tail[k - whole] = yb[k];
        }
        const auto offsets = [&](int k) { return x - load_lanes<W>(k < whole ? xb + k : x_tail); };

        for (int k = 0; k < padded; k += W) {
            store_lanes<W>(weight + k, gaussian_exponent(offsets(k), s));
        }
        // The padding slots keep their exponents: their terms are never added.
        Exp::batch(weight, count);

        for (int k = 0; k < padded; k += W) {
            const Values y = load_lanes<W>(k < whole ? yb + k : y_tail);
            const KernelTerms<Values> t = kernel_terms(offsets(k), load_lanes<W>(weight + k), s);
            add_observations(sums, t, y, count - k,
                             std::make_integer_sequence<int, W == 8 ? 4 : W>{});
        }
    }
    if constexpr (W == 8) {
        return {sums[0], sums[1], sums[2], sums[3], sums[4], sums[5], sums[6], sums[7]};
    } else {
        return sums;
    }
}

}  // namespace
}  // namespace orvenna

#include "kernel/lanes/lane_power_sums.hpp"
