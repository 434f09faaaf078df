"""Confidence bands for what the smoother estimates, and the significance of its extrema.

A band at bandwidth h covers E[m^(nu)(x)] = sum_i l_i(x) m(x_i), the truth
smoothed at that scale, and makes no claim about the smoothing bias (the view
SiZer takes): estimate +- q se, with se^2 = sum_i l_i(x)^2 Var y_i. The
quantile q is the normal one pointwise, and for a band simultaneous over its
points the bound of `_exceedance` on the chance that the largest standardised
error among them exceeds q, from the correlations of neighbouring estimates.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from statistics import NormalDist

import numpy as np
from numpy.typing import NDArray

from orvenna._data import FloatArray
from orvenna._exceedance import Chain, chain
from orvenna._extrema import MAXIMUM, MINIMUM
from orvenna._linear import Coefficients, Regression, coefficients, neighbour_correlations, variance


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


def line(points: FloatArray, reg: Regression, order: int, var_obs: FloatArray) -> Line:
    """For ascending points (at least one)."""
    coef = coefficients(points, reg, order)
    return line_of(coef, reg, var_obs)


def line_of(coef: Coefficients, reg: Regression, var_obs: FloatArray) -> Line:
    with np.errstate(invalid="ignore"):
        se = np.sqrt(variance(coef, reg, var_obs))
    defined = np.isfinite(se) & (se > 0.0)
    rho = neighbour_correlations(coef, reg, var_obs, se)
    return Line(se, chain(rho, defined))


def band(
    at: FloatArray,
    estimate: FloatArray,
    reg: Regression,
    order: int,
    level: float,
    simultaneous: bool,
    var_obs: FloatArray,
) -> Band:
    """The band at `at` (any shape) around the smoother's own estimates there."""
    shape = at.shape
    points = at.reshape(-1)
    order_of = np.argsort(points, kind="stable")
    along = line(points[order_of], reg, order, var_obs)
    se = np.empty(points.size)
    se[order_of] = along.se
    se[~np.isfinite(estimate.reshape(-1))] = math.nan
    if simultaneous:
        quantile = along.chain.quantile(level)
    else:
        quantile = NormalDist().inv_cdf(0.5 + 0.5 * level)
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
) -> FloatArray:
    """The p-value of each extremum (NaN for a plateau) from the slope on an ascending grid.

    A maximum needs a significantly positive slope somewhere between the
    previous extremum (or the start) and itself, and a significantly negative
    one between itself and the next extremum (or the end); a minimum the
    reverse. With Z = slope / se on the grid, the evidence is the smaller of
    the largest Z on the rising side and the largest -Z on the falling side,
    and the p-value the bound on the chance that the largest |Z| over the
    whole grid reaches it under pure noise (the simultaneous band's quantile
    at level 1 - p equals the evidence).
    """
    p = np.full(position.size, math.nan)
    turning = np.flatnonzero((kind == MAXIMUM) | (kind == MINIMUM))
    if not turning.size:
        return p
    with np.errstate(invalid="ignore", divide="ignore"):
        z = slope / along.se
    z = np.where(np.isfinite(z), z, -math.inf)
    rising = _side_maxima(z, grid, position[turning])
    falling = _side_maxima(np.where(np.isfinite(z), -z, -math.inf), grid, position[turning])
    # Side k lies before the k-th extremum, side k + 1 after it.
    maximum = kind[turning] == MAXIMUM
    before = np.where(maximum, rising[:-1], falling[:-1])
    after = np.where(maximum, falling[1:], rising[1:])
    p[turning] = along.chain.p_values(np.minimum(before, after))
    return p


def _side_maxima(values: FloatArray, grid: FloatArray, cuts: FloatArray) -> FloatArray:
    """The largest value in each stretch of the grid between consecutive cuts, the ends
    included: len(cuts) + 1 stretches, -inf for an empty one."""
    bounds = np.searchsorted(grid, cuts, side="left")
    edges = np.concatenate(([0], bounds, [grid.size]))
    out = np.full(edges.size - 1, -math.inf)
    for s in range(edges.size - 1):
        if edges[s + 1] > edges[s]:
            out[s] = float(np.max(values[edges[s] : edges[s + 1]]))
    return out
