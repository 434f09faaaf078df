"""Which observations a task of a chunk needs, and how they reach the workers once."""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from orvenna._data import FloatArray, strictly_increasing
from orvenna._engine import Smoothing, aligned, window_bounds

# Observations taken beyond each end of a slice. The slice bounds below are
# exact already; the margin costs nothing and guards the edge against a future
# change of how the native window rounds its bounds.
SLICE_MARGIN = 2


@dataclass(frozen=True)
class Span:
    """The smallest and largest grid point a task evaluates at (NaN when one is NaN)."""

    lo: float
    hi: float

    @property
    def empty(self) -> bool:
        return self.lo > self.hi


def span_of(points: FloatArray) -> Span:
    """The span of a non-empty array of points; np.min and np.max give NaN when one is NaN."""
    return Span(float(np.min(points)), float(np.max(points)))


def native_observations(x_obs: ArrayLike, y_obs: ArrayLike) -> tuple[FloatArray, FloatArray]:
    """The observations as the native functions read them: y_obs cut to x_obs's length."""
    xs = np.ascontiguousarray(x_obs, dtype=np.float64)
    ys = np.ascontiguousarray(y_obs, dtype=np.float64)
    return xs, ys[: xs.size]


def sliceable(x_obs: FloatArray, settings: Smoothing) -> bool:
    """Whether a task may get only the observations near its chunk, with the same bits.

    Only with truncation and a finite non-negative half-width, and only when
    x_obs is strictly increasing without NaN: then every slice is strictly
    increasing too, so the grid evaluators keep the window, and the window's
    binary searches find the same observations in a slice as in the whole
    array. A slice of tied or unsorted data can be strictly increasing where
    the whole array is not, and would change the answer.
    """
    half_width = settings.half_width
    if not (settings.truncate and math.isfinite(half_width) and half_width >= 0.0):
        return False
    return strictly_increasing(x_obs)


def slice_bounds(x_obs: FloatArray, span: Span, half_width: float) -> tuple[int, int] | None:
    """Index range holding every window of a point in `span`; None when all are needed.

    A window of a point t holds the observations in [t - w, t + w], both bounds
    rounded; rounding is monotone, so the windows of all points in the span lie
    within [lo - w, hi + w] rounded the same way.
    """
    if span.empty:
        return 0, 0
    if not (math.isfinite(span.lo) and math.isfinite(span.hi)):
        return None  # a NaN or infinite point: its window is decided by the whole array
    start, stop = window_bounds(x_obs, span.lo, span.hi, half_width)
    return max(int(start) - SLICE_MARGIN, 0), min(int(stop) + SLICE_MARGIN, x_obs.size)


# Observations of at most this many bytes (x and y together; 4 * 10**6 of them) go
# whole to every worker, and each task cuts out the ones near its own points. Larger
# ones are cut here, a slice per task, so that no worker holds them all; that first
# takes a pass over the grid for the chunks' spans, which computes every chunk of a
# lazy grid once more and holds back the first evaluation by half a second on two
# cores.
WHOLE_BYTES = 64 << 20


@dataclass(frozen=True)
class Delivery:
    """How the observations reach the tasks of a chunked grid."""

    near: bool  # a task may cut them to the reach of its own points (see sliceable)
    per_task: bool  # each task is sent its own slice, cut here; else all go to every worker


def delivery_of(x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing) -> Delivery:
    near = sliceable(x_obs, settings)
    return Delivery(near, near and x_obs.nbytes + y_obs.nbytes > WHOLE_BYTES)


@dataclass(frozen=True)
class Shipment:
    """Observations of each task, each piece sent once: futures on a cluster, else graph keys."""

    per_task: list[Any]
    observations_sent: int


def ship(
    x_obs: FloatArray,
    y_obs: FloatArray,
    spans: Sequence[Span | None],
    settings: Smoothing,
    client: Any | None,
) -> Shipment:
    """The observations for one task per span.

    A task with a span is sent its slice on its own; the tasks without one
    share the whole arrays, sent once to every worker (a broadcast).
    """
    half_width = settings.half_width
    chosen = [None if span is None else slice_bounds(x_obs, span, half_width) for span in spans]
    distinct = list(dict.fromkeys(chosen))
    slices = [b for b in distinct if b is not None]
    pieces = [(x_obs[a:b], y_obs[a:b]) for a, b in slices]
    refs: dict[tuple[int, int] | None, Any] = {}
    refs.update(zip(slices, put(pieces, client, False), strict=True))
    if None in distinct:
        refs[None] = put([(x_obs, y_obs)], client, True)[0]
    sent = sum(x_obs.size if b is None else b[1] - b[0] for b in distinct)
    return Shipment([refs[b] for b in chosen], sent)


def put(
    pieces: list[tuple[FloatArray, FloatArray]], client: Any | None, broadcast: bool
) -> list[Any]:
    """References the tasks of a graph can take: futures, or keys holding the data."""
    if client is None:
        from dask.delayed import delayed

        return [delayed(pair, pure=True)(*piece) for piece in pieces]
    if not pieces:
        return []
    # One call for all: each is a round trip to the scheduler.
    return list(client.scatter(pieces, broadcast=broadcast, hash=False))


def pair(x_obs: FloatArray, y_obs: FloatArray) -> tuple[FloatArray, FloatArray]:
    return x_obs, y_obs


# In a task --------------------------------------------------------------------------------


def task_observations(
    observations: tuple[FloatArray, FloatArray],
) -> tuple[FloatArray, FloatArray]:
    """The observations as a task hands them to the native calls: aligned (see aligned)."""
    x_obs, y_obs = observations
    return aligned(x_obs), aligned(y_obs)


def within_reach(
    observations: tuple[FloatArray, FloatArray],
    points: FloatArray,
    settings: Smoothing,
    near: bool,
) -> tuple[FloatArray, FloatArray]:
    """The observations that the windows of `points` can reach: when they may be cut
    (near), the slice within cutoff * bw of the points' span, else all of them.

    Every native call checks its whole x_obs, which for the whole data set would cost
    more than the points' own work.
    """
    if not near or points.size == 0:
        return observations
    x_obs, y_obs = observations
    bounds = slice_bounds(x_obs, span_of(points), settings.half_width)
    if bounds is None:
        return observations
    start, stop = bounds
    return x_obs[start:stop], y_obs[start:stop]
