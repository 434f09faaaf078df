"""The arguments of the smoother, the program and the Dask layer: one converter each, and the
defaults, written once.

The rules for numbers, the same for every argument:

- A number is a real number: an int, a float, a NumPy integer or floating
  scalar, a Fraction or any other `numbers.Real`, or a Decimal, converted by
  float(). A bool is not a number (True is no bandwidth), a str is not one
  either (numeric strings are never parsed), nor is None or an array.
- An integer is an int or a NumPy integer: never a bool, nor a float even
  when it is whole (1.0), as the native module takes its integers.
- A flag is True or False (NumPy's bool_ too); 1 is not a flag.
- Every number the smoother takes is finite: a NaN filter or level would
  compare false with everything and silently empty (or keep) the table.
- Arrays of points hold real numbers too: NumPy's bool, integer and
  floating dtypes, or Python numbers (None for a missing one); strings and
  complex numbers are refused.

Where x holds dates or times (orvenna._dates), points may be dates or times too and
lengths (the bandwidth, min_distance) durations, all in days since the epoch; the one
rule for each is here, and x itself becomes days in orvenna._data.

Observations (x, y, weights, nan_policy) are converted in orvenna._data.
"""

from __future__ import annotations

import argparse
import math
import numbers
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from decimal import Decimal
from typing import Literal

import numpy as np
from numpy.typing import ArrayLike

from orvenna import _dates
from orvenna._bandwidth import RULES, BandwidthSelection
from orvenna._data import FloatArray, holds_text, strictly_increasing
from orvenna._engine import AUTO_DEGREE, ORDERS, Level, Smoothing

# Defaults ---------------------------------------------------------------------------------

BANDWIDTH = "cv"
CUTOFF = 5.0  # the native grid evaluators' own default
TRUNCATE = True  # theirs too
NAN_POLICY = "raise"
TOL = 1e-9
MAX_ITER = 100
LEVEL = 0.0
ORDER = 1  # derivative()'s
DEGREE = None  # each order nu from the local polynomial of degree nu + 1
METHOD = "exact"
DEFAULT_TOLERANCE = 1e-9  # the binned path's relative tolerance


# Numbers ----------------------------------------------------------------------------------


def number(name: str, value: object) -> float:
    """A real number as a float (see the rules above), or a TypeError naming the argument."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, Decimal)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def number_from_text(text: str, problem: Callable[[float], str | None]) -> float:
    """The program's number option: a number written out, or argparse's one-line refusal
    saying the `problem` that the rule finds with it."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    found = problem(value)
    if found is not None:
        raise argparse.ArgumentTypeError(f"{found}, got {text!r}")
    return value


@dataclass(frozen=True)
class Finite:
    """A finite number: any, positive, or not negative."""

    sign: Literal["any", "positive", "not negative"] = "any"

    def problem(self, value: float) -> str | None:
        """What is wrong with the value, as the program says it; None when it is fine."""
        if not math.isfinite(value):
            return "must be finite"
        if self.sign == "positive" and not value > 0.0:
            return "must be positive"
        if self.sign == "not negative" and value < 0.0:
            return "must not be negative"
        return None

    @property
    def wording(self) -> str:
        """The rule as the package's messages state it."""
        return {
            "any": "finite",
            "positive": "positive and finite",
            "not negative": "finite and not negative",
        }[self.sign]

    def __call__(self, name: str, value: object) -> float:
        try:
            converted = number(name, value)
        except (OverflowError, ValueError):  # beyond the doubles, or a signalling NaN
            converted = math.nan
        if self.problem(converted) is not None:
            raise ValueError(f"{name} must be {self.wording}, got {value!r}")
        return converted

    def from_text(self, text: str) -> float:
        return number_from_text(text, self.problem)


