"""The benchmarks' shared helpers: a run's result with its seconds, runs timed in turn, and the
machine they ran on."""

import os
import pathlib
import platform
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


def processor() -> str:
    """The processor's model name (/proc/cpuinfo), or "unknown processor"."""
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def cores() -> int:
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0))


def machine() -> str:
    """What a figure was measured on: processor, cores and architecture."""
    return f"{processor()}, {cores()} cores, {platform.machine()}"
