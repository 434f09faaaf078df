// The bound mu(q) of orvenna._exceedance at many levels: the sum over a chain's
// binned pairs of P(|Z_1| <= q < |Z_2|), by Owen's T on a Gauss-Legendre rule
// given by the caller, averaged over the noise level's error. The formulas and
// their argument are the Python module's docstring; here they are evaluated
// without NumPy's temporaries (and with libm's erfc, which NumPy lacks).
#include "module/package_exceedance.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>

#include "module/package_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Vector = orvenna::VectorArg<double>;
using Result = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInverseSqrt2 = 0.7071067811865476;

struct Rule {
    const double* nodes;
    const double* weights;
    std::size_t size;
    double reach;
};

// P(Z > z) for a standard normal Z.
double upper_tail(double z) { return 0.5 * std::erfc(z * kInverseSqrt2); }

// T(h, a) = (1/2pi) int_0^a exp(-h^2 (1 + x^2) / 2) / (1 + x^2) dx, h >= 0, 0 <= a <= 1,
// over at most `reach` standard deviations of its Gaussian integrand.
double owens_t(double h, double a, const Rule& rule) {
    const double top = std::fmin(a, rule.reach / h);  // h = 0: reach / h is inf
    double total = 0.0;
    for (std::size_t k = 0; k < rule.size; ++k) {
        const double x = 0.5 * top * (rule.nodes[k] + 1.0);
        const double one = 1.0 + x * x;
        total += rule.weights[k] * (std::exp(-0.5 * (h * h) * one) / one);
    }
    return 0.5 * top * total / kTwoPi;
}

// P(|Z_1| <= q < |Z_2|) for a pair of b value b > 0 (b = 0, perfect correlation, gives 0).
double first_exceedance(double q, double b, double inner, const Rule& rule) {
    const double far = q / b;
    const double p = 4.0 * (owens_t(q, b, rule) - owens_t(far, b, rule)) + upper_tail(far) * inner;
    return std::fmax(p, 0.0);
}

void require_pairs(const Vector& a, const char* a_name, const Vector& b, const char* b_name) {
    if (a.shape(0) != b.shape(0)) {
        throw nb::value_error((std::string(a_name) + " has " + std::to_string(a.shape(0)) +
                               " values but " + b_name + " has " + std::to_string(b.shape(0)))
                                  .c_str());
    }
}

Result exceedance_bounds(const Vector& qs, double runs, const Vector& b, const Vector& counts,
                         const Vector& scales, const Vector& scale_weights,
                         const Vector& rule_nodes, const Vector& rule_weights, double reach) {
    require_pairs(b, "b", counts, "counts");
    require_pairs(scales, "scales", scale_weights, "scale_weights");
    require_pairs(rule_nodes, "rule_nodes", rule_weights, "rule_weights");
    if (!(reach > 0.0)) throw nb::value_error("reach must be positive");
    const auto q_values = orvenna::aligned(qs), bs = orvenna::aligned(b),
               cs = orvenna::aligned(counts), ss = orvenna::aligned(scales),
               sw = orvenna::aligned(scale_weights), rn = orvenna::aligned(rule_nodes),
               rw = orvenna::aligned(rule_weights);
    const std::size_t n = qs.shape(0);
    double* out = new double[n == 0 ? 1 : n];
    nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    const Rule rule{rn.data(), rw.data(), rule_nodes.shape(0), reach};
    {
        nb::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < n; ++i) {
            double mu = 0.0;
            for (std::size_t s = 0; s < scales.shape(0); ++s) {
                const double q = q_values.data()[i] * ss.data()[s];
                const double inner = 2.0 * (1.0 - 2.0 * upper_tail(q));
                double pairs = 0.0;
                for (std::size_t j = 0; j < b.shape(0); ++j) {
                    const double bj = bs.data()[j], count = cs.data()[j];
                    if (count != 0.0 && bj > 0.0) {
                        pairs += first_exceedance(q, bj, inner, rule) * count;
                    }
                }
                mu += (2.0 * runs * upper_tail(q) + pairs) * sw.data()[s];
            }
            out[i] = mu;
        }
    }
    return Result(out, {n}, owner);
}

}  // namespace

void bind_exceedance(nb::module_& m) {
    m.def("exceedance_bounds", &exceedance_bounds, "qs"_a, "runs"_a, "b"_a, "counts"_a, "scales"_a,
          "scale_weights"_a, "rule_nodes"_a, "rule_weights"_a, "reach"_a,
          "mu(q) at each level of qs for a chain of `runs` runs and counts[j] pairs of b value "
          "b[j]: sum_s scale_weights[s] (2 runs P(|Z| > q s) + sum_j counts[j] P(|Z_1| <= q s < "
          "|Z_2|)), Owen's T by the Gauss-Legendre rule (rule_nodes, rule_weights on [-1, 1]) "
          "over at most `reach` standard deviations of its integrand.");
}
