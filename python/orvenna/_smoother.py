"""The smoother object: observations, a bandwidth, and everything _orvenna computes from them."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

import _orvenna
from orvenna._bands import Band, band, extremum_p_values, line
from orvenna._bandwidth import BandwidthSelection, Progress, cross_validated, normal_reference
from orvenna._data import FloatArray, Observations, prepare
from orvenna._exceedance import probability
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

Bandwidth = str | float
BANDWIDTH_RULES = ("cv", "normal_reference")

# Default grid for the searches: a quarter bandwidth apart, so that the slope
# seldom changes sign twice between neighbours, within these bounds.
GRID_PER_BANDWIDTH = 4
MIN_GRID = 400
MAX_GRID = 1_000_000

# _orvenna's order for the three kinds of stationary point.
FOUND_KINDS = (("local_min", MINIMUM), ("local_max", MAXIMUM), ("plateau", PLATEAU))


def positive_finite(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be positive and finite, got {value!r}")
    return number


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
        bandwidth: Bandwidth = "cv",
        *,
        cutoff: float = 5.0,
        truncate: bool = True,
        nan_policy: str = "raise",
        progress: Progress | None = None,
    ) -> None:
        self.cutoff = positive_finite("cutoff", cutoff)
        if not isinstance(truncate, (bool, np.bool_)):
            raise TypeError(f"truncate must be True or False, not {truncate!r}")
        self.truncate = bool(truncate)
        obs = prepare(x, y, nan_policy)
        self.x: FloatArray = obs.x
        self.y: FloatArray = obs.y
        self.n_omitted = obs.omitted
        self.n_moved = obs.moved
        self.selection = self._select(obs, bandwidth, progress)
        self.bandwidth = self.selection.bandwidth

    def _select(
        self, obs: Observations, bandwidth: Bandwidth, progress: Progress | None
    ) -> BandwidthSelection:
        if isinstance(bandwidth, str):
            if bandwidth == "cv":
                return cross_validated(obs, self.truncate, self.cutoff, progress)
            if bandwidth == "normal_reference":
                return normal_reference(obs)
            raise ValueError(
                f"bandwidth must be one of {BANDWIDTH_RULES} or a positive "
                f"number, got {bandwidth!r}"
            )
        bw = positive_finite("bandwidth", bandwidth)
        return BandwidthSelection("given", bw, n_observations=obs.x.size)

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

    def derivative(self, at: ArrayLike, order: int = 1) -> Any:
        """m (order 0) or its derivative of order 1, 2 or 3 at each point."""
        if isinstance(order, bool) or order not in (0, 1, 2, 3):
            raise ValueError(f"order must be 0, 1, 2 or 3, got {order!r}")
        points, shape = _points(at)
        values = np.asarray(
            _orvenna.gauss_kde_eval(
                points, self.x, self.y, self.bandwidth, int(order), self.truncate, self.cutoff
            )
        )
        return _shaped(values, shape)

    def derivatives(self, at: ArrayLike) -> FloatArray:
        """m, m', m'' and m''' at each point in one pass: shape (..., 4)."""
        points, shape = _points(at)
        rows = np.asarray(
            _orvenna.gauss_kde_all_eval(
                points, self.x, self.y, self.bandwidth, self.truncate, self.cutoff
            )
        )
        return rows.reshape((*shape, 4))

    # Searches -----------------------------------------------------------------------------

    def grid(self, grid: ArrayLike | int | None = None) -> FloatArray:
        """The search grid: given points (ascending), a number of points over the x range, or
        by default a quarter bandwidth apart (400 to 1,000,000 points)."""
        lo, hi = float(self.x[0]), float(self.x[-1])
        if grid is None:
            count = math.ceil(GRID_PER_BANDWIDTH * (hi - lo) / self.bandwidth) + 1
            count = min(max(count, MIN_GRID), MAX_GRID)
            return np.linspace(lo, hi, count, dtype=np.float64)
        if isinstance(grid, (int, np.integer)) and not isinstance(grid, bool):
            if grid < 2:
                raise ValueError(f"grid must have at least 2 points, got {grid}")
            return np.linspace(lo, hi, int(grid), dtype=np.float64)
        points = np.ascontiguousarray(np.asarray(grid, dtype=np.float64))
        if points.ndim != 1 or points.size < 2:
            raise ValueError(
                f"grid must be a one-dimensional array of at least 2 points, "
                f"got shape {points.shape}"
            )
        ascending = np.isfinite(points).all() and bool(np.all(points[1:] > points[:-1]))
        if not ascending:
            raise ValueError("grid must be finite and strictly increasing")
        return points

    def _slope_on(self, grid: FloatArray) -> FloatArray:
        """m' on the grid, refusing a grid on which no neighbours are both defined: a search
        there could find nothing, and an empty answer would hide why."""
        slope = np.asarray(
            _orvenna.gauss_kde_eval(
                grid, self.x, self.y, self.bandwidth, 1, self.truncate, self.cutoff
            )
        )
        defined = ~np.isnan(slope)
        if not np.any(defined[1:] & defined[:-1]):
            raise ValueError(
                f"the curve is undefined at nearly every grid point: with "
                f"bandwidth {self.bandwidth:.3g} most of them have no observation "
                f"within {self.cutoff:g} bandwidths (or every weight underflows); "
                "use a larger bandwidth"
            )
        return slope

    def crossings(
        self,
        level: float = 0.0,
        grid: ArrayLike | int | None = None,
        *,
        tol: float = 1e-9,
        max_iter: int = 100,
    ) -> FloatArray:
        """Where m' equals `level`, ascending; raises RuntimeError where _orvenna's search does."""
        x = self.grid(grid)
        return np.asarray(
            _orvenna.find_roots_on_grid(
                x,
                self._slope_on(x),
                self.x,
                self.y,
                self.bandwidth,
                float(level),
                tol,
                max_iter,
                self.truncate,
                self.cutoff,
            )
        )

    def extrema(
        self,
        grid: ArrayLike | int | None = None,
        *,
        min_prominence: float | None = None,
        min_height: float | None = None,
        min_distance: float | None = None,
        significance: float | None = None,
        noise: Noise = "global",
        tol: float = 1e-9,
        max_iter: int = 100,
    ) -> Extrema:
        """The stationary points of m on the grid's range, classified, with their prominence
        and p-value.

        The filters act as scipy.signal.find_peaks' `height`, `distance` and
        `prominence` do, on m for the maxima and on -m for the minima
        (`min_distance` in units of x); `significance` then keeps the extrema
        with p_value <= significance; plateaus are dropped once a filter is
        given. The p-values (`p_values`) use the noise level `noise`, as in
        `confidence_band`.
        """
        x = self.grid(grid)
        found = _orvenna.find_extrema_from_grid(
            x,
            self._slope_on(x),
            self.x,
            self.y,
            self.bandwidth,
            tol,
            max_iter,
            self.truncate,
            self.cutoff,
        )
        assert isinstance(found, dict)
        return self.extrema_table(
            found,
            (float(x[0]), float(x[-1])),
            min_prominence,
            min_height,
            min_distance,
            significance=significance,
            noise=noise,
        )

    def extrema_table(
        self,
        found: dict[str, Any],
        ends: tuple[float, float],
        min_prominence: float | None = None,
        min_height: float | None = None,
        min_distance: float | None = None,
        *,
        significance: float | None = None,
        noise: Noise = "global",
    ) -> Extrema:
        """The table of a search's stationary points, `found` as find_extrema_from_grid
        returns them, on a grid from ends[0] to ends[1] (the prominences reach no further),
        with their p-values, filtered as `extrema` filters."""
        if significance is not None:
            significance = probability("significance", significance)
        positions = [np.asarray(found[key]) for key, _ in FOUND_KINDS]
        kinds = [np.full(p.size, kind) for p, (_, kind) in zip(positions, FOUND_KINDS, strict=True)]
        position = np.concatenate(positions)
        kind = np.concatenate(kinds)
        real = ~np.isnan(position)  # an empty kind comes back as one NaN
        order = np.argsort(position[real], kind="stable")
        position, kind = position[real][order], kind[real][order]
        rows = self.derivatives(np.concatenate(([ends[0]], position, [ends[1]])))
        value, curvature = rows[1:-1, 0], rows[1:-1, 2]
        prominence = prominences(kind, value, (float(rows[0, 0]), float(rows[-1, 0])))
        p_value = self.p_values(kind, position, noise)
        table = Extrema(position, kind, value, curvature, prominence, p_value)
        return filtered(table, min_prominence, min_height, min_distance, significance)

    def p_values(self, kind: Any, position: FloatArray, noise: Noise = "global") -> FloatArray:
        """The p-value of each stationary point of the curve (NaN for a plateau): the bound
        on the chance that pure noise gives a slope as significant as the curve's on both
        sides of it, each side reaching to the next maximum or minimum or the end of the
        data. The slope and its standard errors are taken on the default grid over the
        data (`grid()`), whatever grid the search used, and the multiplicity over that
        grid is the simultaneous band's (see `confidence_band`)."""
        grid = self.grid()
        along = line(grid, self._linear(1), 1, self._noise(noise))
        slope = np.asarray(self.derivative(grid, 1))
        return extremum_p_values(np.asarray(kind), position, grid, slope, along)

    # Noise and bands ----------------------------------------------------------------------

    def _linear(self, order: int) -> Regression:
        """The estimator of m^(order) as a linear function of y. The smoother is
        Nadaraya-Watson (degree 0) without prior weights; an estimator with a degree
        or weights passes them here."""
        degree, weights = 0, None
        check_estimator(order, degree)
        return Regression(self.x, weights, self.bandwidth, self.truncate, self.cutoff, degree)

    def _noise(self, noise: Noise) -> NoiseModel:
        reg = self._linear(0)
        return noise_model(reg.x, self.y, reg.weights, noise)

    def noise_sd(self, at: ArrayLike | None = None, *, pilot: float | None = None) -> Any:
        """The standard deviation of the noise, by differences (no bandwidth involved).

        Without points: one number, the estimate of Gasser, Sroka and
        Jennen-Steinmetz, which compares each observation with the line through
        its two neighbours, so any smooth trend drops out; for noise of one
        level everywhere. With points: the local level sigma(x) there, a local
        linear smooth of the same squared differences at the bandwidth `pilot`
        (default 1.06 std(x) n^(-1/5)), for noise whose level changes along x.
        """
        weights = self._linear(0).weights
        if at is None:
            if pilot is not None:
                raise ValueError("pilot is the bandwidth of the local level; pass points too")
            return math.sqrt(global_variance(self.x, self.y, weights))
        points, shape = _points(at)
        width = default_pilot(self.x) if pilot is None else positive_finite("pilot", pilot)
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
        weights l_i. q is the normal quantile pointwise; with `simultaneous` it
        covers all the points at once, from a bound on the largest standardised
        error among them. `noise`: "global" (one level, `noise_sd()`), "local"
        (the level along x, `noise_sd(x)`), or a known standard deviation.
        """
        if not isinstance(simultaneous, (bool, np.bool_)):
            raise TypeError(f"simultaneous must be True or False, not {simultaneous!r}")
        reg = self._linear(order)
        confidence = probability("level", level)
        points = np.asarray(at, dtype=np.float64)
        estimate = np.asarray(self.derivative(points, order), dtype=np.float64)
        return band(
            points, estimate, reg, order, confidence, bool(simultaneous), self._noise(noise)
        )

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
        return draw(ax, self, x, rows[:, 0], rows[:, 1] if slope else None, found, band)


def _points(at: ArrayLike) -> tuple[FloatArray, tuple[int, ...]]:
    array = np.asarray(at, dtype=np.float64)
    return np.ascontiguousarray(array.reshape(-1)), array.shape


def _shaped(values: FloatArray, shape: tuple[int, ...]) -> Any:
    return float(values[0]) if shape == () else values.reshape(shape)
