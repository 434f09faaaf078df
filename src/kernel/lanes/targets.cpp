#include "kernel/lanes/lanes.hpp"

namespace orvenna {

// Each target's file defines its row. A new target is a new file in this
// folder, its declaration here and its row in the table below.
#if defined(__x86_64__)
extern const LaneTarget kAvx512Target;
extern const LaneTarget kAvx2VectorExpTarget;
extern const LaneTarget kAvx2Target;
extern const LaneTarget kSse2Target;
#endif
extern const LaneTarget kScalarTarget;

namespace {

// Widest first, so the first supported row is the one to use.
const LaneTarget* const kTargets[] = {
#if defined(__x86_64__)
    &kAvx512Target,
    &kAvx2VectorExpTarget,
    &kAvx2Target,
    &kSse2Target,
#endif
    &kScalarTarget,
};

}  // namespace

LaneTargets lane_targets() { return {kTargets, sizeof kTargets / sizeof kTargets[0]}; }

const LaneTarget& best_lane_target() {
    for (const LaneTarget* target : kTargets) {
        if (target->supported()) return *target;
    }
    return kScalarTarget;
}

KernelMoments batched_moments(const Observations& obs, Window range, double x, double bw) {
    return best_lane_target().point_moments(obs, range, x, bw);
}

}  // namespace orvenna
