#pragma once
// libm's exp on L lanes at once (L = 4 with AVX2 and FMA, L = 8 with AVX-512F),
// giving the bits of glibc's FMA build for every double. Each instruction-set
// file includes this header after its target pragma; everything here has
// internal linkage and calls nothing from outside, so no code built for the
// wider instruction set can be shared with the baseline build. The build never
// contracts: exactly the operations that libm's FMA build fuses are written
// as fused multiply-adds, every other product and sum is rounded on its own.
#include <immintrin.h>

#include <cstdint>

#include "kernel/lanes/exp_data.hpp"

namespace orvenna {
namespace {

template <int L>
struct ExpLanes {
    static_assert(L == 4 || L == 8, "one AVX2 or one AVX-512 register");
    typedef double Values __attribute__((vector_size(8 * L)));
    typedef unsigned long long Bits __attribute__((vector_size(8 * L)));
    typedef long long Mask __attribute__((vector_size(8 * L)));  // what comparisons give
};

template <int L>
typename ExpLanes<L>::Values exp_splat(double v) {
    typename ExpLanes<L>::Values out;
    for (int j = 0; j < L; ++j) out[j] = v;
    return out;
}

template <int L>
typename ExpLanes<L>::Bits exp_splat_bits(std::uint64_t v) {
    typename ExpLanes<L>::Bits out;
    for (int j = 0; j < L; ++j) out[j] = v;
    return out;
}

template <int L>
typename ExpLanes<L>::Bits bits_of(typename ExpLanes<L>::Values v) {
    typename ExpLanes<L>::Bits out;
    __builtin_memcpy(&out, &v, sizeof out);
    return out;
}

template <int L>
typename ExpLanes<L>::Values values_of(typename ExpLanes<L>::Bits b) {
    typename ExpLanes<L>::Values out;
    __builtin_memcpy(&out, &b, sizeof out);
    return out;
}

// a * b + c rounded once.
template <int L>
typename ExpLanes<L>::Values fused(typename ExpLanes<L>::Values a, typename ExpLanes<L>::Values b,
                                   typename ExpLanes<L>::Values c) {
    if constexpr (L == 4) {
        return _mm256_fmadd_pd(a, b, c);
    } else {
        return _mm512_fmadd_pd(a, b, c);
    }
}

template <int L>
bool every_lane(typename ExpLanes<L>::Mask m) {
    if constexpr (L == 4) {
        return _mm256_movemask_pd(_mm256_castsi256_pd(__m256i(m))) == 0xF;
    } else {
        return _mm512_test_epi64_mask(__m512i(m), __m512i(m)) == 0xFF;
    }
}

// `yes` in the lanes where m is set, `no` elsewhere.
template <int L>
typename ExpLanes<L>::Values choose(typename ExpLanes<L>::Mask m, typename ExpLanes<L>::Values yes,
                                    typename ExpLanes<L>::Values no) {
    const typename ExpLanes<L>::Bits keep = typename ExpLanes<L>::Bits(m);
    return values_of<L>((bits_of<L>(yes) & keep) | (bits_of<L>(no) & ~keep));
}

// Each lane's table pair {tail, base}, loaded directly (faster than a gather
// on the processors measured) and transposed into two vectors: four lanes
// from the pair indices at `pair`.
__attribute__((always_inline)) inline void exp_table_pairs(const long long* pair, __m256d* tail,
                                                           __m256i* base) {
    auto entry = [](long long index) {
        return _mm_load_pd(reinterpret_cast<const double*>(kExpTable + index));
    };
    const __m256d lanes02 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(entry(pair[0])), entry(pair[2]), 1);
    const __m256d lanes13 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(entry(pair[1])), entry(pair[3]), 1);
    *tail = _mm256_unpacklo_pd(lanes02, lanes13);
    *base = _mm256_castpd_si256(_mm256_unpackhi_pd(lanes02, lanes13));
}

// Inlined: as a call, its vectors went through memory on every exp.
template <int L>
__attribute__((always_inline)) inline void exp_table_lookup(typename ExpLanes<L>::Bits pair,
                                                            typename ExpLanes<L>::Values* tail,
                                                            typename ExpLanes<L>::Bits* base) {
    using Bits = typename ExpLanes<L>::Bits;
    alignas(64) long long index[L];
    __builtin_memcpy(index, &pair, sizeof index);
    if constexpr (L == 4) {
        __m256d t;
        __m256i b;
        exp_table_pairs(index, &t, &b);
        *tail = t;
        *base = Bits(b);
    } else {
        // The even lanes' pairs in the four 128-bit blocks of one register,
        // the odd lanes' in another; unpacking takes tails and bases apart.
        auto entry = [](long long i) {
            return _mm_castpd_ps(_mm_load_pd(reinterpret_cast<const double*>(kExpTable + i)));
        };
        auto blocks = [&](int first) {
            __m512 v = _mm512_castps128_ps512(entry(index[first]));
            v = _mm512_insertf32x4(v, entry(index[first + 2]), 1);
            v = _mm512_insertf32x4(v, entry(index[first + 4]), 2);
            return _mm512_castps_pd(_mm512_insertf32x4(v, entry(index[first + 6]), 3));
        };
        const __m512d even = blocks(0), odd = blocks(1);
        *tail = _mm512_unpacklo_pd(even, odd);
        *base = Bits(_mm512_castpd_si512(_mm512_unpackhi_pd(even, odd)));
    }
}

