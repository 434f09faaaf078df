"""One table of bad and awkward inputs across all five functions.

Each row replaces arguments of a valid call and states the outcome: refused
with nanobind's TypeError, refused with a ValueError naming the short array,
a NaN result, or a result equal to the reference (accepted input). Every row
also checks that no argument array was modified.
"""

import warnings
from typing import NamedTuple

import numpy as np
import pytest

import _orvenna
import reference
from differential import (
    FUNCTIONS,
    LENGTH_RULES,
    Raised,
    as_bits,
    assert_same_outcome,
    misaligned,
    native_outcome,
    short_companion_message,
)

X_OBS = np.linspace(-2.0, 2.0, 9)
Y_OBS = np.sin(2.0 * X_OBS) + 0.1 * X_OBS
GRID = np.linspace(-3.0, 3.0, 13)
BW = 0.6
D1 = _orvenna.gauss_kde_eval(GRID, X_OBS, Y_OBS, BW, 1)

VALID = {
    "gauss_kde_eval": dict(x=GRID, x_obs=X_OBS, y_obs=Y_OBS, bw=BW, deriv_order=1,
                           use_truncation=True, cutoff=5.0),
    "gauss_kde_all_eval": dict(x=GRID, x_obs=X_OBS, y_obs=Y_OBS, bw=BW,
                               use_truncation=True, cutoff=5.0),
    "kde_deriv_scalar": dict(xi=0.3, x_obs=X_OBS, y_obs=Y_OBS, bw=BW, deriv_order=1,
                             use_truncation=True, cutoff=5.0),
    "find_roots_on_grid": dict(x=GRID, y_grid=D1, x_obs=X_OBS, y_obs=Y_OBS, bw=BW, yi=0.0,
                               tol=1e-10, max_iter=50, use_truncation=True, cutoff=5.0),
    "find_extrema_from_grid": dict(x=GRID, d1_grid=D1, x_obs=X_OBS, y_obs=Y_OBS, bw=BW,
                                   tol=1e-10, max_iter=50, use_truncation=True, cutoff=5.0),
}

ARRAYS = ("x", "x_obs", "y_obs", "y_grid", "d1_grid")
FLOATS = ("xi", "bw", "yi", "tol", "cutoff")
INTS = ("deriv_order", "max_iter")
BOOLS = ("use_truncation",)


def _numpy_refuses_array_float():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            float(np.array([1.0]))
        except TypeError:
            return True
    return False


NUMPY_REFUSES_ARRAY_FLOAT = _numpy_refuses_array_float()

# Refused by the conversion of the parameter's type, as (label, value makers):
# makers take the valid value, so the refused array has the right length.
REFUSED = {
    ARRAYS: [
        ("list", lambda a: a.tolist()),
        ("tuple", lambda a: tuple(a.tolist())),
        ("None", lambda a: None),
        ("float", lambda a: 1.5),
        ("str", lambda a: "1.0"),
        ("0-d array", lambda a: np.array(1.0)),
        ("2-d array", lambda a: np.tile(a, (2, 1))),
        ("column (n, 1)", lambda a: a[:, None].copy()),
        ("complex array", lambda a: a.astype(np.complex128)),
    ],
    FLOATS: [
        ("str", lambda v: "1.0"),
        ("None", lambda v: None),
        ("int beyond double", lambda v: 2**1100),
        ("list", lambda v: [v]),
        # The float arguments take what float() takes, and NumPy before 2.5
        # still converts a one-element array (with a DeprecationWarning).
        *([("1-element array", lambda v: np.array([v]))] if NUMPY_REFUSES_ARRAY_FLOAT else []),
    ],
    INTS: [
        ("float", lambda v: 2.0),
        ("numpy float64", lambda v: np.float64(2.0)),
        ("2**31", lambda v: 2**31),
        ("-2**31 - 1", lambda v: -(2**31) - 1),
        ("None", lambda v: None),
        ("str not an int", lambda v: "two"),
    ],
    BOOLS: [
        ("1", lambda v: 1),
        ("0", lambda v: 0),
        ("numpy bool", lambda v: np.bool_(True)),
        ("None", lambda v: None),
        ("str", lambda v: "True"),
    ],
}


class Refused(NamedTuple):
    """nanobind's TypeError for arguments that do not convert."""

    def check(self, name, kwargs, got):
        assert isinstance(got, Raised) and got.type is TypeError, got
        assert got.message.startswith(
            f"{name}(): incompatible function arguments. "
            "The following argument types are supported:"
        ), got.message


class RaisesValueError(NamedTuple):
    message: str

    def check(self, name, kwargs, got):
        assert got == Raised(ValueError, self.message)


class AllNaN(NamedTuple):
    """Every element of the result is NaN, exactly as the reference has it."""

    def check(self, name, kwargs, got):
        assert not isinstance(got, Raised), got
        assert np.isnan(np.asarray(got, dtype=np.float64)).all(), got
        assert_same_outcome(name, kwargs)


class AsReference(NamedTuple):
    """Accepted: the same outcome as the reference on the float64 values."""

    def check(self, name, kwargs, got):
        as_float64 = {k: np.ascontiguousarray(v, dtype=np.float64)
                      if isinstance(v, np.ndarray) else v for k, v in kwargs.items()}
        assert_same_outcome(name, kwargs, as_float64)


