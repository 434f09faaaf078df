// The package's binned kernel sums: linear binning, and the sums at points
// from the binned grid (orvenna._binned does the convolutions in between).
#include "module/package_binned.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include "kernel/binning.hpp"
#include "module/package_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T, class Shape>
using In = nb::ndarray<const T, Shape, nb::c_contig, nb::device::cpu>;
template <class T, class Shape>
using Out = nb::ndarray<nb::numpy, T, Shape, nb::c_contig>;
using Vector = orvenna::VectorArg<double>;
using Matrix = In<double, nb::shape<-1, -1>>;
using Cube = In<double, nb::shape<-1, -1, -1>>;
using Counts = orvenna::VectorArg<std::int64_t>;
using Aligned = orvenna::AlignedArray<double>;

using orvenna::aligned;

// Node numbers stay below 2^53 so that every node is an exact double.
constexpr double kExactIntegers = 9007199254740992.0;

// A multi-dimensional argument's values where they may be read as doubles.
template <class Array>
Aligned aligned_values(const Array& a) {
    return {a.data(), static_cast<std::uint64_t>(a.size())};
}

// A fresh C-ordered array of the given shape, owned by the returned object.
template <class T, class Shape>
Out<T, Shape> fresh_array(std::initializer_list<std::size_t> shape) {
    std::size_t size = 1;
    for (const std::size_t s : shape) size *= s;
    std::unique_ptr<T[]> buffer(new T[size == 0 ? 1 : size]);
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return Out<T, Shape>(buffer.release(), shape.size(), shape.begin(), owner);
}

orvenna::BinGrid checked_grid(double spacing, std::int64_t first, std::int64_t intervals) {
    int exponent = 0;
    if (!(std::isfinite(spacing) && spacing > 0.0 && std::frexp(spacing, &exponent) == 0.5)) {
        throw nb::value_error("spacing must be a positive power of two");
    }
    if (intervals < 1) throw nb::value_error("the grid needs at least one interval");
    const double widest = std::fmax(std::fabs(static_cast<double>(first)),
                                    std::fabs(static_cast<double>(first + intervals)));
    if (!(widest < kExactIntegers) || !std::isfinite(widest * spacing)) {
        throw nb::value_error("the grid's node numbers must stay below 2**53 in magnitude");
    }
    return {spacing, first, intervals};
}

// Pointers to the rows of a (channels, n) array's aligned values.
std::vector<const double*> rows_of(const Aligned& values, const Matrix& channels) {
    std::vector<const double*> rows(channels.shape(0));
    for (std::size_t c = 0; c < rows.size(); ++c) rows[c] = values.data() + c * channels.shape(1);
    return rows;
}

std::tuple<Out<double, nb::ndim<3>>, Out<std::int64_t, nb::ndim<1>>> bin_linear(
    const Vector& x_obs, const Matrix& channels, double spacing, std::int64_t first,
    std::int64_t intervals) {
    const orvenna::BinGrid grid = checked_grid(spacing, first, intervals);
    const std::size_t n = x_obs.shape(0);
    if (channels.shape(1) != n) {
        throw nb::value_error("channels must have one column per observation of x_obs");
    }
    if (channels.shape(0) < 1 || channels.shape(0) > orvenna::kMaxBinChannels) {
        throw nb::value_error("channels must hold 1 to 16 channels");
    }
    const auto xs = aligned(x_obs);
    const Aligned channel_values = aligned_values(channels);
    const std::size_t g = static_cast<std::size_t>(intervals);
    auto bins = fresh_array<double, nb::ndim<3>>({channels.shape(0), orvenna::kBinKinds, g});
    auto counts = fresh_array<std::int64_t, nb::ndim<1>>({g});
    const std::vector<const double*> rows = rows_of(channel_values, channels);
    std::int64_t outside;
    {
        nb::gil_scoped_release unlocked;
        outside = orvenna::bin_linear(xs.data(), n, rows.data(), static_cast<int>(rows.size()),
                                      grid, bins.data(), counts.data());
    }
    if (outside >= 0) {
        const double v = xs.data()[outside];
        throw nb::value_error(("x_obs[" + std::to_string(outside) + "] = " + std::to_string(v) +
                               (std::isfinite(v) ? " lies outside the grid" : " is not finite"))
                                  .c_str());
    }
    return {bins, counts};
}

