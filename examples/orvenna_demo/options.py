"""Command-line options, checked as they are parsed."""

import argparse
import math
import sys
from typing import NoReturn

PROG = "orvenna-demo"
MAX_GRID = 1_000_000


class OneLineParser(argparse.ArgumentParser):
    """Reports a bad option as a single line on stderr instead of usage text."""

    def error(self, message: str) -> NoReturn:
        print(f"{PROG}: error: {message}", file=sys.stderr)
        sys.exit(2)


def finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite, got {text!r}")
    return value


def positive_float(text: str) -> float:
    value = finite_float(text)
    if value <= 0.0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text!r}")
    return value


def non_negative_float(text: str) -> float:
    value = finite_float(text)
    if value < 0.0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text!r}")
    return value


def int_in_range(low: int, high: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be from {low} to {high}, got {text!r}")
        return value

    return parse


def build_parser() -> argparse.ArgumentParser:
    parser = OneLineParser(
        prog=PROG,
        description="Smooth a one-dimensional signal with a Gaussian kernel regression and "
        "find its local minima, maxima and plateaus.",
    )
    parser.add_argument(
        "--input",
        metavar="FILE",
        help="x, y columns, comma- or whitespace-separated; lines starting "
        "with '#' and one header line are skipped (default: a built-in "
        "noisy signal)",
    )
    parser.add_argument(
        "--bw",
        type=positive_float,
        help="kernel bandwidth, in units of x (default: 1/50 of the x range)",
    )
    parser.add_argument(
        "--cutoff",
        type=positive_float,
        default=5.0,
        help="truncation half-width in bandwidths (default: 5)",
    )
    parser.add_argument(
        "--tol",
        type=non_negative_float,
        default=1e-9,
        help="tolerance for roots, merging and the plateau band (default: 1e-9)",
    )
    parser.add_argument(
        "--max-iter",
        type=int_in_range(1, 10_000),
        default=100,
        help="bisection steps per bracket (default: 100)",
    )
    parser.add_argument(
        "--grid",
        type=int_in_range(2, MAX_GRID),
        default=400,
        metavar="N",
        help="number of grid points for the slope samples (default: 400)",
    )
    parser.add_argument(
        "--no-truncation",
        action="store_true",
        help="sum over all observations instead of the cutoff window",
    )
    parser.add_argument(
        "--plot",
        metavar="FILE",
        default="extrema.png",
        help="where to write the PNG (default: extrema.png)",
    )
    return parser