@dataclass(frozen=True)
class Integer:
    """An integer from `low` to `high` (None: no upper bound)."""

    low: int
    high: int | None = None

    def within(self, value: int) -> bool:
        return self.low <= value and (self.high is None or value <= self.high)

    @property
    def wording(self) -> str:
        if self.high is None:
            return f"an integer of at least {self.low}"
        return f"an integer from {self.low} to {self.high}"

    def __call__(self, name: str, value: object) -> int:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
        if not self.within(int(value)):
            raise ValueError(f"{name} must be {self.wording}, got {value!r}")
        return int(value)

    def from_text(self, text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not self.within(value):
            bounds = (
                f"at least {self.low}" if self.high is None else f"from {self.low} to {self.high}"
            )
            raise argparse.ArgumentTypeError(f"must be {bounds}, got {text!r}")
        return value


POSITIVE = Finite("positive")
NOT_NEGATIVE = Finite("not negative")
FINITE = Finite()

cutoff = POSITIVE
tol = NOT_NEGATIVE
level = FINITE
max_iter = Integer(1, 10_000)
# At most the points NumPy's linspace makes: beyond them it cannot count the bytes of its
# steps. Up to there a grid that does not fit in memory is a MemoryError.
grid_count = Integer(2, 2**59)
min_prominence = NOT_NEGATIVE
min_height = FINITE
min_distance = POSITIVE
chunk_size = Integer(1)


def search_level(yi: object, tol_value: object, max_iter_value: object) -> Level:
    """What a search of the smoother looks for, and how closely."""
    return Level(level("level", yi), tol("tol", tol_value), max_iter("max_iter", max_iter_value))


@dataclass(frozen=True)
class Filters:
    """The extrema table's filters, None where not given (see orvenna._extrema.filtered)."""

    min_prominence: float | None = None
    min_height: float | None = None
    min_distance: float | None = None


def filters(prominence: object, height: object, distance: object, dated: bool = False) -> Filters:
    """The filters; min_distance may be a duration where x holds dates (see
    orvenna._dates.in_days)."""

    def optional(rule: Finite, name: str, value: object) -> float | None:
        return None if value is None else rule(name, value)

    return Filters(
        optional(min_prominence, "min_prominence", prominence),
        optional(min_height, "min_height", height),
        optional(min_distance, "min_distance", _dates.in_days("min_distance", distance, dated)),
    )


def flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {value!r}")
    return bool(value)


def truncate(value: object) -> bool:
    return flag("truncate", value)


def label(name: str, value: object, default: str) -> str:
    """An axis label: a str, or None for the default."""
    if value is None:
        return default
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or None, not {type(value).__name__}")
    return value


def labels(x_label: object, y_label: object, dated: bool) -> tuple[str, str]:
    """The picture's axis labels: "date" (or "x") and "y" unless given."""
    return label("x_label", x_label, "date" if dated else "x"), label("y_label", y_label, "y")


# Lengths: a number or a duration ----------------------------------------------------------


def length_from_text(text: str) -> float | np.timedelta64:
    """The program's positive length: a number, or a duration such as 30d, 12h or 90min
    (for dates as x)."""
    duration = _dates.parse_duration(text)
    if duration is not None:
        if duration <= np.timedelta64(0, "us"):
            raise argparse.ArgumentTypeError(f"must be positive, got {text!r}")
        return duration
    try:
        float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be a positive number or a duration such as 30d, 12h or 90min, got {text!r}"
        ) from None
    return POSITIVE.from_text(text)


class Probability:
    """A confidence level or a significance: a number strictly between 0 and 1."""

    @staticmethod
    def problem(value: float) -> str | None:
        return None if 0.0 < value < 1.0 else "must be between 0 and 1 (exclusive)"

    def __call__(self, name: str, value: object) -> float:
        converted = number(name, value)
        problem = self.problem(converted)
        if problem is not None:
            raise ValueError(f"{name} {problem}, got {value!r}")
        return converted

    def from_text(self, text: str) -> float:
        return number_from_text(text, self.problem)


probability = Probability()


def significance(value: object) -> float | None:
    """The extrema's significance level: None (keep all), or a probability."""
    return None if value is None else probability("significance", value)


