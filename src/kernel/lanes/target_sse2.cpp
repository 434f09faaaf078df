// Two lanes in the SSE2 registers that every x86-64 processor has.
#if defined(__x86_64__)
#include "kernel/lanes/lane_body.hpp"

namespace orvenna {
namespace {

// The support test always passes, since every x86-64 processor has SSE2, so this row is chosen
// whenever no wider row's test passes.
bool always() { return true; }

}  // namespace

// Each kernel is instantiated at two lanes with LibmExp, so exp runs through libm rather than a
// vector exp, and "libm" names that exp.
extern const LaneTarget kSse2Target = {"sse2",
                                       2,
                                       "libm",
                                       &always,
                                       &lane_moments<2, LibmExp>,
                                       &point_moments<2, LibmExp>,
                                       &LibmExp::batch,
                                       &lane_order0_sums<2, LibmExp>,
                                       &lane_weighted_moments<2, LibmExp>,
                                       &lane_power_sums<2, LibmExp>};

}  // namespace orvenna
#endif
