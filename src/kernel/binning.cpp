#include "kernel/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernel/lanes/isa_region.hpp"
#include "kernel/lanes/lanes.hpp"

namespace orvenna {

namespace {

namespace plain_runs {
#include "kernel/binning_runs.hpp"
}  // namespace plain_runs

}  // namespace
}  // namespace orvenna

#if defined(__x86_64__)
ORVENNA_ISA_BEGIN("avx2")
namespace orvenna {
namespace {
namespace avx2_runs {
#include "kernel/binning_runs.hpp"
}  // namespace avx2_runs
}  // namespace
}  // namespace orvenna
ORVENNA_ISA_END
#endif

namespace orvenna {

namespace {

// The pass in AVX2 registers where the lane table runs them.
std::int64_t bin_channels(const double* x, std::uint64_t n, const Channels& channels,
                          const BinGrid& grid, double* bins, std::int64_t* counts) {
#if defined(__x86_64__)
    if (lanes_run_avx2()) {
        return avx2_runs::bin_channels(x, n, channels, grid, bins, counts);
    }
#endif
    return plain_runs::bin_channels(x, n, channels, grid, bins, counts);
}

// Observations per cache line, for prefetching.
constexpr std::int64_t kLine = 64 / sizeof(double);

// Asks for one cache line ahead of its use. GCC takes a loop of __builtin_prefetch for
// one without effect and deletes it; on x86-64 the instruction is written out.
inline void prefetch_line(const double* address) {
#if defined(__x86_64__)
    __asm__ volatile("prefetcht0 %0" : : "m"(*address));
#else
    __builtin_prefetch(address);
#endif
}

// Asks for the cache lines of values[lo, hi) ahead of their use: a hint, which
// never faults, given for indices inside the array only.
void prefetch(const double* values, std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; i += kLine) prefetch_line(values + i);
    if (lo < hi) prefetch_line(values + hi - 1);
}

// The channels' sources of the point sums, fixed at compile time: channel 0
// (weight) and channel 1 (response) of observation i.
struct Unweighted {
    const double* y;
    double y0;
    double weight(std::uint64_t) const { return 1.0; }
    double response(std::uint64_t i) const { return y[i] - y0; }
    void prefetch_range(std::int64_t lo, std::int64_t hi) const { prefetch(y, lo, hi); }
};

struct Weighted {
    const double* y;
    const double* w;
    double y0;
    double weight(std::uint64_t i) const { return w[i]; }
    double response(std::uint64_t i) const { return (y[i] - y0) * w[i]; }
    void prefetch_range(std::int64_t lo, std::int64_t hi) const {
        prefetch(y, lo, hi);
        prefetch(w, lo, hi);
    }
};

}  // namespace

std::int64_t bin_linear(const double* x, std::uint64_t n, const Channels& channels,
                        const BinGrid& grid, double* bins, std::int64_t* counts) {
    const std::int64_t g = grid.intervals;
    std::fill(bins, bins + static_cast<std::int64_t>(kChannels) * kBinKinds * g, 0.0);
    std::fill(counts, counts + g, std::int64_t{0});
    return bin_channels(x, n, channels, grid, bins, counts);
}

