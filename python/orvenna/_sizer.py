"""SiZer and SiCon: where the slope and the curvature are significantly non-zero, at every scale.

Chaudhuri & Marron (1999). For each bandwidth h of a logarithmic range and each
point x of a grid, the slope of the local linear fit (and the second
derivative of the local quadratic fit, for the curvature map) is classified
as significantly positive, significantly negative, neither, or left out where
too few observations are near (effective sample size sum_i w_i
exp(-(x_i - x)^2 / 2h^2) below 5). "Significantly" is simultaneous along each
row: the quantile bounds the chance that pure noise marks any point of the
row at the given level (`_exceedance`), from the correlations of
neighbouring estimates at that bandwidth, so a row on pure noise is marked
anywhere with probability at most 1 - level. Each row depends only on its
bandwidth, so rows can be computed apart (`orvenna.dask.sizer`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from orvenna import _args
from orvenna._bounded_sums import spacing_for
from orvenna._data import (
    FloatArray,
    Observations,
    as_float_vector,
    prepare,
    require_span_for_data_driven_bandwidth,
    usable_bandwidth,
)
from orvenna._engine import Smoothing, kernel_sums, window_bounds
from orvenna._exceedance import chain
from orvenna._linear import Regression, coefficients_from_sums, line_moments, spread_along
from orvenna._noise import Noise, NoiseModel, default_pilot, local_variance, noise_model, noise_rule
from orvenna._sizer_bounded import Binnings, bounded_row, setting_of

if TYPE_CHECKING:
    from matplotlib.axes import Axes

INCREASING, DECREASING, NOT_SIGNIFICANT, SPARSE = 1, -1, 0, 2
MIN_ESS = 5.0
DEFAULT_GRID = 401
DEFAULT_BANDWIDTHS = 41
# The local polynomial of each map: SiZer's local linear slope, and the local
# quadratic second derivative of SiCon.
SLOPE_DEGREE, CURVATURE_DEGREE = 1, 2
ORDERS = (SLOPE_DEGREE, CURVATURE_DEGREE)  # each map's order of derivative is its degree
# The rows' costs in native kernel terms (binned_is_cheaper): sets of sums summed per
# point, the binning pass per observation and the binned row's fixed part (measured).
EXACT_SETS, BINNED_SETS, BINNING_COST, BINNED_FIXED_COST = 4.0, 12.0, 4.0, 4e6
CUTOFF = _args.CUTOFF


@dataclass(frozen=True)
class SiZer:
    """The significance maps of the slope and the curvature over bandwidths and a grid.

    `slope[i, j]` classifies m'(grid[j]) at bandwidths[i]: +1 significantly
    increasing, -1 significantly decreasing, 0 neither, 2 too few data there
    (effective sample size below 5); `curvature` the same for m'' (+1
    convex, -1 concave). `slope_quantile[i]` and `curvature_quantile[i]` are
    the row's simultaneous quantiles, `ess[i, j]` the effective sample sizes,
    `noise_sd` the noise level used (a number, or sigma(x) on the grid for
    noise="local"). Where x holds dates (`dated`), the grid and the bandwidths are in
    days (since 1970-01-01T00:00 for the grid), and the plot's axis shows dates.
    """

    bandwidths: FloatArray
    grid: FloatArray
    slope: NDArray[np.int8]
    curvature: NDArray[np.int8]
    slope_quantile: FloatArray
    curvature_quantile: FloatArray
    ess: FloatArray
    level: float
    noise: str
    noise_sd: float | FloatArray
    dated: bool = False

    def plot(self, ax: Axes | None = None, *, kind: str = "slope") -> Axes:
        """The map of `kind` ("slope" or "curvature") in SiZer's colours, bandwidth on a
        logarithmic axis; returns the axes."""
        from orvenna._plot import draw_sizer

        if kind not in ("slope", "curvature"):
            raise ValueError(f"kind must be 'slope' or 'curvature', got {kind!r}")
        return draw_sizer(ax, self, kind)


@dataclass(frozen=True)
class Inputs:
    """What every row needs: the sorted observations, their prior weights and the noise."""

    x: FloatArray
    y: FloatArray
    w: FloatArray
    noise: NoiseModel


@dataclass(frozen=True)
class Row:
    slope: NDArray[np.int8]
    curvature: NDArray[np.int8]
    slope_quantile: float
    curvature_quantile: float
    ess: FloatArray


def sizer(
    x: ArrayLike,
    y: ArrayLike,
    *,
    bandwidths: ArrayLike | None = None,
    grid: ArrayLike | int | None = None,
    level: float = 0.95,
    weights: ArrayLike | None = None,
    nan_policy: str = "raise",
    noise: Noise = "global",
) -> SiZer:
    """The SiZer map of y on x: slope and curvature classified at every bandwidth and point.

    bandwidths: ascending positive values (default 41 logarithmically spaced
    from twice the grid spacing to the x range); grid: a number of points over
    the x range or ascending points (default 401); level: the simultaneous
    confidence of each row; weights: prior precision weights (Var y_i =
    sigma^2 / w_i); noise: "global" (the difference-based estimate of one
    level), "local" (sigma(x) along x) or a known standard deviation.
    """
    plan = plan_of(x, y, bandwidths, grid, level, weights, nan_policy, noise)
    binnings: Binnings = {}
    rows = [
        sizer_row(plan.inputs, float(h), plan.grid, plan.level, binnings) for h in plan.bandwidths
    ]
    return assembled(plan, rows)


@dataclass(frozen=True)
class Plan:
    inputs: Inputs
    grid: FloatArray
    bandwidths: FloatArray
    level: float
    noise: str
    noise_sd: float | FloatArray
    dated: bool


def plan_of(
    x: ArrayLike,
    y: ArrayLike,
    bandwidths: ArrayLike | None,
    grid: ArrayLike | int | None,
    level: float,
    weights: ArrayLike | None,
    nan_policy: str,
    noise: Noise,
) -> Plan:
    """The checked inputs of a map: everything but its rows."""
    confidence = _args.probability("level", level)
    obs, w = weighted_observations(x, y, weights, nan_policy)
    if obs.x.size < 3 or obs.distinct < 2:
        raise ValueError(
            f"SiZer needs at least two distinct x values and 3 observations, got "
            f"{obs.distinct} and {obs.x.size}"
        )
    if bandwidths is None:
        require_span_for_data_driven_bandwidth(obs)
    xs, ys = obs.x, obs.y
    points = grid_of(grid, float(xs[0]), float(xs[-1]))
    scales = bandwidths_of(bandwidths, points)
    inputs, name, level_sd = noise_of(xs, ys, w, noise, points)
    return Plan(inputs, points, scales, confidence, name, level_sd, obs.dated)


def weighted_observations(
    x: ArrayLike, y: ArrayLike, weights: ArrayLike | None, nan_policy: str
) -> tuple[Observations, FloatArray]:
    """Sorted observations (as the smoother sorts them) and their weights (1 without)."""
    if weights is None:
        obs = prepare(x, y, nan_policy)
        return obs, np.ones(obs.x.size)
    w = as_float_vector("weights", weights)
    y_given = as_float_vector("y", y)
    if w.size != y_given.size:
        raise ValueError(f"weights has {w.size} values but y has {y_given.size}")
    if np.isinf(w).any() or (w <= 0.0).any():
        i = int(np.flatnonzero(np.isinf(w) | (w <= 0.0))[0])
        raise ValueError(f"weights[{i}] is {w[i]}; weights must be positive and finite")
    missing = np.isnan(w)
    if missing.any() and nan_policy == "raise":
        i = int(np.flatnonzero(missing)[0])
        raise ValueError(
            f"weights[{i}] is missing (NaN or masked); pass nan_policy='omit' "
            "to drop incomplete observations"
        )
    # A missing weight makes the pair incomplete; prepare drops it with the others
    # and sorts stably, as the same stable sort of the kept weights does here.
    obs = prepare(x, np.where(missing, math.nan, y_given), nan_policy)
    x_given = as_float_vector("x", x)
    kept = ~(np.isnan(x_given) | np.isnan(y_given) | missing)
    order = np.argsort(x_given[kept], kind="stable")
    return obs, w[kept][order]


def grid_of(grid: ArrayLike | int | None, lo: float, hi: float) -> FloatArray:
    """The smoother's rules for a search grid, with 401 points by default."""
    given = _args.search_grid(DEFAULT_GRID if grid is None else grid)
    if isinstance(given, np.ndarray):
        return given
    points = np.linspace(lo, hi, DEFAULT_GRID if given is None else given, dtype=np.float64)
    return points


