#pragma once
#include <cstdint>
#include <vector>

#include "module/array_arg.hpp"

namespace orvenna {

// The doubles of an argument at an address fit for reading doubles. nanobind
// views a float64 array in place wherever it starts, and a view into a byte
// buffer can start at any byte; reading through a misaligned double* is
// undefined behaviour (vectorised loads may fault), so such an array is copied
// once into aligned memory for the call. Aligned arrays are used in place.
class AlignedDoubles {
public:
    explicit AlignedDoubles(const InputArray& a);
    AlignedDoubles(const AlignedDoubles&) = delete;
    AlignedDoubles& operator=(const AlignedDoubles&) = delete;

    const double* data() const { return data_; }

private:
    std::vector<double> copy_;
    const double* data_;
};

// The bodies read `values` for as many elements as `counted` holds; refuse a
// shorter array before anything reads past its end.
void require_at_least_as_long(const InputArray& values, const char* values_name,
                              const InputArray& counted, const char* counted_name);

}  // namespace orvenna
