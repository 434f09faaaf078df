// The vector exp on eight lanes. Only this file is built for AVX-512F (with
// the FMA and AVX2 that every such processor has).
#if defined(__x86_64__)
#include <immintrin.h>

#include "kernel/lanes/exp_gate.hpp"
#include "kernel/lanes/isa_region.hpp"

ORVENNA_ISA_BEGIN("avx512f,avx2,fma")
#include "kernel/lanes/vector_exp.hpp"

namespace orvenna {

void exp_in_place_avx512(double* values, int count) { exp_in_place<8>(values, count); }

}  // namespace orvenna
ORVENNA_ISA_END
#endif
