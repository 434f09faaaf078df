"""The smoother object: observations, a bandwidth, and everything _orvenna computes from them."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

import _orvenna
from orvenna._bandwidth import (
    BandwidthSelection,
    Progress,
    cross_validated_by_order,
    every_order,
    given_by_order,
    normal_reference,
    plugin_by_order,
)
from orvenna._data import FloatArray, Observations, prepare
from orvenna._extrema import Extrema, filtered, prominences, stationary_kinds
from orvenna._plugin import ORDERS

if TYPE_CHECKING:
    from matplotlib.axes import Axes

Bandwidth = str | float | Mapping[int, float] | BandwidthSelection
BANDWIDTH_RULES = ("cv", "plugin", "normal_reference")

# Default grid for the searches: a quarter of the slope's bandwidth apart, so that the
# slope seldom changes sign twice between neighbours, within these bounds.
GRID_PER_BANDWIDTH = 4
MIN_GRID = 400
MAX_GRID = 1_000_000

# The keys of find_extrema_from_grid's answer.
FOUND_KEYS = ("local_min", "local_max", "plateau")


def positive_finite(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be positive and finite, got {value!r}")
    return number


def bandwidths_by_order(given: Mapping[Any, Any]) -> dict[int, float]:
    """A mapping {order: bandwidth}, checked: orders among 0..3, order 0 one of them."""
    orders: dict[int, float] = {}
    for key, value in given.items():
        if isinstance(key, bool) or not isinstance(key, (int, np.integer)) or key not in ORDERS:
            raise ValueError(f"bandwidth keys must be the orders 0, 1, 2 and 3, got {key!r}")
        orders[int(key)] = positive_finite(f"bandwidth[{key}]", value)
    if 0 not in orders:
        raise ValueError("a bandwidth mapping must give order 0, the bandwidth of m itself")
    return orders


class KernelSmoother:
    """Nadaraya-Watson regression of y on x with a Gaussian kernel, and its derivatives.

    Parameters
    ----------
    x, y : array_like
        Observations in any order: lists, NumPy arrays of any real dtype and
        byte order, pandas Series, xarray DataArrays, masked arrays (masked
        entries count as missing).
    bandwidth : "cv", "plugin", "normal_reference", a positive number or a mapping
        "cv" minimises the leave-one-out least-squares criterion (statsmodels'
        ``cv_ls``) for m and gives each derivative its plug-in bandwidth;
        "plugin" is the direct plug-in bandwidth of every order (Ruppert, Sheather
        & Wand for m, extended to each derivative); "normal_reference" is
        1.06 * std(x) * n^(-1/5). A number applies to every order; a mapping
        {0: h0, 1: h1, ...} sets orders one by one (order 0 required, a missing
        order takes the bandwidth of the order below). A BandwidthSelection, such
        as another smoother's ``selection``, is taken as it is.
    cutoff : float
        Truncation half-width in bandwidths: each point sums the observations
        within ``cutoff * bandwidth`` of it (the bandwidth of the order evaluated).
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
        self.bandwidth = self.selection.bandwidth_for(0)

    def _select(
        self, obs: Observations, bandwidth: Bandwidth, progress: Progress | None
    ) -> BandwidthSelection:
        if isinstance(bandwidth, BandwidthSelection):
            return bandwidth
        if isinstance(bandwidth, str):
            if bandwidth == "cv":
                return cross_validated_by_order(obs, self.truncate, self.cutoff, progress)
            if bandwidth == "plugin":
                return plugin_by_order(obs, self.truncate, self.cutoff)
            if bandwidth == "normal_reference":
                return every_order(normal_reference(obs))
            raise ValueError(
                f"bandwidth must be one of {BANDWIDTH_RULES}, a positive number or a "
                f"mapping from orders to bandwidths, got {bandwidth!r}"
            )
        if isinstance(bandwidth, Mapping):
            return given_by_order(bandwidths_by_order(bandwidth), obs.x.size)
        bw = positive_finite("bandwidth", bandwidth)
        return every_order(BandwidthSelection("given", bw, n_observations=obs.x.size))

    def bandwidth_for(self, order: int) -> float:
        """The bandwidth that derivative `order` is evaluated with (0: m itself);
        `selection` says how each was chosen."""
        return self.selection.bandwidth_for(order)

    @property
    def _one_bandwidth(self) -> bool:
        return all(self.bandwidth_for(order) == self.bandwidth for order in ORDERS)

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
        """m (order 0) or its derivative of order 1, 2 or 3 at each point, with that
        order's bandwidth."""
        if isinstance(order, bool) or order not in (0, 1, 2, 3):
            raise ValueError(f"order must be 0, 1, 2 or 3, got {order!r}")
        points, shape = _points(at)
        return _shaped(self._evaluated(points, int(order)), shape)

    def _evaluated(self, points: FloatArray, order: int) -> FloatArray:
        """The derivative of that order at the points, with its own bandwidth and window."""
        bw = self.bandwidth_for(order)
        return np.asarray(
            _orvenna.gauss_kde_eval(points, self.x, self.y, bw, order, self.truncate, self.cutoff)
        )

    def derivatives(self, at: ArrayLike) -> FloatArray:
        """m, m', m'' and m''' at each point, each with its order's bandwidth: shape
        (..., 4). One pass where every order has the same bandwidth."""
        points, shape = _points(at)
        if self._one_bandwidth:
            rows = np.asarray(
                _orvenna.gauss_kde_all_eval(
                    points, self.x, self.y, self.bandwidth, self.truncate, self.cutoff
                )
            )
        else:
            rows = np.stack([self._evaluated(points, order) for order in ORDERS], axis=-1)
        return rows.reshape((*shape, 4))

    # Searches -----------------------------------------------------------------------------

    def grid(self, grid: ArrayLike | int | None = None) -> FloatArray:
        """The search grid: given points (ascending), a number of points over the x range, or
        by default a quarter of the slope's bandwidth apart (400 to 1,000,000 points)."""
        lo, hi = float(self.x[0]), float(self.x[-1])
        if grid is None:
            count = math.ceil(GRID_PER_BANDWIDTH * (hi - lo) / self.bandwidth_for(1)) + 1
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
        slope = self._evaluated(grid, 1)
        defined = ~np.isnan(slope)
        if not np.any(defined[1:] & defined[:-1]):
            raise ValueError(
                f"the curve is undefined at nearly every grid point: with "
                f"bandwidth {self.bandwidth_for(1):.3g} most of them have no observation "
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
        """Where m' (with the slope's bandwidth) equals `level`, ascending; raises
        RuntimeError where _orvenna's search does."""
        x = self.grid(grid)
        return self._roots(x, float(level), tol, max_iter)

    def _roots(self, x: FloatArray, level: float, tol: float, max_iter: int) -> FloatArray:
        return np.asarray(
            _orvenna.find_roots_on_grid(
                x,
                self._slope_on(x),
                self.x,
                self.y,
                self.bandwidth_for(1),
                level,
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
        tol: float = 1e-9,
        max_iter: int = 100,
    ) -> Extrema:
        """The stationary points of m on the grid's range, classified, with their prominence.

        The points are the roots of m' with the slope's bandwidth. Each is a maximum,
        minimum or plateau by the sign of m'' with the curvature's bandwidth, as
        _orvenna classifies (a plateau where |m''| <= tol), and its value is m with
        m's bandwidth. The filters act as scipy.signal.find_peaks' `height`,
        `distance` and `prominence` do, on m for the maxima and on -m for the minima
        (`min_distance` in units of x); plateaus are dropped once a filter is given.
        """
        x = self.grid(grid)
        roots = self._roots(x, 0.0, tol, max_iter)
        return self._table(
            roots, (float(x[0]), float(x[-1])), tol, min_prominence, min_height, min_distance
        )

    def extrema_table(
        self,
        found: dict[str, Any],
        ends: tuple[float, float],
        min_prominence: float | None = None,
        min_height: float | None = None,
        min_distance: float | None = None,
        *,
        tol: float = 1e-9,
    ) -> Extrema:
        """The table of a search's stationary points, `found` as find_extrema_from_grid
        returns them for the slope's bandwidth, on a grid from ends[0] to ends[1] (the
        prominences reach no further), classified and filtered as `extrema` does."""
        position = np.concatenate([np.asarray(found[key]) for key in FOUND_KEYS])
        position = np.sort(position[~np.isnan(position)])  # an empty kind comes as one NaN
        return self._table(position, ends, tol, min_prominence, min_height, min_distance)

    def _table(
        self,
        position: FloatArray,
        ends: tuple[float, float],
        tol: float,
        min_prominence: float | None,
        min_height: float | None,
        min_distance: float | None,
    ) -> Extrema:
        rows = self.derivatives(np.concatenate(([ends[0]], position, [ends[1]])))
        value, curvature = rows[1:-1, 0], rows[1:-1, 2]
        kind = stationary_kinds(curvature, tol)
        prominence = prominences(kind, value, (float(rows[0, 0]), float(rows[-1, 0])))
        table = Extrema(
            position,
            kind,
            value,
            curvature,
            prominence,
            slope_bandwidth=self.bandwidth_for(1),
            curvature_bandwidth=self.bandwidth_for(2),
        )
        return filtered(table, min_prominence, min_height, min_distance)

    def plot(
        self,
        ax: Axes | None = None,
        *,
        grid: ArrayLike | int | None = None,
        extrema: Extrema | None = None,
        slope: bool = True,
    ) -> Axes:
        """Observations, the curve, its slope (right axis) and the extrema; returns the axes."""
        from orvenna._plot import draw

        x = self.grid(grid)
        found = self.extrema(x) if extrema is None else extrema
        rows = self.derivatives(x)
        return draw(ax, self, x, rows[:, 0], rows[:, 1] if slope else None, found)


def _points(at: ArrayLike) -> tuple[FloatArray, tuple[int, ...]]:
    array = np.asarray(at, dtype=np.float64)
    return np.ascontiguousarray(array.reshape(-1)), array.shape


def _shaped(values: FloatArray, shape: tuple[int, ...]) -> Any:
    return float(values[0]) if shape == () else values.reshape(shape)
