// The package's binned kernel sums: linear binning, and the sums at points
// from the binned grid (orvenna._binned does the convolutions in between).
#include "module/package_binned.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include "kernel/binned_slack.hpp"
#include "kernel/binning.hpp"
#include "kernel/perturbed.hpp"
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
using Block = In<double, nb::shape<-1, -1, -1, -1>>;
using Layout = In<std::int64_t, nb::shape<-1, 5>>;
using Parts = In<double, nb::shape<-1, 2, orvenna::kChannels, orvenna::kPartKinds>>;
using Bounds = In<std::int64_t, nb::shape<-1, 2>>;
using Aligned = orvenna::AlignedArray<double>;

using orvenna::aligned;

// Node numbers stay below 2^53 so that every node is an exact double.
constexpr double kExactIntegers = 9007199254740992.0;

// A multi-dimensional argument's values where they may be read as doubles.
template <class Array>
Aligned aligned_values(const Array& a) {
    return {a.data(), static_cast<std::uint64_t>(a.size())};
}

// Large arrays are asked of the kernel in transparent huge pages where it offers them, as
// NumPy asks for its own: their first touch then faults once per 2 MiB instead of once per
// 4 KiB page, which costs more than writing them where page faults are dear (a virtual
// machine's). The advice is a hint: where it is not taken, the pages are ordinary ones.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

