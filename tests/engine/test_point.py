"""kde_deriv_scalar: the point evaluator, bit for bit against the reference."""

import math

import numpy as np
import pytest

import _orvenna
from support import reference as ref
from support.checks import assert_same_bits, noisy_signal
from support.differential import NAN_BITS

ORDERS = [0, 1, 2, 3]


def scalar(xi, x_obs, y_obs, bw, order, trunc=True, cutoff=5.0):
    return _orvenna.kde_deriv_scalar(xi, x_obs, y_obs, bw, order, trunc, cutoff)


def expected(xi, x_obs, y_obs, bw, order, trunc=True, cutoff=5.0):
    return ref.kde_deriv_scalar(xi, x_obs, y_obs, bw, order, trunc, cutoff)


def random_datasets():
    rng = np.random.default_rng(1234)
    sorted_x, sorted_y = noisy_signal(rng, 300)
    dup_x = np.sort(np.round(rng.uniform(0, 5, 200), 1))
    unsorted_x = rng.uniform(-3, 3, 120)
    nan_x = sorted_x.copy()
    nan_x[[5, 80, 150]] = np.nan
    inf_x = sorted_x.copy()
    inf_x[0], inf_x[-1] = -np.inf, np.inf
    nan_y = sorted_y.copy()
    nan_y[100] = np.nan
    # Observations so far apart that the kernel sums are subnormal or zero.
    far_x = np.array([0.0, 60.0, 75.0])
    return {
        "sorted": (sorted_x, sorted_y, 0.35),
        "duplicates": (dup_x, rng.standard_normal(200), 0.2),
        "unsorted": (unsorted_x, rng.standard_normal(120), 0.5),
        "nan-abscissae": (nan_x, sorted_y, 0.35),
        "inf-abscissae": (inf_x, sorted_y, 0.35),
        "nan-value": (sorted_x, nan_y, 0.35),
        "tiny-bw": (sorted_x, sorted_y, 1e-3),
        "huge-bw": (sorted_x, sorted_y, 1e6),
        "subnormal-sums": (far_x, np.array([1.0, 2.0, 3.0]), 1.0),
        "single": (np.array([0.7]), np.array([4.0]), 0.3),
    }


DATASETS = random_datasets()
PROBES = [-1.0, 0.0, 0.123456789, 1.5, 2.75, 4.999, 7.3, 9.9, 30.0, 37.5, 67.5, math.nan, math.inf]


@pytest.mark.parametrize("name", list(DATASETS))
@pytest.mark.parametrize("trunc, cutoff", [(True, 5.0), (False, 5.0), (True, 1.5), (True, 0.0)])
def test_matches_reference_bit_for_bit(name, trunc, cutoff):
    x_obs, y_obs, bw = DATASETS[name]
    for xi in PROBES:
        for order in ORDERS:
            got = scalar(xi, x_obs, y_obs, bw, order, trunc, cutoff)
            assert_same_bits(got, expected(xi, x_obs, y_obs, bw, order, trunc, cutoff))


def test_fused_or_reordered_arithmetic_would_show():
    """Sums of many terms with mixed signs: any regrouping changes the last bits.

    Evaluating the same formulas with a fused multiply-add for K2 or with the
    sums in reverse order gives different bits for some of these points, so
    the bit-for-bit comparison really pins the grouping down.
    """
    rng = np.random.default_rng(99)
    x_obs, y_obs = noisy_signal(rng, 500, noise=1.0)
    probes = rng.uniform(0, 10, 40)
    reversed_differs = False
    for xi in probes:
        for order in ORDERS:
            assert_same_bits(
                scalar(xi, x_obs, y_obs, 0.8, order, False),
                expected(xi, x_obs, y_obs, 0.8, order, False),
            )
        forward = ref.accumulate_moments(x_obs, y_obs, 0, len(x_obs) - 1, xi, 0.8)
        backward = ref.accumulate_moments(x_obs[::-1], y_obs[::-1], 0, len(x_obs) - 1, xi, 0.8)
        reversed_differs |= not ref.same_bits(
            ref.regression_derivative(2, forward), ref.regression_derivative(2, backward)
        )
    assert reversed_differs


def test_known_value():
    assert scalar(0.5, np.array([0.0, 1.0]), np.array([1.0, 3.0]), 1.0, 0) == 2.0


@pytest.mark.parametrize("order", [4, 100, -1, -2147483648, 2147483647])
def test_orders_outside_zero_to_three_give_the_third_derivative(order):
    x_obs, y_obs, bw = DATASETS["sorted"]
    assert_same_bits(scalar(3.3, x_obs, y_obs, bw, order), scalar(3.3, x_obs, y_obs, bw, 3))


