"""The orvenna package's figures, part of `make bench`.

- the cross-validated bandwidth against the minimiser of the same criterion
  computed densely with NumPy over a fine grid of bandwidths (500 and 2,000
  observations, three signals), and against statsmodels' KernelReg cv_ls:
  its bandwidth and the time of both, timed alternately;
- bandwidth="cv" on 10^6 observations: time, peak memory added, and the
  subsampled criterion's bandwidth against the exact criterion's minimiser on
  10^5 observations;
- extrema() on 10^6 observations and a grid of 10^5 points against the
  _orvenna calls it makes, timed alternately.

These are Nadaraya-Watson's (degree=0), against baselines of the same estimator. The
local polynomials:

- m and m' of the local line against statsmodels' KernelReg(reg_type="ll").fit
  (2,000 observations, 500 points, a bandwidth of 0.4 % of the range), interleaved,
  and their largest difference without truncation;
- the local line's cross-validated bandwidth against statsmodels' ll with
  bw="cv_ls" and against the dense NumPy minimiser of the same criterion
  (2,000 observations), statsmodels timed between two timings of ours;
- extrema() on 10^6 observations on the default grid, degree=None against
  degree=0, interleaved;
- the peak memory that derivatives() adds, against its result, in a fresh process
  for each estimator (the kernel's peak resident size, reset before the call).

Prints one table and writes build/bench/package.json (untracked).
"""

import argparse
import json
import math
import pathlib
import statistics
import subprocess
import sys
import textwrap
import tracemalloc
import warnings

import numpy as np

import _orvenna
import orvenna
from orvenna import _bandwidth
from timing import interleaved, interleaved_medians, timed

HERE = pathlib.Path(__file__).resolve().parent

SIGNALS = {
    "sine": lambda x: np.sin(x),
    "peaks": lambda x: np.exp(-(((x - 3.0) / 0.4) ** 2)) - 0.6 * np.exp(-(((x - 7.0) / 0.8) ** 2)),
    "steps": lambda x: np.floor(x / 2.5) + 0.1 * x,
}


def observations(name, n, seed=0, noise=0.2):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 10.0, n)
    return x, SIGNALS[name](x) + noise * rng.standard_normal(n)


# --- the bandwidth against the dense criterion and statsmodels -----------------------------


def dense_criterion(x, y, bw, cutoff=5.0):
    """Mean squared leave-one-out error, all pairs at once (x sorted)."""
    u = x[:, None] - x[None, :]
    w = np.exp(-0.5 * (u / bw) ** 2)
    w[np.abs(u) > cutoff * bw] = 0.0
    np.fill_diagonal(w, 0.0)
    sums = w.sum(axis=1)
    if not np.all(sums > 0.0):
        return math.inf
    return float(np.mean((y - (w @ y) / sums) ** 2))


def dense_minimiser(x, y):
    """A broad logarithmic grid over [range/1000, range], then 201 points around its best."""
    order = np.argsort(x)
    xs, ys = x[order], y[order]
    broad = np.geomspace(10.0 / 1000, 10.0, 61)
    scores = [dense_criterion(xs, ys, h) for h in broad]
    best = int(np.argmin(scores))
    fine = np.geomspace(broad[max(best - 1, 0)], broad[min(best + 1, broad.size - 1)], 201)
    return float(fine[np.argmin([dense_criterion(xs, ys, h) for h in fine])])


def statsmodels_bandwidth(x, y):
    from statsmodels.nonparametric.kernel_regression import KernelReg

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(KernelReg(y, x, "c", reg_type="lc", bw="cv_ls").bw[0])


def ours(x, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvenna.BandwidthWarning)
        return orvenna.KernelSmoother(x, y, degree=0).bandwidth


def selection_figures(sizes, statsmodels_signals):
    """Every signal against the dense minimiser; statsmodels, which takes minutes a run, on
    `statsmodels_signals` only, once, between two timings of ours."""
    rows = []
    for n in sizes:
        for name in SIGNALS:
            x, y = observations(name, n)
            dense = dense_minimiser(x, y)
            bw, t1 = timed(lambda: ours(x, y))
            row = {
                "n": n,
                "signal": name,
                "bandwidth": bw,
                "dense": dense,
                "relative_difference": bw / dense - 1.0,
            }
            note = ""
            if name in statsmodels_signals:
                bw_sm, t_sm = timed(lambda: statsmodels_bandwidth(x, y))
                t2 = timed(lambda: ours(x, y)).seconds
                t_ours = statistics.median([t1, t2])
                row |= {
                    "statsmodels_bandwidth": bw_sm,
                    "seconds": t_ours,
                    "statsmodels_seconds": t_sm,
                    "speed_ratio": t_sm / t_ours,
                }
                note = (
                    f"; statsmodels {bw_sm:.5f}, {t_ours:.3f} s vs {t_sm:.1f} s "
                    f"({t_sm / t_ours:.0f}x)"
                )
            else:
                row["seconds"] = t1
            rows.append(row)
            print(
                f"  n={n:5d} {name:6s} cv {bw:.5f} in {row['seconds']:.3f} s, dense "
                f"{dense:.5f} ({bw / dense - 1.0:+.2%}){note}",
                flush=True,
            )
    return rows


