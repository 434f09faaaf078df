"""The smoother object: observations, an estimator, a bandwidth, and what follows from them."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from orvenna import _args, _engine
from orvenna._args import (
    BANDWIDTH,
    CUTOFF,
    DEFAULT_TOLERANCE,
    DEGREE,
    LEVEL,
    MAX_ITER,
    METHOD,
    NAN_POLICY,
    ORDER,
    TOL,
    TRUNCATE,
    Bandwidth,
    Filters,
)
from orvenna._bandwidth import (
    RULES,
    BandwidthSelection,
    Progress,
    given_by_order,
    given_for_every_order,
)
from orvenna._data import FloatArray, Observations, prepare, usable_bandwidth
from orvenna._engine import ORDERS, Level, Smoothing
from orvenna._extrema import Extrema, filtered, prominences, stationary_kinds
from orvenna._methods import Evaluation, Request, regression, slope_samples

if TYPE_CHECKING:
    from matplotlib.axes import Axes

# Default grid for the searches: a quarter of the slope's bandwidth apart, so that the
# slope seldom changes sign twice between neighbours, within these bounds.
GRID_PER_BANDWIDTH = 4
MIN_GRID = 400
MAX_GRID = 1_000_000


class KernelSmoother:
    """Gaussian-kernel regression of y on x by local polynomials, and its derivatives.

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
    degree : None, 0, 1, 2 or 3
        The estimator. 0 is Nadaraya-Watson (local constant), with the
        analytic derivatives of its curve. p = 1, 2, 3 fits a polynomial of
        degree p at each point by kernel-weighted least squares and estimates
        the derivative of order nu <= p as nu! times its coefficient of t**nu;
        orders above p are refused. None (the default) estimates each order nu
        from degree nu + 1: m local linear, m' local quadratic, m'' local
        cubic, m''' of degree 4.
    weights : array_like, optional
        A prior weight per observation, finite and not negative, multiplying
        its kernel weight in every estimate, in the cross-validation criterion
        (sum w e**2 / sum w) and so in every search. A NaN weight is missing.
    cutoff : float
        Truncation half-width in bandwidths: each point sums the observations
        within ``cutoff * bandwidth`` of it (the bandwidth of the order evaluated).
    truncate : bool
        Sum over the truncation window (fast) or over every observation.
    nan_policy : "raise" or "omit"
        What a NaN (or masked entry) in x, y or weights does: raise ValueError,
        or drop that observation. Infinite values always raise.
    progress : callable, optional
        Called with no arguments after each evaluation of the cross-validation
        criterion.
    method : "exact", "binned" or "auto"
        How evaluations and the searches' slope samples are computed: by
        _orvenna; from binned observations within `tolerance` (see
        `evaluation`); or by whichever a cost model predicts is faster for each
        request. The searches refine every root exactly, and their answers are
        those of the exact path. Every estimator has the binned path, with or
        without weights (the searches bin Nadaraya-Watson's slope only).
    tolerance : float
        For the binned path: every value of order nu lies within
        tolerance * Y / h^nu of the exact one, Y being half the range of y.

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
        degree: int | None = DEGREE,
        weights: ArrayLike | None = None,
        cutoff: float = CUTOFF,
        truncate: bool = TRUNCATE,
        nan_policy: str = NAN_POLICY,
        progress: Progress | None = None,
        method: str = METHOD,
        tolerance: float = DEFAULT_TOLERANCE,
    ) -> None:
        native_degree = _args.degree(degree)
        reach = _args.cutoff("cutoff", cutoff)
        truncated = _args.truncate(truncate)
        obs = prepare(x, y, nan_policy, weights)
        # The bandwidth is NaN until one is chosen: a search reads only the rest.
        unchosen = Smoothing(math.nan, truncated, reach, native_degree, obs.weights)
        self.method = _args.method(method)
        self.tolerance = _args.tolerance(tolerance)
        # How the last search sampled the slope: "exact", or "binned (k of n samples exact)".
        self.search_method = ""
        self.x: FloatArray = obs.x
        self.y: FloatArray = obs.y
        self.weights: FloatArray | None = obs.weights
        self.degree = degree
        self.n_omitted = obs.omitted
        self.n_moved = obs.moved
        self.selection = _selected(obs, bandwidth, unchosen, progress)
        # One record per derivative order, each with the bandwidth of its order: what every
        # evaluation, search and task of that order passes. `settings` is m's.
        self.order_settings = tuple(unchosen.at(self.selection.bandwidth_for(k)) for k in ORDERS)
        self.settings = self.order_settings[0]

    @property
    def bandwidth(self) -> float:
        """m's bandwidth (bandwidth_for gives each order's)."""
        return self.settings.bw

    @property
    def cutoff(self) -> float:
        return self.settings.cutoff

    @property
    def truncate(self) -> bool:
        return self.settings.truncate

    def settings_for(self, order: int) -> Smoothing:
        """The smoothing that derivative `order` is evaluated with (0: m itself)."""
        return self.order_settings[_args.order(order)]

    def bandwidth_for(self, order: int) -> float:
        """The bandwidth that derivative `order` is evaluated with (0: m itself);
        `selection` says how each was chosen."""
        return self.settings_for(order).bw

    @property
    def orders(self) -> range:
        """The derivative orders the estimator gives: 0 to 3, or to the degree p of a local
        polynomial of degree 1 or 2."""
        return range(self.settings.top_order + 1)

    @property
    def one_smoothing(self) -> bool:
        """Whether every order has m's smoothing, so that one pass evaluates all four."""
        return all(s.bw == self.settings.bw for s in self.order_settings)

    @property
    def cv_curve(self) -> tuple[FloatArray, FloatArray]:
        """The bandwidths the cross-validation evaluated and its criterion at each."""
        return self.selection.bandwidths, self.selection.scores

    def __repr__(self) -> str:
        weighted = ", weighted" if self.weights is not None else ""
        return (
            f"KernelSmoother({self.x.size} observations{weighted}, degree={self.degree!r}, "
            f"bandwidth={self.bandwidth:.6g}, cutoff={self.cutoff:g}, truncate={self.truncate})"
        )

    # Evaluation ---------------------------------------------------------------------------

    def __call__(self, at: ArrayLike) -> Any:
        """The smoothed value m at each point (a float for a scalar)."""
        return self.derivative(at, 0)

    def derivative(self, at: ArrayLike, order: int = ORDER) -> Any:
        """m (order 0) or its derivative of order 1, 2 or 3 (at most the degree p of a local
        polynomial) at each point, with that order's bandwidth."""
        k = _args.order(order, self.settings)
        points, shape = _points(at)
        return _shaped(self._evaluated(points, k), shape)

    def _evaluated(self, points: FloatArray, order: int) -> FloatArray:
        if self.method != "exact":
            return self._binned(points, order).values[:, order]
        return self._exact(points, order)

    def _exact(self, points: FloatArray, order: int) -> FloatArray:
        return _engine.values(points, self.x, self.y, self.order_settings[order], order)

    def derivatives(self, at: ArrayLike) -> FloatArray:
        """m, m', m'' and m''' at each point, each with its order's bandwidth: shape (..., 4);
        for degree p = 1, 2 or 3 orders 0..p, shape (..., p + 1). One pass where every order
        has the same bandwidth."""
        points, shape = _points(at)
        if self.method != "exact":
            return self._evaluation(points).values.reshape((*shape, 4))
        rows = self._exact_rows(points)
        return rows.reshape((*shape, rows.shape[-1]))

    def _exact_rows(self, points: FloatArray) -> FloatArray:
        """The exact path's orders at the points, each with its order's bandwidth."""
        if self.one_smoothing:
            return _engine.all_values(points, self.x, self.y, self.settings)
        return np.stack([self._exact(points, k) for k in self.orders], axis=-1)

    def evaluation(self, at: ArrayLike) -> Evaluation:
        """The derivatives() at each point by the smoother's method, with a bound on each
        value's distance from the exact one (`error_bound`, zero where computed exactly)
        and the path taken (`method`: "exact" or "binned")."""
        points, shape = _points(at)
        result = self._evaluation(points)
        return Evaluation(
            result.values.reshape((*shape, result.values.shape[1])),
            result.error_bound.reshape((*shape, result.values.shape[1])),
            result.method,
            result.spacing,
            result.exact_points,
        )

    def _evaluation(self, points: FloatArray) -> Evaluation:
        """Every order at the points by the smoother's method. The binned path evaluates the
        four orders at one bandwidth: each bandwidth the orders use takes one pass, and each
        order's column comes from its own bandwidth's pass."""
        if self.method == "exact":
            rows = self._exact_rows(points)
            return Evaluation(rows, np.zeros_like(rows), "exact")
        by_bandwidth: dict[float, Evaluation] = {}
        for k in self.orders:
            if self.bandwidth_for(k) not in by_bandwidth:
                by_bandwidth[self.bandwidth_for(k)] = self._binned(points, k)
        passes = [by_bandwidth[self.bandwidth_for(k)] for k in self.orders]
        values = np.stack([p.values[:, k] for k, p in enumerate(passes)], axis=-1)
        bound = np.stack([p.error_bound[:, k] for k, p in enumerate(passes)], axis=-1)
        binned = [p for p in by_bandwidth.values() if p.method == "binned"]
        if not binned:
            return Evaluation(values, bound, "exact")
        exact_points = max(p.exact_points for p in binned)
        return Evaluation(values, bound, "binned", binned[0].spacing, exact_points)

    def _binned(self, points: FloatArray, order: int) -> Evaluation:
        """The binned path's orders at the bandwidth of `order`."""
        return regression(self._request(order), points, self.method, self.tolerance)

    def _request(self, order: int) -> Request:
        """The binned path's request for `order`: the estimator at that order's bandwidth."""
        settings = self.settings_for(order)
        return Request(
            self.x, self.y, settings.bw, self.truncate, self.cutoff, settings.degree, self.weights
        )

    # Searches -----------------------------------------------------------------------------

    def grid(self, grid: ArrayLike | int | None = None) -> FloatArray:
        """The search grid: given points (ascending), a number of points over the x range, or
        by default a quarter of the slope's bandwidth apart (400 to 1,000,000 points)."""
        given = _args.search_grid(grid)
        if isinstance(given, np.ndarray):
            return given
        lo, hi = float(self.x[0]), float(self.x[-1])
        if given is None:
            # Infinite where the span over the bandwidth overflows: then MAX_GRID.
            steps = min(GRID_PER_BANDWIDTH * ((hi - lo) / self.bandwidth_for(1)), MAX_GRID)
            given = min(max(math.ceil(steps) + 1, MIN_GRID), MAX_GRID)
        return np.linspace(lo, hi, given, dtype=np.float64)

    def _slope_on(self, grid: FloatArray, search: Level) -> FloatArray:
        """m' on the grid, refusing a grid without two neighbours where it is defined. On the
        binned path (Nadaraya-Watson only), samples that lead the search to the same brackets
        and grid hits as the exact ones (orvenna._methods.search_samples)."""
        if self.method == "exact":
            slope = _engine.values(grid, self.x, self.y, self.settings_for(1), 1)
            self.search_method = "exact"
        else:
            slope, self.search_method = slope_samples(
                self._request(1), grid, search.yi, search.tol, self.method
            )
        if not _args.any_defined_pair(slope):
            raise _args.undefined_curve(self.settings_for(1))
        return slope

    def crossings(
        self,
        level: float = LEVEL,
        grid: ArrayLike | int | None = None,
        *,
        tol: float = TOL,
        max_iter: int = MAX_ITER,
    ) -> FloatArray:
        """Where m' (with the slope's bandwidth) equals `level`, ascending; raises
        RuntimeError where _orvenna's search does."""
        search = _args.search_level(level, tol, max_iter)
        return self._crossings(self.grid(grid), search)

    def _crossings(self, x: FloatArray, search: Level) -> FloatArray:
        slope = self._slope_on(x, search)
        return _engine.crossings(x, slope, self.x, self.y, self.settings_for(1), search)

    def extrema(
        self,
        grid: ArrayLike | int | None = None,
        *,
        min_prominence: float | None = None,
        min_height: float | None = None,
        min_distance: float | None = None,
        tol: float = TOL,
        max_iter: int = MAX_ITER,
    ) -> Extrema:
        """The stationary points of m on the grid's range, classified, with their prominence.

        The points are the roots of m' with the slope's bandwidth. Each is a maximum,
        minimum or plateau by the sign of m'' with the curvature's bandwidth, as
        _orvenna classifies (a plateau where |m''| <= tol), and its value is m with
        m's bandwidth. The filters act as scipy.signal.find_peaks' `height`,
        `distance` and `prominence` do, on m for the maxima and on -m for the minima
        (`min_distance` in units of x); plateaus are dropped once a filter is given.
        """
        filters = _args.filters(min_prominence, min_height, min_distance)
        search = _args.search_level(LEVEL, tol, max_iter)
        x = self.grid(grid)
        roots = self._crossings(x, search)
        return self._extrema_table(roots, (float(x[0]), float(x[-1])), search.tol, filters)

    def _extrema_table(
        self, roots: FloatArray, ends: tuple[float, float], tol: float, filters: Filters
    ) -> Extrema:
        """The table of the stationary points at `roots`, the ascending roots of m' with the
        slope's bandwidth, on a grid from ends[0] to ends[1] (the prominences reach no
        further), classified with tolerance `tol` and filtered. orvenna.dask.extrema makes
        its table here too."""
        # Exact values whatever the method: the table is the exact path's.
        rows = self._exact_rows(np.concatenate(([ends[0]], roots, [ends[1]])))
        value = rows[1:-1, 0]
        # m'' with the curvature's bandwidth, or for degree 1, which has none, the change of
        # the slope that the native search classifies by.
        curvature = (
            rows[1:-1, 2]
            if rows.shape[1] > 2
            else _engine.slope_changes(roots, self.x, self.y, self.settings_for(1))
        )
        kind = stationary_kinds(curvature, tol)
        prominence = prominences(kind, value, (float(rows[0, 0]), float(rows[-1, 0])))
        table = Extrema(
            roots,
            kind,
            value,
            curvature,
            prominence,
            slope_bandwidth=self.bandwidth_for(1),
            curvature_bandwidth=self.bandwidth_for(2),
        )
        return filtered(table, filters.min_prominence, filters.min_height, filters.min_distance)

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
        observations = (self.x, self.y)
        return draw(
            ax, observations, self.settings, x, rows[:, 0], rows[:, 1] if slope else None, found
        )


def _selected(
    obs: Observations, bandwidth: object, unchosen: Smoothing, progress: Progress | None
) -> BandwidthSelection:
    """The selection by a rule of orvenna._bandwidth.RULES, given bandwidths (one for every
    order, or order by order), or a selection taken as it is."""
    choice = _args.bandwidth(bandwidth)
    if isinstance(choice, BandwidthSelection):
        return choice
    if isinstance(choice, str):
        return RULES[choice].choose(obs, unchosen, progress)
    if isinstance(choice, dict):
        usable = {k: usable_bandwidth(bw, f"bandwidth[{k}]") for k, bw in choice.items()}
        return given_by_order(usable, obs.x.size)
    return given_for_every_order(usable_bandwidth(choice), obs.x.size)


def _points(at: ArrayLike) -> tuple[FloatArray, tuple[int, ...]]:
    array = _args.points("at", at)
    return np.ascontiguousarray(array.reshape(-1)), array.shape


def _shaped(values: FloatArray, shape: tuple[int, ...]) -> Any:
    return float(values[0]) if shape == () else values.reshape(shape)
