"""The demo program: read or make a signal, smooth it, report its stationary points."""

import sys
from pathlib import Path

from orvenna_demo.analysis import evaluation_grid, smooth, stationary_points
from orvenna_demo.errors import DemoError
from orvenna_demo.observations import (
    Observations,
    has_repeated_x,
    read_observations,
    sorted_by_x,
    synthetic_signal,
)
from orvenna_demo.options import PROG, build_parser
from orvenna_demo.plot import write_plot
from orvenna_demo.settings import Settings, default_bandwidth
from orvenna_demo.table import format_table


def load(input_path: str | None) -> Observations:
    obs = synthetic_signal() if input_path is None else read_observations(Path(input_path))
    obs = sorted_by_x(obs)
    if obs.x[-1] == obs.x[0]:
        raise DemoError(f"{obs.source}: all x values are equal; nothing to smooth along")
    return obs


def settings_for(obs: Observations, args) -> Settings:
    use_truncation = not args.no_truncation
    if use_truncation and has_repeated_x(obs):
        # The grid evaluators drop the window on such data while the search
        # keeps it; run both without so they see the same regression.
        print(f"{PROG}: note: repeated x values, so truncation is off", file=sys.stderr)
        use_truncation = False
    bw = args.bw if args.bw is not None else default_bandwidth(obs.x[0], obs.x[-1])
    return Settings(float(bw), args.cutoff, args.tol, args.max_iter, args.grid, use_truncation)


def run(argv: list[str] | None) -> None:
    args = build_parser().parse_args(argv)
    obs = load(args.input)
    s = settings_for(obs, args)
    curve = smooth(obs, evaluation_grid(obs, s.grid), s)
    try:
        points = stationary_points(obs, curve, s)
    except RuntimeError as err:
        raise DemoError(f"search failed: {err} Try a larger --bw or --grid.") from None
    try:
        write_plot(Path(args.plot), obs, curve, points, s)
    except OSError as err:
        raise DemoError(f"cannot write {args.plot}: {err.strerror or err}") from None
    print(format_table(points))
    print(f"wrote {args.plot}")


def main(argv: list[str] | None = None) -> int:
    try:
        run(argv)
    except DemoError as err:
        print(f"{PROG}: error: {err}", file=sys.stderr)
        return 1
    return 0
