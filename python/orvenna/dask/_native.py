"""How a task calls the native module: on aligned arrays, and a part of its chunk at a time."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from orvenna._data import FloatArray
from orvenna.dask._observations import Regression, slice_bounds, span_of

# A native call holds the interpreter lock throughout, and with it the worker's
# own thread: meanwhile that thread can neither serve a block that another
# worker or the client asks for nor fetch the next task's inputs. A task
# therefore evaluates its chunk a part at a time, each part's result small
# enough (64 KiB) for malloc to reuse its memory rather than map fresh pages.
PART_BYTES = 1 << 16


def aligned(values: FloatArray) -> FloatArray:
    """values where the native functions read them in place: an array that reaches a task
    over the network can be a view at any byte offset of its message, and every native call
    would copy a misaligned one (a search's refinements call once per bracket)."""
    return values if values.flags.aligned else values.copy()


def task_observations(
    observations: tuple[FloatArray, FloatArray],
) -> tuple[FloatArray, FloatArray]:
    x_obs, y_obs = observations
    return aligned(x_obs), aligned(y_obs)


def within_reach(
    observations: tuple[FloatArray, FloatArray],
    points: FloatArray,
    regression: Regression,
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
    bounds = slice_bounds(x_obs, span_of(points), regression.cutoff * regression.bw)
    if bounds is None:
        return observations
    start, stop = bounds
    return x_obs[start:stop], y_obs[start:stop]


def evaluated_in_parts(
    evaluate: Callable[[FloatArray, FloatArray, FloatArray], object],
    x: FloatArray,
    observations: tuple[FloatArray, FloatArray],
    regression: Regression,
    near: bool,
    columns: int,
) -> FloatArray:
    """evaluate(x, x_obs, y_obs), a grid evaluator's array of `columns` values per point,
    computed a part of x at a time, each part on the observations within its reach: each
    point's values do not depend on the other points, so the bits are those of one call.
    """
    points = max(PART_BYTES // (8 * columns), 1)
    if x.size <= points:
        return np.asarray(evaluate(x, *within_reach(observations, x, regression, near)))
    out = np.empty((x.size, columns) if columns > 1 else x.size)
    for at in range(0, x.size, points):
        part = x[at : at + points]
        out[at : at + points] = np.asarray(
            evaluate(part, *within_reach(observations, part, regression, near))
        )
    return out
