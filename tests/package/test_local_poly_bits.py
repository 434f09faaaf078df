"""The local-polynomial functions of orvenna._native against the pure-Python
reference of the same operations (reference_local_poly.py), bit for bit, and
against the local-constant functions they must reproduce exactly."""

import math

import numpy as np
import pytest

import _orvenna
from orvenna import _native
from support import reference_local_poly as ref
from support.checks import assert_same_bits

DEGREES = [ref.AUTO, 0, 1, 2, 3, 4]


def design(kind, rng):
    """Small strictly increasing designs: smooth, with a gap and an isolated point,
    and with near-ties one ulp apart."""
    if kind == "smooth":
        x = np.sort(rng.uniform(0.0, 3.0, 25))
    elif kind == "gap":
        x = np.concatenate(
            [np.sort(rng.uniform(0.0, 1.0, 12)), [1.9], np.sort(rng.uniform(4.0, 5.0, 9))]
        )
    else:
        base = np.sort(rng.uniform(0.0, 2.0, 10))
        x = np.sort(np.concatenate([base, np.nextafter(base, np.inf), [2.5, 2.6, 2.61]]))
    y = np.sin(2.0 * x) + 0.2 * rng.standard_normal(x.size)
    return x, y


def weights_of(kind, n, rng):
    if kind == "none":
        return None
    if kind == "ones":
        return np.ones(n)
    w = rng.uniform(0.0, 3.0, n)
    w[::5] = 0.0  # zero weights take no part, but stay in the sums
    return w


@pytest.fixture(params=["smooth", "gap", "near-ties"])
def data(request, rng):
    return design(request.param, rng)


def points(x):
    """Inside, between and beyond the observations."""
    return np.concatenate([np.linspace(x[0] - 0.5, x[-1] + 0.5, 13), x[::4]])


@pytest.mark.parametrize("degree", DEGREES)
@pytest.mark.parametrize("weights", ["none", "random"])
@pytest.mark.parametrize(
    "bw, use_truncation, cutoff",
    [(0.3, True, 5.0), (0.3, False, 5.0), (0.07, True, 2.0), (2.0, True, 5.0)],
)
def test_eval_matches_the_reference(data, degree, weights, bw, use_truncation, cutoff, rng):
    x, y = data
    w = weights_of(weights, x.size, rng)
    at = points(x)
    got = _native.local_poly_eval(at, x, y, w, bw, degree, use_truncation, cutoff)
    assert got.shape == (at.size, ref.columns(degree))
    assert_same_bits(got, ref.local_poly_eval(at, x, y, w, bw, degree, use_truncation, cutoff))


@pytest.mark.parametrize("degree", DEGREES)
@pytest.mark.parametrize("use_truncation", [True, False])
def test_point_matches_the_reference_at_every_order(data, degree, use_truncation, rng):
    x, y = data
    w = weights_of("random", x.size, rng)
    for xi in points(x)[::3]:
        for order in range(ref.columns(degree)):
            got = _native.local_poly_point(xi, x, y, w, 0.25, degree, order, use_truncation, 5.0)
            want = ref.local_poly_point(xi, x, y, w, 0.25, degree, order, use_truncation, 5.0)
            assert_same_bits(got, want)


