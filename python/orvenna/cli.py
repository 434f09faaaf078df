"""The `orvenna` program: smooth a signal from a file (or a built-in one), report its extrema."""

from __future__ import annotations

import argparse
import csv
import importlib
import importlib.util
import io
import json
import math
import os
import sys
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, NoReturn

import numpy as np

from orvenna import _args
from orvenna._bandwidth import RULES, BandwidthWarning, Progress
from orvenna._data import FloatArray
from orvenna._extrema import COLUMNS, Extrema
from orvenna._files import (
    INDEX_NAMES,
    DataLines,
    FileProblem,
    column_count,
    data_lines,
    load_columns,
    same_file,
    write_replacing,
)
from orvenna._plot import new_figure
from orvenna._smoother import MAX_GRID, KernelSmoother

PROG = "orvenna"
MIN_ROWS = 3
NO_MATPLOTLIB = (
    "the picture needs matplotlib (pip install 'orvenna[cli]'); pass --no-plot to go without"
)
# Progress bars appear only for work that has taken longer than this.
PROGRESS_DELAY = 2.0


class ProgramError(Exception):
    """A problem with the user's file or options, reported as one line."""


class OneLineParser(argparse.ArgumentParser):
    """Reports a bad option as a single line on stderr instead of usage text."""

    def error(self, message: str) -> NoReturn:
        print(f"{PROG}: error: {message}", file=sys.stderr)
        sys.exit(2)


def shown(value: float) -> str:
    """A default as the help text writes it (1e-9, not 1e-09)."""
    return f"{value:g}".replace("e-0", "e-")


def bandwidth_help() -> str:
    rules = [
        f"{name!r} ({rule.summary}, the default)" if name == _args.BANDWIDTH else repr(name)
        for name, rule in RULES.items()
    ]
    return f"bandwidth: {', '.join(rules)} or a positive number in units of x"


def build_parser() -> argparse.ArgumentParser:
    parser = OneLineParser(
        prog=PROG,
        description="Smooth a one-dimensional signal with a Gaussian kernel regression and "
        "find its local minima, maxima and plateaus.",
    )
    parser.add_argument(
        "--input",
        metavar="FILE",
        help="columns of numbers, comma- or whitespace-separated; '#' starts a "
        "comment; a first row of names is a header (default: a built-in "
        "noisy signal)",
    )
    parser.add_argument(
        "--x-column",
        metavar="COL",
        help="x column, by header name or number from 1 (default: the first, "
        "or the second when the first is a row index)",
    )
    parser.add_argument(
        "--y-column",
        metavar="COL",
        help="y column, by header name or number from 1 (default: the one after the x column)",
    )
    parser.add_argument(
        "--weights-column",
        metavar="COL",
        help="a column of observation weights (finite, not negative), by header name or "
        "number from 1 (default: every observation weighs the same)",
    )
    parser.add_argument(
        "--degree",
        type=_args.degree_from_text,
        default=_args.DEGREE,
        metavar="{0,1,2,3,auto}",
        help="the estimator: 0 Nadaraya-Watson, 1 to 3 a local polynomial of that degree, "
        "'auto' each derivative of order k from degree k + 1 (local linear m, local "
        "quadratic slope, local cubic curvature; the default)",
    )
    parser.add_argument(
        "--bw",
        type=_args.bandwidth_from_text,
        default=_args.BANDWIDTH,
        help=bandwidth_help(),
    )
    parser.add_argument(
        "--cutoff",
        type=_args.cutoff.from_text,
        default=_args.CUTOFF,
        help=f"truncation half-width in bandwidths (default: {shown(_args.CUTOFF)})",
    )
    parser.add_argument(
        "--method",
        choices=_args.METHODS,
        default=_args.METHOD,
        help="how the slope is sampled for the search and the curve for the picture: "
        "exactly, from binned observations within --tolerance (roots are still refined "
        f"exactly: the table is the exact one), or whichever is faster (default: {_args.METHOD})",
    )
    parser.add_argument(
        "--tolerance",
        type=_args.tolerance_from_text,
        default=_args.DEFAULT_TOLERANCE,
        help=f"relative tolerance of the binned values (default: {shown(_args.DEFAULT_TOLERANCE)})",
    )
    parser.add_argument(
        "--tol",
        type=_args.tol.from_text,
        default=_args.TOL,
        help=f"tolerance for roots, merging and the plateau band (default: {shown(_args.TOL)})",
    )
    parser.add_argument(
        "--max-iter",
        type=_args.max_iter.from_text,
        default=_args.MAX_ITER,
        help=f"bisection steps per bracket (default: {_args.MAX_ITER})",
    )
    # The program draws and prints at most the default grid's largest size.
    parser.add_argument(
        "--grid",
        type=_args.Integer(_args.grid_count.low, MAX_GRID).from_text,
        metavar="N",
        help="grid points for the slope samples (default: a quarter bandwidth apart, at least 400)",
    )
    parser.add_argument(
        "--no-truncation",
        action="store_true",
        help="sum over all observations instead of the cutoff window",
    )
    parser.add_argument(
        "--min-prominence",
        type=_args.min_prominence.from_text,
        metavar="P",
        help="keep only extrema at least this prominent",
    )
    parser.add_argument(
        "--min-height",
        type=_args.min_height.from_text,
        metavar="H",
        help="keep maxima with m >= H and minima with m <= -H",
    )
    parser.add_argument(
        "--min-distance",
        type=_args.min_distance.from_text,
        metavar="D",
        help="keep extrema of a kind at least D apart in x (the higher maximum "
        "or the lower minimum wins)",
    )
    parser.add_argument(
        "--format",
        choices=("table", "csv", "json"),
        default="table",
        help="how to print the extrema on stdout (default: table)",
    )
    parser.add_argument(
        "--plot",
        metavar="FILE",
        default="extrema.png",
        help="where to write the PNG (default: extrema.png)",
    )
    parser.add_argument("--no-plot", action="store_true", help="write no picture")
    return parser


