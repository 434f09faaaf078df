// The per-point terms of the binned kernel sums' bounds, in one pass over the points
// (orvenna._binned's binned_kernel_sums takes them from here; their NumPy
// formulas are kept as tests/support/binned_slack.py, the reference of the bits).
#include "kernel/binned_slack.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace orvenna {
namespace {

// Sums of values[0..j) for j = 0..size, added in order (as NumPy's cumsum does).
std::vector<double> prefix_sums(const double* values, std::int64_t size, bool magnitudes) {
    std::vector<double> out(static_cast<std::size_t>(size) + 1);
    double total = 0.0;
    out[0] = 0.0;
    for (std::int64_t j = 0; j < size; ++j) {
        total += magnitudes ? std::fabs(values[j]) : values[j];
        out[static_cast<std::size_t>(j) + 1] = total;
    }
    return out;
}

// The sum over entries [lo, hi] (inclusive, clipped to the array, empty when hi < lo) from
// prefix sums of `size` entries. The ends are clipped before any arithmetic on them.
__attribute__((always_inline)) inline double range_total(const double* prefix, std::int64_t size,
                                                         std::int64_t lo, std::int64_t hi) {
    lo = std::clamp<std::int64_t>(lo, 0, size);
    hi = std::clamp<std::int64_t>(hi, -1, size - 1) + 1;
    hi = std::max(hi, lo);
    return prefix[hi] - prefix[lo];
}

// An interval number held in a double, clipped to [-1, size + 1] (range_total clips further
// alike) before it becomes an integer.
__attribute__((always_inline)) inline std::int64_t clipped_index(double j, std::int64_t size) {
    return static_cast<std::int64_t>(std::clamp(j, -1.0, static_cast<double>(size) + 1.0));
}

// Four points' values in one vector: each lane takes the scalar formulas' operations in their
// order, so the lanes keep the bits a point would get alone (several points' chains of
// dependent divisions overlap).
using Lanes = double __attribute__((vector_size(32)));
inline constexpr int kLanes = 4;

Lanes magnitudes(Lanes v) { return v < 0.0 ? -v : v; }

struct LagrangeBounds {
    Lanes omega;     // |prod_r (theta - r)| / 6!
    Lanes lebesgue;  // sum_s |l_s(theta)|
};

// The remainder's factor and the Lebesgue function of the six stencil nodes 0..5 at theta
// (tests/support/binned_slack.py's lagrange_bounds, lane by lane).
LagrangeBounds lagrange_bounds(Lanes theta) {
    Lanes product = theta - 0.0;
    for (int r = 1; r < kStencil; ++r) product = product * (theta - static_cast<double>(r));
    Lanes w[kStencil];
    for (int s = 0; s < kStencil; ++s) w[s] = theta * 0.0 + 1.0;
    // Each weight takes its factors in the order r = 0..5; the six weights' chains interleave.
    for (int r = 0; r < kStencil; ++r) {
        const Lanes d = theta - static_cast<double>(r);
        for (int s = 0; s < kStencil; ++s) {
            if (r != s) w[s] = w[s] * d / static_cast<double>(s - r);
        }
    }
    Lanes lebesgue = theta * 0.0;
    for (int s = 0; s < kStencil; ++s) lebesgue = lebesgue + magnitudes(w[s]);
    return {magnitudes(product) / 720.0, lebesgue};
}

}  // namespace

