#pragma once
// The array arguments of orvenna._native's functions: one-dimensional,
// C-contiguous arrays in CPU memory, read in place where they are aligned and
// copied once where not (module/input.hpp).
#include <nanobind/ndarray.h>

#include "module/input.hpp"

namespace orvenna {

template <class T>
using VectorArg =
    nanobind::ndarray<const T, nanobind::shape<-1>, nanobind::c_contig, nanobind::device::cpu>;

template <class T>
AlignedArray<T> aligned(const VectorArg<T>& a, typename AlignedArray<T>::Copy when =
                                                   AlignedArray<T>::Copy::if_misaligned) {
    return {a.data(), a.shape(0), when};
}

}  // namespace orvenna
