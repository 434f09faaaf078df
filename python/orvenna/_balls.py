"""Balls: arrays of values with radii that enclose what they stand for, through arithmetic.

A ball (mid, rad) stands for every value v with |v - mid| <= rad, elementwise.
Each operation returns a ball that holds every result of the operation on
values of its operands' balls, in exact arithmetic, and covers its own rounding
as well: the radius is computed from the operands' radii and widened by
a few units in the last place of the result and of the radius itself
(outward rounding, since NumPy rounds to nearest). A ball is a first-order
perturbation bound made rigorous; it keeps no correlation between operands,
so a value used twice is bounded as two independent ones.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from orvenna._data import FloatArray

UNIT_ROUNDOFF = 2.0**-53
# Each result's own rounding (one rounding, taken as four) and the radius's rounding.
WIDEN = 4.0 * UNIT_ROUNDOFF
TINY = 4.0 * 2.0**-1074


def _outward(mid: FloatArray, rad: FloatArray) -> Ball:
    return Ball(mid, rad * (1.0 + WIDEN) + WIDEN * np.abs(mid) + TINY)


@dataclass(frozen=True)
class Ball:
    mid: FloatArray
    rad: FloatArray

    @staticmethod
    def exact(values: FloatArray) -> Ball:
        """Values known exactly (radius zero)."""
        values = np.asarray(values, dtype=np.float64)
        return Ball(values, np.zeros_like(values))

    @property
    def lower(self) -> FloatArray:
        """A lower end, rounded down (by a unit of the value's size)."""
        low: FloatArray = (self.mid - self.rad) - WIDEN * (np.abs(self.mid) + self.rad) - TINY
        return low

    @property
    def upper(self) -> FloatArray:
        high: FloatArray = (self.mid + self.rad) + WIDEN * (np.abs(self.mid) + self.rad) + TINY
        return high

    @property
    def magnitude(self) -> FloatArray:
        """An upper bound on |v|."""
        top: FloatArray = np.abs(self.mid) + self.rad
        return top * (1.0 + WIDEN) + TINY

    def __getitem__(self, index: Any) -> Ball:
        return Ball(self.mid[index], self.rad[index])

    def widened(self, extra: FloatArray) -> Ball:
        """The ball with its radius grown by `extra` (rounded up)."""
        return _outward(self.mid, self.rad + extra)

    def __add__(self, other: Ball | float) -> Ball:
        if isinstance(other, Ball):
            return _outward(self.mid + other.mid, self.rad + other.rad)
        return _outward(self.mid + other, self.rad)

    def __sub__(self, other: Ball | float) -> Ball:
        if isinstance(other, Ball):
            return _outward(self.mid - other.mid, self.rad + other.rad)
        return _outward(self.mid - other, self.rad)

    def __neg__(self) -> Ball:
        return Ball(-self.mid, self.rad)

    def __mul__(self, other: Ball | float | FloatArray) -> Ball:
        if isinstance(other, Ball):
            rad = np.abs(self.mid) * other.rad + self.rad * (np.abs(other.mid) + other.rad)
            return _outward(self.mid * other.mid, rad)
        return _outward(self.mid * other, self.rad * np.abs(other))

    __rmul__ = __mul__

    def __truediv__(self, other: Ball) -> Ball:
        """NaN where the divisor's ball holds zero."""
        with np.errstate(divide="ignore", invalid="ignore"):
            mid = self.mid / other.mid
            room = np.abs(other.mid) - other.rad * (1.0 + WIDEN)
            rad = (self.rad + np.abs(mid) * other.rad) / room
            bad = ~(room > 0.0)
            return _outward(np.where(bad, np.nan, mid), np.where(bad, np.nan, rad))

    def sqrt(self) -> Ball:
        """NaN where the ball reaches zero or below: |sqrt(v) - sqrt(m)| <= r / (sqrt(m - r) +
        sqrt(m))."""
        low = self.lower
        with np.errstate(invalid="ignore"):
            mid = np.sqrt(self.mid)
            rad = self.rad / (np.sqrt(np.maximum(low, 0.0)) + mid)
        bad = ~(low > 0.0)
        return _outward(np.where(bad, np.nan, mid), np.where(bad, np.nan, rad))


def dot(left: list[Ball], right: list[Ball]) -> Ball:
    """sum_k left[k] right[k]."""
    total = left[0] * right[0]
    for a, b in zip(left[1:], right[1:], strict=True):
        total = total + a * b
    return total
