#pragma once
// Where a vector exp may stand in for libm's: it gives the running libm's bits
// only where that libm runs the build it was written after (glibc's FMA build,
// which glibc picks when FMA and AVX2 are usable), where it agrees with ::exp
// on a fixed set of probes, and under the default floating-point control.
#include <cstdint>
#include <vector>

namespace orvenna {

// exp of values[0..count), in place.
using ExpInPlaceFn = void (*)(double* values, int count);

// Each needs its instruction set; call only where vector_exp_ready says so.
void exp_in_place_avx2(double* values, int count);
void exp_in_place_avx512(double* values, int count);

bool cpu_runs_avx2_exp();    // FMA and AVX2
bool cpu_runs_avx512_exp();  // and AVX-512F

struct VectorExp {
    const char* name;
    int lanes;
    bool (*cpu_runs)();
    ExpInPlaceFn in_place;
};

inline constexpr VectorExp kAvx2Exp = {"avx2-fma", 4, &cpu_runs_avx2_exp, &exp_in_place_avx2};
inline constexpr VectorExp kAvx512Exp = {"avx512", 8, &cpu_runs_avx512_exp, &exp_in_place_avx512};
inline constexpr const VectorExp* kVectorExps[] = {&kAvx2Exp, &kAvx512Exp};

// True when the processor runs e, e passed the self-check (run once, the
// first time the control word allows) and the control word is the default
// one now: round to nearest, no flush to zero, no denormals as zero, every
// exception masked. `e` is one of kVectorExps.
bool vector_exp_ready(const VectorExp& e);

bool default_fp_environment();

// The arguments of the self-check: every table index at the centre of its k
// and next to both rounding boundaries of k, each path boundary, arguments on
// which libm's FMA and non-FMA builds differ, and special values in every
// lane position.
std::vector<double> exp_probes();

// How many probes give other bits through in_place than through reference.
std::uint64_t probe_mismatches(ExpInPlaceFn in_place, double (*reference)(double));

}  // namespace orvenna
