"""The orvenna program's file reader against numpy.loadtxt: time and memory per read.

Writes a CSV of ROWS rows (x, y as Python writes doubles, a header line) under
build/bench, then reads it in fresh interpreters, alternating the reader of the program
(orvenna.cli.read_signal) with numpy.loadtxt on the same file, ROUNDS times each. Prints
the seconds (untraced), the peak memory that tracemalloc saw during the read (in a run
of its own, as tracing slows the allocations), the peak resident memory the read added
(the peak resident memory, VmHWM, less the resident memory before it),
each over the bytes of the parsed arrays, and the time ratio with its spread.
`--missing` writes an empty y field on every 1000th row and
reads with --nan-policy omit (numpy.loadtxt then has no way to read the file, and its
figures are for the same rows without the gaps).
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np

OUT = Path(__file__).resolve().parents[1] / "build" / "bench"

PROBE = r"""
import json, sys, time, tracemalloc
from pathlib import Path
import numpy as np
from orvenna import cli
path, reader, policy, traced = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "traced"
def status(field):
    # VmHWM is this process's own peak: ru_maxrss would count the parent's before exec.
    line = next(l for l in open("/proc/self/status") if l.startswith(field + ":"))
    return int(line.split()[1]) * 1024
before = status("VmRSS")
if traced:
    tracemalloc.start()
start = time.perf_counter()
if reader == "orvenna":
    signal = cli.read_signal(Path(path), None, None, policy)
    parsed = signal.x.nbytes + signal.y.nbytes
else:
    values = np.loadtxt(path, delimiter=",", skiprows=1, dtype=np.float64)
    parsed = values.nbytes
seconds = time.perf_counter() - start
peak = tracemalloc.get_traced_memory()[1] if traced else 0
tracemalloc.stop()
after = status("VmHWM")
print(json.dumps({"seconds": seconds, "peak": peak, "rss": after - before, "parsed": parsed}))
"""


def write_csv(path: Path, rows: int, missing: bool) -> None:
    rng = np.random.default_rng(0)
    x = rng.uniform(0.0, 1000.0, rows)
    y = np.sin(x) + rng.standard_normal(rows)
    with path.open("w") as out:
        out.write("x,y\n")
        for start in range(0, rows, 100_000):
            xs = x[start : start + 100_000].tolist()
            ys = y[start : start + 100_000].tolist()
            lines = (
                f"{a!r},\n" if missing and (start + i) % 1000 == 999 else f"{a!r},{b!r}\n"
                for i, (a, b) in enumerate(zip(xs, ys, strict=True))
            )
            out.write("".join(lines))


def measure(path: Path, reader: str, policy: str, traced: bool) -> dict[str, float]:
    done = subprocess.run(
        [sys.executable, "-c", PROBE, str(path), reader, policy, "traced" if traced else "timed"],
        capture_output=True,
        text=True,
        check=True,
    )
    result: dict[str, float] = json.loads(done.stdout)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--missing", action="store_true")
    args = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / f"read_{args.rows}{'_missing' if args.missing else ''}.csv"
    clean = OUT / f"read_{args.rows}.csv"
    write_csv(path, args.rows, args.missing)
    if args.missing:
        write_csv(clean, args.rows, False)
    policy = "omit" if args.missing else "raise"
    runs: dict[str, list[dict[str, float]]] = {"orvenna": [], "loadtxt": []}
    traced: dict[str, list[dict[str, float]]] = {"orvenna": [], "loadtxt": []}
    for _ in range(args.rounds):
        for reader, source in (("orvenna", path), ("loadtxt", clean)):
            runs[reader].append(measure(source, reader, policy, traced=False))
            traced[reader].append(measure(source, reader, policy, traced=True))
    size = path.stat().st_size / 1e6
    print(f"{args.rows} rows, {size:.0f} MB of CSV, {args.rounds} interleaved rounds")
    for reader, results in runs.items():
        seconds = [r["seconds"] for r in results]
        peak = [r["peak"] / r["parsed"] for r in traced[reader]]
        rss = [r["rss"] / r["parsed"] for r in results]
        print(
            f"  {reader:8} {statistics.median(seconds):6.2f} s ({min(seconds):.2f}-"
            f"{max(seconds):.2f}); arrays {results[0]['parsed'] / 1e6:.0f} MB; tracemalloc "
            f"peak {statistics.median(peak):.2f}x the arrays; resident memory added "
            f"{statistics.median(rss):.2f}x"
        )
    ratios = [
        a["seconds"] / b["seconds"] for a, b in zip(runs["orvenna"], runs["loadtxt"], strict=True)
    ]
    print(
        f"  time orvenna / loadtxt: {statistics.median(ratios):.2f} "
        f"({min(ratios):.2f}-{max(ratios):.2f})"
    )


if __name__ == "__main__":
    main()
