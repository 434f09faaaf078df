"""Confidence bands for what the smoother estimates, and the significance of its extrema.

A band at bandwidth h covers E[m^(nu)(x)] = sum_i l_i(x) m(x_i), the truth
smoothed at that scale, and makes no claim about the smoothing bias (the view
SiZer takes): estimate +- q se, with se^2 = sum_i l_i(x)^2 Var y_i. The
quantile q is the normal one pointwise, and for a band simultaneous over its
points the bound of `_exceedance` on the chance that the largest standardised
error among them exceeds q, from the correlations of neighbouring estimates.
"""

from __future__ import annotations

import heapq
import itertools
import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from orvenna._data import FloatArray
from orvenna._engine import kernel_sums
from orvenna._exceedance import Chain, chain, pointwise
from orvenna._extrema import MAXIMUM, MINIMUM
from orvenna._linear import (
    Regression,
    SumsFunction,
    coefficients,
    line_moments,
    spread_along,
)
from orvenna._noise import NoiseModel


@dataclass(frozen=True)
class Band:
    """A confidence band for E[m^(order)] at the smoother's bandwidth, in the shape of `at`:
    estimate +- quantile * se. Points where the estimate is undefined hold NaN."""

    at: FloatArray
    estimate: FloatArray
    lower: FloatArray
    upper: FloatArray
    se: FloatArray
    order: int
    level: float
    simultaneous: bool
    quantile: float


@dataclass(frozen=True)
class Line:
    """Standardising estimates along ascending points: their standard errors and the
    chain of their correlations, which gives simultaneous quantiles and p-values."""

    se: FloatArray
    chain: Chain


def line(points: FloatArray, reg: Regression, order: int, noise: NoiseModel) -> Line:
    """For ascending points (at least one)."""
    return line_through(points, coefficients(points, reg, order).a, reg, order, noise)


def line_through(
    points: FloatArray,
    a: FloatArray,
    reg: Regression,
    order: int,
    noise: NoiseModel,
    sums: SumsFunction = kernel_sums,
) -> Line:
    """`line` for the coefficients a of the estimates at the points, the pair moments from
    `sums` (the exact kernel sums by default)."""
    moments = line_moments(points, reg, noise.variances, 2 * (a.shape[1] - 1), sums)
    se, rho = spread_along(moments, a, order, reg.bandwidth)
    defined = np.isfinite(se) & (se > 0.0)
    return Line(se, chain(rho, defined, noise.dof))


def band(
    at: FloatArray,
    estimate: FloatArray,
    reg: Regression,
    order: int,
    level: float,
    simultaneous: bool,
    noise: NoiseModel,
) -> Band:
    """The band at `at` (any shape) around the smoother's own estimates there."""
    shape = at.shape
    points = at.reshape(-1)
    order_of = np.argsort(points, kind="stable")
    along = line(points[order_of], reg, order, noise)
    se = np.empty(points.size)
    se[order_of] = along.se
    se[~np.isfinite(estimate.reshape(-1))] = math.nan
    quantile = (along.chain if simultaneous else pointwise(noise.dof)).quantile(level)
    half = quantile * se
    value = estimate.reshape(-1)
    return Band(
        at.copy(),
        value.reshape(shape).copy(),
        (value - half).reshape(shape),
        (value + half).reshape(shape),
        se.reshape(shape),
        order,
        level,
        simultaneous,
        quantile,
    )


def extremum_p_values(
    kind: NDArray[np.str_],
    position: FloatArray,
    grid: FloatArray,
    slope: FloatArray,
    along: Line,
    exact_z: Callable[[NDArray[np.intp]], FloatArray] | None = None,
) -> FloatArray:
    """The p-value of each extremum (NaN for a plateau) from the slope on an ascending grid.

    With Z = slope / se on the grid, a maximum needs a large Z somewhere on
    its rising side and a large -Z on its falling side (a minimum the
    reverse); its evidence is the smaller of the two largest values, and its
    p-value the bound on the chance that the largest |Z| over the whole grid
    reaches that evidence under pure noise (so the simultaneous band's
    quantile at level 1 - p equals the evidence). Each side reaches to the
    neighbouring extremum or the end of the grid; insignificant extrema are
    cancelled first, weakest first (`surviving_evidence`), so that a spurious
    wiggle next to a real extremum does not cut its side short. With `exact_z` (Z at grid
    indices), Z is taken from it where each stretch's largest Z and -Z lie: a slope and
    standard errors that are approximate elsewhere then give the evidence of the exact
    ones, unless two points of a stretch tie within their error.
    """
    p = np.full(position.size, math.nan)
    turning = np.flatnonzero((kind == MAXIMUM) | (kind == MINIMUM))
    if not turning.size:
        return p
    with np.errstate(invalid="ignore", divide="ignore"):
        z = slope / along.se
    if exact_z is not None:
        # Where each stretch's largest Z and -Z lie, Z is taken anew: the evidence is read there.
        defined = np.isfinite(z)
        read = np.union1d(
            _stretch_peaks(np.where(defined, z, -math.inf), grid, position[turning]),
            _stretch_peaks(np.where(defined, -z, -math.inf), grid, position[turning]),
        )
        z[read] = exact_z(read)
    defined = np.isfinite(z)
    rising = _stretch_maxima(np.where(defined, z, -math.inf), grid, position[turning])
    falling = _stretch_maxima(np.where(defined, -z, -math.inf), grid, position[turning])
    evidence = surviving_evidence(kind[turning] == MAXIMUM, rising, falling)
    p[turning] = along.chain.p_values(evidence)
    return p