def order(value: object, settings: Smoothing | None = None) -> int:
    """A derivative's order: an integer from 0 to 3, and at most the degree of a local
    polynomial of degree 1 or 2 (`settings`' estimator)."""
    if (
        isinstance(value, (bool, np.bool_))
        or not isinstance(value, (int, np.integer))
        or value not in ORDERS
    ):
        raise ValueError(f"order must be 0, 1, 2 or 3, got {value!r}")
    if settings is not None and value > settings.top_order:
        raise ValueError(
            f"order {value} is above the degree {settings.degree} of the local polynomial: "
            f"it estimates orders 0 to {settings.degree} (pass a higher degree, or "
            "degree=None for each order from its own)"
        )
    return int(value)


# Estimators -------------------------------------------------------------------------------

DEGREES = (0, 1, 2, 3)
AUTO = "auto"  # the program's name for degree=None


def degree(value: object) -> int:
    """The local polynomial's degree as the native module names it: 0 (Nadaraya-Watson) to 3,
    or None for each order nu from degree nu + 1 (AUTO_DEGREE)."""
    if value is None:
        return AUTO_DEGREE
    if (
        isinstance(value, (bool, np.bool_))
        or not isinstance(value, (int, np.integer))
        or value not in DEGREES
    ):
        raise ValueError(f"degree must be None, 0, 1, 2 or 3, got {value!r}")
    return int(value)


def degree_from_text(text: str) -> int | None:
    """The program's --degree: 0 to 3, or "auto" (degree=None)."""
    if text == AUTO:
        return None
    if text in {str(d) for d in DEGREES}:
        return int(text)
    choices = ", ".join([*(str(d) for d in DEGREES), AUTO])
    raise argparse.ArgumentTypeError(f"must be one of {choices}, got {text!r}")


# Evaluation methods -------------------------------------------------------------------------

METHODS = ("exact", "binned", "auto")


def method(value: object) -> str:
    """How values are computed: exactly, from binned observations, or whichever is faster
    (for every estimator, with or without weights)."""
    if not isinstance(value, str) or value not in METHODS:
        raise ValueError(f"method must be one of {METHODS}, got {value!r}")
    return value


# The binned path's tolerance is relative: positive and below 1.
TOLERANCE_WORDING = "positive and below 1"


def tolerance_problem(value: float) -> str | None:
    """What is wrong with a tolerance, as the program says it; None when it is fine."""
    if not (math.isfinite(value) and 0.0 < value < 1.0):
        return f"must be {TOLERANCE_WORDING}"
    return None


def tolerance(value: object) -> float:
    """The binned path's relative tolerance."""
    converted = number("tolerance", value)
    if tolerance_problem(converted) is not None:
        raise ValueError(f"tolerance must be {TOLERANCE_WORDING}, got {value!r}")
    return converted


def tolerance_from_text(text: str) -> float:
    """The program's --tolerance."""
    return number_from_text(text, tolerance_problem)


# Bandwidths -------------------------------------------------------------------------------

Bandwidth = str | float | Mapping[int, float] | BandwidthSelection
# A bandwidth as the converter gives it.
BandwidthChoice = str | float | dict[int, float] | BandwidthSelection


def bandwidth(value: object, dated: bool = False) -> BandwidthChoice:
    """A rule's name from the registry orvenna._bandwidth.RULES, a positive number, a
    mapping from orders to positive numbers (see bandwidths_by_order), or a selection taken
    as it is. Where x holds dates, each number may be a duration (see
    orvenna._dates.in_days)."""
    value = _dates.in_days("bandwidth", value, dated)
    if isinstance(value, str):
        if value in RULES:
            return value
        raise ValueError(
            f"bandwidth must be one of {tuple(RULES)}, a positive number or a mapping from "
            f"orders to bandwidths, got {value!r}"
        )
    if isinstance(value, BandwidthSelection):
        return value
    if isinstance(value, Mapping):
        return bandwidths_by_order(value, dated)
    return POSITIVE("bandwidth", value)


