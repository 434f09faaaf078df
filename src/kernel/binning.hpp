#pragma once
// Linear binning of weighted observations onto an equally spaced grid, and the
// binned kernel sums at arbitrary points that the package builds on it.
//
// The kernel sums of a weight channel c at a point x are
//     K_k(x) = sum_i c_i exp(-t_i^2 / 2) t_i^k,   t_i = (x_i - x) / bw,
// over the observations with |x_i - x| <= cutoff * bw when truncating (the
// window of find_window), over all of them otherwise.
#include <cstdint>

namespace orvenna {

// Node j of the grid lies at (first + j) * spacing, j = 0..intervals, and
// interval j is [node j, node j + 1). The spacing is a power of two and the
// node numbers stay below 2^53 in magnitude, so every node, every distance
// between nodes and every offset of an observation from its interval's left
// node is an exact double.
struct BinGrid {
    double spacing;
    std::int64_t first;
    std::int64_t intervals;

    double node(std::int64_t j) const { return static_cast<double>(first + j) * spacing; }
};

// What linear binning keeps of a weight channel c, per interval j, where
// lambda_i = (x_i - node j) / spacing is an observation's place in its interval:
// the weight sent to the left node, sum c_i (1 - lambda_i); to the right node,
// sum c_i lambda_i; the second- and third-order weights
// sum c_i lambda_i (1 - lambda_i) and sum c_i (1/2 - lambda_i) lambda_i (1 - lambda_i),
// which the error of linear interpolation follows; and sum |c_i|.
enum BinKind : int {
    kLeft = 0,
    kRight = 1,
    kSecond = 2,
    kThird = 3,
    kMagnitude = 4,
    kBinKinds = 5
};

// The two weight channels of a regression, formed as they are read: channel 0
// is the prior weight w_i (1 without weights), channel 1 is w_i (y_i - y0),
// rounded once each, as (y_i - y0) * w_i.
struct Channels {
    const double* y;
    const double* w;  // nullptr: every weight is 1
    double y0;
};
inline constexpr int kChannels = 2;

// Bins observations x[0..n) with both channels in one pass: no channel is
// stored per observation. `bins` receives kChannels * kBinKinds * grid.intervals
// doubles, bins[(c * kBinKinds + kind) * intervals + j] (overwritten), and
// `counts` the number of observations per interval. Channel values are taken as
// they are: a NaN or an infinity lands in its interval's sums. Ascending x is
// binned fastest (one run per interval), any order correctly. Returns -1, or
// the index of the first observation whose x is not finite or lies outside
// [node 0, node intervals); the outputs are then incomplete and must be
// discarded.
std::int64_t bin_linear(const double* x, std::uint64_t n, const Channels& channels,
                        const BinGrid& grid, double* bins, std::int64_t* counts);

// The interpolation stencil: six nodes, Lagrange weights of degree five.
inline constexpr int kStencil = 6;

// The intervals a window [x - half, x + half] covers in part: its lower edge lies in
// interval first_inner - 1 (or at its right end), its upper edge in interval
// last_node, and the intervals between lie wholly inside it. Node numbers clamped to
// [-1, intervals + 1] (an infinite half puts both edges off the grid).
struct WindowIntervals {
    std::int64_t first_inner;
    std::int64_t last_node;
};
WindowIntervals window_intervals(double x, double half, const BinGrid& grid);

// What the binning pass keeps of a point's window edges: for its lower edge (side 0)
// the window's observations in the interval holding it, for its upper edge (side 1)
// those in the interval holding that one (where both edges lie in one interval, side 0
// holds the window and side 1 nothing), each part binned on its interval alone: the
// weight sent to the interval's left node, to its right node, and sum |c_i|, per
// channel; and the window's first observation (side 0) and one past its last (side 1).
enum PartKind : int { kPartLeft = 0, kPartRight = 1, kPartMagnitude = 2, kPartKinds = 3 };
struct EdgeParts {
    double* sums;          // [((p * 2 + side) * kChannels + c) * kPartKinds + kind]
    std::int64_t* bounds;  // [p * 2 + side]
};

// bin_linear, and with it the parts of the windows [at[p] - half, at[p] + half],
// p < count (parts.sums and parts.bounds receive count * 2 * kChannels * kPartKinds and
// count * 2 values), each read as the pass reads its interval. x must ascend for the
// parts (unsorted, they are wrong, never read out of bounds); an infinite half leaves
// every part empty and every window all the observations. Returns as bin_linear; the
// parts are then incomplete too.
std::int64_t bin_with_edges(const double* x, std::uint64_t n, const Channels& channels,
                            const BinGrid& grid, const double* at, std::uint64_t count, double half,
                            double* bins, std::int64_t* counts, const EdgeParts& parts);

// The binned representation of one call's kernel sums, on the grid.
struct BinnedSums {
    BinGrid grid;
    const double* bins;      // bin_linear's
    int kmax;                // every channel carries sums k = 0..kmax
    const double* at_nodes;  // [(c * (kmax + 1) + k) * node_stride + node]: the sum
                             // over node offsets d in [-half_width, half_width] of
                             // (left + right weight of node m + d) * kernel(k, d), as
                             // the convolution leaves it (one row per sum, at least
                             // intervals + 1 long)
    std::int64_t node_stride;
    const double* kernel;     // [(reach + d) * (kmax + 1) + k]: exp(-u^2/2) u^k,
                              // u = d * spacing / bw, for d in [-reach, reach]
    std::int64_t half_width;  // nodes each side summed into at_nodes
    std::int64_t reach;       // at least half_width + kStencil + 2
};

// Where a point's binned sum came from: the intervals [inner_lo, inner_hi]
// lying wholly inside its window (inner_hi < inner_lo: none), summed from the
// bins; the rest of its window, from its edges' parts; the first node of its
// stencil; and the window's observations [window_lo, window_hi) (all of them
// without truncation).
struct PointLayout {
    std::int64_t inner_lo;
    std::int64_t inner_hi;
    std::int64_t stencil;
    std::int64_t window_lo;
    std::int64_t window_hi;
};

// For every point at[p], p < count: out[(c * (kmax + 1) + k) * count + p] =
//   the binned sum over the intervals wholly inside the point's window (the
//   sum over those intervals as a function of x, interpolated from its values
//   at the six stencil nodes), plus, with truncation, the sums of its edges'
//   parts (bin_with_edges' part sums and bounds for the same points, half =
//   cutoff * bw), each against the kernel at its interval's two nodes;
// part_magnitude[c * count + p] = sum |c_i| over those parts (what their linear
// interpolation's error follows); and layout[p]. Without truncation every interval
// is inside and the stencil nodes' sums are at_nodes as they are: the caller takes
// half_width so wide that the kernel underflows beyond it. Points must lie in
// [node 0, node intervals], and kmax be below kMaxKernelPowers; the caller sees to both.
inline constexpr int kMaxKernelPowers = 32;
void binned_point_sums(const double* at, std::uint64_t count, double bw, bool use_truncation,
                       double cutoff, const BinnedSums& sums, const double* part_sums,
                       const std::int64_t* part_bounds, double* out, double* part_magnitude,
                       PointLayout* layout);

}  // namespace orvenna
