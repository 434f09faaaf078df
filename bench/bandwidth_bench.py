"""The bandwidth of each derivative order, measured by seeded simulations with known truth
(`make bench-bandwidth`, a few minutes).

1. m(x) = sin 2 pi x + a narrow bump, n = 1,000, sigma = 0.3, 20 replications: for each
   order nu = 0..3, the MISE of the local polynomial of degree nu + 1 (and of the
   smoother's Nadaraya-Watson derivative) at the best bandwidth by grid search with the
   truth (oracle), at the curve's cross-validated bandwidth reused (today's rule), at
   `bandwidth_for(nu)` of the default selection, and at the alternative the default rule
   was chosen against (the cross-validated bandwidth carried to order nu by the
   plug-in's ratio); the number of extrema with the default settings and no filters.
2. Evenly spaced cycles (as yearly sunspots), where the criterion would interpolate: the
   MISE of each order at the smallest bandwidth that smooths (the rule), at the same
   carried by the plug-in's ratio, and at the plug-in's own.
3. bandwidth="plugin" for m against R KernSmooth's dpill on mcycle (MASS), ethanol
   (lattice) and CO2 (R datasets), where Rscript and those packages are installed.
4. The plug-in on 10^6 observations against the cross-validation, timed alternately.

Every figure comes with its spread: a bootstrap standard error over the replications
(MISE ratios), the standard deviation (bandwidths) or the quartiles (counts). Writes
build/bench/bandwidth.json (untracked).
"""

import argparse
import json
import math
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import warnings

import numpy as np

import _orvenna
import orvenna
from orvenna._bandwidth import cross_validated, smallest_smoothing
from orvenna._data import prepare
from orvenna._engine import Smoothing
from orvenna._plugin import carried_bandwidth, local_polynomial, plugin_selection
from timing import interleaved, machine

HERE = pathlib.Path(__file__).resolve().parent
SEED = 20261217
BOOTSTRAP = 2000
ORDERS = range(4)
NAMES = ("m", "m'", "m''", "m'''")
# The smoothing every rule and estimate here takes: the package's defaults.
UNCHOSEN = Smoothing(math.nan, True, 5.0)


def ratio_with_spread(numerator, denominator, rng):
    """mean(numerator) / mean(denominator) over replications, with its bootstrap s.e."""
    numerator, denominator = np.asarray(numerator), np.asarray(denominator)
    picks = rng.integers(0, numerator.size, (BOOTSTRAP, numerator.size))
    resampled = numerator[picks].mean(axis=1) / denominator[picks].mean(axis=1)
    return float(numerator.mean() / denominator.mean()), float(resampled.std())


# --- 1. the sine with a bump ------------------------------------------------------------------

BUMP_AT, BUMP_WIDTH, BUMP_HEIGHT = 0.7, 0.03, 0.5


def bump_truth(x, order):
    """The order-th derivative of sin(2 pi x) + BUMP_HEIGHT phi((x - BUMP_AT) / BUMP_WIDTH)."""
    sine = (2 * np.pi) ** order * np.sin(2 * np.pi * x + order * np.pi / 2)
    u = (x - BUMP_AT) / BUMP_WIDTH
    hermite = [np.ones_like(u), u, u * u - 1, u**3 - 3 * u][
        order
    ]  # He_k, phi^(k) = (-1)^k He_k phi
    return sine + BUMP_HEIGHT * np.exp(-u * u / 2) * hermite * (-1.0 / BUMP_WIDTH) ** order


def true_extrema():
    x = np.linspace(0.0, 1.0, 2_000_001)
    slope = bump_truth(x, 1)
    return int(np.count_nonzero(np.sign(slope[1:]) != np.sign(slope[:-1])))


def estimate(obs, bw, order, estimator, at):
    if estimator == "local polynomial":
        w = np.ones_like(obs.x)
        return local_polynomial(at, obs.x, obs.y, w, UNCHOSEN.at(bw), order + 1)[:, order]
    return np.asarray(_orvenna.gauss_kde_eval(at, obs.x, obs.y, bw, order, True, 5.0))


def sign_changes(values):
    v = values[~np.isnan(values)]
    return int(np.count_nonzero(np.sign(v[1:]) != np.sign(v[:-1])))


