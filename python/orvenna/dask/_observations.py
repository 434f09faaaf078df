"""Which observations a task of a chunk needs, and how they reach the workers once."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from orvenna._data import FloatArray

# Observations taken beyond each end of a slice. The slice bounds below are
# exact already; the margin costs nothing and guards the edge against a future
# change of how the native window rounds its bounds.
SLICE_MARGIN = 2


@dataclass(frozen=True)
class Regression:
    """The scalars every evaluation of the regression takes besides its point."""

    bw: float
    use_truncation: bool
    cutoff: float


@dataclass(frozen=True)
class Span:
    """The smallest and largest grid point a task evaluates at (NaN when one is NaN)."""

    lo: float
    hi: float

    @property
    def empty(self) -> bool:
        return self.lo > self.hi


def sliceable(x_obs: FloatArray, regression: Regression) -> bool:
    """Whether a task may get only the observations near its chunk, with the same bits.

    Only with truncation and a finite non-negative half-width, and only when
    x_obs is strictly increasing without NaN: then every slice is strictly
    increasing too, so the grid evaluators keep the window, and the window's
    binary searches find the same observations in a slice as in the whole
    array. A slice of tied or unsorted data can be strictly increasing where
    the whole array is not, and would change the answer.
    """
    half_width = regression.cutoff * regression.bw
    if not (regression.use_truncation and math.isfinite(half_width) and half_width >= 0.0):
        return False
    return not bool(np.isnan(x_obs).any()) and bool(np.all(x_obs[1:] > x_obs[:-1]))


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
    start = int(np.searchsorted(x_obs, span.lo - half_width, side="left"))
    stop = int(np.searchsorted(x_obs, span.hi + half_width, side="right"))
    return max(start - SLICE_MARGIN, 0), min(stop + SLICE_MARGIN, x_obs.size)


@dataclass(frozen=True)
class Shipment:
    """Observations of each task, each piece sent once: futures on a cluster, else graph keys."""

    per_task: list[Any]
    sliced: bool
    observations_sent: int


def ship(x_obs: FloatArray, y_obs: FloatArray, spans: list[Span], regression: Regression,
         client: Any | None) -> Shipment:
    """The observations for one task per span.

    Sliced, each task's slice is sent on its own; otherwise the whole arrays go
    once to every worker (a broadcast) and all tasks share them.
    """
    pieces: dict[tuple[int, int] | None, Any] = {}

    def piece(bounds: tuple[int, int] | None) -> Any:
        if bounds not in pieces:
            data = (x_obs, y_obs) if bounds is None else (x_obs[bounds[0]:bounds[1]],
                                                            y_obs[bounds[0]:bounds[1]])
            pieces[bounds] = put(data, client, broadcast=bounds is None)
        return pieces[bounds]

    sliced = sliceable(x_obs, regression)
    half_width = regression.cutoff * regression.bw
    chosen = [slice_bounds(x_obs, span, half_width) if sliced else None for span in spans]
    per_task = [piece(bounds) for bounds in chosen]
    sent = sum(x_obs.size if b is None else b[1] - b[0] for b in pieces)
    return Shipment(per_task, sliced, sent)


def put(data: tuple[FloatArray, FloatArray], client: Any | None, broadcast: bool) -> Any:
    """A reference the tasks of a graph can take: a future, or a key holding the data."""
    if client is None:
        import dask

        return dask.delayed(data, pure=True)
    # A list of one item: scatter would send the members of a bare tuple apart.
    return client.scatter([data], broadcast=broadcast, hash=False)[0]
