"""The binned path's figures (`make bench-binned`), measured in one run, rounds interleaved.

- m, m', m'', m''' on 10^7 observations at 4*10^4 points, bandwidth 0.05 of the range,
  tolerance 1e-6, binned against exact: the exact time is measured on a subset of the
  points and extrapolated by the number of points (its cost is linear in them: every
  window holds the same number of observations on this uniform design); the binned time per
  observation; the largest error seen on the subset, the largest bound, and the
  distribution of bound / error there;
- extrema() on 10^6 observations (bandwidth 0.002 of the range) with the default grid,
  binned slope samples refined exactly against the exact path: the same table (every
  column, bit for bit) and the time;
- bound / error on the designs of the tests, per estimator (its distribution);
- exact against binned at the default tolerance on common requests, and what auto takes,
  for Nadaraya-Watson and for the smoother's default estimator.

`--fit` instead measures the cost model of orvenna._methods on this machine and prints
its constants (a few minutes).

Prints one table and writes build/bench/binned.json (untracked).
"""

import argparse
import itertools
import json
import pathlib
import statistics
import sys
import time

import numpy as np

import _orvenna
import orvenna
from orvenna import _binned, _engine, _methods
from timing import machine

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from support import dense  # noqa: E402 - the tests' dense references, found above


def cpu_seconds(run):
    """Processor time of one call (the machine is shared: wall time follows the others)."""
    start = time.process_time()
    result = run()
    return time.process_time() - start, result


def uniform(n, seed=0, signal=np.sin):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 1.0, n))
    return x, signal(6.0 * x) + 0.3 * rng.standard_normal(n)


# --- the curve on 10^7 observations ---------------------------------------------------------


