// The vector exp on four lanes. Only this file is built for AVX2 with FMA.
#if defined(__x86_64__)
#include "kernel/lanes/exp_gate.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include "kernel/lanes/vector_exp.hpp"

namespace orvenna {

void exp_in_place_avx2(double* values, int count) { exp_in_place<4>(values, count); }

}  // namespace orvenna
#pragma GCC pop_options
#endif
