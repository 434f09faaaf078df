#pragma once
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "module/array_arg.hpp"

namespace orvenna {

// The values of an array argument at an address fit for reading T, for both
// modules. nanobind views an array in place wherever it starts, and a view
// into a byte buffer can start at any byte (a pickled array, as Dask sends
// them, lies at any offset of its buffer); reading through a misaligned T* is
// undefined behaviour (vectorised loads may fault), so such an array is copied
// once into aligned memory for the call. Aligned arrays are used in place.
template <class T>
class AlignedArray {
public:
    // Copy::always makes a copy of the call's own wherever the array lies: for
    // values that a call checks and then reads with the interpreter lock
    // released, which another thread could change between the two.
    enum class Copy { if_misaligned, always };

    AlignedArray(const T* values, std::uint64_t count, Copy when = Copy::if_misaligned)
        : data_(values), size_(count) {
        const bool aligned = reinterpret_cast<std::uintptr_t>(values) % alignof(T) == 0;
        if (aligned && when == Copy::if_misaligned) return;
        // A length beyond what a vector can hold is memory that cannot be had,
        // not a bad value (vector would say std::length_error).
        if (count > copy_.max_size()) throw std::bad_alloc();
        copy_.resize(count);
        if (count != 0)
            std::memcpy(copy_.data(), static_cast<const void*>(values), count * sizeof(T));
        data_ = copy_.data();
    }
    // An _orvenna argument (AlignedArray<double> only).
    explicit AlignedArray(const InputArray& a) : AlignedArray(a.data(), length(a)) {}

    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;

    const T* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    std::vector<T> copy_;
    const T* data_;
    std::uint64_t size_;
};

// The bodies read `values` for as many elements as `counted` holds; refuse a
// shorter array before anything reads past its end.
void require_at_least_as_long(const InputArray& values, const char* values_name,
                              const InputArray& counted, const char* counted_name);

}  // namespace orvenna
