#pragma once
#include <cstdint>

namespace orvenna {

// Inclusive index range into the observations; empty when hi < lo.
struct Window {
    std::int64_t lo;
    std::int64_t hi;
    bool empty() const { return hi < lo; }
    std::int64_t length() const { return empty() ? 0 : hi - lo + 1; }
};

inline Window full_window(std::uint64_t n) { return {0, static_cast<std::int64_t>(n) - 1}; }

// The smallest range holding every non-empty window of windows[0..count);
// empty when they all are.
Window span_of(const Window* windows, int count);

// The indices that every window of windows[0..count) holds; empty when one
// of them is.
Window common_part(const Window* windows, int count);

// True when every element is below the next and none is NaN: a binary search
// over an array holding a NaN lands anywhere, even when the numbers are sorted.
bool is_strictly_increasing(const double* x_obs, std::uint64_t n);

// Observations with center - half_width <= x_i <= center + half_width on
// ascending data. The two binary searches are independent and probe in a fixed
// order, so unsorted or NaN-holding data give a deterministic window too.
Window find_window(const double* x_obs, std::uint64_t n, double center, double half_width);

// find_window's result on strictly increasing data, found by searching out
// from the bounds of a nearby window (such as the previous point's on a
// grid) and then by bisection: on such data each bound is the one index where
// the comparison changes, however it is searched for, and a point next to the
// last one costs a few probes instead of two searches over the whole array.
Window find_window_near(const double* x_obs, std::uint64_t n, double center, double half_width,
                        Window near);

}  // namespace orvenna