def bump_simulation(reps, n, sigma, rng):
    at = np.linspace(0.05, 0.95, 361)  # the interior, as the plug-in's functional
    candidates = np.geomspace(0.004, 0.2, 41)
    estimators = ("local polynomial", "Nadaraya-Watson")
    rules = ("reused", "default", "carried")
    ise = {(e, k): np.zeros((reps, candidates.size)) for e in estimators for k in ORDERS}
    chosen_ise = {(e, k, r): np.zeros(reps) for e in estimators for k in ORDERS for r in rules}
    chosen_bw = {(k, r): np.zeros(reps) for k in ORDERS for r in rules}
    counts = {"default": [], "reused": [], "local polynomial at bandwidth_for(1)": []}
    warned = 0
    for rep in range(reps):
        x = rng.uniform(0.0, 1.0, n)
        y = bump_truth(x, 0) + sigma * rng.standard_normal(n)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", orvenna.BandwidthWarning)
            smoother = orvenna.KernelSmoother(x, y)
        warned += bool(caught)
        obs = prepare(x, y, "raise")
        plugin = smoother.selection.plugin
        h_cv = smoother.bandwidth
        for k in ORDERS:
            bws = {
                "reused": h_cv,
                "default": smoother.bandwidth_for(k),
                "carried": carried_bandwidth(h_cv, plugin, k),
            }
            truth = bump_truth(at, k)
            for e in estimators:
                for j, h in enumerate(candidates):
                    ise[e, k][rep, j] = np.mean((estimate(obs, h, k, e, at) - truth) ** 2)
                for r, h in bws.items():
                    chosen_ise[e, k, r][rep] = np.mean((estimate(obs, h, k, e, at) - truth) ** 2)
            for r, h in bws.items():
                chosen_bw[k, r][rep] = h
        counts["default"].append(len(smoother.extrema()))
        counts["reused"].append(len(orvenna.KernelSmoother(x, y, h_cv).extrema()))
        h1 = smoother.bandwidth_for(1)
        grid = np.linspace(obs.x[0], obs.x[-1], math.ceil(4 * (obs.x[-1] - obs.x[0]) / h1) + 1)
        counts["local polynomial at bandwidth_for(1)"].append(
            sign_changes(estimate(obs, h1, 1, "local polynomial", grid))
        )
    results = {"replications": reps, "n": n, "sigma": sigma, "warned": warned, "orders": {}}
    for k in ORDERS:
        entry = {}
        for e in estimators:
            mise = ise[e, k].mean(axis=0)
            best = int(np.argmin(mise))
            oracle_ise = ise[e, k][:, best]
            entry[e] = {
                "oracle bandwidth": float(candidates[best]),
                "oracle MISE": float(mise[best]),
                **{
                    f"{r} / oracle": ratio_with_spread(chosen_ise[e, k, r], oracle_ise, rng)
                    for r in rules
                },
                "default / reused": ratio_with_spread(
                    chosen_ise[e, k, "default"], chosen_ise[e, k, "reused"], rng
                ),
            }
        entry["bandwidths"] = {
            r: (float(chosen_bw[k, r].mean()), float(chosen_bw[k, r].std())) for r in rules
        }
        results["orders"][NAMES[k]] = entry
    truth = true_extrema()
    results["extrema"] = {"true": truth}
    for name, values in counts.items():
        q1, median, q3 = np.percentile(values, [25, 50, 75])
        results["extrema"][name] = {"median": float(median), "quartiles": [float(q1), float(q3)]}
    return results


