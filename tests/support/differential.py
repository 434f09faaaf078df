"""Runs a call on the native module and on the reference side by side and
compares the outcomes: results bit for bit, failures by exception type and
message.

The reference has no notion of array lengths beyond what it reads, so the
module's refusal of a short companion array (a ValueError raised before any
computation) is modelled here, in the order in which the module checks.
"""

import re
from typing import NamedTuple

import numpy as np

import _orvenna
from support import reference
from support.plain_build import IN_SANITIZER_BUILD

FUNCTIONS = (
    "gauss_kde_eval",
    "gauss_kde_all_eval",
    "kde_deriv_scalar",
    "find_roots_on_grid",
    "find_extrema_from_grid",
)

# (companion, counted): the companion must hold at least as many values as
# the counted array; checked in this order.
LENGTH_RULES = {
    "gauss_kde_eval": (("y_obs", "x_obs"),),
    "gauss_kde_all_eval": (("y_obs", "x_obs"),),
    "kde_deriv_scalar": (("y_obs", "x_obs"),),
    "find_roots_on_grid": (("y_grid", "x"), ("y_obs", "x_obs")),
    "find_extrema_from_grid": (("d1_grid", "x"), ("y_obs", "x_obs")),
}

EXTREMA_KEYS = ["local_min", "local_max", "plateau"]


# NaN bit patterns are compared exactly unless two NaNs of opposite sign can
# meet in one operation. x86 then returns the first operand, and the compiler
# orders the operands of + and * as it likes, so the sign of the result is
# the compiler's choice, not the formula's. Opposite signs arise from a NaN
# or infinite input (np.nan is 0x7ff8..., arithmetic NaN 0xfff8..., and -u
# flips the sign of a NaN offset), and, with finite inputs, from -B3: with
# x_obs = [-1.38127972e-300, 8.21770124e-301], y_obs = [0.12573022,
# -0.13210486], bw = x_obs[1] - x_obs[0], x = 2.19786268e-302 and no
# truncation, p + q*A0 of the third derivative is 0xfff8... in the normal
# build, as in the reference, and 0x7ff8... in the sanitizer build, whose
# instrumentation changes the register allocation. Where they cannot be
# compared, only NaN-ness is: every NaN is at the same place.
#
# NAN_BITS is the default quiet NaN, the one the module returns on purpose
# for an undefined point; inexact comparisons map every NaN to it.
NAN_BITS = 0x7FF8000000000000


class Raised(NamedTuple):
    type: type
    message: str


def short_companion_message(companion, n_companion, counted, n_counted):
    return (
        f"{companion} has {n_companion} values but {counted} has {n_counted}; "
        f"{companion} must hold at least as many"
    )


def outcome(call):
    try:
        return call()
    except Exception as exc:
        return Raised(type(exc), str(exc))


def native_outcome(name, kwargs):
    return outcome(lambda: getattr(_orvenna, name)(**kwargs))


def length_refusal(name, kwargs):
    for companion, counted in LENGTH_RULES[name]:
        n_companion, n_counted = len(kwargs[companion]), len(kwargs[counted])
        if n_companion < n_counted:
            return Raised(
                ValueError,
                short_companion_message(companion, n_companion, counted, n_counted),
            )
    return None


def reference_outcome(name, kwargs):
    refused = length_refusal(name, kwargs)
    if refused is not None:
        return refused
    return outcome(lambda: getattr(reference, name)(**kwargs))


def strided(a):
    """The same values as every other element of a larger array, whose gaps
    hold NaN so that a read of a gap shows in the result."""
    backing = np.empty(2 * len(a), dtype=a.dtype)
    backing[::2] = a
    backing[1::2] = np.nan
    return backing[::2]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def misaligned(a):
    """The same doubles at an address that is not a multiple of 8, as a
    record parsed out of a byte buffer is."""
    raw = bytearray(1 + a.nbytes)
    view = np.ndarray(a.shape, dtype=np.float64, buffer=raw, offset=1)
    view[:] = a
    return view