# --- a million observations ----------------------------------------------------------------


def large_selection(n):
    x, y = observations("sine", n, seed=1)
    tracemalloc.start()
    smoother, t = timed(lambda: orvenna.KernelSmoother(x, y, degree=0))
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    selection = smoother.selection
    print(
        f"  n={n}: {selection}; {t:.1f} s, peak memory {peak / (x.nbytes + y.nbytes):.2f}x "
        "the input arrays",
        flush=True,
    )
    return {
        "n": n,
        "seconds": t,
        "bandwidth": selection.bandwidth,
        "held_out": selection.held_out,
        "memory_ratio": peak / (x.nbytes + y.nbytes),
    }


def exact_against_subsampled(n):
    """The subsampled search's bandwidth against the exact criterion's minimiser, found by
    the same search with every observation held out."""
    x, y = observations("sine", n, seed=1)
    sub, t_sub = timed(lambda: orvenna.KernelSmoother(x, y, degree=0).selection)
    limit = _bandwidth.EXACT_LIMIT
    _bandwidth.EXACT_LIMIT = n
    try:
        exact, t_exact = timed(lambda: orvenna.KernelSmoother(x, y, degree=0).selection)
    finally:
        _bandwidth.EXACT_LIMIT = limit
    print(
        f"  n={n}: subsampled {sub.bandwidth:.5f} ({sub.held_out} held out, {t_sub:.1f} s), "
        f"exact {exact.bandwidth:.5f} ({t_exact:.0f} s): "
        f"{sub.bandwidth / exact.bandwidth - 1.0:+.2%}",
        flush=True,
    )
    return {
        "n": n,
        "subsampled": sub.bandwidth,
        "held_out": sub.held_out,
        "exact": exact.bandwidth,
        "relative_difference": sub.bandwidth / exact.bandwidth - 1,
        "seconds_subsampled": t_sub,
        "seconds_exact": t_exact,
    }


def extrema_overhead(n, grid_points, bw, reps):
    x, y = observations("sine", n, seed=2)
    smoother = orvenna.KernelSmoother(x, y, bw, degree=0)
    grid = np.linspace(smoother.x[0], smoother.x[-1], grid_points)
    sx, sy = smoother.x, smoother.y

    def module_calls():
        d1 = _orvenna.gauss_kde_eval(grid, sx, sy, bw, 1, True, 5.0)
        found = _orvenna.find_extrema_from_grid(grid, d1, sx, sy, bw, 1e-9, 100, True, 5.0)
        at = np.sort(np.concatenate([v[~np.isnan(v)] for v in found.values()]))
        _orvenna.gauss_kde_all_eval(np.concatenate(([grid[0]], at, [grid[-1]])), sx, sy, bw)

    medians = interleaved_medians(
        {"extrema": lambda: smoother.extrema(grid), "module": module_calls}, reps
    )
    ratio = medians["extrema"] / medians["module"]
    print(
        f"  extrema on {n} observations, {grid_points} grid points: {medians['extrema']:.2f} s "
        f"vs {medians['module']:.2f} s of _orvenna calls ({ratio:.3f}x)",
        flush=True,
    )
    return {"n": n, "grid": grid_points, "bandwidth": bw, **medians, "ratio": ratio}


# --- local polynomials ------------------------------------------------------------------------


def ratio_spread(slow, fast):
    """The median of the rounds' ratios slow / fast, with their smallest and largest."""
    ratios = [a / b for a, b in zip(slow, fast, strict=True)]
    return statistics.median(ratios), min(ratios), max(ratios)


