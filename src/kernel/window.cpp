#include "kernel/window.hpp"

namespace orvenna {

bool is_strictly_increasing(const double* x_obs, std::uint64_t n) {
    for (std::uint64_t i = 1; i < n; ++i) {
        if (x_obs[i - 1] >= x_obs[i]) return false;
    }
    return true;
}

namespace {

// First index whose value is not below `lower` (ordered comparison: NaN is not below).
std::uint64_t lower_bound_of(const double* x_obs, std::uint64_t n, double lower) {
    std::uint64_t first = 0;
    std::uint64_t count = n;
    while (count > 0) {
        const std::uint64_t step = count / 2;
        const std::uint64_t mid = first + step;
        if (x_obs[mid] < lower) {
            first = mid + 1;
            count = count - step - 1;
        } else {
            count = step;
        }
    }
    return first;
}

// First index whose value is above `upper`.
std::uint64_t upper_bound_of(const double* x_obs, std::uint64_t n, double upper) {
    std::uint64_t first = 0;
    std::uint64_t count = n;
    while (count > 0) {
        const std::uint64_t step = count / 2;
        const std::uint64_t mid = first + step;
        if (upper < x_obs[mid]) {
            count = step;
        } else {
            first = mid + 1;
            count = count - step - 1;
        }
    }
    return first;
}

}  // namespace

Window find_window(const double* x_obs, std::uint64_t n, double center, double half_width) {
    const double lower = center - half_width;
    const double upper = center + half_width;
    const auto lo = static_cast<std::int64_t>(lower_bound_of(x_obs, n, lower));
    const auto hi = static_cast<std::int64_t>(upper_bound_of(x_obs, n, upper)) - 1;
    return {lo, hi};
}

}  // namespace orvenna