def print_bump(results):
    print(
        f"\n1. sin 2 pi x + {BUMP_HEIGHT} phi((x - {BUMP_AT}) / {BUMP_WIDTH}), "
        f"n = {results['n']}, sigma = {results['sigma']}, {results['replications']} replications, "
        f"ISE over [0.05, 0.95] ({results['warned']} selections warned)"
    )
    print("   bandwidths (mean, s.d. over replications; oracle by grid search with the truth)")
    print(
        f"   {'order':<6} {'oracle LP':>10} {'oracle NW':>10} {'reused':>16} {'default':>16} "
        f"{'carried':>16}"
    )
    for name, entry in results["orders"].items():
        bws = entry["bandwidths"]
        cells = "".join(
            f" {bws[r][0]:>9.4f} ±{bws[r][1]:.4f}" for r in ("reused", "default", "carried")
        )
        print(
            f"   {name:<6} {entry['local polynomial']['oracle bandwidth']:>10.4f} "
            f"{entry['Nadaraya-Watson']['oracle bandwidth']:>10.4f}{cells}"
        )
    for e in ("local polynomial", "Nadaraya-Watson"):
        print(
            f"   MISE ratios, {e} of degree order + 1"
            if e == "local polynomial"
            else f"   MISE ratios, {e} derivatives (the smoother today)"
        )
        heads = ("default/oracle", "default/reused", "reused/oracle", "carried/oracle")
        print(f"   {'order':<6}" + "".join(f" {h:>18}" for h in heads))
        for name, entry in results["orders"].items():
            cell = entry[e]
            row = [
                cell["default / oracle"],
                cell["default / reused"],
                cell["reused / oracle"],
                cell["carried / oracle"],
            ]
            print(f"   {name:<6}" + "".join(f" {v:>10.3f} ± {s:.3f}" for v, s in row))
    ext = results["extrema"]
    print(f"   extrema, no filters (true number {ext['true']}): median [quartiles]")
    for name in ("default", "reused", "local polynomial at bandwidth_for(1)"):
        print(f"     {name:<38} {ext[name]['median']:>5g}  {ext[name]['quartiles']}")


# --- 2. evenly spaced cycles ------------------------------------------------------------------

CYCLES = ((11.0, 8.0), (11.0, 20.0), (25.0, 8.0))


def cycles_truth(x, order, period):
    w = 2 * np.pi / period
    return w**order * 50.0 * np.sin(w * x + order * np.pi / 2)


def cycles_simulation(reps, rng):
    x = np.arange(300.0)
    at = np.linspace(5.0, 295.0, 2000)
    candidates = np.geomspace(0.7, 12.0, 31)
    out = []
    for period, noise in CYCLES:
        flagged = 0
        ise = {k: np.zeros((reps, candidates.size)) for k in (1, 2)}
        rules = {k: {"smallest": [], "carried": [], "plug-in": []} for k in (1, 2)}
        for _ in range(reps):
            y = cycles_truth(x, 0, period) + noise * rng.standard_normal(x.size)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", orvenna.BandwidthWarning)
                smoother = orvenna.KernelSmoother(x, y)
            if not smoother.selection.fallback:
                continue  # the rule measured applies only where the criterion is replaced
            flagged += 1
            obs = prepare(x, y, "raise")
            h0 = smallest_smoothing(obs, UNCHOSEN, 0.2)
            plugin = smoother.selection.plugin
            for k in (1, 2):
                truth = cycles_truth(at, k, period)

                def error(h):
                    return np.mean((estimate(obs, h, k, "Nadaraya-Watson", at) - truth) ** 2)

                ise[k][flagged - 1] = [error(h) for h in candidates]
                for rule, h in (
                    ("smallest", h0),
                    ("carried", carried_bandwidth(h0, plugin, k)),
                    ("plug-in", plugin.bandwidth_for(k)),
                ):
                    rules[k][rule].append(error(h))
        entry = {"period": period, "noise": noise, "flagged": flagged, "replications": reps}
        for k in (1, 2):
            if not flagged:
                break
            mise = ise[k][:flagged].mean(axis=0)
            best = int(np.argmin(mise))
            entry[NAMES[k]] = {
                "oracle bandwidth": float(candidates[best]),
                **{
                    f"{rule} / oracle": ratio_with_spread(v, ise[k][:flagged, best], rng)
                    for rule, v in rules[k].items()
                },
            }
        out.append(entry)
    return out


def print_cycles(results):
    print(
        "\n2. 50 sin(2 pi t / period) + noise, t = 0..299 (as yearly sunspots), "
        "Nadaraya-Watson, ISE over [5, 295]"
    )
    for entry in results:
        print(
            f"   period {entry['period']:g}, noise {entry['noise']:g}: cross-validation replaced "
            f"in {entry['flagged']} of {entry['replications']} (the ratios over those)"
        )
        for name in ("m'", "m''") if entry["flagged"] else ():
            cell = entry[name]
            parts = "  ".join(
                f"{rule}/oracle {value:.3g} ± {spread:.2g}"
                for rule in ("smallest", "carried", "plug-in")
                for value, spread in [cell[rule + " / oracle"]]
            )
            print(f"     {name:<4} oracle h {cell['oracle bandwidth']:.3g}:  {parts}")


