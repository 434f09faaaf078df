"""The level-crossing search split into chunks of the grid, with one call's answer.

A chunk's task reports its raw candidates with their grid positions: the grid
hits among its own points, and the refined root of every pair (i, i + 1) whose
first point is its own (the second may be the first point of a later chunk).
The client then applies the native merge rule to all candidates at once: grid
hits first, then pair roots, each in grid order, a candidate dropped when it
lies within tol of a root already held. Merging inside the chunks instead
would let a root that a later rule drops block another one.
"""

from __future__ import annotations

import bisect
import math
from dataclasses import dataclass

import numpy as np

import _orvenna
from orvenna._data import FloatArray
from orvenna.dask._native import aligned, evaluated_in_parts, task_observations, within_reach
from orvenna.dask._observations import Regression

NON_FINITE_BISECTION = "KDE derivative returned non-finite values during bisection."
NON_FINITE_CURVATURE = "Second KDE derivative non-finite at root positions."
EXTREMA_KINDS = ("local_min", "local_max", "plateau")


@dataclass(frozen=True)
class Level:
    """What a search looks for: crossings of yi, with the native tolerance and step limit."""

    yi: float
    tol: float
    max_iter: int  # passed to the native calls as given, as one call would take it


@dataclass(frozen=True)
class ChunkCandidates:
    """One chunk's grid hits and pair roots, or the first pair whose refinement failed."""

    hit_x: FloatArray
    pair_roots: FloatArray
    failed_at: int | None = None  # global grid index of the failing pair
    message: str = ""


def chunk_candidates(
    x: FloatArray,
    samples: FloatArray | None,
    following: tuple[float, float] | None,
    observations: tuple[FloatArray, FloatArray],
    offset: int,
    regression: Regression,
    near: bool,
    level: Level,
) -> ChunkCandidates:
    """The candidates of grid points offset.. of one chunk; `following` is the next grid point
    and its sample (None for the last chunk). Without samples, m' is evaluated on the chunk."""
    own = x.size
    x = aligned(x if following is None else np.append(x, following[0]))
    observations = task_observations(within_reach(observations, x, regression, near))
    if samples is None:
        samples = slope(x, observations, regression, near)
    elif following is not None:
        samples = np.append(samples, following[1])
    distance = samples - level.yi
    hits = np.flatnonzero(np.abs(distance[:own]) <= level.tol)
    left, right = distance[:-1], distance[1:]
    pairs = np.flatnonzero((left != 0.0) & (right != 0.0) & (left * right < 0.0))
    roots = []
    for i in pairs.tolist():
        try:
            roots.append(refine_pair(float(x[i]), float(x[i + 1]), observations, regression, level))
        except RuntimeError as error:
            return ChunkCandidates(x[hits], np.array(roots), offset + i, str(error))
    return ChunkCandidates(x[hits], np.array(roots, dtype=np.float64))


def slope(
    x: FloatArray,
    observations: tuple[FloatArray, FloatArray],
    regression: Regression,
    near: bool,
) -> FloatArray:
    return evaluated_in_parts(
        lambda part, xs, ys: _orvenna.gauss_kde_eval(
            part, xs, ys, regression.bw, 1, regression.use_truncation, regression.cutoff
        ),
        x,
        observations,
        regression,
        near,
        1,
    )


