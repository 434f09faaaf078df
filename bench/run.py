"""The benchmark behind `make bench`.

Every figure is a ratio against a baseline measured in the same run: the two
sides are timed alternately, several times, and the median of each is used.
Prints one table and writes results.json and scaling.png into the directory
given by --out (build/bench by default), outside the tracked files.
"""

import argparse
import json
import math
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import textwrap
import timeit

import numpy as np

import _orvenna

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from figures import FIGURES, met  # noqa: E402 - beside this file
from support import reference  # noqa: E402 - the tests' reference model, found above
from timing import cores, interleaved_medians, processor, timed  # noqa: E402

SQRT_2PI = 2.5066282746310007
REPS = 5


def smooth_signal(n_obs, span, seed):
    rng = np.random.default_rng(seed)
    x_obs = np.sort(rng.uniform(0.0, span, n_obs))
    y_obs = np.sin(2.0 * x_obs) + rng.normal(0.0, 0.2, n_obs)
    return x_obs, y_obs


def write_native_data(path, x_obs, y_obs, x, bw):
    head = np.array([len(x_obs), len(x), bw], dtype="<f8")
    np.concatenate([head, x_obs, y_obs, x]).astype("<f8").tofile(path)


def run_native(native, figure, data_path, reps):
    out = subprocess.run(
        [native, figure, str(data_path), str(reps)], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


# --- floor: the grid evaluators against a bare loop of exp ------------------


def floor_figures(native, workdir):
    x_obs, y_obs = smooth_signal(2000, 10.0, seed=7)
    x = np.linspace(0.0, 10.0, 20000)
    path = workdir / "floor.bin"
    write_native_data(path, x_obs, y_obs, x, 0.5)
    r = run_native(native, "floor", path, 2 * REPS - 1)
    return {
        "floor_all": r["all_ns_per_pair"] / r["exp_ns"],
        "floor_d1": r["d1_ns_per_pair"] / r["exp_ns"],
        "floor_all_straightforward": r["reference_all_ns_per_pair"] / r["exp_ns"],
        "floor_detail": r,
    }


# --- windows: groups whose lanes' windows differ, against shared ones --------


def window_figures(native, workdir):
    # 20,000 observations and 20,000 points over [0, 100]: with truncation, the
    # lanes of a group have windows of about 1,000 (bandwidth 0.5) or 200
    # (bandwidth 0.1) observations, each a few observations from the next.
    x_obs, y_obs = smooth_signal(20000, 100.0, seed=13)
    x = np.linspace(0.0, 100.0, 20000)
    detail = {}
    for name, bw in (("window_1000", 0.5), ("window_200", 0.1)):
        path = workdir / f"{name}.bin"
        write_native_data(path, x_obs, y_obs, x, bw)
        detail[name] = run_native(native, "windows", path, 2 * REPS - 1)
    return {
        "windows": max(r["ratio"] for r in detail.values()),
        "windows_detail": detail,
    }


# --- local polynomials: the four orders of "auto" against the NW pass --------


def local_poly_figures(native, workdir):
    # 10^5 observations and 10^5 points, windows of about 2,000 observations.
    x_obs, y_obs = smooth_signal(100_000, 100.0, seed=11)
    x = np.linspace(0.0, 100.0, 100_000)
    path = workdir / "local_poly.bin"
    write_native_data(path, x_obs, y_obs, x, 0.2)
    r = run_native(native, "local_poly", path, REPS)
    return {"local_poly_auto": r["auto_over_nw"], "local_poly_detail": r}


# --- NumPy: the same four outputs the way a NumPy user computes them ---------


def numpy_all_eval(x, x_obs, y_obs, bw):
    h2 = bw * bw
    h4 = h2 * h2
    h6 = h4 * h2
    r2, r4, r6 = 1.0 / h2, 1.0 / h4, 1.0 / h6
    c = 1.0 / (bw * SQRT_2PI)
    rows = max(1, (64 << 20) // (8 * len(x_obs)))  # dense offsets of at most 64 MB
    ones = np.ones_like(y_obs)
    out = np.empty((len(x), 4))
    for s in range(0, len(x), rows):
        u = x[s : s + rows, None] - x_obs[None, :]
        uu = u * u
        k0 = c * np.exp(((-0.5 * u) * u) * r2)
        k1 = ((-u) * r2) * k0
        k2 = (r4 * uu - r2) * k0
        k3 = (((3.0 * h2 - uu) * u) * r6) * k0
        a0, a1, a2, a3 = (k @ y_obs for k in (k0, k1, k2, k3))
        b0, b1, b2, b3 = (k @ ones for k in (k0, k1, k2, k3))
        b0_2 = b0 * b0
        b0_3 = b0 * b0_2
        b0_4 = b0 * b0_3
        six_b1 = 6.0 * b1
        block = out[s : s + rows]
        block[:, 0] = a0 / b0
        block[:, 1] = (b0 * a1 - b1 * a0) / b0_2
        block[:, 2] = ((a2 / b0 - (b2 * a0) / b0_2) - ((a1 + a1) * b1) / b0_2) + (
            ((a0 + a0) * b1) * b1
        ) / b0_3
        p = (a1 * 3.0) * (((b1 + b1) * b1) / b0_3 - b2 / b0_2) + (
            a3 / b0 - ((a2 * 3.0) * b1) / b0_2
        )
        q = ((-b3) / b0_2 + (b2 * six_b1) / b0_3) - ((six_b1 * b1) * b1) / b0_4
        block[:, 3] = p + q * a0
    return out


def numpy_figures():
    x_obs, y_obs = smooth_signal(2000, 10.0, seed=7)
    x = np.linspace(0.0, 10.0, 20000)
    t = interleaved_medians(
        {
            "numpy": lambda: numpy_all_eval(x, x_obs, y_obs, 0.5),
            "module": lambda: _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, 0.5, False),
        },
        REPS,
    )
    agree = np.nanmax(
        np.abs(
            numpy_all_eval(x, x_obs, y_obs, 0.5)[:, 0]
            - _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, 0.5, False)[:, 0]
        )
    )
    return {
        "vs_numpy": t["numpy"] / t["module"],
        "numpy_detail": {
            "numpy_s": t["numpy"],
            "module_s": t["module"],
            "max_value_difference": agree,
            "blas": blas_description(),
        },
    }


