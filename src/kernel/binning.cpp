#include "kernel/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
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

// After a run of binned observations: nothing further.
struct NoAfterRun {
    void operator()(std::int64_t, std::uint64_t, std::uint64_t) const {}
};

// The pass in AVX2 registers where the lane table runs them.
template <class AfterRun>
std::int64_t bin_channels(const double* x, std::uint64_t n, const Channels& channels,
                          const BinGrid& grid, double* bins, std::int64_t* counts,
                          AfterRun& after_run) {
#if defined(__x86_64__)
    if (lanes_run_avx2()) {
        return avx2_runs::bin_channels(x, n, channels, grid, bins, counts, after_run);
    }
#endif
    return plain_runs::bin_channels(x, n, channels, grid, bins, counts, after_run);
}

// A window's part [0, n) of the interval whose left node number is `whole`.
void bin_part(const double* x, std::uint64_t n, const Channels& channels, const BinGrid& grid,
              double whole, double* out) {
    const double inverse = 1.0 / grid.spacing;  // exact: the spacing is a power of two
#if defined(__x86_64__)
    if (lanes_run_avx2()) return avx2_runs::part_channels(x, n, channels, inverse, whole, out);
#endif
    plain_runs::part_channels(x, n, channels, inverse, whole, out);
}

}  // namespace

std::int64_t bin_linear(const double* x, std::uint64_t n, const Channels& channels,
                        const BinGrid& grid, double* bins, std::int64_t* counts) {
    const std::int64_t g = grid.intervals;
    std::fill(bins, bins + static_cast<std::int64_t>(kChannels) * kBinKinds * g, 0.0);
    std::fill(counts, counts + g, std::int64_t{0});
    NoAfterRun nothing;
    return bin_channels(x, n, channels, grid, bins, counts, nothing);
}