def large_curve(n, points, subset, rounds, tolerance=1e-6):
    x, y = uniform(n)
    bw = 0.05
    at = np.linspace(0.0, 1.0, points)
    sample = at[:: points // subset]
    request = _methods.Request(x, y, bw, True, 5.0)
    binned_times, exact_times = [], []
    evaluation = None
    exact_rows = None
    for _ in range(rounds):
        t, evaluation = cpu_seconds(lambda: _methods.regression(request, at, "binned", tolerance))
        binned_times.append(t)
        t, exact_rows = cpu_seconds(
            lambda: np.asarray(_orvenna.gauss_kde_all_eval(sample, x, y, bw, True, 5.0))
        )
        exact_times.append(t * at.size / sample.size)
    binned_at_sample = evaluation.values[:: points // subset]
    bound_at_sample = evaluation.error_bound[:: points // subset]
    error = np.abs(binned_at_sample - exact_rows)
    ratio = (bound_at_sample / error)[error > 0]
    scale = _methods.tolerance_scale(y, bw)
    return {
        "observations": n,
        "points": points,
        "exact subset": sample.size,
        "binned s": statistics.median(binned_times),
        "binned s spread": [min(binned_times), max(binned_times)],
        "exact s (extrapolated)": statistics.median(exact_times),
        "ratio": statistics.median(binned_times) / statistics.median(exact_times),
        "ns per observation": statistics.median(binned_times) / n * 1e9,
        "bin width / h": evaluation.spacing / bw,
        "exact points": evaluation.exact_points,
        "largest error / scale": (error / scale).max(axis=0).tolist(),
        "largest bound / scale": (bound_at_sample / scale).max(axis=0).tolist(),
        "bound / error quantiles (50, 90, 99 %)": np.percentile(ratio, [50, 90, 99]).tolist(),
    }


# --- extrema on 10^6 observations -----------------------------------------------------------


# The binned path's p-values agree with the exact ones to this (README, "Binned evaluation").
P_VALUE_RELATIVE = 1e-8


def p_value_difference(a, b):
    """The largest relative difference of the two tables' p-values (NaN where both are)."""
    with np.errstate(invalid="ignore", divide="ignore"):
        relative = np.abs(a.p_value - b.p_value) / np.abs(a.p_value)
    both_nan = np.isnan(a.p_value) & np.isnan(b.p_value)
    return float(np.max(np.where(both_nan, 0.0, relative), initial=0.0))


def same_table(a, b):
    """Every column bit for bit, the p-values within P_VALUE_RELATIVE."""
    columns = ("position", "value", "curvature", "prominence", "start", "end")
    return (
        list(a.kind) == list(b.kind)
        and all(np.array_equal(getattr(a, c), getattr(b, c), equal_nan=True) for c in columns)
        and p_value_difference(a, b) <= P_VALUE_RELATIVE
    )


def extrema_figures(n, bw, rounds):
    x, y = uniform(n, seed=1, signal=lambda t: np.sin(3.0 * t))
    exact = orvenna.KernelSmoother(x, y, bw, degree=0)
    binned = orvenna.KernelSmoother(x, y, bw, degree=0, method="binned")
    exact_times, binned_times = [], []
    for _ in range(rounds):
        t, table_exact = cpu_seconds(exact.extrema)
        exact_times.append(t)
        t, table_binned = cpu_seconds(binned.extrema)
        binned_times.append(t)
    return {
        "observations": n,
        "grid": exact.grid().size,
        "rows": int(table_exact.position.size),
        "same table": same_table(table_exact, table_binned),
        "largest p-value difference": p_value_difference(table_exact, table_binned),
        "search": binned.search_method,
        "exact s": statistics.median(exact_times),
        "binned s": statistics.median(binned_times),
        "speed-up": statistics.median(exact_times) / statistics.median(binned_times),
        "speed-up spread": [
            min(e / b for e, b in zip(exact_times, binned_times, strict=True)),
            max(e / b for e, b in zip(exact_times, binned_times, strict=True)),
        ],
    }


# --- how sharp the bound is -----------------------------------------------------------------


def design_data(name, rng, n):
    x = np.sort(rng.uniform(0.0, 10.0, n))
    noise = rng.standard_normal(n)
    w = None
    if name == "clustered":
        x = np.sort(
            np.concatenate([rng.normal(2.0, 0.3, n // 2), rng.normal(7.0, 1.0, n - n // 2)])
        )
    elif name == "gaps":
        x = x[(x < 3.0) | (x > 4.5)]
    elif name == "ends":
        x = np.sort(10.0 * rng.beta(0.5, 0.5, n))
    elif name == "heavy-tailed y":
        noise = rng.standard_t(1.5, n)
    elif name == "weights":
        w = rng.uniform(0.2, 3.0, x.size)
    y = np.sin(x) + 0.5 * np.cos(3.0 * x) + 0.3 * noise[: x.size]
    return x, y, w


def sharpness(n=2000, seed=4):
    """bound / error over every (point, order) with a nonzero error, per estimator, on the
    designs of the tests: binned Nadaraya-Watson against _orvenna (a dense reference with
    weights), local polynomials against dense least squares; bin width h/64."""
    rng = np.random.default_rng(seed)
    names = ("uniform", "clustered", "gaps", "ends", "heavy-tailed y", "weights")
    estimators = {"NW": None, "LP1": 1, "LP2": 2, "LP3": 3, "LP4": 4, "LP auto": "auto"}
    ratios = {name: [] for name in estimators}
    violations = 0
    bw = 0.3
    for design in names:
        x, y, w = design_data(design, rng, n)
        at = np.linspace(x[0] + bw, x[-1] - bw, 150)
        ones = np.ones(x.size) if w is None else w
        for name, degree in estimators.items():
            if degree is None:
                estimator = _binned.nadaraya_watson_estimator()
                exact = (
                    np.asarray(_orvenna.gauss_kde_all_eval(at, x, y, bw, True, 5.0))
                    if w is None
                    else dense.nadaraya_watson(at, x, y, w, bw)
                )
            else:
                estimator = _binned.local_polynomial_estimator(degree)
                exact = (
                    dense.auto_local_polynomial(at, x, y, ones, bw)
                    if degree == "auto"
                    else dense.local_polynomial(at, x, y, ones, bw, degree)
                )
            got = _binned.binned_estimate(estimator, at, x, y, w, bw, True, 5.0, bw / 64)
            error = np.abs(got.values - exact)
            kept = np.isfinite(error) & np.isfinite(got.error_bound)
            violations += int(np.sum(error[kept] > got.error_bound[kept]))
            seen = kept & (error > 0.0)
            ratios[name].extend((got.error_bound[seen] / error[seen]).tolist())
    summary = {
        name: {
            "values": len(r),
            "quantiles 50/90/99": np.percentile(r, [50, 90, 99]).tolist(),
            "above 30": float(np.mean(np.array(r) > 30.0)),
        }
        for name, r in ratios.items()
    }
    return {"violations": violations, "estimators": summary}


# --- auto at the default tolerance on common requests ---------------------------------------

COMMON = ((1_000, 1_000), (10_000, 1_000), (100_000, 10_000), (1_000_000, 40_000))


# Nadaraya-Watson, and the smoother's default estimator (each order from degree order + 1).
ESTIMATORS = {"NW": 0, "default": _engine.AUTO_DEGREE}


def common_requests(rounds):
    """Exact against binned at the default tolerance (1e-9), and what auto picks, with the
    normal-reference bandwidth (1.06 std(x) n^(-1/5)), for each estimator."""
    rows = []
    for (n, points), (name, degree) in itertools.product(COMMON, ESTIMATORS.items()):
        x, y = uniform(n, seed=2)
        bw = 1.06 * float(np.std(x)) * n ** (-0.2)
        request = _methods.Request(x, y, bw, True, 5.0, degree)
        at = np.linspace(0.0, 1.0, points)
        tolerance = _methods.DEFAULT_TOLERANCE
        exact, binned = [], []
        evaluation = None
        for _ in range(rounds):
            exact.append(cpu_seconds(lambda: _methods.regression(request, at, "exact", 1e-9))[0])
            t, evaluation = cpu_seconds(
                lambda: _methods.regression(request, at, "binned", tolerance)
            )
            binned.append(t)
        rows.append(
            {
                "estimator": name,
                "observations": n,
                "points": points,
                "exact s": statistics.median(exact),
                "binned s": statistics.median(binned),
                "binned points exact": evaluation.exact_points,
                "auto": _methods.choose(request, at, "auto", tolerance),
            }
        )
    return rows


# --- the cost model -------------------------------------------------------------------------


def nonnegative_fit(rows, times):
    """Least squares with every coefficient at least zero: refit without the features that
    come out negative until none does."""
    rows, times = np.array(rows), np.array(times)
    keep = np.ones(rows.shape[1], dtype=bool)
    while True:
        coefficients = np.zeros(rows.shape[1])
        coefficients[keep] = np.linalg.lstsq(rows[:, keep], times, rcond=None)[0]
        if (coefficients >= 0.0).all():
            return coefficients
        keep &= coefficients > 0.0


def best_of(run, repeats=3):
    return min(cpu_seconds(run)[0] for _ in range(repeats))


def fit_exact():
    rows, times = [], []
    for n in (10_000, 100_000, 1_000_000):
        x, y = uniform(n)
        for bw in (0.005, 0.05):
            for points in (200, 4_000, 40_000):
                at = np.linspace(0.0, 1.0, points)
                request = _methods.Request(x, y, bw, True, 5.0)
                pairs = _methods.exact_weights(request, at)
                if pairs > 3e8:
                    continue
                times.append(best_of(lambda: _orvenna.gauss_kde_all_eval(at, x, y, bw, True, 5.0)))
                rows.append((1.0, pairs, points))
    return nonnegative_fit(rows, times)


def fit_binned():
    rows, times = [], []
    for n in (100_000, 1_000_000, 10_000_000):
        x, y = uniform(n)
        for bw in (0.005, 0.05):
            request = _methods.Request(x, y, bw, True, 5.0)
            for points in (1_000, 40_000):
                at = np.linspace(0.0, 1.0, points)
                for per_bandwidth in (512, 4096):
                    spacing = bw / per_bandwidth
                    features = _methods.binned_features(request, points, 1.0, spacing)
                    times.append(
                        best_of(
                            lambda: _binned.binned_estimate(
                                _binned.nadaraya_watson_estimator(),
                                at,
                                x,
                                y,
                                None,
                                bw,
                                True,
                                5.0,
                                spacing,
                            ),
                            repeats=2,
                        )
                    )
                    rows.append(features)
    return nonnegative_fit(rows, times)


def print_table(curve, extrema, common, sharp):
    print(f"binned path ({machine()}; processor time, median of the rounds)")
    print(
        f"  m..m''' on {curve['observations']:.0e} observations, {curve['points']} points, "
        f"h = 0.05 range, tolerance 1e-6 (bin width h/{1 / curve['bin width / h']:.0f})"
    )
    print(
        f"    binned {curve['binned s']:.3f} s (rounds {curve['binned s spread'][0]:.3f} to "
        f"{curve['binned s spread'][1]:.3f}), exact {curve['exact s (extrapolated)']:.1f} s "
        f"(extrapolated from {curve['exact subset']} points): ratio {curve['ratio']:.2e} "
        f"(target <= 1e-3)"
    )
    print(
        f"    {curve['ns per observation']:.1f} ns per observation (target <= 10); "
        f"{curve['exact points']} points handed to the exact path"
    )
    largest = ", ".join(
        f"{e:.1e}/{b:.1e}"
        for e, b in zip(curve["largest error / scale"], curve["largest bound / scale"], strict=True)
    )
    print(f"    largest error/bound per order, relative to Y/h^nu: {largest}")
    q = curve["bound / error quantiles (50, 90, 99 %)"]
    print(f"    bound / error on the subset: median {q[0]:.2f}, 90 % {q[1]:.1f}, 99 % {q[2]:.0f}")
    print(
        f"  extrema on {extrema['observations']:.0e} observations, default grid "
        f"({extrema['grid']} points, {extrema['rows']} rows): same table "
        f"{extrema['same table']}; exact {extrema['exact s']:.2f} s, binned-find exact-finish "
        f"{extrema['binned s']:.2f} s: {extrema['speed-up']:.2f}x (rounds "
        f"{extrema['speed-up spread'][0]:.2f} to {extrema['speed-up spread'][1]:.2f}; target >= 3)"
    )
    print(
        f"    {extrema['search']}; p-values within {P_VALUE_RELATIVE:g} (largest relative "
        f"difference {extrema['largest p-value difference']:.1e}), every other column bit for bit"
    )
    print(
        f"  bound / error on the tests' designs (2000 observations, h/64, "
        f"{sharp['violations']} values above their bound):"
    )
    for name, row in sharp["estimators"].items():
        q = row["quantiles 50/90/99"]
        print(
            f"    {name:8s} {row['values']:5d} values: median {q[0]:.2f}, 90 % {q[1]:.1f}, "
            f"99 % {q[2]:.0f}, {100 * row['above 30']:.1f} % above 30"
        )
    print(
        "  tolerance 1e-9 on common requests (normal-reference bandwidth): exact / binned s, auto"
    )
    for row in common:
        print(
            f"    {row['estimator']:8s} {row['observations']:>9} observations, "
            f"{row['points']:>6} points: "
            f"{row['exact s']:.4f} / {row['binned s']:.4f} s "
            f"({row['binned points exact']} points exact), auto takes {row['auto']}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fit", action="store_true", help="measure the cost model instead")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.fit:
        print("exact (E0, E1 per weight, E2 per point):", fit_exact())
        print(
            "binned (B0, B1 per observation, B2 per FFT element-level, B3 per point, "
            "B4 per observation in the edge parts):",
            fit_binned(),
        )
        return
    curve = large_curve(10_000_000, 40_000, 400, args.rounds)
    extrema = extrema_figures(1_000_000, 0.002, args.rounds)
    common = common_requests(args.rounds)
    sharp = sharpness()
    print_table(curve, extrema, common, sharp)
    out = HERE.parent / "build" / "bench"
    out.mkdir(parents=True, exist_ok=True)
    (out / "binned.json").write_text(
        json.dumps(
            {
                "machine": machine(),
                "curve": curve,
                "extrema": extrema,
                "common": common,
                "sharpness": sharp,
            },
            indent=2,
        )
    )


if __name__ == "__main__":
    main()
