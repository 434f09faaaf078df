#pragma once
#include <cstddef>
#include <vector>

#include <nanobind/nanobind.h>

namespace orvenna {

// A heap buffer of doubles owned by a capsule from the moment it exists;
// the capsule's destructor is the only place that frees it.
struct ResultBuffer {
    double* data;
    nanobind::capsule owner;
};

// Room for max(rows, 1) rows of `columns` doubles, so an empty result still has
// a valid buffer; std::bad_alloc when that many doubles cannot be addressed.
ResultBuffer allocate_result_buffer(std::size_t rows, std::size_t columns = 1);

// Exports the buffer as a writeable C-contiguous float64 numpy.ndarray that
// views it in place and keeps its owner alive; ndim is 1 or 2.
nanobind::object wrap_result_buffer(double* buffer, nanobind::capsule owner, std::size_t ndim,
                                    const std::size_t* shape);

// A new one-dimensional array holding a copy of values.
nanobind::object make_result_array(const std::vector<double>& values);

// A new one-element array holding the default quiet NaN.
nanobind::object nan_placeholder_array();

}  // namespace orvenna
