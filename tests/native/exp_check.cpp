// Compares every vector exp that this processor runs with ::exp, bit for bit,
// on sets of arguments that together reach every path and every rounding
// boundary of the algorithm, and prints the mismatch count per set.
//
//   exp_check          about 10^9 arguments
//   exp_check --quick  about 10^7 random arguments plus every boundary set in full
//   exp_check --gate   which exp each variant's gate picks, here and now, and the
//                      lane target that the evaluators use
//
// Exits non-zero on any mismatch.
#include <xmmintrin.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.hpp"
#include "kernel/lanes/exp_data.hpp"
#include "kernel/lanes/exp_gate.hpp"
#include "kernel/lanes/lanes.hpp"

namespace {

using native_check::from_bits;

using orvenna::VectorExp;

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Feeds arguments to every variant in blocks and counts the mismatches.
class Comparison {
public:
    explicit Comparison(std::vector<VectorExp> variants)
        : variants_(std::move(variants)), mismatches_(variants_.size(), 0) {}

    void add(double x) {
        block_.push_back(x);
        if (block_.size() == kBlock) flush();
    }

    // Mismatches per variant since the last call; flushes the block.
    std::vector<std::uint64_t> take_counts() {
        flush();
        std::vector<std::uint64_t> out(variants_.size(), 0);
        out.swap(mismatches_);
        return out;
    }

    const std::vector<VectorExp>& variants() const { return variants_; }

private:
    static constexpr std::size_t kBlock = 4096;

    void flush() {
        want_.resize(block_.size());
        for (std::size_t i = 0; i < block_.size(); ++i) want_[i] = ::exp(block_[i]);
        for (std::size_t v = 0; v < variants_.size(); ++v) {
            got_ = block_;
            variants_[v].in_place(got_.data(), static_cast<int>(got_.size()));
            for (std::size_t i = 0; i < block_.size(); ++i) {
                if (bits_of(want_[i]) == bits_of(got_[i])) continue;
                if (++mismatches_[v] <= 3) {
                    std::printf("  %s: exp(%a) = %a, libm %a\n", variants_[v].name, block_[i],
                                got_[i], want_[i]);
                }
            }
        }
        block_.clear();
    }

    std::vector<VectorExp> variants_;
    std::vector<std::uint64_t> mismatches_;
    std::vector<double> block_, want_, got_;
};

struct ArgumentSet {
    const char* name;
    std::uint64_t full;   // arguments in the long run
    std::uint64_t quick;  // 0: the same in both runs
    void (*generate)(Comparison& c, std::uint64_t count, std::mt19937_64& rng);
};

double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53; }

void uniform_kernel_range(Comparison& c, std::uint64_t count, std::mt19937_64& rng) {
    for (std::uint64_t i = 0; i < count; ++i) c.add(-746.0 * unit(rng));
}

void negative_bit_patterns(Comparison& c, std::uint64_t count, std::mt19937_64& rng) {
    for (std::uint64_t i = 0; i < count; ++i) c.add(from_bits(rng() | (1ull << 63)));
}

void subnormal_results(Comparison& c, std::uint64_t count, std::mt19937_64& rng) {
    for (std::uint64_t i = 0; i < count; ++i) c.add(-708.3 - 36.9 * unit(rng));
}

void positive_arguments(Comparison& c, std::uint64_t count, std::mt19937_64& rng) {
    for (std::uint64_t i = 0; i < count; ++i) {
        c.add(i % 2 ? 710.0 * unit(rng) : from_bits(rng() & ~(1ull << 63)));
    }
}

