#pragma once
#include <cstdint>

#include "kernel/moments.hpp"
#include "kernel/window.hpp"

namespace orvenna {

// Moments for several evaluation points in one pass over the observations:
// lane j sums exactly the terms that accumulate_moments would for points[j]
// over windows[j], in ascending index order, so its eight sums carry the same
// bits. The pass runs over `span`, which holds every lane's window. When
// `masked` is false every lane's window is `span` itself; when it is true a
// lane outside its own window adds +0.0 in place of each term (never the term
// times zero, which would let a NaN or infinity in). Every lane is written.
using LaneMomentsFn = void (*)(const double* x_obs, const double* y_obs, double bw,
                               const double* points, const Window* windows, Window span,
                               bool masked, KernelMoments* out);

// Moments for one point over [lo, hi], with accumulate_moments' bits: the
// kernel terms of several observations at once, the sums in index order.
using PointMomentsFn = void (*)(const double* x_obs, const double* y_obs, std::int64_t lo,
                                std::int64_t hi, double x, double bw, KernelMoments* out);

// One instruction-set variant of the lane pass and the one-point pass.
struct LaneKernel {
    const char* name;
    int lanes;
    LaneMomentsFn moments;
    PointMomentsFn point_moments;
};

inline constexpr int kMaxLanes = 4;

// SSE2 is part of x86-64, so this variant runs everywhere.
LaneKernel sse2_lane_kernel();

// accumulate_moments through the widest variant's one-point pass.
KernelMoments batched_moments(const double* x_obs, const double* y_obs, std::int64_t lo,
                              std::int64_t hi, double x, double bw);

// Needs a processor with AVX2; never adds with a fused multiply-add.
LaneKernel avx2_lane_kernel();
bool cpu_has_avx2();

// The widest variant that this processor runs.
LaneKernel best_lane_kernel();

}  // namespace orvenna