// The constants of the common path, each as eight equal doubles (a vector of
// either width).
struct alignas(64) ExpConstantRows {
    double inv_ln2_n[8], shift[8], neg_ln2_hi[8], neg_ln2_lo[8];
    double c2[8], c3[8], c4[8], c5[8];
    constexpr ExpConstantRows()
        : inv_ln2_n(), shift(), neg_ln2_hi(), neg_ln2_lo(), c2(), c3(), c4(), c5() {
        for (int j = 0; j < 8; ++j) {
            inv_ln2_n[j] = kExpInvLn2N;
            shift[j] = kExpShift;
            neg_ln2_hi[j] = kExpNegLn2hiN;
            neg_ln2_lo[j] = kExpNegLn2loN;
            c2[j] = kExpC2;
            c3[j] = kExpC3;
            c4[j] = kExpC4;
            c5[j] = kExpC5;
        }
    }
};
constexpr ExpConstantRows kExpConstantRows{};

// The rows through a pointer that the optimizer cannot follow to their
// values: each constant is then read where it is used, as a memory operand of
// that instruction. Known to be constant, each was broadcast into a register
// again in every vector's exp (the sixteen registers are all taken), an
// instruction more for each.
__attribute__((always_inline)) inline const ExpConstantRows* exp_constant_rows() {
    const ExpConstantRows* rows = &kExpConstantRows;
    asm("" : "+r"(rows));
    return rows;
}

template <int L>
__attribute__((always_inline)) inline typename ExpLanes<L>::Values exp_row(const double* row) {
    typename ExpLanes<L>::Values v;
    __builtin_memcpy(&v, row, sizeof v);
    return v;
}

// exp(x) = scale * (1 + tmp) with 2^(k/128) = scale * (1 + tail) and
// x = k ln2/128 + r; ki holds k in the low bits of kd + Shift.
template <int L>
struct ExpParts {
    typename ExpLanes<L>::Bits sbits;
    typename ExpLanes<L>::Values tmp;
    typename ExpLanes<L>::Bits ki;
};

template <int L>
__attribute__((always_inline)) inline ExpParts<L> exp_parts(typename ExpLanes<L>::Values x,
                                                            const ExpConstantRows* c) {
    using Values = typename ExpLanes<L>::Values;
    using Bits = typename ExpLanes<L>::Bits;
    const Values kd_shifted = fused<L>(x, exp_row<L>(c->inv_ln2_n), exp_row<L>(c->shift));
    const Bits ki = bits_of<L>(kd_shifted);
    const Values kd = kd_shifted - exp_row<L>(c->shift);
    Values r = fused<L>(kd, exp_row<L>(c->neg_ln2_hi), x);
    r = fused<L>(kd, exp_row<L>(c->neg_ln2_lo), r);
    Values tail;
    Bits base;
    exp_table_lookup<L>((ki & 127) * 2, &tail, &base);
    const Values r2 = r * r;
    const Values low = fused<L>(fused<L>(r, exp_row<L>(c->c3), exp_row<L>(c->c2)), r2, r + tail);
    const Values tmp = fused<L>(r2 * r2, fused<L>(r, exp_row<L>(c->c5), exp_row<L>(c->c4)), low);
    return {base + (ki << 45), tmp, ki};
}

template <int L>
typename ExpLanes<L>::Bits choose_bits(typename ExpLanes<L>::Mask m, std::uint64_t yes,
                                       std::uint64_t no) {
    const typename ExpLanes<L>::Bits keep = typename ExpLanes<L>::Bits(m);
    return (exp_splat_bits<L>(yes) & keep) | (exp_splat_bits<L>(no) & ~keep);
}