def blas_description():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "unknown"
    return [
        {k: i.get(k) for k in ("internal_api", "num_threads", "architecture")}
        for i in threadpool_info()
    ]


# --- statsmodels KernelReg ------------------------------------------------------


def statsmodels_figures():
    from statsmodels.nonparametric.kernel_regression import KernelReg

    out = {}
    cases = {
        # (observations, span, bandwidth, points, truncation)
        "off": (2000, 10.0, 0.5, 1000, False),
        "on": (20000, 100.0, 0.5, 500, True),  # 200 bandwidths
    }
    for name, (n_obs, span, bw, n_points, truncate) in cases.items():
        x_obs, y_obs = smooth_signal(n_obs, span, seed=11)
        points = np.linspace(0.0, span, n_points)
        # The bandwidth is given, so the generator (for bandwidth search) goes
        # unused; passing one spares the warning about its default.
        model = KernelReg(
            y_obs, x_obs, var_type="c", reg_type="lc", bw=[bw], rng=np.random.default_rng(0)
        )
        t = interleaved_medians(
            {
                "statsmodels": lambda: model.fit(points),
                "module": lambda: _orvenna.gauss_kde_all_eval(points, x_obs, y_obs, bw, truncate),
            },
            REPS,
        )
        mean, _ = model.fit(points)
        ours = _orvenna.gauss_kde_all_eval(points, x_obs, y_obs, bw, truncate)
        out[name] = {
            "ratio": t["statsmodels"] / t["module"],
            "statsmodels_s": t["statsmodels"],
            "module_s": t["module"],
            "max_value_difference": float(np.max(np.abs(mean - ours[:, 0]))),
        }
    return {
        "vs_statsmodels_off": out["off"]["ratio"],
        "vs_statsmodels_truncated": out["on"]["ratio"],
        "statsmodels_detail": out,
    }


# --- call overhead ----------------------------------------------------------------