// Returns memory that fresh_array's capsule later releases with std::free, which accepts blocks
// from both posix_memalign and malloc. Any failure throws std::bad_alloc instead of returning
// null.
void* fresh_buffer(std::size_t bytes) {
    void* p = nullptr;
    // Requests of at least 2 MiB are rounded up to whole huge pages and aligned to 2 MiB, so a 3
    // MiB request takes 4 MiB.
    if (bytes >= kHugePage) {
        // Whole huge pages, the last one's tail unused.
        const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        // posix_memalign reports failure by its return value and leaves p unspecified, so only
        // that return value is tested.
        if (posix_memalign(&p, kHugePage, whole) != 0) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        // The result of madvise is ignored: refused advice leaves ordinary pages, which are still
        // usable.
        madvise(p, whole, MADV_HUGEPAGE);
#endif
        return p;
    }
    // malloc(0) may legitimately return null, so at least one byte is requested, and a null result
    // then always means failure. Zero-sized arrays come through here.
    p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// A fresh C-ordered array of the given shape, owned by the returned object.
template <class T, class Shape>
Out<T, Shape> fresh_array(std::initializer_list<std::size_t> shape) {
    // The element count is the product of the dimensions, so any zero dimension gives an empty
    // array backed by a one-byte buffer.
    std::size_t size = 1;
    for (const std::size_t s : shape) size *= s;
    // Rejects element counts whose byte size would wrap around std::size_t before the
    // multiplication happens.
    if (size > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* buffer = fresh_buffer(size * sizeof(T));
    // The capsule owns the buffer and frees it when the NumPy array built over it is collected.
    // Creating it needs the interpreter lock, so every fresh_array call precedes the lock's
    // release.
    nb::capsule owner(buffer, [](void* p) noexcept { std::free(p); });
    return Out<T, Shape>(static_cast<T*>(buffer), shape.size(), shape.begin(), owner);
}

// Builds the grid of nodes (first + j) * spacing, j = 0..intervals. frexp returns a mantissa in
// [0.5, 1), and it equals exactly 0.5 only for powers of two: 0.25 gives 0.5 * 2^-1 and passes,
// while 0.3 gives 0.6 and fails. The negated test also rejects NaN.
orvenna::BinGrid checked_grid(double spacing, std::int64_t first, std::int64_t intervals) {
    int exponent = 0;
    if (!(std::isfinite(spacing) && spacing > 0.0 && std::frexp(spacing, &exponent) == 0.5)) {
        throw nb::value_error("spacing must be a positive power of two");
    }
    if (intervals < 1) throw nb::value_error("the grid needs at least one interval");
    // Only the end node numbers are checked, since the nodes in between lie between them. For
    // first = -10 and intervals = 4, the node numbers run from -10 to -6, so widest = 10.
    const double widest = std::fmax(std::fabs(static_cast<double>(first)),
                                    std::fabs(static_cast<double>(first + intervals)));
    // The second test keeps the outermost node's position, not just its number, from overflowing
    // to infinity.
    if (!(widest < kExactIntegers) || !std::isfinite(widest * spacing)) {
        throw nb::value_error("the grid's node numbers must stay below 2**53 in magnitude");
    }
    return {spacing, first, intervals};
}

// The two channels of a regression (orvenna::Channels) over the observations
// of x_obs, read in place where aligned.
class ChannelArrays {
public:
    // Each check compares a channel's length with x_obs. The weights, when given, are wrapped by
    // data pointer and length.
    ChannelArrays(const Vector& x_obs, const Vector& y_obs, const std::optional<Vector>& weights,
                  double y0)
        : y_(aligned(y_obs)), y0_(y0) {
        if (y_obs.shape(0) != x_obs.shape(0)) {
            throw nb::value_error("y_obs must have one value per observation of x_obs");
        }
        if (weights) {
            if (weights->shape(0) != x_obs.shape(0)) {
                throw nb::value_error("weights must have one value per observation of x_obs");
            }
            w_.emplace(weights->data(), weights->shape(0));
        }
    }
    // A null weight pointer means no weights were given. The pointers are valid only while this
    // object lives, so callers keep it alive across the kernel call.
    orvenna::Channels channels() const { return {y_.data(), w_ ? w_->data() : nullptr, y0_}; }

private:
    // y_ holds the y values in a form the kernel can read for as long as this object exists.
    Aligned y_;
    // w_ is empty when weights was None.
    std::optional<Aligned> w_;
    // y0_ is the offset subtracted from y in the second channel and is passed through unchanged.
    double y0_;
};

// The index of an observation that binning could not place, as the exception names it.
[[noreturn]] void refuse_observation(const double* x, std::int64_t outside) {
    // outside is an index into x, as returned by the binning kernels. For a NaN at index 7, the
    // message reads x_obs[7] = nan is not finite.
    const double v = x[outside];
    throw nb::value_error(("x_obs[" + std::to_string(outside) + "] = " + std::to_string(v) +
                           (std::isfinite(v) ? " lies outside the grid" : " is not finite"))
                              .c_str());
}

// Validates the grid and channels, allocates the bins (kChannels, kBinKinds, intervals) and
// per-interval counts, and bins with the interpreter lock released. The kernel returns a negative
// number when every observation was placed; otherwise it returns the index of one that was not,
// and the filled arrays are discarded.
std::tuple<Out<double, nb::ndim<3>>, Out<std::int64_t, nb::ndim<1>>> bin_linear(
    const Vector& x_obs, const Vector& y_obs, const std::optional<Vector>& weights, double y0,
    double spacing, std::int64_t first, std::int64_t intervals) {
    const orvenna::BinGrid grid = checked_grid(spacing, first, intervals);
    const std::size_t n = x_obs.shape(0);
    const ChannelArrays channels(x_obs, y_obs, weights, y0);
    const auto xs = aligned(x_obs);
    // intervals is at least 1 after checked_grid, so the cast cannot wrap.
    const std::size_t g = static_cast<std::size_t>(intervals);
    auto bins = fresh_array<double, nb::ndim<3>>({orvenna::kChannels, orvenna::kBinKinds, g});
    auto counts = fresh_array<std::int64_t, nb::ndim<1>>({g});
    std::int64_t outside;
    {
        // Only the kernel runs without the lock: every Python object is created before it, and
        // exceptions are raised after it.
        nb::gil_scoped_release unlocked;
        outside = orvenna::bin_linear(xs.data(), n, channels.channels(), grid, bins.data(),
                                      counts.data());
    }
    if (outside >= 0) refuse_observation(xs.data(), outside);
    return {bins, counts};
}

// The negated test rejects NaN as well as zero, negative and infinite values.
void check_window(double bw, double cutoff) {
    if (!(std::isfinite(bw) && bw > 0.0 && std::isfinite(cutoff) && cutoff > 0.0)) {
        throw nb::value_error("bw and cutoff must be positive and finite");
    }
}

// Performs bin_linear's pass and also, for each point in `at`, fills per-edge sums (points, 2,
// kChannels, kPartKinds) and the window's observation bounds (points, 2).
std::tuple<Out<double, nb::ndim<3>>, Out<std::int64_t, nb::ndim<1>>, Out<double, nb::ndim<4>>,
           Out<std::int64_t, nb::ndim<2>>>
bin_with_edges(const Vector& x_obs, const Vector& y_obs, const std::optional<Vector>& weights,
               double y0, double spacing, std::int64_t first, std::int64_t intervals,
               const Vector& at, double bw, bool use_truncation, double cutoff) {
    const orvenna::BinGrid grid = checked_grid(spacing, first, intervals);
    check_window(bw, cutoff);
    const std::size_t n = x_obs.shape(0), count = at.shape(0);
    const ChannelArrays channels(x_obs, y_obs, weights, y0);
    const auto xs = aligned(x_obs);
    const auto points = aligned(at);
    const std::size_t g = static_cast<std::size_t>(intervals);
    auto bins = fresh_array<double, nb::ndim<3>>({orvenna::kChannels, orvenna::kBinKinds, g});
    auto counts = fresh_array<std::int64_t, nb::ndim<1>>({g});
    auto sums =
        fresh_array<double, nb::ndim<4>>({count, 2, orvenna::kChannels, orvenna::kPartKinds});
    auto bounds = fresh_array<std::int64_t, nb::ndim<2>>({count, 2});
    // Without truncation no edge lies on the grid: every window holds every observation.
    const double half = use_truncation ? cutoff * bw : INFINITY;
    std::int64_t outside;
    {
        nb::gil_scoped_release unlocked;
        // The sums and bounds buffers go to the kernel together as one aggregate.
        outside =
            orvenna::bin_with_edges(xs.data(), n, channels.channels(), grid, points.data(), count,
                                    half, bins.data(), counts.data(), {sums.data(), bounds.data()});
    }
    if (outside >= 0) refuse_observation(xs.data(), outside);
    return {bins, counts, sums, bounds};
}

// Rebuilds the grid from the last dimension of bins, checks every argument's shape against it and
// against the number of kernel powers ks, then computes the sums at the points with the lock
// released. Returns the sums (kChannels, ks, points), each point's part magnitude and each point's
// layout row.
std::tuple<Out<double, nb::ndim<3>>, Out<double, nb::ndim<2>>, Out<std::int64_t, nb::ndim<2>>>
binned_point_sums(const Vector& at, double bw, bool use_truncation, double cutoff, double spacing,
                  std::int64_t first, const Cube& bins, const Cube& at_nodes, const Matrix& kernel,
                  std::int64_t half_width, const Parts& parts, const Bounds& bounds) {
    const std::size_t g = bins.shape(2);
    const orvenna::BinGrid grid = checked_grid(spacing, first, static_cast<std::int64_t>(g));
    const std::size_t ks = at_nodes.shape(1);
    const std::size_t count = at.shape(0);
    if (bins.shape(0) != orvenna::kChannels || bins.shape(1) != orvenna::kBinKinds) {
        throw nb::value_error("bins must be bin_linear's result");
    }
    // at_nodes may hold more than the g + 1 node columns; its real width is passed on as the node
    // count.
    if (at_nodes.shape(2) < g + 1 || at_nodes.shape(0) != orvenna::kChannels || ks < 1) {
        throw nb::value_error("at_nodes must hold both channels' sums at every node");
    }
    if (ks > static_cast<std::size_t>(orvenna::kMaxKernelPowers)) {
        throw nb::value_error("at most 32 kernel powers");
    }
    // An odd row count centres the kernel on its middle row.
    if (kernel.shape(1) != ks || kernel.shape(0) % 2 != 1) {
        throw nb::value_error("kernel must hold an odd number of rows of every power");
    }
    // Integer division gives the reach on each side: 41 rows give reach 20.
    const std::int64_t reach = static_cast<std::int64_t>(kernel.shape(0) / 2);
    check_window(bw, cutoff);
    // The kernel table must extend kStencil + 2 nodes beyond half_width on each side.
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
    // The remaining dimensions of parts and bounds are already fixed by their array types.
    if (parts.shape(0) != count || bounds.shape(0) != count) {
        throw nb::value_error("parts and bounds must be bin_with_edges' for these points");
    }
    // The points are checked here and read with the interpreter lock released: a copy of
    // the call's own, which no other thread can move off the grid in between.
    const auto points = aligned(at, Aligned::Copy::always);
    // The multi-dimensional arguments are passed as flat C-ordered runs of values.
    const Aligned bin_values = aligned_values(bins);
    const Aligned node_values = aligned_values(at_nodes);
    const Aligned kernel_values = aligned_values(kernel);
    const Aligned part_values = aligned_values(parts);
    // The bounds are copied into the layout only, never read as indices.
    const orvenna::AlignedArray<std::int64_t> bound_values(
        bounds.data(), static_cast<std::uint64_t>(bounds.size()));
    // The negated comparison also rejects NaN points. The end nodes themselves are accepted.
    const double lowest = grid.node(0), highest = grid.node(grid.intervals);
    for (std::size_t p = 0; p < count; ++p) {
        if (!(points.data()[p] >= lowest && points.data()[p] <= highest)) {
            throw nb::value_error(("at[" + std::to_string(p) + "] lies outside the grid").c_str());
        }
    }
    // The middle dimension has ks = kmax + 1 rows, one for each kernel power.
    auto out = fresh_array<double, nb::ndim<3>>({orvenna::kChannels, ks, count});
    auto part_magnitude = fresh_array<double, nb::ndim<2>>({orvenna::kChannels, count});
    // Each row of five std::int64_t is handed to the kernel cast to orvenna::PointLayout, so the
    // cast relies on one row matching one PointLayout.
    auto layout = fresh_array<std::int64_t, nb::ndim<2>>({count, 5});
    // kmax is passed as ks - 1, and the node count comes from at_nodes rather than from the grid.
    const orvenna::BinnedSums sums{grid,
                                   bin_values.data(),
                                   static_cast<int>(ks) - 1,
                                   node_values.data(),
                                   static_cast<std::int64_t>(at_nodes.shape(2)),
                                   kernel_values.data(),
                                   half_width,
                                   reach};
    {
        nb::gil_scoped_release unlocked;
        orvenna::binned_point_sums(points.data(), count, bw, use_truncation, cutoff, sums,
                                   part_values.data(), bound_values.data(), out.data(),
                                   part_magnitude.data(),
                                   reinterpret_cast<orvenna::PointLayout*>(layout.data()));
    }
    return {out, part_magnitude, layout};
}

// Shape (a, b) of a matrix argument, or the named exception.
void check_matrix(const Matrix& m, std::size_t rows, std::size_t columns, const char* message) {
    if (m.shape(0) != rows || m.shape(1) != columns) throw nb::value_error(message);
}

// The length must match exactly.
void check_vector(const Vector& v, std::size_t size, const char* message) {
    if (v.shape(0) != size) throw nb::value_error(message);
}

// Checks every argument against the fine grid (taken from bins), the coarse grid (taken from
// coarse_out) and ks (taken from peaks6). It then computes each point's correction and slack, both
// of shape (kChannels, ks, points). Optional arguments that are absent reach the kernel as null
// pointers.
std::tuple<Out<double, nb::ndim<3>>, Out<double, nb::ndim<3>>> binned_slack(
    const Vector& at, const Layout& layout, const Cube& bins, double spacing, std::int64_t first,
    double interpolation_scale, double per_term, const Vector& peaks6, const Vector& peaks0,
    const Matrix& fft_error, double coarse_spacing, std::int64_t coarse_first,
    const Block& coarse_out, const Cube& coarse_error, const std::optional<Matrix>& edge_scale,
    double width, double zone, const Cube& coarse_tails, const std::optional<Vector>& fine_tail,
    const std::optional<Vector>& magnitude_sum, const std::optional<Matrix>& part_magnitude,
    const std::optional<Vector>& part_factor) {
    const std::size_t g = bins.shape(2);
    const orvenna::BinGrid grid = checked_grid(spacing, first, static_cast<std::int64_t>(g));
    if (bins.shape(0) != orvenna::kChannels || bins.shape(1) != orvenna::kBinKinds) {
        throw nb::value_error("bins must be bin_linear's result");
    }
    const std::size_t ks = peaks6.shape(0);
    const std::size_t count = at.shape(0);
    if (ks < 1 || ks > static_cast<std::size_t>(orvenna::kMaxKernelPowers)) {
        throw nb::value_error("peaks6 must hold 1 to 32 kernel powers");
    }
    check_vector(peaks0, ks, "peaks0 must hold one peak per kernel power");
    check_matrix(fft_error, orvenna::kChannels, ks, "fft_error must hold every channel's powers");
    // The coarse grid's node count is coarse_out's last dimension, and requiring at least two
    // nodes gives at least one coarse interval.
    if (coarse_out.shape(0) != orvenna::kCoarseTerms || coarse_out.shape(1) != orvenna::kChannels ||
        coarse_out.shape(2) != ks || coarse_out.shape(3) < 2) {
        throw nb::value_error("coarse_out must hold the four coarse terms at two nodes or more");
    }
    if (coarse_error.shape(0) != orvenna::kCoarseTerms ||
        coarse_error.shape(1) != orvenna::kChannels || coarse_error.shape(2) != ks) {
        throw nb::value_error("coarse_error must hold the four coarse terms' errors");
    }
    if (coarse_tails.shape(1) != orvenna::kChannels || coarse_tails.shape(2) != ks) {
        throw nb::value_error("coarse_tails must hold every channel's powers");
    }
    if (edge_scale) check_matrix(*edge_scale, 2, ks, "edge_scale must hold two rows of powers");
    // These two optional arguments must be given together or omitted together, as must the part
    // pair checked below.
    if (fine_tail.has_value() != magnitude_sum.has_value()) {
        throw nb::value_error("fine_tail and magnitude_sum come together");
    }
    if (fine_tail) check_vector(*fine_tail, ks, "fine_tail must hold one value per power");
    if (magnitude_sum) {
        check_vector(*magnitude_sum, orvenna::kChannels, "magnitude_sum must hold both channels");
    }
    if (part_magnitude.has_value() != part_factor.has_value()) {
        throw nb::value_error("part_magnitude and part_factor come together");
    }
    if (part_factor) check_vector(*part_factor, ks, "part_factor must hold one value per power");
    if (part_magnitude) {
        check_matrix(*part_magnitude, orvenna::kChannels, count,
                     "part_magnitude must hold both channels at every point");
    }
    // Applies the same power-of-two test that checked_grid uses for the fine spacing.
    int exponent = 0;
    if (!(std::isfinite(coarse_spacing) && coarse_spacing > 0.0 &&
          std::frexp(coarse_spacing, &exponent) == 0.5)) {
        throw nb::value_error("coarse_spacing must be a positive power of two");
    }
    // For example, coarse_out with 9 nodes per row spans 8 coarse intervals starting at node
    // coarse_first.
    const std::int64_t coarse_intervals = static_cast<std::int64_t>(coarse_out.shape(3)) - 1;
    const double coarse_lowest = static_cast<double>(coarse_first) * coarse_spacing;
    const double coarse_highest =
        static_cast<double>(coarse_first + coarse_intervals) * coarse_spacing;
    // Zero is allowed for width and zone, while NaN and infinity are rejected.
    if (!(std::isfinite(width) && width >= 0.0 && std::isfinite(zone) && zone >= 0.0)) {
        throw nb::value_error("width and zone must be finite and not negative");
    }
    if (layout.shape(0) != count) throw nb::value_error("layout must hold one row per point");
    // Checked here and read with the interpreter lock released: copies of the call's own.
    const auto points = aligned(at, Aligned::Copy::always);
    // The layout is copied like the points, so the range checks below apply to the exact values
    // the kernel later reads.
    const orvenna::AlignedArray<std::int64_t> layout_copy(
        layout.data(), static_cast<std::uint64_t>(layout.size()),
        orvenna::AlignedArray<std::int64_t>::Copy::always);
    const std::int64_t* rows = layout_copy.data();
    // Only the first three columns of each row are bounded; the observation bounds [lo, hi) in
    // columns 3 and 4 are not. With 100 intervals, limit = 102.
    const std::int64_t limit = static_cast<std::int64_t>(g) + 2;
    // i % 5 selects the column within a row of five.
    for (std::size_t i = 0; i < 5 * count; ++i) {
        if (i % 5 < 3 && !(rows[i] >= -limit && rows[i] <= limit)) {
            throw nb::value_error("layout must be binned_point_sums' result on this grid");
        }
    }
    const double lowest = grid.node(0), highest = grid.node(grid.intervals);
    for (std::size_t p = 0; p < count; ++p) {
        const double x = points.data()[p];
        // Each point must lie inside both grids, because the kernel reads fine and coarse values
        // around it.
        if (!(x >= lowest && x <= highest && x >= coarse_lowest && x <= coarse_highest)) {
            throw nb::value_error(("at[" + std::to_string(p) + "] lies outside the grids").c_str());
        }
    }
    const Aligned bin_values = aligned_values(bins), out_values = aligned_values(coarse_out),
                  error_values = aligned_values(coarse_error),
                  tail_values = aligned_values(coarse_tails),
                  fft_values = aligned_values(fft_error);
    const auto p6 = aligned(peaks6), p0 = aligned(peaks0);
    // An empty optional turns into a null pointer in the inputs below.
    std::optional<Aligned> edges, fine, sums;
    if (edge_scale)
        edges.emplace(edge_scale->data(), static_cast<std::uint64_t>(edge_scale->size()));
    if (fine_tail) fine.emplace(fine_tail->data(), fine_tail->shape(0));
    if (magnitude_sum) sums.emplace(magnitude_sum->data(), magnitude_sum->shape(0));
    std::optional<Aligned> parts, part_factors;
    if (part_magnitude) {
        parts.emplace(part_magnitude->data(), static_cast<std::uint64_t>(part_magnitude->size()));
    }
    if (part_factor) part_factors.emplace(part_factor->data(), part_factor->shape(0));
    // The number of coarse tail rows comes from the first dimension of coarse_tails, which is
    // otherwise unchecked.
    const orvenna::SlackInputs inputs{grid,
                                      static_cast<int>(ks) - 1,
                                      bin_values.data(),
                                      interpolation_scale,
                                      per_term,
                                      p6.data(),
                                      p0.data(),
                                      fft_values.data(),
                                      coarse_spacing,
                                      coarse_first,
                                      coarse_intervals,
                                      out_values.data(),
                                      error_values.data(),
                                      edges ? edges->data() : nullptr,
                                      width,
                                      zone,
                                      tail_values.data(),
                                      static_cast<int>(coarse_tails.shape(0)),
                                      fine ? fine->data() : nullptr,
                                      sums ? sums->data() : nullptr,
                                      parts ? parts->data() : nullptr,
                                      part_factors ? part_factors->data() : nullptr};
    auto correction = fresh_array<double, nb::ndim<3>>({orvenna::kChannels, ks, count});
    auto slack = fresh_array<double, nb::ndim<3>>({orvenna::kChannels, ks, count});
    {
        nb::gil_scoped_release unlocked;
        // The private copies of the layout and the points are what the kernel reads.
        orvenna::binned_slack(inputs, points.data(),
                              reinterpret_cast<const orvenna::PointLayout*>(rows), count,
                              correction.data(), slack.data());
    }
    return {correction, slack};
}

// For each point, weights the sums matrices and right-hand sides by that point's column of value.
// The kernel returns mu and a bound on its error, both of shape (unknowns, points). For example,
// with matrix of shape (3, 2, 2), a point's three values combine three 2x2 matrices into one 2x2
// system.
std::tuple<Out<double, nb::ndim<2>>, Out<double, nb::ndim<2>>> perturbed_solution(
    const Cube& matrix, const Matrix& rhs, const Matrix& value, const Matrix& correction,
    const Matrix& slack) {
    const std::size_t sums = matrix.shape(0), n = matrix.shape(1);
    // n ranges from 1 to kMaxUnknowns, and each matrix must be square.
    if (n < 1 || n > static_cast<std::size_t>(orvenna::kMaxUnknowns) || matrix.shape(2) != n) {
        throw nb::value_error("matrix must hold square matrices of 1 to 5 unknowns");
    }
    if (rhs.shape(0) != sums || rhs.shape(1) != n) {
        throw nb::value_error("rhs must hold one vector per matrix");
    }
    // The point count is taken from value, and the loop then requires correction and slack to
    // match it.
    const std::size_t count = value.shape(1);
    for (const Matrix* a : {&value, &correction, &slack}) {
        if (a->shape(0) != sums || a->shape(1) != count) {
            throw nb::value_error("value, correction and slack must hold every sum at every point");
        }
    }
    const Aligned m_values = aligned_values(matrix), r_values = aligned_values(rhs);
    const Aligned v = aligned_values(value), c = aligned_values(correction),
                  s = aligned_values(slack);
    auto mu = fresh_array<double, nb::ndim<2>>({n, count});
    auto bound = fresh_array<double, nb::ndim<2>>({n, count});
    // The numbers of sums and unknowns are narrowed to int for the kernel.
    const orvenna::LinearSystemShape system{m_values.data(), r_values.data(),
                                            static_cast<int>(sums), static_cast<int>(n)};
    {
        nb::gil_scoped_release unlocked;
        orvenna::perturbed_solution(system, v.data(), c.data(), s.data(), count, mu.data(),
                                    bound.data());
    }
    return {mu, bound};
}

}  // namespace

// Registers bin_linear, bin_with_edges, binned_point_sums, binned_slack and perturbed_solution in
// module m. The argument checks tie them together: binned_point_sums takes bins shaped like
// bin_linear's and the parts and bounds from bin_with_edges, and binned_slack takes the layout
// from binned_point_sums.
void bind_binned(nb::module_& m) {
    // .none() lets Python None reach the std::optional weights as an empty value.
    m.def("bin_linear", &bin_linear, "x_obs"_a, "y_obs"_a, "weights"_a.none(), "y0"_a, "spacing"_a,
          "first"_a, "intervals"_a,
          "Linear binning of the two channels w and w (y - y0) of the observations (w = 1 "
          "without weights), formed as they are read, onto the grid of nodes "
          "(first + j) * spacing, j = 0..intervals: per channel and interval the weight sent to "
          "the left node, to the right node, the second- and third-order weights and the sum of "
          "magnitudes (shape (2, 5, intervals)), and the observations per interval.");
    m.def("bin_with_edges", &bin_with_edges, "x_obs"_a, "y_obs"_a, "weights"_a.none(), "y0"_a,
          "spacing"_a, "first"_a, "intervals"_a, "at"_a, "bw"_a, "use_truncation"_a, "cutoff"_a,
          "bin_linear's bins and counts, and as the pass reads them, the parts of the windows "
          "of the points `at` (cutoff bandwidths each side with truncation) in the intervals "
          "holding their edges, binned on their own intervals: per point, lower and upper edge "
          "and channel the weights sent to the interval's left and right node and the sum of "
          "magnitudes (shape (points, 2, 2, 3)), and the window's observations [lo, hi) "
          "(shape (points, 2)). x_obs ascends.");
    m.def(
        "binned_point_sums", &binned_point_sums, "at"_a, "bw"_a, "use_truncation"_a, "cutoff"_a,
        "spacing"_a, "first"_a, "bins"_a, "at_nodes"_a, "kernel"_a, "half_width"_a, "parts"_a,
        "bounds"_a,
        "Binned kernel sums of both channels at the points `at` (shape (2, kmax + 1, points)) "
        "from the sums at the grid's nodes (at_nodes, shape (2, kmax + 1, nodes or more); kernel, "
        "shape (2 reach + 1, kmax + 1)) and, with truncation, the window edges' parts "
        "(bin_with_edges' parts and bounds for these points); the sum of the parts' "
        "magnitudes (shape (2, points)); and per point the first and last whole interval, the "
        "first stencil node and the window's observations [lo, hi) (shape (points, 5)).");
    // The four optional arguments here also accept None.
    m.def("binned_slack", &binned_slack, "at"_a, "layout"_a, "bins"_a, "spacing"_a, "first"_a,
          "interpolation_scale"_a, "per_term"_a, "peaks6"_a, "peaks0"_a, "fft_error"_a,
          "coarse_spacing"_a, "coarse_first"_a, "coarse_out"_a, "coarse_error"_a,
          "edge_scale"_a.none(), "width"_a, "zone"_a, "coarse_tails"_a, "fine_tail"_a.none(),
          "magnitude_sum"_a.none(), "part_magnitude"_a.none(), "part_factor"_a.none(),
          "The binned kernel sums' correction and slack at the points (both shape (2, kmax + 1, "
          "points)) from binned_point_sums' layout, bin_linear's bins and the coarse "
          "convolutions (orvenna._binned.binned_kernel_sums says what each argument holds).");
    m.def("perturbed_solution", &perturbed_solution, "matrix"_a, "rhs"_a, "value"_a, "correction"_a,
          "slack"_a,
          "The solution mu of A(value) mu = b(value) at every point, A(z) = sum_q z_q matrix[q], "
          "b(z) = sum_q z_q rhs[q], and a bound on its distance from the solution at the exact "
          "sums value + correction + rho, |rho| <= slack (inf where none can be given); both "
          "shape (unknowns, points).");
}
