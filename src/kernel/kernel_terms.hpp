#pragma once
// The kernel terms of one observation and the eight sums they feed, written
// once for a double and for a GCC vector of lanes, so that the reference loop
// and every lane pass form the same operations in the same grouping.
//
// Everything here has internal linkage: the lane targets include this header
// under an instruction-set pragma, and an inline function shared with the
// baseline build could be resolved to a copy built for a wider instruction set.
// The functions of one observation are always inlined: called out of line, a
// lane pass keeps its sums in memory and pays a call per observation.
#include "kernel/moments.hpp"

namespace orvenna {
namespace {

// The argument of exp for offset u = x - x_i; never positive.
template <class V>
__attribute__((always_inline)) inline V gaussian_exponent(V u, const KernelScale& s) {
    return ((-0.5 * u) * u) * s.r2;
}

// The weight of an observation and its first three derivatives with respect to
// x, given weight = exp(gaussian_exponent(u)).
template <class V>
struct KernelTerms {
    V k0, k1, k2, k3;
};

// The terms from the kernel weight k0 itself: c * weight, or that times an
// observation weight (which multiplies k0 before any derivative is formed, so
// that a weight of 1 leaves every bit as it is).
template <class V>
__attribute__((always_inline)) inline KernelTerms<V> kernel_terms_from(V u, V k0,
                                                                       const KernelScale& s) {
    const V uu = u * u;
    return {k0, ((-u) * s.r2) * k0, (s.r4 * uu - s.r2) * k0, (((s.three_h2 - uu) * u) * s.r6) * k0};
}

template <class V>
__attribute__((always_inline)) inline KernelTerms<V> kernel_terms(V u, V weight,
                                                                  const KernelScale& s) {
    return kernel_terms_from(u, s.c * weight, s);
}

// What one observation adds to each of the eight sums: y * Kj rounded first.
template <class V>
__attribute__((always_inline)) inline MomentSums<V> moment_terms(const KernelTerms<V>& t, V y) {
    return {y * t.k0, t.k0, y * t.k1, t.k1, y * t.k2, t.k2, y * t.k3, t.k3};
}

struct KeepEveryTerm {
    template <class V>
    __attribute__((always_inline)) V operator()(V term) const {
        return term;
    }
};

// Adds one observation's terms, each passed through keep first (a lane pass
// clears the terms of lanes whose window does not hold the observation).
template <class V, class Keep = KeepEveryTerm>
__attribute__((always_inline)) inline void add_terms(MomentSums<V>& sums,
                                                     const MomentSums<V>& terms, Keep keep = {}) {
    sums.A0 = sums.A0 + keep(terms.A0);
    sums.B0 = sums.B0 + keep(terms.B0);
    sums.A1 = sums.A1 + keep(terms.A1);
    sums.B1 = sums.B1 + keep(terms.B1);
    sums.A2 = sums.A2 + keep(terms.A2);
    sums.B2 = sums.B2 + keep(terms.B2);
    sums.A3 = sums.A3 + keep(terms.A3);
    sums.B3 = sums.B3 + keep(terms.B3);
}

// The sums of lane j, as the one-point record.
template <class V>
KernelMoments lane_of(const MomentSums<V>& m, int j) {
    return {m.A0[j], m.B0[j], m.A1[j], m.B1[j], m.A2[j], m.B2[j], m.A3[j], m.B3[j]};
}

}  // namespace
}  // namespace orvenna
