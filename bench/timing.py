"""The benchmarks' one timing helper: a run's result with its seconds, and runs timed in turn."""

import statistics
import time
from collections.abc import Callable
from typing import Any, NamedTuple


class Timed(NamedTuple):
    result: Any
    seconds: float


def timed(run: Callable[[], Any]) -> Timed:
    """run() once, by the wall clock (time.perf_counter)."""
    start = time.perf_counter()
    result = run()
    return Timed(result, time.perf_counter() - start)


def interleaved(runs: dict[str, Callable[[], Any]], rounds: int) -> dict[str, list[float]]:
    """Seconds of each run in every round, the runs timed in turn within a round, so that
    a slow minute of the machine weighs on all of them alike."""
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            times[name].append(timed(run).seconds)
    return times


def interleaved_medians(runs: dict[str, Callable[[], Any]], rounds: int) -> dict[str, float]:
    """The median seconds of each run, timed as interleaved does."""
    return {name: statistics.median(t) for name, t in interleaved(runs, rounds).items()}
