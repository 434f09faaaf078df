#include "kernel/lanes/lanes.hpp"

#include <cstring>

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
    &kAvx512Target, &kAvx2VectorExpTarget, &kAvx2Target, &kSse2Target,
#endif
    &kScalarTarget,
};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// A build made to run the whole suite through one target (the CMake option
// ORVENNA_ONLY_LANE_TARGET) keeps that row and the scalar one, which runs
// everywhere; every other build keeps them all.
bool in_this_build(const LaneTarget* target) {
#ifdef ORVENNA_ONLY_LANE_TARGET
    return target == &kScalarTarget || std::strcmp(target->name, ORVENNA_ONLY_LANE_TARGET) == 0;
#else
    (void)target;
    return true;
#endif
}

struct Table {
    const LaneTarget* rows[kTargetCount];
    std::size_t count = 0;
};

const Table& table() {
    static const Table t = [] {
        Table out;
        for (const LaneTarget* target : kTargets) {
            if (in_this_build(target)) out.rows[out.count++] = target;
        }
        return out;
    }();
    return t;
}

}  // namespace

LaneTargets lane_targets() { return {table().rows, table().count}; }

const LaneTarget& best_lane_target() {
    const Table& t = table();
    for (std::size_t r = 0; r < t.count; ++r) {
        if (t.rows[r]->supported()) return *t.rows[r];
    }
    return kScalarTarget;
}

bool lanes_run_avx2() {
#if defined(__x86_64__)
    return best_lane_target().lanes >= 4;
#else
    return false;
#endif
}

KernelMoments batched_moments(const Observations& obs, Window range, double x, double bw) {
    return best_lane_target().point_moments(obs, range, x, bw);
}

void exp_in_place(double* values, int count) { best_lane_target().exp_in_place(values, count); }

}  // namespace orvenna
