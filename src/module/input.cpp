#include "module/input.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace orvenna {

AlignedDoubles::AlignedDoubles(const InputArray& a) : data_(a.data()) {
    const auto address = reinterpret_cast<std::uintptr_t>(a.data());
    if (address % alignof(double) == 0) return;
    // A length beyond what a vector can hold is memory that cannot be had,
    // not a bad value (vector would say std::length_error).
    if (length(a) > copy_.max_size()) throw std::bad_alloc();
    copy_.resize(length(a));
    if (!copy_.empty()) std::memcpy(copy_.data(), a.data(), copy_.size() * sizeof(double));
    data_ = copy_.data();
}

void require_at_least_as_long(const InputArray& values, const char* values_name,
                              const InputArray& counted, const char* counted_name) {
    if (length(values) >= length(counted)) return;
    throw std::invalid_argument(std::string(values_name) + " has " +
                                std::to_string(length(values)) + " values but " + counted_name +
                                " has " + std::to_string(length(counted)) + "; " + values_name +
                                " must hold at least as many");
}

}  // namespace orvenna
