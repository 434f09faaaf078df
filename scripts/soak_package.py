"""Soak of the package's main paths: memory and file descriptors must not grow.

Runs ITERATIONS rounds (10^4 by default, or the first argument), each one a smoother
built from random observations (ties, missing values, dates, and hostile inputs that
must raise), its searches (extrema with their p-values, crossings, the curve, the gaps),
its noise level and a band, and one run of the orvenna program in this process
(cli.main) on a random file, good or hostile, with its outputs; one round in 200 draws
the picture (with the band), one in 50 a SiZer map. After a warm-up of a tenth of the rounds it
records the resident memory and the open file descriptors, checks them every tenth, and
fails (exit status 1) if the memory grew by more than MEMORY_SLACK or a descriptor stayed
open. Prints the figures and the time taken.
"""

from __future__ import annotations

import contextlib
import gc
import io
import math
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import orvenna
from orvenna import cli

MEMORY_SLACK = 16 * 2**20  # bytes of growth allowed after the warm-up (allocator noise)
PICTURE_EVERY = 200
SIZER_EVERY = 50


def resident() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def observations(rng: np.random.Generator) -> tuple[object, np.ndarray, dict[str, object]]:
    """Random observations: sometimes tied, holed, or dates."""
    n = int(rng.integers(5, 300))
    x = rng.uniform(0.0, 10.0, n)
    if rng.random() < 0.3:
        x = np.round(x, 1)  # ties
    y = np.sin(x) + 0.3 * rng.standard_normal(n)
    options: dict[str, object] = {}
    if rng.random() < 0.2:
        y[rng.integers(0, n, 3)] = np.nan
        options["nan_policy"] = "omit"
    if rng.random() < 0.2:
        days = np.datetime64("2020-01-01") + (x * 100).astype("timedelta64[D]")
        return days, y, options
    return x, y, options


HOSTILE = [
    lambda: orvenna.KernelSmoother(["a", "b"], [1, 2]),
    lambda: orvenna.KernelSmoother([1.0, 2.0, math.inf], [1, 2, 3], 1.0),
    lambda: orvenna.KernelSmoother([1.0, 2.0, 3.0], [1, 2], 1.0),
    lambda: orvenna.KernelSmoother([1.0, 2.0, 3.0], [1, 2, 3], -1.0),
    lambda: orvenna.KernelSmoother([1.0, 2.0, 3.0], [1, 2, 3], np.timedelta64(1, "D")),
    lambda: orvenna.KernelSmoother([2.0, 2.0, 2.0], [1, 2, 3]),
    lambda: orvenna.KernelSmoother([0.0, 1.0, 2.0, 3.0], [0, 1, 0, 1], 1e-6).extrema(400),
]


def smoother_round(rng: np.random.Generator, i: int) -> None:
    x, y, options = observations(rng)
    bandwidth: object = "cv" if i % 10 == 0 else float(rng.uniform(0.1, 1.0))
    if not isinstance(bandwidth, str) and isinstance(x, np.ndarray) and x.dtype.kind == "M":
        bandwidth = np.timedelta64(int(bandwidth * 100), "D")
    try:
        smoother = orvenna.KernelSmoother(x, y, bandwidth, **options)  # type: ignore[arg-type]
    except ValueError:
        return  # too few distinct values left, say
    smoother.curve(200).to_pandas()
    smoother.gaps()
    try:
        found = smoother.extrema(min_prominence=0.1 if i % 2 else None)
        str(found)
        list(found)
        smoother.crossings(0.5)
        smoother.extrema(significance=0.05)
        smoother.noise_sd()
        smoother.confidence_band(smoother.grid(50), simultaneous=bool(i % 2))
        if i % SIZER_EVERY == 0 and not (isinstance(x, np.ndarray) and x.dtype.kind == "M"):
            orvenna.sizer(x, y, bandwidths=[0.2, 0.5, 2.0], grid=101, **options)
    except (RuntimeError, ValueError):
        # Their documented refusals on such data: a curve undefined on the grid, m'' at a
        # root, too few observations left for a noise level.
        pass
    try:
        HOSTILE[i % len(HOSTILE)]()
    except (TypeError, ValueError):
        pass
    else:
        raise AssertionError(f"hostile input {i % len(HOSTILE)} was accepted")


