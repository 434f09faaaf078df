"""Which extrema are real: seeded simulations with a known truth, and the SiZer map's speed.

`make bench-significance`. Each figure is printed with its spread (the Monte
Carlo standard error of a rate or a mean, or the spread over rounds of a
timing) and its target:

- the pointwise 95 % band of orders 0 and 1: coverage of E[m^] averaged over
  100 points and at the worst point (500 observations, unequal design);
- the simultaneous 95 % band over 100 points, orders 0 and 1;
- noise_sd() on a strongly curved trend: mean relative error;
- heteroscedastic noise: pointwise coverage with the global and the local
  noise level, where the noise is low and where it is high;
- SiZer on pure noise: the fraction of rows with any significant cell, with
  the row-wise quantile used here and, on the same standardised slopes, with
  the Hannig-Marron formula and the rule of Chaudhuri & Marron (1999);
- two bumps of 3 sigma: both found as significant maxima;
- extrema(significance=0.05) on pure noise: replications that keep none;
- the map 41 x 401 on 10^5 observations against a vectorised NumPy
  implementation of the same map, rounds interleaved, and the whole map on 10^6
  (the figures recorded: AMD EPYC, AVX2, 2 cores, a machine shared with other work).

Writes build/bench/significance.json (untracked).
"""

import argparse
import json
import math
import pathlib
import statistics
import time
import warnings
from statistics import NormalDist

import numpy as np

import orvenna
from orvenna import _exceedance
from timing import machine

HERE = pathlib.Path(__file__).resolve().parent
SIGMA = 0.3
LEVEL = 0.95


def rate(hits: np.ndarray) -> tuple[float, float]:
    """A proportion and its binomial standard error."""
    p = float(np.mean(hits))
    return p, math.sqrt(max(p * (1.0 - p), 1e-12) / hits.size)


def mean_se(values: np.ndarray) -> tuple[float, float]:
    return float(np.mean(values)), float(np.std(values, ddof=1) / math.sqrt(values.size))


class Report:
    def __init__(self) -> None:
        self.rows: list[dict] = []

    def add(self, name: str, value: float, spread: float, target: str, ok: bool | None) -> None:
        mark = "" if ok is None else ("  ok" if ok else "  MISSED")
        print(f"{name:<66} {value:10.4f} +- {spread:<8.4f} {target:<12}{mark}", flush=True)
        self.rows.append(
            {"figure": name, "value": value, "spread": spread, "target": target, "met": ok}
        )


# --- bands and the noise level --------------------------------------------------------------


def curve(x: np.ndarray) -> np.ndarray:
    return np.sin(2 * np.pi * x) + 0.8 * np.exp(-0.5 * ((x - 0.35) / 0.03) ** 2)


def design(rng: np.random.Generator, n: int) -> np.ndarray:
    """Strongly unequal: Beta(1.5, 3), dense on the left, sparse on the right."""
    return rng.beta(1.5, 3.0, n)


