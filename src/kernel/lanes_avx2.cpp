// Four lanes in AVX2 registers. Only this file is built for AVX2, and only the
// code of lane_body.hpp (all of it internal) is compiled under the pragma; the
// build passes -ffp-contract=off and no FMA target, so no multiply-add is fused.
#include <math.h>

#include <cstdint>

#include "kernel/lanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")
#include "kernel/lane_body.hpp"
#pragma GCC pop_options

namespace orvenna {

LaneKernel avx2_lane_kernel() {
    return {"avx2", 4, &lane_moments<4>, &point_moments_body<4>};
}

}  // namespace orvenna
