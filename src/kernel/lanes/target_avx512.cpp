// Eight lanes in AVX-512 registers with the vector exp of eight lanes, where
// its gate is open (it needs AVX-512F and libm's FMA build). Only the code of
// lane_body.hpp (all of it internal) is compiled under the pragma; the build
// passes -ffp-contract=off, so no multiply-add is fused.
#if defined(__x86_64__)
#include <math.h>

#include <cstdint>

#include "kernel/interrupt.hpp"
#include "kernel/lanes/exp_gate.hpp"
#include "kernel/lanes/isa_region.hpp"
#include "kernel/lanes/lanes.hpp"

ORVENNA_ISA_BEGIN("avx512f")
#include "kernel/lanes/lane_body.hpp"
ORVENNA_ISA_END

namespace orvenna {
namespace {

bool vector_exp_open() { return vector_exp_ready(kAvx512Exp); }

struct Avx512Exp {
    static void batch(double* values, int count) { exp_in_place_avx512(values, count); }
};

}  // namespace

extern const LaneTarget kAvx512Target = {"avx512",
                                         8,
                                         kAvx512Exp.name,
                                         &vector_exp_open,
                                         &lane_moments<8, Avx512Exp>,
                                         &point_moments<8, Avx512Exp>,
                                         &Avx512Exp::batch,
                                         &lane_order0_sums<8, Avx512Exp>,
                                         &lane_weighted_moments<8, Avx512Exp>,
                                         &lane_power_sums<8, Avx512Exp>};

}  // namespace orvenna
#endif