std::tuple<Out<double, nb::ndim<3>>, Out<std::int64_t, nb::ndim<2>>> binned_point_sums(
    const Vector& at, const Vector& x_obs, const Matrix& channels, double bw, bool use_truncation,
    double cutoff, double spacing, std::int64_t first, const Cube& bins, const Counts& starts,
    const Cube& at_nodes, const Matrix& kernel, std::int64_t half_width) {
    const std::size_t n = x_obs.shape(0);
    const std::size_t n_channels = channels.shape(0);
    const std::size_t g = bins.shape(2);
    const orvenna::BinGrid grid = checked_grid(spacing, first, static_cast<std::int64_t>(g));
    const std::size_t ks = at_nodes.shape(1);
    if (channels.shape(1) != n || n_channels < 1) {
        throw nb::value_error("channels must have one column per observation of x_obs");
    }
    if (bins.shape(0) != n_channels || bins.shape(1) != orvenna::kBinKinds) {
        throw nb::value_error("bins must be bin_linear's result for these channels");
    }
    if (at_nodes.shape(0) != n_channels || ks < 1 || at_nodes.shape(2) != g + 1) {
        throw nb::value_error("at_nodes must hold every channel's sums at every node");
    }
    if (n_channels * ks > 64) throw nb::value_error("at most 64 sums per point");
    if (kernel.shape(0) != ks || kernel.shape(1) % 2 != 1) {
        throw nb::value_error("kernel must hold one odd-length row per sum");
    }
    const std::int64_t reach = static_cast<std::int64_t>(kernel.shape(1) / 2);
    if (!(std::isfinite(bw) && bw > 0.0 && std::isfinite(cutoff) && cutoff > 0.0)) {
        throw nb::value_error("bw and cutoff must be positive and finite");
    }
    if (half_width < 0 || reach < half_width + orvenna::kStencil + 2) {
        throw nb::value_error("kernel must reach kStencil + 2 nodes beyond half_width");
    }
    // The interval bookkeeping relies on the convolution's width being the window's.
    if (use_truncation && static_cast<double>(half_width) != std::floor(cutoff * bw / spacing)) {
        throw nb::value_error("half_width must be floor(cutoff * bw / spacing)");
    }
    if (g + 1 < static_cast<std::size_t>(orvenna::kStencil)) {
        throw nb::value_error("the grid needs at least five intervals");
    }
    const auto points = aligned(at);
    const auto xs = aligned(x_obs);
    const Aligned channel_values = aligned_values(channels);
    const Aligned bin_values = aligned_values(bins);
    const Aligned node_values = aligned_values(at_nodes);
    const Aligned kernel_values = aligned_values(kernel);
    // Index ranges between the starts are read with the interpreter lock released: they
    // are checked in a copy of the call's own, which no other thread can change.
    const auto start_copy = aligned(starts, orvenna::AlignedArray<std::int64_t>::Copy::always);
    const std::int64_t* s = start_copy.data();
    bool ordered = starts.shape(0) == g + 1 && s[0] == 0 && s[g] == static_cast<std::int64_t>(n);
    for (std::size_t j = 0; ordered && j < g; ++j) ordered = s[j] <= s[j + 1];
    if (!ordered) {
        throw nb::value_error("starts must hold, per interval, the observations before it");
    }
    const double lowest = grid.node(0), highest = grid.node(grid.intervals);
    for (std::size_t p = 0; p < at.shape(0); ++p) {
        if (!(points.data()[p] >= lowest && points.data()[p] <= highest)) {
            throw nb::value_error(("at[" + std::to_string(p) + "] lies outside the grid").c_str());
        }
    }
    const std::size_t count = at.shape(0);
    auto out = fresh_array<double, nb::ndim<3>>({n_channels, ks, count});
    auto layout = fresh_array<std::int64_t, nb::ndim<2>>({count, 5});
    const std::vector<const double*> rows = rows_of(channel_values, channels);
    const orvenna::BinnedSums sums{grid,
                                   {bin_values.data(), static_cast<int>(n_channels)},
                                   s,
                                   static_cast<int>(ks) - 1,
                                   node_values.data(),
                                   kernel_values.data(),
                                   half_width,
                                   reach};
    {
        nb::gil_scoped_release unlocked;
        orvenna::binned_point_sums(points.data(), count, xs.data(), rows.data(), bw, use_truncation,
                                   cutoff, sums, out.data(),
                                   reinterpret_cast<orvenna::PointLayout*>(layout.data()));
    }
    return {out, layout};
}

}  // namespace

void bind_binned(nb::module_& m) {
    m.def("bin_linear", &bin_linear, "x_obs"_a, "channels"_a, "spacing"_a, "first"_a, "intervals"_a,
          "Linear binning of every channel (rows of `channels`) of the observations x_obs onto "
          "the grid of nodes (first + j) * spacing, j = 0..intervals: per channel and interval "
          "the weight sent to the left node, to the right node, the second- and third-order "
          "weights and the sum of magnitudes (shape (channels, 5, intervals)), and the "
          "observations per interval.");
    m.def("binned_point_sums", &binned_point_sums, "at"_a, "x_obs"_a, "channels"_a, "bw"_a,
          "use_truncation"_a, "cutoff"_a, "spacing"_a, "first"_a, "bins"_a, "starts"_a,
          "at_nodes"_a, "kernel"_a, "half_width"_a,
          "Binned kernel sums at the points `at` (shape (channels, kmax + 1, points)) from the "
          "sums at the grid's nodes, with the window's observations outside its whole "
          "intervals summed exactly; and per point the first and last whole interval, the "
          "first stencil node and the window's observations [lo, hi) (shape (points, 5)).");
}
