"""The orvenna package's smoother: its inputs, its evaluations and its handling of ties."""

import math

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import _orvenna
import orvenna
from support.checks import assert_same_bits, noisy_signal


@pytest.fixture
def signal(rng):
    x, y = noisy_signal(rng, 200)
    order = rng.permutation(x.size)  # unsorted on purpose
    return x[order], y[order]


def module_values(x_sorted, y_sorted, at, bw, order=0):
    return _orvenna.gauss_kde_eval(at, x_sorted, y_sorted, bw, order, True, 5.0)


# Every array-like that a user might hold, as a function of the float64 data.
ARRAY_LIKES = {
    "list": lambda a: a.tolist(),
    "tuple": lambda a: tuple(a.tolist()),
    "series": lambda a: pd.Series(a),
    "nullable-series": lambda a: pd.Series(a, dtype="Float64"),
    "dataarray": lambda a: xr.DataArray(a, dims="t"),
    "big-endian": lambda a: a.astype(">f8"),
    "strided": lambda a: np.repeat(a, 2)[::2],
    "masked-nothing": lambda a: np.ma.masked_array(a),
}


@pytest.mark.parametrize("kind", sorted(ARRAY_LIKES))
def test_array_likes_give_the_bits_of_float64_arrays(signal, kind):
    x, y = signal
    expected = orvenna.KernelSmoother(x, y, 0.3)
    convert = ARRAY_LIKES[kind]
    got = orvenna.KernelSmoother(convert(x), convert(y), 0.3)
    at = np.linspace(0.0, 10.0, 7)
    assert_same_bits(got(at), expected(at).tolist())


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.int16, np.uint8])
def test_other_real_dtypes_are_converted(dtype):
    x = np.arange(20).astype(dtype)
    y = (np.arange(20) % 5).astype(dtype)
    got = orvenna.KernelSmoother(x, y, 1.5)
    at = np.array([3.5, 10.0])
    expected = module_values(x.astype(np.float64), y.astype(np.float64), at, 1.5)
    assert_same_bits(got(at), np.asarray(expected).tolist())


def test_observations_are_sorted_once_and_match_the_module_on_sorted_data(signal):
    x, y = signal
    smoother = orvenna.KernelSmoother(x, y, 0.25)
    order = np.argsort(x)
    assert np.array_equal(smoother.x, x[order]) and np.array_equal(smoother.y, y[order])
    at = np.linspace(-1.0, 11.0, 25)
    for k in range(4):
        expected = module_values(x[order], y[order], at, 0.25, k)
        assert_same_bits(smoother.derivative(at, k), np.asarray(expected).tolist())
    rows = _orvenna.gauss_kde_all_eval(at, x[order], y[order], 0.25)
    assert_same_bits(smoother.derivatives(at), np.asarray(rows).tolist())


def test_results_keep_the_shape_of_the_points(signal):
    smoother = orvenna.KernelSmoother(*signal, 0.3)
    assert isinstance(smoother(4.0), float)
    assert smoother(np.zeros((2, 3))).shape == (2, 3)
    assert smoother.derivatives([1.0, 2.0]).shape == (2, 4)
    assert smoother.derivatives(1.0).shape == (4,)


def with_nan(a, i):
    a = np.array(a, dtype=np.float64)
    a[i] = np.nan
    return a