def call_overhead_figures():
    x_obs = np.array([0.0, 1.0, 2.0])
    y_obs = np.array([1.0, 3.0, 2.0])
    grid, no_bracket = np.array([0.2, 0.8]), np.array([1.0, 2.0])
    points = np.array([0.5, 1.0, 1.5])
    m, interp = _orvenna, np.interp
    number = 100000
    calls = {
        "kde_deriv_scalar": lambda: m.kde_deriv_scalar(1.5, x_obs, y_obs, 1.0, 1, False, 5.0),
        "find_roots_on_grid": lambda: m.find_roots_on_grid(
            grid, no_bracket, x_obs, y_obs, 1.0, 0.0, 1e-10, 50, False, 5.0
        ),
        "gauss_kde_eval": lambda: m.gauss_kde_eval(points, x_obs, y_obs, 1.0, 1),
        "numpy.interp": lambda: interp(1.5, x_obs, y_obs),
    }
    t = interleaved_medians(
        {
            name: lambda call=call: timeit.timeit(call, number=number)
            for name, call in calls.items()
        },
        REPS,
    )
    return {
        "call_overhead": t["kde_deriv_scalar"] / t["numpy.interp"],
        "call_overhead_roots": t["find_roots_on_grid"] / t["numpy.interp"],
        "call_overhead_grid": t["gauss_kde_eval"] / t["numpy.interp"],
        "call_detail": {f"{name}_ns": seconds / number * 1e9 for name, seconds in t.items()},
    }


# --- search overhead -------------------------------------------------------------


def count_point_evaluations(x, d1_grid, x_obs, y_obs, bw, tol, max_iter, cutoff):
    """Point evaluations that find_extrema_from_grid makes, and the roots it
    classifies, both counted on the reference model (whose search makes the
    same evaluations, bit for bit)."""
    before = reference.point_evaluations
    found = reference.find_extrema_from_grid(
        x, d1_grid, x_obs, y_obs, bw, tol, max_iter, True, cutoff
    )
    roots = sum(1 for held in found.values() for r in held if not math.isnan(r))
    return reference.point_evaluations - before, roots


def search_figures(native, workdir):
    x_obs, y_obs = smooth_signal(5000, 100.0, seed=5)
    bw, tol, max_iter, cutoff = 0.2, 1e-10, 60, 5.0
    x = np.linspace(0.0, 100.0, 4000)
    d1_grid = _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 1, True, cutoff)
    evals, n_roots = count_point_evaluations(x, d1_grid, x_obs, y_obs, bw, tol, max_iter, cutoff)
    found = _orvenna.find_extrema_from_grid(
        x, d1_grid, x_obs, y_obs, bw, tol, max_iter, True, cutoff
    )
    held = sum(int(np.count_nonzero(~np.isnan(v))) for v in found.values())
    path = workdir / "search.bin"
    write_native_data(path, x_obs, y_obs, x, bw)
    search, point, point_libm, point_ref = [], [], [], []
    calls = 20  # one call takes about a millisecond: time a run of them, as the native side does

    def searches():
        for _ in range(calls):
            _orvenna.find_extrema_from_grid(
                x, d1_grid, x_obs, y_obs, bw, tol, max_iter, True, cutoff
            )

    for _ in range(REPS):
        search.append(timed(searches).seconds / calls)
        native_point = run_native(native, "point", path, 1)
        point.append(native_point["eval_point_ns"] * 1e-9)
        point_libm.append(native_point["libm_eval_point_ns"] * 1e-9)
        point_ref.append(native_point["reference_eval_point_ns"] * 1e-9)
    t_search, t_point = statistics.median(search), statistics.median(point)
    return {
        "search_overhead": t_search / (evals * t_point),
        "eval_point_speedup": statistics.median(point_libm) / t_point,
        "search_detail": {
            "evaluations": evals,
            "roots": n_roots,
            "roots_returned": held,
            "search_s": t_search,
            "native_eval_point_ns": t_point * 1e9,
            "native_reference_eval_point_ns": statistics.median(point_ref) * 1e9,
            "native_libm_eval_point_ns": statistics.median(point_libm) * 1e9,
            "exp": native_point["exp"],
        },
    }


# --- memory ------------------------------------------------------------------------

MEMORY_PROBE = textwrap.dedent("""
    import json, numpy as np, _orvenna
    def hwm():
        for line in open('/proc/self/status'):
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) * 1024
    rng = np.random.default_rng(3)
    x_obs = np.sort(rng.uniform(0.0, 10.0, 2000)); y_obs = np.sin(x_obs)
    x = np.linspace(0.0, 10.0, 10**6)
    _orvenna.gauss_kde_all_eval(x[:10], x_obs, y_obs, 0.05)
    before = hwm()
    r = _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, 0.05)
    print(json.dumps({"added": hwm() - before, "result": r.nbytes}))
""")


