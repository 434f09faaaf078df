// Native timings for bench/run.py, which makes the data and reads the JSON
// that this prints. Every timing is the median of interleaved repetitions, so
// that a figure and its baseline see the same machine load.
//
//   native_bench floor DATA REPS   grid evaluators against a bare loop of exp
//                                  over the same kernel arguments
//   native_bench point DATA REPS   one first-derivative point evaluation
//   native_bench local_poly DATA REPS
//                                  local polynomials against the local-constant
//                                  pass of all four orders, per window pair
//   native_bench windows DATA REPS truncated windows, which differ between the
//                                  lanes of a group, against groups whose lanes
//                                  share one window of the same size, per pair
//
// DATA is a raw file of doubles: n_obs, n, bw, then x_obs, y_obs, x.
#include <math.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernel/grid.hpp"
#include "kernel/lanes/lanes.hpp"
#include "kernel/local_poly.hpp"
#include "kernel/moments.hpp"
#include "kernel/point.hpp"
#include "kernel/variants.hpp"

namespace {

using orvenna::KernelMoments;

struct Data {
    std::vector<double> x_obs, y_obs, x;
    double bw = 1.0;

    orvenna::Observations obs() const { return {x_obs.data(), y_obs.data(), x_obs.size()}; }
};

Data read_data(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(2);
    }
    double head[3];
    if (std::fread(head, sizeof(double), 3, f) != 3) std::exit(2);
    Data d;
    d.bw = head[2];
    d.x_obs.resize(static_cast<std::size_t>(head[0]));
    d.y_obs.resize(d.x_obs.size());
    d.x.resize(static_cast<std::size_t>(head[1]));
    for (auto* v : {&d.x_obs, &d.y_obs, &d.x}) {
        if (std::fread(v->data(), sizeof(double), v->size(), f) != v->size()) std::exit(2);
    }
    std::fclose(f);
    return d;
}

