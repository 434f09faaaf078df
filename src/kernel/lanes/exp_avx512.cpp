// The vector exp on eight lanes. Only this file is built for AVX-512F (with
// the FMA and AVX2 that every such processor has).
#if defined(__x86_64__)
#include "kernel/lanes/exp_gate.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#include "kernel/lanes/vector_exp.hpp"

namespace orvenna {

void exp_in_place_avx512(double* values, int count) { exp_in_place<8>(values, count); }

}  // namespace orvenna
#pragma GCC pop_options
#endif