# The data ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Signal:
    x: FloatArray
    y: FloatArray
    source: str
    weights: FloatArray | None = None


def builtin_signal(seed: int = 7, count: int = 400) -> Signal:
    """A noisy sum of peaks of different widths and signs on [0, 10]."""
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 10.0, count))
    peaks = ((1.0, 2.0, 0.35), (0.7, 4.8, 0.9), (-0.6, 7.0, 0.3), (0.8, 8.6, 0.45))
    y = sum(height * np.exp(-0.5 * ((x - centre) / width) ** 2) for height, centre, width in peaks)
    return Signal(x, y + 0.05 * rng.standard_normal(count), "built-in signal")


def column_index(data: DataLines, spec: str, count: int) -> int:
    """A column named in the header, or numbered from 1."""
    if data.header is not None and spec in data.header:
        return data.header.index(spec)
    try:
        number = int(spec)
    except ValueError:
        names = ", ".join(repr(n) for n in data.header) if data.header else "none: no header"
        raise ProgramError(f"{data.path}: no column named {spec!r} (columns: {names})") from None
    if not 1 <= number <= count:
        raise ProgramError(f"{data.path}: no column {number}; the file has {count}")
    return number - 1


def looks_like_index(data: DataLines, count: int) -> bool:
    """A first column named as pandas names its index, or holding 0, 1, 2, ... unnamed."""
    if count < 3:
        return False
    if data.header is not None:
        return data.header[0].strip().lower() in INDEX_NAMES
    first = load_columns(data, (0,))[:, 0]
    return bool(np.array_equal(first, np.arange(first.size)))


def chosen_columns(data: DataLines, x_spec: str | None, y_spec: str | None) -> tuple[int, int]:
    """The x and y columns."""
    count = column_count(data)
    if x_spec is not None:
        x = column_index(data, x_spec, count)
    elif looks_like_index(data, count):
        x = 1
        print(
            f"{PROG}: note: the first column of {data.path} looks like a row index; using "
            "columns 2 and 3 (pass --x-column 1 to use it)",
            file=sys.stderr,
        )
    else:
        x = 0
    y = column_index(data, y_spec, count) if y_spec is not None else x + 1
    if y >= count:
        raise ProgramError(
            f"{data.where(data.data_line(0))}: expected at least {y + 1} columns, found {count}"
        )
    if x == y:
        raise ProgramError("--x-column and --y-column name the same column")
    return x, y


def weights_column(data: DataLines, spec: str | None, taken: tuple[int, int]) -> int | None:
    """The weights column, if one is named: neither the x nor the y column."""
    if spec is None:
        return None
    column = column_index(data, spec, column_count(data))
    if column in taken:
        raise ProgramError("--weights-column names the x or the y column")
    return column


def read_signal(
    path: Path, x_spec: str | None, y_spec: str | None, weights_spec: str | None = None
) -> Signal:
    data = data_lines(path)
    x_col, y_col = chosen_columns(data, x_spec, y_spec)
    w_col = weights_column(data, weights_spec, (x_col, y_col))
    values = load_columns(data, (x_col, y_col) if w_col is None else (x_col, y_col, w_col))

    def refuse_first(bad: Any, what: str) -> None:
        if bad.any():
            line = data.data_line(int(np.flatnonzero(bad)[0]))
            raise ProgramError(f"{data.where(line)}: {what}: {data.lines[line].strip()!r}")

    refuse_first(~np.isfinite(values).all(axis=1), "values must be finite")
    if w_col is not None:
        refuse_first(values[:, 2] < 0.0, "weights must not be negative")
    if values.shape[0] < MIN_ROWS:
        raise ProgramError(f"{path}: {values.shape[0]} rows of data; need at least {MIN_ROWS}")
    weights = None if w_col is None else values[:, 2].copy()
    return Signal(values[:, 0].copy(), values[:, 1].copy(), str(path), weights)


