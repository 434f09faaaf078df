#if defined(__x86_64__)
#include "kernel/lanes/exp_gate.hpp"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "kernel/lanes/exp_data.hpp"

namespace orvenna {
namespace {

double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Every table index i at k = 128 m + i, for values of m that put k in each
// part of the range: ordinary results, results next to and inside the
// subnormal range, results that round to zero, a few positive ones.
void add_table_probes(std::vector<double>& p) {
    for (const int m : {3, 0, -1, -9, -64, -500, -738, -739, -800, -1022, -1023, -1030, -1074,
                        -1075, -1100, -1477}) {
        for (int i = 0; i < 128; ++i) {
            const double k = 128.0 * m + i;
            p.push_back(k / kExpInvLn2N);
            // Where x * 128/ln2 rounds to k or to k + 1.
            double edge = (k + 0.5) / kExpInvLn2N;
            for (int step = 0; step < 4; ++step) edge = std::nextafter(edge, -2000.0);
            for (int step = 0; step < 8; ++step) {
                p.push_back(edge);
                edge = std::nextafter(edge, 2000.0);
            }
        }
    }
}

void add_boundary_probes(std::vector<double>& p) {
    const double ln2 = 0x1.62e42fefa39efp-1;
    const double dbl_min = std::numeric_limits<double>::min();
    for (const double boundary :
         {0x1p-54, -0x1p-54, 512.0, -512.0, 1024.0, -1024.0, -1022 * ln2, -1023 * ln2, -1074 * ln2,
          -1075 * ln2, 1024 * ln2, -dbl_min, 0.0}) {
        double x = boundary;
        for (int step = 0; step < 16; ++step) x = std::nextafter(x, -2000.0);
        for (int step = 0; step < 33; ++step) {
            p.push_back(x);
            x = std::nextafter(x, 2000.0);
        }
    }
}

// Found by comparing ::exp with itself under GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA
// on glibc 2.36: here the FMA build's result is one ulp from the others'.
void add_build_probes(std::vector<double>& p) {
    for (const double x : {-0x1.5e8316e88cb0ep+9, -0x1.c35aa78bd009cp+8, -0x1.87ec9ac218cc3p+8,
                           -0x1.4e6e313604161p+8, -0x1.1b86fd8a83fb0p+8, -0x1.c9ff9404bdf7bp+7,
                           -0x1.6dddf7357d27dp+7, -0x1.108570c962a12p+7, -0x1.452ae26ba91afp+6,
                           -0x1.de12e14650e32p+4, -0x1.babdb706bae9dp+4, -0x1.94dbdcfab1b9cp+4,
                           -0x1.6fac8ac5fd51fp+4, -0x1.51ed4a3f7a468p+4, -0x1.306cc37d5ff1cp+4,
                           -0x1.109e46696c9b3p+4, -0x1.e3dadc2f989d0p+3, -0x1.a458bb8696b76p+3,
                           -0x1.51d953042aedap+3, -0x1.0ba5108da74c2p+3, -0x1.a5fd4b1220be1p+2,
                           -0x1.1e3726d945d3dp+2, -0x1.3df1e96ec8d47p+1, -0x1.aee7b4e844e00p-9,
                           -0x1.a9eb5be55a829p+7}) {
        p.push_back(x);
    }
}

// Each special value in every lane position of an eight-lane vector, the
// other lanes ordinary.
void add_special_probes(std::vector<double>& p) {
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {0.0,
                               -0.0,
                               inf,
                               -inf,
                               from_bits(0x7ff8000000000000ull),
                               from_bits(0xfff8000000000000ull),
                               from_bits(0x7ff0000000000001ull),
                               from_bits(0xfff4000000000456ull),
                               from_bits(0x7ff8000000000123ull),
                               from_bits(1),
                               -from_bits(1),
                               from_bits(0x000fffffffffffffull),
                               -std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               1.0,
                               -1.0,
                               700.0,
                               709.9,
                               -745.2,
                               800.0,
                               -800.0,
                               1500.0,
                               -1500.0,
                               0x1p-60,
                               -0x1p-60};
    for (int shift = 0; shift < 8; ++shift) {
        for (int k = 0; k < shift; ++k) p.push_back(-0.5 - k);
        p.insert(p.end(), std::begin(specials), std::end(specials));
    }
}

// A fixed pseudo-random sample of the kernel's range and beyond.
void add_sampled_probes(std::vector<double>& p) {
    std::uint64_t state = 0x2545f4914f6cdd1dull;
    for (int k = 0; k < 4096; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(state >> 11) * 0x1p-53;
        p.push_back(k % 4 == 3 ? 1460.0 * unit - 750.0 : -746.0 * unit);
    }
}

}  // namespace

bool cpu_runs_avx2_exp() { return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2"); }

bool cpu_runs_avx512_exp() { return cpu_runs_avx2_exp() && __builtin_cpu_supports("avx512f"); }

bool default_fp_environment() {
    // Round to nearest, every exception masked, no FTZ or DAZ; the sticky
    // flags in the low six bits do not matter.
    return (_mm_getcsr() & ~0x3fu) == 0x1f80u;
}

std::vector<double> exp_probes() {
    std::vector<double> p;
    add_table_probes(p);
    add_boundary_probes(p);
    add_build_probes(p);
    add_special_probes(p);
    add_sampled_probes(p);
    return p;
}

std::uint64_t probe_mismatches(ExpInPlaceFn in_place, double (*reference)(double)) {
    const std::vector<double> probes = exp_probes();
    std::vector<double> got = probes;
    in_place(got.data(), static_cast<int>(got.size()));
    std::uint64_t mismatches = 0;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const double want = reference(probes[i]);
        if (std::memcmp(&want, &got[i], sizeof want) != 0) ++mismatches;
    }
    return mismatches;
}

bool vector_exp_ready(const VectorExp& e) {
    constexpr std::size_t kCount = std::size(kVectorExps);
    struct SelfChecks {
        bool passed[kCount];
    };
    if (!default_fp_environment()) return false;
    // Thread-safe, once: the first call that finds the default control word.
    static const SelfChecks checks = [] {
        SelfChecks c{};
        for (std::size_t i = 0; i < kCount; ++i) {
            const VectorExp& row = *kVectorExps[i];
            c.passed[i] = row.cpu_runs() && probe_mismatches(row.in_place, ::exp) == 0;
        }
        return c;
    }();
    for (std::size_t i = 0; i < kCount; ++i) {
        if (kVectorExps[i] == &e) return checks.passed[i];
    }
    return false;
}

}  // namespace orvenna
#endif