namespace {

// The most sums a point carries: both channels, kernel powers 0..kMaxKernelPowers - 1.
constexpr int kMaxSums = kChannels * kMaxKernelPowers;

// Within the observations of interval j (starts[j] to starts[j + 1]), the
// first that is not below `bound` (lower bound), or with `after` the first
// above it: find_window's two searches, in the one interval the bound lies in.
// Outside the grid's intervals, all or none of the observations. A scan, not
// a bisection: it reads just the observations that the window's edge sums read
// next (from the end of the interval for a lower edge, from its start for an
// upper one), in order, where a bisection's dependent reads wait on memory.
std::int64_t first_at_or_after(const double* x, const std::int64_t* starts, std::int64_t g,
                               std::int64_t j, double bound, bool after) {
    if (j < 0) return 0;
    if (j >= g) return starts[g];
    std::int64_t i;
    if (after) {
        for (i = starts[j]; i < starts[j + 1] && x[i] <= bound;) ++i;
    } else {
        for (i = starts[j + 1]; i > starts[j] && x[i - 1] >= bound;) --i;
    }
    return i;
}

// The node number of a node's position / spacing, clamped to the grid's
// nodes (and one beyond at either end) before it becomes an integer.
std::int64_t node_index(double position, const BinGrid& grid) {
    const double j = position - static_cast<double>(grid.first);
    return static_cast<std::int64_t>(
        std::fmin(std::fmax(j, -1.0), static_cast<double>(grid.intervals + 1)));
}

// Lagrange weights of the nodes 0..kStencil-1 at position theta (in spacings).
void lagrange_weights(double theta, double* weights) {
    for (int s = 0; s < kStencil; ++s) {
        double w = 1.0;
        for (int r = 0; r < kStencil; ++r) {
            if (r != s) w *= (theta - r) / static_cast<double>(s - r);
        }
        weights[s] = w;
    }
}

// The kernel powers per channel: KS when fixed at compile time (the common
// estimators' counts), ks otherwise.
template <int KS>
struct Powers {
    int ks;
    constexpr int count() const { return KS > 0 ? KS : ks; }
};

// Reads one call's binned representation. Sums are laid out channel-major,
// acc[c * ks + k], as in the output.
template <int KS>
class Field {
public:
    Field(const BinnedSums& s, Powers<KS> p) : s_(s), g_(s.grid.intervals), p_(p) {}

    // acc[c, k] += sum over the stencil nodes m of weights[s] times the sum at
    // m over exactly the intervals [lo, hi] (with `adjust`; otherwise at_node
    // as it is). at_node holds the intervals [m - J, m + J - 1] whole, the
    // right weight of interval m - J - 1 and the left weight of interval m + J.
    void add_stencil(const double* weights, std::int64_t stencil, std::int64_t lo, std::int64_t hi,
                     bool adjust, double* acc) const {
        const int sums = kChannels * p_.count();
        const std::int64_t J = s_.half_width;
        for (int s = 0; s < kStencil; ++s) {
            const std::int64_t m = stencil + s;
            const double w = weights[s];
            const double* node = s_.at_nodes + m * sums;
            for (int q = 0; q < sums; ++q) acc[q] += w * node[q];
            if (!adjust) continue;
            if (m + J < g_) add_weight(-w, kLeft, m + J, J, acc);
            if (m - J - 1 >= 0) add_weight(-w, kRight, m - J - 1, -J, acc);
            const std::int64_t held_lo = m - J, held_hi = m + J - 1;
            add_intervals(w, lo, std::min(hi, held_lo - 1), m, acc);
            add_intervals(-w, held_lo, std::min(held_hi, lo - 1), m, acc);
            add_intervals(w, std::max(lo, held_hi + 1), hi, m, acc);
            add_intervals(-w, std::max(held_lo, hi + 1), held_hi, m, acc);
        }
    }

private:
    double bin(int c, BinKind kind, std::int64_t j) const {
        return s_.bins[(static_cast<std::int64_t>(c) * kBinKinds + kind) * g_ + j];
    }
    // acc[c, k] += w times one kind of weight of interval j, at node offset d.
    void add_weight(double w, BinKind kind, std::int64_t j, std::int64_t d, double* acc) const {
        const int ks = p_.count();
        const double* kernel = s_.kernel + (s_.reach + d) * ks;
        for (int c = 0; c < kChannels; ++c) {
            const double v = w * bin(c, kind, j);
            for (int k = 0; k < ks; ++k) acc[c * ks + k] += v * kernel[k];
        }
    }
    // acc[c, k] += w times what intervals [from, to] add at node m: each its
    // left weight at its left node, its right weight at its right node.
    void add_intervals(double w, std::int64_t from, std::int64_t to, std::int64_t m,
                       double* acc) const {
        const std::int64_t last = std::min(to, g_ - 1);
        for (std::int64_t j = std::max<std::int64_t>(from, 0); j <= last; ++j) {
            add_weight(w, kLeft, j, j - m, acc);
            add_weight(w, kRight, j, j + 1 - m, acc);
        }
    }

