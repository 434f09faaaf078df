"""Dates and times as x: the smoother works in days since 1970-01-01T00:00, as float64.

NumPy datetime64 arrays, pandas datetime Series and DatetimeIndex, and sequences of
datetime.date, datetime.datetime or pandas.Timestamp objects all take this one path;
time-zone aware values are taken in UTC. Durations (a bandwidth, a distance) become
days the same way, and positions go back to datetime64 for every output.
"""

from __future__ import annotations

import datetime
import re
from typing import Any

import numpy as np
from numpy.typing import NDArray

EPOCH = "1970-01-01T00:00"
UNIT = f"days since {EPOCH}"
MICROSECONDS_PER_DAY = 86_400_000_000
# The units of positions, in ticks per day.
TICKS_PER_DAY = {"s": 86_400, "ms": 86_400_000, "us": MICROSECONDS_PER_DAY}
FloatArray = NDArray[np.float64]
DatetimeArray = NDArray[np.datetime64]
# What a bandwidth or a distance may be where x holds dates, besides a number of days.
Duration = np.timedelta64 | datetime.timedelta

# The units of a duration written on the command line, in days.
DURATION_UNITS = {
    "w": 7.0,
    "d": 1.0,
    "h": 1.0 / 24.0,
    "min": 1.0 / 1440.0,
    "s": 1.0 / 86_400.0,
    "ms": 1.0 / 86_400_000.0,
}
DURATION = re.compile(r"\s*((?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*(w|d|h|min|s|ms)\s*")

# An ISO-8601 date or date and time, as NumPy parses them (an offset is taken to UTC).
ISO_DATE = re.compile(
    r"[-+]?\d{4,}-\d{2}(?:-\d{2}(?:[T ]\d{2}(?::\d{2}(?::\d{2}(?:[.,]\d+)?)?)?"
    r"(?:Z|[-+]\d{2}(?::?\d{2})?)?)?)?"
)


def is_iso_date(text: str) -> bool:
    return ISO_DATE.fullmatch(text.strip()) is not None


def _first_present(values: Any) -> Any:
    return next((v for v in values if v is not None), None)


def is_datetime_like(values: Any) -> bool:
    """Whether values hold dates or times: a datetime64 dtype (pandas' time-zone aware one
    too), or Python date, datetime or Timestamp objects (the first one present decides)."""
    if isinstance(values, np.ma.MaskedArray):
        return False
    dtype = getattr(values, "dtype", None)
    if dtype is not None:
        kind = getattr(dtype, "kind", None)
        if kind != "O":
            return kind == "M"
        values = np.asarray(values).flat
    elif not isinstance(values, (list, tuple)):
        return False
    return isinstance(_first_present(values), (datetime.date, np.datetime64))


def is_duration_like(values: Any) -> bool:
    dtype = getattr(values, "dtype", None)
    return (getattr(dtype, "kind", None) == "m") or isinstance(values, datetime.timedelta)


def as_datetime64(values: Any) -> DatetimeArray:
    """Dates or times as datetime64[us]; missing ones (NaT, None) stay NaT."""
    if hasattr(values, "to_numpy") and not isinstance(values, np.ndarray):
        # pandas gives a time-zone aware column as UTC this way.
        array = np.asarray(values.to_numpy(dtype="datetime64[us]"))
    elif isinstance(values, np.ndarray) and values.dtype.kind == "M":
        array = values
    else:
        array = np.array(values, dtype=object)
        array = np.array([None if v is None else v for v in array.flat], dtype="datetime64[us]")
        array = array.reshape(np.shape(values))
    return array.astype("datetime64[us]")


def days(values: Any) -> FloatArray:
    """Days since the epoch, as float64: whole days and the rest of the day added once, so
    that dates are exact and times keep their microseconds near the present; NaT is NaN."""
    ticks = as_datetime64(values).view(np.int64)
    whole, rest = np.divmod(ticks, MICROSECONDS_PER_DAY)
    result: FloatArray = whole.astype(np.float64) + rest / MICROSECONDS_PER_DAY
    result[ticks == np.iinfo(np.int64).min] = np.nan
    return result


def position_unit(bandwidth_days: float) -> str:
    """The datetime64 unit of positions: at most a thousandth of the bandwidth, so that the
    rounding stays far below what the data can tell."""
    seconds = bandwidth_days * 86_400.0
    if seconds >= 1000.0:
        return "s"
    if seconds >= 1.0:
        return "ms"
    return "us"


def from_days(values: Any, unit: str) -> DatetimeArray:
    """Days since the epoch back as datetime64 in `unit`, rounded; NaN becomes NaT."""
    per_day = TICKS_PER_DAY[unit]
    number = np.asarray(values, dtype=np.float64)
    finite = np.isfinite(number)
    safe = np.where(finite, number, 0.0)
    whole = np.floor(safe)
    ticks = whole.astype(np.int64) * per_day + np.rint((safe - whole) * per_day).astype(np.int64)
    ticks[~finite] = np.iinfo(np.int64).min
    dated: NDArray[np.datetime64] = ticks.view(f"datetime64[{unit}]")
    return dated


def duration_days(name: str, value: Any) -> float:
    """A numpy.timedelta64, pandas.Timedelta or datetime.timedelta in days."""
    if isinstance(value, datetime.timedelta):  # pandas.Timedelta is one too
        return value.total_seconds() / 86_400.0
    delta = np.asarray(value)
    if delta.ndim != 0 or np.datetime_data(delta.dtype)[0] == "generic":
        raise TypeError(f"{name} must be a duration with a unit, got {value!r}")
    if np.isnat(delta):
        return float("nan")
    return float(delta / np.timedelta64(1, "D"))


def in_days(name: str, value: Any, dated: bool) -> Any:
    """A duration in days where x holds dates; anything else as given (a number is in
    days already there, in units of x elsewhere)."""
    if not is_duration_like(value):
        return value
    if not dated:
        raise TypeError(f"{name} is a duration, but x holds numbers, not dates or times")
    return duration_days(name, value)


def parse_duration(text: str) -> np.timedelta64 | None:
    """'30d', '12h', '90min', '1.5w', '10s' or '250ms' as a timedelta64; None for other text."""
    found = DURATION.fullmatch(text)
    if found is None:
        return None
    microseconds = float(found[1]) * DURATION_UNITS[found[2]] * MICROSECONDS_PER_DAY
    return np.timedelta64(round(microseconds), "us")


def duration_text(days: float) -> str:
    """A duration in days as a person writes it: '12.3 days', '5.5 h', '90 min', '2.5 s'."""
    for unit, size in (("days", 1.0), ("h", 1.0 / 24.0), ("min", 1.0 / 1440.0)):
        if days >= size:
            return f"{days / size:.3g} {unit}"
    return f"{days * 86_400.0:.3g} s"


def as_text(values: DatetimeArray) -> list[str]:
    """ISO-8601 text in the array's own unit; NaT as an empty string."""
    text = np.datetime_as_string(values)
    return ["" if t == "NaT" else str(t) for t in text.tolist()]
