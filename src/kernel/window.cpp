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

// The same point, on data where `before` holds on a prefix only, searched for
// from `start` (clamped to [0, n]): steps of 1, 2, 4, ... away from it bound
// the point, and the bisection of partition_point finds it within the bounds.
template <class Before>
std::uint64_t partition_point_from(const double* x_obs, std::uint64_t n, std::int64_t start,
                                   Before before) {
    std::uint64_t at = start < 0 ? 0 : std::min(static_cast<std::uint64_t>(start), n);
    std::uint64_t lo = 0, hi = n;  // the point lies in [lo, hi]
    std::uint64_t step = 1;
    if (at < n && before(x_obs[at])) {
        lo = at + 1;
        while (lo + step <= n && before(x_obs[lo + step - 1])) {
            lo += step;
            step *= 2;
        }
        hi = std::min(lo + step - 1, n);
    } else {
        hi = at;
        while (step <= hi && !before(x_obs[hi - step])) {
            hi -= step;
            step *= 2;
        }
        lo = step <= hi ? hi - step + 1 : 0;
    }
    return lo + partition_point(x_obs + lo, hi - lo, before);
}

}  // namespace

Window find_window_near(const double* x_obs, std::uint64_t n, double center, double half_width,
                        Window near) {
    const double lower = center - half_width;
    const double upper = center + half_width;
    const auto lo =
        partition_point_from(x_obs, n, near.lo, [lower](double v) { return v < lower; });
    const auto hi =
        partition_point_from(x_obs, n, near.hi + 1, [upper](double v) { return !(upper < v); });
    return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi) - 1};
}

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
