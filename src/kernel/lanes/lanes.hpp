#pragma once
// The instruction-set targets of the lane passes, in one table.
#include <cstddef>
#include <cstdint>

#include "kernel/local_poly.hpp"
#include "kernel/moments.hpp"
#include "kernel/observations.hpp"
#include "kernel/window.hpp"

namespace orvenna {

// Moments for several evaluation points in one pass over the observations:
// lane j sums exactly the terms that accumulate_moments would for points[j]
// over windows[j], in ascending index order, so its eight sums carry the same
// bits. The pass runs over `span`, which holds every lane's window. When
// `masked` is false every lane's window is `span` itself; when it is true a
// lane outside its own window adds +0.0 in place of each term (never the term
// times zero, which would let a NaN or infinity in). Every lane is written.
using LaneMomentsFn = void (*)(const Observations& obs, double bw, const double* points,
                               const Window* windows, Window span, bool masked, KernelMoments* out);

// Moments for one point over `range`, with accumulate_moments' bits: the
// kernel terms of several observations at once, the sums in index order.
using PointMomentsFn = KernelMoments (*)(const Observations& obs, Window range, double x,
                                         double bw);

// The order-0 sums of one point: sum of y_i * K(x - x_i), and of K(x - x_i).
struct OrderZeroSums {
    double a0 = 0.0, b0 = 0.0;
};

// Lane j sums, as accumulate_moments' A0 and B0 would, the observations of
// windows[j] in ascending index order except index skip[j] (-1: none), whose
// term is replaced by +0.0. The pass runs over `span`, which holds every
// lane's window; a lane with an empty window gives two zeros.
using LaneOrder0Fn = void (*)(const Observations& obs, double bw, const double* points,
                              const Window* windows, const std::int64_t* skip, Window span,
                              OrderZeroSums* out);

// The lane pass over weighted observations: lane j's eight sums as
// accumulate_weighted_moments forms them over windows[j] (otherwise as
// LaneMomentsFn). Without weights (obs.w nullptr), the unweighted pass.
using LaneWeightedMomentsFn = void (*)(const WeightedObservations& obs, double bw,
                                       const double* points, const Window* windows, Window span,
                                       bool masked, KernelMoments* out);

// Lane j's power sums of `shape`, as accumulate_power_sums forms them over
// windows[j], except the index skip[j] (skip nullptr: none), whose terms are
// +0.0. The pass runs over `span`, which holds every lane's window; `masked`
// is as for LaneMomentsFn, and a skip implies it. Every lane is written.
using LanePowerSumsFn = void (*)(const WeightedObservations& obs, const PowerSumsShape& shape,
                                 const double* points, const Window* windows,
                                 const std::int64_t* skip, Window span, bool masked,
                                 PowerSums* out);

// One instruction-set target of the lane pass and the one-point pass.
struct LaneTarget {
    const char* name;
    int lanes;
    const char* exp;      // "libm", or the vector exp standing in for it
    bool (*supported)();  // whether this processor, now, runs it
    LaneMomentsFn moments;
    PointMomentsFn point_moments;
    void (*exp_in_place)(double* values, int count);  // the exp of both passes
    LaneOrder0Fn order0_sums;
    LaneWeightedMomentsFn weighted_moments;
    LanePowerSumsFn power_sums;
};

// A lane pass costs one exp per lane per observation of its span, and a pair
// of it about half of what the one-point pass pays per observation (which
// adds the terms one observation at a time): for a group of points it pays
// off while its span, times the lanes, stays within twice the points' own
// windows (points far apart or unsorted leave it too little overlap).
inline bool lane_pass_pays_off(const Window* windows, int count, Window span, int lanes) {
    std::int64_t own = 0;
    for (int j = 0; j < count; ++j) own += windows[j].length();
    return span.length() * lanes <= 2 * own;
}

// The widest target has this many lanes.
inline constexpr int kMaxLanes = 8;

// Every target built into the core, widest first; the last runs everywhere.
struct LaneTargets {
    const LaneTarget* const* rows;
    std::size_t count;
};
LaneTargets lane_targets();

// The first supported row of the table. Asked once at the start of every call
// and never kept across calls: a row's test may depend on the state of the
// calling thread (its floating-point control word), which a call does not change.
const LaneTarget& best_lane_target();

// Whether code built for AVX2 outside the table may run now: the best target has four
// lanes or more (AVX2 or AVX-512), so a build restricted to one target restricts it too.
bool lanes_run_avx2();

// accumulate_moments through the best target's one-point pass.
KernelMoments batched_moments(const Observations& obs, Window range, double x, double bw);

// exp of values[0..count) in place through the best target's exp: libm's
// bits, at the speed of the vector exp where its gate is open.
void exp_in_place(double* values, int count);

}  // namespace orvenna