def _stretches(grid: FloatArray, cuts: FloatArray) -> list[slice]:
    """The stretches of the grid between consecutive cuts, the ends included:
    len(cuts) + 1 of them, some perhaps empty."""
    edges = np.concatenate(([0], np.searchsorted(grid, cuts, side="left"), [grid.size]))
    return [slice(int(lo), int(hi)) for lo, hi in itertools.pairwise(edges)]


def _stretch_peaks(values: FloatArray, grid: FloatArray, cuts: FloatArray) -> NDArray[np.intp]:
    """Where the largest value of each nonempty stretch lies."""
    found = [
        part.start + int(np.argmax(values[part]))
        for part in _stretches(grid, cuts)
        if part.stop > part.start
    ]
    return np.asarray(found, dtype=np.intp)


def _stretch_maxima(values: FloatArray, grid: FloatArray, cuts: FloatArray) -> FloatArray:
    """The largest value in each stretch, -inf for an empty one."""
    return np.array(
        [
            float(np.max(values[part])) if part.stop > part.start else -math.inf
            for part in _stretches(grid, cuts)
        ]
    )


def surviving_evidence(
    is_maximum: NDArray[np.bool_], rising: FloatArray, falling: FloatArray
) -> FloatArray:
    """The evidence of each extremum: the largest level at which it survives cancellation.

    Stretch k lies before extremum k (k = 0..K, the last after extremum
    K - 1), with the largest Z (`rising`) and -Z (`falling`) on it. An
    extremum's evidence is the smaller of what its two sides show in the
    direction it needs. The weakest extremum is cancelled together with the
    neighbour across its weaker side when that is one of the other kind (a
    wiggle is a pair), alone at an end; the stretches around the cancelled
    ones merge (largest values of both), and their neighbours' evidence is
    taken anew. Merged stretches show at least as much as their parts, so the
    levels of cancellation never decrease: the extrema with evidence >= q are
    exactly those left when every remaining one shows q on both sides, each
    side reaching to its neighbours among them.
    """
    count = is_maximum.size
    up, down = rising.tolist(), falling.tolist()
    left = list(range(count))  # the stretch before each extremum
    right = list(range(1, count + 1))
    before = list(range(-1, count - 1))  # the neighbouring extrema still there, -1 for none
    after = [*range(1, count), -1]
    alive = [True] * count
    found = np.full(count, -math.inf)

    def sides(k: int) -> tuple[float, float]:
        if is_maximum[k]:
            return up[left[k]], down[right[k]]
        return down[left[k]], up[right[k]]

    def shown(k: int) -> float:
        return min(sides(k))

    heap = [(shown(k), k) for k in range(count)]
    heapq.heapify(heap)
    while heap:
        level, k = heapq.heappop(heap)
        if not alive[k] or level != shown(k):
            continue  # cancelled already, or pushed again with its new evidence
        weak_left = sides(k)[0] <= sides(k)[1]
        partner = before[k] if weak_left else after[k]
        gone = [k]
        if partner >= 0 and is_maximum[partner] != is_maximum[k]:
            gone.append(partner)
        first, last = min(gone), max(gone)
        # The stretches from before the first cancelled one to after the last become one.
        merged = left[first]
        for stretch in (right[first], right[last]):
            up[merged] = max(up[merged], up[stretch])
            down[merged] = max(down[merged], down[stretch])
        for j in gone:
            alive[j] = False
            found[j] = level
        outer_before, outer_after = before[first], after[last]
        if outer_before >= 0:
            after[outer_before] = outer_after
        if outer_after >= 0:
            before[outer_after] = outer_before
            left[outer_after] = merged
        for j in (outer_before, outer_after):
            if j >= 0:
                heapq.heappush(heap, (shown(j), j))
    return found
