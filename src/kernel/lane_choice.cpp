#include "kernel/lanes.hpp"

namespace orvenna {

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

// Asked on every call: the check reads a word that the runtime filled at start.
LaneKernel best_lane_kernel() {
    return cpu_has_avx2() ? avx2_lane_kernel() : sse2_lane_kernel();
}

KernelMoments batched_moments(const double* x_obs, const double* y_obs, std::int64_t lo,
                              std::int64_t hi, double x, double bw) {
    KernelMoments m;
    best_lane_kernel().point_moments(x_obs, y_obs, lo, hi, x, bw, &m);
    return m;
}

}  // namespace orvenna
