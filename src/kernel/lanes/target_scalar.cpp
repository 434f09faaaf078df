// One lane in plain double arithmetic: the target of every processor, and the
// only one where no vector target is built.
#include "kernel/lanes/lane_body.hpp"

namespace orvenna {
namespace {

bool always() { return true; }

}  // namespace

extern const LaneTarget kScalarTarget = {"scalar",
                                         1,
                                         "libm",
                                         &always,
                                         &lane_moments<1, LibmExp>,
                                         &point_moments<1, LibmExp>,
                                         &LibmExp::batch,
                                         &lane_order0_sums<1, LibmExp>,
                                         &lane_weighted_moments<1, LibmExp>,
                                         &lane_power_sums<1, LibmExp>};

}  // namespace orvenna
