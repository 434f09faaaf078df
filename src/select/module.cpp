// orvenna._select: the bandwidth selection criterion, for the orvenna package.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include "module/package_local_poly.hpp"
#include "select/loo.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Only one-dimensional, C-contiguous CPU arrays match this type, so the pointers below index a
// plain run of shape(0) values.
template <class T>
using Vector = nb::ndarray<const T, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

// An array's values where they may be read as T: in place, or copied when the
// array starts at an address T may not be read from (a pickled array, as Dask
// sends them, lies at any byte offset of its buffer).
template <class T>
class AlignedValues {
public:
    // data_ points into the array itself unless its address is misaligned for T; then copy_ takes
    // the values and data_ points at the copy, which lives as long as this object.
    explicit AlignedValues(const Vector<T>& a) : data_(a.data()) {
        if (reinterpret_cast<std::uintptr_t>(data_) % alignof(T) != 0) {
            copy_.resize(a.shape(0));
            // memcpy reads bytes, so it needs no alignment from the source.
            std::memcpy(copy_.data(), static_cast<const void*>(a.data()), a.shape(0) * sizeof(T));
            data_ = copy_.data();
        }
    }
    const T* data() const { return data_; }

private:
    std::vector<T> copy_;
    const T* data_;
};

// Returns the sum of squared leave-one-out errors and the count of undefined predictions; every
// check runs before any arithmetic.
std::tuple<double, std::uint64_t> leave_one_out(const Vector<double>& x_obs,
                                                const Vector<double>& y_obs,
                                                const Vector<std::int64_t>& held_out, double bw,
                                                bool use_truncation, double cutoff) {
    const std::uint64_t n = x_obs.shape(0);
    if (y_obs.shape(0) != n) {
        throw nb::value_error("x_obs and y_obs must have the same length");
    }
    const AlignedValues<double> xs(x_obs), ys(y_obs);
    const AlignedValues<std::int64_t> held(held_out);
    const std::int64_t* indices = held.data();
    const std::uint64_t count = held_out.shape(0);
    // leave_one_out_sum reads obs.x and obs.y at these indices without checking, so each is tested
    // here; with n = 5, an index of 5 or -1 raises IndexError naming its position p.
    for (std::uint64_t p = 0; p < count; ++p) {
        if (indices[p] < 0 || static_cast<std::uint64_t>(indices[p]) >= n) {
            throw nb::index_error(("held_out[" + std::to_string(p) + "] = " +
                                   std::to_string(indices[p]) + " is not an observation index")
                                      .c_str());
        }
    }
    orvenna::LeaveOneOutSum sum;
    {
        // Only raw pointers are used inside this block, so other Python threads may run while the
        // sums are computed.
        nb::gil_scoped_release unlocked;
        sum = orvenna::leave_one_out_sum({xs.data(), ys.data(), n}, {bw, use_truncation, cutoff},
                                         indices, count);
    }
    return {sum.squared_errors, sum.undefined};
}

}  // namespace

NB_MODULE(_select, m) {
    m.attr("__doc__") = nb::str("Leave-one-out criterion of the local-constant Gaussian smoother.");
    m.def("leave_one_out", &leave_one_out, "x_obs"_a, "y_obs"_a, "held_out"_a, "bw"_a,
          "use_truncation"_a, "cutoff"_a,
          "Sum of squared leave-one-out errors at the held-out indices of ascending x_obs, "
          "and the number of those whose prediction is undefined.");
    bind_local_poly(m);
}
