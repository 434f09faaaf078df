"""Gaps in the data: ranges of x where the smoothed curve says nothing about the data.

Far from every observation a kernel regression tends to the value of the nearest one,
with a slope that shrinks exponentially: a stationary point there has an arbitrary
position, and whether it is a minimum, a maximum or a plateau depends on the tolerance.
A gap is a range farther than GAP_BANDWIDTHS bandwidths from every observation (or than
the truncation window, where that is narrower, beyond which the curve is undefined).
"""

from __future__ import annotations

import importlib
import math
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from orvenna._dates import as_text
from orvenna._engine import Smoothing

FloatArray = NDArray[np.float64]

GAP_BANDWIDTHS = 2.0


def gap_reach(settings: Smoothing) -> float:
    """How far from the nearest observation a gap starts: GAP_BANDWIDTHS bandwidths, or the
    truncation window's half-width where that is narrower."""
    reach = GAP_BANDWIDTHS * settings.bw
    return min(reach, settings.half_width) if settings.truncate else reach


class Gap(NamedTuple):
    start: Any
    end: Any


@dataclass(frozen=True)
class Gaps:
    """Ranges of x, ascending and apart, with no observation within `reach` of them;
    start and end are datetime64 where x holds dates."""

    start: NDArray[Any]
    end: NDArray[Any]
    reach: float = math.nan  # in units of x (days for dates)

    def __len__(self) -> int:
        return int(self.start.size)

    def __iter__(self) -> Any:
        return iter(self.rows())

    def rows(self) -> list[Gap]:
        return [Gap(s, e) for s, e in zip(self.start.tolist(), self.end.tolist(), strict=True)]

    def texts(self) -> list[str]:
        """Each gap as 'start to end'."""
        if self.start.dtype.kind == "M":
            starts, ends = as_text(self.start), as_text(self.end)
        else:
            starts = [f"{v:.8g}" for v in self.start.tolist()]
            ends = [f"{v:.8g}" for v in self.end.tolist()]
        return [f"{s} to {e}" for s, e in zip(starts, ends, strict=True)]

    def __str__(self) -> str:
        if not len(self):
            return "(no gaps)"
        return "\n".join(self.texts())

    def to_pandas(self) -> Any:
        """The gaps as a pandas.DataFrame with columns start and end."""
        try:
            pandas = importlib.import_module("pandas")
        except ImportError:
            raise ImportError("to_pandas() needs pandas: pip install 'orvenna[pandas]'") from None
        return pandas.DataFrame({"start": self.start, "end": self.end})


def gaps_between(x: FloatArray, reach: float, lo: float, hi: float) -> Gaps:
    """The gaps of ascending observations x within [lo, hi]."""
    starts = np.concatenate(([-math.inf], x + reach))
    ends = np.concatenate((x - reach, [math.inf]))
    starts, ends = np.maximum(starts, lo), np.minimum(ends, hi)
    open_ = ends > starts
    return Gaps(starts[open_], ends[open_], reach)


def inside(gaps: Gaps, points: FloatArray) -> NDArray[np.bool_]:
    """Which points lie strictly inside a gap (numeric gaps)."""
    i = np.searchsorted(gaps.start, points, side="right") - 1
    within = i >= 0
    within[within] &= points[within] < gaps.end[i[within]]
    within[within] &= points[within] > gaps.start[i[within]]
    return within


def crossing(gaps: Gaps, a: FloatArray, b: FloatArray) -> NDArray[np.bool_]:
    """Whether some gap overlaps each open interval (a[i], b[i]), a <= b (numeric gaps)."""
    i = np.searchsorted(gaps.end, a, side="right")  # the first gap ending after a
    found = i < len(gaps)
    found[found] &= gaps.start[i[found]] < b[found]
    return found


def sign_changes(slope: FloatArray, in_gap: NDArray[np.bool_]) -> int:
    """How many neighbouring pairs of grid samples with a point in a gap bracket a root
    of the slope (a sign change, or a zero at the first point)."""
    a, b = slope[:-1], slope[1:]
    brackets = (a == 0.0) | (np.sign(a) * np.sign(b) < 0.0)
    return int(np.count_nonzero(brackets & (in_gap[:-1] | in_gap[1:])))