def local_linear_fit(n, points, reps, calls=20):
    """m and m' of the local line, ours (a mean over `calls` calls per round) against one
    statsmodels fit per round."""
    from statsmodels.nonparametric.kernel_regression import KernelReg

    x, y = observations("sine", n)
    bw = 0.004 * float(np.ptp(x))
    at = np.linspace(x.min(), x.max(), points)
    smoother = orvenna.KernelSmoother(x, y, bw, degree=1)
    fit = KernelReg(y, x, "c", reg_type="ll", bw=[bw])

    def ours():
        for _ in range(calls):
            smoother.derivatives(at)

    times = interleaved({"ours": ours, "statsmodels": lambda: fit.fit(at)}, reps)
    ours_seconds = [t / calls for t in times["ours"]]
    ratio, low, high = ratio_spread(times["statsmodels"], ours_seconds)
    # The same estimator without truncation, which statsmodels has not.
    mean, slope = fit.fit(at)
    rows = orvenna.KernelSmoother(x, y, bw, degree=1, truncate=False).derivatives(at)
    difference = max(
        float(np.max(np.abs(rows[:, 0] - mean)) / np.max(np.abs(mean))),
        float(np.max(np.abs(rows[:, 1] - slope.ravel())) / np.max(np.abs(slope))),
    )
    print(
        f"  local line m, m' at {points} points of {n} observations, bw {bw:.4f}: "
        f"{statistics.median(ours_seconds) * 1e3:.2f} ms vs statsmodels "
        f"{statistics.median(times['statsmodels']):.3f} s: {ratio:.0f}x "
        f"({low:.0f}-{high:.0f}x over {reps} rounds); untruncated, within {difference:.1e} "
        "of statsmodels relative to the largest value",
        flush=True,
    )
    return {
        "n": n,
        "points": points,
        "bandwidth": bw,
        "seconds": statistics.median(ours_seconds),
        "statsmodels_seconds": statistics.median(times["statsmodels"]),
        "speed_ratio": ratio,
        "speed_ratio_range": [low, high],
        "relative_difference": difference,
    }


def dense_local_linear_criterion(x, y, bw, cutoff=5.0):
    """The local line's mean squared leave-one-out error, all pairs at once (x sorted)."""
    d = x[None, :] - x[:, None]
    w = np.exp(-0.5 * (d / bw) ** 2)
    w[np.abs(d) > cutoff * bw] = 0.0
    np.fill_diagonal(w, 0.0)
    t = d / bw
    s0, s1, s2 = w.sum(axis=1), (w * t).sum(axis=1), (w * t * t).sum(axis=1)
    b0, b1 = w @ y, (w * t) @ y
    det = s0 * s2 - s1 * s1
    if not np.all(det > 1e-10 * s0 * s2):
        return math.inf
    return float(np.mean((y - (s2 * b0 - s1 * b1) / det) ** 2))


def dense_local_linear_minimiser(x, y):
    order = np.argsort(x)
    xs, ys = x[order], y[order]
    broad = np.geomspace(10.0 / 1000, 10.0, 61)
    scores = [dense_local_linear_criterion(xs, ys, h) for h in broad]
    best = int(np.argmin(scores))
    fine = np.geomspace(broad[max(best - 1, 0)], broad[min(best + 1, broad.size - 1)], 201)
    return float(fine[np.argmin([dense_local_linear_criterion(xs, ys, h) for h in fine])])


def local_linear_cv(n):
    """The local line's cross-validated bandwidth: ours, statsmodels' ll cv_ls once between
    two of ours, and the dense minimiser."""
    from statsmodels.nonparametric.kernel_regression import KernelReg

    x, y = observations("sine", n)

    def ours():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", orvenna.BandwidthWarning)
            return orvenna.KernelSmoother(x, y, degree=1).bandwidth

    def statsmodels():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return abs(float(KernelReg(y, x, "c", reg_type="ll", bw="cv_ls").bw[0]))

    bw, t1 = timed(ours)
    bw_sm, t_sm = timed(statsmodels)
    t2 = timed(ours).seconds
    dense = dense_local_linear_minimiser(x, y)
    t_ours = statistics.median([t1, t2])
    ratio = t_sm / t_ours
    print(
        f"  local line cv on {n} observations: {bw:.5f} in {t_ours:.3f} s ({t1:.3f}, "
        f"{t2:.3f}); statsmodels ll cv_ls {bw_sm:.5f} in {t_sm:.0f} s: {ratio:.0f}x "
        f"({t_sm / max(t1, t2):.0f}-{t_sm / min(t1, t2):.0f}x), {bw / bw_sm - 1.0:+.2%}; "
        f"dense minimiser {dense:.5f} ({bw / dense - 1.0:+.2%})",
        flush=True,
    )
    return {
        "n": n,
        "bandwidth": bw,
        "statsmodels_bandwidth": bw_sm,
        "dense": dense,
        "relative_to_statsmodels": bw / bw_sm - 1.0,
        "relative_to_dense": bw / dense - 1.0,
        "seconds": [t1, t2],
        "statsmodels_seconds": t_sm,
        "speed_ratio": ratio,
    }


def extrema_by_degree(n, bw, reps):
    """extrema() on the default grid: degree=None against degree=0, interleaved."""
    x, y = observations("sine", n, seed=2)
    auto = orvenna.KernelSmoother(x, y, bw)
    constant = orvenna.KernelSmoother(x, y, bw, degree=0)
    times = interleaved({"auto": auto.extrema, "nadaraya_watson": constant.extrema}, reps)
    ratio, low, high = ratio_spread(times["auto"], times["nadaraya_watson"])
    print(
        f"  extrema on {n} observations, default grid ({auto.grid().size} points): "
        f"degree=None {statistics.median(times['auto']):.2f} s vs degree=0 "
        f"{statistics.median(times['nadaraya_watson']):.2f} s: {ratio:.2f}x "
        f"({low:.2f}-{high:.2f}x over {reps} rounds)",
        flush=True,
    )
    return {"n": n, "bandwidth": bw, **times, "ratio": ratio, "ratio_range": [low, high]}


