"""The `orvenna` program: smooth a signal from a file (or a built-in one), report its extrema."""

from __future__ import annotations

import argparse
import csv
import functools
import importlib
import importlib.util
import io
import json
import math
import sys
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, NoReturn

import numpy as np

import orvenna
from orvenna import _args, _dates
from orvenna._bandwidth import RULES, BandwidthWarning, Progress
from orvenna._curve import Curve
from orvenna._data import NAN_POLICIES, FloatArray, NanPolicy
from orvenna._extrema import COLUMNS, Extrema
from orvenna._files import FileProblem, Layout, is_row_index, read_columns, read_layout
from orvenna._outputs import Target, check_apart, target, write_to
from orvenna._plot import new_figure
from orvenna._sizer import SiZer, sizer
from orvenna._smoother import MAX_GRID, KernelSmoother

PROG = "orvenna"
MIN_ROWS = 3
# Gaps listed by name in the note on stderr; the rest are counted.
GAPS_LISTED = 5
NO_MATPLOTLIB = (
    "the picture needs matplotlib (pip install 'orvenna[cli]'); pass --no-plot to go without"
)
# Progress bars appear only for work that has taken longer than this.
PROGRESS_DELAY = 2.0


class ProgramError(Exception):
    """A problem with the user's file or options, reported as one line."""