# --- 3. against KernSmooth's dpill --------------------------------------------------------------

R_DATA = """
suppressMessages({library(KernSmooth); library(MASS); library(lattice)})
sets <- list(mcycle = cbind(mcycle$times, mcycle$accel), ethanol = cbind(ethanol$E, ethanol$NOx),
             co2 = cbind(as.numeric(time(co2)), as.numeric(co2)))
for (name in names(sets)) {
  d <- sets[[name]]
  write.csv(data.frame(x = d[, 1], y = d[, 2]), file.path(Sys.getenv("OUT"), paste0(name, ".csv")),
            row.names = FALSE)
  cat(name, format(dpill(d[, 1], d[, 2]), digits = 15), "\\n")
}
"""


def against_dpill():
    if shutil.which("Rscript") is None:
        return {"skipped": "Rscript not found"}
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(
            ["Rscript", "-e", R_DATA],
            capture_output=True,
            text=True,
            env={**__import__("os").environ, "OUT": folder},
            timeout=120,
        )
        if done.returncode != 0:
            return {"skipped": done.stderr.strip().splitlines()[-1]}
        results = {}
        for line in done.stdout.splitlines():
            name, value = line.split()
            data = np.loadtxt(pathlib.Path(folder, f"{name}.csv"), delimiter=",", skiprows=1)
            ours = orvenna.KernelSmoother(data[:, 0], data[:, 1], "plugin").bandwidth
            results[name] = {"n": int(data.shape[0]), "dpill": float(value), "plugin": ours}
        return results


def print_dpill(results):
    print("\n3. bandwidth='plugin' for m against R KernSmooth dpill (binned, 401 points)")
    if "skipped" in results:
        print(f"   skipped: {results['skipped']}")
        return
    for name, r in results.items():
        print(
            f"   {name:<8} n = {r['n']:<4} dpill {r['dpill']:.6g}  plugin {r['plugin']:.6g}  "
            f"ratio {r['plugin'] / r['dpill']:.4f}"
        )


# --- 4. time on 10^6 observations -----------------------------------------------------------------


def timing(n, rounds, rng):
    x = rng.uniform(0.0, 1.0, n)
    obs = prepare(x, bump_truth(x, 0) + 0.3 * rng.standard_normal(n), "raise")

    def cross_validation():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", orvenna.BandwidthWarning)
            cross_validated(obs, UNCHOSEN)

    runs = interleaved(
        {
            "cross-validation": cross_validation,
            "plug-in": lambda: plugin_selection(obs.x, obs.y, UNCHOSEN),
        },
        rounds,
    )
    ratios = [p / c for p, c in zip(runs["plug-in"], runs["cross-validation"], strict=True)]
    return {"n": n, "seconds": runs, "plug-in / cross-validation": ratios}


def print_timing(results):
    cv, pi = results["seconds"]["cross-validation"], results["seconds"]["plug-in"]
    ratios = results["plug-in / cross-validation"]
    print(f"\n4. time on {results['n']:,} observations, {len(cv)} interleaved rounds")
    print(f"   cross-validation {statistics.median(cv):.1f} s (range {min(cv):.1f}-{max(cv):.1f})")
    print(f"   plug-in          {statistics.median(pi):.1f} s (range {min(pi):.1f}-{max(pi):.1f})")
    print(
        f"   plug-in / cross-validation: median {statistics.median(ratios):.2f}, "
        f"range {min(ratios):.2f}-{max(ratios):.2f} (target <= 1)"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replications", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=2, help="timing rounds on 10^6")
    parser.add_argument("--big", type=int, default=1_000_000)
    parser.add_argument("--skip-timing", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(SEED)
    print(f"bench-bandwidth on {machine()}, seed {SEED}")
    results = {"machine": machine(), "seed": SEED}
    results["bump"] = bump_simulation(args.replications, 1000, 0.3, rng)
    print_bump(results["bump"])
    results["cycles"] = cycles_simulation(args.replications, rng)
    print_cycles(results["cycles"])
    results["dpill"] = against_dpill()
    print_dpill(results["dpill"])
    if not args.skip_timing:
        results["timing"] = timing(args.big, args.rounds, rng)
        print_timing(results["timing"])
    out = HERE.parent / "build" / "bench" / "bandwidth.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=1))
    print(f"\nwrote {out}")


if __name__ == "__main__":
    main()
