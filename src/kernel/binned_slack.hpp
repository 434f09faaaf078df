#pragma once
// The per-point terms of the binned kernel sums' bounds (orvenna._binned's docstring holds
// the argument): the coarse grid's correction and slack interpolated to the points, the
// window edges' zones, the fine grid's interpolation, arithmetic and FFT terms, in one pass
// over the points. Each term takes the operations of the NumPy formulas it replaces, in
// their order, so the results keep their bits.
#include <cstdint>

#include "kernel/binning.hpp"

namespace orvenna {

// The four coarse convolutions, in order: the two leading terms (correction) and the two
// bounds against the fourth and fifth derivatives.
inline constexpr int kCoarseTerms = 4;

struct SlackInputs {
    BinGrid grid;
    int kmax;
    const double* bins;  // bin_linear's, [(c * kBinKinds + kind) * intervals + j]
    // The fine grid's terms.
    double interpolation_scale;  // delta^kStencil
    double per_term;             // u (largest interval count + 200)
    const double* peaks6;        // [k]: max |d^6/du^6 u^k exp(-u^2/2)|
    const double* peaks0;        // [k]: max |u^k exp(-u^2/2)|
    const double* fft_error;     // [c * (kmax + 1) + k]: the fine convolution's
    // The coarse grid: node m at (coarse_first + m) * coarse_spacing, m = 0..coarse_intervals.
    double coarse_spacing;
    std::int64_t coarse_first;
    std::int64_t coarse_intervals;
    const double* coarse_out;    // [((term * 2 + c) * (kmax + 1) + k) * (coarse_intervals + 1) + m]
    const double* coarse_error;  // [(term * 2 + c) * (kmax + 1) + k]
    // The edges' zones (with truncation; edge_scale nullptr: none).
    const double* edge_scale;  // [(term * (kmax + 1) + k]: 2 factor max|f^(s)| for s = 2, 3
    double width;              // the window's half-width
    double zone;               // 3 Dc + 2 D
    // Without truncation: per-(c, k) tails added in order after the coarse slack, and the
    // fine grid's tail[k] (1 + lebesgue) sum |c| (fine_tail nullptr: none).
    const double* coarse_tails;  // [(i * 2 + c) * (kmax + 1) + k], i < coarse_tail_count
    int coarse_tail_count;
    const double* fine_tail;      // [k]
    const double* magnitude_sum;  // [c]
    // With truncation: the window edges' parts (binned_point_sums' part_magnitude, [c * count
    // + p]) and per k (D/bw)^2 / 8 max|f''| near the edges (part_factor nullptr: none).
    const double* part_magnitude;
    const double* part_factor;
};

// For every point at[p] with its layout (binned_point_sums'):
// correction[(c * (kmax + 1) + k) * count + p] and slack[...] likewise. Points lie in
// [node 0, node intervals] of the fine grid, and the coarse grid covers the fine one; the
// caller sees to both.
void binned_slack(const SlackInputs& in, const double* at, const PointLayout* layout,
                  std::uint64_t count, double* correction, double* slack);

}  // namespace orvenna
