// Runs every lane variant this processor supports (the moment passes and the
// leave-one-out pass) against the one-point-at-a-time reference on seeded
// random and adversarial data, comparing bit patterns (signed zeros included).
// Where two NaNs with different payloads meet in one operation, which payload
// survives depends on the operand order that the compiler picks for that
// instruction (on x86 the first source wins), and the compiler may pick
// differently in the scalar and the lane code; so where the reference is NaN
// the lane result must be NaN, of any payload. Prints one line per failure and
// a closing "N passed, N failed" line; exits non-zero on any failure.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/local_poly.hpp"
#include "kernel/local_poly_loo.hpp"
#include "kernel/moments.hpp"
#include "kernel/point.hpp"
#include "kernel/variants.hpp"
#include "kernel/window.hpp"

namespace {

using native_check::from_bits;
using native_check::same_bits;

using orvenna::KernelMoments;
using orvenna::LaneTarget;
using orvenna::Observations;
using orvenna::PowerSums;
using orvenna::Smoothing;
using orvenna::WeightedObservations;
using orvenna::Window;

struct Tally {
    long passed = 0;
    long failed = 0;
};

void record(Tally& t, bool ok, const std::string& what) {
    if (ok) {
        ++t.passed;
    } else {
        ++t.failed;
        if (t.failed <= 20) std::printf("FAILED %s\n", what.c_str());
    }
}

// Values that a term, an abscissa or a weight can hold: ordinary numbers,
// signed zeros, infinities, NaN with several payloads and signs, subnormals.
double special(std::mt19937_64& rng) {
    static const double table[] = {
        0.0,
        -0.0,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        from_bits(0xFFF8000000000000ull),
        from_bits(0x7FF8000000000123ull),
        from_bits(0xFFF4000000000456ull),
        5e-324,
        1e308,
        -1e308,
    };
    return table[rng() % (sizeof table / sizeof table[0])];
}

struct Dataset {
    std::vector<double> x, x_obs, y_obs, w_obs;  // w_obs empty: no weights
    double bw = 1.0;
    double cutoff = 5.0;
    bool truncate = true;
    std::string label;

    Observations obs() const { return {x_obs.data(), y_obs.data(), x_obs.size()}; }
    WeightedObservations weighted() const {
        return {x_obs.data(), y_obs.data(), w_obs.empty() ? nullptr : w_obs.data(), x_obs.size()};
    }
    Smoothing smoothing() const { return {bw, truncate, cutoff}; }
};

// Weights in [0, 3), some of them zero, and now and then a special value:
// the passes must match the reference whatever the weights hold.
void add_weights(Dataset& d, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < d.x_obs.size(); ++i) {
        d.w_obs.push_back(rng() % 8 == 0 ? 0.0 : unit(rng) * 3.0);
    }
    if (!d.w_obs.empty() && rng() % 8 == 0) d.w_obs[rng() % d.w_obs.size()] = special(rng);
}

Dataset random_dataset(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Dataset d;
    const std::size_t n_obs = rng() % 4 == 0 ? rng() % 6 : rng() % 300;
    const std::size_t n = rng() % 4 == 0 ? rng() % 5 : rng() % 41;
    const double range = std::pow(10.0, unit(rng) * 4.0 - 1.0);
    for (std::size_t i = 0; i < n_obs; ++i) d.x_obs.push_back(unit(rng) * range);
    const int order = static_cast<int>(rng() % 4);
    if (order != 0) std::sort(d.x_obs.begin(), d.x_obs.end());
    if (order == 2 && n_obs > 3) d.x_obs[rng() % (n_obs - 1) + 1] = d.x_obs[0];  // a tie
    for (std::size_t i = 0; i < n_obs; ++i) d.y_obs.push_back(unit(rng) * 20.0 - 10.0);
    // One more value than x_obs: it must never be read into any sum.
    d.y_obs.push_back(std::numeric_limits<double>::quiet_NaN());
    const bool sorted_points = rng() % 2 == 0;
    for (std::size_t i = 0; i < n; ++i) {
        d.x.push_back(unit(rng) * range * 1.2 - range * 0.1);
    }
    if (sorted_points) std::sort(d.x.begin(), d.x.end());
    if (rng() % 3 == 0 && n > 1) {  // repeated points: identical windows in neighbouring lanes
        for (std::size_t i = 1; i < n; i += 2) d.x[i] = d.x[i - 1];
    }
    const int specials = static_cast<int>(rng() % 4);
    for (int k = 0; k < specials; ++k) {
        if (n_obs > 0 && rng() % 2) d.y_obs[rng() % n_obs] = special(rng);
        if (n_obs > 0 && rng() % 3 == 0) d.x_obs[rng() % n_obs] = special(rng);
        if (n > 0 && rng() % 2) d.x[rng() % n] = special(rng);
    }
    d.bw = range * std::pow(10.0, unit(rng) * 3.0 - 3.0);
    switch (rng() % 12) {
        case 0: d.bw = 0.0; break;
        case 1: d.bw = -d.bw; break;
        case 2: d.bw = std::numeric_limits<double>::quiet_NaN(); break;
        case 3: d.bw = range * 1e-160; break;  // every weight underflows
        default: break;
    }
    d.cutoff = unit(rng) * 8.0;
    switch (rng() % 10) {
        case 0: d.cutoff = 0.0; break;
        case 1: d.cutoff = -1.0; break;
        case 2: d.cutoff = std::numeric_limits<double>::quiet_NaN(); break;
        case 3: d.cutoff = std::numeric_limits<double>::infinity(); break;
        default: break;
    }
    d.truncate = rng() % 4 != 0;
    if (rng() % 4 != 0) add_weights(d, rng);
    d.label = "seed " + std::to_string(seed);
    return d;
}