double special(std::mt19937_64& rng) {
    static const double table[] = {0.0,
                                   -0.0,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   from_bits(0x7ff8000000000000ull),
                                   from_bits(0xfff8000000000000ull),
                                   from_bits(0x7ff0000000000001ull),
                                   from_bits(0xfff4000000000456ull),
                                   from_bits(1),
                                   -from_bits(1),
                                   -std::numeric_limits<double>::min(),
                                   -std::numeric_limits<double>::max(),
                                   -1024.0,
                                   -512.0,
                                   -745.2,
                                   -0x1p-54,
                                   -0x1p-60};
    return table[rng() % (sizeof table / sizeof table[0])];
}

// Mostly ordinary arguments, a special value in one lane in eight.
void specials_in_random_lanes(Comparison& c, std::uint64_t count, std::mt19937_64& rng) {
    for (std::uint64_t i = 0; i < count; ++i) {
        c.add(rng() % 8 == 0 ? special(rng) : -746.0 * unit(rng));
    }
}

// k runs over every value the kernel's arguments reach, -189104 (x near
// -1024 * ln 2 * 1.33) to 0, so that each table index is met many times in
// each part of the range; per k the centre of its interval and random points in it.
void every_k(Comparison& c, std::uint64_t count, std::mt19937_64& rng) {
    const std::uint64_t per_k = count / 189105;
    for (std::int64_t k = -189104; k <= 0; ++k) {
        const double centre = static_cast<double>(k) / orvenna::kExpInvLn2N;
        c.add(centre);
        for (std::uint64_t j = 1; j < per_k; ++j) {
            c.add((static_cast<double>(k) + unit(rng) - 0.5) / orvenna::kExpInvLn2N);
        }
    }
}

void around(Comparison& c, double x, int ulps) {
    for (int step = 0; step < ulps; ++step) x = std::nextafter(x, -INFINITY);
    for (int step = 0; step <= 2 * ulps; ++step) {
        c.add(x);
        x = std::nextafter(x, INFINITY);
    }
}

// Where x * 128/ln2 rounds to k or to k + 1.
void k_rounding_boundaries(Comparison& c, std::uint64_t, std::mt19937_64&) {
    for (std::int64_t k = -189105; k <= 0; ++k) {
        around(c, (static_cast<double>(k) + 0.5) / orvenna::kExpInvLn2N, 32);
    }
}

void path_boundaries(Comparison& c, std::uint64_t, std::mt19937_64&) {
    const double ln2 = 0x1.62e42fefa39efp-1;
    for (const double boundary :
         {-0x1p-54, 0x1p-54, -512.0, 512.0, -1024.0, 1024.0, -1022 * ln2, -1023 * ln2, -1074 * ln2,
          -1075 * ln2, 1024 * ln2, -std::numeric_limits<double>::min(), 0.0}) {
        around(c, boundary, 1 << 20);
    }
}

// Sizes: the long run holds a little over 10^9 arguments.
const ArgumentSet kSets[] = {
    {"uniform in [-746, 0]", 500000000, 4000000, uniform_kernel_range},
    {"random negative bit patterns", 200000000, 2000000, negative_bit_patterns},
    {"every k (every table index)", 189105 * 16, 189105, every_k},
    {"+-32 ulp around every k-rounding boundary", 189106 * 65, 0, k_rounding_boundaries},
    {"+-2^20 ulp around each path boundary", 13 * ((2 << 20) + 1), 0, path_boundaries},
    {"subnormal results [-745.2, -708.3]", 100000000, 1000000, subnormal_results},
    {"special values in random lanes", 100000000, 1000000, specials_in_random_lanes},
    {"positive arguments", 100000000, 1000000, positive_arguments},
};

std::vector<VectorExp> runnable_variants() {
    std::vector<VectorExp> out;
    for (const VectorExp* e : orvenna::kVectorExps) {
        if (e->cpu_runs()) {
            out.push_back(*e);
        } else {
            std::printf("note: this processor does not run %s, not checked\n", e->name);
        }
    }
    return out;
}

