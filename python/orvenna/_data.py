"""From whatever the caller passes to the sorted, strictly increasing observations."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from orvenna import _dates

FloatArray = NDArray[np.float64]
NanPolicy = Literal["raise", "omit"]
NAN_POLICIES = ("raise", "omit")

# The bandwidths within which _orvenna computes the curve and its first three derivatives
# alike at every scale of x: x * 2**k with bandwidth bw * 2**k gives m, m' / 2**k,
# m'' / 4**k and m''' / 8**k bit for bit (measured on seeded data, 300 to 10**6
# observations, y from 1e-6 to 1e6). Beyond them the formulas' powers of 1 / bw and of
# the kernel sum (up to the sixth) overflow or underflow: m''' from about 2**±160 on,
# m'' from 2**±200, m' from 2**±330, and m, whose exponent ((-0.5 u) u) / bw**2 squares
# bw, from 2**±510 (NaN everywhere). Overflow shows as NaN, but underflow silently gives
# wrong values, so the package refuses bandwidths outside them.
MIN_BANDWIDTH = 2.0**-150
MAX_BANDWIDTH = 2.0**150
# The data-driven bandwidths lie between 2**-60 of the span of x (the narrowest
# cross-validation candidate is 1/37 of a gap at an end of x, and such a gap is at least
# 2**-54 of the span) and the span itself.
MIN_SPAN = 2.0**-90
MAX_SPAN = MAX_BANDWIDTH


@dataclass(frozen=True)
class Observations:
    """Observations sorted by x, with x strictly increasing (see `separate_ties`)."""

    x: FloatArray
    y: FloatArray
    omitted: int  # incomplete pairs dropped under nan_policy="omit"
    distinct: int  # distinct x values before ties were separated
    moved: int  # observations moved up to separate tied x values
    weights: FloatArray | None = None  # sorted with x; None: every weight equal
    dated: bool = False  # x held dates or times, now days since the epoch (see _dates)


def as_float_vector(name: str, values: ArrayLike) -> FloatArray:
    """A one-dimensional native float64 array; masked entries become NaN (missing)."""
    if _dates.is_datetime_like(values) or _dates.is_duration_like(values):
        raise TypeError(
            f"{name} must hold real numbers, not dates, times or durations"
            + (" (only x may hold dates or times)" if name != "x" else "")
        )
    if isinstance(values, np.ma.MaskedArray):
        masked: Any = values  # np.ma is untyped in older NumPy releases
        values = masked.astype(np.float64).filled(np.nan)
    elif hasattr(values, "to_numpy") and not isinstance(values, np.ndarray):
        values = _pandas_like_to_numpy(name, values)
    array = np.asarray(values)
    if array.dtype.kind == "O":  # numbers, None or pd.NA as Python objects
        if holds_text(array):  # numeric strings are not parsed, as in a list of strings
            raise TypeError(f"{name} must hold real numbers")
        try:
            array = np.array(
                [np.nan if v is None else v for v in array.tolist()] if array.ndim == 1 else array,
                dtype=np.float64,
            )
        except (TypeError, ValueError):
            raise TypeError(f"{name} must hold real numbers") from None
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float64)


def holds_text(array: NDArray[Any]) -> bool:
    """Whether an object array holds a str or bytes anywhere."""
    return any(isinstance(v, (str, bytes)) for v in array.reshape(-1).tolist())


def _pandas_like_to_numpy(name: str, values: Any) -> Any:
    """pandas' nullable columns hold pd.NA, which only to_numpy turns into NaN."""
    to_numpy = values.to_numpy
    try:
        return to_numpy(dtype=np.float64, na_value=np.nan)
    except TypeError:  # an xarray DataArray's to_numpy takes no arguments
        return to_numpy()
    except ValueError:  # strings, as in a categorical of labels
        raise TypeError(f"{name} must hold real numbers, not {values.dtype}") from None


def x_vector(values: ArrayLike) -> tuple[FloatArray, bool]:
    """x as float64, in days since the epoch when it holds dates or times (then True)."""
    if not _dates.is_datetime_like(values):
        return as_float_vector("x", values), False
    days = _dates.days(values)
    if days.ndim != 1:
        raise ValueError(f"x must be one-dimensional, got shape {days.shape}")
    return days, True


