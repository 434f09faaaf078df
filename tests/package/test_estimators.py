"""The smoother's estimators: the degree and the observation weights, through every method.

The native functions themselves are checked against references and a least-squares
solve elsewhere (test_local_poly_bits.py, test_local_poly_lstsq.py); here the smoother
must hand them its sorted observations, weights and settings, and follow the estimator
it was given in every result.
"""

import math

import numpy as np
import pytest

import orvenna
from orvenna import _engine, _native
from orvenna._bandwidth import Criterion, held_out_points
from orvenna._data import prepare
from support.checks import assert_same_bits, noisy_signal

BW = 0.4
AT = np.linspace(-0.5, 10.5, 23)


@pytest.fixture
def shuffled(rng):
    """Observations in no order, with weights (some zero) that must follow them."""
    x, y = noisy_signal(rng, 300)
    order = rng.permutation(x.size)
    weights = rng.uniform(0.0, 3.0, x.size)
    weights[::11] = 0.0
    return x[order], y[order], weights[order]


def native_degree(degree):
    return _engine.AUTO_DEGREE if degree is None else degree


ESTIMATORS = [(d, w) for d in (None, 0, 1, 2, 3) for w in (False, True)]


@pytest.mark.parametrize("degree, weighted", ESTIMATORS)
def test_evaluations_are_the_native_calls_on_the_sorted_observations(shuffled, degree, weighted):
    x, y, w = shuffled
    smoother = orvenna.KernelSmoother(x, y, BW, degree=degree, weights=w if weighted else None)
    order = np.argsort(x, kind="stable")
    xs, ys, ws = x[order], y[order], w[order] if weighted else None
    assert np.array_equal(smoother.x, xs) and (not weighted or np.array_equal(smoother.weights, ws))
    rows = _native.local_poly_eval(AT, xs, ys, ws, BW, native_degree(degree), True, 5.0)
    columns = 4 if degree in (None, 0) else degree + 1
    assert rows.shape == (AT.size, columns)
    assert_same_bits(smoother.derivatives(AT), rows)
    assert smoother.derivatives(AT.reshape(23, 1)).shape == (23, 1, columns)
    for order in range(columns):
        assert_same_bits(smoother.derivative(AT, order), rows[:, order])
        nd = native_degree(degree)
        point = _native.local_poly_point(5.0, xs, ys, ws, BW, nd, order, True, 5.0)
        assert_same_bits(smoother.derivative(5.0, order), point)


@pytest.mark.parametrize("degree", [1, 2])
def test_an_order_above_the_degree_is_refused_naming_both(shuffled, degree):
    x, y, _ = shuffled
    smoother = orvenna.KernelSmoother(x, y, BW, degree=degree)
    with pytest.raises(ValueError, match=rf"order {degree + 1} is above the degree {degree}"):
        smoother.derivative(AT, degree + 1)
    assert smoother.degree == degree and f"degree={degree}" in repr(smoother)
    assert orvenna.KernelSmoother(x, y, BW).degree is None


@pytest.mark.parametrize("degree", [None, 1, 2, 3])
def test_searches_are_the_native_searches_of_the_estimator(shuffled, degree):
    x, y, w = shuffled
    smoother = orvenna.KernelSmoother(x, y, BW, degree=degree, weights=w)
    grid = smoother.grid()
    xs, ys, ws = smoother.x, smoother.y, smoother.weights
    nd = native_degree(degree)
    slope = _native.local_poly_eval(grid, xs, ys, ws, BW, 2 if degree is None else nd, True, 5.0)
    slope = np.ascontiguousarray(slope[:, 1])
    found = _native.local_poly_extrema(grid, slope, xs, ys, ws, BW, nd, 1e-9, 100, True, 5.0)
    table = smoother.extrema()
    assert_same_bits(table.minima, _engine.without_placeholder(found["local_min"]))
    assert_same_bits(table.maxima, _engine.without_placeholder(found["local_max"]))
    assert len(table) >= 3
    roots = _native.local_poly_roots(grid, slope, xs, ys, ws, BW, nd, 0.1, 1e-9, 100, True, 5.0)
    assert_same_bits(smoother.crossings(0.1), roots)
    # The table's curvature is what classified each point: m'', or degree 1's slope change.
    curvature = (
        _engine.slope_changes(table.position, xs, ys, smoother.settings)
        if degree == 1
        else smoother.derivative(table.position, 2)
    )
    assert_same_bits(table.curvature, curvature)
    assert np.all((table.curvature < 0) == (table.kind == "maximum"))