namespace {

// The node number of a node's position / spacing, clamped to the grid's
// nodes (and one beyond at either end) before it becomes an integer.
std::int64_t node_index(double position, const BinGrid& grid) {
    const double j = position - static_cast<double>(grid.first);
    const double beyond = static_cast<double>(grid.intervals + 1);
    // As fmin(fmax(j, -1), beyond), NaN to -1, in compares the compiler keeps inline.
    return static_cast<std::int64_t>(j > -1.0 ? (j < beyond ? j : beyond) : -1.0);
}

// Among the observations [lo, hi) of one interval, the first that is not below
// `bound` (for a lower edge), or with `after` the first above it (an upper edge):
// find_window's two searches, in the one interval the bound lies in, by bisection
// (unsorted observations give some index in [lo, hi]).
std::int64_t first_at_or_after(const double* x, std::int64_t lo, std::int64_t hi, double bound,
                               bool after) {
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (after ? x[mid] <= bound : x[mid] < bound) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

WindowIntervals window_intervals(double x, double half, const BinGrid& grid) {
    // lower / spacing and upper / spacing are exact: lower lies in interval
    // first_inner - 1 (or at its right end), upper in interval last_node.
    return {node_index(std::ceil((x - half) / grid.spacing), grid),
            node_index(std::floor((x + half) / grid.spacing), grid)};
}

namespace {

// One window edge to be read in the binning pass: point p's lower edge (side 0),
// its upper edge (side 1), or both where the window lies in one interval (side 2).
struct EdgeRequest {
    std::uint64_t p;
    int side;
};

// Bins each requested edge's part of its interval when the binning pass has just
// read the interval's observations. `first` holds, per interval, where its
// requests start in `requests` (grouped by interval).
class EdgeReader {
public:
    EdgeReader(const double* x, const Channels& channels, const BinGrid& grid, const double* at,
               double half, std::vector<std::int64_t> first, std::vector<EdgeRequest> requests,
               const EdgeParts& parts)
        : x_(x),
          channels_(channels),
          grid_(grid),
          at_(at),
          half_(half),
          first_(std::move(first)),
          requests_(std::move(requests)),
          parts_(parts) {}

    // The run [lo, hi) of interval j (all of its observations where x ascends).
    void operator()(std::int64_t j, std::uint64_t lo, std::uint64_t hi) {
        const auto run_lo = static_cast<std::int64_t>(lo), run_hi = static_cast<std::int64_t>(hi);
        for (std::int64_t r = first_[j]; r < first_[j + 1]; ++r) {
            const EdgeRequest& e = requests_[static_cast<std::size_t>(r)];
            const double x = at_[e.p];
            // A lower edge's part runs from it to the interval's end, an upper edge's from
            // the interval's start to it; a window inside the interval is both.
            std::int64_t begin = run_lo, end = run_hi;
            if (e.side != 1) {
                begin = first_at_or_after(x_, run_lo, run_hi, x - half_, false);
                parts_.bounds[e.p * 2] = begin;
            }
            if (e.side != 0) {
                end = first_at_or_after(x_, run_lo, run_hi, x + half_, true);
                parts_.bounds[e.p * 2 + 1] = end;
            }
            store(e.p * 2 + (e.side == 1 ? 1 : 0), j, begin, end);
        }
    }

private:
    // The part [lo, hi) of interval j, binned on that interval alone.
    void store(std::uint64_t slot, std::int64_t j, std::int64_t lo, std::int64_t hi) {
        double* out = parts_.sums + slot * kChannels * kPartKinds;
        if (lo >= hi) {
            std::fill(out, out + kChannels * kPartKinds, 0.0);
            return;
        }
        const Channels part{channels_.y + lo, channels_.w ? channels_.w + lo : nullptr,
                            channels_.y0};
        bin_part(x_ + lo, static_cast<std::uint64_t>(hi - lo), part, grid_,
                 static_cast<double>(grid_.first + j), out);
    }

    const double* x_;
    Channels channels_;
    BinGrid grid_;
    const double* at_;
    double half_;
    std::vector<std::int64_t> first_;
    std::vector<EdgeRequest> requests_;
    EdgeParts parts_;
};

// The requests of every point's edges that lie on the grid, grouped by interval
// (a counting sort: the points may come in any order), into `first` and `requests`.
void edge_requests(const double* at, std::uint64_t count, double half, const BinGrid& grid,
                   std::vector<std::int64_t>& first, std::vector<EdgeRequest>& requests) {
    const std::int64_t g = grid.intervals;
    const auto on_grid = [g](std::int64_t j) { return j >= 0 && j < g; };
    first.assign(static_cast<std::size_t>(g) + 1, 0);
    const auto each = [&](auto visit) {
        for (std::uint64_t p = 0; p < count; ++p) {
            const WindowIntervals w = window_intervals(at[p], half, grid);
            const std::int64_t lower = w.first_inner - 1, upper = w.last_node;
            if (lower == upper) {
                if (on_grid(lower)) visit(lower, EdgeRequest{p, 2});
                continue;
            }
            if (on_grid(lower)) visit(lower, EdgeRequest{p, 0});
            if (on_grid(upper)) visit(upper, EdgeRequest{p, 1});
        }
    };
    each([&](std::int64_t j, EdgeRequest) { ++first[static_cast<std::size_t>(j) + 1]; });
    for (std::int64_t j = 0; j < g; ++j) first[j + 1] += first[j];
    requests.resize(static_cast<std::size_t>(first[g]));
    std::vector<std::int64_t> next(first.begin(), first.end() - 1);
    each([&](std::int64_t j, EdgeRequest e) {
        requests[static_cast<std::size_t>(next[static_cast<std::size_t>(j)]++)] = e;
    });
}

// Where an edge off the grid, or in an interval without observations, bounds the
// window: all observations or none beyond the grid's ends, the interval's start
// within it (find_window's searches in an empty interval).
std::int64_t empty_bound(std::int64_t j, std::int64_t g, std::uint64_t n,
                         const std::vector<std::int64_t>& starts) {
    if (j < 0) return 0;
    if (j >= g) return static_cast<std::int64_t>(n);
    return starts[static_cast<std::size_t>(j)];
}

}  // namespace

std::int64_t bin_with_edges(const double* x, std::uint64_t n, const Channels& channels,
                            const BinGrid& grid, const double* at, std::uint64_t count, double half,
                            double* bins, std::int64_t* counts, const EdgeParts& parts) {
    const std::int64_t g = grid.intervals;
    std::fill(bins, bins + static_cast<std::int64_t>(kChannels) * kBinKinds * g, 0.0);
    std::fill(counts, counts + g, std::int64_t{0});
    std::fill(parts.sums, parts.sums + count * 2 * kChannels * kPartKinds, 0.0);
    std::fill(parts.bounds, parts.bounds + count * 2, std::int64_t{-1});
    std::vector<std::int64_t> first;
    std::vector<EdgeRequest> requests;
    edge_requests(at, count, half, grid, first, requests);
    EdgeReader reader(x, channels, grid, at, half, std::move(first), std::move(requests), parts);
    const std::int64_t outside = bin_channels(x, n, channels, grid, bins, counts, reader);
    if (outside >= 0) return outside;
    // The edges no run has read.
    std::vector<std::int64_t> starts(static_cast<std::size_t>(g) + 1, 0);
    for (std::int64_t j = 0; j < g; ++j) starts[j + 1] = starts[j] + counts[j];
    for (std::uint64_t p = 0; p < count; ++p) {
        const WindowIntervals w = window_intervals(at[p], half, grid);
        std::int64_t* bound = parts.bounds + p * 2;
        if (bound[0] < 0) bound[0] = empty_bound(w.first_inner - 1, g, n, starts);
        if (bound[1] < 0) bound[1] = empty_bound(w.last_node, g, n, starts);
    }
    return -1;
}

namespace {

// Lagrange weights of the nodes 0..kStencil-1 at position theta (in spacings):
// l_s = prod_{r != s} (theta - r) / prod_{r != s} (s - r), the products of the
// factors left and right of s, each over its denominator (an exact integer).
void lagrange_weights(double theta, double* weights) {
    static constexpr double kDenominators[kStencil] = {-120.0, 24.0, -12.0, 12.0, -24.0, 120.0};
    double left[kStencil], right[kStencil];
    left[0] = 1.0;
    right[kStencil - 1] = 1.0;
    for (int s = 1; s < kStencil; ++s) left[s] = left[s - 1] * (theta - (s - 1));
    for (int s = kStencil - 2; s >= 0; --s) right[s] = right[s + 1] * (theta - (s + 1));
    for (int s = 0; s < kStencil; ++s) weights[s] = left[s] * right[s] / kDenominators[s];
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
            const double* node = s_.at_nodes + m;
            for (int q = 0; q < sums; ++q) acc[q] += w * node[q * s_.node_stride];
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
    __attribute__((always_inline)) void add_weight(double w, BinKind kind, std::int64_t j,
                                                   std::int64_t d, double* acc) const {
        const int ks = p_.count();
        const double* kernel = s_.kernel + (s_.reach + d) * ks;
        for (int c = 0; c < kChannels; ++c) {
            const double v = w * bin(c, kind, j);
            for (int k = 0; k < ks; ++k) acc[c * ks + k] += v * kernel[k];
        }
    }
    // acc[c, k] += w times what intervals [from, to] add at node m: each its
    // left weight at its left node, its right weight at its right node.
    __attribute__((always_inline)) void add_intervals(double w, std::int64_t from, std::int64_t to,
                                                      std::int64_t m, double* acc) const {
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

// exp(-t^2/2) t^k for k < ks.
void kernel_powers(double t, int ks, double* out) {
    double term = std::exp(-0.5 * t * t);
    for (int k = 0; k < ks; ++k) {
        out[k] = term;
        term *= t;
    }
}

// acc[c, k] gains a window edge's part of interval j (bin_with_edges'), summed
// against the kernel interpolated linearly across the interval: its left weights
// against the kernel at the interval's left node, its right weights at its right
// node; edge[c] gains its sum of |c_i|. The interpolation errs by at most
// (D/bw)^2 / 8 max|f''| over the interval per unit of that sum (f the term's
// kernel): the slack takes it from there.
template <int KS>
void add_part(const double* part, const BinGrid& grid, std::int64_t j, double x, double inverse_bw,
              Powers<KS> powers, double* acc, double* edge) {
    const int ks = powers.count();
    double left[kMaxKernelPowers], right[kMaxKernelPowers];
    kernel_powers((grid.node(j) - x) * inverse_bw, ks, left);
    kernel_powers((grid.node(j + 1) - x) * inverse_bw, ks, right);
    for (int c = 0; c < kChannels; ++c) {
        const double* sums = part + c * kPartKinds;
#pragma GCC unroll 16
        for (int k = 0; k < ks; ++k) {
            acc[c * ks + k] += sums[kPartLeft] * left[k] + sums[kPartRight] * right[k];
        }
        edge[c] += sums[kPartMagnitude];
    }
}

template <int KS>
void point_sums(const double* at, std::uint64_t count, double bw, bool use_truncation,
                double cutoff, const BinnedSums& sums, const double* part_sums,
                const std::int64_t* part_bounds, Powers<KS> powers, double* out,
                double* part_magnitude, PointLayout* layout) {
    const Field<KS> field(sums, powers);
    const BinGrid& grid = sums.grid;
    const std::int64_t g = grid.intervals;
    const int n_sums = kChannels * powers.count();
    const double half = cutoff * bw;
    const double inverse_bw = 1.0 / bw;
    const std::uint64_t part_size = kChannels * kPartKinds;
    double weights[kStencil];
    for (std::uint64_t p = 0; p < count; ++p) {
        const double x = at[p];
        std::int64_t inner_lo = 0, inner_hi = g - 1;
        WindowIntervals w{0, g};
        if (use_truncation) {
            w = window_intervals(x, half, grid);
            inner_lo = std::max<std::int64_t>(w.first_inner, 0);
            inner_hi = std::min<std::int64_t>(w.last_node - 1, g - 1);
        }
        const std::int64_t m = std::min<std::int64_t>(
            std::max<std::int64_t>(node_index(std::floor(x / grid.spacing), grid), 0), g);
        const std::int64_t stencil =
            std::min<std::int64_t>(std::max<std::int64_t>(m - 2, 0), g + 1 - kStencil);
        layout[p] = {inner_lo, inner_hi, stencil, part_bounds[2 * p], part_bounds[2 * p + 1]};
        // The whole intervals' part, then (with truncation) the parts of the intervals
        // holding the window's edges: the lower edge's, and the upper edge's where it lies
        // in another interval (where both lie in one, the lower's holds the window).
        double acc[kChannels * (KS > 0 ? KS : kMaxKernelPowers)] = {};
        double edge[kChannels] = {};
        if (inner_lo <= inner_hi) {
            lagrange_weights((x - grid.node(stencil)) / grid.spacing, weights);
            field.add_stencil(weights, stencil, inner_lo, inner_hi, use_truncation, acc);
        }
        if (use_truncation) {
            const std::int64_t lower = w.first_inner - 1, upper = w.last_node;
            if (lower >= 0 && lower < g) {
                add_part(part_sums + 2 * p * part_size, grid, lower, x, inverse_bw, powers, acc,
                         edge);
            }
            if (upper != lower && upper >= 0 && upper < g) {
                add_part(part_sums + (2 * p + 1) * part_size, grid, upper, x, inverse_bw, powers,
                         acc, edge);
            }
        }
        for (int q = 0; q < n_sums; ++q) out[static_cast<std::uint64_t>(q) * count + p] = acc[q];
        for (int c = 0; c < kChannels; ++c) part_magnitude[c * count + p] = edge[c];
    }
}

}  // namespace

void binned_point_sums(const double* at, std::uint64_t count, double bw, bool use_truncation,
                       double cutoff, const BinnedSums& sums, const double* part_sums,
                       const std::int64_t* part_bounds, double* out, double* part_magnitude,
                       PointLayout* layout) {
    const int ks = sums.kmax + 1;
    const auto run = [&](auto powers) {
        point_sums(at, count, bw, use_truncation, cutoff, sums, part_sums, part_bounds, powers, out,
                   part_magnitude, layout);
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
