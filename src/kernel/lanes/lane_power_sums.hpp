#pragma once
// The power sums of local polynomials in lanes, one evaluation point per
// lane: part of lane_body.hpp (included at its end, so under each target's
// pragma), with its batches, masks and internal linkage.
#include "kernel/local_poly_terms.hpp"

namespace orvenna {
namespace {

// Observation weights of 1 for a batch, for passes over unweighted observations.
struct UnitWeights {
    double w[kBatch];
    constexpr UnitWeights() : w() {
        for (double& v : w) v = 1.0;
    }
};
constexpr UnitWeights kUnitWeights{};

// Lane j sums the terms of windows[j] except the index skip[j] (skip nullptr:
// none), in ascending index order, as accumulate_power_sums does. A lane
// outside its window, or at its skipped index, takes +0.0 for its kernel
// weight, offset and y, so that every term it adds is +0.0 whatever the
// observation holds. Exponents and offsets of a batch are formed first, then
// exp runs over the batch, then the terms are added, with masks only where
// the lane pass of the moments would need them (and throughout with skips).
template <int L, class Exp, int S, int T>
void lane_power_sums_body(const WeightedObservations& obs, const PowerSumsShape& shape,
                          const double* points, const Window* windows, const std::int64_t* skip,
                          Window span, bool masked, PowerSums* out) {
    using Values = typename LaneTypes<L>::Values;
    const PowerScale k = power_scale(shape);

    double lo[L], hi[L], left_out[L];
    for (int j = 0; j < L; ++j) {
        lo[j] = static_cast<double>(windows[j].lo);
        hi[j] = static_cast<double>(windows[j].hi);
        left_out[j] = skip == nullptr ? -1.0 : static_cast<double>(skip[j]);
    }
    const Values x = load_lanes<L>(points);
    const Values first = load_lanes<L>(lo);
    const Values last = load_lanes<L>(hi);
    const Values skipped = load_lanes<L>(left_out);
    // Where no lane skips an index, the part that every window holds needs no masks.
    const Window common = skip != nullptr ? Window{0, -1} : masked ? common_part(windows, L) : span;
    const Values zero = splat<L>(0.0);
    PowerSumsOf<S, T, Values> sums = zero_power_sums<S, T>(zero);

    alignas(64) double weight[kBatch * L];
    alignas(64) double offset[kBatch * L];
    for (std::int64_t base = span.lo; base <= span.hi; base += kBatch) {
        const std::int64_t left = span.hi - base + 1;
        const int count = left < kBatch ? static_cast<int>(left) : kBatch;
        const double* xb = obs.x + base;
        const double* wb = obs.w == nullptr ? kUnitWeights.w : obs.w + base;
        count_work(static_cast<std::uint64_t>(count) * L);

        for (int i = 0; i < count; ++i) {
            const Values d = splat<L>(xb[i]) - x;
            store_lanes<L>(weight + i * L, gaussian_exponent(d, k.kernel));
            store_lanes<L>(offset + i * L, d * k.inv_bw);
        }
        Exp::batch(weight, count * L);

        const auto add = [&](int i, auto keep) __attribute__((always_inline)) {
            const Values kw = weighted_kernel(load_lanes<L>(weight + i * L), splat<L>(wb[i]), k);
            const Values t = load_lanes<L>(offset + i * L);
            Values y = zero;
            if constexpr (T > 0) y = splat<L>(obs.y[base + i]);
            add_power_terms(sums, keep(kw), keep(t), keep(y));
        };
        const auto add_masked = [&](int from, int to) __attribute__((always_inline)) {
            Values index = splat<L>(static_cast<double>(base + from));
            for (int i = from; i < to; ++i) {
                add(i,
                    KeepInsideWindow<L>{(index >= first) & (index <= last) & (index != skipped)});
                index = index + 1.0;
            }
        };
        const BatchParts parts = batch_parts(common, base, count);
        add_masked(0, parts.from);
        for (int i = parts.from; i < parts.to; ++i) add(i, KeepEveryTerm{});
        add_masked(parts.to, count);
    }
    for (int j = 0; j < L; ++j) out[j] = power_sums_of_lane(sums, j);
}

template <int L, class Exp>
void lane_power_sums(const WeightedObservations& obs, const PowerSumsShape& shape,
                     const double* points, const Window* windows, const std::int64_t* skip,
                     Window span, bool masked, PowerSums* out) {
    with_shape(shape, [&](auto powers, auto y_powers) {
        constexpr int S = decltype(powers)::value, T = decltype(y_powers)::value;
        lane_power_sums_body<L, Exp, S, T>(obs, shape, points, windows, skip, span, masked, out);
    });
}

}  // namespace
}  // namespace orvenna
