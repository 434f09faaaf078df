#pragma once
#include <cstdint>

#include <nanobind/ndarray.h>

namespace orvenna {

// Every array argument: a read-only one-dimensional float64 view in CPU memory.
// Arrays of another dtype or layout are converted by nanobind for the call.
using InputArray = nanobind::ndarray<const double, nanobind::shape<-1>, nanobind::c_contig,
                                     nanobind::device::cpu>;

inline std::uint64_t length(const InputArray& a) { return a.shape(0); }

// The bodies read `values` for as many elements as `counted` holds; refuse a
// shorter array before anything reads past its end.
void require_at_least_as_long(const InputArray& values, const char* values_name,
                              const InputArray& counted, const char* counted_name);

}  // namespace orvenna
