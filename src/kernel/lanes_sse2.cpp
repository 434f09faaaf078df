// The baseline variants: two lanes in the SSE2 registers every x86-64 has,
// and the one-lane pass that single points use.
#include "kernel/lane_body.hpp"

namespace orvenna {

LaneKernel sse2_lane_kernel() { return {"sse2", 2, &lane_moments<2>}; }

LaneKernel single_lane_kernel() { return {"single", 1, &lane_moments<1>}; }

KernelMoments batched_moments(const double* x_obs, const double* y_obs, std::int64_t lo,
                              std::int64_t hi, double x, double bw) {
    KernelMoments m;
    const Window w{lo, hi};
    lane_moments_body<1, false>(x_obs, y_obs, bw, &x, &w, w, &m);
    return m;
}

}  // namespace orvenna