def memory_figures():
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE], check=True, capture_output=True, text=True
    )
    r = json.loads(out.stdout)
    return {"memory": r["added"] / r["result"], "memory_detail": r}


# --- scaling plot ----------------------------------------------------------------


def scaling(path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n_points = 2000
    windows = [10, 30, 100, 300, 1000, 3000, 10000]
    by_window, by_window_numpy = [], []
    for n_obs in windows:
        x_obs, y_obs = smooth_signal(n_obs, 10.0, seed=1)
        x = np.linspace(0.0, 10.0, n_points)
        t = interleaved_medians(
            {
                "module": lambda: _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, 0.5, False),
                "numpy": lambda: numpy_all_eval(x, x_obs, y_obs, 0.5),
            },
            3,
        )
        by_window.append(t["module"] / n_points)
        by_window_numpy.append(t["numpy"] / n_points)
    counts = [10**3, 10**4, 10**5, 10**6]
    by_count = []
    for n_obs in counts:
        x_obs, y_obs = smooth_signal(n_obs, 10.0, seed=2)
        bw = 10.0 * 10.0 / n_obs  # about 100 observations in each window
        x = np.linspace(0.0, 10.0, n_points)
        t = interleaved_medians(
            {"module": lambda: _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, True)}, 3
        )
        by_count.append(t["module"] / n_points)

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    left.loglog(windows, by_window, "o-", label="gauss_kde_all_eval")
    left.loglog(windows, by_window_numpy, "s--", label="NumPy")
    left.set(
        xlabel="observations in the window (truncation off)",
        ylabel="seconds per point",
        title="Time per point against window size",
    )
    left.legend()
    right.loglog(counts, by_count, "o-", label="gauss_kde_all_eval, about 100 per window")
    right.set(
        xlabel="number of observations (truncation on)",
        ylabel="seconds per point",
        title="Time per point against observations",
    )
    right.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return {
        "window_sizes": windows,
        "seconds_per_point_by_window": by_window,
        "numpy_seconds_per_point_by_window": by_window_numpy,
        "observation_counts": counts,
        "seconds_per_point_by_count": by_count,
    }


# --- the table ------------------------------------------------------------------------


def table(results):
    lines = [f"{'figure':40} {'compared':38} {'value':>8} {'target':>8}  met"]
    for figure in FIGURES:
        value = results[figure.key]
        if figure.target is None:
            tgt, shown = "-", "-"
        else:
            tgt = f"{'<=' if figure.smaller else '>='}{figure.target:g}"
            shown = "yes" if met(figure, value) else "NO"
        lines.append(f"{figure.name:40} {figure.compared:38} {value:8.3f} {tgt:>8}  {shown}")
    return "\n".join(lines)


def machine():
    """What the figures were measured on, for the README's line above its table."""
    return {
        "processor": processor(),
        "cores": cores(),
        "glibc": platform.libc_ver()[1] or "none",
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--native", required=True, help="path of the native_bench program")
    parser.add_argument(
        "--out",
        type=pathlib.Path,
        default=HERE.parent / "build" / "bench",
        help="directory for results.json and scaling.png",
    )
    args = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        for step in (
            lambda: floor_figures(args.native, workdir),
            lambda: window_figures(args.native, workdir),
            lambda: local_poly_figures(args.native, workdir),
            numpy_figures,
            statsmodels_figures,
            call_overhead_figures,
            lambda: search_figures(args.native, workdir),
            memory_figures,
        ):
            results.update(step())
    args.out.mkdir(parents=True, exist_ok=True)
    results["scaling"] = scaling(args.out / "scaling.png")
    results["machine"] = machine()
    (args.out / "results.json").write_text(json.dumps(results, indent=2, default=float) + "\n")
    print(table(results))
    floor = results["floor_detail"]
    print(f"exp in use: {floor['exp']} (lane target {floor['lanes']})")
    print(f"details: {args.out / 'results.json'}; plot: {args.out / 'scaling.png'}")


if __name__ == "__main__":
    main()
