"""The stationary points of a smoothed curve as a small table, and the filters SciPy users know."""

from __future__ import annotations

import importlib
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from orvenna._data import FloatArray

MINIMUM, MAXIMUM, PLATEAU = "minimum", "maximum", "plateau"
COLUMNS = ("position", "kind", "value", "curvature", "prominence", "p_value")


@dataclass(frozen=True)
class Extrema:
    """Stationary points in ascending position: one row per point, one array per column.

    `kind` is "minimum", "maximum" or "plateau" (|m''| within the tolerance);
    `value` and `curvature` are m and m'' there. `prominence` is measured on
    the smoothed curve as scipy.signal.peak_prominences does on samples: for a
    maximum, its height above the higher of the two lowest points of the curve
    reached before the curve rises above it on either side (or ends); for a
    minimum the same on -m; NaN for a plateau. `p_value` is the chance that
    noise alone makes the slope as significant on both sides of the point
    (`KernelSmoother.extrema`); NaN for a plateau, and NaN throughout when not
    computed.
    """

    position: FloatArray
    kind: NDArray[np.str_]
    value: FloatArray
    curvature: FloatArray
    prominence: FloatArray
    p_value: FloatArray = field(default_factory=lambda: np.empty(0))

    def __post_init__(self) -> None:
        if self.p_value.size == self.position.size:
            return
        if self.p_value.size:
            raise ValueError(
                f"p_value has {self.p_value.size} values for {self.position.size} positions"
            )
        object.__setattr__(self, "p_value", np.full(self.position.size, math.nan))

    def __len__(self) -> int:
        return int(self.position.size)

    @property
    def minima(self) -> FloatArray:
        return self._positions_of(MINIMUM)

    @property
    def maxima(self) -> FloatArray:
        return self._positions_of(MAXIMUM)

    def _positions_of(self, kind: str) -> FloatArray:
        chosen: FloatArray = self.position[self.kind == kind]
        return chosen

    def take(self, rows: NDArray[Any]) -> Extrema:
        """The rows selected by a boolean mask or an index array."""
        return Extrema(*(getattr(self, name)[rows] for name in COLUMNS))

    def rows(self) -> list[tuple[float, str, float, float, float, float]]:
        return [
            (float(p), str(k), float(v), float(c), float(r), float(q))
            for p, k, v, c, r, q in zip(
                self.position,
                self.kind,
                self.value,
                self.curvature,
                self.prominence,
                self.p_value,
                strict=True,
            )
        ]

    def __str__(self) -> str:
        header = (
            f"{'position':>14}  {'kind':<8}  {'value':>14}  {'curvature':>12}  {'prominence':>12}"
            f"  {'p_value':>9}"
        )
        lines = [header, "-" * len(header)]
        lines += [
            f"{p:14.8g}  {k:<8}  {v:14.8g}  {c:12.5g}  {r:12.5g}  {q:9.2g}"
            for p, k, v, c, r, q in self.rows()
        ]
        if not len(self):
            lines.append("(no stationary points)")
        return "\n".join(lines)

    def to_pandas(self) -> Any:
        """The table as a pandas.DataFrame (pandas is an optional dependency)."""
        try:
            pandas = importlib.import_module("pandas")
        except ImportError:
            raise ImportError("to_pandas() needs pandas: pip install 'orvenna[pandas]'") from None
        return pandas.DataFrame({name: getattr(self, name) for name in COLUMNS})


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
    on any stretch are stationary points or its ends: these values are the whole curve."""
    curve = np.concatenate(([ends[0]], value, [ends[1]]))
    as_max = _peak_prominence(curve)[1:-1]
    as_min = _peak_prominence(-curve)[1:-1]
    return np.where(kind == MAXIMUM, as_max, np.where(kind == MINIMUM, as_min, math.nan))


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
