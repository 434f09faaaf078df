#include "kernel/window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvenna {

bool is_strictly_increasing(const double* x_obs, std::uint64_t n) {
    if (n == 1) return !std::isnan(x_obs[0]);
    // Every NaN sits in a pair whose comparison is false.
    for (std::uint64_t i = 1; i < n; ++i) {
        if (!(x_obs[i - 1] < x_obs[i])) return false;
    }
    return true;
}

Window span_of(const Window* windows, int count) {
    Window span{std::numeric_limits<std::int64_t>::max(), -1};
    for (int j = 0; j < count; ++j) {
        if (windows[j].empty()) continue;
        span.lo = std::min(span.lo, windows[j].lo);
        span.hi = std::max(span.hi, windows[j].hi);
    }
    return span;
}

Window common_part(const Window* windows, int count) {
    if (count == 0) return {0, -1};
    Window common = windows[0];
    for (int j = 0; j < count; ++j) {
        if (windows[j].empty()) return {0, -1};
        common.lo = std::max(common.lo, windows[j].lo);
        common.hi = std::min(common.hi, windows[j].hi);
    }
    return common;
}

namespace {

// Binary search for the first index at which `before` stops holding, probing
// in the fixed order of a lower-bound search over the whole array.
template <class Before>
std::uint64_t partition_point(const double* x_obs, std::uint64_t n, Before before) {
    std::uint64_t first = 0;
    std::uint64_t count = n;
    while (count > 0) {
        const std::uint64_t step = count / 2;
        const std::uint64_t mid = first + step;
        if (before(x_obs[mid])) {
            first = mid + 1;
            count = count - step - 1;
        } else {
            count = step;
        }
    }
    return first;
}

}  // namespace

Window find_window(const double* x_obs, std::uint64_t n, double center, double half_width) {
    const double lower = center - half_width;
    const double upper = center + half_width;
    // Comparisons with NaN are false: a NaN element counts as not below
    // `lower` and as not above `upper`, and NaN bounds work the same way.
    const auto lo = partition_point(x_obs, n, [lower](double v) { return v < lower; });
    const auto hi = partition_point(x_obs, n, [upper](double v) { return !(upper < v); });
    return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi) - 1};
}

}  // namespace orvenna