PEAK_OF_DERIVATIVES = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import orvenna

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    degree = json.loads(sys.argv[1])
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 10.0, 100_000)
    smoother = orvenna.KernelSmoother(x, np.sin(x), 0.01, degree=degree)
    at = np.linspace(0.0, 10.0, int(sys.argv[2]))
    smoother.derivatives(at[:10])
    with open("/proc/self/clear_refs", "w") as reset:  # the peak resident size from here
        reset.write("5")
    before = status("VmRSS")
    rows = smoother.derivatives(at)
    print(json.dumps([status("VmHWM") - before, rows.nbytes]))
    """
)


def derivatives_memory(points):
    """The resident memory that derivatives() adds at its peak, against its result."""
    rows = []
    for degree in (None, 0, 1, 2, 3):
        done = subprocess.run(
            [sys.executable, "-c", PEAK_OF_DERIVATIVES, json.dumps(degree), str(points)],
            capture_output=True,
            text=True,
            check=True,
        )
        added, result = json.loads(done.stdout)
        rows.append({"degree": degree, "added": added, "result": result, "ratio": added / result})
    print(
        f"  derivatives at {points} points, peak memory added / result: "
        + ", ".join(f"degree={r['degree']} {r['ratio']:.3f}x" for r in rows),
        flush=True,
    )
    return rows


def table(results):
    lines = ["| figure | measured | target |", "|---|---|---|"]
    worst = max(abs(r["relative_difference"]) for r in results["selection"])
    slowest = min(r["speed_ratio"] for r in results["selection"] if "speed_ratio" in r)
    large, check, overhead = results["large"], results["exact_check"], results["extrema"]
    lines += [
        f"| cv bandwidth vs dense NumPy minimiser (worst of {len(results['selection'])}) "
        f"| {worst:.2%} | within 1 % |",
        f"| cv selection vs statsmodels cv_ls (slowest ratio) | {slowest:.0f}x | >= 100x |",
        f"| cv on {large['n']:.0e} observations | {large['seconds']:.1f} s, memory "
        f"{large['memory_ratio']:.2f}x input | < 30 s, <= 3x |",
        f"| subsampled vs exact minimiser, {check['n']:.0e} observations "
        f"| {check['relative_difference']:+.2%} | within 3 % |",
        f"| extrema vs its _orvenna calls | {overhead['ratio']:.3f}x | <= 1.2x |",
    ]
    fit, cv, by_degree = results["ll_fit"], results["ll_cv"], results["extrema_by_degree"]
    low, high = fit["speed_ratio_range"]
    memory = max(r["ratio"] for r in results["derivatives_memory"])
    lines += [
        f"| local line m, m' vs statsmodels ll fit | {fit['speed_ratio']:.0f}x "
        f"({low:.0f}-{high:.0f}x) | >= 200x |",
        f"| local line cv vs statsmodels ll cv_ls | {cv['speed_ratio']:.0f}x, bandwidth "
        f"{cv['relative_to_statsmodels']:+.2%} (dense {cv['relative_to_dense']:+.2%}) "
        "| >= 300x, within 1 % |",
        f"| extrema, degree=None vs degree=0 | {by_degree['ratio']:.2f}x "
        f"({by_degree['ratio_range'][0]:.2f}-{by_degree['ratio_range'][1]:.2f}x) | <= 1.5x |",
        f"| derivatives' peak memory vs its result (worst degree) | {memory:.3f}x | <= 1.1x |",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    args = parser.parse_args()
    quick = args.quick
    print("orvenna package:", flush=True)
    results = {
        "selection": selection_figures([200] if quick else [500, 2000], ("sine",)),
        "large": large_selection(50_000 if quick else 1_000_000),
        "exact_check": exact_against_subsampled(30_000 if quick else 100_000),
        "extrema": extrema_overhead(
            100_000 if quick else 1_000_000, 10_000 if quick else 100_000, 0.002, 3
        ),
        "ll_fit": local_linear_fit(2000, 500, 3 if quick else 7),
        "ll_cv": local_linear_cv(300 if quick else 2000),
        "extrema_by_degree": extrema_by_degree(
            100_000 if quick else 1_000_000, 0.002, 2 if quick else 3
        ),
        "derivatives_memory": derivatives_memory(200_000 if quick else 2_000_000),
    }
    print(table(results))
    out = HERE.parent / "build" / "bench" / "package.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