void check_grid(Tally& t, const LaneTarget& target, const Dataset& d) {
    const std::size_t n = d.x.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> want(4 * n + 1, nan), got(4 * n + 1, nan);
    orvenna::eval_grid_all_reference(d.x.data(), n, d.obs(), d.smoothing(), want.data());
    orvenna::eval_grid_all_using(target, d.x.data(), n, d.obs(), d.smoothing(), got.data());
    record(t, same_bits(want.data(), got.data(), 4 * n),
           std::string(target.name) + " eval_grid_all " + d.label);
    for (const std::int32_t order : {0, 1, 2, 3, 4, -1}) {
        orvenna::eval_grid_reference(d.x.data(), n, d.obs(), d.smoothing(), order, want.data());
        orvenna::eval_grid_using(target, d.x.data(), n, d.obs(), d.smoothing(), order, got.data());
        record(
            t, same_bits(want.data(), got.data(), n),
            std::string(target.name) + " eval_grid order " + std::to_string(order) + " " + d.label);
    }
}

// The lane pass itself, with windows chosen at random rather than by
// find_window: overlapping, nested, disjoint, empty and equal ones, with and
// without masks, so every lane layout is reached whatever the grouping picks.
void check_lane_pass(Tally& t, const LaneTarget& target, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Dataset d = random_dataset(seed);
    const std::int64_t n_obs = static_cast<std::int64_t>(d.x_obs.size());
    if (n_obs == 0) return;
    const int lanes = target.lanes;
    double points[orvenna::kMaxLanes];
    Window windows[orvenna::kMaxLanes];
    const bool masked = rng() % 4 != 0;
    const std::int64_t a = static_cast<std::int64_t>(rng() % n_obs);
    const std::int64_t b = a + static_cast<std::int64_t>(rng() % (n_obs - a));
    for (int j = 0; j < lanes; ++j) {
        points[j] = d.x.empty() ? special(rng) : d.x[rng() % d.x.size()];
        if (!masked) {
            windows[j] = {a, b};
        } else if (rng() % 5 == 0) {
            windows[j] = {b + 1, b};  // empty
        } else {
            const std::int64_t lo = a + static_cast<std::int64_t>(rng() % (b - a + 1));
            windows[j] = {lo, lo + static_cast<std::int64_t>(rng() % (b - lo + 1))};
        }
    }
    KernelMoments got[orvenna::kMaxLanes];
    target.moments(d.obs(), d.bw, points, windows, Window{a, b}, masked, got);
    for (int j = 0; j < lanes; ++j) {
        const Window& w = windows[j];
        const KernelMoments want = orvenna::accumulate_moments(d.obs(), w, points[j], d.bw);
        record(t, same_bits(&want.A0, &got[j].A0, 8),
               std::string(target.name) + " lane pass lane " + std::to_string(j) + " " + d.label);
        const KernelMoments one = target.point_moments(d.obs(), w, points[j], d.bw);
        record(t, same_bits(&want.A0, &one.A0, 8),
               std::string(target.name) + " one-point pass " + d.label);
    }
}