def bandwidths_by_order(given: Mapping[object, object], dated: bool = False) -> dict[int, float]:
    """A mapping {order: bandwidth}: orders among 0..3, order 0 one of them, each bandwidth
    a positive number."""
    orders: dict[int, float] = {}
    for key, value in given.items():
        try:
            k = order(key)
        except ValueError:
            raise ValueError(
                f"bandwidth keys must be the orders 0, 1, 2 and 3, got {key!r}"
            ) from None
        name = f"bandwidth[{key}]"
        orders[k] = POSITIVE(name, _dates.in_days(name, value, dated))
    if 0 not in orders:
        raise ValueError("a bandwidth mapping must give order 0, the bandwidth of m itself")
    return orders


def bandwidth_from_text(text: str) -> str | float | np.timedelta64:
    if text in RULES:
        return text
    try:
        return length_from_text(text)
    except argparse.ArgumentTypeError:
        names = ", ".join(repr(name) for name in RULES)
        raise argparse.ArgumentTypeError(
            f"must be {names}, a positive number or a duration such as 30d, 12h or 90min, "
            f"got {text!r}"
        ) from None


# Points -----------------------------------------------------------------------------------


def search_grid(value: object, dated: bool = False) -> int | FloatArray | None:
    """A search grid of the smoother: None (the default grid), a number of points over the x
    range, or the points themselves (see grid_points)."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        if not grid_count.within(int(value)):
            bound = (
                f"at least {grid_count.low}"
                if value < grid_count.low
                else (f"at most {grid_count.high}")
            )
            raise ValueError(f"grid must have {bound} points, got {value}")
        return int(value)
    return grid_points(value, dated)  # type: ignore[arg-type]


def points(name: str, values: ArrayLike, dated: bool = False) -> FloatArray:
    """Points of any shape as float64 (see the rules above for what they may hold): dates
    or times too where x held them, in days."""
    if _dates.is_datetime_like(values):
        if not dated:
            raise TypeError(f"{name} holds dates or times, but x holds numbers")
        return _dates.days(values)
    if _dates.is_duration_like(values):
        raise TypeError(f"{name} must hold positions, not durations")
    array = np.asarray(values)
    if array.dtype.kind == "O" and holds_text(array):
        raise TypeError(f"{name} must hold real numbers")
    if array.dtype.kind not in "biufO":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    try:
        return np.asarray(array, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must hold real numbers") from None


def grid_points(values: ArrayLike, dated: bool = False) -> FloatArray:
    """A search grid given as points: one-dimensional, at least 2, finite and strictly
    increasing."""
    grid = np.ascontiguousarray(points("grid", values, dated))
    if grid.ndim != 1 or grid.size < grid_count.low:
        raise grid_shape_error(grid.shape)
    if not finite_and_increasing(grid):
        raise ValueError(GRID_NOT_INCREASING)
    return grid


def finite_and_increasing(grid: FloatArray) -> bool:
    """What the smoother asks of a search grid's points."""
    return bool(np.isfinite(grid).all()) and strictly_increasing(grid)


def grid_shape_error(shape: tuple[int, ...]) -> ValueError:
    return ValueError(
        f"grid must be a one-dimensional array of at least {grid_count.low} points, "
        f"got shape {shape}"
    )


GRID_NOT_INCREASING = "grid must be finite and strictly increasing"


def any_defined_pair(slope: FloatArray) -> bool:
    """Whether some two neighbouring grid points both have a defined slope: a search on a
    grid without one could find nothing, and an empty answer would hide why."""
    defined = ~np.isnan(slope)
    return bool(np.any(defined[1:] & defined[:-1]))


def undefined_curve(settings: Smoothing) -> ValueError:
    """The refusal of a grid without a defined pair (see any_defined_pair)."""
    return ValueError(
        f"the curve is undefined at nearly every grid point: with "
        f"bandwidth {settings.bw:.3g} most of them have no observation "
        f"within {settings.cutoff:g} bandwidths (or every weight underflows); "
        "use a larger bandwidth"
    )