def band_coverage(report: Report, reps: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    n, bw = 500, 0.03
    points = np.linspace(0.01, 0.9, 100)
    covered = {(order, simul): [] for order in (0, 1) for simul in (False, True)}
    for _ in range(reps):
        x = design(rng, n)
        truth = orvenna.KernelSmoother(x, curve(x), bw)  # E[m^] given the design
        noisy = orvenna.KernelSmoother(x, curve(x) + SIGMA * rng.standard_normal(n), bw)
        for order in (0, 1):
            target = np.asarray(truth.derivative(points, order))
            for simul in (False, True):
                band = noisy.confidence_band(points, order, LEVEL, simul)
                inside = (band.lower <= target) & (target <= band.upper)
                covered[order, simul].append(np.where(np.isfinite(band.se), inside, np.nan))
    for order in (0, 1):
        hits = np.array(covered[order, False])
        per_rep = np.nanmean(hits, axis=1)
        mean, se = mean_se(per_rep)
        report.add(
            f"pointwise band, order {order}: coverage averaged over 100 points",
            mean,
            se,
            "[0.93, 0.97]",
            0.93 <= mean <= 0.97,
        )
        per_point = np.nanmean(hits, axis=0)
        worst = int(np.nanargmin(per_point))
        low = float(per_point[worst])
        report.add(
            f"pointwise band, order {order}: lowest coverage of a point (x={points[worst]:.2f})",
            low,
            math.sqrt(low * (1 - low) / reps),
            ">= 0.90",
            low >= 0.90,
        )
        joint = np.array([bool(np.all(h[np.isfinite(h)] == 1.0)) for h in covered[order, True]])
        value, se = rate(joint)
        report.add(
            f"simultaneous band over 100 points, order {order}: coverage",
            value,
            se,
            ">= 0.93",
            value >= 0.93,
        )


def noise_level(report: Report, reps: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    n = 500
    ratios = []
    for _ in range(reps):
        x = design(rng, n)
        trend = 2.0 * np.sin(6 * np.pi * x**2) + 3.0 * np.exp(-0.5 * ((x - 0.2) / 0.02) ** 2)
        smoother = orvenna.KernelSmoother(x, trend + SIGMA * rng.standard_normal(n), 0.05)
        ratios.append(smoother.noise_sd() / SIGMA)
    ratio = np.array(ratios)
    value, se = mean_se(np.abs(ratio - 1.0))
    report.add(
        "noise_sd on a strongly curved trend: mean |relative error|",
        value,
        se,
        "<= 0.05",
        value <= 0.05,
    )
    value, se = mean_se(ratio - 1.0)
    report.add(
        "noise_sd on a strongly curved trend: mean relative error (bias)", value, se, "", None
    )


def heteroscedastic(report: Report, reps: int, seed: int) -> None:
    """sigma(x) = 0.05 + 0.5 x: the global level over-covers on the left and under-covers
    on the right; the local level holds both."""
    rng = np.random.default_rng(seed)
    n, bw = 1000, 0.03
    low, high = np.linspace(0.05, 0.25, 20), np.linspace(0.7, 0.95, 20)
    points = np.concatenate([low, high])
    hits: dict[str, list] = {"global": [], "local": []}
    for _ in range(reps):
        x = rng.uniform(0.0, 1.0, n)
        truth = orvenna.KernelSmoother(x, curve(x), bw)
        noisy = orvenna.KernelSmoother(x, curve(x) + (0.05 + 0.5 * x) * rng.standard_normal(n), bw)
        target = np.asarray(truth(points))
        for noise in hits:
            band = noisy.confidence_band(points, noise=noise)
            hits[noise].append((band.lower <= target) & (target <= band.upper))
    for noise, found in hits.items():
        table = np.array(found, dtype=float)
        for name, part in (
            ("low noise, x in [0.05, 0.25]", slice(0, 20)),
            ("high noise, x in [0.7, 0.95]", slice(20, 40)),
        ):
            value, se = mean_se(table[:, part].mean(axis=1))
            report.add(
                f"sigma(x) = 0.05 + 0.5x, noise={noise!r}: coverage, {name}", value, se, "", None
            )


# --- SiZer ---------------------------------------------------------------------------------


def dense_map(x, y, bandwidths, grid, level, variance):
    """The same map by the textbook route: the local polynomial weights l_i(x) of every
    grid point as dense matrices (observations a block at a time), the estimate l y,
    its variance sum l^2 Var y and the neighbours' covariance, no truncation; the same
    row-wise quantile. Also returns the standardised slopes, for other quantiles."""
    slope_rows, curvature_rows, z_rows, ess_rows = [], [], [], []
    chunk = max(1, 2_000_000 // grid.size)
    for h in bandwidths:
        sums = np.zeros((grid.size, 5))
        for start in range(0, x.size, chunk):
            t = (x[None, start : start + chunk] - grid[:, None]) / h
            e = np.exp(-0.5 * t * t)
            sums += np.stack([(e * t**k).sum(axis=1) for k in range(5)], axis=1)
        classes = []
        for order, degree in ((1, 1), (2, 2)):
            size = degree + 1
            s = sums[:, np.add.outer(np.arange(size), np.arange(size))]
            target = np.zeros((grid.size, size))
            target[:, order] = math.factorial(order)
            ok = sums[:, 0] >= 5.0
            a = np.full((grid.size, size), np.nan)
            a[ok] = np.linalg.solve(s[ok], target[ok][:, :, None])[:, :, 0]
            est = np.zeros(grid.size)
            var = np.zeros(grid.size)
            cov = np.zeros(grid.size - 1)
            for start in range(0, x.size, chunk):
                t = (x[None, start : start + chunk] - grid[:, None]) / h
                e = np.exp(-0.5 * t * t)
                weights = e * sum(a[:, [k]] * t**k for k in range(size)) / h**order
                est += weights @ y[start : start + chunk]
                var += (weights * weights) @ variance[start : start + chunk]
                cov += np.einsum(
                    "ij,ij,j->i", weights[:-1], weights[1:], variance[start : start + chunk]
                )
            se = np.sqrt(var)
            z = est / se
            rho = np.clip(cov / (se[:-1] * se[1:]), -1, 1)
            defined = ok & np.isfinite(z)
            q = _exceedance.chain(rho, defined).quantile(level)
            row = np.full(grid.size, 2, dtype=np.int8)
            row[defined] = 0
            row[defined & (z > q)] = 1
            row[defined & (z < -q)] = -1
            classes.append(row)
            if order == 1:
                z_rows.append(np.where(defined, z, np.nan))
        slope_rows.append(classes[0])
        curvature_rows.append(classes[1])
        ess_rows.append(sums[:, 0])
    return np.array(slope_rows), np.array(curvature_rows), np.array(z_rows), np.array(ess_rows)


def hannig_marron(grid_size, spacing, h, level):
    blocks = grid_size * math.erf(
        spacing * math.sqrt(3 * math.log(grid_size)) / (2 * math.sqrt(2) * h)
    )
    return NormalDist().inv_cdf(0.5 * (1 + level ** (1 / blocks)))


def marron_1999(n, ess_row, level):
    blocks = n / float(np.mean(ess_row[ess_row >= 5]))
    return NormalDist().inv_cdf(0.5 * (1 + level ** (1 / blocks)))


def sizer_noise(report: Report, reps: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    n = 500
    mine_slope, mine_curv, hm, cm, agree = [], [], [], [], []
    for _ in range(reps):
        x = rng.uniform(0.0, 1.0, n)
        y = rng.standard_normal(n)
        found = orvenna.sizer(x, y)
        mine_slope.append(np.any((found.slope == 1) | (found.slope == -1), axis=1))
        mine_curv.append(np.any((found.curvature == 1) | (found.curvature == -1), axis=1))
        xs = np.sort(x)
        ys = y[np.argsort(x, kind="stable")]
        variance = np.full(n, found.noise_sd**2)
        slope, _, z, ess = dense_map(xs, ys, found.bandwidths, found.grid, LEVEL, variance)
        agree.append(float(np.mean(slope == found.slope)))
        spacing = float(found.grid[1] - found.grid[0])
        hm.append(
            [
                np.nanmax(np.abs(zr)) > hannig_marron(found.grid.size, spacing, h, LEVEL)
                for zr, h in zip(z, found.bandwidths, strict=True)
            ]
        )
        cm.append(
            [
                np.nanmax(np.abs(zr)) > marron_1999(n, er, LEVEL)
                for zr, er in zip(z, ess, strict=True)
            ]
        )
    for name, rows, target in (
        ("SiZer slope on pure noise: rows with a significant cell", mine_slope, "<= 0.07"),
        ("SiCon curvature on pure noise: rows with a significant cell", mine_curv, "<= 0.07"),
        ("  same slopes, Hannig-Marron row quantile", hm, ""),
        ("  same slopes, Chaudhuri-Marron 1999 row quantile", cm, ""),
    ):
        table = np.array(rows, dtype=float)
        value, se = mean_se(table.mean(axis=1))
        report.add(name, value, se, target, value <= 0.07 if target else None)
    value, se = mean_se(np.array(agree))
    report.add("SiZer cells equal to the dense NumPy map's (pure noise)", value, se, "", None)


def significant_maxima(row: np.ndarray, grid: np.ndarray) -> list[float]:
    """Where a row shows a significant maximum: increasing, then (not significant)*,
    then decreasing, with no sparse cell between; the middle of the gap."""
    found, last_up = [], None
    for j, c in enumerate(row.tolist()):
        if c == 1:
            last_up = j
        elif c == -1:
            if last_up is not None:
                found.append(0.5 * (grid[last_up] + grid[j]))
            last_up = None
        elif c == 2:
            last_up = None
    return found


def two_bumps(report: Report, reps: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    n, centres, width = 500, (0.3, 0.7), 0.04
    both_map, both_extrema = [], []
    for _ in range(reps):
        x = rng.uniform(0.0, 1.0, n)
        m = sum(3.0 * np.exp(-0.5 * ((x - c) / width) ** 2) for c in centres)
        y = m + rng.standard_normal(n)
        found = orvenna.sizer(x, y)
        places = [p for row in found.slope for p in significant_maxima(row, found.grid)]
        both_map.append(all(any(abs(p - c) < 0.1 for p in places) for c in centres))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kept = orvenna.KernelSmoother(x, y).extrema(significance=0.05).maxima
        both_extrema.append(all(np.any(np.abs(kept - c) < 0.1) for c in centres))
    value, se = rate(np.array(both_map))
    report.add(
        "two bumps of 3 sigma: both significant maxima in the SiZer map",
        value,
        se,
        ">= 0.95",
        value >= 0.95,
    )
    value, se = rate(np.array(both_extrema))
    report.add(
        "  both kept by extrema(significance=0.05), cross-validated bandwidth", value, se, "", None
    )


def extrema_on_noise(report: Report, reps: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    n = 500
    for label, bandwidth, count in (
        ("bandwidth 0.02", 0.02, reps),
        ("cross-validated bandwidth", "cv", reps // 4),
    ):
        none, spurious = [], []
        for _ in range(count):
            x = rng.uniform(0.0, 1.0, n)
            y = SIGMA * rng.standard_normal(n)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                smoother = orvenna.KernelSmoother(x, y, bandwidth)
            everything = smoother.extrema()
            kept = everything.take(everything.p_value <= 0.05)
            none.append(len(kept) == 0)
            spurious.append(len(everything))
        value, se = rate(np.array(none))
        report.add(
            f"extrema(significance=0.05) on pure noise, {label}: none kept "
            f"(of {np.mean(spurious):.0f} found)",
            value,
            se,
            ">= 0.90",
            value >= 0.90,
        )


# --- speed ---------------------------------------------------------------------------------


def speed(report: Report, rounds: int, seed: int) -> None:
    """The map against the dense NumPy map on 10^5 observations, rounds interleaved, and the
    map alone on 10^6 (AMD EPYC, AVX2, 2 cores, a machine shared with other work)."""
    rng = np.random.default_rng(seed)
    n = 100_000
    x = np.sort(rng.uniform(0.0, 1.0, n))
    y = np.sin(6 * x) + rng.standard_normal(n)
    mine_times, dense_times = [], []
    for _ in range(rounds):  # interleaved
        start = time.perf_counter()
        found = orvenna.sizer(x, y)
        mine_times.append(time.perf_counter() - start)
        variance = np.full(n, found.noise_sd**2)
        start = time.perf_counter()
        slope, curvature, _, _ = dense_map(x, y, found.bandwidths, found.grid, LEVEL, variance)
        dense_times.append(time.perf_counter() - start)
        print(f"  (round: orvenna.sizer {mine_times[-1]:.1f} s, dense {dense_times[-1]:.0f} s)")
    ratios = np.array(dense_times) / np.array(mine_times)
    report.add(
        "sizer 41 x 401, 10^5 observations: dense NumPy time / orvenna.sizer time",
        float(np.median(ratios)),
        float(np.ptp(ratios)) / 2,
        ">= 100",
        float(np.median(ratios)) >= 100,
    )
    report.add(
        "  orvenna.sizer seconds (median of rounds)",
        statistics.median(mine_times),
        float(np.ptp(mine_times)) / 2,
        "",
        None,
    )
    report.add(
        "  dense NumPy seconds (median of rounds)",
        statistics.median(dense_times),
        float(np.ptp(dense_times)) / 2,
        "",
        None,
    )
    report.add(
        "  cells equal (slope and curvature)",
        float(np.mean(np.concatenate([slope == found.slope, curvature == found.curvature]))),
        0.0,
        "",
        None,
    )
    n = 1_000_000
    x = np.sort(rng.uniform(0.0, 1.0, n))
    y = np.sin(6 * x) + rng.standard_normal(n)
    seconds = []
    for _ in range(rounds):
        start = time.perf_counter()
        orvenna.sizer(x, y)
        seconds.append(time.perf_counter() - start)
    report.add(
        "sizer 41 x 401, 10^6 observations: seconds (median of rounds)",
        statistics.median(seconds),
        float(np.ptp(seconds)) / 2,
        "<= 10",
        statistics.median(seconds) <= 10,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=20261217)
    parser.add_argument("--scale", type=float, default=1.0, help="replications multiplier")
    parser.add_argument("--skip-speed", action="store_true")
    parser.add_argument("--only", help="comma-separated sections to run (default: all)")
    parser.add_argument("--rounds", type=int, default=2, help="timed rounds of the map")
    args = parser.parse_args()
    chosen = None if args.only is None else set(args.only.split(","))

    def reps(count: int) -> int:
        return max(4, int(count * args.scale))

    print(f"machine: {machine()}")
    print(f"{'figure':<66} {'value':>10}    {'spread':<8} {'target':<12}")
    report = Report()
    started = time.perf_counter()
    sections = [
        (band_coverage, reps(1000)),
        (noise_level, reps(1000)),
        (heteroscedastic, reps(400)),
        (sizer_noise, reps(150)),
        (two_bumps, reps(100)),
        (extrema_on_noise, reps(400)),
    ]
    for offset, (section, count) in enumerate(sections):
        if chosen is not None and section.__name__ not in chosen:
            continue
        begun = time.perf_counter()
        section(report, count, args.seed + offset)
        print(f"  ({section.__name__}: {count} replications, {time.perf_counter() - begun:.0f} s)")
    if not args.skip_speed and (chosen is None or "speed" in chosen):
        speed(report, args.rounds, args.seed + len(sections))
    print(f"({time.perf_counter() - started:.0f} s)")
    out = HERE.parent / "build" / "bench" / "significance.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(
        json.dumps({"machine": machine(), "seed": args.seed, "figures": report.rows}, indent=1)
    )
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