double seconds(const std::function<void()>& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

volatile double sink;

// The SSE2 row of the target table, to show what the wider targets bought.
const orvenna::LaneTarget& sse2_target() {
    const orvenna::LaneTargets table = orvenna::lane_targets();
    for (std::size_t r = 0; r < table.count; ++r) {
        if (std::string(table.rows[r]->name) == "sse2") return *table.rows[r];
    }
    return orvenna::best_lane_target();
}

// The first supported row that calls libm's exp: what the evaluators ran
// before the vector exp, and what they run where its gate is closed.
const orvenna::LaneTarget& best_libm_target() {
    const orvenna::LaneTargets table = orvenna::lane_targets();
    for (std::size_t r = 0; r < table.count; ++r) {
        const orvenna::LaneTarget& row = *table.rows[r];
        if (row.supported() && std::string(row.exp) == "libm") return row;
    }
    return orvenna::best_lane_target();
}

// Looked up once, so that the baseline pays no more per call than the
// module's own choice of target does.
KernelMoments libm_point_moments(const orvenna::Observations& obs, orvenna::Window range, double x,
                                 double bw) {
    static const orvenna::LaneTarget& libm = best_libm_target();
    return libm.point_moments(obs, range, x, bw);
}

// The kernel arguments ((-0.5*u)*u)/h^2 of every pair of a sample of the
// points, formed as the evaluators form them.
std::vector<double> kernel_arguments(const Data& d, std::size_t stride) {
    const orvenna::KernelScale s = orvenna::kernel_scale(d.bw);
    std::vector<double> args;
    for (std::size_t i = 0; i < d.x.size(); i += stride) {
        for (const double xo : d.x_obs) {
            const double u = d.x[i] - xo;
            args.push_back(((-0.5 * u) * u) * s.r2);
        }
    }
    return args;
}

int floor_figures(const Data& d, int reps) {
    const std::size_t n = d.x.size(), n_obs = d.x_obs.size();
    // Sixteen points spread over the grid: their arguments (256 KB for 2,000
    // observations) stay in cache, so the baseline times exp itself and not
    // a stream from memory that the evaluators never make.
    const std::vector<double> args = kernel_arguments(d, std::max<std::size_t>(n / 16, 1));
    constexpr int kPasses = 40;
    std::vector<double> out(4 * n);
    std::vector<double> results(1024);
    // The widest variant is the figure; the others (SSE2 lanes, and the
    // one-observation-at-a-time reference) show what each step bought.
    std::vector<double> t_exp, t_all, t_d1, t_all_ref, t_all_sse2;
    for (int r = 0; r < reps; ++r) {
        // Each result is stored, not summed: a running sum would have to be
        // kept in memory across the calls and would slow the baseline down.
        t_exp.push_back(seconds([&] {
            double* const r = results.data();
            const std::size_t chunk = results.size();
            for (int pass = 0; pass < kPasses; ++pass) {
                for (std::size_t base = 0; base < args.size(); base += chunk) {
                    const double* a = args.data() + base;
                    const std::size_t m = std::min(chunk, args.size() - base);
                    for (std::size_t k = 0; k < m; ++k) r[k] = ::exp(a[k]);
                }
                sink = r[0];
            }
        }) / (static_cast<double>(args.size()) * kPasses));
        const double pairs = static_cast<double>(n) * static_cast<double>(n_obs);
        t_all.push_back(seconds([&] {
            orvenna::eval_grid_all(d.x.data(), n, d.obs(), {d.bw, false, 5.0}, out.data());
        }) / pairs);
        t_d1.push_back(seconds([&] {
            orvenna::eval_grid(d.x.data(), n, d.obs(), {d.bw, false, 5.0}, 1, out.data());
        }) / pairs);
        if (r < 3) {
            t_all_sse2.push_back(seconds([&] {
                orvenna::eval_grid_all_using(sse2_target(), d.x.data(), n, d.obs(),
                                             {d.bw, false, 5.0}, out.data());
            }) / pairs);
            t_all_ref.push_back(seconds([&] {
                orvenna::eval_grid_all_reference(d.x.data(), n, d.obs(), {d.bw, false, 5.0},
                                                 out.data());
            }) / pairs);
        }
    }
    std::printf(
        "{\"lanes\": \"%s\", \"exp\": \"%s\", \"exp_ns\": %.4f, \"all_ns_per_pair\": %.4f, "
        "\"d1_ns_per_pair\": %.4f, \"reference_all_ns_per_pair\": %.4f, "
        "\"sse2_all_ns_per_pair\": %.4f}\n",
        orvenna::best_lane_target().name, orvenna::best_lane_target().exp, median(t_exp) * 1e9,
        median(t_all) * 1e9, median(t_d1) * 1e9, median(t_all_ref) * 1e9, median(t_all_sse2) * 1e9);
    return 0;
}

// Seconds per eval_point (order 1, truncation on) over every point of d.x.
double eval_point_seconds(const Data& d, orvenna::MomentsFn sum) {
    return seconds([&] {
        double s = 0.0;
        for (const double xi : d.x) {
            s += orvenna::eval_point_using(sum, xi, d.obs(), {d.bw, true, 5.0}, 1);
        }
        sink = s;
    }) / static_cast<double>(d.x.size());
}

int point_figures(const Data& d, int reps) {
    std::vector<double> t, t_libm, t_ref;
    // The first use of the vector exp runs its self-check once per process.
    eval_point_seconds(d, orvenna::batched_moments);
    eval_point_seconds(d, libm_point_moments);
    for (int r = 0; r < reps; ++r) {
        t.push_back(eval_point_seconds(d, orvenna::batched_moments));
        t_libm.push_back(eval_point_seconds(d, libm_point_moments));
        t_ref.push_back(eval_point_seconds(d, orvenna::accumulate_moments));
    }
    std::printf(
        "{\"exp\": \"%s\", \"eval_point_ns\": %.4f, \"libm_eval_point_ns\": %.4f, "
        "\"reference_eval_point_ns\": %.4f}\n",
        orvenna::best_lane_target().exp, median(t) * 1e9, median(t_libm) * 1e9,
        median(t_ref) * 1e9);
    return 0;
}

// Observation pairs that the points' truncation windows hold.
double window_pairs(const Data& d, const orvenna::Smoothing& s) {
    double pairs = 0.0;
    for (const double xi : d.x) {
        pairs += static_cast<double>(
            orvenna::find_window(d.x_obs.data(), d.x_obs.size(), xi, s.cutoff * s.bw).length());
    }
    return pairs;
}

// Nanoseconds per local_poly_row of `degree` over the sums of a sample of points.
double solve_ns(const std::vector<orvenna::PowerSums>& sums, std::int32_t degree, double bw) {
    constexpr int kRounds = 200;
    double row[5];
    const double t = seconds([&] {
        double s = 0.0;
        for (int r = 0; r < kRounds; ++r) {
            for (const orvenna::PowerSums& m : sums) {
                orvenna::local_poly_row(m, degree, bw, row);
                s += row[0];
            }
        }
        sink = s;
    });
    return t / (static_cast<double>(kRounds) * static_cast<double>(sums.size())) * 1e9;
}

int local_poly_figures(const Data& d, int reps) {
    const std::size_t n = d.x.size();
    const orvenna::Smoothing s{d.bw, true, 5.0};
    const double pairs = window_pairs(d, s);
    // Weights in [0.5, 1.5), fixed by the index.
    std::vector<double> w(d.x_obs.size());
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5 + static_cast<double>(i % 97) / 97.0;
    const orvenna::WeightedObservations plain{d.x_obs.data(), d.y_obs.data(), nullptr,
                                              d.x_obs.size()};
    const orvenna::WeightedObservations weighted{d.x_obs.data(), d.y_obs.data(), w.data(),
                                                 d.x_obs.size()};
    std::vector<double> out(5 * n);
    const auto per_pair = [&](const std::function<void()>& run) { return seconds(run) / pairs; };
    std::vector<double> t_nw, t_auto, t_auto_w, t_nw_w, t_deg[4];
    for (int r = 0; r < reps; ++r) {
        t_nw.push_back(
            per_pair([&] { orvenna::eval_grid_all(d.x.data(), n, d.obs(), s, out.data()); }));
        t_auto.push_back(per_pair([&] {
            orvenna::local_poly_grid(d.x.data(), n, plain, s, orvenna::kAutoDegree, out.data());
        }));
        t_auto_w.push_back(per_pair([&] {
            orvenna::local_poly_grid(d.x.data(), n, weighted, s, orvenna::kAutoDegree, out.data());
        }));
        t_nw_w.push_back(
            per_pair([&] { orvenna::local_poly_grid(d.x.data(), n, weighted, s, 0, out.data()); }));
        if (r < 3) {
            for (int p = 1; p <= 4; ++p) {
                t_deg[p - 1].push_back(per_pair(
                    [&] { orvenna::local_poly_grid(d.x.data(), n, plain, s, p, out.data()); }));
            }
        }
    }
    std::vector<double> ratios;
    for (int r = 0; r < reps; ++r) ratios.push_back(t_auto[r] / t_nw[r]);
    std::sort(ratios.begin(), ratios.end());

    // The solve alone, on the sums of a sample of the points.
    std::vector<orvenna::PowerSums> sums;
    const orvenna::PowerSumsShape shape = orvenna::regression_shape(orvenna::kAutoDegree, d.bw);
    for (std::size_t i = 0; i < n; i += std::max<std::size_t>(n / 2000, 1)) {
        const orvenna::Window win =
            orvenna::find_window(d.x_obs.data(), d.x_obs.size(), d.x[i], s.cutoff * s.bw);
        orvenna::PowerSums m;
        orvenna::add_power_sums(m, plain, win, d.x[i], shape);
        sums.push_back(m);
    }
    // One slope evaluation at a point, as a search makes them: the local
    // quadratic's against the local-constant one's.
    std::vector<double> t_point, t_point_nw;
    const std::size_t stride = std::max<std::size_t>(n / 1000, 1);
    const auto per_point = [&](const std::function<double(double)>& eval) {
        return seconds([&] {
            double total = 0.0;
            for (std::size_t i = 0; i < n; i += stride) total += eval(d.x[i]);
            sink = total;
        }) / static_cast<double>((n + stride - 1) / stride);
    };
    for (int r = 0; r < reps; ++r) {
        t_point.push_back(
            per_point([&](double xi) { return orvenna::local_poly_point(xi, plain, s, 2, 1); }));
        t_point_nw.push_back(
            per_point([&](double xi) { return orvenna::eval_point(xi, d.obs(), s, 1); }));
    }
    std::printf(
        "{\"lanes\": \"%s\", \"exp\": \"%s\", \"mean_window\": %.1f, "
        "\"point_ns\": %.1f, \"nw_point_ns\": %.1f, "
        "\"nw_all_ns_per_pair\": %.4f, \"auto_ns_per_pair\": %.4f, "
        "\"auto_over_nw\": %.4f, \"auto_over_nw_min\": %.4f, \"auto_over_nw_max\": %.4f, "
        "\"weighted_auto_ns_per_pair\": %.4f, \"weighted_nw_ns_per_pair\": %.4f, "
        "\"degree_ns_per_pair\": [%.4f, %.4f, %.4f, %.4f], "
        "\"solve_ns\": {\"auto\": %.1f, \"1\": %.1f, \"2\": %.1f, \"3\": %.1f, "
        "\"4\": %.1f}}\n",
        orvenna::best_lane_target().name, orvenna::best_lane_target().exp,
        pairs / static_cast<double>(n), median(t_point) * 1e9, median(t_point_nw) * 1e9,
        median(t_nw) * 1e9, median(t_auto) * 1e9, ratios[ratios.size() / 2], ratios.front(),
        ratios.back(), median(t_auto_w) * 1e9, median(t_nw_w) * 1e9, median(t_deg[0]) * 1e9,
        median(t_deg[1]) * 1e9, median(t_deg[2]) * 1e9, median(t_deg[3]) * 1e9,
        solve_ns(sums, orvenna::kAutoDegree, d.bw), solve_ns(sums, 1, d.bw),
        solve_ns(sums, 2, d.bw), solve_ns(sums, 3, d.bw), solve_ns(sums, 4, d.bw));
    return 0;
}

// The first `count` observations, and as many points spread evenly over
// them as d has: truncation off, every lane of every group has the same
// window, of `count` observations.
Data shared_window_data(const Data& d, std::size_t count) {
    Data shared;
    shared.bw = d.bw;
    shared.x_obs.assign(d.x_obs.begin(), d.x_obs.begin() + count);
    shared.y_obs.assign(d.y_obs.begin(), d.y_obs.begin() + count);
    const double width = shared.x_obs.back() - shared.x_obs.front();
    const std::size_t n = d.x.size();
    for (std::size_t i = 0; i < n; ++i) {
        shared.x.push_back(shared.x_obs.front() +
                           width * static_cast<double>(i) / static_cast<double>(n));
    }
    return shared;
}

int window_figures(const Data& d, int reps) {
    const orvenna::Smoothing truncated{d.bw, true, 5.0};
    const double pairs = window_pairs(d, truncated);
    const double mean_window = pairs / static_cast<double>(d.x.size());
    const Data shared = shared_window_data(d, static_cast<std::size_t>(std::lround(mean_window)));
    const double shared_pairs =
        static_cast<double>(shared.x.size()) * static_cast<double>(shared.x_obs.size());
    std::vector<double> out(4 * std::max(d.x.size(), shared.x.size()));
    std::vector<double> t_windows, t_shared, ratios;
    for (int r = 0; r < reps; ++r) {
        t_windows.push_back(seconds([&] {
            orvenna::eval_grid_all(d.x.data(), d.x.size(), d.obs(), truncated, out.data());
        }) / pairs);
        t_shared.push_back(seconds([&] {
            orvenna::eval_grid_all(shared.x.data(), shared.x.size(), shared.obs(),
                                   {shared.bw, false, 5.0}, out.data());
        }) / shared_pairs);
        ratios.push_back(t_windows.back() / t_shared.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "{\"lanes\": \"%s\", \"mean_window\": %.1f, \"shared_window\": %zu, "
        "\"windows_ns_per_pair\": %.4f, \"shared_ns_per_pair\": %.4f, "
        "\"ratio\": %.4f, \"ratio_min\": %.4f, \"ratio_max\": %.4f}\n",
        orvenna::best_lane_target().name, mean_window, shared.x_obs.size(), median(t_windows) * 1e9,
        median(t_shared) * 1e9, ratios[ratios.size() / 2], ratios.front(), ratios.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: native_bench floor|point|local_poly|windows DATA REPS\n");
        return 2;
    }
    const std::string what = argv[1];
    const Data d = read_data(argv[2]);
    const int reps = std::max(1, std::atoi(argv[3]));
    if (what == "floor") return floor_figures(d, reps);
    if (what == "point") return point_figures(d, reps);
    if (what == "local_poly") return local_poly_figures(d, reps);
    if (what == "windows") return window_figures(d, reps);
    std::fprintf(stderr, "unknown figure %s\n", what.c_str());
    return 2;
}
