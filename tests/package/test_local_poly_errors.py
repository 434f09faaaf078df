"""Bad arguments to the local-polynomial functions: a ValueError (IndexError for a
held-out index) naming the argument, and NaN, not an error, at undefined points."""

import math

import numpy as np
import pytest

from orvenna import _native

X = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 2.5])
Y = np.array([1.0, 2.0, 0.0, 1.0, 3.0, 2.0])
HELD = np.arange(X.size, dtype=np.int64)


CALLS = {
    "eval": lambda w, bw, degree, cutoff: _native.local_poly_eval(
        X, X, Y, w, bw, degree, True, cutoff
    ),
    "point": lambda w, bw, degree, cutoff: _native.local_poly_point(
        1.0, X, Y, w, bw, degree, 0, True, cutoff
    ),
    "leave_one_out": lambda w, bw, degree, cutoff: _native.local_poly_leave_one_out(
        X, Y, w, HELD, bw, max(degree, 0), True, cutoff
    ),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize(
    "weights, message",
    [
        (np.ones(5), r"weights has 5 values but x_obs has 6"),
        (
            np.array([1.0, 1.0, -0.5, 1.0, 1.0, 1.0]),
            r"weights\[2\] = -0.5 is not a finite non-negative",
        ),
        (np.array([1.0, np.nan, 1.0, 1.0, 1.0, 1.0]), r"weights\[1\] = nan is not"),
        (np.array([1.0, 1.0, 1.0, 1.0, 1.0, np.inf]), r"weights\[5\] = inf is not"),
    ],
)
def test_bad_weights_are_refused_by_name(call, weights, message):
    with pytest.raises(ValueError, match=message):
        CALLS[call](weights, 0.5, 1, 5.0)


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize(
    "bw, cutoff, message",
    [
        (0.0, 5.0, r"bw must be a positive finite bandwidth, not 0"),
        (-1.0, 5.0, r"bw must be .* not -1"),
        (math.inf, 5.0, r"bw must be .* not inf"),
        (math.nan, 5.0, r"bw must be .* not nan"),
        (0.5, 0.0, r"cutoff must be positive, not 0"),
        (0.5, math.nan, r"cutoff must be positive, not nan"),
    ],
)
def test_bad_bandwidths_and_cutoffs_are_refused_by_name(call, bw, cutoff, message):
    with pytest.raises(ValueError, match=message):
        CALLS[call](None, bw, 1, cutoff)


def test_lengths_are_checked():
    with pytest.raises(ValueError, match=r"y_obs has 5 values but x_obs has 6"):
        _native.local_poly_eval(X, X, Y[:5], None, 0.5, 1, True, 5.0)
    with pytest.raises(ValueError, match=r"y_obs has 5 values but x_obs has 6"):
        _native.local_poly_point(1.0, X, Y[:5], None, 0.5, 1, 0, True, 5.0)
    with pytest.raises(ValueError, match=r"y_obs has 7 values but x_obs has 6"):
        _native.local_poly_leave_one_out(X, np.append(Y, 1.0), None, HELD, 0.5, 1, True, 5.0)
    with pytest.raises(ValueError, match=r"c has 5 values but x_obs has 6"):
        _native.kernel_sums(X, X, Y[:5], 0.5, 2, True, 5.0)


@pytest.mark.parametrize("degree", [-2, 5, 100])
def test_degrees_out_of_range_are_refused(degree):
    with pytest.raises(
        ValueError, match=rf"degree must be -1 \(auto\), 0, 1, 2, 3 or 4, not {degree}"
    ):
        _native.local_poly_eval(X, X, Y, None, 0.5, degree, True, 5.0)
    with pytest.raises(ValueError, match=r"degree must be"):
        _native.local_poly_point(1.0, X, Y, None, 0.5, degree, 0, True, 5.0)


def test_leave_one_out_takes_an_order_zero_degree_only():
    with pytest.raises(ValueError, match=r"degree must be 0, 1, 2, 3 or 4, not -1"):
        _native.local_poly_leave_one_out(X, Y, None, HELD, 0.5, -1, True, 5.0)


@pytest.mark.parametrize(
    "degree, order, top", [(1, 2, 1), (3, 4, 3), (4, 5, 4), (0, 4, 3), (-1, 4, 3), (2, -1, 2)]
)
def test_orders_beyond_the_degree_are_refused(degree, order, top):
    with pytest.raises(ValueError, match=rf"order must be between 0 and {top} for degree {degree}"):
        _native.local_poly_point(1.0, X, Y, None, 0.5, degree, order, True, 5.0)


@pytest.mark.parametrize("kmax", [-1, 9])
def test_kernel_sum_powers_out_of_range_are_refused(kmax):
    with pytest.raises(ValueError, match=rf"kmax must be between 0 and 8, not {kmax}"):
        _native.kernel_sums(X, X, Y, 0.5, kmax, True, 5.0)


@pytest.mark.parametrize("index, position", [(6, 1), (-1, 1)])
def test_held_out_indices_are_checked(index, position):
    held = np.array([0, index], dtype=np.int64)
    with pytest.raises(
        IndexError, match=rf"held_out\[{position}\] = {index} is not an observation"
    ):
        _native.local_poly_leave_one_out(X, Y, None, held, 0.5, 1, True, 5.0)


def test_undefined_points_are_nan_not_errors():
    # At bw = 0.09 the windows (0.45 wide on each side) hold nothing at 10, one
    # observation at 0 and two at 0.25: NaN in every order that lacks them.
    at = np.array([10.0, 0.0, 0.25])
    x = np.array([0.0, 0.5, 5.0])
    y = np.array([1.0, 2.0, 3.0])
    rows = _native.local_poly_eval(at, x, y, None, 0.09, -1, True, 5.0)
    assert np.isnan(rows[:2]).all()  # no line through one point, nor none
    assert np.isfinite(rows[2, :1]).all() and np.isnan(rows[2, 1:]).all()  # a line, no parabola
    assert math.isnan(_native.local_poly_point(0.25, x, y, None, 0.09, 2, 1, True, 5.0))
    loo = _native.local_poly_leave_one_out(x, y, None, np.arange(3), 0.09, 1, True, 5.0)
    assert loo == (0.0, 0.0, 3, 1.0)


def test_empty_inputs_give_empty_or_undefined_results():
    empty = np.array([])
    assert _native.local_poly_eval(empty, X, Y, None, 0.5, -1, True, 5.0).shape == (0, 4)
    assert np.isnan(_native.local_poly_eval(X, empty, empty, None, 0.5, 2, True, 5.0)).all()
    assert (_native.kernel_sums(X, empty, empty, 0.5, 3, True, 5.0) == 0.0).all()
    held = np.array([], dtype=np.int64)
    assert _native.local_poly_leave_one_out(X, Y, None, held, 0.5, 1, True, 5.0) == (
        0.0,
        0.0,
        0,
        1.0,
    )
