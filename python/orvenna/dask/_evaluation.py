"""Lazy evaluations on a chunked grid: a block of the result per chunk, the bits of one call."""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from orvenna import _args, _engine
from orvenna._args import CUTOFF, ORDER, TRUNCATE
from orvenna._data import FloatArray
from orvenna._engine import Smoothing
from orvenna._smoother import KernelSmoother
from orvenna.dask._chunks import DEFAULT_CHUNK, as_grid, tasks_with_observations
from orvenna.dask._observations import native_observations, task_observations, within_reach

if TYPE_CHECKING:
    from distributed import Client

# A native call holds the interpreter lock throughout, and with it the worker's
# own thread: meanwhile that thread can neither serve a block that another
# worker or the client asks for nor fetch the next task's inputs. A task
# therefore evaluates its chunk a part at a time, each part's result small
# enough (64 KiB) for malloc to reuse its memory rather than map fresh pages.
PART_BYTES = 1 << 16


def evaluated_in_parts(
    evaluate: Callable[[FloatArray, FloatArray, FloatArray], FloatArray],
    x: FloatArray,
    observations: tuple[FloatArray, FloatArray],
    settings: Smoothing,
    near: bool,
    columns: int,
) -> FloatArray:
    """evaluate(x, x_obs, y_obs), a grid evaluator's array of `columns` values per point,
    computed a part of x at a time, each part on the observations within its reach: each
    point's values do not depend on the other points, so the bits are those of one call.
    """
    points = max(PART_BYTES // (8 * columns), 1)
    if x.size <= points:
        return np.asarray(evaluate(x, *within_reach(observations, x, settings, near)))
    out = np.empty((x.size, columns) if columns > 1 else x.size)
    for at in range(0, x.size, points):
        part = x[at : at + points]
        out[at : at + points] = np.asarray(
            evaluate(part, *within_reach(observations, part, settings, near))
        )
    return out


def evaluate_chunk(
    x: FloatArray,
    observations: tuple[FloatArray, FloatArray],
    near: bool,
    settings: Smoothing,
    order: int | None,
) -> FloatArray:
    """A chunk's task: m or one derivative (`order`), or all four (None), at its points."""
    points = _engine.aligned(np.ascontiguousarray(x, dtype=np.float64))
    # Cut before aligning, so that only the slice is copied.
    arrays = task_observations(within_reach(observations, points, settings, near))
    if order is None:
        return evaluated_in_parts(
            lambda part, xs, ys: _engine.all_values(part, xs, ys, settings),
            points,
            arrays,
            settings,
            near,
            4,
        )
    return evaluated_in_parts(
        lambda part, xs, ys: _engine.values(part, xs, ys, settings, order),
        points,
        arrays,
        settings,
        near,
        1,
    )


def evaluated(
    x: da.Array,
    observations: tuple[FloatArray, FloatArray],
    settings: Smoothing,
    order: int | None,
    client: Client | None,
) -> da.Array:
    """A block per chunk of x, empty chunks included. Without a client the observations
    travel in the graph, so the array computes on any scheduler."""
    layer = tasks_with_observations(
        "orvenna-evaluate-",
        evaluate_chunk,
        x,
        list(range(len(x.chunks[0]))),
        observations,
        settings,
        client,
        lambda k: (settings, order),
        index=() if order is not None else (0,),
    )
    if order is not None:
        return da.Array(layer.graph, layer.name, x.chunks, dtype=np.float64, meta=np.empty(0))
    chunks = (x.chunks[0], (4,))
    return da.Array(layer.graph, layer.name, chunks, dtype=np.float64, meta=np.empty((0, 0)))


# Named after _orvenna's: its arguments and its refusals --------------------------------------


def gauss_kde_eval(
    x: ArrayLike | da.Array,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    deriv_order: int,
    use_truncation: bool = TRUNCATE,
    cutoff: float = CUTOFF,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`_orvenna.gauss_kde_eval` on a chunked grid, lazily: a block of the result per chunk."""
    _engine.probe("gauss_kde_eval", x_obs, y_obs, bw, deriv_order, use_truncation, cutoff)
    grid = as_grid("x", x, chunk_size)
    settings = Smoothing(bw, use_truncation, cutoff)
    return evaluated(grid, native_observations(x_obs, y_obs), settings, deriv_order, client)


def gauss_kde_all_eval(
    x: ArrayLike | da.Array,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    use_truncation: bool = TRUNCATE,
    cutoff: float = CUTOFF,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`_orvenna.gauss_kde_all_eval` on a chunked grid, lazily: (n, 4), a block per chunk."""
    _engine.probe("gauss_kde_all_eval", x_obs, y_obs, bw, use_truncation, cutoff)
    grid = as_grid("x", x, chunk_size)
    settings = Smoothing(bw, use_truncation, cutoff)
    return evaluated(grid, native_observations(x_obs, y_obs), settings, None, client)


# Named after the smoother's methods: its rules and its refusals -------------------------------


def derivative(
    smoother: KernelSmoother,
    at: ArrayLike | da.Array,
    order: int = ORDER,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`smoother.derivative(at, order)` on a chunked one-dimensional grid, lazily."""
    k = _args.order(order)
    grid = as_grid("at", at, chunk_size)
    return evaluated(grid, (smoother.x, smoother.y), smoother.settings, k, client)


def derivatives(
    smoother: KernelSmoother,
    at: ArrayLike | da.Array,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`smoother.derivatives(at)` on a chunked one-dimensional grid, lazily: (n, 4)."""
    grid = as_grid("at", at, chunk_size)
    return evaluated(grid, (smoother.x, smoother.y), smoother.settings, None, client)
