"""The stationary points of a smoothed curve as a small table, and the filters SciPy users know."""

from __future__ import annotations

import dataclasses
import importlib
import math
from dataclasses import dataclass, field
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from orvenna._data import FloatArray
from orvenna._dates import as_text, duration_text
from orvenna._engine import NON_FINITE_CURVATURE
from orvenna._gaps import Gaps

MINIMUM, MAXIMUM, PLATEAU = "minimum", "maximum", "plateau"
COLUMNS = ("position", "kind", "value", "curvature", "prominence", "p_value", "start", "end")


def no_gaps() -> Gaps:
    return Gaps(np.empty(0), np.empty(0))


class ExtremumRow(NamedTuple):
    """One row of an Extrema table."""

    position: Any  # a float, or a numpy.datetime64 where x holds dates
    kind: str
    value: float
    curvature: float
    prominence: float
    p_value: float
    start: Any  # the extent of a plateau; the position of a minimum or a maximum
    end: Any


@dataclass(frozen=True)
class Extrema:
    """Stationary points in ascending position: one row per point, one array per column.

    `kind` is "minimum", "maximum" or "plateau" (|m''| within the tolerance);
    `value` and `curvature` are m and m'' there. The points are roots of m' with
    `slope_bandwidth`, and m'' has `curvature_bandwidth` (NaN: not recorded).
    `prominence` is measured on
    the smoothed curve as scipy.signal.peak_prominences does on samples: for a
    maximum, its height above the higher of the two lowest points of the curve
    reached before the curve rises above it on either side (or ends); for a
    minimum the same on -m; NaN for a plateau. `p_value` is the chance that
    noise alone makes the slope as significant on both sides of the point
    (`KernelSmoother.extrema`); NaN for a plateau, and NaN throughout when not
    computed. A run of adjacent plateau points is one plateau from `start` to
    `end`, its position the middle (a minimum or a maximum starts and ends at
    its position). Positions are datetime64 where x holds dates or times.

    `gaps` are the ranges of the search where no observation lies within a few
    bandwidths; the `skipped` stationary points found in them are left out.
    """

    position: NDArray[Any]
    kind: NDArray[np.str_]
    value: FloatArray
    curvature: FloatArray
    prominence: FloatArray
    p_value: FloatArray = field(default_factory=lambda: np.empty(0))
    start: NDArray[Any] = None  # type: ignore[assignment]  # the position when not given
    end: NDArray[Any] = None  # type: ignore[assignment]
    gaps: Gaps = field(default_factory=no_gaps)
    skipped: int = 0
    slope_bandwidth: float = math.nan
    curvature_bandwidth: float = math.nan

    def __post_init__(self) -> None:
        for name in ("start", "end"):
            if getattr(self, name) is None:
                object.__setattr__(self, name, self.position)
        if self.p_value.size == self.position.size:
            return
        if self.p_value.size:
            raise ValueError(
                f"p_value has {self.p_value.size} values for {self.position.size} positions"
            )
        object.__setattr__(self, "p_value", np.full(self.position.size, math.nan))

    def __len__(self) -> int:
        return int(self.position.size)

    def __iter__(self) -> Any:
        return iter(self.rows())

    def __getitem__(self, i: int) -> ExtremumRow:
        """Row i (negative from the end), as a named tuple."""
        if isinstance(i, bool) or not isinstance(i, (int, np.integer)):
            raise TypeError(f"an Extrema row is chosen by an integer, not {type(i).__name__}")
        return self.rows()[i]

    @property
    def minima(self) -> NDArray[Any]:
        return self._positions_of(MINIMUM)

    @property
    def maxima(self) -> NDArray[Any]:
        return self._positions_of(MAXIMUM)

    @property
    def dated(self) -> bool:
        return self.position.dtype.kind == "M"

    def _positions_of(self, kind: str) -> NDArray[Any]:
        chosen: NDArray[Any] = self.position[self.kind == kind]
        return chosen

    def take(self, rows: NDArray[Any]) -> Extrema:
        """The rows selected by a boolean mask or an index array."""
        return dataclasses.replace(self, **{name: getattr(self, name)[rows] for name in COLUMNS})

    def _column_values(self, name: str) -> list[Any]:
        column = getattr(self, name)
        return list(column) if column.dtype.kind == "M" else column.tolist()

    def rows(self) -> list[ExtremumRow]:
        return [
            ExtremumRow(*row)
            for row in zip(*(self._column_values(name) for name in COLUMNS), strict=True)
        ]

    def _texts(self, name: str) -> list[str]:
        column = getattr(self, name)
        if column.dtype.kind == "M":
            return as_text(column)
        return ["" if math.isnan(v) else f"{v:.8g}" for v in column.tolist()]

    def __str__(self) -> str:
        extent = bool(np.any(self.kind == PLATEAU))
        places = [self._texts(n) for n in ("position", "start", "end")]
        width = max([14, *(len(t) for column in places for t in column)])
        header = (
            f"{'position':>{width}}  {'kind':<8}  {'value':>14}  {'curvature':>12}  "
            f"{'prominence':>12}  {'p_value':>9}"
        )
        if extent:
            header += f"  {'start':>{width}}  {'end':>{width}}"
        lines = [header, "-" * len(header)]
        for i, (_, k, v, c, r, q, _, _) in enumerate(self.rows()):
            line = f"{places[0][i]:>{width}}  {k:<8}  {v:14.8g}  {c:12.5g}  {r:12.5g}  {q:9.2g}"
            if extent:
                line += f"  {places[1][i]:>{width}}  {places[2][i]:>{width}}"
            lines.append(line.rstrip())
        if not len(self):
            lines.append("(no stationary points)")
        if not math.isnan(self.slope_bandwidth):
            lines.append(self.bandwidths_line())
        return "\n".join(lines)

    def bandwidths_line(self) -> str:
        """Which bandwidths found the points and classified them (durations for dates)."""
        slope, curvature = (
            (duration_text(h) for h in (self.slope_bandwidth, self.curvature_bandwidth))
            if self.dated
            else (f"{h:.6g}" for h in (self.slope_bandwidth, self.curvature_bandwidth))
        )
        if self.curvature_bandwidth == self.slope_bandwidth:
            return f"(roots of m' and kinds by m'' with bandwidth {slope})"
        return f"(roots of m' with bandwidth {slope}, kinds by m'' with bandwidth {curvature})"

    def to_pandas(self) -> Any:
        """The table as a pandas.DataFrame (pandas is an optional dependency); its `attrs`
        hold the two bandwidths."""
        try:
            pandas = importlib.import_module("pandas")
        except ImportError:
            raise ImportError("to_pandas() needs pandas: pip install 'orvenna[pandas]'") from None
        frame = pandas.DataFrame({name: getattr(self, name) for name in COLUMNS})
        frame.attrs.update(
            slope_bandwidth=self.slope_bandwidth, curvature_bandwidth=self.curvature_bandwidth
        )
        return frame


