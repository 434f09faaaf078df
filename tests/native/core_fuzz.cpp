// A libFuzzer target for the numerical core (`make fuzz-native`): arbitrary
// doubles and sizes go to the evaluators, the lane passes, the leave-one-out
// criterion, the searches and the root merge, and every fast path is compared
// with the readable reference inside the core: each lane target of the table
// this processor runs, the one-point pass and the merge. Results must match
// bit for bit, except that any NaN matches a NaN (which payload survives an
// operation on two NaNs is the compiler's choice of operand order; see
// lane_check.cpp). A mismatch aborts, which libFuzzer records as a crash; the
// sanitizers catch the rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "bits.hpp"
#include "kernel/grid.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/moments.hpp"
#include "kernel/point.hpp"
#include "kernel/variants.hpp"
#include "search/crossings.hpp"
#include "search/extrema.hpp"
#include "search/root_merge.hpp"

namespace {

using native_check::from_bits;
using native_check::same_bits;

using orvenna::KernelMoments;
using orvenna::LaneTarget;
using orvenna::Observations;
using orvenna::Smoothing;
using orvenna::Window;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void mismatch(const char* target, const char* what) {
    std::fprintf(stderr, "mismatch: %s %s\n", target, what);
    std::abort();
}

// Raw bits, an edge of IEEE arithmetic, or an ordinary number: raw bits alone
// would almost never give two observations within a bandwidth of each other.
double draw_double(FuzzedDataProvider& in) {
    static const double edges[] = {
        0.0,
        -0.0,
        kInf,
        -kInf,
        kNan,
        from_bits(0xFFF8000000000000ull),
        from_bits(0x7FF8000000000123ull),
        5e-324,
        -5e-324,
        2.2250738585072014e-308,
        1e-300,
        1e300,
        1.7976931348623157e308,
        -1.7976931348623157e308,
        1.0,
        -1.0,
    };
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return from_bits(in.ConsumeIntegral<std::uint64_t>());
        case 1: return edges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(edges) - 1)];
        case 2: return in.ConsumeIntegralInRange<int>(-80, 80) / 8.0;
        default: return in.ConsumeFloatingPointInRange<double>(-10.0, 10.0);
    }
}

bool ascending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

std::vector<double> draw_doubles(FuzzedDataProvider& in, std::size_t max_count) {
    std::vector<double> values(in.ConsumeIntegralInRange<std::size_t>(0, max_count));
    for (double& v : values) v = draw_double(in);
    // Mostly sorted, so that windows are used and hold something.
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0) {
        std::sort(values.begin(), values.end(), ascending_nan_last);
    }
    return values;
}

struct Case {
    std::vector<double> x, x_obs, y_obs;
    Smoothing s;

    Observations obs() const { return {x_obs.data(), y_obs.data(), x_obs.size()}; }
};

Case draw_case(FuzzedDataProvider& in, std::size_t max_obs, std::size_t max_points) {
    Case c;
    c.x_obs = draw_doubles(in, max_obs);
    c.y_obs.resize(c.x_obs.size());
    for (double& v : c.y_obs) v = draw_double(in);
    c.y_obs.push_back(kNan);  // one more than the count: never read into a sum
    c.x = draw_doubles(in, max_points);
    c.s = {draw_double(in), in.ConsumeBool(), draw_double(in)};
    return c;
}

const std::vector<const LaneTarget*>& supported_targets() {
    static const std::vector<const LaneTarget*> targets = [] {
        std::vector<const LaneTarget*> found;
        const orvenna::LaneTargets table = orvenna::lane_targets();
        for (std::size_t r = 0; r < table.count; ++r) {
            if (table.rows[r]->supported()) found.push_back(table.rows[r]);
        }
        return found;
    }();
    return targets;
}

