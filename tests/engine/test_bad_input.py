"""One table of bad and awkward inputs across all five functions.

Each row replaces arguments of a valid call and states the outcome: refused
with nanobind's TypeError, refused with a ValueError naming the short array,
a NaN result, or a result equal to the reference (accepted input). Every row
also checks that no argument array was modified.
"""

import subprocess
import sys
import warnings
from typing import NamedTuple

import numpy as np
import pytest

import _orvenna
from support import reference
from support.array_forms import masked, memory_mapped, numpy_subclass, view_inside
from support.differential import (
    FUNCTIONS,
    LENGTH_RULES,
    Raised,
    as_bits,
    assert_same_outcome,
    misaligned,
    native_outcome,
    read_only,
    short_companion_message,
    strided,
)
from support.dlpack_producer import LyingArray
from support.plain_build import IN_SANITIZER_BUILD

X_OBS = np.linspace(-2.0, 2.0, 9)
Y_OBS = np.sin(2.0 * X_OBS) + 0.1 * X_OBS
GRID = np.linspace(-3.0, 3.0, 13)
BW = 0.6
D1 = _orvenna.gauss_kde_eval(GRID, X_OBS, Y_OBS, BW, 1)

VALID = {
    "gauss_kde_eval": dict(
        x=GRID, x_obs=X_OBS, y_obs=Y_OBS, bw=BW, deriv_order=1, use_truncation=True, cutoff=5.0
    ),
    "gauss_kde_all_eval": dict(
        x=GRID, x_obs=X_OBS, y_obs=Y_OBS, bw=BW, use_truncation=True, cutoff=5.0
    ),
    "kde_deriv_scalar": dict(
        xi=0.3, x_obs=X_OBS, y_obs=Y_OBS, bw=BW, deriv_order=1, use_truncation=True, cutoff=5.0
    ),
    "find_roots_on_grid": dict(
        x=GRID,
        y_grid=D1,
        x_obs=X_OBS,
        y_obs=Y_OBS,
        bw=BW,
        yi=0.0,
        tol=1e-10,
        max_iter=50,
        use_truncation=True,
        cutoff=5.0,
    ),
    "find_extrema_from_grid": dict(
        x=GRID,
        d1_grid=D1,
        x_obs=X_OBS,
        y_obs=Y_OBS,
        bw=BW,
        tol=1e-10,
        max_iter=50,
        use_truncation=True,
        cutoff=5.0,
    ),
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
        ("byte-swapped float64", lambda a: a.astype(">f8")),
        ("byte-swapped float64 view", lambda a: a.astype(">f8")[::2]),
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
        as_float64 = {
            k: np.ascontiguousarray(v, dtype=np.float64) if isinstance(v, np.ndarray) else v
            for k, v in kwargs.items()
        }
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


def accepted_array_rows():
    layouts = [
        ("strided view", strided),
        ("read-only", read_only),
        ("misaligned", misaligned),
        ("reversed view", lambda a: a[::-1]),
        ("float32", lambda a: a.astype(np.float32)),
        ("view inside a longer array", view_inside),
        ("read-only view inside a longer array", lambda a: read_only(view_inside(a))),
        ("memmap", memory_mapped),
        ("masked array", masked),
        ("masked float32", lambda a: masked(a.astype(np.float32))),
        ("strided memmap", lambda a: memory_mapped(np.repeat(a, 2))[::2]),
    ]
    for name in FUNCTIONS:
        for param in params_of(ARRAYS, name):
            for label, make in layouts:
                yield Row(
                    name, f"{param} as {label}", {param: make(VALID[name][param])}, AsReference()
                )
        yield Row(
            name, "x_obs as int64", {"x_obs": np.arange(-4, 5), "y_obs": Y_OBS}, AsReference()
        )
        for label, make in (
            ("read-only", read_only),
            ("misaligned", misaligned),
            ("view inside a longer array", view_inside),
        ):
            yield Row(
                name,
                f"every array {label}",
                {p: make(VALID[name][p]) for p in params_of(ARRAYS, name)},
                AsReference(),
            )


def length_rows():
    for name in FUNCTIONS:
        for companion, counted in LENGTH_RULES[name]:
            n = len(VALID[name][counted])
            for short in (n - 1, 0):
                yield Row(
                    name,
                    f"{companion} with {short} of {n} values",
                    {companion: VALID[name][companion][:short].copy()},
                    RaisesValueError(short_companion_message(companion, short, counted, n)),
                )
            yield Row(
                name,
                f"{companion} longer than {counted}",
                {companion: np.concatenate([VALID[name][companion], [np.nan, 7.0]])},
                AsReference(),
            )
        for label, make in (
            ("empty", lambda a: np.empty(0)),
            ("a view of none", lambda a: a[3:3]),
            ("empty and misaligned", lambda a: misaligned(a[:0])),
        ):
            yield Row(
                name,
                f"every array {label}",
                {p: make(VALID[name][p]) for p in params_of(ARRAYS, name)},
                AsReference(),
            )
        # One element is contiguous whatever the stride.
        yield Row(
            name,
            "x_obs and y_obs one element of a strided view",
            {"x_obs": X_OBS[4::9], "y_obs": Y_OBS[4::9]},
            AsReference(),
        )
        yield Row(
            name,
            "x_obs and y_obs empty",
            {"x_obs": np.empty(0), "y_obs": np.empty(0)},
            AllNaN() if name in EVALUATORS else AsReference(),
        )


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
            yield Row(name, f"cutoff {value}", {"cutoff": value}, AsCall({"use_truncation": False}))
        yield Row(name, "y_obs holding NaN", {"y_obs": np.full(len(Y_OBS), NAN)}, AllNaN())
    for name in ("find_roots_on_grid", "find_extrema_from_grid"):
        for param in params_of(FLOATS, name):
            for value in (NAN, INF, -INF):
                yield Row(name, f"{param} {value}", {param: value}, AsReference())
        samples = "y_grid" if name == "find_roots_on_grid" else "d1_grid"
        yield Row(name, f"{samples} all NaN", {samples: np.full(len(GRID), NAN)}, AsReference())
        for value in (-2, -1, 0, 1, 2**31 - 1):
            yield Row(name, f"max_iter {value}", {"max_iter": value}, AsReference())


ROWS = [*refused_rows(), *accepted_array_rows(), *length_rows(), *scalar_rows()]


def snapshot(kwargs):
    return {
        k: (v.copy(), v.flags.writeable) for k, v in kwargs.items() if isinstance(v, np.ndarray)
    }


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


# Lengths that only a DLPack producer in error reports: a buffer sized from
# them must fail as MemoryError before anything is written or read.
TOO_LONG = 2**62 + 1
LYING_CALLS = {
    "(n, 4) result": lambda: _orvenna.gauss_kde_all_eval(
        LyingArray(TOO_LONG, GRID[:4]), X_OBS, Y_OBS, BW
    ),
    "n result": lambda: _orvenna.gauss_kde_eval(
        LyingArray(TOO_LONG, GRID[:4]), X_OBS, Y_OBS, BW, 0
    ),
    "aligned copy": lambda: _orvenna.kde_deriv_scalar(
        0.3,
        LyingArray(TOO_LONG, misaligned(X_OBS)),
        LyingArray(TOO_LONG, misaligned(Y_OBS)),
        BW,
        0,
        True,
        5.0,
    ),
}


@pytest.mark.parametrize("call", LYING_CALLS.values(), ids=LYING_CALLS.keys())
def test_lengths_beyond_memory_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_negative_length_is_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvenna.kde_deriv_scalar(0.3, LyingArray(-1, X_OBS), Y_OBS, BW, 0, True, 5.0)


def test_honest_producer_is_read_like_an_array():
    got = _orvenna.gauss_kde_eval(GRID, LyingArray(len(X_OBS), X_OBS), Y_OBS, BW, 1)
    assert as_bits(got).tolist() == as_bits(D1).tolist()


@pytest.mark.parametrize(
    "error, expected",
    [(MemoryError, MemoryError), (ValueError, TypeError)],
    ids=["out of memory", "other failure"],
)
def test_failed_conversion_copy(error, expected):
    needs_copy = strided(X_OBS).view(numpy_subclass("Tight", error))
    with pytest.raises(expected):
        _orvenna.kde_deriv_scalar(0.3, needs_copy, Y_OBS, BW, 0, True, 5.0)


OUT_OF_ADDRESS_SPACE = """
import resource, numpy as np, _orvenna
x = np.zeros(2 * 2**24)[::2]  # its float64 copy needs 128 MiB
_orvenna.gauss_kde_eval(x[:2].copy(), x[:2].copy(), x[:2].copy(), 1.0, 0)
with open("/proc/self/statm") as statm:
    in_use = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + 64 * 2**20, resource.RLIM_INFINITY))
try:
    _orvenna.kde_deriv_scalar(0.5, x, x, 1.0, 0, False, 5.0)
except Exception as e:
    print(type(e).__name__)
"""


@pytest.mark.skipif(IN_SANITIZER_BUILD, reason="AddressSanitizer reserves the address space")
def test_strided_argument_under_a_memory_limit_raises_memory_error():
    out = subprocess.run(
        [sys.executable, "-c", OUT_OF_ADDRESS_SPACE], capture_output=True, text=True, timeout=120
    )
    assert out.stdout.strip() == "MemoryError", out.stderr
