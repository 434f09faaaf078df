"""The plug-in selector's mechanics: its constants, its sums, its fits, its record."""

import math

import numpy as np
import pytest

from orvenna import _plugin
from orvenna._data import prepare
from orvenna._engine import Smoothing
from orvenna._plugin import (
    amise_constant,
    kernel_constants,
    kernel_sums,
    local_polynomial,
    pilot_constant,
    plugin_selection,
)

ROOT_PI = math.sqrt(math.pi)
UNCHOSEN = Smoothing(math.nan, True, 5.0)


def weighted(w):
    return Smoothing(math.nan, True, 5.0, weights=w)


@pytest.mark.parametrize(
    "order, degree, bias, variance, constant",
    [
        (0, 1, 1.0, 1 / (2 * ROOT_PI), (1 / (2 * ROOT_PI)) ** (1 / 5)),
        (1, 2, 3.0, 1 / (4 * ROOT_PI), (3 / (4 * ROOT_PI)) ** (1 / 7)),
        (2, 3, 6.0, 3 / (32 * ROOT_PI), (15 / (8 * ROOT_PI)) ** (1 / 9)),
        (3, 4, 10.0, 5 / (192 * ROOT_PI), 1.1264),
        (0, 3, -3.0, 0.476035, 1.1602),
        (1, 4, -15.0, 0.484850, 1.2499),
    ],
)
def test_kernel_constants_are_the_closed_forms(order, degree, bias, variance, constant):
    got_bias, got_variance = kernel_constants(order, degree)
    assert got_bias == pytest.approx(bias, rel=1e-12)
    assert got_variance == pytest.approx(variance, rel=1e-6)
    assert amise_constant(order, degree) == pytest.approx(constant, rel=1e-4)


def test_pilot_constants_reproduce_rsw_and_grow_by_kappa():
    # RSW's 3/(8 sqrt pi) and 15/(16 sqrt pi) for r = 2, for either sign of theta_24.
    assert _plugin.pilot_factor(2, -1.0) == pytest.approx(3 / (8 * ROOT_PI), rel=1e-12)
    assert _plugin.pilot_factor(2, 1.0) == pytest.approx(15 / (16 * ROOT_PI), rel=1e-12)
    for r in (2, 3, 4):  # G_{r+1} = (2r + 1)/2 G_r, a consequence of B and V
        assert pilot_constant(r + 1) == pytest.approx((2 * r + 1) / 2 * pilot_constant(r))
    assert _plugin.LAMBDA_CONSTANT == pytest.approx(1.0555, abs=1e-4)


def test_bandwidths_fall_with_n_at_the_rate_of_their_order():
    assert [_plugin.rate_denominator(order) for order in range(4)] == [5, 7, 9, 11]


def dense_sums(at, x, c, bw, kmax, cutoff=None):
    t = (x[None, :] - at[:, None]) / bw
    weight = np.exp(-0.5 * t * t) * c
    if cutoff is not None:
        weight = weight * (np.abs(x[None, :] - at[:, None]) <= cutoff * bw)
    return np.stack([(weight * t**k).sum(axis=1) for k in range(kmax + 1)], axis=1)


@pytest.mark.parametrize("kmax", [6, 12])
@pytest.mark.parametrize(
    "truncate, cutoff, bw", [(True, 5.0, 0.05), (True, 1.5, 0.3), (False, 5.0, 0.02)]
)
def test_kernel_sums_are_the_dense_sums(rng, kmax, truncate, cutoff, bw):
    x = np.sort(rng.uniform(0.0, 1.0, 300))
    c = rng.standard_normal(x.size)
    at = rng.uniform(-0.2, 1.2, 41)  # unsorted, some far outside
    got = kernel_sums(at, x, c, Smoothing(bw, truncate, cutoff), kmax)
    expected = dense_sums(at, x, c, bw, kmax, cutoff if truncate else None)
    scale = dense_sums(at, x, np.abs(c), bw, kmax, cutoff if truncate else None)
    assert np.all(np.abs(got - expected) <= 1e-12 * (np.abs(scale) + 1e-300))


def fit(at, x, y, w, bw, degree, truncate):
    return local_polynomial(at, x, y, w, Smoothing(bw, truncate, 5.0), degree)


@pytest.mark.parametrize("degree", [1, 2, 3, 4, 5, 6])
def test_local_polynomials_reproduce_polynomials_of_their_degree(rng, degree):
    x = np.sort(rng.uniform(0.0, 2.0, 200))
    w = rng.uniform(0.5, 2.0, x.size)
    poly = np.polynomial.Polynomial(rng.standard_normal(degree + 1))
    at = np.array([0.1, 0.77, 1.5, 1.95])
    got = fit(at, x, poly(x), w, 0.2, degree, True)
    for order in range(degree + 1):
        expected = poly.deriv(order)(at) if order else poly(at)
        assert got[:, order] == pytest.approx(expected, rel=1e-6, abs=1e-6)


