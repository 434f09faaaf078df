// The local-polynomial functions of the package's native module. Arguments
// are checked here (a ValueError names the argument); the core computes with
// the interpreter lock released.
#include "module/package_local_poly.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include "kernel/local_poly.hpp"
#include "kernel/local_poly_loo.hpp"
#include "module/package_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T>
using Vector = orvenna::VectorArg<T>;

using orvenna::aligned;
using orvenna::AlignedArray;

using Rows = nb::ndarray<nb::numpy, double, nb::ndim<2>>;

// nanobind turns nb::value_error into a Python ValueError carrying this message.
[[noreturn]] void refuse(const std::string& message) { throw nb::value_error(message.c_str()); }

// %.17g prints enough digits to round-trip any double, so the message shows the exact rejected
// value; NaN and infinities print as nan and inf, and the longest output fits in 32 characters.
std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

void require_same_length(std::uint64_t n, const char* name, std::uint64_t n_obs) {
    if (n != n_obs) {
        refuse(std::string(name) + " has " + std::to_string(n) + " values but x_obs has " +
               std::to_string(n_obs));
    }
}

// Reports only the first bad index. NaN and infinities fail isfinite; -0.0 passes because -0.0 <
// 0.0 is false.
void require_weights(const AlignedArray<double>& w, const char* name) {
    for (std::uint64_t i = 0; i < w.size(); ++i) {
        const double v = w.data()[i];
        if (!std::isfinite(v) || v < 0.0) {
            refuse(std::string(name) + "[" + std::to_string(i) + "] = " + number_text(v) +
                   " is not a finite non-negative weight");
        }
    }
}

// Written as !(bw > 0.0) so that NaN is refused along with zero and negatives. The cutoff check
// has no isfinite, so +inf passes it.
void require_smoothing(double bw, double cutoff) {
    if (!(bw > 0.0) || !std::isfinite(bw)) {
        refuse("bw must be a positive finite bandwidth, not " + number_text(bw));
    }
    if (!(cutoff > 0.0)) refuse("cutoff must be positive, not " + number_text(cutoff));
}

// lowest is kAutoDegree for evaluation and 0 for leave-one-out, and the message offers the auto
// option only when lowest is negative.
void require_degree(std::int32_t degree, std::int32_t lowest) {
    if (degree < lowest || degree > orvenna::kMaxDegree) {
        refuse("degree must be " + (lowest < 0 ? std::string("-1 (auto), ") : std::string()) +
               "0, 1, 2, 3 or 4, not " + std::to_string(degree));
    }
}

// The observations, checked: y_obs and the weights (when given) as long as
// x_obs, every weight finite and non-negative.
class CheckedObservations {
public:
    // Checks run in order: y_obs length, then weights length, then weight values. The first
    // failure throws, before any work is done.
    CheckedObservations(const Vector<double>& x_obs, const Vector<double>& y_obs,
                        const std::optional<Vector<double>>& weights)
        : x_(x_obs.data(), x_obs.shape(0)), y_(y_obs.data(), y_obs.shape(0)) {
        require_same_length(y_.size(), "y_obs", x_.size());
        if (weights) {
            w_.emplace(weights->data(), weights->shape(0));
            require_same_length(w_->size(), "weights", x_.size());
            require_weights(*w_, "weights");
        }
    }
    // A null weight pointer stands for no weights. The pointers stay valid only while this object
    // lives, so it must outlive the core call.
    orvenna::WeightedObservations observations() const {
        return {x_.data(), y_.data(), w_ ? w_->data() : nullptr, x_.size()};
    }

private:
    AlignedArray<double> x_, y_;
    std::optional<AlignedArray<double>> w_;
};

// A float64 array of rows x columns that owns its buffer.
Rows new_rows(std::uint64_t rows, std::uint64_t columns, double** data) {
    // The buffer is not initialised; the array exposes whatever the core writes through *data. The
    // capsule's deleter is the only place that frees it.
    double* buffer = new double[rows * columns];
    nb::capsule owner(buffer, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    *data = buffer;
    // The capsule becomes the array's owner, so the buffer lives as long as the returned NumPy
    // array.
    return Rows(buffer, {static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)}, owner);
}

Rows local_poly_eval(const Vector<double>& at, const Vector<double>& x_obs,
                     const Vector<double>& y_obs, const std::optional<Vector<double>>& weights,
                     double bw, std::int32_t degree, bool use_truncation, double cutoff) {
    const CheckedObservations obs(x_obs, y_obs, weights);
    require_smoothing(bw, cutoff);
    require_degree(degree, orvenna::kAutoDegree);
    const auto points = aligned(at);
    double* out = nullptr;
    // The result array is a Python object, so it is allocated while the lock is still held, with
    // one row per point and estimate_columns(degree) columns.
    Rows result = new_rows(points.size(), orvenna::estimate_columns(degree), &out);
    {
        // Inside this block no Python object is touched; the core reads only the checked copies
        // and writes only into out.
        nb::gil_scoped_release unlocked;
        orvenna::local_poly_grid(points.data(), points.size(), obs.observations(),
                                 {bw, use_truncation, cutoff}, degree, out);
    }
    return result;
}