@pytest.mark.parametrize(
    "x, y, kwargs, message",
    [
        ([1.0, 2.0, 3.0], [1.0, 2.0], {}, "x has 3 values but y has 2"),
        (with_nan([1, 2, 3, 4], 2), [1, 2, 3, 4], {}, "x[2] is missing"),
        (
            [1, 2, 3, 4],
            np.ma.masked_array([1.0, 2, 3, 4], mask=[0, 1, 0, 0]),
            {},
            "y[1] is missing",
        ),
        ([1, 2, 3, 4], [1, 2, math.inf, 4], {"nan_policy": "omit"}, "y[2] is inf"),
        ([[1, 2], [3, 4]], [1, 2, 3, 4], {}, "x must be one-dimensional, got shape (2, 2)"),
        ([1, 2, 3], [1, 2, 3], {"nan_policy": "propagate"}, "nan_policy must be one of"),
        ([np.nan], [1.0], {"nan_policy": "omit"}, "no complete observations"),
        ([1, 2, 3], [1, 2, 3], {"bandwidth": "silverman"}, "bandwidth must be one of"),
        ([1, 2, 3], [1, 2, 3], {"bandwidth": -1.0}, "bandwidth must be positive and finite"),
        ([1, 2, 3], [1, 2, 3], {"bandwidth": math.nan}, "bandwidth must be positive and finite"),
        ([1, 2, 3], [1, 2, 3], {"bandwidth": 1.0, "cutoff": 0.0}, "cutoff must be positive"),
        ([2.0, 2.0, 2.0], [1, 2, 3], {"bandwidth": "cv"}, "at least two distinct x values"),
        ([-1e308, 0.0, 1e308], [1, 2, 3], {"bandwidth": 1.0}, "more than the largest double"),
        # Spacings whose data-driven bandwidths would leave the usable range; the first
        # once raised ZeroDivisionError.
        ([0.0, 5e-324, 0.0], [1, 2, 3], {"bandwidth": "cv"}, "x spans 9.88e-324; a data-driven"),
        ([0.0, 1e-100, 3e-100], [1, 2, 3], {"bandwidth": "normal_reference"}, "x spans 3e-100"),
        ([0.0, 1e160, 3e160], [1, 2, 3], {"bandwidth": "cv"}, "x spans 3e+160"),
        ([-8e307, 0.0, 8e307], [1, 2, 3], {"bandwidth": "cv"}, "x spans 1.6e+308"),
        ([1, 2, 3], [1, 2, 3], {"bandwidth": 1e-320}, "bandwidth must lie within 2**-150"),
        ([1, 2, 3], [1, 2, 3], {"bandwidth": 1e200}, "bandwidth must lie within 2**-150"),
    ],
    ids=[
        "lengths",
        "nan-x",
        "masked-y",
        "inf-y-omit",
        "2-d",
        "bad-policy",
        "nothing-left",
        "bad-rule",
        "negative-bw",
        "nan-bw",
        "zero-cutoff",
        "no-x-range",
        "x-span-overflow",
        "subnormal-span",
        "tiny-span",
        "huge-span",
        "span-near-the-largest-double",
        "subnormal-bw",
        "huge-bw",
    ],
)
def test_bad_observations_and_settings_raise_value_error_naming_them(x, y, kwargs, message):
    with pytest.raises(ValueError) as caught:
        orvenna.KernelSmoother(x, y, **{"bandwidth": 1.0, **kwargs})
    assert message in str(caught.value)


@pytest.mark.parametrize("k", [-147, 153])
def test_within_the_usable_bandwidths_x_may_have_any_scale(signal, k):
    # At both ends of the range the curve and its derivatives are those of unscaled x,
    # scaled, bit for bit: the range is where none of their formulas leaves the doubles.
    x, y = signal
    at = np.linspace(0.0, 10.0, 30)
    want = orvenna.KernelSmoother(x, y, 0.125).derivatives(at)
    scaled = orvenna.KernelSmoother(np.ldexp(x, k), y, math.ldexp(0.125, k))
    got = scaled.derivatives(np.ldexp(at, k)) * np.ldexp(1.0, k * np.arange(4))
    assert_same_bits(got, want)


def test_a_given_bandwidth_takes_any_spacing_and_span(rng):
    # Only the bandwidth need be usable: all x at 0 (ties spread over subnormals), or x
    # spanning nearly the whole double range, where the default grid once overflowed.
    assert orvenna.KernelSmoother([0.0, 0.0, 0.0], [1.0, 2.0, 6.0], 1.0)(0.0) == 3.0
    wide = orvenna.KernelSmoother([-8e307, 0.0, 8e307], [1.0, 2.0, 3.0], 1.0)
    grid = wide.grid()
    assert grid.size == 1_000_000 and np.all(np.diff(grid) > 0)
    with pytest.raises(ValueError, match="undefined at nearly every grid point"):
        wide.extrema()
    with pytest.raises(ValueError, match="grid must have at most 576460752303423488 points"):
        wide.grid(2**63 - 1)


