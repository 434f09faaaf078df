#include "kernel/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernel/lanes/lanes.hpp"

namespace orvenna {

namespace {

// The per-interval sums of every channel in one pass. The terms of one
// interval's observations are added up locally (in registers when the channel
// count is fixed) and stored when the interval changes, so that sorted data
// store each interval once; the sums are those of one store per term, in the
// same order.
template <int Fixed>
std::int64_t bin_channels(const double* x, std::uint64_t n, const double* const* channels,
                          int n_channels, const BinGrid& grid, double* bins, std::int64_t* counts) {
    constexpr int kRoom = Fixed > 0 ? Fixed : kMaxBinChannels;
    const int C = Fixed > 0 ? Fixed : n_channels;
    const std::int64_t g = grid.intervals;
    const double inverse = 1.0 / grid.spacing;  // exact: the spacing is a power of two
    const double lowest = static_cast<double>(grid.first);
    const double beyond = static_cast<double>(grid.first + g);
    double sums[kRoom][kBinKinds] = {};
    std::int64_t current = -1, count = 0;
    const auto flush = [&]() {
        if (current < 0) return;
        for (int c = 0; c < C; ++c) {
            double* base = bins + static_cast<std::int64_t>(c) * kBinKinds * g + current;
            for (int kind = 0; kind < kBinKinds; ++kind) {
                base[kind * g] += sums[c][kind];
                sums[c][kind] = 0.0;
            }
        }
        counts[current] += count;
        count = 0;
    };
    for (std::uint64_t i = 0; i < n; ++i) {
        // x / spacing is exact, and so is its fractional part: lambda is the
        // observation's exact place in its interval.
        const double q = x[i] * inverse;
        // Also false for NaN and the infinities, before any conversion.
        if (!(q >= lowest && q < beyond)) return static_cast<std::int64_t>(i);
        double whole = static_cast<double>(static_cast<std::int64_t>(q));  // |q| < 2^53
        if (whole > q) whole -= 1.0;
        const std::int64_t j = static_cast<std::int64_t>(whole) - grid.first;
        if (j != current) {
            flush();
            current = j;
        }
        const double right = q - whole;
        const double left = 1.0 - right;
        const double second = right * left;
        const double third = (0.5 - right) * second;
        for (int c = 0; c < C; ++c) {
            const double v = channels[c][i];
            sums[c][kLeft] += v * left;
            sums[c][kRight] += v * right;
            sums[c][kSecond] += v * second;
            sums[c][kThird] += v * third;
            sums[c][kMagnitude] += std::fabs(v);
        }
        ++count;
    }
    flush();
    return -1;
}

}  // namespace

std::int64_t bin_linear(const double* x, std::uint64_t n, const double* const* channels,
                        int n_channels, const BinGrid& grid, double* bins, std::int64_t* counts) {
    const std::int64_t g = grid.intervals;
    std::fill(bins, bins + static_cast<std::int64_t>(n_channels) * kBinKinds * g, 0.0);
    std::fill(counts, counts + g, std::int64_t{0});
    switch (n_channels) {
        case 1: return bin_channels<1>(x, n, channels, 1, grid, bins, counts);
        case 2: return bin_channels<2>(x, n, channels, 2, grid, bins, counts);
        case 3: return bin_channels<3>(x, n, channels, 3, grid, bins, counts);
        default: return bin_channels<0>(x, n, channels, n_channels, grid, bins, counts);
    }
}

namespace {

// The most sums (channels times kmax + 1) a point may carry.
constexpr int kMaxSums = 64;

// Within the observations of interval j (starts[j] to starts[j + 1]), the
// first that is not below `bound` (lower bound), or with `after` the first
// above it: find_window's two searches, in the one interval the bound lies in.
// Outside the grid's intervals, all or none of the observations.
std::int64_t first_at_or_after(const double* x, const std::int64_t* starts, std::int64_t g,
                               std::int64_t j, double bound, bool after) {
    if (j < 0) return 0;
    if (j >= g) return starts[g];
    const double* lo = x + starts[j];
    const double* hi = x + starts[j + 1];
    const double* it = after ? std::upper_bound(lo, hi, bound) : std::lower_bound(lo, hi, bound);
    return it - x;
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

// Reads one call's binned representation.
class Field {
public:
    explicit Field(const BinnedSums& s) : s_(s), g_(s.grid.intervals), ks_(s.kmax + 1) {}

    // acc[c, k] += sum over the stencil nodes m of weights[s] times the sum at
    // m over exactly the intervals [lo, hi] (with `adjust`; otherwise at_node
    // as it is). at_node holds the intervals [m - J, m + J - 1] whole, the
    // right weight of interval m - J - 1 and the left weight of interval m + J.
    void add_stencil(const double* weights, std::int64_t stencil, std::int64_t lo, std::int64_t hi,
                     bool adjust, double* acc) const {
        const std::int64_t J = s_.half_width;
        for (int s = 0; s < kStencil; ++s) {
            const std::int64_t m = stencil + s;
            const double w = weights[s];
            for (int c = 0; c < s_.bins.channels; ++c) {
                for (int k = 0; k < ks_; ++k) acc[c * ks_ + k] += w * at_node(c, k, m);
            }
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
    double at_node(int c, int k, std::int64_t node) const {
        return s_.at_nodes[(static_cast<std::int64_t>(c) * ks_ + k) * (g_ + 1) + node];
    }
    double bin(int c, BinKind kind, std::int64_t j) const {
        return s_.bins.bins[(static_cast<std::int64_t>(c) * kBinKinds + kind) * g_ + j];
    }
    double kernel(int k, std::int64_t d) const {
        return s_.kernel[k * (2 * s_.reach + 1) + s_.reach + d];
    }
    // acc[c, k] += w times one kind of weight of interval j, at node offset d.
    void add_weight(double w, BinKind kind, std::int64_t j, std::int64_t d, double* acc) const {
        for (int c = 0; c < s_.bins.channels; ++c) {
            const double v = w * bin(c, kind, j);
            for (int k = 0; k < ks_; ++k) acc[c * ks_ + k] += v * kernel(k, d);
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
    int ks_;
};

// For every point p, adds to out[(c * ks + k) * count + p] the sum over the
// observations [lo(p), hi(p)) of values[c][i] * exp(-t^2/2) * t^k with
// t = (x_i - at[p]) * (1 / bw) (its rounding is within the slack's allowance).
// The exponentials of many points go through the vector exp together.
template <class Range>
void add_exact_ranges(const double* at, std::uint64_t count, Range range, const double* x_obs,
                      const double* const* values, int channels, int ks, double bw, double* out) {
    constexpr int kBuffer = 2048;
    struct Segment {
        std::uint64_t p;
        std::int64_t first, last;  // observations [first, last)
        int at;                    // their place in the buffer
    };
    std::vector<double> t(kBuffer), e(kBuffer);
    std::vector<Segment> segments;
    const double inverse_bw = 1.0 / bw;
    double acc[kMaxSums];
    int used = 0;
    const auto flush = [&]() {
        exp_in_place(e.data(), used);
        for (const Segment& s : segments) {
            std::fill(acc, acc + channels * ks, 0.0);
            for (int c = 0; c < channels; ++c) {
                double* a = acc + c * ks;
                const double* v = values[c] + s.first;
                const int m = static_cast<int>(s.last - s.first);
                for (int q = 0; q < m; ++q) {
                    double term = v[q] * e[s.at + q];
                    for (int k = 0; k < ks; ++k) {
                        a[k] += term;
                        term *= t[s.at + q];
                    }
                }
            }
            for (int q = 0; q < channels * ks; ++q) {
                out[static_cast<std::uint64_t>(q) * count + s.p] += acc[q];
            }
        }
        segments.clear();
        used = 0;
    };
    for (std::uint64_t p = 0; p < count; ++p) {
        std::int64_t lo, hi;
        range(p, lo, hi);
        while (lo < hi) {
            if (used == kBuffer) flush();
            const std::int64_t take = std::min<std::int64_t>(hi - lo, kBuffer - used);
            segments.push_back({p, lo, lo + take, used});
            for (std::int64_t i = lo; i < lo + take; ++i, ++used) {
                t[used] = (x_obs[i] - at[p]) * inverse_bw;
                e[used] = (-0.5 * t[used]) * t[used];
            }
            lo += take;
        }
    }
    if (used > 0) flush();
}

}  // namespace

void binned_point_sums(const double* at, std::uint64_t count, const double* x_obs,
                       const double* const* values, double bw, bool use_truncation, double cutoff,
                       const BinnedSums& sums, double* out, PointLayout* layout) {
    const Field field(sums);
    const BinGrid& grid = sums.grid;
    const std::int64_t g = grid.intervals;
    const int channels = sums.bins.channels;
    const int ks = sums.kmax + 1;
    const double half = cutoff * bw;
    double acc[kMaxSums];
    double weights[kStencil];
    const auto store = [&](std::uint64_t p, bool add) {
        for (int q = 0; q < channels * ks; ++q) {
            double& o = out[static_cast<std::uint64_t>(q) * count + p];
            o = add ? o + acc[q] : acc[q];
        }
    };
    // The bins' part, point by point.
    for (std::uint64_t p = 0; p < count; ++p) {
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
        std::fill(acc, acc + channels * ks, 0.0);
        if (inner_lo <= inner_hi) {
            lagrange_weights((x - grid.node(stencil)) / grid.spacing, weights);
            field.add_stencil(weights, stencil, inner_lo, inner_hi, use_truncation, acc);
        }
        store(p, false);
    }
    if (!use_truncation) return;
    // The exact parts: the left ends of every window, then the right ends, so
    // that ascending points read the observations in one ascending sweep each.
    for (int side = 0; side < 2; ++side) {
        const auto range = [&](std::uint64_t p, std::int64_t& lo, std::int64_t& hi) {
            const PointLayout& w = layout[p];
            const bool inner = w.inner_lo <= w.inner_hi;
            lo = side == 0 ? w.window_lo : inner ? sums.starts[w.inner_hi + 1] : w.window_hi;
            hi = side == 1 ? w.window_hi : inner ? sums.starts[w.inner_lo] : w.window_hi;
        };
        add_exact_ranges(at, count, range, x_obs, values, channels, ks, bw, out);
    }
}

}  // namespace orvenna
