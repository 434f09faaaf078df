// Four lanes in AVX2 registers, with libm's exp or with the vector exp of
// four lanes where its gate is open. Only the code of lane_body.hpp (all of
// it internal) is compiled under the pragma; the build passes
// -ffp-contract=off and no FMA target, so no multiply-add is fused.
#if defined(__x86_64__)
#include <math.h>

#include <cstdint>

#include "kernel/lanes/exp_gate.hpp"
#include "kernel/lanes/lanes.hpp"

#include "kernel/interrupt.hpp"
#include "kernel/lanes/isa_region.hpp"

ORVENNA_ISA_BEGIN("avx2")
#include "kernel/lanes/lane_body.hpp"
ORVENNA_ISA_END

namespace orvenna {
namespace {

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

bool vector_exp_open() { return vector_exp_ready(kAvx2Exp); }  // AVX2 included

struct Avx2FmaExp {
    static void batch(double* values, int count) { exp_in_place_avx2(values, count); }
};

}  // namespace

extern const LaneTarget kAvx2Target = {"avx2",
                                       4,
                                       "libm",
                                       &cpu_has_avx2,
                                       &lane_moments<4, LibmExp>,
                                       &point_moments<4, LibmExp>,
                                       &LibmExp::batch,
                                       &lane_order0_sums<4, LibmExp>,
                                       &lane_weighted_moments<4, LibmExp>,
                                       &lane_power_sums<4, LibmExp>};

extern const LaneTarget kAvx2VectorExpTarget = {"avx2-vexp",
                                                4,
                                                kAvx2Exp.name,
                                                &vector_exp_open,
                                                &lane_moments<4, Avx2FmaExp>,
                                                &point_moments<4, Avx2FmaExp>,
                                                &Avx2FmaExp::batch,
                                                &lane_order0_sums<4, Avx2FmaExp>,
                                                &lane_weighted_moments<4, Avx2FmaExp>,
                                                &lane_power_sums<4, Avx2FmaExp>};

}  // namespace orvenna
#endif
