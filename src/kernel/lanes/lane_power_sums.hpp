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
// exp runs over the batch, then the terms are added.
template <int L, class Exp, int S, int T, bool Masked>
void lane_power_sums_body(const WeightedObservations& obs, const PowerSumsShape& shape,
                          const double* points, const Window* windows, const std::int64_t* skip,
                          Window span, PowerSums* out) {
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

        Values index = splat<L>(static_cast<double>(base));
        for (int i = 0; i < count; ++i) {
            Values kw = weighted_kernel(load_lanes<L>(weight + i * L), splat<L>(wb[i]), k);
            Values t = load_lanes<L>(offset + i * L);
            Values y = zero;
            if constexpr (T > 0) y = splat<L>(obs.y[base + i]);
            if constexpr (Masked) {
                const KeepInsideWindow<L> keep{(index >= first) & (index <= last) &
                                               (index != skipped)};
                kw = keep(kw);
                t = keep(t);
                y = keep(y);
                index = index + 1.0;
            }
            add_power_terms(sums, kw, t, y);
        }
    }
    for (int j = 0; j < L; ++j) out[j] = power_sums_of_lane(sums, j);
}

template <int L, class Exp>
void lane_power_sums(const WeightedObservations& obs, const PowerSumsShape& shape,
                     const double* points, const Window* windows, const std::int64_t* skip,
                     Window span, bool masked, PowerSums* out) {
    with_shape(shape, [&](auto powers, auto y_powers) {
        constexpr int S = decltype(powers)::value, T = decltype(y_powers)::value;
        if (masked || skip != nullptr) {
            lane_power_sums_body<L, Exp, S, T, true>(obs, shape, points, windows, skip, span, out);
        } else {
            lane_power_sums_body<L, Exp, S, T, false>(obs, shape, points, windows, skip, span, out);
        }
    });
}

}  // namespace
}  // namespace orvenna