def one_line(text: str) -> str:
    """The text with every line break and other control character escaped, as repr does:
    a path holding a newline cannot split a message in two."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def say(message: str) -> None:
    """One line on stderr, where notes, warnings and errors go."""
    print(f"{PROG}: {one_line(message)}", file=sys.stderr)


class OneLineParser(argparse.ArgumentParser):
    """Reports a bad option as a single line on stderr instead of usage text."""

    def error(self, message: str) -> NoReturn:
        say(f"error: {message}")
        sys.exit(2)


def shown(value: float) -> str:
    """A default as the help text writes it (1e-9, not 1e-09)."""
    return f"{value:g}".replace("e-0", "e-")


def bandwidth_help() -> str:
    rules = [
        f"{name!r} ({rule.summary}, the default)" if name == _args.BANDWIDTH else repr(name)
        for name, rule in RULES.items()
    ]
    return (
        f"bandwidth: {', '.join(rules)}, a positive number in units of x (days for dates), "
        "or a duration for dates: 30d, 12h, 90min, 2w, 10s, 250ms"
    )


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
        type=_args.length_from_text,
        metavar="D",
        help="keep extrema of a kind at least D apart in x (the higher maximum "
        "or the lower minimum wins); a duration such as 90d for dates",
    )
    parser.add_argument(
        "--nan-policy",
        choices=NAN_POLICIES,
        default=_args.NAN_POLICY,
        help="a row with a missing x or y (an empty field, NA, NaN or null): an error "
        "naming its line (raise, the default), or left out (omit)",
    )
    parser.add_argument(
        "--significance",
        type=_args.probability.from_text,
        metavar="ALPHA",
        help="keep only extrema whose p-value is at most ALPHA: a slope significantly "
        "rising on one side and falling on the other at that level, simultaneously over "
        "the grid",
    )
    parser.add_argument(
        "--format",
        choices=("table", "csv", "json"),
        default="table",
        help="how to print the extrema on stdout (default: table)",
    )
    parser.add_argument(
        "--output",
        metavar="FILE",
        help="write the extrema to FILE (in --format) instead of stdout",
    )
    parser.add_argument(
        "--curve",
        metavar="FILE",
        help="also write the curve on the grid as CSV: x, value (m), slope (m') and "
        "curvature (m'')",
    )
    parser.add_argument(
        "--plot",
        metavar="FILE",
        default="extrema.png",
        help="where to write the PNG (default: extrema.png)",
    )
    parser.add_argument("--no-plot", action="store_true", help="write no picture")
    parser.add_argument("--version", action="version", version=f"{PROG} {orvenna.__version__}")
    parser.add_argument(
        "--band",
        action="store_true",
        help="draw the 95%% simultaneous confidence band of the smoothed curve in the picture",
    )
    parser.add_argument(
        "--sizer",
        metavar="FILE",
        help="also write the SiZer maps of the slope and the curvature to this PNG",
    )
    return parser


# The data ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Signal:
    x: Any  # float64, or datetime64 where the file holds dates
    y: FloatArray
    source: str
    x_label: str = "x"
    y_label: str = "y"
    dropped: int = 0  # incomplete rows left out under --nan-policy omit
    weights: FloatArray | None = None


def builtin_signal(seed: int = 7, count: int = 400) -> Signal:
    """A noisy sum of peaks of different widths and signs on [0, 10]."""
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 10.0, count))
    peaks = ((1.0, 2.0, 0.35), (0.7, 4.8, 0.9), (-0.6, 7.0, 0.3), (0.8, 8.6, 0.45))
    y = sum(height * np.exp(-0.5 * ((x - centre) / width) ** 2) for height, centre, width in peaks)
    return Signal(x, y + 0.05 * rng.standard_normal(count), "built-in signal")


def column_index(layout: Layout, spec: str) -> int:
    """A column named in the header, or numbered from 1."""
    if layout.header is not None and spec in layout.header:
        return layout.header.index(spec)
    try:
        number = int(spec)
    except ValueError:
        names = ", ".join(repr(n) for n in layout.header) if layout.header else "none: no header"
        raise ProgramError(f"{layout.path}: no column named {spec!r} (columns: {names})") from None
    if not 1 <= number <= layout.fields:
        raise ProgramError(f"{layout.path}: no column {number}; the file has {layout.fields}")
    return number - 1


def chosen_columns(layout: Layout, x_spec: str | None, y_spec: str | None) -> tuple[int, int]:
    if x_spec is not None:
        x = column_index(layout, x_spec)
    elif is_row_index(layout):
        x = 1
        say(
            f"note: the first column of {layout.path} looks like a row index; using "
            "columns 2 and 3 (pass --x-column 1 to use it)"
        )
    else:
        x = 0
    y = column_index(layout, y_spec) if y_spec is not None else x + 1
    if y >= layout.fields:
        raise ProgramError(
            f"{layout.where(layout.first_line)}: expected at least {y + 1} columns, "
            f"found {layout.fields}"
        )
    if x == y:
        raise ProgramError("--x-column and --y-column name the same column")
    return x, y


def column_label(layout: Layout, column: int, default: str) -> str:
    return layout.header[column] if layout.header and layout.header[column] else default


def weights_column(layout: Layout, spec: str | None, taken: tuple[int, int]) -> int | None:
    """The weights column, if one is named: neither the x nor the y column."""
    if spec is None:
        return None
    column = column_index(layout, spec)
    if column in taken:
        raise ProgramError("--weights-column names the x or the y column")
    return column


def read_signal(
    path: Path,
    x_spec: str | None,
    y_spec: str | None,
    nan_policy: NanPolicy = "raise",
    weights_spec: str | None = None,
) -> Signal:
    layout = read_layout(path)
    x_col, y_col = chosen_columns(layout, x_spec, y_spec)
    w_col = weights_column(layout, weights_spec, (x_col, y_col))
    columns = read_columns(layout, x_col, y_col, nan_policy, w_col)
    if columns.x.size < MIN_ROWS:
        raise ProgramError(f"{path}: {columns.x.size} rows of data; need at least {MIN_ROWS}")
    default_x = "date" if columns.x.dtype.kind == "M" else "x"
    return Signal(
        columns.x,
        columns.y,
        str(path),
        column_label(layout, x_col, default_x),
        column_label(layout, y_col, "y"),
        columns.dropped,
        columns.weights,
    )


# Output ------------------------------------------------------------------------------------


def texts(values: Any) -> list[str]:
    """A column as CSV fields: dates in ISO 8601, numbers as Python writes them (the
    shortest text that reads back as the same double), missing values empty."""
    array = np.asarray(values)
    if array.dtype.kind == "M":
        return _dates.as_text(array)
    if array.dtype.kind == "f":
        return ["" if math.isnan(v) else repr(v) for v in array.tolist()]
    return [str(v) for v in array.tolist()]


def csv_text(columns: dict[str, Any]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows(zip(*(texts(v) for v in columns.values()), strict=True))
    return out.getvalue().rstrip("\n")


def as_csv(found: Extrema) -> str:
    return csv_text({name: getattr(found, name) for name in COLUMNS})


def json_value(value: Any) -> Any:
    if isinstance(value, np.datetime64):
        return _dates.as_text(np.array([value]))[0] or None
    if isinstance(value, float) and not math.isfinite(value):
        return None  # JSON has no NaN
    return value


def as_json(found: Extrema) -> str:
    rows = [{name: json_value(v) for name, v in row._asdict().items()} for row in found]
    return json.dumps(rows, indent=1)


def curve_csv(curve: Curve) -> str:
    return csv_text(curve.columns())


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


def picture_writer(
    smoother: KernelSmoother, found: Extrema, grid: int | None, signal: Signal, band: bool
) -> Callable[[IO[bytes]], None]:
    def write(out: IO[bytes]) -> None:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        figure, ax = new_figure()
        try:
            at = smoother.positions(smoother.grid(grid))
            drawn = smoother.confidence_band(at, simultaneous=True) if band else None
            smoother.plot(
                ax,
                grid=grid,
                extrema=found,
                x_label=signal.x_label,
                y_label=signal.y_label,
                band=drawn,
            )
            figure.savefig(out, format="png")
        finally:
            plt.close(figure)

    return write


def sizer_writer(found: SiZer) -> Callable[[IO[bytes]], None]:
    """The SiZer maps of the slope (above) and the curvature (below)."""

    def write(out: IO[bytes]) -> None:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        figure, (upper, lower) = plt.subplots(2, 1, figsize=(10, 9), dpi=120, sharex=True)
        try:
            found.plot(upper)
            found.plot(lower, kind="curvature")
            figure.tight_layout()
            figure.savefig(out, format="png")
        finally:
            plt.close(figure)

    return write


def text_writer(text: str) -> Callable[[IO[bytes]], None]:
    def write(out: IO[bytes]) -> None:
        out.write((text + "\n").encode("utf-8"))

    return write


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
        say(f"warning: {warning.message}")
    if smoother.selection.method in ("cv", "plugin"):
        for line in str(smoother.selection).splitlines():
            say(line)
    return smoother


def planned_outputs(args: argparse.Namespace) -> list[Target]:
    """Every output path, checked before any work is done."""
    outputs = []
    if not args.no_plot:
        if importlib.util.find_spec("matplotlib") is None:
            raise ProgramError(NO_MATPLOTLIB)
        outputs.append(target("--plot", args.plot))
    if args.curve is not None:
        outputs.append(target("--curve", args.curve))
    if args.sizer is not None:
        outputs.append(target("--sizer", args.sizer))
    if args.output is not None:
        outputs.append(target("--output", args.output))
    source = Path(args.input) if args.input is not None else None
    check_apart(outputs, source, table_to_stdout=args.output is None)
    return outputs


def report_data(signal: Signal, smoother: KernelSmoother, found: Extrema) -> None:
    """Notes on stderr: rows left out, the unit of dates, and the gaps of the data."""
    if signal.dropped:
        say(f"note: left out {signal.dropped} rows with a missing value (--nan-policy omit)")
    if smoother.dated:
        duration = _dates.duration_text(smoother.bandwidth)
        as_days = "" if duration.endswith("days") else f"{smoother.bandwidth:.6g} days = "
        say(
            f"note: x holds dates; the smoother works in {_dates.UNIT} (the bandwidth "
            f"{as_days}{duration})"
        )
    gaps = found.gaps
    if len(gaps):
        listed = "; ".join(gaps.texts()[:GAPS_LISTED])
        more = f"; and {len(gaps) - GAPS_LISTED} more" if len(gaps) > GAPS_LISTED else ""
        skipped = (
            f"; {found.skipped} stationary point{'s' * (found.skipped > 1)} there not reported"
            if found.skipped
            else ""
        )
        say(
            f"note: {len(gaps)} gap{'s' * (len(gaps) > 1)} in the data (no observation "
            f"within {gaps.reach / smoother.bandwidth:g} bandwidths): {listed}{more}{skipped}"
        )


def run(argv: Sequence[str] | None) -> None:
    args = build_parser().parse_args(argv)
    outputs = {t.option: t for t in planned_outputs(args)}
    if args.input is None:
        if args.weights_column is not None:
            raise ProgramError("--weights-column needs an --input file")
        signal = builtin_signal()
    else:
        signal = read_signal(
            Path(args.input), args.x_column, args.y_column, args.nan_policy, args.weights_column
        )
    smoother = smoother_for(signal, args)
    try:
        found = smoother.extrema(
            args.grid,
            min_prominence=args.min_prominence,
            min_height=args.min_height,
            min_distance=args.min_distance,
            significance=args.significance,
            tol=args.tol,
            max_iter=args.max_iter,
        )
    except RuntimeError as err:
        raise ProgramError(f"search failed: {err} Try a larger --bw or --grid.") from None
    if args.method != "exact":
        say(f"slope samples {smoother.search_method}")
    report_data(signal, smoother, found)
    table = FORMATS[args.format](found)
    writers: dict[str, Callable[[], Callable[[IO[bytes]], None]]] = {
        "--plot": lambda: picture_writer(smoother, found, args.grid, signal, args.band),
        "--curve": lambda: text_writer(curve_csv(smoother.curve(args.grid, band=args.band))),
        "--output": lambda: text_writer(table),
    }
    if args.sizer is not None:  # computed before any file is written
        writers["--sizer"] = functools.partial(
            sizer_writer, sizer(signal.x, signal.y, weights=signal.weights)
        )
    for option, output in outputs.items():
        write_to(output, writers[option]())
    if "--output" not in outputs:
        print(table)
    for output in outputs.values():
        say(f"wrote {output.given}")


def main(argv: Sequence[str] | None = None) -> int:
    try:
        run(argv)
    except (ProgramError, FileProblem, ValueError, TypeError) as err:
        say(f"error: {err}")
        return 1
    return 0