@pytest.mark.parametrize("degree", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("weights", ["none", "random"])
@pytest.mark.parametrize("bw, use_truncation", [(0.3, True), (0.3, False), (0.05, True)])
def test_leave_one_out_matches_the_reference(data, degree, weights, bw, use_truncation, rng):
    x, y = data
    w = weights_of(weights, x.size, rng)
    held = np.arange(x.size, dtype=np.int64)
    got = _native.local_poly_leave_one_out(x, y, w, held, bw, degree, use_truncation, 5.0)
    want = ref.local_poly_leave_one_out(x, y, w, held, bw, degree, use_truncation, 5.0)
    assert_same_bits(list(got[:2]), list(want[:2]))
    assert got[2:] == (want[2], 1.0)


@pytest.mark.parametrize("factor", [2.0**600, 2.0**-600, 1e200, 1e-200])
def test_leave_one_out_of_any_scale_of_y_is_that_of_y_in_units_of_its_scale(data, factor):
    # Squares of y beyond 2**±512 would leave the doubles: y is divided by a power of
    # two first, exactly, so the criterion keeps its minimiser whatever the scale of y.
    x, y = data
    held = np.arange(x.size, dtype=np.int64)
    plain = _native.local_poly_leave_one_out(x, y, None, held, 0.3, 1, True, 5.0)
    total, weight, undefined, scale = _native.local_poly_leave_one_out(
        x, y * factor, None, held, 0.3, 1, True, 5.0
    )
    assert scale != 1.0 and (weight, undefined) == plain[1:3]
    assert math.isclose(total * (scale / factor) ** 2, plain[0], rel_tol=1e-12)


@pytest.mark.parametrize("kmax", range(9))
@pytest.mark.parametrize("use_truncation", [True, False])
def test_kernel_sums_match_the_reference(data, kmax, use_truncation, rng):
    x, y = data
    c = weights_of("random", x.size, rng) * y  # any sign
    at = points(x)
    got = _native.kernel_sums(at, x, c, 0.2, kmax, use_truncation, 3.0)
    assert got.shape == (at.size, kmax + 1)
    assert_same_bits(got, ref.kernel_sums(at, x, c, 0.2, kmax, use_truncation, 3.0))


@pytest.mark.parametrize("degree", DEGREES)
def test_many_lanes_and_exp_batches_match_the_reference(degree, rng):
    # Windows of hundreds of observations: several exp batches per lane pass,
    # groups of points whose windows differ (masked lanes), a partial last group.
    x = np.sort(rng.uniform(0.0, 10.0, 700))
    y = np.cos(x) + 0.3 * rng.standard_normal(x.size)
    w = rng.uniform(0.5, 2.0, x.size)
    at = np.sort(rng.uniform(-1.0, 11.0, 23))
    got = _native.local_poly_eval(at, x, y, w, 0.4, degree, True, 5.0)
    assert_same_bits(got, ref.local_poly_eval(at, x, y, w, 0.4, degree, True, 5.0))


def test_degree_zero_is_the_local_constant_estimate_bit_for_bit(data, rng):
    # Without weights, and with weights of 1, degree 0 gives _orvenna's bits.
    x, y = data
    at = points(x)
    want = _orvenna.gauss_kde_all_eval(at, x, y, 0.3, True, 5.0)
    for w in (None, np.ones(x.size)):
        assert_same_bits(_native.local_poly_eval(at, x, y, w, 0.3, 0, True, 5.0), want.tolist())
        for order in range(4):
            got = _native.local_poly_point(at[3], x, y, w, 0.3, 0, order, True, 5.0)
            assert_same_bits(got, _orvenna.kde_deriv_scalar(at[3], x, y, 0.3, order, True, 5.0))
    held = np.arange(x.size, dtype=np.int64)
    squared, undefined, scale = _native.leave_one_out(x, y, held, 0.3, True, 5.0)
    assert scale == 1.0
    total, weight, count, _ = _native.local_poly_leave_one_out(x, y, None, held, 0.3, 0, True, 5.0)
    assert_same_bits([total, weight, count], [squared, float(x.size - undefined), undefined])


@pytest.mark.parametrize("degree", [1, 2, 3, 4])
def test_weights_of_one_are_no_weights(data, degree):
    x, y = data
    at = points(x)
    assert_same_bits(
        _native.local_poly_eval(at, x, y, np.ones(x.size), 0.3, degree, False, 5.0),
        _native.local_poly_eval(at, x, y, None, 0.3, degree, False, 5.0).tolist(),
    )


def test_auto_orders_are_those_of_their_own_degrees(data, rng):
    # Order nu of "auto" is order nu of degree nu + 1, bit for bit: the same
    # sums, and the leading rows of one factorisation.
    x, y = data
    w = weights_of("random", x.size, rng)
    at = points(x)
    auto = _native.local_poly_eval(at, x, y, w, 0.3, ref.AUTO, True, 5.0)
    for order in range(4):
        own = _native.local_poly_eval(at, x, y, w, 0.3, order + 1, True, 5.0)
        assert_same_bits(auto[:, order], own[:, order].tolist())