// Calls on 1 to 11 values: whole vectors and a partial last one, which must
// give libm's bits too and write nothing past the last value.
std::uint64_t short_call_mismatches(const VectorExp& e) {
    const double values[] = {
        -0.5, -0.0, from_bits(0x7ff8000000000123ull), -745.2, -1e-300, -700.0, -3.0, 1.0, -1500.0,
        -0.1, -2.0};
    constexpr int kValues = sizeof values / sizeof values[0];
    constexpr double kGuard = 12345.0;
    std::uint64_t mismatches = 0;
    for (int count = 1; count <= kValues; ++count) {
        double buffer[kValues + 1];
        std::copy(values, values + count, buffer);
        buffer[count] = kGuard;
        e.in_place(buffer, count);
        for (int i = 0; i < count; ++i)
            mismatches += bits_of(buffer[i]) != bits_of(::exp(values[i]));
        mismatches += bits_of(buffer[count]) != bits_of(kGuard);
    }
    return mismatches;
}

int compare_all(bool quick) {
    Comparison c(runnable_variants());
    std::printf("%-44s %12s", "set", "arguments");
    for (const VectorExp& e : c.variants()) std::printf(" %10s", e.name);
    std::printf("\n");
    std::uint64_t total_args = 0, total_mismatches = 0;
    std::uint64_t seed = 1;
    for (const ArgumentSet& set : kSets) {
        const std::uint64_t count = quick && set.quick != 0 ? set.quick : set.full;
        std::mt19937_64 rng(seed++);
        set.generate(c, count, rng);
        const std::vector<std::uint64_t> mismatches = c.take_counts();
        std::printf("%-44s %12" PRIu64, set.name, count);
        for (const std::uint64_t m : mismatches) {
            std::printf(" %10" PRIu64, m);
            total_mismatches += m;
        }
        std::printf("\n");
        total_args += count;
    }
    std::printf("%-44s %12s", "calls on 1 to 11 values", "-");
    for (const VectorExp& e : c.variants()) {
        const std::uint64_t m = short_call_mismatches(e);
        std::printf(" %10" PRIu64, m);
        total_mismatches += m;
    }
    std::printf("\n");
    std::printf("%" PRIu64 " arguments per variant, %" PRIu64 " mismatches\n", total_args,
                total_mismatches);
    return total_mismatches == 0 ? 0 : 1;
}

// A reference one ulp off on a single argument: the self-check must refuse.
double exp_one_ulp_off(double x) {
    const double y = ::exp(x);
    return x == -0x1p-1 ? std::nextafter(y, 0.0) : y;
}

const char* pick(const VectorExp& e) { return orvenna::vector_exp_ready(e) ? "vector" : "libm"; }

// One line per variant: the exp its gate picks now and under FTZ/DAZ, and
// how many probes differ from ::exp and from a reference one ulp off.
int report_gate() {
    std::printf(
        "variant pick pick-under-ftz-daz differing-probes "
        "differing-from-wrong-reference\n");
    int failures = 0;
    for (const VectorExp* row : orvenna::kVectorExps) {
        const VectorExp& e = *row;
        if (!e.cpu_runs()) {
            std::printf("%s libm libm - -\n", e.name);
            continue;
        }
        const std::uint64_t differ = orvenna::probe_mismatches(e.in_place, ::exp);
        const std::uint64_t off = orvenna::probe_mismatches(e.in_place, exp_one_ulp_off);
        const char* now = pick(e);
        const unsigned int saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040u);  // flush to zero, denormals are zero
        const char* under_ftz = pick(e);
        _mm_setcsr(saved);
        std::printf("%s %s %s %" PRIu64 " %" PRIu64 "\n", e.name, now, under_ftz, differ, off);
        if (off == differ) ++failures;
    }
    std::printf("lane target in use: %s\n", orvenna::best_lane_target().name);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--gate") return report_gate();
    if (mode == "--quick" || mode.empty()) return compare_all(mode == "--quick");
    std::fprintf(stderr, "usage: exp_check [--quick | --gate]\n");
    return 2;
}
