"""The smoother object: observations, a bandwidth, and everything _orvenna computes from them."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from orvenna import _args, _engine
from orvenna._args import (
    BANDWIDTH,
    CUTOFF,
    LEVEL,
    MAX_ITER,
    NAN_POLICY,
    ORDER,
    TOL,
    TRUNCATE,
    Bandwidth,
    Filters,
)
from orvenna._bands import Band, band, extremum_p_values, line
from orvenna._bandwidth import RULES, BandwidthSelection, Progress
from orvenna._data import FloatArray, Observations, prepare, usable_bandwidth
from orvenna._engine import Smoothing
from orvenna._extrema import MAXIMUM, MINIMUM, PLATEAU, Extrema, filtered, prominences
from orvenna._linear import Regression, check_estimator
from orvenna._noise import (
    Noise,
    NoiseModel,
    default_pilot,
    global_variance,
    local_variance,
    noise_model,
)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

# Default grid for the searches: a quarter bandwidth apart, so that the slope
# seldom changes sign twice between neighbours, within these bounds.
GRID_PER_BANDWIDTH = 4
MIN_GRID = 400
MAX_GRID = 1_000_000

# The table's name for each kind of stationary point that _orvenna reports.
TABLE_KINDS = dict(zip(_engine.KINDS, (MINIMUM, MAXIMUM, PLATEAU), strict=True))


class KernelSmoother:
    """Nadaraya-Watson regression of y on x with a Gaussian kernel, and its derivatives.

    Parameters
    ----------
    x, y : array_like
        Observations in any order: lists, NumPy arrays of any real dtype and
        byte order, pandas Series, xarray DataArrays, masked arrays (masked
        entries count as missing).
    bandwidth : "cv", "normal_reference" or a positive number
        "cv" minimises the leave-one-out least-squares criterion (statsmodels'
        ``cv_ls``); "normal_reference" is 1.06 * std(x) * n^(-1/5).
    cutoff : float
        Truncation half-width in bandwidths: each point sums the observations
        within ``cutoff * bandwidth`` of it.
    truncate : bool
        Sum over the truncation window (fast) or over every observation.
    nan_policy : "raise" or "omit"
        What a NaN (or masked entry) in x or y does: raise ValueError, or drop
        that pair. Infinite values always raise.
    progress : callable, optional
        Called with no arguments after each evaluation of the cross-validation
        criterion.

    The observations are sorted by x once. Tied x values are spread over
    consecutive doubles (each moved up by as few units in the last place as
    makes x strictly increasing), so that truncation holds everywhere and the
    grid evaluators and the searches see one regression; this changes results
    by about as many units in the last place as there are ties.
    """

    def __init__(
        self,
        x: ArrayLike,
        y: ArrayLike,
        bandwidth: Bandwidth = BANDWIDTH,
        *,
        cutoff: float = CUTOFF,
        truncate: bool = TRUNCATE,
        nan_policy: str = NAN_POLICY,
        progress: Progress | None = None,
    ) -> None:
        reach = _args.cutoff("cutoff", cutoff)
        # The bandwidth is NaN until one is chosen: a search reads only the rest.
        unchosen = Smoothing(math.nan, _args.truncate(truncate), reach)
        obs = prepare(x, y, nan_policy)
        self.x: FloatArray = obs.x
        self.y: FloatArray = obs.y
        self.n_omitted = obs.omitted
        self.n_moved = obs.moved
        self.selection = _selected(obs, bandwidth, unchosen, progress)
        self.settings = unchosen.at(self.selection.bandwidth)

    @property
    def bandwidth(self) -> float:
        return self.settings.bw

    @property
    def cutoff(self) -> float:
        return self.settings.cutoff

    @property
    def truncate(self) -> bool:
        return self.settings.truncate

    @property
    def cv_curve(self) -> tuple[FloatArray, FloatArray]:
        """The bandwidths the cross-validation evaluated and its criterion at each."""
        return self.selection.bandwidths, self.selection.scores

    def __repr__(self) -> str:
        return (
            f"KernelSmoother({self.x.size} observations, bandwidth={self.bandwidth:.6g}, "
            f"cutoff={self.cutoff:g}, truncate={self.truncate})"
        )

    # Evaluation ---------------------------------------------------------------------------

    def __call__(self, at: ArrayLike) -> Any:
        """The smoothed value m at each point (a float for a scalar)."""
        return self.derivative(at, 0)

    def derivative(self, at: ArrayLike, order: int = ORDER) -> Any:
        """m (order 0) or its derivative of order 1, 2 or 3 at each point."""
        k = _args.order(order)
        points, shape = _points(at)
        return _shaped(_engine.values(points, self.x, self.y, self.settings, k), shape)

    def derivatives(self, at: ArrayLike) -> FloatArray:
        """m, m', m'' and m''' at each point in one pass: shape (..., 4)."""
        points, shape = _points(at)
        rows = _engine.all_values(points, self.x, self.y, self.settings)
        return rows.reshape((*shape, 4))

    # Searches -----------------------------------------------------------------------------

    def grid(self, grid: ArrayLike | int | None = None) -> FloatArray:
        """The search grid: given points (ascending), a number of points over the x range, or
        by default a quarter bandwidth apart (400 to 1,000,000 points)."""
        given = _args.search_grid(grid)
        if isinstance(given, np.ndarray):
            return given
        lo, hi = float(self.x[0]), float(self.x[-1])
        if given is None:
            # Infinite where the span over the bandwidth overflows: then MAX_GRID.
            steps = min(GRID_PER_BANDWIDTH * ((hi - lo) / self.bandwidth), MAX_GRID)
            given = min(max(math.ceil(steps) + 1, MIN_GRID), MAX_GRID)
        return np.linspace(lo, hi, given, dtype=np.float64)

    def _slope_on(self, grid: FloatArray) -> FloatArray:
        """m' on the grid, refusing a grid without two neighbours where it is defined."""
        slope = _engine.values(grid, self.x, self.y, self.settings, 1)
        if not _args.any_defined_pair(slope):
            raise _args.undefined_curve(self.settings)
        return slope

    def crossings(
        self,
        level: float = LEVEL,
        grid: ArrayLike | int | None = None,
        *,
        tol: float = TOL,
        max_iter: int = MAX_ITER,
    ) -> FloatArray:
        """Where m' equals `level`, ascending; raises RuntimeError where _orvenna's search does."""
        search = _args.search_level(level, tol, max_iter)
        x = self.grid(grid)
        return _engine.crossings(x, self._slope_on(x), self.x, self.y, self.settings, search)

    def extrema(
        self,
        grid: ArrayLike | int | None = None,
        *,
        min_prominence: float | None = None,
        min_height: float | None = None,
        min_distance: float | None = None,
        significance: float | None = None,
        noise: Noise = "global",
        tol: float = TOL,
        max_iter: int = MAX_ITER,
    ) -> Extrema:
        """The stationary points of m on the grid's range, classified, with their prominence
        and p-value.

        The filters act as scipy.signal.find_peaks' `height`, `distance` and
        `prominence` do, on m for the maxima and on -m for the minima
        (`min_distance` in units of x); `significance` then keeps the extrema
        with p_value <= significance; plateaus are dropped once a filter is
        given. The p-values (`p_values`) use the noise level `noise`, as
        `confidence_band` does.
        """
        filters = _args.filters(min_prominence, min_height, min_distance)
        search = _args.search_level(LEVEL, tol, max_iter)
        x = self.grid(grid)
        found = _engine.stationary_points(
            x, self._slope_on(x), self.x, self.y, self.settings, search
        )
        ends = (float(x[0]), float(x[-1]))
        return self._extrema_table(found, ends, filters, significance, noise)

    def _extrema_table(
        self,
        found: dict[str, FloatArray],
        ends: tuple[float, float],
        filters: Filters,
        significance: object = None,
        noise: Noise = "global",
    ) -> Extrema:
        """The table of a search's stationary points, `found` as find_extrema_from_grid
        returns them, on a grid from ends[0] to ends[1] (the prominences reach no further),
        with their p-values, filtered. orvenna.dask.extrema makes its table here too."""
        alpha = None if significance is None else _args.probability("significance", significance)
        positions = [_engine.without_placeholder(np.asarray(found[key])) for key in _engine.KINDS]
        kinds = [
            np.full(p.size, TABLE_KINDS[key])
            for p, key in zip(positions, _engine.KINDS, strict=True)
        ]
        position = np.concatenate(positions)
        kind = np.concatenate(kinds)
        order = np.argsort(position, kind="stable")
        position, kind = position[order], kind[order]
        rows = self.derivatives(np.concatenate(([ends[0]], position, [ends[1]])))
        value, curvature = rows[1:-1, 0], rows[1:-1, 2]
        prominence = prominences(kind, value, (float(rows[0, 0]), float(rows[-1, 0])))
        p_value = self._p_values(kind, position, noise)
        table = Extrema(position, kind, value, curvature, prominence, p_value)
        return filtered(
            table, filters.min_prominence, filters.min_height, filters.min_distance, alpha
        )

    def _p_values(self, kind: Any, position: FloatArray, noise: Noise) -> FloatArray:
        """The p-value of each stationary point of the curve (NaN for a plateau): the bound
        on the chance that pure noise gives a slope as significant as the curve's on both
        sides of it, each side reaching to the next maximum or minimum or the end of the
        data (README, "P-values of extrema"). The slope and its standard errors are taken
        on the default grid over the data (`grid()`), whatever grid the search used, and
        the multiplicity over that grid is the simultaneous band's (`confidence_band`)."""
        grid = self.grid()
        along = line(grid, self._linear(1), 1, self._noise(noise))
        slope = _engine.values(grid, self.x, self.y, self.settings, 1)
        return extremum_p_values(np.asarray(kind), position, grid, slope, along)

    # Noise and bands ----------------------------------------------------------------------

    def _linear(self, order: int) -> Regression:
        """The estimator of m^(order) as a linear function of y."""
        check_estimator(order, self.settings.degree)
        return Regression(self.x, self.settings)

    def _noise(self, noise: Noise) -> NoiseModel:
        return noise_model(self.x, self.y, self.settings.weights, noise)

    def noise_sd(self, at: ArrayLike | None = None, *, pilot: float | None = None) -> Any:
        """The standard deviation of the noise, by differences (no bandwidth involved).

        Without points: one number, the estimate of Gasser, Sroka and
        Jennen-Steinmetz, which compares each observation with the line through
        its two neighbours, so any smooth trend drops out; for noise of one
        level everywhere. With points: the local level sigma(x) there, a local
        linear smooth of the same squared differences at the bandwidth `pilot`
        (default 1.06 std(x) n^(-1/5)), for noise whose level changes along x.
        """
        weights = self.settings.weights
        if at is None:
            if pilot is not None:
                raise ValueError("pilot is the bandwidth of the local level; pass points too")
            return math.sqrt(global_variance(self.x, self.y, weights))
        points, shape = _points(at)
        width = default_pilot(self.x) if pilot is None else _args.POSITIVE("pilot", pilot)
        return _shaped(np.sqrt(local_variance(points, self.x, self.y, weights, width)), shape)

    def confidence_band(
        self,
        at: ArrayLike,
        order: int = 0,
        level: float = 0.95,
        simultaneous: bool = False,
        *,
        noise: Noise = "global",
    ) -> Band:
        """A confidence band for E[m^(order)] at the smoother's bandwidth, at each point.

        It covers the expectation of the estimate, the truth smoothed at this
        bandwidth, not the truth itself (no claim about the smoothing bias):
        estimate +- q se, se^2 = sum_i l_i(x)^2 Var y_i for the estimate's
        weights l_i. q is the normal quantile pointwise (Student's for the
        estimated global noise level); with `simultaneous` it covers all the
        points at once, from a bound on the largest standardised error among
        them. `noise`: "global" (one level, `noise_sd()`), "local" (the level
        along x, `noise_sd(x)`), or a known standard deviation.
        """
        k = _args.order(order)
        confidence = _args.probability("level", level)
        together = _args.flag("simultaneous", simultaneous)
        reg = self._linear(k)
        points = _args.points("at", at)
        estimate = np.asarray(self.derivative(points, k), dtype=np.float64)
        return band(points, estimate, reg, k, confidence, together, self._noise(noise))

    def plot(
        self,
        ax: Axes | None = None,
        *,
        grid: ArrayLike | int | None = None,
        extrema: Extrema | None = None,
        slope: bool = True,
        band: Band | None = None,
    ) -> Axes:
        """Observations, the curve, its slope (right axis), the extrema and, when given, a
        band (`confidence_band`); returns the axes."""
        from orvenna._plot import draw

        x = self.grid(grid)
        found = self.extrema(x) if extrema is None else extrema
        rows = self.derivatives(x)
        observations = (self.x, self.y)
        curve = (rows[:, 0], rows[:, 1] if slope else None)
        return draw(ax, observations, self.settings, x, *curve, found, band)


def _selected(
    obs: Observations, bandwidth: object, unchosen: Smoothing, progress: Progress | None
) -> BandwidthSelection:
    """The selection by a rule of orvenna._bandwidth.RULES, or a given bandwidth."""
    choice = _args.bandwidth(bandwidth)
    if isinstance(choice, str):
        return RULES[choice].choose(obs, unchosen, progress)
    return BandwidthSelection("given", usable_bandwidth(choice), n_observations=obs.x.size)


def _points(at: ArrayLike) -> tuple[FloatArray, tuple[int, ...]]:
    array = _args.points("at", at)
    return np.ascontiguousarray(array.reshape(-1)), array.shape


def _shaped(values: FloatArray, shape: tuple[int, ...]) -> Any:
    return float(values[0]) if shape == () else values.reshape(shape)