// The leave-one-out lane pass, with windows and skipped indices chosen at
// random: inside the window, at either end, just outside it, or none (-1).
void check_order0_pass(Tally& t, const LaneTarget& target, std::uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x5eedu);
    const Dataset d = random_dataset(seed);
    const std::int64_t n_obs = static_cast<std::int64_t>(d.x_obs.size());
    if (n_obs == 0) return;
    double points[orvenna::kMaxLanes];
    Window windows[orvenna::kMaxLanes];
    std::int64_t skip[orvenna::kMaxLanes];
    const std::int64_t a = static_cast<std::int64_t>(rng() % n_obs);
    const std::int64_t b = a + static_cast<std::int64_t>(rng() % (n_obs - a));
    for (int j = 0; j < target.lanes; ++j) {
        points[j] = d.x.empty() ? special(rng) : d.x[rng() % d.x.size()];
        if (rng() % 5 == 0) {
            windows[j] = {b + 1, b};  // empty
        } else {
            const std::int64_t lo = a + static_cast<std::int64_t>(rng() % (b - a + 1));
            windows[j] = {lo, lo + static_cast<std::int64_t>(rng() % (b - lo + 1))};
        }
        const Window& w = windows[j];
        switch (rng() % 5) {
            case 0: skip[j] = -1; break;
            case 1: skip[j] = w.lo; break;
            case 2: skip[j] = w.hi; break;
            case 3: skip[j] = rng() % 2 ? w.lo - 1 : w.hi + 1; break;
            default: skip[j] = w.lo + static_cast<std::int64_t>(rng() % (b - a + 1)); break;
        }
    }
    orvenna::OrderZeroSums got[orvenna::kMaxLanes];
    target.order0_sums(d.obs(), d.bw, points, windows, skip, Window{a, b}, got);
    for (int j = 0; j < target.lanes; ++j) {
        const orvenna::OrderZeroSums want =
            orvenna::order0_reference(d.obs(), windows[j], skip[j], points[j], d.bw);
        record(
            t, same_bits(&want.a0, &got[j].a0, 1) && same_bits(&want.b0, &got[j].b0, 1),
            std::string(target.name) + " leave-one-out lane " + std::to_string(j) + " " + d.label);
    }
}

// The whole criterion against its reference, over every index, a sorted
// subsample, an unsorted one with repeats, and none. y sometimes spans a
// range whose squares would overflow, so that y is scaled first.
void check_leave_one_out(Tally& t, const LaneTarget& target, Dataset d, std::uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x100u);
    const std::size_t n_obs = d.x_obs.size();
    if (n_obs == 0) return;
    if (rng() % 4 == 0) {
        const int exponent = rng() % 2 ? 900 : -900;
        for (double& v : d.y_obs) v = std::ldexp(v, exponent);
    }
    std::vector<std::int64_t> held;
    switch (rng() % 4) {
        case 0:
            for (std::size_t i = 0; i < n_obs; ++i) held.push_back(static_cast<std::int64_t>(i));
            break;
        case 1:
            for (std::size_t i = 0; i < n_obs; ++i) {
                if (rng() % 3 == 0) held.push_back(static_cast<std::int64_t>(i));
            }
            break;
        case 2:
            for (std::size_t k = rng() % 40; k > 0; --k) {
                held.push_back(static_cast<std::int64_t>(rng() % n_obs));
            }
            break;
        default: break;
    }
    const orvenna::LeaveOneOutSum want =
        orvenna::leave_one_out_reference(d.obs(), d.smoothing(), held.data(), held.size());
    const orvenna::LeaveOneOutSum got =
        orvenna::leave_one_out_sum_using(target, d.obs(), d.smoothing(), held.data(), held.size());
    record(t,
           same_bits(&want.squared_errors, &got.squared_errors, 1) &&
               want.undefined == got.undefined && same_bits(&want.scale, &got.scale, 1),
           std::string(target.name) + " leave_one_out " + d.label);
}

// Long spans cross several exp batches and end in a partial one.
Dataset long_dataset(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Dataset d;
    const std::size_t n_obs = 500 + rng() % 3000;
    for (std::size_t i = 0; i < n_obs; ++i)
        d.x_obs.push_back(static_cast<double>(i) + unit(rng) * 0.5);
    for (std::size_t i = 0; i < n_obs; ++i) d.y_obs.push_back(std::sin(0.01 * i) + unit(rng));
    const std::size_t n = 1 + rng() % 203;
    for (std::size_t i = 0; i < n; ++i) d.x.push_back(unit(rng) * n_obs);
    if (rng() % 2) std::sort(d.x.begin(), d.x.end());
    d.bw = 1.0 + unit(rng) * 40.0;
    d.cutoff = 1.0 + unit(rng) * 6.0;
    d.truncate = rng() % 3 != 0;
    if (rng() % 2) d.y_obs[rng() % n_obs] = special(rng);
    if (rng() % 2) add_weights(d, rng);
    d.label = "long seed " + std::to_string(seed);
    return d;
}

