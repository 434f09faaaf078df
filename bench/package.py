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

Prints one table and writes build/bench/package.json (untracked).
"""

import argparse
import json
import math
import pathlib
import statistics
import tracemalloc
import warnings

import numpy as np

import _orvenna
import orvenna
from orvenna import _bandwidth
from timing import interleaved_medians, timed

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
        return orvenna.KernelSmoother(x, y).bandwidth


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
    smoother, t = timed(lambda: orvenna.KernelSmoother(x, y))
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
    sub, t_sub = timed(lambda: orvenna.KernelSmoother(x, y).selection)
    limit = _bandwidth.EXACT_LIMIT
    _bandwidth.EXACT_LIMIT = n
    try:
        exact, t_exact = timed(lambda: orvenna.KernelSmoother(x, y).selection)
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
    smoother = orvenna.KernelSmoother(x, y, bw)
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
    }
    print(table(results))
    out = HERE.parent / "build" / "bench" / "package.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