def stationary_kinds(curvature: FloatArray, tol: float) -> NDArray[np.str_]:
    """_orvenna's rule for each root: a maximum where m'' < -tol, else a minimum where
    m'' > tol, else a plateau; a non-finite m'' fails as _orvenna's search does."""
    if not np.isfinite(curvature).all():
        raise RuntimeError(NON_FINITE_CURVATURE)
    kinds: NDArray[np.str_] = np.where(
        curvature < -tol, MAXIMUM, np.where(curvature > tol, MINIMUM, PLATEAU)
    )
    return kinds


def plateau_runs(
    position: FloatArray, kind: NDArray[np.str_], joined: NDArray[np.bool_]
) -> tuple[FloatArray, NDArray[np.str_], FloatArray, FloatArray]:
    """Rows i and i + 1 with joined[i] as one plateau: from its first point to its last,
    placed in the middle. Returns position, kind, start and end."""
    if position.size == 0:
        return position, kind, position.copy(), position.copy()
    first = np.ones(position.size, dtype=bool)
    first[1:] = ~joined
    firsts = np.flatnonzero(first)
    lasts = np.append(firsts[1:] - 1, position.size - 1).astype(np.intp)
    start, end, kind = position[firsts], position[lasts], kind[firsts]
    plateau = kind == PLATEAU
    middle: FloatArray = np.where(plateau, (start + end) / 2.0, start)
    return middle, kind, start, end