def test_weights_of_one_are_no_weights(shuffled):
    # Through _orvenna without weights and the package's module with them: the same bits,
    # the bandwidth search included.
    x, y, _ = shuffled
    for degree in (0, None):
        plain = orvenna.KernelSmoother(x, y, degree=degree)
        ones = orvenna.KernelSmoother(x, y, degree=degree, weights=np.ones(x.size))
        assert ones.bandwidth == plain.bandwidth
        assert_same_bits(ones.cv_curve[1], plain.cv_curve[1])
        assert_same_bits(ones.derivatives(AT), plain.derivatives(AT))
        assert ones.extrema().rows() == plain.extrema().rows()


@pytest.mark.parametrize("degree", [0, None, 2])
def test_a_weight_of_zero_leaves_the_observation_out(shuffled, degree):
    x, y, w = shuffled
    kept = w > 0.0
    weighted = orvenna.KernelSmoother(x, y, BW, degree=degree, weights=w)
    without = orvenna.KernelSmoother(x[kept], y[kept], BW, degree=degree, weights=w[kept])
    assert_same_bits(weighted.derivatives(AT), without.derivatives(AT))
    # The criterion holds out only weighted observations, and sums the same terms.
    scores = []
    for obs in (prepare(x, y, "raise", w), prepare(x[kept], y[kept], "raise", w[kept])):
        settings = weighted.settings.weighted(obs.weights)
        held = held_out_points(obs, settings, BW, math.inf)
        assert held.size == kept.sum()
        scores.append([Criterion(obs, held, settings, None)(h) for h in (0.2, 0.4, 0.8)])
    assert_same_bits(scores[0], scores[1])


def test_integer_weights_count_as_repeated_observations(rng):
    x = np.sort(rng.uniform(0.0, 10.0, 200)) + 1e-3 * np.arange(200)  # well apart
    y = np.sin(x) + 0.3 * rng.standard_normal(x.size)
    counts = rng.integers(1, 4, x.size)
    for degree in (0, None, 3):
        weighted = orvenna.KernelSmoother(x, y, BW, degree=degree, weights=counts.astype(float))
        # Each copy moved up by a few units in the last place: the same curve, rounded.
        xs, ys = np.repeat(x, counts), np.repeat(y, counts)
        repeated = orvenna.KernelSmoother(xs, ys, BW, degree=degree)
        got, want = weighted.derivatives(AT[1:-1]), repeated.derivatives(AT[1:-1])
        scale = np.max(np.abs(want), axis=0)
        assert np.max(np.abs(got - want) / scale) < 1e-9, degree


def test_nan_weights_follow_the_nan_policy(shuffled):
    x, y, w = shuffled
    w = w.copy()
    w[7] = math.nan
    with pytest.raises(ValueError, match=r"weights\[7\] is missing"):
        orvenna.KernelSmoother(x, y, BW, weights=w)
    omitted = orvenna.KernelSmoother(x, y, BW, weights=w, nan_policy="omit")
    keep = np.arange(x.size) != 7
    want = orvenna.KernelSmoother(x[keep], y[keep], BW, weights=w[keep])
    assert omitted.n_omitted == 1
    assert_same_bits(omitted.derivatives(AT), want.derivatives(AT))


def test_local_linear_is_exact_for_a_line_where_nadaraya_watson_is_biased():
    # At the ends of a line the kernel-weighted mean is pulled inwards; a local line is not.
    x = np.linspace(0.0, 1.0, 101)
    y = 2.0 * x + 1.0
    ends = np.array([0.0, 1.0])
    line = orvenna.KernelSmoother(x, y, 0.1, degree=None)
    assert line(ends) == pytest.approx([1.0, 3.0], abs=1e-12)
    assert line.derivative(ends, 1) == pytest.approx([2.0, 2.0], abs=1e-10)
    constant = orvenna.KernelSmoother(x, y, 0.1, degree=0)(ends)
    assert constant[0] > 1.1 and constant[1] < 2.9
