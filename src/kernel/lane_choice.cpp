#include "kernel/lanes.hpp"

namespace orvenna {

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

// Asked on every call: the check reads a word that the runtime filled at start.
LaneKernel best_lane_kernel() {
    return cpu_has_avx2() ? avx2_lane_kernel() : sse2_lane_kernel();
}

}  // namespace orvenna