def refine_pair(
    a: float,
    b: float,
    observations: tuple[FloatArray, FloatArray],
    regression: Regression,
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
            value = _orvenna.kde_deriv_scalar(
                end, x_obs, y_obs, regression.bw, 1, regression.use_truncation, regression.cutoff
            )
            if not math.isfinite(value - level.yi):
                raise RuntimeError(NON_FINITE_BISECTION)
        return a
    roots = _orvenna.find_roots_on_grid(
        np.array([a, b]),
        np.array([-math.inf, math.inf]),
        x_obs,
        y_obs,
        regression.bw,
        level.yi,
        level.tol,
        level.max_iter,
        regression.use_truncation,
        regression.cutoff,
    )
    return float(np.asarray(roots)[0])


def raise_first_failure(chunks: list[ChunkCandidates]) -> None:
    """The error of the failing pair lowest in grid order, where one call stops."""
    failed = [c for c in chunks if c.failed_at is not None]
    if failed:
        first = min(failed, key=lambda c: c.failed_at or 0)
        raise RuntimeError(first.message)


def merged(chunks: list[ChunkCandidates], tol: float) -> FloatArray:
    """The roots held, in the order they were added: all grid hits, then all pair roots."""
    candidates = np.concatenate([c.hit_x for c in chunks] + [c.pair_roots for c in chunks])
    if not tol >= 0.0:  # a negative or NaN tolerance holds nothing within it
        return candidates
    held_sorted: list[float] = []  # the held roots other than NaN, ascending
    kept: list[float] = []
    for candidate in candidates.tolist():
        if not near_held(held_sorted, candidate, tol):
            kept.append(candidate)
            if not math.isnan(candidate):  # a NaN distance is never within tol
                bisect.insort(held_sorted, candidate)
    return np.array(kept, dtype=np.float64)


def near_held(held_sorted: list[float], candidate: float, tol: float) -> bool:
    """|held - candidate| <= tol for some held root, as the native linear scan decides it.

    For a finite candidate the rounded distance only grows away from it in
    either direction, so the neighbours in sorted order decide.
    """
    if math.isnan(candidate):
        return False
    if math.isinf(candidate):
        return any(abs(held - candidate) <= tol for held in held_sorted)
    at = bisect.bisect_left(held_sorted, candidate)
    neighbours = held_sorted[max(at - 1, 0) : at + 1]
    return any(abs(held - candidate) <= tol for held in neighbours)


def sorted_roots(held: FloatArray, level: Level) -> FloatArray:
    """The held roots in the native result order.

    For a tolerance of at least zero the held roots are handed to the native
    search as grid hits (samples on the level): it keeps every one of them, as
    no held root lies within tol of an earlier one, and sorts them exactly as
    one call does. A negative or NaN tolerance allows no grid hit; its roots
    come from brackets only, hold no NaN, and are sorted here (a tie between
    -0.0 and 0.0 may come out in the other order).
    """
    if level.tol >= 0.0:
        return np.asarray(
            _orvenna.find_roots_on_grid(
                held,
                np.zeros_like(held),
                np.empty(0),
                np.empty(0),
                1.0,
                0.0,
                level.tol,
                0,
                False,
                1.0,
            )
        )
    return np.sort(held, kind="stable")


def classified(
    held: FloatArray, x_obs: FloatArray, y_obs: FloatArray, regression: Regression, level: Level
) -> dict[str, FloatArray]:
    """find_extrema_from_grid's dict for the held roots, its curvature errors included."""
    if level.tol >= 0.0:  # the held roots as grid hits again, see sorted_roots
        found = _orvenna.find_extrema_from_grid(
            held,
            np.zeros_like(held),
            x_obs,
            y_obs,
            regression.bw,
            level.tol,
            level.max_iter,
            regression.use_truncation,
            regression.cutoff,
        )
        assert isinstance(found, dict)
        return {key: np.asarray(found[key]) for key in EXTREMA_KINDS}
    kinds: dict[str, list[float]] = {key: [] for key in EXTREMA_KINDS}
    for root in sorted_roots(held, level).tolist():
        curvature = _orvenna.kde_deriv_scalar(
            root, x_obs, y_obs, regression.bw, 2, regression.use_truncation, regression.cutoff
        )
        if not math.isfinite(curvature):
            raise RuntimeError(NON_FINITE_CURVATURE)
        kind = (
            "local_max"
            if curvature < -level.tol
            else "local_min"
            if curvature > level.tol
            else "plateau"
        )
        kinds[kind].append(root)
    return {key: np.array(roots if roots else [math.nan]) for key, roots in kinds.items()}