@pytest.mark.parametrize(
    "xi, x_obs, bw, trunc, cutoff",
    [
        (0.0, [], 1.0, True, 5.0),
        (0.0, [], 1.0, False, 5.0),
        (0.5, [0.0, 1.0], 0.0, False, 5.0),
        (0.5, [0.0, 1.0], -0.0, False, 5.0),
        (0.5, [0.0, 1.0], -1.0, False, 5.0),
        (0.5, [0.0, 1.0], -1.0, True, -5.0),
        (0.5, [0.0, 1.0], 1.0, True, -0.5),
        (20.0, [0.0, 1.0], 1.0, True, 5.0),
        (50.0, [0.0, 1.0], 1.0, False, 5.0),
        (0.5, [0.0, 1.0], math.nan, False, 5.0),
        (math.nan, [0.0, 1.0], 1.0, False, 5.0),
        (0.5, [0.0, 1.0], 1.0, True, 0.0),
    ],
    ids=[
        "empty-trunc",
        "empty-full",
        "bw-zero",
        "bw-negzero",
        "bw-negative",
        "bw-neg-trunc",
        "negative-cutoff",
        "far-truncated",
        "far-underflow",
        "bw-nan",
        "xi-nan",
        "cutoff-zero-miss",
    ],
)
def test_undefined_points_are_nan(xi, x_obs, bw, trunc, cutoff):
    x_obs = np.array(x_obs, dtype=float)
    y_obs = np.ones_like(x_obs)
    for order in ORDERS:
        got = scalar(xi, x_obs, y_obs, bw, order, trunc, cutoff)
        assert type(got) is float and math.isnan(got)
        assert_same_bits(got, expected(xi, x_obs, y_obs, bw, order, trunc, cutoff))


def test_explicit_nan_is_the_default_quiet_nan():
    got = scalar(0.0, np.array([]), np.array([]), 1.0, 0)
    assert ref.bits(got) == NAN_BITS


def test_far_point_without_truncation_is_still_finite_for_order_0():
    x_obs, y_obs = np.array([0.0, 1.0]), np.array([1.0, 3.0])
    assert math.isnan(scalar(20.0, x_obs, y_obs, 1.0, 0, True))
    assert math.isfinite(scalar(20.0, x_obs, y_obs, 1.0, 0, False))


def window_value(x_obs, y_obs, lo, hi, xi, bw, order=0):
    return ref.regression_derivative(order, ref.accumulate_moments(x_obs, y_obs, lo, hi, xi, bw))


@pytest.mark.parametrize(
    "x_obs, xi, bw, cutoff, lo, hi",
    [
        ([0.0, 1.0, 2.0, 3.0, 4.0], 2.0, 1.0, 1.0, 1, 3),
        ([0.0, 1.0, 1.0, 3.0, 3.0, 4.0], 2.0, 1.0, 1.0, 1, 4),
        ([0.0, 10.0, 1.0], 0.5, 1.0, 1.0, 0, 0),
        ([0.0, 1.0, 2.0, 2.0, 3.0], 2.0, 1.0, 0.0, 2, 3),
        ([0.0, 1.0, 2.0, 3.0], 1.5, 1.0, math.nan, 0, 3),
        ([0.0, 1.0, 2.0, 3.0], 1.5, 1.0, math.inf, 0, 3),
        ([5.0, 1.0, 3.0, math.nan, 2.0], 2.5, 1.0, 1.5, 0, 4),
    ],
    ids=[
        "inclusive-bounds",
        "ties-at-bounds",
        "unsorted-probing",
        "cutoff-zero",
        "nan-cutoff",
        "inf-cutoff",
        "nan-inside",
    ],
)
def test_truncation_window(x_obs, xi, bw, cutoff, lo, hi):
    x_obs = np.array(x_obs)
    y_obs = np.arange(1.0, len(x_obs) + 1.0) ** 2
    assert ref.find_window(x_obs, xi, cutoff * bw) == (lo, hi)
    for order in ORDERS:
        assert_same_bits(
            scalar(xi, x_obs, y_obs, bw, order, True, cutoff),
            window_value(x_obs, y_obs, lo, hi, xi, bw, order),
        )


def test_unsorted_window_takes_the_first_observation_alone():
    got = scalar(0.5, np.array([0.0, 10.0, 1.0]), np.array([7.0, 1.0, 2.0]), 1.0, 0, True, 1.0)
    assert got == pytest.approx(7.0, rel=1e-15)


def test_short_values_are_refused_and_surplus_ignored():
    x_obs = np.array([0.0, 1.0, 2.0, 3.0, 4.0])
    with pytest.raises(ValueError) as err:
        scalar(1.0, x_obs, np.ones(3), 1.0, 0)
    assert str(err.value) == "y_obs has 3 values but x_obs has 5; y_obs must hold at least as many"
    y = np.arange(5.0)
    longer = np.concatenate([y, [np.nan, 1e300]])
    for order in ORDERS:
        assert_same_bits(scalar(1.3, x_obs, longer, 0.7, order), scalar(1.3, x_obs, y, 0.7, order))


def test_inputs_are_never_modified():
    x_obs, y_obs, bw = DATASETS["nan-abscissae"]
    x_obs.flags.writeable = y_obs.flags.writeable = False
    before = (x_obs.tobytes(), y_obs.tobytes())
    for xi in PROBES:
        scalar(xi, x_obs, y_obs, bw, 2)
    assert (x_obs.tobytes(), y_obs.tobytes()) == before