// eval_point (batched) against eval_point over accumulate_moments, every order.
void check_points(Tally& t, const Dataset& d) {
    for (const double xi : d.x) {
        for (const std::int32_t order : {0, 1, 2, 3}) {
            const double want = orvenna::eval_point_using(orvenna::accumulate_moments, xi, d.obs(),
                                                          d.smoothing(), order);
            const double got = orvenna::eval_point(xi, d.obs(), d.smoothing(), order);
            record(t, same_bits(&want, &got, 1),
                   "eval_point order " + std::to_string(order) + " " + d.label);
        }
    }
}

constexpr std::int32_t kDegrees[] = {orvenna::kAutoDegree, 0, 1, 2, 3, 4};

// The local-polynomial and kernel-sum grids of a target against their references.
void check_local_poly_grid(Tally& t, const LaneTarget& target, const Dataset& d, int kmax) {
    const std::size_t n = d.x.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::int32_t degree : kDegrees) {
        const std::size_t size = n * orvenna::estimate_columns(degree) + 1;
        std::vector<double> want(size, nan), got(size, nan);
        orvenna::local_poly_grid_reference(d.x.data(), n, d.weighted(), d.smoothing(), degree,
                                           want.data());
        orvenna::local_poly_grid_using(target, d.x.data(), n, d.weighted(), d.smoothing(), degree,
                                       got.data());
        record(t, same_bits(want.data(), got.data(), size),
               std::string(target.name) + " local_poly_grid degree " + std::to_string(degree) +
                   " " + d.label);
    }
    const std::size_t size = n * (kmax + 1) + 1;
    std::vector<double> want(size, nan), got(size, nan);
    orvenna::kernel_sums_grid_reference(d.x.data(), n, d.weighted(), d.smoothing(), kmax,
                                        want.data());
    orvenna::kernel_sums_grid_using(target, d.x.data(), n, d.weighted(), d.smoothing(), kmax,
                                    got.data());
    record(t, same_bits(want.data(), got.data(), size),
           std::string(target.name) + " kernel_sums_grid kmax " + std::to_string(kmax) + " " +
               d.label);
}

bool same_sums(const PowerSums& a, const PowerSums& b) {
    return same_bits(a.s, b.s, orvenna::kMaxKernelSumPower + 1) &&
           same_bits(a.t, b.t, orvenna::kMaxDegree + 1);
}