def first_index(mask: NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


def check_finite(name: str, values: FloatArray) -> None:
    infinite = np.isinf(values)
    if infinite.any():
        i = first_index(infinite)
        raise ValueError(f"{name}[{i}] is {values[i]}; observations must be finite")


def check_weights(weights: FloatArray) -> None:
    """A ValueError at the first weight that is negative or infinite (NaN is missing)."""
    bad = np.isinf(weights) | (weights < 0.0)
    if bad.any():
        i = first_index(bad)
        raise ValueError(f"weights[{i}] is {weights[i]}; weights must be finite and not negative")


def complete_observations(
    columns: list[tuple[str, FloatArray]], nan_policy: str
) -> list[FloatArray]:
    """The named columns of the observations (x first) without the incomplete ones
    ("omit"), or a ValueError naming the column of the first one ("raise")."""
    if nan_policy not in NAN_POLICIES:
        raise ValueError(f"nan_policy must be one of {NAN_POLICIES}, got {nan_policy!r}")
    (first, x), *others = columns
    for name, values in others:
        if values.size != x.size:
            raise ValueError(
                f"{first} has {x.size} values but {name} has {values.size}; they must pair up"
            )
    for name, values in columns:
        check_finite(name, values)
    missing = np.zeros(x.size, dtype=bool)
    for _, values in columns:
        missing |= np.isnan(values)
    if not missing.any():
        return [values for _, values in columns]
    if nan_policy == "raise":
        i = first_index(missing)
        name = next(name for name, values in columns if np.isnan(values[i]))
        raise ValueError(
            f"{name}[{i}] is missing (NaN or masked); pass nan_policy='omit' "
            "to drop incomplete pairs"
        )
    keep = ~missing
    return [values[keep] for _, values in columns]


def _ordered_keys(x: FloatArray) -> NDArray[np.int64]:
    """Integers in the order of the doubles, one apart for adjacent doubles (-0.0 is 0.0)."""
    bits = x.view(np.int64)
    return np.where(bits < 0, np.int64(-0x8000000000000000) - bits, bits)


def _from_ordered_keys(keys: NDArray[np.int64]) -> FloatArray:
    bits = np.where(keys < 0, np.int64(-0x8000000000000000) - keys, keys)
    return bits.view(np.float64)


def strictly_increasing(values: FloatArray) -> bool:
    """The test that the native grid evaluators make before they truncate
    (src/kernel/window.cpp): each value strictly above the one before it, so that a NaN
    anywhere fails it, one alone included."""
    if values.size == 1:
        return not math.isnan(float(values[0]))
    return bool(np.all(values[1:] > values[:-1]))


def separate_ties(x: FloatArray) -> FloatArray:
    """Ascending x made strictly increasing by the smallest steps that do it.

    Each value becomes max(x[i], the double after the new x[i-1]): a run of k
    equal values takes k consecutive doubles. The truncation window assumes
    strictly increasing data in the grid evaluators and plain ascending data in
    the searches; on tied data the two would see different regressions. The
    shift is k - 1 units in the last place at most, far below the effect of the
    truncation itself.
    """
    if strictly_increasing(x):
        return x
    steps = np.arange(x.size, dtype=np.int64)
    keys = _ordered_keys(x)
    moved_keys = np.maximum.accumulate(keys - steps) + steps
    if not np.isfinite(_from_ordered_keys(moved_keys[-1:])[0]):
        raise ValueError("tied x values at the largest double cannot be separated; rescale x")
    # Unmoved values keep their bits (the keys do not tell -0.0 from 0.0).
    return np.where(moved_keys == keys, x, _from_ordered_keys(moved_keys))


def usable_bandwidth(bw: float, name: str = "bandwidth") -> float:
    """bw, if the curve and its derivatives can be computed with it (see MIN_BANDWIDTH)."""
    if not MIN_BANDWIDTH <= bw <= MAX_BANDWIDTH:
        raise ValueError(
            f"{name} must lie within 2**-150 to 2**150 (about {MIN_BANDWIDTH:.2g} to "
            f"{MAX_BANDWIDTH:.2g}), where the curve and its derivatives stay within the "
            f"range of doubles, got {bw!r}; rescale x"
        )
    return bw


def require_span_for_data_driven_bandwidth(obs: Observations) -> None:
    """A ValueError naming x where the data-driven bandwidths would leave the usable range."""
    span = float(obs.x[-1]) - float(obs.x[0])
    if not MIN_SPAN <= span <= MAX_SPAN:
        raise ValueError(
            f"x spans {span:.3g}; a data-driven bandwidth needs a span within 2**-90 to "
            f"2**150 (about {MIN_SPAN:.2g} to {MAX_SPAN:.2g}), where the curve and its "
            "derivatives stay within the range of doubles: rescale x, or pass a bandwidth"
        )


def prepare(
    x: ArrayLike, y: ArrayLike, nan_policy: str, weights: ArrayLike | None = None
) -> Observations:
    """The observations sorted by x, ties separated, with their weights (None: all equal):
    finite and non-negative, one per observation, a NaN one missing as in x or y."""
    x_given, dated = x_vector(x)
    columns = [("x", x_given), ("y", as_float_vector("y", y))]
    if weights is not None:
        columns.append(("weights", as_float_vector("weights", weights)))
        check_weights(columns[-1][1])
    x_values, y_values, *w_values = complete_observations(columns, nan_policy)
    omitted = x_given.size - x_values.size
    del x_given, columns
    if x_values.size == 0:
        raise ValueError("no complete observations: x and y hold no pair of numbers")
    if w_values and not np.any(w_values[0] > 0.0):
        raise ValueError("weights are all zero: at least one observation must count")
    order = np.argsort(x_values, kind="stable")
    x_sorted = x_values[order]
    y_sorted = y_values[order]
    w_sorted = w_values[0][order] if w_values else None
    del order
    if not math.isfinite(float(x_sorted[-1]) - float(x_sorted[0])):
        raise ValueError(
            f"x spans from {x_sorted[0]:g} to {x_sorted[-1]:g}, more than the "
            "largest double; rescale x"
        )
    distinct = 1 + int(np.count_nonzero(x_sorted[1:] > x_sorted[:-1]))
    separated = separate_ties(x_sorted)
    moved = 0 if separated is x_sorted else int(np.count_nonzero(separated != x_sorted))
    return Observations(separated, y_sorted, omitted, distinct, moved, w_sorted, dated)
