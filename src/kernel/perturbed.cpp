#include "kernel/perturbed.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel/lanes/isa_region.hpp"
#include "kernel/lanes/lanes.hpp"

namespace orvenna {
namespace {
namespace plain_solver {
#include "kernel/perturbed_solver.hpp"
}  // namespace plain_solver
}  // namespace
}  // namespace orvenna

#if defined(__x86_64__)
ORVENNA_ISA_BEGIN("avx2")
namespace orvenna {
namespace {
namespace avx2_solver {
#include "kernel/perturbed_solver.hpp"
}  // namespace avx2_solver
}  // namespace
}  // namespace orvenna
ORVENNA_ISA_END
#endif

namespace orvenna {

// Four points at a time in AVX2 registers where the lane table runs them, one at a time
// otherwise: the same bits either way.
void perturbed_solution(const LinearSystemShape& system, const double* value,
                        const double* correction, const double* slack, std::uint64_t count,
                        double* mu, double* bound) {
#if defined(__x86_64__)
    if (lanes_run_avx2()) {
        return avx2_solver::solve_any<avx2_solver::Quad>(system, value, correction, slack, count,
                                                         mu, bound);
    }
#endif
    plain_solver::solve_any<double>(system, value, correction, slack, count, mu, bound);
}

}  // namespace orvenna