@pytest.mark.parametrize(
    "x, y, message",
    [
        (["a", "b"], [1, 2], "x must hold real numbers"),
        ([1j, 2j], [1, 2], "x must hold real numbers"),
    ],
)
def test_non_numbers_raise_type_error(x, y, message):
    with pytest.raises(TypeError, match=message):
        orvenna.KernelSmoother(x, y, 1.0)


def test_omit_drops_incomplete_pairs_masked_ones_included(signal):
    x, y = signal
    xm = np.ma.masked_array(x, mask=np.arange(x.size) % 7 == 0)
    y_nan = with_nan(y, [3, 4])
    got = orvenna.KernelSmoother(xm, y_nan, 0.3, nan_policy="omit")
    keep = (np.arange(x.size) % 7 != 0) & ~np.isnan(y_nan)
    expected = orvenna.KernelSmoother(x[keep], y[keep], 0.3)
    assert got.n_omitted == x.size - keep.sum()
    at = np.linspace(0.0, 10.0, 9)
    assert_same_bits(got(at), expected(at).tolist())


# Ties -----------------------------------------------------------------------------------


def tied_signal(seed):
    """Sorted x on a coarse lattice (many repeated values) and a noisy sine."""
    rng = np.random.default_rng(seed)
    x = np.sort(np.round(rng.uniform(0.0, 10.0, 80) * 4.0) / 4.0)
    return x, np.sin(x) + 0.3 * rng.standard_normal(x.size)


def test_ties_are_separated_by_the_smallest_steps_that_make_x_strictly_increasing():
    up = np.nextafter
    one_up = up(1.0, 2.0)
    x = np.array([0.0, 1.0, 1.0, 1.0, one_up, 3.0, -0.0, -0.0])
    smoother = orvenna.KernelSmoother(x, np.arange(8.0), 1.0)
    # -0.0 equals 0.0; the stable sort keeps the given order of equal values.
    assert smoother.y.tolist() == [0.0, 6.0, 7.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert smoother.x.tolist() == [
        0.0,
        5e-324,
        1e-323,
        1.0,
        one_up,
        up(one_up, 2.0),
        up(up(one_up, 2.0), 2.0),
        3.0,
    ]
    assert smoother.n_moved == 5


def test_the_module_alone_fails_on_tied_data_where_the_smoother_does_not():
    # The grid evaluator drops truncation on data with repeats while the search
    # keeps its window: the search sees slopes that the samples do not claim.
    x, y = tied_signal(1)
    grid = np.linspace(x[0], x[-1], 40)
    d1 = _orvenna.gauss_kde_eval(grid, x, y, 0.3, 1, True, 1.0)
    with pytest.raises(RuntimeError, match="sign-changing"):
        _orvenna.find_extrema_from_grid(grid, d1, x, y, 0.3, 1e-9, 100, True, 1.0)
    found = orvenna.KernelSmoother(x, y, 0.3, cutoff=1.0).extrema(grid)
    assert len(found.maxima) >= 1 and len(found.minima) >= 1


@pytest.mark.parametrize("seed", range(40))
def test_a_search_on_tied_data_fails_only_where_the_untied_data_fail(seed):
    x, y = tied_signal(seed)
    jitter = np.random.default_rng(seed).uniform(-1e-3, 1e-3, x.size)

    def outcome(xs):
        try:
            return len(orvenna.KernelSmoother(xs, y, 0.3, cutoff=1.0).extrema(40))
        except RuntimeError as err:
            return str(err)

    tied, untied = outcome(x), outcome(x + jitter)
    assert isinstance(tied, int) or not isinstance(untied, int), (tied, untied)


def test_grid_and_point_evaluations_agree_on_tied_data():
    x, y = tied_signal(3)
    smoother = orvenna.KernelSmoother(x, y, 0.3, cutoff=1.0)
    at = np.linspace(0.0, 10.0, 31)
    point = [_orvenna.kde_deriv_scalar(t, smoother.x, smoother.y, 0.3, 1, True, 1.0) for t in at]
    assert_same_bits(smoother.derivative(at, 1), point)