// Where 512 <= |x| < 1024, 2^(k/128) is out of the exponent range of scale.
// For k < 0 (as libm tests it, bit 31 of ki) scale is taken 2^1022 up and the
// result, possibly subnormal, rounds once at the final product; below 1 the
// sum is first formed again in two parts for that. For k > 0 scale is taken
// 2^1009 down. The other lanes keep their scale and a final factor of 1, so
// that no lane meets an operand out of range (a subnormal one costs time).
template <int L>
typename ExpLanes<L>::Values exp_any_range(const ExpParts<L>& p,
                                           typename ExpLanes<L>::Mask beyond) {
    using Values = typename ExpLanes<L>::Values;
    using Mask = typename ExpLanes<L>::Mask;
    const Mask k_negative = Mask((p.ki & 0x80000000u) != 0);
    const Mask small_scale = beyond & k_negative;
    const Mask large_scale = beyond & ~k_negative;
    const Values scale = values_of<L>(p.sbits + choose_bits<L>(small_scale, 1022ull << 52, 0) -
                                      choose_bits<L>(large_scale, 1009ull << 52, 0));
    const Values fused_sum = fused<L>(scale, p.tmp, scale);

    const Values one = exp_splat<L>(1.0);
    const Values product = scale * p.tmp;
    const Values y = scale + product;
    const Values hi = one + y;
    const Values lo = ((one - hi) + y) + ((scale - y) + product);
    const Values sum = hi + lo;
    Values y_small = sum - one;
    y_small = choose<L>(y_small == 0.0, exp_splat<L>(0.0), y_small);
    Values unscaled = choose<L>(small_scale, choose<L>(y < one, y_small, y), fused_sum);

    // For hi + lo in [1, 2] both steps of libm's 2^-1022 ((hi + lo) - 1) are
    // exact, and the subnormal result has the bits of hi + lo less those of 1:
    // an integer step, where the product would take a slow microcode path.
    const Mask subnormal = small_scale & (y < one) & (sum >= one) & (sum <= exp_splat<L>(2.0));
    unscaled = choose<L>(subnormal, exp_splat<L>(0.0), unscaled);
    const Values factor = choose<L>(small_scale, exp_splat<L>(0x1p-1022),
                                    choose<L>(large_scale, exp_splat<L>(0x1p1009), one));
    return choose<L>(subnormal, values_of<L>(bits_of<L>(sum) - bits_of<L>(one)), unscaled * factor);
}

template <int L>
__attribute__((always_inline)) inline typename ExpLanes<L>::Values exp_lanes(
    typename ExpLanes<L>::Values x, const ExpConstantRows* c) {
    using Values = typename ExpLanes<L>::Values;
    using Mask = typename ExpLanes<L>::Mask;
    const Values ax = values_of<L>(bits_of<L>(x) & exp_splat_bits<L>(0x7fffffffffffffffull));
    // libm takes |x| < 2^-54 (zeros and subnormals too) apart and returns
    // 1 + x, which rounds to 1. The common path gives 1 there as well: k is 0,
    // so scale is 1 and tail 0, tmp is x (1 + x/2 + ...), between -2^-54 and
    // 2^-53 exclusive, and scale + scale tmp rounds to 1. So the common path
    // needs only |x| < 512 (false for NaN): one test fewer per vector.
    if (every_lane<L>(ax < 512.0)) {
        const ExpParts<L> p = exp_parts<L>(x, c);
        const Values scale = values_of<L>(p.sbits);
        return fused<L>(scale, p.tmp, scale);
    }
    const Mask from_tiny = ax >= 0x1p-54;  // false for NaN
    const Mask ordinary = from_tiny & (ax < 512.0);
    // Tiny arguments, NaN (quieted) and +inf give 1 + x; x <= -1024 gives +0
    // (-inf included) and a finite x >= 1024 gives +inf.
    Values rest = choose<L>(x >= 1024.0, exp_splat<L>(__builtin_inf()), exp_splat<L>(1.0) + x);
    rest = choose<L>(x <= -1024.0, exp_splat<L>(0.0), rest);
    const Mask computed = from_tiny & (ax < 1024.0);
    if (every_lane<L>(~computed)) return rest;  // far out of a kernel's reach, say

    // Lanes outside the computed range get a neutral argument, so that no
    // NaN, infinity or subnormal operand costs time in them.
    const ExpParts<L> p = exp_parts<L>(choose<L>(computed, x, exp_splat<L>(-1.0)), c);
    return choose<L>(computed, exp_any_range<L>(p, computed & ~ordinary), rest);
}

// exp of the first `used` values at `at` (0 < used < L) in place, through
// masked loads and stores, which touch no memory past them (a copy of a
// variable length is a library call, dear for the few values of a short
// window). The other lanes hold an ordinary argument, which keeps them on the
// common path.
template <int L>
void exp_partial_vector(double* at, int used) {
    using Values = typename ExpLanes<L>::Values;
    if constexpr (L == 4) {
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        const __m256i keep = _mm256_cmpgt_epi64(_mm256_set1_epi64x(used), lane);
        const Values v = choose<L>(typename ExpLanes<L>::Mask(keep), _mm256_maskload_pd(at, keep),
                                   exp_splat<L>(-1.0));
        _mm256_maskstore_pd(at, keep, exp_lanes<L>(v, exp_constant_rows()));
    } else {
        const __mmask8 keep = static_cast<__mmask8>((1u << used) - 1);
        const Values v = _mm512_mask_loadu_pd(exp_splat<L>(-1.0), keep, at);
        _mm512_mask_storeu_pd(at, keep, exp_lanes<L>(v, exp_constant_rows()));
    }
}

// exp of values[0..count) in place.
template <int L>
void exp_in_place(double* values, int count) {
    using Values = typename ExpLanes<L>::Values;
    const ExpConstantRows* c = exp_constant_rows();
    int k = 0;
    for (; k + L <= count; k += L) {
        Values v;
        __builtin_memcpy(&v, values + k, sizeof v);
        v = exp_lanes<L>(v, c);
        __builtin_memcpy(values + k, &v, sizeof v);
    }
    if (k < count) exp_partial_vector<L>(values + k, count - k);
}

}  // namespace
}  // namespace orvenna
