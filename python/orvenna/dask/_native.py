"""How a task calls the native module: on aligned arrays, and a part of its chunk at a time."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from orvenna._data import FloatArray
from orvenna.dask._observations import Regression, slice_bounds, sliceable, span_of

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


def evaluated_in_parts(
    evaluate: Callable[[FloatArray, FloatArray, FloatArray], object],
    x: FloatArray,
    observations: tuple[FloatArray, FloatArray],
    regression: Regression,
    columns: int,
) -> FloatArray:
    """evaluate(x, x_obs, y_obs), a grid evaluator's array of `columns` values per point,
    computed a part of x at a time: each point's values do not depend on the other points,
    so the bits are those of one call.

    Each part gets only the observations near it, when they may be sliced: every native
    call checks its whole x_obs, which would otherwise cost as much as a part's work.
    """
    x_obs, y_obs = observations
    points = max(PART_BYTES // (8 * columns), 1)
    if x.size <= points:
        return np.asarray(evaluate(x, x_obs, y_obs))
    near = sliceable(x_obs, regression)
    half_width = regression.cutoff * regression.bw
    out = np.empty((x.size, columns) if columns > 1 else x.size)
    for at in range(0, x.size, points):
        part = x[at : at + points]
        bounds = slice_bounds(x_obs, span_of(part), half_width) if near else None
        start, stop = (0, x_obs.size) if bounds is None else bounds
        out[at : at + points] = np.asarray(evaluate(part, x_obs[start:stop], y_obs[start:stop]))
    return out
