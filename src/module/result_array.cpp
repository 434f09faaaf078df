#include "module/result_array.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <typeinfo>

#include <nanobind/ndarray.h>

namespace nb = nanobind;

namespace orvenna {

ResultBuffer allocate_result_buffer(std::size_t rows, std::size_t columns) {
    // An array producer may report any length; the product must not wrap
    // round to a small buffer that the evaluators then write past.
    const std::size_t at_least_one_row = std::max<std::size_t>(rows, 1);
    if (at_least_one_row > std::numeric_limits<std::size_t>::max() / columns) {
        throw std::bad_alloc();
    }
    // Held by unique_ptr until the capsule exists, so a failure while making
    // the capsule cannot leak the buffer.
    std::unique_ptr<double[]> buffer(new double[at_least_one_row * columns]);
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<double*>(p); });
    return {buffer.release(), std::move(owner)};
}

nb::object wrap_result_buffer(double* buffer, nb::capsule owner, std::size_t ndim,
                              const std::size_t* shape) {
    nb::ndarray<nb::numpy, double> descriptor(buffer, ndim, shape, owner);
    try {
        return nb::cast(descriptor, nb::rv_policy::automatic_reference);
    } catch (const std::bad_cast&) {
        // A failed export leaves its reason pending; pass that on unchanged.
        if (PyErr_Occurred()) throw nb::python_error();
        throw;
    }
}

nb::object make_result_array(const std::vector<double>& values) {
    ResultBuffer result = allocate_result_buffer(values.size());
    std::copy(values.begin(), values.end(), result.data);
    const std::size_t shape[1] = {values.size()};
    return wrap_result_buffer(result.data, std::move(result.owner), 1, shape);
}

nb::object nan_placeholder_array() {
    const std::vector<double> one_nan{std::numeric_limits<double>::quiet_NaN()};
    return make_result_array(one_nan);
}

}  // namespace orvenna