    const BinnedSums& s_;
    std::int64_t g_;
    Powers<KS> p_;
};

// The exact parts of the points' sums: out[(c * ks + k) * count + p] gains the
// sum over observations [lo, hi) of channel c times exp(-t^2/2) * t^k with
// t = (x_i - at[p]) * (1 / bw) (its rounding is within the slack's allowance).
// Ranges are queued as the points are laid out (one pass over the points and
// the observations), and their exponentials go through the vector exp together.
// A point's two channels, one per lane.
typedef double Pair __attribute__((vector_size(16)));

template <int KS, class Source>
class ExactSums {
    static constexpr int kBuffer = 2048;
    struct Segment {
        std::uint64_t p;
        std::int64_t first, last;  // observations [first, last)
        int at;                    // their place in the buffer
    };

public:
    ExactSums(const double* at, std::uint64_t count, const double* x_obs, Source source,
              Powers<KS> powers, double bw, double* out)
        : at_(at),
          count_(count),
          x_(x_obs),
          source_(source),
          powers_(powers),
          inverse_bw_(1.0 / bw),
          out_(out),
          t_(kBuffer),
          e_(kBuffer) {}
    ExactSums(const ExactSums&) = delete;
    ExactSums& operator=(const ExactSums&) = delete;
    ~ExactSums() = default;

    // Queues the observations [lo, hi) of point p (added to out by a later flush).
    void add(std::uint64_t p, std::int64_t lo, std::int64_t hi) {
        while (lo < hi) {
            if (used_ == kBuffer) flush();
            const std::int64_t take = std::min<std::int64_t>(hi - lo, kBuffer - used_);
            segments_.push_back({p, lo, lo + take, used_});
            for (std::int64_t i = lo; i < lo + take; ++i, ++used_) {
                t_[used_] = (x_[i] - at_[p]) * inverse_bw_;
                e_[used_] = (-0.5 * t_[used_]) * t_[used_];
            }
            lo += take;
        }
    }

    void flush() {
        exp_in_place(e_.data(), used_);
        for (const Segment& s : segments_) add_segment(s);
        segments_.clear();
        used_ = 0;
    }

private:
    // The powers' loops run to a constant where KS is fixed, and unroll; the two
    // channels are the two lanes of a Pair, each summed in the observations' order.
    void add_segment(const Segment& s) {
        constexpr int kRoom = KS > 0 ? KS : kMaxKernelPowers;
        const int ks = powers_.count();
        Pair sums[kRoom];
#pragma GCC unroll 16
        for (int k = 0; k < ks; ++k) sums[k] = Pair{};
        for (std::int64_t i = s.first; i < s.last; ++i) {
            const int b = s.at + static_cast<int>(i - s.first);
            const auto o = static_cast<std::uint64_t>(i);
            Pair term = Pair{source_.weight(o), source_.response(o)} * e_[b];
            const double t = t_[b];
#pragma GCC unroll 16
            for (int k = 0; k < ks; ++k) {
                sums[k] += term;
                term *= t;
            }
        }
#pragma GCC unroll 16
        for (int k = 0; k < ks; ++k) {
            out_[static_cast<std::uint64_t>(k) * count_ + s.p] += sums[k][0];
            out_[static_cast<std::uint64_t>(ks + k) * count_ + s.p] += sums[k][1];
        }
    }

