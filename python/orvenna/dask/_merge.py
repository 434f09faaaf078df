"""The chunked search's client-side aggregate: every chunk's candidates, merged as one call.

The client applies the native merge (src/search/root_merge.cpp) to all
candidates at once: grid hits first, then pair roots, each in grid order, a
candidate dropped when it lies within tol of a root already held. It raises
the error of the failing pair lowest in grid order, where one call stops. The
held roots then go back to the native module for its order and classification
where it can take them; for a negative or NaN tolerance, which allows no grid
hit, the client sorts and classifies them itself by the native rules
(src/search/crossings.cpp, src/search/extrema.cpp). Each rule mirrored here
is compared with the native one in tests/package/test_dask_merge.py.
"""

from __future__ import annotations

import bisect
import math

import numpy as np

from orvenna import _engine
from orvenna._data import FloatArray
from orvenna._engine import NON_FINITE_CURVATURE, Level, Smoothing
from orvenna.dask._candidates import ChunkCandidates


def raise_first_failure(chunks: list[ChunkCandidates]) -> None:
    """The error of the failing pair lowest in grid order, where one call stops."""
    failed = [c for c in chunks if c.failed_at is not None]
    if failed:
        first = min(failed, key=lambda c: c.failed_at or 0)
        raise RuntimeError(first.message)


def merged(chunks: list[ChunkCandidates], tol: float) -> FloatArray:
    """The roots held, in the order they were added: all grid hits, then all pair roots
    (root_merge.cpp's keep_first_found)."""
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
    """|held - candidate| <= tol for some held root, as the native merge decides it.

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

    For a tolerance of at least zero the native search sorts them (see
    _engine.sorted_by_native_merge: no held root lies within tol of an earlier
    one). A negative or NaN tolerance allows no grid hit; its roots come from
    brackets only, hold no NaN, and are sorted here (a tie between -0.0 and 0.0
    may come out in the other order).
    """
    if level.tol >= 0.0:
        return _engine.sorted_by_native_merge(held, level.tol)
    return np.sort(held, kind="stable")


def classified(
    held: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing, level: Level
) -> dict[str, FloatArray]:
    """find_extrema_from_grid's dict for the held roots, its curvature errors included."""
    if level.tol >= 0.0:
        found = _engine.classified_by_native(held, x_obs, y_obs, settings, level.tol)
        return {key: np.asarray(found[key]) for key in _engine.KINDS}
    local_min, local_max, plateau = _engine.KINDS
    kinds: dict[str, list[float]] = {key: [] for key in _engine.KINDS}
    for root in sorted_roots(held, level).tolist():
        curvature = _engine.value_at(root, x_obs, y_obs, settings, 2)
        if not math.isfinite(curvature):
            raise RuntimeError(NON_FINITE_CURVATURE)
        # extrema.cpp: the maximum test first, since with a negative tol the bands overlap.
        kind = (
            local_max if curvature < -level.tol else local_min if curvature > level.tol else plateau
        )
        kinds[kind].append(root)
    return {key: _engine.with_placeholder(np.array(roots)) for key, roots in kinds.items()}
