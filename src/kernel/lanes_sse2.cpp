// The baseline variant: two lanes in the SSE2 registers every x86-64 has.
#include "kernel/lane_body.hpp"

namespace orvenna {

LaneKernel sse2_lane_kernel() {
    return {"sse2", 2, &lane_moments<2>, &point_moments_body<2>};
}

}  // namespace orvenna
