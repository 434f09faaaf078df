#pragma once
// Bit patterns of doubles, as the native checks compare them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace native_check {

inline double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Bit for bit, except that any NaN matches a NaN: which payload survives an
// operation on two NaNs depends on the operand order the compiler picks.
inline bool same_bits(const double* want, const double* got, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(want[i])) {
            if (!std::isnan(got[i])) return false;
        } else if (std::memcmp(want + i, got + i, sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace native_check
