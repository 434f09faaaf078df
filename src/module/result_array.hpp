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

// Room for max(count, 1) doubles, so an empty result still has a valid buffer.
ResultBuffer allocate_result_buffer(std::size_t count);

// Exports the buffer as a writeable C-contiguous float64 numpy.ndarray that
// views it in place and keeps its owner alive; ndim is 1 or 2.
nanobind::object wrap_result_buffer(double* buffer, nanobind::capsule owner, std::size_t ndim,
                                    const std::size_t* shape);

// A new one-dimensional array holding a copy of values.
nanobind::object make_result_array(const std::vector<double>& values);

// A new one-element array holding the default quiet NaN.
nanobind::object nan_placeholder_array();

}  // namespace orvenna