class AsCall(NamedTuple):
    """The same result as the module gives for other arguments."""
    overrides: dict

    def check(self, name, kwargs, got):
        expected = native_outcome(name, {**kwargs, **self.overrides})
        assert not isinstance(got, Raised), got
        assert np.array_equal(as_bits(got), as_bits(expected))


EVALUATORS = ("gauss_kde_eval", "gauss_kde_all_eval", "kde_deriv_scalar")
NAN, INF = float("nan"), float("inf")


class Row(NamedTuple):
    name: str
    label: str
    overrides: dict
    expected: object


def params_of(kind, name):
    return [p for p in VALID[name] if p in kind]


def refused_rows():
    for kinds, makers in REFUSED.items():
        for name in FUNCTIONS:
            for param in params_of(kinds, name):
                for label, make in makers:
                    value = make(VALID[name][param])
                    yield Row(name, f"{param} as {label}", {param: value}, Refused())


def strided(a):
    backing = np.empty(2 * len(a), dtype=a.dtype)
    backing[::2] = a
    backing[1::2] = np.nan
    return backing[::2]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def accepted_array_rows():
    layouts = [("strided view", strided), ("read-only", read_only), ("misaligned", misaligned),
               ("reversed view", lambda a: a[::-1]), ("float32", lambda a: a.astype(np.float32))]
    for name in FUNCTIONS:
        for param in params_of(ARRAYS, name):
            for label, make in layouts:
                yield Row(name, f"{param} as {label}", {param: make(VALID[name][param])},
                          AsReference())
        yield Row(name, "x_obs as int64", {"x_obs": np.arange(-4, 5), "y_obs": Y_OBS},
                  AsReference())
        for label, make in (("read-only", read_only), ("misaligned", misaligned)):
            yield Row(name, f"every array {label}",
                      {p: make(VALID[name][p]) for p in params_of(ARRAYS, name)},
                      AsReference())


def length_rows():
    for name in FUNCTIONS:
        for companion, counted in LENGTH_RULES[name]:
            n = len(VALID[name][counted])
            for short in (n - 1, 0):
                yield Row(name, f"{companion} with {short} of {n} values",
                          {companion: VALID[name][companion][:short].copy()},
                          RaisesValueError(short_companion_message(companion, short, counted, n)))
            yield Row(name, f"{companion} longer than {counted}",
                      {companion: np.concatenate([VALID[name][companion], [np.nan, 7.0]])},
                      AsReference())
        yield Row(name, "every array empty",
                  {p: np.empty(0) for p in params_of(ARRAYS, name)}, AsReference())
        yield Row(name, "x_obs and y_obs empty", {"x_obs": np.empty(0), "y_obs": np.empty(0)},
                  AllNaN() if name in EVALUATORS else AsReference())


def scalar_rows():
    for name in EVALUATORS:
        for value in (NAN, INF, -INF):
            if "xi" in VALID[name]:
                yield Row(name, f"xi {value}", {"xi": value}, AllNaN())
            else:
                yield Row(name, f"x holding {value}", {"x": np.full(3, value)}, AllNaN())
            yield Row(name, f"bw {value}", {"bw": value}, AllNaN())
        for value in (0.0, -0.0, -BW):
            yield Row(name, f"bw {value}", {"bw": value}, AllNaN())
        yield Row(name, "cutoff -inf", {"cutoff": -INF}, AllNaN())
        yield Row(name, "negative cutoff", {"cutoff": -1.0}, AllNaN())
        for value in (NAN, INF):
            yield Row(name, f"cutoff {value}", {"cutoff": value},
                      AsCall({"use_truncation": False}))
        yield Row(name, "y_obs holding NaN", {"y_obs": np.full(len(Y_OBS), NAN)}, AllNaN())
    for name in ("find_roots_on_grid", "find_extrema_from_grid"):
        for param in params_of(FLOATS, name):
            for value in (NAN, INF, -INF):
                yield Row(name, f"{param} {value}", {param: value}, AsReference())
        samples = "y_grid" if name == "find_roots_on_grid" else "d1_grid"
        yield Row(name, f"{samples} all NaN", {samples: np.full(len(GRID), NAN)},
                  AsReference())
        for value in (-2, -1, 0, 1, 2**31 - 1):
            yield Row(name, f"max_iter {value}", {"max_iter": value}, AsReference())


ROWS = [*refused_rows(), *accepted_array_rows(), *length_rows(), *scalar_rows()]


def snapshot(kwargs):
    return {k: (v.copy(), v.flags.writeable) for k, v in kwargs.items()
            if isinstance(v, np.ndarray)}


@pytest.mark.parametrize("row", ROWS, ids=[f"{r.name}: {r.label}" for r in ROWS])
def test_bad_input(row):
    kwargs = {**VALID[row.name], **row.overrides}
    before = snapshot(kwargs)
    got = native_outcome(row.name, kwargs)
    for k, (copy, writeable) in before.items():
        assert kwargs[k].flags.writeable == writeable, k
        assert copy.tobytes() == kwargs[k].tobytes(), k
    row.expected.check(row.name, kwargs, got)


def test_table_reaches_every_parameter():
    covered = {(r.name, p) for r in ROWS for p in r.overrides}
    assert covered == {(name, p) for name in FUNCTIONS for p in VALID[name]}


def test_reference_agrees_on_the_valid_calls():
    for name in FUNCTIONS:
        outcome = assert_same_outcome(name, VALID[name])
        assert not isinstance(outcome, Raised)
    assert len(reference.find_roots_on_grid(**VALID["find_roots_on_grid"])) > 0