def test_local_quadratic_is_weighted_least_squares(rng):
    x = np.sort(rng.uniform(0.0, 1.0, 150))
    y = np.sin(6 * x) + 0.1 * rng.standard_normal(x.size)
    w = rng.uniform(0.2, 3.0, x.size)
    at, bw = 0.4, 0.08
    got = fit(np.array([at]), x, y, w, bw, 2, False)[0]
    sqrt_k = np.sqrt(w * np.exp(-0.5 * ((x - at) / bw) ** 2))
    design = np.stack([(x - at) ** j for j in range(3)], axis=1)
    beta = np.linalg.lstsq(design * sqrt_k[:, None], y * sqrt_k, rcond=None)[0]
    assert got == pytest.approx(beta * [1, 1, 2], rel=1e-9)


def test_a_point_with_fewer_distinct_neighbours_than_coefficients_is_undefined():
    x = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 10.0])  # around 10 a cubic sees one observation
    got = fit(np.array([1.0, 10.0, 50.0]), x, x**2, np.ones(6), 0.5, 3, True)
    assert got[0] == pytest.approx([1.0, 2.0, 2.0, 0.0], abs=1e-9)
    assert np.isnan(got[1:]).all()
    # Two distinct x in reach: a line is determined, a quadratic is not.
    pair = np.array([0.0, 1.0])
    line = fit(np.array([0.5]), pair, pair, np.ones(2), 1.0, 1, True)
    assert line[0] == pytest.approx([0.5, 1.0])
    assert np.isnan(fit(np.array([0.5]), pair, pair, np.ones(2), 1.0, 2, True)).all()


def sample_of(x, y, w=None):
    return _plugin.Sample(x, y, np.ones_like(x) if w is None else w, UNCHOSEN)


def test_blocks_split_evenly_the_last_taking_the_rest():
    assert _plugin.block_edges(23, 1) == [0, 23]
    assert _plugin.block_edges(23, 4) == [0, 5, 10, 15, 23]
    assert [_plugin.block_count_limit(n) for n in (10, 40, 99, 100, 10_000)] == [1, 2, 4, 5, 5]


def test_mallows_cp_picks_the_blocks_that_fit_a_piecewise_quartic(rng):
    x = np.linspace(0.0, 1.0, 400)
    left = np.polynomial.Polynomial([0.0, 1.0, -3.0, 2.0, 1.0])
    y = np.where(x < 0.5, left(x), 5.0 - left(x)) + 1e-3 * rng.standard_normal(x.size)
    assert _plugin.blocked_estimate(sample_of(x, y), 2).blocks == 2
    smooth = _plugin.blocked_estimate(sample_of(x, left(x) + 0.01 * rng.standard_normal(x.size)), 2)
    assert smooth.blocks == 1
    assert smooth.sigma2 == pytest.approx(1e-4, rel=0.2)
    # theta~_24 = mean m'' m'''' of the fitted quartic, near that of the true one.
    truth = np.mean(left.deriv(2)(x) * left.deriv(4)(x))
    assert smooth.theta == pytest.approx(truth, rel=0.2)


def noisy_sine(rng, n, sigma=0.3):
    x = rng.uniform(0.0, 1.0, n)
    obs = prepare(x, np.sin(2 * np.pi * x) + sigma * rng.standard_normal(n), "raise")
    return obs.x, obs.y


def test_the_record_holds_what_each_bandwidth_was_computed_from(rng):
    x, y = noisy_sine(rng, 600)
    selection = plugin_selection(x, y, UNCHOSEN)
    n = 600 - 2 * 6  # 1 % trimmed at each end
    assert selection.n_used == n and selection.span == (x[6], x[-7])
    width = x[-7] - x[6]
    for est in selection.orders:
        r = est.order + 2
        g = (_plugin.pilot_factor(r, est.block_theta) * est.block_sigma2 * width) / (
            abs(est.block_theta) * n
        )
        assert est.pilot == pytest.approx(g ** (1 / (2 * r + 3)), rel=1e-12)
        h = amise_constant(est.order, est.order + 1) * (
            selection.sigma2 * width / (n * est.theta)
        ) ** (1 / (2 * est.order + 5))
        assert est.bandwidth == pytest.approx(h, rel=1e-12) and not est.undefined
    # sin(2 pi x): theta_22 = 8 pi^4, theta_33 = 32 pi^6; sigma^2 = 0.09.
    assert selection.sigma2 == pytest.approx(0.09, rel=0.2)
    assert selection.orders[0].theta == pytest.approx(8 * math.pi**4, rel=0.3)
    assert selection.orders[1].theta == pytest.approx(32 * math.pi**6, rel=0.3)
    assert selection.bandwidth_for(0) < selection.bandwidth_for(1) < selection.bandwidth_for(2)
    assert "order 1: " in str(selection) and f"at {n} points" in str(selection)