def bandwidths_of(bandwidths: ArrayLike | None, grid: FloatArray) -> FloatArray:
    span = float(grid[-1] - grid[0])
    if bandwidths is None:
        spacing = span / (grid.size - 1)
        scales = np.geomspace(2.0 * spacing, span, DEFAULT_BANDWIDTHS, dtype=np.float64)
        return scales
    scales = as_float_vector("bandwidths", bandwidths)
    if not scales.size:
        raise ValueError("bandwidths must hold at least one bandwidth")
    good = np.isfinite(scales) & (scales > 0.0)
    if not good.all():
        i = int(np.flatnonzero(~good)[0])
        raise ValueError(f"bandwidths[{i}] is {scales[i]}; bandwidths must be positive and finite")
    if not np.all(scales[1:] > scales[:-1]):
        raise ValueError("bandwidths must be strictly increasing")
    for h in (scales[0], scales[-1]):
        usable_bandwidth(float(h))
    return scales


def noise_of(
    x: FloatArray, y: FloatArray, w: FloatArray, noise: Noise, grid: FloatArray
) -> tuple[Inputs, str, float | FloatArray]:
    """The rows' inputs with Var y_i, the noise rule's name and the level it gives (at the
    grid's points for the local level)."""
    rule = noise_rule(noise)
    model = noise_model(x, y, w, noise)
    if rule == "local":
        shown: float | FloatArray = np.sqrt(local_variance(grid, x, y, w, default_pilot(x, w)))
    else:
        shown = math.sqrt(float(model.levels[0]))
    return Inputs(x, y, w, model), rule, shown