// The grid evaluators of every target and the point evaluator, against the
// reference loop over accumulate_moments.
void check_evaluators(FuzzedDataProvider& in) {
    const Case c = draw_case(in, 300, 40);
    const std::int32_t order = in.ConsumeIntegralInRange<std::int32_t>(-1, 4);
    const std::size_t n = c.x.size();
    std::vector<double> want(4 * n + 1), got(4 * n + 1);
    orvenna::eval_grid_all_reference(c.x.data(), n, c.obs(), c.s, want.data());
    for (const LaneTarget* target : supported_targets()) {
        orvenna::eval_grid_all_using(*target, c.x.data(), n, c.obs(), c.s, got.data());
        if (!same_bits(want.data(), got.data(), 4 * n)) mismatch(target->name, "eval_grid_all");
    }
    orvenna::eval_grid_reference(c.x.data(), n, c.obs(), c.s, order, want.data());
    for (const LaneTarget* target : supported_targets()) {
        orvenna::eval_grid_using(*target, c.x.data(), n, c.obs(), c.s, order, got.data());
        if (!same_bits(want.data(), got.data(), n)) mismatch(target->name, "eval_grid");
    }
    for (const double xi : c.x) {
        const double ref =
            orvenna::eval_point_using(orvenna::accumulate_moments, xi, c.obs(), c.s, order);
        const double point = orvenna::eval_point(xi, c.obs(), c.s, order);
        if (!same_bits(&ref, &point, 1)) mismatch("best", "eval_point");
    }
}

// One lane pass with windows drawn freely (nested, disjoint, empty, equal),
// with and without masks, and the one-point pass over each window.
void check_lane_pass(FuzzedDataProvider& in) {
    const Case c = draw_case(in, 300, 0);
    const std::int64_t n_obs = static_cast<std::int64_t>(c.x_obs.size());
    if (n_obs == 0) return;
    const Window span{in.ConsumeIntegralInRange<std::int64_t>(0, n_obs - 1), n_obs - 1};
    const bool masked = in.ConsumeBool();
    double points[orvenna::kMaxLanes];
    Window windows[orvenna::kMaxLanes];
    for (int j = 0; j < orvenna::kMaxLanes; ++j) {
        points[j] = draw_double(in);
        const std::int64_t lo = in.ConsumeIntegralInRange<std::int64_t>(span.lo, span.hi + 1);
        windows[j] =
            masked ? Window{lo, in.ConsumeIntegralInRange<std::int64_t>(lo - 1, span.hi)} : span;
    }
    for (const LaneTarget* target : supported_targets()) {
        KernelMoments got[orvenna::kMaxLanes];
        target->moments(c.obs(), c.s.bw, points, windows, span, masked, got);
        for (int j = 0; j < target->lanes; ++j) {
            const KernelMoments want =
                orvenna::accumulate_moments(c.obs(), windows[j], points[j], c.s.bw);
            if (!same_bits(&want.A0, &got[j].A0, 8)) mismatch(target->name, "lane pass");
            const KernelMoments one = target->point_moments(c.obs(), windows[j], points[j], c.s.bw);
            if (!same_bits(&want.A0, &one.A0, 8)) mismatch(target->name, "one-point pass");
        }
    }
}

// The leave-one-out lane pass with windows and skipped indices drawn freely
// (-1 and indices outside the window included), against its one-point reference.
void check_order0_pass(FuzzedDataProvider& in) {
    const Case c = draw_case(in, 300, 0);
    const std::int64_t n_obs = static_cast<std::int64_t>(c.x_obs.size());
    if (n_obs == 0) return;
    const Window span{in.ConsumeIntegralInRange<std::int64_t>(0, n_obs - 1), n_obs - 1};
    double points[orvenna::kMaxLanes];
    Window windows[orvenna::kMaxLanes];
    std::int64_t skip[orvenna::kMaxLanes];
    for (int j = 0; j < orvenna::kMaxLanes; ++j) {
        points[j] = draw_double(in);
        const std::int64_t lo = in.ConsumeIntegralInRange<std::int64_t>(span.lo, span.hi + 1);
        windows[j] = Window{lo, in.ConsumeIntegralInRange<std::int64_t>(lo - 1, span.hi)};
        skip[j] = in.ConsumeIntegralInRange<std::int64_t>(-1, n_obs);
    }
    for (const LaneTarget* target : supported_targets()) {
        orvenna::OrderZeroSums got[orvenna::kMaxLanes];
        target->order0_sums(c.obs(), c.s.bw, points, windows, skip, span, got);
        for (int j = 0; j < target->lanes; ++j) {
            const orvenna::OrderZeroSums want =
                orvenna::order0_reference(c.obs(), windows[j], skip[j], points[j], c.s.bw);
            if (!same_bits(&want.a0, &got[j].a0, 1) || !same_bits(&want.b0, &got[j].b0, 1)) {
                mismatch(target->name, "leave-one-out lane pass");
            }
        }
    }
}

