#pragma once
// The solutions of many small linear systems whose entries are linear in
// approximate sums, each with a bound on its distance from the solution of the
// exact sums (orvenna._binned.perturbed_solution holds the derivation).
#include <cstdint>

namespace orvenna {

// The largest system: a local polynomial of degree 4.
inline constexpr int kMaxUnknowns = 5;

// A(z) mu = b(z), A(z) = sum_q z_q matrix[q], b(z) = sum_q z_q rhs[q], with
// matrix[(q * n + i) * n + j] and rhs[q * n + i] for q < sums.
struct LinearSystemShape {
    const double* matrix;
    const double* rhs;
    int sums;
    int n;  // 1..kMaxUnknowns
};

// For every point p < count, from the sums value, correction and slack
// ([q * count + p] each: exact = value + correction + rho, |rho| <= slack):
// mu[i * count + p] solves A(value) mu = b(value), and bound[i * count + p]
// bounds |mu - mu*| for A(z) mu* = b(z) at the exact sums z (inf where no bound
// can be given: a non-finite or ill-conditioned system).
void perturbed_solution(const LinearSystemShape& system, const double* value,
                        const double* correction, const double* slack, std::uint64_t count,
                        double* mu, double* bound);

}  // namespace orvenna