// The power-sum and weighted-moment lane passes on random windows, as
// check_lane_pass does for the moments, with a random index skipped in some
// lanes; and the one-point passes against the references.
void check_local_poly_lane_pass(Tally& t, const LaneTarget& target, std::uint64_t seed) {
    std::mt19937_64 rng(seed + 7919);
    const Dataset d = random_dataset(seed);
    const std::int64_t n_obs = static_cast<std::int64_t>(d.x_obs.size());
    if (n_obs == 0) return;
    const int lanes = target.lanes;
    double points[orvenna::kMaxLanes];
    Window windows[orvenna::kMaxLanes];
    std::int64_t skip[orvenna::kMaxLanes];
    const bool skipping = rng() % 3 == 0;
    const bool masked = skipping || rng() % 4 != 0;
    const std::int64_t a = static_cast<std::int64_t>(rng() % n_obs);
    const std::int64_t b = a + static_cast<std::int64_t>(rng() % (n_obs - a));
    for (int j = 0; j < lanes; ++j) {
        points[j] = d.x.empty() ? special(rng) : d.x[rng() % d.x.size()];
        if (!masked) {
            windows[j] = {a, b};
        } else if (rng() % 5 == 0) {
            windows[j] = {b + 1, b};  // empty
        } else {
            const std::int64_t lo = a + static_cast<std::int64_t>(rng() % (b - a + 1));
            windows[j] = {lo, lo + static_cast<std::int64_t>(rng() % (b - lo + 1))};
        }
        skip[j] = rng() % 4 == 0 ? -1 : a + static_cast<std::int64_t>(rng() % (b - a + 1));
    }
    const int kmax = static_cast<int>(rng() % (orvenna::kMaxKernelSumPower + 1));
    const std::int32_t degree = kDegrees[rng() % 6];
    const orvenna::PowerSumsShape shape = rng() % 3 == 0 ? orvenna::kernel_sums_shape(kmax, d.bw)
                                                         : orvenna::regression_shape(degree, d.bw);
    const WeightedObservations obs = d.weighted();
    PowerSums got[orvenna::kMaxLanes];
    target.power_sums(obs, shape, points, windows, skipping ? skip : nullptr, Window{a, b}, masked,
                      got);
    KernelMoments moments[orvenna::kMaxLanes];
    target.weighted_moments(obs, d.bw, points, windows, Window{a, b}, masked, moments);
    const std::string what = std::string(target.name) + " lane pass " + d.label + " lane ";
    for (int j = 0; j < lanes; ++j) {
        const Window& w = windows[j];
        const std::int64_t left_out = skipping ? skip[j] : -1;
        const PowerSums want = orvenna::accumulate_power_sums(obs, w, left_out, points[j], shape);
        record(t, same_sums(want, got[j]), what + std::to_string(j) + " power sums");
        // The one-point pass skips an index as the leave-one-out pass does:
        // two ranges, the second continuing the first's sums.
        PowerSums one;
        if (left_out < 0) {
            orvenna::add_power_sums(one, obs, w, points[j], shape);
        } else {
            orvenna::add_power_sums(one, obs, {w.lo, std::min(w.hi, left_out - 1)}, points[j],
                                    shape);
            orvenna::add_power_sums(one, obs, {std::max(w.lo, left_out + 1), w.hi}, points[j],
                                    shape);
        }
        record(t, same_sums(want, one), what + std::to_string(j) + " one-point power sums");
        const KernelMoments nw = orvenna::accumulate_weighted_moments(obs, w, points[j], d.bw);
        record(t, same_bits(&nw.A0, &moments[j].A0, 8), what + std::to_string(j) + " moments");
        const KernelMoments nw_one = orvenna::batched_weighted_moments(obs, w, points[j], d.bw);
        record(t, same_bits(&nw.A0, &nw_one.A0, 8),
               what + std::to_string(j) + " one-point moments");
    }
}

// Leave-one-out sums of a target against the reference, every degree, every
// observation held out once (a prefix of them for long data).
void check_local_poly_loo(Tally& t, const LaneTarget& target, const Dataset& d) {
    std::vector<std::int64_t> held;
    for (std::size_t i = 0; i < std::min<std::size_t>(d.x_obs.size(), 300); ++i) held.push_back(i);
    for (const std::int32_t degree : {0, 1, 2, 3, 4}) {
        const orvenna::WeightedLeaveOneOut want = orvenna::local_poly_leave_one_out_reference(
            d.weighted(), d.smoothing(), degree, held.data(), held.size());
        const orvenna::WeightedLeaveOneOut got = orvenna::local_poly_leave_one_out_using(
            target, d.weighted(), d.smoothing(), degree, held.data(), held.size());
        record(t,
               same_bits(&want.squared_errors, &got.squared_errors, 1) &&
                   same_bits(&want.weight, &got.weight, 1) && want.undefined == got.undefined,
               std::string(target.name) + " leave-one-out degree " + std::to_string(degree) + " " +
                   d.label);
    }
}

// local_poly_point against its steps over the reference sums, every degree
// and order.
void check_local_poly_points(Tally& t, const Dataset& d) {
    const WeightedObservations obs = d.weighted();
    for (const double xi : d.x) {
        Window w = orvenna::full_window(obs.n);
        if (d.truncate) w = orvenna::find_window(obs.x, obs.n, xi, d.cutoff * d.bw);
        for (const std::int32_t degree : kDegrees) {
            // One order past the degree's last: NaN, not a read past the solution.
            const int orders = degree > 0 ? degree + 1 : 4;
            for (std::int32_t order = 0; order <= orders; ++order) {
                double want = std::numeric_limits<double>::quiet_NaN();
                if (!w.empty() && degree == 0) {
                    const KernelMoments m = orvenna::accumulate_weighted_moments(obs, w, xi, d.bw);
                    if (!(m.B0 <= orvenna::kMinKernelSum)) {
                        want = orvenna::regression_derivative(order, m);
                    }
                } else if (!w.empty() && order < orders) {
                    const std::int32_t p = degree > 0 ? degree : order + 1;
                    const PowerSums m = orvenna::accumulate_power_sums(
                        obs, w, -1, xi, orvenna::regression_shape(p, d.bw));
                    want = orvenna::local_poly_estimate(m, p, order, d.bw);
                }
                const orvenna::LocalPolyEstimator estimator{obs, d.smoothing(), degree};
                const double got = orvenna::local_poly_curve(estimator).at(xi, order);
                record(t, same_bits(&want, &got, 1),
                       "local_poly_point degree " + std::to_string(degree) + " order " +
                           std::to_string(order) + " " + d.label);
            }
        }
    }
}

