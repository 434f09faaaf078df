"""The searches on a chunked grid: a per-chunk step on the cluster, an aggregate here.

Each chunk's task finds its candidates (orvenna.dask._candidates), the
client merges them as one native call would (orvenna.dask._merge): the
arrays, and any RuntimeError, are those of one call on the whole grid.
"""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

from typing import TYPE_CHECKING

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from orvenna import _args, _engine
from orvenna._args import LEVEL, MAX_ITER, TOL
from orvenna._data import FloatArray
from orvenna._engine import Level, Smoothing
from orvenna._extrema import Extrema
from orvenna._noise import Noise
from orvenna._smoother import KernelSmoother
from orvenna.dask._candidates import ChunkCandidates, chunk_candidates, head
from orvenna.dask._chunks import (
    DEFAULT_CHUNK,
    aligned_samples,
    as_grid,
    computed,
    non_empty_chunks,
    tasks_with_observations,
)
from orvenna.dask._cluster import session
from orvenna.dask._merge import classified, merged, raise_first_failure, sorted_roots
from orvenna.dask._observations import Arrays, carried, native_observations

if TYPE_CHECKING:
    from distributed import Client


def candidates(
    x: da.Array,
    samples: da.Array | None,
    observations: Arrays,
    settings: Smoothing,
    level: Level,
    checked: bool,
    client: Client,
    progress: bool,
) -> list[ChunkCandidates]:
    """Every non-empty chunk's candidates; a pair's second point is the next chunk's first."""
    chunks = non_empty_chunks(x)
    starts = [0, *np.cumsum(x.chunks[0]).tolist()]
    following = dict(zip(chunks, [*chunks[1:], None], strict=True))

    def block(array: da.Array | None, k: int) -> tuple[str, int] | None:
        return None if array is None else (array.name, k)

    def arguments(k: int) -> tuple[object, ...]:
        after = following[k]
        overlap = None if after is None else (head, (x.name, after), block(samples, after))
        return (block(samples, k), overlap, starts[k], settings, level, checked)

    layer = tasks_with_observations(
        "orvenna-candidates-",
        chunk_candidates,
        x,
        chunks,
        observations,
        settings,
        client,
        arguments,
        [] if samples is None else [samples],
        reach_next=True,
    )
    return computed(layer, client, progress)


def held_roots(
    grid: da.Array,
    samples: da.Array | None,
    x_obs: FloatArray,
    y_obs: FloatArray,
    settings: Smoothing,
    level: Level,
    checked: bool,
    client: Client | None,
    progress: bool,
) -> tuple[FloatArray, list[ChunkCandidates]]:
    """The roots one call would hold, and the chunks' reports; with `checked`, the smoother's
    refusals of the grid come first, as its own search makes them."""
    observations, in_tasks = carried(x_obs, y_obs, settings)
    with session(client) as active:
        chunks = candidates(grid, samples, observations, in_tasks, level, checked, active, progress)
    if checked:
        if not all(c.grid_ok for c in chunks):
            raise ValueError(_args.GRID_NOT_INCREASING)
        if not any(c.defined_pair for c in chunks):
            raise _args.undefined_curve(settings)
    raise_first_failure(chunks)
    return merged(chunks, level.tol), chunks


# Named after _orvenna's: its arguments and its refusals --------------------------------------


def native_grid(
    x: ArrayLike | da.Array, samples: ArrayLike | da.Array | None, name: str, chunk_size: int
) -> tuple[da.Array, da.Array | None]:
    grid = as_grid("x", x, chunk_size)
    return grid, None if samples is None else aligned_samples(name, samples, grid, chunk_size)


def find_roots_on_grid(
    x: ArrayLike | da.Array,
    y_grid: ArrayLike | da.Array | None,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    yi: float,
    tol: float,
    max_iter: int,
    use_truncation: bool,
    cutoff: float,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> FloatArray:
    """`_orvenna.find_roots_on_grid` over a chunked grid: the same array, the same errors.

    y_grid None samples m' on the grid inside the tasks, as
    `gauss_kde_eval(x, ..., 1)` would.
    """
    _engine.probe("find_roots_on_grid", x_obs, y_obs, bw, yi, tol, max_iter, use_truncation, cutoff)
    level = Level(float(yi), float(tol), max_iter)
    grid, samples = native_grid(x, y_grid, "y_grid", chunk_size)
    xs, ys, _ = native_observations(x_obs, y_obs)
    held, _ = held_roots(
        grid,
        samples,
        xs,
        ys,
        Smoothing(bw, use_truncation, cutoff),
        level,
        False,
        client,
        progress,
    )
    return sorted_roots(held, level)


def find_extrema_from_grid(
    x: ArrayLike | da.Array,
    d1_grid: ArrayLike | da.Array | None,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    tol: float,
    max_iter: int,
    use_truncation: bool,
    cutoff: float,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> dict[str, FloatArray]:
    """`_orvenna.find_extrema_from_grid` over a chunked grid: the same dict, the same errors."""
    _engine.probe("find_extrema_from_grid", x_obs, y_obs, bw, tol, max_iter, use_truncation, cutoff)
    level = Level(0.0, float(tol), max_iter)
    settings = Smoothing(bw, use_truncation, cutoff)
    grid, samples = native_grid(x, d1_grid, "d1_grid", chunk_size)
    xs, ys, _ = native_observations(x_obs, y_obs)
    held, _ = held_roots(grid, samples, xs, ys, settings, level, False, client, progress)
    return classified(held, xs, ys, settings, level)


# Named after the smoother's methods: its rules and its refusals -------------------------------


def crossings(
    smoother: KernelSmoother,
    grid: ArrayLike | da.Array,
    level: float = LEVEL,
    *,
    tol: float = TOL,
    max_iter: int = MAX_ITER,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> FloatArray:
    """`smoother.crossings(level, grid)` on a grid too fine for one call."""
    search = _args.search_level(level, tol, max_iter)
    points = as_grid("grid", grid, chunk_size, search=True)
    held, _ = slope_roots(smoother, points, search, client, progress)
    return sorted_roots(held, search)


def slope_roots(
    smoother: KernelSmoother,
    points: da.Array,
    search: Level,
    client: Client | None,
    progress: bool,
) -> tuple[FloatArray, list[ChunkCandidates]]:
    """held_roots of the smoother's m', with the slope's bandwidth."""
    settings = smoother.settings_for(1)
    return held_roots(
        points, None, smoother.x, smoother.y, settings, search, True, client, progress
    )


def extrema(
    smoother: KernelSmoother,
    grid: ArrayLike | da.Array,
    *,
    min_prominence: float | None = None,
    min_height: float | None = None,
    min_distance: float | None = None,
    significance: float | None = None,
    noise: Noise = "global",
    tol: float = TOL,
    max_iter: int = MAX_ITER,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> Extrema:
    """`smoother.extrema(grid, ...)` on a grid too fine for one call: the same table (the
    p-values computed here, on the smoother's default grid)."""
    filters = _args.filters(min_prominence, min_height, min_distance, smoother.dated)
    alpha = _args.significance(significance)
    search = _args.search_level(LEVEL, tol, max_iter)
    points = as_grid("grid", grid, chunk_size, search=True)
    held, chunks = slope_roots(smoother, points, search, client, progress)
    ends = (chunks[0].first, chunks[-1].last)
    roots = sorted_roots(held, search)
    return smoother._extrema_table(roots, ends, search.tol, filters, 0, alpha, noise)