void binned_slack(const SlackInputs& in, const double* at, const PointLayout* layout,
                  std::uint64_t count, double* correction, double* slack) {
    const std::int64_t g = in.grid.intervals;
    const std::size_t ks = static_cast<std::size_t>(in.kmax) + 1;
    const std::size_t coarse_nodes = static_cast<std::size_t>(in.coarse_intervals) + 1;
    const auto bin = [&](int c, int kind) {
        return in.bins +
               static_cast<std::size_t>(c * kBinKinds + kind) * static_cast<std::size_t>(g);
    };
    std::vector<double> magnitude[kChannels], second[kChannels], third[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        magnitude[c] = prefix_sums(bin(c, kMagnitude), g, false);
        if (in.edge_scale != nullptr) {
            second[c] = prefix_sums(bin(c, kSecond), g, true);
            third[c] = prefix_sums(bin(c, kThird), g, true);
        }
    }
    // The coarse errors added before the point's terms, per (c, k).
    std::vector<double> lead_error(kChannels * ks);
    for (std::size_t ck = 0; ck < kChannels * ks; ++ck) {
        lead_error[ck] = (0.0 + in.coarse_error[ck]) + in.coarse_error[kChannels * ks + ck];
    }
    const std::size_t term_stride = kChannels * ks * coarse_nodes;
    LagrangeBounds lanes{};
    for (std::uint64_t p = 0; p < count; ++p) {
        const double x = at[p];
        const PointLayout& place = layout[p];
        const int lane = static_cast<int>(p % kLanes);
        if (lane == 0) {
            // The fine stencil's bounds for this point and the next three (or copies of it).
            Lanes theta{};
            for (int i = 0; i < kLanes; ++i) {
                const std::uint64_t q =
                    std::min<std::uint64_t>(p + static_cast<std::uint64_t>(i), count - 1);
                theta[i] = at[q] / in.grid.spacing -
                           static_cast<double>(in.grid.first + layout[q].stencil);
            }
            lanes = lagrange_bounds(theta);
        }
        // The coarse node below the point, and the point's place past it.
        std::int64_t node =
            static_cast<std::int64_t>(std::floor(x / in.coarse_spacing)) - in.coarse_first;
        node = std::clamp<std::int64_t>(node, 0, in.coarse_intervals - 1);
        const double theta_coarse =
            x / in.coarse_spacing - static_cast<double>(node + in.coarse_first);
        // The edges' zones: the intervals within `zone` of either edge, widened by one.
        double edge_total[2][kChannels] = {};
        if (in.edge_scale != nullptr) {
            for (const double centre : {x - in.width, x + in.width}) {
                const std::int64_t lo =
                    clipped_index(std::floor((centre - in.zone) / in.grid.spacing - 0.5) -
                                      static_cast<double>(in.grid.first) - 1.0,
                                  g);
                const std::int64_t hi =
                    clipped_index(std::ceil((centre + in.zone) / in.grid.spacing - 0.5) -
                                      static_cast<double>(in.grid.first) + 1.0,
                                  g);
                for (int c = 0; c < kChannels; ++c) {
                    edge_total[0][c] = edge_total[0][c] + range_total(second[c].data(), g, lo, hi);
                    edge_total[1][c] = edge_total[1][c] + range_total(third[c].data(), g, lo, hi);
                }
            }
        }
        const double lebesgue = lanes.lebesgue[lane];
        const double interpolation = lanes.omega[lane] * in.interpolation_scale;
        const double arithmetic = in.per_term * lebesgue;
        for (int c = 0; c < kChannels; ++c) {
            const double in_set =
                range_total(magnitude[c].data(), g, place.inner_lo, place.inner_hi);
            const double in_window =
                range_total(magnitude[c].data(), g, place.inner_lo - 1, place.inner_hi + 1);
            for (std::size_t k = 0; k < ks; ++k) {
                const std::size_t ck = static_cast<std::size_t>(c) * ks + k;
                const double* out =
                    in.coarse_out + ck * coarse_nodes + static_cast<std::size_t>(node);
                const double value =
                    (0.0 + ((1.0 - theta_coarse) * out[0] + theta_coarse * out[1])) +
                    ((1.0 - theta_coarse) * out[term_stride] + theta_coarse * out[term_stride + 1]);
                const double bounds =
                    (0.0 + (out[2 * term_stride] + in.coarse_error[2 * kChannels * ks + ck])) +
                    (out[3 * term_stride] + in.coarse_error[3 * kChannels * ks + ck]);
                double total = lead_error[ck] + bounds;
                if (in.edge_scale != nullptr) {
                    total = total + ((0.0 + in.edge_scale[k] * edge_total[0][c]) +
                                     in.edge_scale[ks + k] * edge_total[1][c]);
                }
                for (int i = 0; i < in.coarse_tail_count; ++i) {
                    total =
                        total + in.coarse_tails[static_cast<std::size_t>(i) * kChannels * ks + ck];
                }
                total = total + interpolation * in.peaks6[k] * in_set;
                total = total + arithmetic * in.peaks0[k] * in_window;
                total = total + lebesgue * in.fft_error[ck];
                if (in.fine_tail != nullptr) {
                    total = total + in.fine_tail[k] * (1.0 + lebesgue) * in.magnitude_sum[c];
                }
                if (in.part_factor != nullptr) {
                    total = total + in.part_factor[k] * in.part_magnitude[c * count + p];
                }
                correction[ck * count + p] = value;
                slack[ck * count + p] = total;
            }
        }
    }
}

}  // namespace orvenna