def test_the_scale_of_y_changes_no_bandwidth_and_the_record_keeps_its_units(rng):
    x, y = noisy_sine(rng, 300)
    plain = plugin_selection(x, y, UNCHOSEN)
    bandwidths = [plain.bandwidth_for(k) for k in range(4)]
    for exponent in (700, -700):  # squares beyond the doubles, bit for bit
        scaled = plugin_selection(x, np.ldexp(y, exponent), UNCHOSEN)
        assert [scaled.bandwidth_for(k) for k in range(4)] == bandwidths
    small = plugin_selection(x, np.ldexp(y, -20), UNCHOSEN)
    assert small.sigma2 == math.ldexp(plain.sigma2, -40)
    assert small.orders[1].theta == math.ldexp(plain.orders[1].theta, -40)
    assert plugin_selection(x, np.ldexp(y, 600), UNCHOSEN).sigma2 == math.inf


def test_scaling_every_weight_changes_no_bandwidth(rng):
    x, y = noisy_sine(rng, 300)
    plain = plugin_selection(x, y, UNCHOSEN)
    scaled = plugin_selection(x, y, weighted(np.full(x.size, 7.0)))
    assert [scaled.bandwidth_for(k) for k in range(4)] == pytest.approx(
        [plain.bandwidth_for(k) for k in range(4)], rel=1e-9
    )
    # sigma^2 is the variance at unit weight: Var y_i = sigma^2 / w_i.
    assert scaled.sigma2 == pytest.approx(7.0 * plain.sigma2, rel=1e-9)


def test_precision_weights_give_the_variance_at_unit_weight(rng):
    x = np.sort(rng.uniform(0.0, 1.0, 1000))
    w = np.where(np.arange(x.size) % 2 == 0, 4.0, 1.0)
    y = np.sin(2 * np.pi * x) + 0.3 * rng.standard_normal(x.size) / np.sqrt(w)
    assert plugin_selection(x, y, weighted(w)).sigma2 == pytest.approx(0.09, rel=0.15)
    assert plugin_selection(x, y, UNCHOSEN).sigma2 == pytest.approx(0.09 * 1.25 / 2, rel=0.15)


@pytest.mark.parametrize(
    "w, message",
    [
        (np.full(300, -1.0), "weights must be finite and not negative"),
        (np.ones(299), "one per observation"),
        (np.full(300, np.nan), "finite"),
    ],
)
def test_bad_weights_are_refused(rng, w, message):
    x, y = noisy_sine(rng, 300)
    with pytest.raises(ValueError, match=message):
        plugin_selection(x, y, weighted(w))


def test_evaluating_at_a_subsample_is_said_and_stays_close(rng, monkeypatch):
    x, y = noisy_sine(rng, 1500)
    full = plugin_selection(x, y, UNCHOSEN)
    monkeypatch.setattr(_plugin, "PAIR_BUDGET", 10_000)
    monkeypatch.setattr(_plugin, "MIN_POINTS", 200)
    monkeypatch.setattr(_plugin, "MIN_VARIANCE_POINTS", 700)
    part = plugin_selection(x, y, UNCHOSEN)
    assert part.sigma2_points == 700 and all(200 <= e.points < 700 for e in part.orders)
    assert full.orders[0].points == full.sigma2_points == 1470
    for k in range(4):
        assert part.bandwidth_for(k) == pytest.approx(full.bandwidth_for(k), rel=0.03)


@pytest.mark.parametrize(
    "n, undefined, reason",
    [
        (4, {0, 1, 2, 3}, "sigma^2 is needed and too few observations for blocks of degree 4"),
        (7, {2, 3}, "too few observations for blocks of degree 6"),  # a quintic, no sextic
    ],
)
def test_orders_that_cannot_be_estimated_say_why(rng, n, undefined, reason):
    x = np.linspace(0.0, 1.0, n)
    selection = plugin_selection(x, np.cos(3 * x) + 0.1 * rng.standard_normal(n), UNCHOSEN)
    assert {e.order for e in selection.orders if e.undefined} == undefined
    assert all(math.isnan(e.bandwidth) for e in selection.orders if e.undefined)
    assert f"order 2: undefined ({reason})" in str(selection)


@pytest.mark.parametrize("make_y", [lambda x: 1.0 + 2.0 * x, lambda x: np.full(x.size, 3.0)])
def test_data_the_blocks_fit_to_rounding_leave_the_plugin_undefined(make_y):
    x = np.linspace(0.0, 1.0, 200)
    selection = plugin_selection(x, make_y(x), UNCHOSEN)
    assert "no residual beyond rounding" in selection.orders[0].undefined
    assert all(math.isnan(selection.bandwidth_for(k)) for k in range(4))
