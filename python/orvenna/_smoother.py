"""The smoother object: observations, a bandwidth, and everything _orvenna computes from them."""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _orvenna
from orvenna import _dates
from orvenna._bandwidth import BandwidthSelection, Progress, cross_validated, normal_reference
from orvenna._curve import Curve
from orvenna._data import FloatArray, Observations, prepare
from orvenna._extrema import (
    MAXIMUM,
    MINIMUM,
    PLATEAU,
    Extrema,
    filtered,
    plateau_runs,
    stretch_prominences,
)
from orvenna._gaps import Gaps, crossing, gap_reach, gaps_between, inside

if TYPE_CHECKING:
    from matplotlib.axes import Axes

Bandwidth = Any  # "cv", "normal_reference", a number, or a duration where x holds dates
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
        entries count as missing). x may hold dates or times (datetime64, a
        pandas datetime Series or DatetimeIndex, date or datetime objects):
        the smoother then works in days since 1970-01-01T00:00 and gives
        positions back as datetime64.
    bandwidth : "cv", "normal_reference", a positive number or a duration
        "cv" minimises the leave-one-out least-squares criterion (statsmodels'
        ``cv_ls``); "normal_reference" is 1.06 * std(x) * n^(-1/5). A number
        is in units of x (days for dates); a duration (numpy.timedelta64,
        pandas.Timedelta, datetime.timedelta) needs dates as x.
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
        self.dated = obs.dated
        self.selection = self._select(
            obs, _dates.in_days("bandwidth", bandwidth, obs.dated), progress
        )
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
        points, shape = _points(at, self.dated)
        values = np.asarray(
            _orvenna.gauss_kde_eval(
                points, self.x, self.y, self.bandwidth, int(order), self.truncate, self.cutoff
            )
        )
        return _shaped(values, shape)

    def derivatives(self, at: ArrayLike) -> FloatArray:
        """m, m', m'' and m''' at each point in one pass: shape (..., 4)."""
        points, shape = _points(at, self.dated)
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
        points = np.ascontiguousarray(_x_array("grid", grid, self.dated))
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
        roots = np.asarray(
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
        return self.positions(roots)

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

        The filters act as scipy.signal.find_peaks' `height`, `distance` and
        `prominence` do, on m for the maxima and on -m for the minima
        (`min_distance` in units of x, or a duration where x holds dates);
        plateaus are dropped once a filter is given. Stationary points in gaps
        of the data are left out (see `gaps`).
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
            found, (float(x[0]), float(x[-1])), min_prominence, min_height, min_distance, tol=tol
        )

    def extrema_table(
        self,
        found: dict[str, Any],
        ends: tuple[float, float],
        min_prominence: float | None = None,
        min_height: float | None = None,
        min_distance: Any = None,
        *,
        tol: float = 1e-9,
    ) -> Extrema:
        """The table of a search's stationary points, `found` as find_extrema_from_grid
        returns them, on a grid from ends[0] to ends[1], without those in gaps, plateau
        points merged into runs, filtered as `extrema` filters. Prominences reach no
        further than the stretch of data between gaps (or the grid's ends) a point is in:
        the curve in a gap says nothing of the data."""
        positions = [np.asarray(found[key]) for key, _ in FOUND_KINDS]
        kinds = [np.full(p.size, kind) for p, (_, kind) in zip(positions, FOUND_KINDS, strict=True)]
        position = np.concatenate(positions)
        kind = np.concatenate(kinds)
        real = ~np.isnan(position)  # an empty kind comes back as one NaN
        order = np.argsort(position[real], kind="stable")
        position, kind = position[real][order], kind[real][order]
        gaps = self._gaps_between(*ends)
        in_gap = inside(gaps, position)
        position, kind = position[~in_gap], kind[~in_gap]
        position, kind, start, end = plateau_runs(
            position, kind, self._one_plateau(position, kind, gaps, tol)
        )
        # The stretches of data between gaps, each from its first border to its last.
        first = np.concatenate(([ends[0]], gaps.end))
        last = np.concatenate((gaps.start, [ends[1]]))
        rows = self.derivatives(np.concatenate((position, first, last)))
        value, curvature = rows[: position.size, 0], rows[: position.size, 2]
        borders = rows[position.size :, 0].reshape(2, -1)
        stretch = np.searchsorted(gaps.start, position)
        prominence = stretch_prominences(kind, value, stretch, borders)
        table = Extrema(
            position, kind, value, curvature, prominence, start, end, gaps, int(in_gap.sum())
        )
        distance = _dates.in_days("min_distance", min_distance, self.dated)
        table = filtered(table, min_prominence, min_height, distance)
        if not self.dated:
            return table
        return dataclasses.replace(
            table,
            position=self.positions(table.position),
            start=self.positions(table.start),
            end=self.positions(table.end),
            gaps=self._dated_gaps(table.gaps),
        )

    def _one_plateau(
        self, position: FloatArray, kind: NDArray[np.str_], gaps: Gaps, tol: float
    ) -> NDArray[np.bool_]:
        """Whether neighbouring rows are points of one plateau: both plateaus, the curve
        flat (|m'| within tol) halfway between them, and no gap in between."""
        both: NDArray[np.bool_] = (kind[1:] == PLATEAU) & (kind[:-1] == PLATEAU)
        a, b = position[:-1][both], position[1:][both]
        flat = np.abs(np.asarray(self.derivative((a + b) / 2.0, 1))) <= tol
        both[both] = flat & ~crossing(gaps, a, b)
        return both

    # Gaps, the curve, positions -------------------------------------------------------

    def _gaps_between(self, lo: float, hi: float) -> Gaps:
        reach = gap_reach(self.bandwidth, self.truncate, self.cutoff)
        return gaps_between(self.x, reach, lo, hi)

    def _dated_gaps(self, gaps: Gaps) -> Gaps:
        return Gaps(self.positions(gaps.start), self.positions(gaps.end), gaps.reach)

    def gaps(self, grid: ArrayLike | int | None = None) -> Gaps:
        """The ranges of the grid's span farther than GAP_BANDWIDTHS (2) bandwidths from
        every observation (or than the truncation window, where that is narrower): there
        the curve is undefined or tends to the nearest observation, and `extrema` reports
        no stationary point."""
        x = self.grid(grid)
        gaps = self._gaps_between(float(x[0]), float(x[-1]))
        return self._dated_gaps(gaps) if self.dated else gaps

    def curve(self, grid: ArrayLike | int | None = None) -> Curve:
        """m, m' and m'' on the grid (by default the search grid), as a record."""
        x = self.grid(grid)
        rows = self.derivatives(x)
        return Curve(self.positions(x), rows[:, 0], rows[:, 1], rows[:, 2])

    def positions(self, x: ArrayLike) -> NDArray[Any]:
        """Values in the smoother's unit of x as positions: datetime64 where x holds dates
        or times (rounded to at most a thousandth of the bandwidth), else as given."""
        if not self.dated:
            return np.asarray(x, dtype=np.float64)
        return _dates.from_days(x, _dates.position_unit(self.bandwidth))

    def plot(
        self,
        ax: Axes | None = None,
        *,
        grid: ArrayLike | int | None = None,
        extrema: Extrema | None = None,
        slope: bool = True,
        x_label: str | None = None,
        y_label: str | None = None,
    ) -> Axes:
        """Observations, the curve, its slope (right axis), the extrema and the gaps;
        returns the axes. The axes are labelled `x_label` and `y_label` ("x" and "y")."""
        from orvenna._plot import Drawing, Labels, draw

        x = self.grid(grid)
        found = self.extrema(x) if extrema is None else extrema
        gaps = self._gaps_between(float(x[0]), float(x[-1]))
        labels = Labels(x_label or ("date" if self.dated else "x"), y_label or "y")
        bandwidth = _dates.duration_text(self.bandwidth) if self.dated else f"{self.bandwidth:.3g}"
        truncation = f"cutoff {self.cutoff:g}" if self.truncate else "no truncation"
        title = (
            f"{self.x.size} observations, bandwidth {bandwidth}, {truncation}; "
            f"{len(found)} stationary points"
            + (f", {len(gaps)} gap{'s' * (len(gaps) > 1)} in the data" if len(gaps) else "")
        )
        drawing = Drawing(
            self.positions(self.x),
            self.y,
            self.curve(x),
            inside(gaps, x),
            found,
            slope,
            labels,
            title,
            "day" if self.dated else labels.x,
        )
        return draw(ax, drawing)


def _x_array(name: str, values: ArrayLike, dated: bool) -> FloatArray:
    """Points in the unit of the smoother's x: dates or times where x held them, in days."""
    if _dates.is_datetime_like(values):
        if not dated:
            raise TypeError(f"{name} holds dates or times, but x holds numbers")
        return _dates.days(values)
    if _dates.is_duration_like(values):
        raise TypeError(f"{name} must hold positions, not durations")
    return np.asarray(values, dtype=np.float64)


def _points(at: ArrayLike, dated: bool) -> tuple[FloatArray, tuple[int, ...]]:
    array = _x_array("at", at, dated)
    return np.ascontiguousarray(array.reshape(-1)), array.shape


def _shaped(values: FloatArray, shape: tuple[int, ...]) -> Any:
    return float(values[0]) if shape == () else values.reshape(shape)
