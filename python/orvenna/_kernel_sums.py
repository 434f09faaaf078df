"""Kernel sums: the moments of one weight channel under the Gaussian kernel, at many points.

    K_k(x) = sum_i c_i exp(-t_i^2 / 2) t_i^k,   t_i = (x_i - x) / bw,   k = 0..kmax.

Every estimate, variance and covariance of the significance tools (bands,
noise, SiZer) is a function of these sums, and all of them come from
`kernel_sums` below, the one place that computes them. It is exact (no
binning), in NumPy, a block of points against the observations they reach at
a time.
"""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import ArrayLike

from orvenna._data import FloatArray

# Elements of the (points x observations) matrices of one block: a few MB each.
BLOCK_ELEMENTS = 1 << 18


def kernel_sums(
    at: ArrayLike,
    x_obs: FloatArray,
    c: FloatArray,
    bw: float,
    kmax: int,
    use_truncation: bool = True,
    cutoff: float = 5.0,
) -> FloatArray:
    """The sums K_0..K_kmax at each point, shape (len(at), kmax + 1).

    x_obs must be ascending (the smoother's x). With truncation each point sums
    the observations with |x_i - x| <= cutoff * bw, bounds included, the window
    of `_orvenna`'s evaluators; a point with none gets zeros. A non-finite
    point gets NaN.
    """
    points = np.ascontiguousarray(np.asarray(at, dtype=np.float64).reshape(-1))
    out = np.full((points.size, kmax + 1), math.nan)
    finite = np.flatnonzero(np.isfinite(points))
    order = finite[np.argsort(points[finite], kind="stable")]
    where = points[order]
    n = x_obs.size
    if use_truncation:
        reach = cutoff * bw
        lo = np.searchsorted(x_obs, where - reach, side="left")
        hi = np.searchsorted(x_obs, where + reach, side="right")
    else:
        lo = np.zeros(where.size, dtype=np.intp)
        hi = np.full(where.size, n, dtype=np.intp)
    start = 0
    while start < where.size:
        stop = _block_end(lo, hi, start)
        first, last = int(lo[start]), int(hi[stop - 1])
        sums = np.zeros((stop - start, kmax + 1))
        # Points far apart in one block would make wide rows: the block ends
        # where its window grows past the budget; very wide windows go in pieces.
        step = max(1, BLOCK_ELEMENTS // (stop - start))
        for piece in range(first, max(last, first), step):
            end = min(piece + step, last)
            sums += _block_sums(
                where[start:stop],
                x_obs[piece:end],
                c[piece:end],
                bw,
                kmax,
                (lo[start:stop] - piece, hi[start:stop] - piece) if use_truncation else None,
            )
        out[order[start:stop]] = sums
        start = stop
    return out


def _block_end(lo: np.ndarray, hi: np.ndarray, start: int) -> int:
    """The end of a block from `start`: as many points as keep points x window in budget."""
    stop = start + 1
    size = lo.size
    while stop < size:
        grown = min(size, stop + max(1, stop - start))
        width = int(hi[grown - 1]) - int(lo[start])
        if (grown - start) * max(width, 1) > BLOCK_ELEMENTS:
            break
        stop = grown
    return stop


def _block_sums(
    points: FloatArray,
    x: FloatArray,
    c: FloatArray,
    bw: float,
    kmax: int,
    window: tuple[np.ndarray, np.ndarray] | None,
) -> FloatArray:
    t = x[None, :] - points[:, None]
    t /= bw
    term = t * t
    term *= -0.5
    np.exp(term, out=term)
    if window is not None:
        for row, (lo, hi) in enumerate(zip(window[0].tolist(), window[1].tolist(), strict=True)):
            term[row, : max(lo, 0)] = 0.0
            term[row, max(hi, 0) :] = 0.0
    sums = np.empty((points.size, kmax + 1))
    sums[:, 0] = term @ c
    for k in range(1, kmax + 1):
        term *= t
        sums[:, k] = term @ c
    return sums