def data_file(rng: np.random.Generator, folder: Path, i: int) -> tuple[Path, list[str]]:
    """A random file for the program and the options to read it with."""
    n = int(rng.integers(3, 400))
    x = rng.uniform(0.0, 10.0, n)
    y = np.cos(x) + 0.2 * rng.standard_normal(n)
    rows = [f"{a!r},{b!r}" for a, b in zip(x.tolist(), y.tolist(), strict=True)]
    kind = i % 8
    options = ["--bw", "cv" if i % 10 == 0 else "0.4"]
    if kind == 1:  # missing values, left out
        rows[int(rng.integers(0, n))] = f"{float(x[0])!r},"
        options += ["--nan-policy", "omit"]
    elif kind == 2:  # a ragged row
        rows.insert(int(rng.integers(0, n)), "1,2,3")
    elif kind == 3:  # a word
        rows[int(rng.integers(0, n))] = "1,two"
    elif kind == 4:  # dates
        days = np.datetime64("2021-01-01") + (x * 30).astype("timedelta64[D]")
        rows = [f"{d},{b!r}" for d, b in zip(days, y.tolist(), strict=True)]
        options = ["--bw", "20d"]
    elif kind == 5:  # binary garbage
        path = folder / "data.csv"
        path.write_bytes(rng.integers(0, 256, 2000, dtype=np.uint8).tobytes())
        return path, options
    header = "\ufeffx,y" if kind == 6 else "x,y"
    path = folder / "data.csv"
    path.write_text("\n".join([header, *rows]) + "\n")
    return path, options


def program_round(rng: np.random.Generator, folder: Path, i: int) -> int:
    path, options = data_file(rng, folder, i)
    outputs = ["--curve", str(folder / "curve.csv"), "--output", str(folder / "table.txt")]
    if i % PICTURE_EVERY == 0:
        outputs += ["--plot", str(folder / "picture.png"), "--band"]
    else:
        outputs += ["--no-plot"]
    if i % 16 == 7:
        outputs += ["--curve", str(folder)]  # a folder: refused before the work
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
        try:
            return cli.main(["--input", str(path), *options, *outputs])
        except SystemExit as done:  # argparse's own errors
            return int(done.code or 0)


def main() -> int:
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    warm_up = max(iterations // 10, 1)
    rng = np.random.default_rng(2026)
    failures = 0
    start = time.perf_counter()
    base_memory = base_descriptors = 0
    checkpoints: list[tuple[int, int, int]] = []
    with tempfile.TemporaryDirectory() as scratch, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        folder = Path(scratch)
        for i in range(iterations):
            smoother_round(rng, i)
            failures += program_round(rng, folder, i) != 0
            if i + 1 == warm_up:
                gc.collect()
                base_memory, base_descriptors = resident(), descriptors()
            if i + 1 >= warm_up and (i + 1) % warm_up == 0:
                gc.collect()
                checkpoints.append((i + 1, resident(), descriptors()))
    seconds = time.perf_counter() - start
    print(
        f"{iterations} rounds (a smoother, its searches, a hostile input and a program run "
        f"each; {failures} runs failed as they should) in {seconds:.0f} s"
    )
    for rounds, memory, open_fds in checkpoints:
        print(
            f"  after {rounds:6d} rounds: resident {memory / 2**20:7.1f} MiB "
            f"({(memory - base_memory) / 2**20:+.1f}), {open_fds} descriptors "
            f"({open_fds - base_descriptors:+d})"
        )
    growth = checkpoints[-1][1] - base_memory
    leaked = max(fds for _, _, fds in checkpoints) - base_descriptors
    if growth > MEMORY_SLACK or leaked > 0:
        print(f"FAILED: memory grew by {growth / 2**20:.1f} MiB, {leaked} descriptors left open")
        return 1
    print(f"no growth: {growth / 2**20:+.1f} MiB and {leaked:+d} descriptors after the warm-up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
