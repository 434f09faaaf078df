#pragma once
// What one weighted observation adds to the power sums of a local polynomial,
// written once for a double and for a GCC vector of lanes (as kernel_terms.hpp
// does for the kernel's derivatives), so that the reference loop and every
// lane pass form the same operations in the same grouping. Internal linkage
// throughout, for the reason kernel_terms.hpp gives.
#include <type_traits>
#include <utility>

#include "kernel/kernel_terms.hpp"
#include "kernel/local_poly.hpp"

namespace orvenna {
namespace {

// The per-call constants of the power sums.
struct PowerScale {
    KernelScale kernel;  // its r2 forms the exponent, exactly as for the kernel's derivatives
    double inv_bw;       // 1/h: t_i = (x_i - x) * inv_bw
    double constant;     // c, or 1 for plain kernel sums
};

PowerScale power_scale(const PowerSumsShape& shape) {
    return {kernel_scale(shape.bw), 1.0 / shape.bw, shape.constant};
}

// S power sums and T of them weighted by y, for one point (V = double) or
// one point per lane.
template <int S, int T, class V>
struct PowerSumsOf {
    V s[S];
    V t[T > 0 ? T : 1];
};

// f(std::integral_constant<int, K>{}) for K = 0..N-1, written out, so that
// the sums of a lane pass stay in registers.
template <class F, int... K>
__attribute__((always_inline)) inline void for_each_index(F&& f, std::integer_sequence<int, K...>) {
    (f(std::integral_constant<int, K>{}), ...);
}

template <int S, int T, class V>
PowerSumsOf<S, T, V> zero_power_sums(V zero) {
    PowerSumsOf<S, T, V> sums;
    for_each_index([&](auto k) { sums.s[k] = zero; }, std::make_integer_sequence<int, S>{});
    for_each_index([&](auto k) { sums.t[k] = zero; }, std::make_integer_sequence<int, T>{});
    return sums;
}

// The kernel weight of an observation times its weight: (constant * e) * w,
// e = exp(gaussian_exponent(d)). The product by w comes last, so that w = 1
// gives the Nadaraya-Watson weight c * e bit for bit.
template <class V>
V weighted_kernel(V e, V w, const PowerScale& k) {
    return (k.constant * e) * w;
}

// Adds kw * t^k to s_k and (y * kw) * t^k to t_k, each power the previous
// term times t. Where kw, t and y are +0.0 (a lane outside its window) every
// term is +0.0 and no sum changes.
template <int S, int T, class V>
__attribute__((always_inline)) inline void add_power_terms(PowerSumsOf<S, T, V>& sums, V kw, V t,
                                                           V y) {
    V p = kw;
    sums.s[0] = sums.s[0] + p;
    for_each_index([&](auto k) {
        p = p * t;
        sums.s[k + 1] = sums.s[k + 1] + p;
    }, std::make_integer_sequence<int, S - 1>{});
    if constexpr (T > 0) {
        V q = y * kw;
        sums.t[0] = sums.t[0] + q;
        for_each_index([&](auto k) {
            q = q * t;
            sums.t[k + 1] = sums.t[k + 1] + q;
        }, std::make_integer_sequence<int, T - 1>{});
    }
}

template <int S, int T, class F>
void call_with_counts(F& f) {
    f(std::integral_constant<int, S>{}, std::integral_constant<int, T>{});
}

// Calls f(integral_constant<S>, integral_constant<T>) with the shape's counts;
// every shape that PowerSumsShape lists has its instance.
template <class F>
void with_shape(const PowerSumsShape& shape, F&& f) {
    switch (shape.powers * 8 + shape.y_powers) {
        case 1 * 8 + 1: return call_with_counts<1, 1>(f);
        case 3 * 8 + 2: return call_with_counts<3, 2>(f);
        case 5 * 8 + 3: return call_with_counts<5, 3>(f);
        case 7 * 8 + 4: return call_with_counts<7, 4>(f);
        case 9 * 8 + 5: return call_with_counts<9, 5>(f);
        case 1 * 8 + 0: return call_with_counts<1, 0>(f);
        case 3 * 8 + 0: return call_with_counts<3, 0>(f);
        case 5 * 8 + 0: return call_with_counts<5, 0>(f);
        case 7 * 8 + 0: return call_with_counts<7, 0>(f);
        default: return call_with_counts<9, 0>(f);
    }
}

// The record of lane j (or of the one point, for V = double).
template <int S, int T, class V>
PowerSums power_sums_of_lane(const PowerSumsOf<S, T, V>& m, int j) {
    PowerSums out;
    for (int k = 0; k < S; ++k) {
        if constexpr (std::is_same_v<V, double>) {
            out.s[k] = m.s[k];
        } else {
            out.s[k] = m.s[k][j];
        }
    }
    for (int k = 0; k < T; ++k) {
        if constexpr (std::is_same_v<V, double>) {
            out.t[k] = m.t[k];
        } else {
            out.t[k] = m.t[k][j];
        }
    }
    return out;
}

}  // namespace
}  // namespace orvenna
