#include "module/result_array.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <typeinfo>

#include <nanobind/ndarray.h>

#include "module/numpy_abi.hpp"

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

namespace {

// The array made by NumPy itself over the buffer, with the capsule as its base.
// nanobind's export reaches the same array through a DLPack-capable wrapper
// object, a buffer-protocol view of it and numpy.asarray, which made the result
// cost more than the rest of a small call.
nb::object numpy_array_over(const numpy_abi::ArrayApi& numpy, double* buffer, nb::capsule owner,
                            std::size_t ndim, const std::size_t* shape) {
    Py_ssize_t dims[2];
    for (std::size_t i = 0; i < ndim; ++i) dims[i] = static_cast<Py_ssize_t>(shape[i]);
    PyObject* float64 = numpy.descr_from_type(numpy_abi::kDoubleTypeNum);
    if (!float64) throw nb::python_error();
    // Takes the dtype's reference; no strides means C order.
    const int flags = numpy_abi::kCContiguous | numpy_abi::kAligned | numpy_abi::kWriteable;
    nb::object array = nb::steal(numpy.new_from_descr(
        numpy.array_type, float64, static_cast<int>(ndim), dims, nullptr, buffer, flags, nullptr));
    if (!array.is_valid()) throw nb::python_error();
    // Takes the capsule's reference, also when it fails.
    if (numpy.set_base_object(array.ptr(), owner.release().ptr()) != 0) throw nb::python_error();
    return array;
}

nb::object nanobind_export(double* buffer, nb::capsule owner, std::size_t ndim,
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

}  // namespace

nb::object wrap_result_buffer(double* buffer, nb::capsule owner, std::size_t ndim,
                              const std::size_t* shape) {
    // Without NumPy 2 at hand, nanobind's export imports NumPy and reports a
    // failure in its own words.
    if (const numpy_abi::ArrayApi* numpy = numpy_abi::array_api()) {
        return numpy_array_over(*numpy, buffer, std::move(owner), ndim, shape);
    }
    return nanobind_export(buffer, std::move(owner), ndim, shape);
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