    const double* at_;
    std::uint64_t count_;
    const double* x_;
    Source source_;
    Powers<KS> powers_;
    double inverse_bw_;
    double* out_;
    std::vector<double> t_, e_;
    std::vector<Segment> segments_;
    int used_ = 0;
};

// How many points ahead point_sums asks for the observations of the window edges.
constexpr std::uint64_t kAhead = 4;

template <int KS, class Source>
void point_sums(const double* at, std::uint64_t count, const double* x_obs, Source source,
                double bw, bool use_truncation, double cutoff, const BinnedSums& sums,
                Powers<KS> powers, double* out, PointLayout* layout) {
    const Field<KS> field(sums, powers);
    ExactSums<KS, Source> exact(at, count, x_obs, source, powers, bw, out);
    const BinGrid& grid = sums.grid;
    const std::int64_t g = grid.intervals;
    const int n_sums = kChannels * powers.count();
    const double half = cutoff * bw;
    double weights[kStencil];
    // The window edges' observations are read where no other point's work has brought them
    // into the cache, and a few at a time: asked for a few points ahead, their reads
    // overlap instead of each waiting on memory in turn.
    const auto ask_ahead = [&](std::uint64_t p) {
        if (!use_truncation || p >= count) return;
        const double lower = at[p] - half, upper = at[p] + half;
        for (const std::int64_t j : {node_index(std::floor(lower / grid.spacing), grid),
                                     node_index(std::floor(upper / grid.spacing), grid)}) {
            if (j < 0 || j >= g) continue;
            prefetch(x_obs, sums.starts[j], sums.starts[j + 1]);
            source.prefetch_range(sums.starts[j], sums.starts[j + 1]);
        }
    };
    for (std::uint64_t p = 0; p < kAhead && p < count; ++p) ask_ahead(p);
    for (std::uint64_t p = 0; p < count; ++p) {
        ask_ahead(p + kAhead);
        const double x = at[p];
        std::int64_t inner_lo = 0, inner_hi = g - 1;
        std::int64_t lo_obs = 0, hi_obs = sums.starts[g];  // the window's observations
        if (use_truncation) {
            const double lower = x - half, upper = x + half;
            // lower / spacing and upper / spacing are exact: lower lies in interval
            // first_inner - 1 (or at its right end), upper in interval last_node.
            const std::int64_t first_inner = node_index(std::ceil(lower / grid.spacing), grid);
            const std::int64_t last_node = node_index(std::floor(upper / grid.spacing), grid);
            lo_obs = first_at_or_after(x_obs, sums.starts, g, first_inner - 1, lower, false);
            hi_obs = first_at_or_after(x_obs, sums.starts, g, last_node, upper, true);
            inner_lo = std::max<std::int64_t>(first_inner, 0);
            inner_hi = std::min<std::int64_t>(last_node - 1, g - 1);
        }
        const std::int64_t m = std::min<std::int64_t>(
            std::max<std::int64_t>(node_index(std::floor(x / grid.spacing), grid), 0), g);
        const std::int64_t stencil =
            std::min<std::int64_t>(std::max<std::int64_t>(m - 2, 0), g + 1 - kStencil);
        layout[p] = {inner_lo, inner_hi, stencil, lo_obs, hi_obs};
        // The bins' part, then the exact parts (without truncation there are none): the
        // window's observations left of its whole intervals, then those right of them.
        double acc[kMaxSums] = {};
        const bool inner = inner_lo <= inner_hi;
        if (inner) {
            lagrange_weights((x - grid.node(stencil)) / grid.spacing, weights);
            field.add_stencil(weights, stencil, inner_lo, inner_hi, use_truncation, acc);
        }
        for (int q = 0; q < n_sums; ++q) out[static_cast<std::uint64_t>(q) * count + p] = acc[q];
        if (!use_truncation) continue;
        exact.add(p, lo_obs, inner ? sums.starts[inner_lo] : hi_obs);
        if (inner) exact.add(p, sums.starts[inner_hi + 1], hi_obs);
    }
    exact.flush();
}

}  // namespace

void binned_point_sums(const double* at, std::uint64_t count, const double* x_obs,
                       const Channels& channels, double bw, bool use_truncation, double cutoff,
                       const BinnedSums& sums, double* out, PointLayout* layout) {
    const int ks = sums.kmax + 1;
    const auto run = [&](auto powers) {
        if (channels.w == nullptr) {
            point_sums(at, count, x_obs, Unweighted{channels.y, channels.y0}, bw, use_truncation,
                       cutoff, sums, powers, out, layout);
        } else {
            point_sums(at, count, x_obs, Weighted{channels.y, channels.w, channels.y0}, bw,
                       use_truncation, cutoff, sums, powers, out, layout);
        }
    };
    // Nadaraya-Watson's four powers (two for the slope alone) and the local polynomials' 2p + 1
    // run with the counts fixed, their sums in registers.
    switch (ks) {
        case 2: return run(Powers<2>{ks});
        case 3: return run(Powers<3>{ks});
        case 4: return run(Powers<4>{ks});
        case 5: return run(Powers<5>{ks});
        case 7: return run(Powers<7>{ks});
        case 9: return run(Powers<9>{ks});
        default: return run(Powers<0>{ks});
    }
}

}  // namespace orvenna
