"""The smoother object: observations, an estimator, a bandwidth, and what follows from them."""

from __future__ import annotations

import dataclasses
import functools
import math
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from orvenna import _args, _dates, _engine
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
    BandwidthChoice,
    Filters,
)
from orvenna._bands import Band, band, extremum_p_values, line
from orvenna._bandwidth import (
    RULES,
    BandwidthSelection,
    Progress,
    given_by_order,
    given_for_every_order,
)
from orvenna._curve import Curve
from orvenna._data import FloatArray, Observations, prepare, usable_bandwidth
from orvenna._dates import Duration
from orvenna._engine import ORDERS, Level, Smoothing
from orvenna._extrema import (
    PLATEAU,
    Extrema,
    filtered,
    plateau_runs,
    stationary_kinds,
    stretch_prominences,
)
from orvenna._gaps import Gaps, crossing, gap_reach, gaps_between, inside, sign_changes
from orvenna._linear import Regression, check_estimator
from orvenna._methods import (
    Evaluation,
    Request,
    exact_z,
    p_value_path,
    regression,
    slope_line,
    slope_samples,
)
from orvenna._noise import (
    Noise,
    NoiseModel,
    default_pilot,
    global_variance,
    local_variance,
    noise_model,
    noise_rule,
)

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
        entries count as missing). x may hold dates or times (datetime64, a
        pandas datetime Series or DatetimeIndex, date or datetime objects):
        the smoother then works in days since 1970-01-01T00:00 and gives
        positions back as datetime64.
    bandwidth : "cv", "plugin", "normal_reference", a positive number, a duration or a mapping
        "cv" minimises the leave-one-out least-squares criterion (statsmodels'
        ``cv_ls``) for m and gives each derivative its plug-in bandwidth;
        "plugin" is the direct plug-in bandwidth of every order (Ruppert, Sheather
        & Wand for m, extended to each derivative); "normal_reference" is
        1.06 * std(x) * n^(-1/5). A number applies to every order, in units of
        x (days for dates); a duration (numpy.timedelta64, pandas.Timedelta,
        datetime.timedelta) needs dates as x. A mapping {0: h0, 1: h1, ...} sets
        orders one by one (order 0 required, a missing order takes the bandwidth
        of the order below). A BandwidthSelection, such as another smoother's
        ``selection``, is taken as it is.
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
        bandwidth: Bandwidth | Duration = BANDWIDTH,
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
        # The estimated noise levels by rule ("global", "local"): they depend on the data
        # alone, and every band and every table of p-values reads one.
        self._estimated_noise: dict[str, NoiseModel] = {}
        self.dated = obs.dated
        self.selection = _selected(obs, _args.bandwidth(bandwidth, obs.dated), unchosen, progress)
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
        points, shape = _points(at, self.dated)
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
        points, shape = _points(at, self.dated)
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
        points, shape = _points(at, self.dated)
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
        given = _args.search_grid(grid, self.dated)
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
        x = self.grid(grid)
        return self.positions(self._crossings(x, self._slope_on(x, search), search))

    def _crossings(self, x: FloatArray, slope: FloatArray, search: Level) -> FloatArray:
        return _engine.crossings(x, slope, self.x, self.y, self.settings_for(1), search)

    def extrema(
        self,
        grid: ArrayLike | int | None = None,
        *,
        min_prominence: float | None = None,
        min_height: float | None = None,
        min_distance: float | Duration | None = None,
        significance: float | None = None,
        noise: Noise = "global",
        tol: float = TOL,
        max_iter: int = MAX_ITER,
    ) -> Extrema:
        """The stationary points of m on the grid's range, classified, with their prominence
        and p-value.

        The points are the roots of m' with the slope's bandwidth. Each is a maximum,
        minimum or plateau by the sign of m'' with the curvature's bandwidth, as
        _orvenna classifies (a plateau where |m''| <= tol), and its value is m with
        m's bandwidth. The filters act as scipy.signal.find_peaks' `height`,
        `distance` and `prominence` do, on m for the maxima and on -m for the minima
        (`min_distance` in units of x, or a duration where x holds dates);
        `significance` then keeps the extrema with p_value <= significance;
        plateaus are dropped once a filter is given. The p-values use the noise
        level `noise`, as `confidence_band` does. Stationary points in gaps of the
        data are left out (see `gaps`). On the binned path the p-values agree with the
        exact path's to a relative 1e-8 (README, "Binned evaluation"); every other column
        is the exact path's, bit for bit.
        """
        filters = _args.filters(min_prominence, min_height, min_distance, self.dated)
        alpha = _args.significance(significance)
        search = _args.search_level(LEVEL, tol, max_iter)
        x = self.grid(grid)
        ends = (float(x[0]), float(x[-1]))
        slope = self._slope_on(x, search)
        # The search does not look inside gaps: a local polynomial far from the data may
        # have a slope there but no curvature to classify a root by.
        gaps = self._gaps_between(*ends)
        in_gap = inside(gaps, x)
        skipped = sign_changes(slope, in_gap)
        slope[in_gap] = math.nan
        roots = self._crossings(x, slope, search)
        return self._extrema_table(roots, ends, search.tol, filters, skipped, alpha, noise, gaps)

    def _extrema_table(
        self,
        roots: FloatArray,
        ends: tuple[float, float],
        tol: float,
        filters: Filters,
        skipped: int = 0,
        significance: float | None = None,
        noise: Noise = "global",
        gaps: Gaps | None = None,
    ) -> Extrema:
        """The table of the stationary points at `roots`, the ascending roots of m' with the
        slope's bandwidth, on a grid from ends[0] to ends[1]: without those in gaps,
        classified with tolerance `tol`, plateau points merged into runs (flat within
        `tol`), with their p-values (the noise level `noise`), filtered (`significance`: the
        largest p-value kept, None for all); `skipped` counts the points the search was not
        asked for in gaps (`gaps`: those between the ends, when the caller has them).
        Prominences reach no further than the stretch of data between
        gaps (or the grid's ends) a point is in: the curve in a gap says nothing of the
        data. orvenna.dask.extrema makes its table here too."""
        if gaps is None:
            gaps = self._gaps_between(*ends)
        in_gap = inside(gaps, roots)
        position = roots[~in_gap]
        kind = stationary_kinds(self._rows(position)[:, 2], tol)
        position, kind, start, end = plateau_runs(
            position, kind, self._one_plateau(position, kind, gaps, tol)
        )
        # The stretches of data between gaps, each from its first observation (or the grid's
        # start) to its last: past them a local polynomial extrapolates into the gap.
        first = np.concatenate(([ends[0]], gaps.end + gaps.reach))
        last = np.concatenate((gaps.start - gaps.reach, [ends[1]]))
        # Exact values whatever the method: the table is the exact path's.
        rows = self._rows(np.concatenate((position, first, last)))
        value, curvature = rows[: position.size, 0], rows[: position.size, 2]
        borders = rows[position.size :, 0].reshape(2, -1)
        stretch = np.searchsorted(gaps.start, position)
        prominence = stretch_prominences(kind, value, stretch, borders)
        p_value = self._p_values(kind, position, noise)
        table = Extrema(
            position,
            kind,
            value,
            curvature,
            prominence,
            p_value,
            start,
            end,
            gaps,
            skipped + int(in_gap.sum()),
            slope_bandwidth=self.bandwidth_for(1),
            curvature_bandwidth=self.bandwidth_for(2),
        )
        table = filtered(
            table, filters.min_prominence, filters.min_height, filters.min_distance, significance
        )
        if not self.dated:
            return table
        return dataclasses.replace(
            table,
            position=self.positions(table.position),
            start=self.positions(table.start),
            end=self.positions(table.end),
            gaps=self._dated_gaps(table.gaps),
        )

    def _rows(self, points: FloatArray) -> FloatArray:
        """m, m' and what the searches classify by at each point, each with its order's
        bandwidth: m'' or, for degree 1, which has none, the change of the slope that the
        native search classifies by. Shape (n, 3); always exact."""
        rows = self._exact_rows(points)
        if rows.shape[1] > 2:
            return rows[:, :3]
        change = _engine.slope_changes(points, self.x, self.y, self.settings_for(1))
        return np.column_stack((rows, change))

    def _one_plateau(
        self, position: FloatArray, kind: NDArray[np.str_], gaps: Gaps, tol: float
    ) -> NDArray[np.bool_]:
        """Whether neighbouring rows are points of one plateau: both plateaus, the curve
        flat (|m'| within tol) halfway between them, and no gap in between."""
        both: NDArray[np.bool_] = (kind[1:] == PLATEAU) & (kind[:-1] == PLATEAU)
        a, b = position[:-1][both], position[1:][both]
        slope = self._exact((a + b) / 2.0, 1)
        both[both] = (np.abs(slope) <= tol) & ~crossing(gaps, a, b)
        return both

    # Gaps, the curve, positions -------------------------------------------------------

    def _gaps_between(self, lo: float, hi: float) -> Gaps:
        """The gaps at m's bandwidth."""
        return gaps_between(self.x, gap_reach(self.settings), lo, hi)

    def _dated_gaps(self, gaps: Gaps) -> Gaps:
        return Gaps(self.positions(gaps.start), self.positions(gaps.end), gaps.reach)

    def gaps(self, grid: ArrayLike | int | None = None) -> Gaps:
        """The ranges of the grid's span farther than GAP_BANDWIDTHS (2) of m's bandwidths
        from every observation (or than the truncation window, where that is narrower):
        there the curve is undefined or tends to the nearest observation, and `extrema`
        reports no stationary point."""
        x = self.grid(grid)
        gaps = self._gaps_between(float(x[0]), float(x[-1]))
        return self._dated_gaps(gaps) if self.dated else gaps

    def curve(self, grid: ArrayLike | int | None = None, *, band: bool = False) -> Curve:
        """m, m' and m'' of the smoother's estimator on the grid (by default the search
        grid), each with its order's bandwidth, as a record; for degree 1, which estimates
        no m'', the curvature column is the slope's change that `extrema` classifies by.
        With `band`, the limits of the 95 % simultaneous band for E[m] over the grid
        (`confidence_band`) too."""
        x = self.grid(grid)
        rows = self._rows(x)
        curve = Curve(self.positions(x), rows[:, 0], rows[:, 1], rows[:, 2])
        if not _args.flag("band", band):
            return curve
        limits = self.confidence_band(self.positions(x), simultaneous=True)
        return dataclasses.replace(curve, lower=limits.lower, upper=limits.upper)

    def positions(self, x: ArrayLike) -> NDArray[Any]:
        """Values in the smoother's unit of x as positions: datetime64 where x holds dates
        or times (rounded to at most a thousandth of m's bandwidth), else as given."""
        if not self.dated:
            return np.asarray(x, dtype=np.float64)
        return _dates.from_days(x, _dates.position_unit(self.bandwidth))

    def _p_values(self, kind: Any, position: FloatArray, noise: Noise) -> FloatArray:
        """The p-value of each stationary point of the curve (NaN for a plateau): the bound
        on the chance that pure noise gives a slope as significant as the curve's on both
        sides of it, each side reaching to the next maximum or minimum or the end of the
        data (README, "P-values of extrema"). The slope and its standard errors are taken
        on the default grid over the data (`grid()`), whatever grid the search used, and
        the multiplicity over that grid is the simultaneous band's (`confidence_band`)."""
        grid = self.grid()
        request = self._request(1)
        model = self._noise(noise)
        if p_value_path(request, grid, self.method) == "binned":
            slope, along = slope_line(request, grid, model)
            exact = functools.partial(exact_z, request, grid, model)
            return extremum_p_values(np.asarray(kind), position, grid, slope, along, exact)
        along = line(grid, self._linear(1), 1, model)
        slope = self._exact(grid, 1)
        return extremum_p_values(np.asarray(kind), position, grid, slope, along)

    # Noise and bands ----------------------------------------------------------------------

    def _linear(self, order: int) -> Regression:
        """The estimator of m^(order) as a linear function of y."""
        check_estimator(order, self.settings.degree)
        return Regression(self.x, self.settings_for(order))

    def _noise(self, noise: Noise) -> NoiseModel:
        rule = noise_rule(noise)
        if rule == "given":
            return noise_model(self.x, self.y, self.settings.weights, noise)
        if rule not in self._estimated_noise:
            self._estimated_noise[rule] = noise_model(self.x, self.y, self.settings.weights, rule)
        return self._estimated_noise[rule]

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
        points, shape = _points(at, self.dated)
        width = (
            default_pilot(self.x, weights)
            if pilot is None
            else _args.POSITIVE("pilot", _dates.in_days("pilot", pilot, self.dated))
        )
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
        """A confidence band for E[m^(order)] at the order's bandwidth, at each point.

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
        points = _args.points("at", at, self.dated)
        estimate = np.asarray(self._evaluated(points.reshape(-1), k)).reshape(points.shape)
        found = band(points, estimate, reg, k, confidence, together, self._noise(noise))
        return dataclasses.replace(found, at=self.positions(found.at)) if self.dated else found

    def plot(
        self,
        ax: Axes | None = None,
        *,
        grid: ArrayLike | int | None = None,
        extrema: Extrema | None = None,
        slope: bool = True,
        x_label: str | None = None,
        y_label: str | None = None,
        band: Band | None = None,
    ) -> Axes:
        """Observations, the curve, its slope (right axis), the extrema, the gaps and,
        when given, a band (`confidence_band`); returns the axes. The axes are labelled
        `x_label` and `y_label` ("x" and "y")."""
        from orvenna._plot import Drawing, Labels, draw

        x = self.grid(grid)
        found = self.extrema(x) if extrema is None else extrema
        gaps = self._gaps_between(float(x[0]), float(x[-1]))
        labels = _args.labels(x_label, y_label, self.dated)
        drawing = Drawing(
            self.positions(self.x),
            self.y,
            self.settings,
            self.curve(x),
            inside(gaps, x),
            len(gaps),
            found,
            _args.flag("slope", slope),
            Labels(*labels),
            self.dated,
            band,
        )
        return draw(ax, drawing)


def _selected(
    obs: Observations, choice: BandwidthChoice, unchosen: Smoothing, progress: Progress | None
) -> BandwidthSelection:
    """The selection by a rule of orvenna._bandwidth.RULES, given bandwidths (one for every
    order, or order by order), or a selection taken as it is."""
    if isinstance(choice, BandwidthSelection):
        return choice
    if isinstance(choice, str):
        return RULES[choice].choose(obs, unchosen, progress)
    if isinstance(choice, dict):
        usable = {k: usable_bandwidth(bw, f"bandwidth[{k}]") for k, bw in choice.items()}
        return given_by_order(usable, obs.x.size)
    return given_for_every_order(usable_bandwidth(choice), obs.x.size)


def _points(at: ArrayLike, dated: bool) -> tuple[FloatArray, tuple[int, ...]]:
    array = _args.points("at", at, dated)
    return np.ascontiguousarray(array.reshape(-1)), array.shape


def _shaped(values: FloatArray, shape: tuple[int, ...]) -> Any:
    return float(values[0]) if shape == () else values.reshape(shape)