def all_finite(kwargs):
    """True when no argument holds a NaN or an infinity."""
    for v in kwargs.values():
        if isinstance(v, bool) or isinstance(v, str):
            continue
        if isinstance(v, (float, int, np.ndarray)):
            with np.errstate(all="ignore"):
                values = np.asarray(v, dtype=np.float64)
            if not np.isfinite(values).all():
                return False
    return True


def nan_bits_comparable(kwargs):
    return not IN_SANITIZER_BUILD and all_finite(kwargs)


def as_bits(values, exact_nans=True):
    floats = np.asarray(values, dtype=np.float64).reshape(-1)
    bits = floats.view(np.uint64)
    if exact_nans:
        return bits
    return np.where(np.isnan(floats), np.uint64(NAN_BITS), bits)


def assert_result_array(native, ndim):
    assert type(native) is np.ndarray
    assert native.dtype == np.float64
    assert native.ndim == ndim
    assert native.flags.c_contiguous and native.flags.writeable


def assert_same_array_bits(native, ref, exact_nans=True):
    expected = np.asarray(ref, dtype=np.float64)
    assert native.shape == expected.shape, (native.shape, expected.shape)
    mismatch = np.nonzero(as_bits(native, exact_nans) != as_bits(expected, exact_nans))[0]
    assert mismatch.size == 0, (
        f"{mismatch.size} elements differ, first at flat index {mismatch[0]}: "
        f"native {native.reshape(-1)[mismatch[0]]!r} "
        f"({as_bits(native)[mismatch[0]]:#018x}), reference "
        f"{expected.reshape(-1)[mismatch[0]]!r} ({as_bits(expected)[mismatch[0]]:#018x})"
    )


def assert_same_roots(native, ref, exact_nans=True):
    assert_result_array(native, 1)
    assert_same_array_bits(native, ref, exact_nans)


def assert_same_result(name, native, ref, exact_nans=True):
    if name == "gauss_kde_eval":
        assert_result_array(native, 1)
        assert_same_array_bits(native, ref, exact_nans)
    elif name == "gauss_kde_all_eval":
        assert_result_array(native, 2)
        assert native.shape == (len(ref), 4)
        assert_same_array_bits(native, np.asarray(ref, dtype=np.float64).reshape(-1, 4), exact_nans)
    elif name == "kde_deriv_scalar":
        assert type(native) is float
        assert as_bits(native, exact_nans) == as_bits(ref, exact_nans), (native, ref)
    elif name == "find_roots_on_grid":
        assert_same_roots(native, ref, exact_nans)
    elif name == "find_extrema_from_grid":
        assert type(native) is dict
        assert list(native) == EXTREMA_KEYS
        for k in EXTREMA_KEYS:
            assert_same_roots(native[k], ref[k], exact_nans)
    else:
        raise AssertionError(f"unknown function {name}")


def describe(outcome_):
    """A short label of an outcome, for statistics of what a run exercised."""
    if isinstance(outcome_, Raised):
        return f"{outcome_.type.__name__}: {re.sub(r'[0-9]+', 'N', outcome_.message)}"
    if isinstance(outcome_, dict):
        return (
            "dict with "
            + ", ".join(
                f"{k}={'nan' if np.isnan(v).all() else len(v)}" for k, v in outcome_.items()
            )[:60]
        )
    values = np.asarray(outcome_, dtype=np.float64)
    if values.size == 0:
        return "empty"
    finite = np.isfinite(values).mean()
    return "all finite" if finite == 1 else "no finite" if finite == 0 else "some finite"


def assert_same_outcome(name, kwargs, ref_kwargs=None):
    """Calls the module with kwargs and the reference with ref_kwargs (the
    same when not given) and asserts that they agree; returns the native
    outcome."""
    native = native_outcome(name, kwargs)
    ref_kwargs = kwargs if ref_kwargs is None else ref_kwargs
    ref = reference_outcome(name, ref_kwargs)
    if isinstance(native, Raised) or isinstance(ref, Raised):
        assert native == ref
    else:
        assert_same_result(name, native, ref, nan_bits_comparable(ref_kwargs))
    return native