// Every row of the target table that this processor runs, and the row that
// the evaluators pick: the first of them.
std::vector<const LaneTarget*> supported_targets() {
    std::vector<const LaneTarget*> targets;
    const orvenna::LaneTargets table = orvenna::lane_targets();
    for (std::size_t r = 0; r < table.count; ++r) {
        const LaneTarget* target = table.rows[r];
        if (target->supported()) {
            targets.push_back(target);
        } else {
            std::printf("note: this processor does not run the %s target\n", target->name);
        }
    }
    return targets;
}

}  // namespace

// find_window_near against find_window on strictly increasing data: centres
// inside, between, on and beyond the observations (NaN and infinities too),
// half-widths from zero to infinite, and starting windows anywhere, empty and
// out of range included.
void check_window_search(Tally& t, std::uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x3a7du);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = rng() % 4 == 0 ? rng() % 4 : rng() % 300;
    std::vector<double> x;
    double v = -10.0 * unit(rng);
    for (std::size_t i = 0; i < n; ++i) x.push_back(v += rng() % 3 == 0 ? 1e-3 : unit(rng));
    const auto pick = [&] {
        switch (rng() % 6) {
            case 0: return special(rng);
            case 1: return n == 0 ? 0.0 : x[rng() % n];
            default: return -12.0 + unit(rng) * (x.empty() ? 24.0 : x.back() + 24.0);
        }
    };
    const std::int64_t reach = static_cast<std::int64_t>(n) + 3;
    for (int k = 0; k < 200; ++k) {
        const double center = pick();
        const double half_width =
            rng() % 8 == 0 ? special(rng) : unit(rng) * (rng() % 2 ? 3.0 : 300.0);
        const std::int64_t lo = static_cast<std::int64_t>(rng() % (reach + 3)) - 3;
        const Window near{lo, lo + static_cast<std::int64_t>(rng() % (reach + 3)) - 2};
        const Window want = orvenna::find_window(x.data(), n, center, half_width);
        const Window got = orvenna::find_window_near(x.data(), n, center, half_width, near);
        record(t, want.lo == got.lo && want.hi == got.hi,
               "find_window_near seed " + std::to_string(seed) + " probe " + std::to_string(k));
    }
}

int main() {
    Tally t;
    for (std::uint64_t seed = 1; seed <= 2000; ++seed) check_window_search(t, seed);
    const std::vector<const LaneTarget*> targets = supported_targets();
    for (const LaneTarget* target : targets) {
        for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
            const Dataset d = random_dataset(seed);
            check_grid(t, *target, d);
            check_lane_pass(t, *target, seed);
            check_order0_pass(t, *target, seed);
            check_leave_one_out(t, *target, d, seed);
            check_local_poly_grid(t, *target, d,
                                  static_cast<int>(seed % (orvenna::kMaxKernelSumPower + 1)));
            check_local_poly_lane_pass(t, *target, seed);
            if (seed % 3 == 0) check_local_poly_loo(t, *target, d);
        }
        for (std::uint64_t seed = 1; seed <= 40; ++seed) {
            const Dataset d = long_dataset(seed);
            check_grid(t, *target, d);
            check_leave_one_out(t, *target, d, seed);
            check_local_poly_grid(t, *target, d,
                                  static_cast<int>(seed % (orvenna::kMaxKernelSumPower + 1)));
            if (seed % 4 == 0) check_local_poly_loo(t, *target, d);
        }
    }
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        check_points(t, random_dataset(seed));
        check_local_poly_points(t, random_dataset(seed));
    }
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        check_points(t, long_dataset(seed));
        check_local_poly_points(t, long_dataset(seed));
    }
    record(t, !targets.empty() && &orvenna::best_lane_target() == targets.front(),
           "the first supported target chosen");
    std::printf("%ld passed, %ld failed\n", t.passed, t.failed);
    return t.failed == 0 ? 0 : 1;
}