def sizer_row(
    inputs: Inputs, h: float, grid: FloatArray, level: float, binnings: Binnings | None = None
) -> Row:
    """One row of both maps, at bandwidth h: from binned sums where they are cheaper (each
    cell then classified as the exact sums classify it, `_sizer_bounded`), else exact.
    `binnings` keeps the binnings that other rows of the map can share."""
    if binned_is_cheaper(inputs.x, h, grid):
        setting = setting_of(inputs.x, inputs.y, inputs.w, inputs.noise.variances, h, CUTOFF)
        found = bounded_row(setting, grid, level, inputs.noise.dof, ORDERS, binnings)
        if found is not None:
            slope, curvature = (
                classified(m.z_low, m.z_high, m.defined, m.q_low, m.q_high) for m in found.maps
            )
            return Row(slope, curvature, found.maps[0].quantile, found.maps[1].quantile, found.ess)
    return exact_row(inputs, h, grid, level)


def binned_is_cheaper(x: FloatArray, h: float, grid: FloatArray) -> bool:
    """Whether the binned row's predicted cost is below the exact row's, in native kernel
    terms: the exact row sums four sets over each point's window of observations, the binned
    one bins the observations, sums twelve sets over each window's nodes and has a fixed
    part (its quantile brackets, measured on this machine kind)."""
    reach = CUTOFF * h
    start, stop = window_bounds(x, grid, grid, reach)
    exact = EXACT_SETS * float((stop - start).sum())
    # The binned sums leave out the empty nodes: those beyond the data.
    span = float(x[-1] - x[0])
    nodes = grid.size * min(2.0 * reach, span) / spacing_for(h, span)
    return exact > BINNED_SETS * nodes + BINNING_COST * x.size + BINNED_FIXED_COST


def exact_row(inputs: Inputs, h: float, grid: FloatArray, level: float) -> Row:
    """One row of both maps from exact sums."""
    x, w = inputs.x, inputs.w
    reg = Regression(x, Smoothing(h, True, CUTOFF, weights=w))
    design = kernel_sums(grid, x, w, reg.settings, 2 * CURVATURE_DEGREE)
    response = kernel_sums(grid, x, w * inputs.y, reg.settings, CURVATURE_DEGREE)
    moments = line_moments(grid, reg, inputs.noise.variances, 2 * CURVATURE_DEGREE)
    ess = design[:, 0]
    classes = []
    for order, degree in ((1, SLOPE_DEGREE), (2, CURVATURE_DEGREE)):
        a = coefficients_from_sums(design, order, degree)
        estimate = np.einsum("pk,pk->p", a, response[:, : degree + 1]) / h**order
        se, rho = spread_along(moments, a, order, h)
        with np.errstate(invalid="ignore", divide="ignore"):
            z = estimate / se
        defined = (ess >= MIN_ESS) & np.isfinite(z)
        quantile = chain(rho, defined, inputs.noise.dof).quantile(level)
        classes.append((classified(z, z, defined, quantile, quantile), quantile))
    (slope, slope_q), (curvature, curvature_q) = classes
    return Row(slope, curvature, slope_q, curvature_q, ess)


def classified(
    z_low: FloatArray, z_high: FloatArray, defined: NDArray[np.bool_], q_low: float, q_high: float
) -> NDArray[np.int8]:
    """A row's classes from z (or bounds on it) and the quantile (or bounds on it): cells
    above the quantile increasing, below its negative decreasing, the other defined ones
    neither (the binned row resolves every cell the bounds leave open first)."""
    row = np.full(defined.size, SPARSE, dtype=np.int8)
    row[defined] = NOT_SIGNIFICANT
    row[defined & (z_low > q_high)] = INCREASING
    row[defined & (z_high < -q_high)] = DECREASING
    return row


def assembled(plan: Plan, rows: list[Row]) -> SiZer:
    return SiZer(
        plan.bandwidths,
        plan.grid,
        np.stack([r.slope for r in rows]),
        np.stack([r.curvature for r in rows]),
        np.array([r.slope_quantile for r in rows]),
        np.array([r.curvature_quantile for r in rows]),
        np.stack([r.ess for r in rows]),
        plan.level,
        plan.noise,
        plan.noise_sd,
        plan.dated,
    )