double local_poly_point(double xi, const Vector<double>& x_obs, const Vector<double>& y_obs,
                        const std::optional<Vector<double>>& weights, double bw,
                        std::int32_t degree, std::int32_t order, bool use_truncation,
                        double cutoff) {
    const CheckedObservations obs(x_obs, y_obs, weights);
    require_smoothing(bw, cutoff);
    require_degree(degree, orvenna::kAutoDegree);
    // For degree p > 0, orders 0..p are valid, so degree 2 allows 0, 1 and 2. Degrees 0 and -1
    // allow orders 0..kAutoOrders-1, matching the row widths that the local_poly_eval docstring
    // gives.
    const std::int32_t top = degree > 0 ? degree : orvenna::kAutoOrders - 1;
    if (order < 0 || order > top) {
        refuse("order must be between 0 and " + std::to_string(top) + " for degree " +
               std::to_string(degree) + ", not " + std::to_string(order));
    }
    // The lock stays released until the function returns; the result is a plain double, so no
    // Python object is built without it.
    nb::gil_scoped_release unlocked;
    return orvenna::local_poly_point(xi, obs.observations(), {bw, use_truncation, cutoff}, degree,
                                     order);
}

std::tuple<double, double, std::uint64_t, double> local_poly_leave_one_out(
    const Vector<double>& x_obs, const Vector<double>& y_obs,
    const std::optional<Vector<double>>& weights, const Vector<std::int64_t>& held_out, double bw,
    std::int32_t degree, bool use_truncation, double cutoff) {
    const CheckedObservations obs(x_obs, y_obs, weights);
    require_smoothing(bw, cutoff);
    // Lowest degree 0: the auto degree -1 is refused here.
    require_degree(degree, 0);
    // Checked, then read with the lock released: a copy of the call's own, which no
    // other thread can change in between.
    const auto held = aligned(held_out, AlignedArray<std::int64_t>::Copy::always);
    const std::uint64_t n = x_obs.shape(0);
    // Negative indices are refused rather than counted from the end as in Python, and duplicates
    // are not rejected.
    for (std::uint64_t p = 0; p < held.size(); ++p) {
        const std::int64_t i = held.data()[p];
        if (i < 0 || static_cast<std::uint64_t>(i) >= n) {
            // nb::index_error becomes a Python IndexError naming the position in held_out and the
            // bad value.
            throw nb::index_error(("held_out[" + std::to_string(p) + "] = " + std::to_string(i) +
                                   " is not an observation index")
                                      .c_str());
        }
    }
    orvenna::WeightedLeaveOneOut sum;
    {
        nb::gil_scoped_release unlocked;
        sum = orvenna::local_poly_leave_one_out(obs.observations(), {bw, use_truncation, cutoff},
                                                degree, held.data(), held.size());
    }
    // nanobind converts the tuple to a Python tuple of (sum of squared errors, sum of weights,
    // count undefined, scale).
    return {sum.squared_errors, sum.weight, sum.undefined, sum.scale};
}

// c takes the weight slot of the observations with no y values. Unlike weights, it is not checked
// for sign or finiteness, so negative coefficients pass.
Rows kernel_sums(const Vector<double>& at, const Vector<double>& x_obs, const Vector<double>& c,
                 double bw, std::int32_t kmax, bool use_truncation, double cutoff) {
    const auto points = aligned(at);
    const auto xs = aligned(x_obs);
    const auto cs = aligned(c);
    // Only c against x_obs is checked; at may have any length, including zero.
    require_same_length(cs.size(), "c", xs.size());
    require_smoothing(bw, cutoff);
    if (kmax < 0 || kmax > orvenna::kMaxPower) {
        refuse("kmax must be between 0 and " + std::to_string(orvenna::kMaxPower) + ", not " +
               std::to_string(kmax));
    }
    double* out = nullptr;
    // One column for each power k = 0..kmax, so kmax = 3 gives 4 columns.
    Rows result = new_rows(points.size(), kmax + 1, &out);
    {
        nb::gil_scoped_release unlocked;
        orvenna::kernel_sums_grid(points.data(), points.size(),
                                  {xs.data(), nullptr, cs.data(), xs.size()},
                                  {bw, use_truncation, cutoff}, kmax, out);
    }
    return result;
}

}  // namespace

void bind_local_poly(nb::module_& m) {
    // .none() lets Python pass None for weights, which arrives as an empty std::optional.
    m.def("local_poly_eval", &local_poly_eval, "at"_a, "x_obs"_a, "y_obs"_a, "weights"_a.none(),
          "bw"_a, "degree"_a, "use_truncation"_a, "cutoff"_a,
          "Rows of estimates at the points `at` from ascending x_obs: orders 0..3 of the weighted "
          "Nadaraya-Watson estimate for degree 0, orders 0..p of the local polynomial of degree "
          "p = 1..4, and order nu from degree nu + 1 (nu = 0..3) for degree -1. NaN where "
          "undefined.");
    m.def("local_poly_point", &local_poly_point, "xi"_a, "x_obs"_a, "y_obs"_a, "weights"_a.none(),
          "bw"_a, "degree"_a, "order"_a, "use_truncation"_a, "cutoff"_a,
          "One order of local_poly_eval's row at xi.");
    m.def("local_poly_leave_one_out", &local_poly_leave_one_out, "x_obs"_a, "y_obs"_a,
          "weights"_a.none(), "held_out"_a, "bw"_a, "degree"_a, "use_truncation"_a, "cutoff"_a,
          "Leave-one-out criterion of the order-0 estimate of degree 0..4 at the held-out "
          "indices: the sum of w_i ((y_i - m_{-i}(x_i)) / scale)^2 and of w_i over the defined "
          "points, the number of undefined ones, and scale (a power of two, 1.0 unless max "
          "|y_obs| lies beyond 2**-256 to 2**256, as for leave_one_out).");
    m.def("kernel_sums", &kernel_sums, "at"_a, "x_obs"_a, "c"_a, "bw"_a, "kmax"_a,
          "use_truncation"_a, "cutoff"_a,
          "Rows of sum_i c_i exp(-t_i^2 / 2) t_i^k, k = 0..kmax, t_i = (x_obs_i - at) / bw, at "
          "the points `at`.");
}