# Output ------------------------------------------------------------------------------------


def as_csv(found: Extrema) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(COLUMNS)
    writer.writerows(found.rows())
    return out.getvalue().rstrip("\n")


def as_json(found: Extrema) -> str:
    def number(v: float) -> float | None:
        return v if math.isfinite(v) else None  # JSON has no NaN

    rows = [
        {
            "position": p,
            "kind": k,
            "value": number(v),
            "curvature": number(c),
            "prominence": number(r),
        }
        for p, k, v, c, r in found.rows()
    ]
    return json.dumps(rows, indent=1)


FORMATS: dict[str, Callable[[Extrema], str]] = {"table": str, "csv": as_csv, "json": as_json}


def progress_bar(stream: IO[str]) -> Any:
    """A tqdm bar on a terminal (after PROGRESS_DELAY seconds), or None."""
    if not stream.isatty():
        return None
    try:
        tqdm = importlib.import_module("tqdm").tqdm
    except ImportError:
        return None
    return tqdm(
        desc=f"{PROG}: bandwidth search",
        unit=" evaluations",
        file=stream,
        delay=PROGRESS_DELAY,
        leave=False,
    )


def write_picture(path: Path, smoother: KernelSmoother, found: Extrema, grid: int | None) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, ax = new_figure()
    try:
        smoother.plot(ax, grid=grid, extrema=found)
        figure.tight_layout()
        write_replacing(path, lambda out: figure.savefig(out, format="png"))
    except OSError as err:
        raise ProgramError(f"cannot write {path}: {err.strerror or err}") from None
    finally:
        plt.close(figure)


# The run -----------------------------------------------------------------------------------


def smoother_for(signal: Signal, args: argparse.Namespace) -> KernelSmoother:
    bar = progress_bar(sys.stderr)
    step: Progress | None = None if bar is None else (lambda: bar.update(1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", BandwidthWarning)
        try:
            smoother = KernelSmoother(
                signal.x,
                signal.y,
                args.bw,
                degree=args.degree,
                weights=signal.weights,
                cutoff=args.cutoff,
                truncate=not args.no_truncation,
                progress=step,
                method=args.method,
                tolerance=args.tolerance,
            )
        finally:
            if bar is not None:
                bar.close()
    for warning in caught:
        print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
    if smoother.selection.method in ("cv", "plugin"):
        for line in str(smoother.selection).splitlines():
            print(f"{PROG}: {line}", file=sys.stderr)
    return smoother


def check_writable(path: Path) -> None:
    """Refuse a picture that cannot be written before any work is done."""
    if importlib.util.find_spec("matplotlib") is None:
        raise ProgramError(NO_MATPLOTLIB)
    folder = path.parent
    if not folder.is_dir():
        raise ProgramError(f"cannot write {path}: No such file or directory")
    if not os.access(folder, os.W_OK):
        raise ProgramError(f"cannot write {path}: Permission denied")


def run(argv: Sequence[str] | None) -> None:
    args = build_parser().parse_args(argv)
    plot = None if args.no_plot else Path(args.plot)
    if plot is not None:
        check_writable(plot)
    if args.input is None:
        if args.weights_column is not None:
            raise ProgramError("--weights-column needs an --input file")
        signal = builtin_signal()
    else:
        if plot is not None and same_file(Path(args.input), plot):
            raise ProgramError(f"--plot {args.plot} would overwrite the input file")
        signal = read_signal(Path(args.input), args.x_column, args.y_column, args.weights_column)
    smoother = smoother_for(signal, args)
    try:
        found = smoother.extrema(
            args.grid,
            min_prominence=args.min_prominence,
            min_height=args.min_height,
            min_distance=args.min_distance,
            tol=args.tol,
            max_iter=args.max_iter,
        )
    except RuntimeError as err:
        raise ProgramError(f"search failed: {err} Try a larger --bw or --grid.") from None
    if args.method != "exact":
        print(f"{PROG}: slope samples {smoother.search_method}", file=sys.stderr)
    if plot is not None:
        write_picture(plot, smoother, found, args.grid)
    print(FORMATS[args.format](found))
    if plot is not None:
        print(f"{PROG}: wrote {plot}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    try:
        run(argv)
    except (ProgramError, FileProblem, ValueError) as err:
        print(f"{PROG}: error: {err}", file=sys.stderr)
        return 1
    return 0