def _lowest_reached(values: FloatArray) -> FloatArray:
    """For each element, the lowest value from it leftwards until a higher one (or the start).

    A stack of (value, lowest of its stretch) keeps this linear: an element
    pops every earlier one that is not above it and takes over their stretches.
    """
    stack: list[tuple[float, float]] = []
    lowest = np.empty(values.size)
    for i, v in enumerate(values.tolist()):
        low = v
        while stack and stack[-1][0] <= v:
            low = min(low, stack.pop()[1])
        lowest[i] = low
        stack.append((v, low))
    return lowest


def _peak_prominence(curve: FloatArray) -> FloatArray:
    """Prominence of every element taken as a peak, with the curve's ends as borders."""
    left = _lowest_reached(curve)
    right = _lowest_reached(curve[::-1])[::-1]
    prominence: FloatArray = curve - np.maximum(left, right)
    return prominence


def prominences(kind: NDArray[np.str_], value: FloatArray, ends: tuple[float, float]) -> FloatArray:
    """Between two stationary points the curve is monotone, so its lowest and highest points
    on any stretch are stationary points or its ends: these values are the whole curve.
    An end where the curve is undefined (NaN) is left out."""
    curve = np.concatenate(([ends[0]], value, [ends[1]]))
    curve[[0, -1]] = np.where(np.isnan(curve[[0, -1]]), curve[[1, -2]], curve[[0, -1]])
    as_max = _peak_prominence(curve)[1:-1]
    as_min = _peak_prominence(-curve)[1:-1]
    return np.where(kind == MAXIMUM, as_max, np.where(kind == MINIMUM, as_min, math.nan))


def stretch_prominences(
    kind: NDArray[np.str_], value: FloatArray, stretch: NDArray[np.intp], borders: FloatArray
) -> FloatArray:
    """Prominences within stretches of the curve: stretch[i] is the stretch of point i,
    from borders[0, k] to borders[1, k] (the values of m at its ends)."""
    prominence = np.full(value.size, np.nan)
    for k in np.unique(stretch).tolist():
        chosen = stretch == k
        ends = (float(borders[0, k]), float(borders[1, k]))
        prominence[chosen] = prominences(kind[chosen], value[chosen], ends)
    return prominence


def _kept_apart(position: FloatArray, priority: FloatArray, distance: float) -> NDArray[np.bool_]:
    """Like find_peaks' distance: the highest priority first, dropping neighbours closer
    than `distance` to a kept point."""
    keep = np.ones(position.size, dtype=bool)
    for i in np.argsort(-priority, kind="stable").tolist():
        if not keep[i]:
            continue
        j = i - 1
        while j >= 0 and position[i] - position[j] < distance:
            keep[j] = False
            j -= 1
        j = i + 1
        while j < position.size and position[j] - position[i] < distance:
            keep[j] = False
            j += 1
    return keep


def filtered(
    found: Extrema,
    min_prominence: float | None,
    min_height: float | None,
    min_distance: float | None,
    significance: float | None = None,
) -> Extrema:
    """Maxima filtered as find_peaks(m, height, distance, prominence) filters peaks, minima as
    find_peaks(-m, ...) does, in that order, then those with p_value <= significance kept;
    plateaus go once any filter is given."""
    given = (min_prominence, min_height, min_distance, significance)
    if all(value is None for value in given):
        return found
    kept = found.take(found.kind != PLATEAU)
    sign = np.where(kept.kind == MAXIMUM, 1.0, -1.0)  # heights of the peaks of m or -m
    keep = np.ones(len(kept), dtype=bool)
    if min_height is not None:
        keep &= sign * kept.value >= min_height
    if min_distance is not None:
        for kind in (MINIMUM, MAXIMUM):
            rows = np.flatnonzero(keep & (kept.kind == kind))
            apart = _kept_apart(kept.position[rows], (sign * kept.value)[rows], min_distance)
            keep[rows[~apart]] = False
    if min_prominence is not None:
        keep &= kept.prominence >= min_prominence
    if significance is not None:
        keep &= kept.p_value <= significance
    return kept.take(keep)