// The whole criterion of every target against its reference, on held-out
// indices drawn in any order, repeats included.
void check_leave_one_out(FuzzedDataProvider& in) {
    const Case c = draw_case(in, 300, 0);
    if (c.x_obs.empty()) return;
    std::vector<std::int64_t> held(in.ConsumeIntegralInRange<std::size_t>(0, 40));
    for (std::int64_t& i : held) {
        i = in.ConsumeIntegralInRange<std::int64_t>(0,
                                                    static_cast<std::int64_t>(c.x_obs.size()) - 1);
    }
    const orvenna::LeaveOneOutSum want =
        orvenna::leave_one_out_reference(c.obs(), c.s, held.data(), held.size());
    for (const LaneTarget* target : supported_targets()) {
        const orvenna::LeaveOneOutSum got =
            orvenna::leave_one_out_sum_using(*target, c.obs(), c.s, held.data(), held.size());
        if (!same_bits(&want.squared_errors, &got.squared_errors, 1) ||
            want.undefined != got.undefined || !same_bits(&want.scale, &got.scale, 1)) {
            mismatch(target->name, "leave_one_out");
        }
    }
}

bool ascending(const std::vector<double>& v) {
    return std::is_sorted(v.begin(), v.end(), ascending_nan_last);
}

// The searches on samples that are the evaluator's own or drawn freely; they
// have no second implementation, so the sanitizers and the order of the
// result are what is checked.
void run_searches(FuzzedDataProvider& in) {
    const Case c = draw_case(in, 64, 48);
    std::vector<double> d1(c.x.size());
    if (in.ConsumeBool()) {
        orvenna::eval_grid(c.x.data(), c.x.size(), c.obs(), c.s, 1, d1.data());
    } else {
        for (double& v : d1) v = draw_double(in);
    }
    const orvenna::DerivativeSamples grid{c.x.data(), d1.data(), c.x.size()};
    const orvenna::SearchSettings search{draw_double(in),
                                         in.ConsumeIntegralInRange<std::int32_t>(-2, 40)};
    const orvenna::RegressionEstimator regression{c.obs(), c.s};
    const orvenna::Curve curve = orvenna::regression_curve(regression);
    try {
        if (!ascending(orvenna::find_level_crossings(grid, curve, draw_double(in), search))) {
            mismatch("search", "roots not ascending");
        }
        const orvenna::Extrema found = orvenna::classify_extrema(grid, curve, search);
        if (!ascending(found.minima) || !ascending(found.maxima) || !ascending(found.plateaus)) {
            mismatch("search", "extrema not ascending");
        }
    } catch (const std::runtime_error&) {
        // A failed refinement is an outcome like any other.
    }
}

// The root merge against the plain rule: same roots, same bits, same order.
void check_merge(FuzzedDataProvider& in) {
    std::vector<double> candidates(in.ConsumeIntegralInRange<std::size_t>(0, 200));
    for (double& v : candidates) v = draw_double(in);
    const double tol = draw_double(in);
    const std::vector<double> fast = orvenna::keep_first_found(candidates, tol);
    const std::vector<double> plain = orvenna::keep_first_found_by_scan(candidates, tol);
    if (fast.size() != plain.size() ||
        !std::equal(fast.begin(), fast.end(), plain.begin(),
                    [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; })) {
        mismatch("merge", "kept roots");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: check_evaluators(in); break;
        case 1: check_lane_pass(in); break;
        case 2: run_searches(in); break;
        case 3: check_order0_pass(in); break;
        case 4: check_leave_one_out(in); break;
        default: check_merge(in); break;
    }
    return 0;
}
