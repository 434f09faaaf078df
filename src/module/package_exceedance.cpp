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

#include "kernel/lanes/lanes.hpp"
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
// over at most `reach` standard deviations of its Gaussian integrand, in two steps: the
// exponents at the rule's nodes, then (after their exp) the sum. A level's exps are
// taken together through the evaluators' exp, libm's bits at the vector exp's speed.
class OwensT {
public:
    explicit OwensT(const Rule& rule) : rule_(rule) {}

    // Writes the rule's size exponents of T(h, a) to `exponents`; returns the interval's top.
    double exponents(double h, double a, double* exponents) const {
        const double top = std::fmin(a, rule_.reach / h);  // h = 0: reach / h is inf
        for (std::size_t k = 0; k < rule_.size; ++k) {
            const double x = 0.5 * top * (rule_.nodes[k] + 1.0);
            exponents[k] = -0.5 * (h * h) * (1.0 + x * x);
        }
        return top;
    }

    // T(h, a) from the exps of its exponents and the interval's top.
    double value(double top, const double* exps) const {
        double total = 0.0;
        for (std::size_t k = 0; k < rule_.size; ++k) {
            const double x = 0.5 * top * (rule_.nodes[k] + 1.0);
            const double one = 1.0 + x * x;
            total += rule_.weights[k] * (exps[k] / one);
        }
        return 0.5 * top * total / kTwoPi;
    }

private:
    Rule rule_;
};

// sum_j counts[j] P(|Z_1| <= q < |Z_2|) over the pairs of b value b[j] > 0 (b = 0,
// perfect correlation, gives 0), with P = 4 (T(q, b) - T(q / b, b)) + P(Z > q / b) inner.
class PairSum {
public:
    PairSum(const Rule& rule, const double* b, const double* counts, std::size_t size)
        : t_(rule), rule_size_(rule.size) {
        for (std::size_t j = 0; j < size; ++j) {
            if (counts[j] != 0.0 && b[j] > 0.0) pairs_.push_back({b[j], counts[j]});
        }
        buffer_.resize(2 * rule_size_ * pairs_.size());
        tops_.resize(2 * pairs_.size());
    }

    double at(double q, double inner) {
        double* e = buffer_.data();
        for (std::size_t j = 0; j < pairs_.size(); ++j) {
            const double b = pairs_[j].b;
            tops_[2 * j] = t_.exponents(q, b, e + 2 * j * rule_size_);
            tops_[2 * j + 1] = t_.exponents(q / b, b, e + (2 * j + 1) * rule_size_);
        }
        orvenna::exp_in_place(e, static_cast<int>(buffer_.size()));
        double sum = 0.0;
        for (std::size_t j = 0; j < pairs_.size(); ++j) {
            const double near = t_.value(tops_[2 * j], e + 2 * j * rule_size_);
            const double far = t_.value(tops_[2 * j + 1], e + (2 * j + 1) * rule_size_);
            const double p = 4.0 * (near - far) + upper_tail(q / pairs_[j].b) * inner;
            sum += std::fmax(p, 0.0) * pairs_[j].count;
        }
        return sum;
    }

private:
    struct Pair {
        double b, count;
    };
    OwensT t_;
    std::size_t rule_size_;
    std::vector<Pair> pairs_;
    std::vector<double> buffer_, tops_;
};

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
        PairSum pairs(rule, bs.data(), cs.data(), b.shape(0));
        for (std::size_t i = 0; i < n; ++i) {
            double mu = 0.0;
            for (std::size_t s = 0; s < scales.shape(0); ++s) {
                const double q = q_values.data()[i] * ss.data()[s];
                const double inner = 2.0 * (1.0 - 2.0 * upper_tail(q));
                mu += (2.0 * runs * upper_tail(q) + pairs.at(q, inner)) * sw.data()[s];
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
