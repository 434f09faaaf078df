"""The chunked search's per-chunk step: a chunk's raw candidates, with its grid positions.

A chunk's task reports the grid hits among its own points and the refined
root of every pair (i, i + 1) whose first point is its own: the pair's second
point may be the next chunk's first, the overlap of one point each task gets.
It does not merge them (the client does, see orvenna.dask._merge): merging
inside the chunks would let a root that a later rule drops block another one.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from orvenna import _args, _engine
from orvenna._data import FloatArray
from orvenna._engine import NON_FINITE_BISECTION, Level, Smoothing
from orvenna.dask._evaluation import evaluated_in_parts
from orvenna.dask._observations import task_observations, within_reach


@dataclass(frozen=True)
class ChunkCandidates:
    """One chunk's grid hits and pair roots, or the first pair whose refinement failed;
    with what the smoother's rules ask of its grid and of the slope on it."""

    hit_x: FloatArray
    pair_roots: FloatArray
    first: float  # the chunk's own first and last grid points
    last: float
    grid_ok: bool  # finite and strictly increasing, up to the next chunk's first point
    defined_pair: bool  # some two neighbours there have a defined slope
    failed_at: int | None = None  # global grid index of the failing pair
    message: str = ""


def head(x: FloatArray, samples: FloatArray | None) -> tuple[float, float]:
    """A chunk's first point and its sample (NaN without samples): the overlap that the
    chunk before it takes."""
    return float(x[0]), math.nan if samples is None else float(samples[0])


def chunk_candidates(
    x: FloatArray,
    observations: tuple[FloatArray, FloatArray],
    near: bool,
    samples: FloatArray | None,
    following: tuple[float, float] | None,
    offset: int,
    settings: Smoothing,
    level: Level,
    checked: bool,
) -> ChunkCandidates:
    """The candidates of grid points offset.. of one chunk; `following` is the next grid point
    and its sample (None for the last chunk). Without samples, m' is evaluated on the chunk.
    checked: the smoother's rules hold, and a grid that breaks them is not searched."""
    own = x.size
    first, last = float(x[0]), float(x[-1])
    x = _engine.aligned(x if following is None else np.append(x, following[0]))
    grid_ok = _args.finite_and_increasing(x)
    if checked and not grid_ok:
        return ChunkCandidates(x[:0], x[:0], first, last, False, False)
    observations = task_observations(within_reach(observations, x, settings, near))
    if samples is None:
        samples = slope(x, observations, settings, near)
    elif following is not None:
        samples = np.append(samples, following[1])
    defined_pair = _args.any_defined_pair(samples)
    distance = samples - level.yi
    # The native scan (src/search/crossings.cpp): a grid hit within tol of the level, and
    # a bracket where both distances are non-zero with a negative product.
    hits = np.flatnonzero(np.abs(distance[:own]) <= level.tol)
    left, right = distance[:-1], distance[1:]
    pairs = np.flatnonzero((left != 0.0) & (right != 0.0) & (left * right < 0.0))
    roots = []
    for i in pairs.tolist():
        try:
            roots.append(refine_pair(float(x[i]), float(x[i + 1]), observations, settings, level))
        except RuntimeError as error:
            return ChunkCandidates(
                x[hits], np.array(roots), first, last, grid_ok, defined_pair, offset + i, str(error)
            )
    return ChunkCandidates(
        x[hits], np.array(roots, dtype=np.float64), first, last, grid_ok, defined_pair
    )


def slope(
    x: FloatArray,
    observations: tuple[FloatArray, FloatArray],
    settings: Smoothing,
    near: bool,
) -> FloatArray:
    return evaluated_in_parts(
        lambda part, xs, ys: _engine.values(part, xs, ys, settings, 1),
        x,
        observations,
        settings,
        near,
        1,
    )


def refine_pair(
    a: float,
    b: float,
    observations: tuple[FloatArray, FloatArray],
    settings: Smoothing,
    level: Level,
) -> float:
    """The native refinement of one bracketed pair, bit for bit, or its RuntimeError.

    The pair is searched alone as a two-point grid whose samples keep a bracket
    but cannot be grid hits (an infinite distance from the finite level that
    any bracket implies). At an infinite tolerance every sample is a grid hit;
    there the native search takes the pair's first point once f is finite at
    both ends.
    """
    x_obs, y_obs = observations
    if level.tol == math.inf:
        for end in (a, b):
            if not math.isfinite(_engine.value_at(end, x_obs, y_obs, settings, 1) - level.yi):
                raise RuntimeError(NON_FINITE_BISECTION)
        return a
    pair = np.array([a, b])
    roots = _engine.crossings(pair, np.array([-math.inf, math.inf]), x_obs, y_obs, settings, level)
    return float(roots[0])
