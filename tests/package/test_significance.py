"""Noise level, confidence bands and the p-values of extrema: their formulas against direct
computation on small cases, their calibration on a small seeded simulation, their errors."""

import math

import numpy as np
import pytest

import _orvenna
import orvenna
from orvenna import _engine, _exceedance, _linear, _noise
from orvenna._bands import surviving_evidence
from orvenna._engine import Smoothing, kernel_sums
from support.checks import noisy_signal


@pytest.fixture
def design(rng):
    x = np.sort(rng.uniform(0.0, 1.0, 40))
    return x, rng.uniform(0.5, 2.0, x.size)


def direct_sums(at, x, c, bw, kmax, cutoff=None):
    t = (x[None, :] - at[:, None]) / bw
    e = np.exp(-0.5 * t * t) * c[None, :]
    if cutoff is not None:
        e = np.where(np.abs(x[None, :] - at[:, None]) <= cutoff * bw, e, 0.0)
    return np.stack([(e * t**k).sum(axis=1) for k in range(kmax + 1)], axis=1)


@pytest.mark.parametrize("cutoff", [None, 0.7, 3.0])
def test_kernel_sums_are_the_sums_written_out(design, cutoff):
    x, c = design
    at = np.array([0.5, -0.3, 0.02, 0.98, 1.4, x[7], 0.5])  # unsorted, repeated, outside
    settings = Smoothing(0.08, cutoff is not None, 1.0 if cutoff is None else cutoff)
    got = kernel_sums(at, x, c, settings, 4)
    want = direct_sums(at, x, c, 0.08, 4, cutoff)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14 * np.abs(want).max())


def equivalent_weights(coef, reg):
    """l_i(x) of every point as a dense matrix, from the coefficients."""
    t = (reg.x[None, :] - coef.points[:, None]) / reg.bandwidth
    poly = sum(coef.a[:, [k]] * t**k for k in range(coef.a.shape[1]))
    weights = reg.w[None, :] * np.exp(-0.5 * t * t) * poly / reg.bandwidth**coef.order
    if reg.settings.truncate:
        weights[np.abs(t) > reg.settings.cutoff] = 0.0
    return weights


POINTS = np.array([-0.05, 0.1, 0.37, 0.5, 0.81, 1.02])


@pytest.mark.parametrize("truncate", [False, True])
@pytest.mark.parametrize("order", [0, 1, 2, 3])
def test_nadaraya_watson_weights_give_the_native_derivatives(design, truncate, order):
    # The derivatives are linear in y: the weights are the values at unit vectors.
    x, _ = design
    reg = _linear.Regression(x, Smoothing(0.09, truncate, 2.5))
    weights = equivalent_weights(_linear.coefficients(POINTS, reg, order), reg)
    basis = np.eye(x.size)
    native = np.stack(
        [_orvenna.gauss_kde_eval(POINTS, x, e, 0.09, order, truncate, 2.5) for e in basis], axis=1
    )
    np.testing.assert_allclose(weights, native, rtol=1e-12, atol=1e-12 * np.abs(native).max())


@pytest.mark.parametrize(
    ("degree", "order"), [(1, 0), (1, 1), (2, 1), (2, 2), (3, 3), (4, 2), (-1, 2)]
)
def test_local_polynomial_weights_are_the_weighted_least_squares_ones(design, degree, order):
    x, w = design
    reg = _linear.Regression(x, Smoothing(0.12, False, 5.0, degree, w))
    weights = equivalent_weights(_linear.coefficients(POINTS, reg, order), reg)
    fitted = order + 1 if degree == -1 else degree  # -1: the degree above the order
    for point, row in zip(POINTS, weights, strict=True):
        kernel = w * np.exp(-0.5 * ((x - point) / 0.12) ** 2)
        basis = np.vander(x - point, fitted + 1, increasing=True)
        hat = np.linalg.solve(basis.T @ (kernel[:, None] * basis), basis.T * kernel)
        np.testing.assert_allclose(row, math.factorial(order) * hat[order], atol=1e-9)


def test_a_fit_without_enough_distinct_x_is_undefined():
    x = np.array([0.0, 0.0 + 1e-12, 5.0])
    reg = _linear.Regression(x, Smoothing(0.1, True, 5.0, 2))
    assert np.isnan(_linear.coefficients(np.array([0.0, 2.5]), reg, 1).a).all()


@pytest.mark.parametrize("truncate", [False, True])
@pytest.mark.parametrize(("degree", "order"), [(0, 0), (0, 2), (1, 1), (3, 2)])
def test_covariances_are_sums_of_products_of_weights(design, rng, truncate, degree, order):
    x, w = design
    reg = _linear.Regression(x, Smoothing(0.1, truncate, 5.0, degree, w))
    coef = _linear.coefficients(POINTS, reg, order)
    weights = equivalent_weights(coef, reg)
    noise = rng.uniform(0.2, 3.0, x.size)
    direct = (weights * noise) @ weights.T
    # Any two points, and the standard errors and neighbour correlations along a line.
    shuffled = rng.permutation(POINTS.size)
    other = _linear.Coefficients(POINTS[shuffled], coef.a[shuffled], order)
    pairs = _linear.covariance(coef, other, reg, noise)
    scale = np.abs(np.diag(direct)).max()
    np.testing.assert_allclose(
        pairs, direct[np.arange(POINTS.size), shuffled], atol=(2e-3 if truncate else 1e-12) * scale
    )
    moments = _linear.line_moments(POINTS, reg, noise, 2 * (coef.a.shape[1] - 1))
    se, rho = _linear.spread_along(moments, coef.a, order, reg.bandwidth)
    np.testing.assert_allclose(se**2, np.diag(direct), rtol=1e-11)
    # Truncated, a pair sums over cutoff * h about its midpoint, a little more than the
    # overlap of its two windows (terms below exp(-cutoff^2 / 2) of the peak).
    np.testing.assert_allclose(
        rho, np.diag(direct, 1) / (se[:-1] * se[1:]), atol=1e-4 if truncate else 1e-9
    )


def test_the_bound_is_exact_for_two_points():
    # P(max(|Z1|, |Z2|) > q) by quadrature over Z1: the pair term is exact.
    nodes, weights = np.polynomial.legendre.leggauss(200)
    for rho, q in ((0.0, 2.0), (0.6, 2.5), (-0.9, 1.7), (0.995, 3.0)):
        z1 = q * nodes
        inner = [
            0.5 * math.erfc((q - rho * z) / math.sqrt(2 * (1 - rho * rho)))
            + 0.5 * math.erfc((q + rho * z) / math.sqrt(2 * (1 - rho * rho)))
            for z in z1
        ]
        density = np.exp(-0.5 * z1 * z1) / math.sqrt(2 * math.pi)
        within = q * float(np.sum(weights * density * (1.0 - np.array(inner))))
        chain = _exceedance.chain(np.array([rho]), np.array([True, True]))
        assert chain.bound(q) == pytest.approx(1.0 - within, rel=1e-5)
    # Perfectly correlated points count once; undefined points break the line into runs.
    assert _exceedance.chain(np.ones(3), np.ones(4, bool)).quantile(0.95) == pytest.approx(
        1.959964, abs=1e-6
    )
    split = _exceedance.chain(np.ones(3), np.array([True, False, True, True]))
    assert split.runs == 2
    assert split.bound(2.0) == pytest.approx(2 * math.erfc(2 / math.sqrt(2)), rel=1e-12)


@pytest.mark.parametrize(
    ("changed", "named"),
    [
        ({"counts": np.ones(2)}, "counts"),
        ({"scale_weights": np.ones(2)}, "scale_weights"),
        ({"rule": (_exceedance.NODES, np.ones(3), _exceedance.REACH)}, "rule_weights"),
        ({"rule": (_exceedance.NODES, _exceedance.WEIGHTS, 0.0)}, "reach"),
    ],
)
def test_the_native_bound_names_the_argument_it_refuses(changed, named):
    given = {
        "qs": np.array([2.0]),
        "runs": 1.0,
        "b": np.array([0.5]),
        "counts": np.ones(1),
        "scales": np.ones(1),
        "scale_weights": np.ones(1),
        "rule": (_exceedance.NODES, _exceedance.WEIGHTS, _exceedance.REACH),
    }
    with pytest.raises(ValueError, match=named):
        _engine.exceedance_bounds(**{**given, **changed})


# The noise level -----------------------------------------------------------------------------


def test_noise_level_ignores_any_linear_trend_on_unequal_spacing(rng):
    x = np.sort(rng.uniform(0.0, 1.0, 300) ** 2)
    noise = 0.2 * rng.standard_normal(x.size)
    flat = orvenna.KernelSmoother(x, noise, 0.1)
    sloped = orvenna.KernelSmoother(x, noise + 40.0 * x - 3.0, 0.1)
    assert sloped.noise_sd() == pytest.approx(flat.noise_sd(), rel=1e-9)
    assert orvenna.KernelSmoother(x, 3.0 * x, 0.1).noise_sd() == pytest.approx(0.0, abs=1e-12)
    assert 0.17 < flat.noise_sd() < 0.23


def test_pseudo_residuals_by_hand():
    # y_1 against the line through its neighbours: a = 2/3, b = 1/3, e = 2/3 * 0 + 1/3 * 3 - 2.
    pseudo = _noise.pseudo_residuals(np.array([0.0, 1.0, 3.0]), np.array([0.0, 2.0, 3.0]), None)
    assert pseudo.r.tolist() == pytest.approx([(-1.0) ** 2 / (4 / 9 + 1 / 9 + 1)])
    # Precision weights enter the variance of each difference.
    weighted = _noise.pseudo_residuals(
        np.array([0.0, 1.0, 3.0]), np.array([0.0, 2.0, 3.0]), np.array([2.0, 1.0, 4.0])
    )
    assert weighted.r.tolist() == pytest.approx([1.0 / (4 / 9 / 2 + 1 / 9 / 4 + 1)])


def test_observations_of_weight_zero_are_left_out_of_the_noise_and_its_uses(rng):
    # Every difference through a weight of zero would count as a zero residual, and its
    # unbounded Var y_i would make the band's variance sums undefined. The ends keep
    # their weights: the default grid spans every observation.
    x, y = noisy_signal(rng, 300)
    w = rng.uniform(0.5, 3.0, x.size)
    w[5:-5:11] = 0.0
    keep = w > 0.0
    full = orvenna.KernelSmoother(x, y, 0.3, weights=w)
    kept = orvenna.KernelSmoother(x[keep], y[keep], 0.3, weights=w[keep])
    at = np.linspace(1.0, 9.0, 5)
    for noise in ("global", "local"):
        assert full.confidence_band(at, noise=noise).se == pytest.approx(
            kept.confidence_band(at, noise=noise).se, rel=1e-9
        )
    assert full.noise_sd() == pytest.approx(kept.noise_sd(), rel=1e-12)
    assert full.noise_sd(at, pilot=1.0) == pytest.approx(kept.noise_sd(at, pilot=1.0), rel=1e-9)
    assert full.extrema().p_value == pytest.approx(kept.extrema().p_value, rel=1e-9)


def test_local_noise_level_follows_a_step_in_the_noise(rng):
    x = rng.uniform(0.0, 1.0, 4000)
    sd = np.where(x < 0.5, 0.1, 0.5)
    smoother = orvenna.KernelSmoother(x, np.sin(3 * x) + sd * rng.standard_normal(x.size), 0.05)
    local = smoother.noise_sd([0.15, 0.85])
    assert local == pytest.approx([0.1, 0.5], rel=0.1)
    assert 0.2 < smoother.noise_sd() < 0.4  # one level for both halves
    assert smoother.noise_sd(0.85, pilot=0.02) == pytest.approx(0.5, rel=0.15)


# Bands -------------------------------------------------------------------------------------


@pytest.fixture
def smoother(rng):
    x = rng.uniform(0.0, 10.0, 300)
    return orvenna.KernelSmoother(x, np.sin(x) + 0.3 * rng.standard_normal(x.size), 0.4)


def test_the_band_is_the_estimate_plus_minus_a_quantile_of_its_standard_error(smoother):
    at = np.linspace(-1.0, 11.0, 12).reshape(3, 4)
    for order in (0, 1, 2, 3):
        band = smoother.confidence_band(at, order)
        assert (
            band.estimate.shape == band.lower.shape == band.upper.shape == band.se.shape == (3, 4)
        )
        np.testing.assert_array_equal(band.estimate, smoother.derivative(at, order))
        # Student's t for the estimated noise level (about 150 degrees of freedom here).
        assert 1.97 < band.quantile < 1.98
        np.testing.assert_allclose(band.upper - band.estimate, band.quantile * band.se)
        np.testing.assert_allclose(band.estimate - band.lower, band.quantile * band.se)
    wide = smoother.confidence_band(at, simultaneous=True, level=0.99)
    assert wide.quantile > 2.6 and wide.simultaneous
    # Standard errors scale with the noise level that is given; a given level is known.
    given = smoother.confidence_band(at, noise=2 * smoother.noise_sd())
    np.testing.assert_allclose(given.se, 2 * smoother.confidence_band(at).se)
    assert given.quantile == pytest.approx(1.959964, abs=1e-6)


def test_a_point_without_observations_has_an_undefined_band(smoother):
    band = smoother.confidence_band([5.0, 100.0, math.nan], simultaneous=True)
    assert np.isfinite(band.se[0]) and np.isnan(band.se[1:]).all()
    assert np.isnan(band.lower[1:]).all() and np.isfinite(band.quantile)


def test_bands_cover_the_smoothed_truth_in_a_small_simulation():
    # Gaussian noise makes the standardised error exactly normal: only the estimated
    # noise level moves the coverage, which 120 replications place within these bounds.
    rng = np.random.default_rng(5)
    points = np.linspace(0.05, 0.95, 30)
    hits = {(o, s): [] for o in (0, 1) for s in (False, True)}
    for _ in range(120):
        x = rng.beta(1.5, 3.0, 150)
        truth = orvenna.KernelSmoother(x, np.sin(6 * x), 0.05)
        fit = orvenna.KernelSmoother(x, np.sin(6 * x) + 0.3 * rng.standard_normal(x.size), 0.05)
        for order, simultaneous in hits:
            band = fit.confidence_band(points, order, simultaneous=simultaneous)
            target = truth.derivative(points, order)
            inside = ((band.lower <= target) & (target <= band.upper))[np.isfinite(band.se)]
            hits[order, simultaneous].append(inside.mean() if not simultaneous else inside.all())
    for order in (0, 1):
        assert 0.92 < np.mean(hits[order, False]) < 0.98
        assert np.mean(hits[order, True]) > 0.88


def test_local_noise_gives_wider_bands_where_the_noise_is_higher(rng):
    x = rng.uniform(0.0, 1.0, 2000)
    y = np.sin(3 * x) + (0.05 + 0.5 * x) * rng.standard_normal(x.size)
    smoother = orvenna.KernelSmoother(x, y, 0.05)
    local = smoother.confidence_band([0.1, 0.9], noise="local").se
    flat = smoother.confidence_band([0.1, 0.9]).se
    assert local[1] / local[0] > 3 and flat[1] / flat[0] < 1.5


# Extrema -------------------------------------------------------------------------------------


def test_cancellation_removes_the_weakest_wiggle_first():
    # max, min, max, min: a wiggle (the middle pair, weak on the stretch between them)
    # beside a real maximum and minimum. Stretch k lies before extremum k.
    is_max = np.array([True, False, True, False])
    rising = np.array([9.0, -1.0, 0.5, -1.0, 0.2])
    falling = np.array([-1.0, 0.7, -1.0, 8.0, -1.0])
    evidence = surviving_evidence(is_max, rising, falling)
    # Extremum 3 goes first, alone at the end (0.2 rising after it); then the wiggle
    # (extrema 1, 2) at 0.5; extremum 0 then shows 9 rising before it and 8 falling
    # after it, its falling side reaching to the end.
    assert evidence.tolist() == [8.0, 0.5, 0.5, 0.2]


def bump_with_wiggle(rng):
    x = np.sort(rng.uniform(0.0, 1.0, 800))
    m = 2.0 * np.exp(-0.5 * ((x - 0.5) / 0.1) ** 2)
    return x, m + 0.2 * rng.standard_normal(x.size)


def test_extrema_carry_p_values_and_significance_keeps_the_real_ones(rng):
    x, y = bump_with_wiggle(rng)
    smoother = orvenna.KernelSmoother(x, y, 0.01)  # small: many spurious extrema
    found = smoother.extrema()
    assert len(found) > 5 and found.p_value.shape == found.position.shape
    assert np.isfinite(found.p_value[found.kind != "plateau"]).all()
    kept = smoother.extrema(significance=0.05)
    assert kept.kind.tolist() == ["maximum"] and abs(kept.position[0] - 0.5) < 0.05
    assert kept.rows() == found.take(found.p_value <= 0.05).rows()
    # The filters combine: nothing is that prominent.
    assert len(smoother.extrema(significance=0.05, min_prominence=10.0)) == 0


def test_extrema_of_pure_noise_are_not_significant():
    rng = np.random.default_rng(11)
    x = rng.uniform(0.0, 1.0, 500)
    smoother = orvenna.KernelSmoother(x, rng.standard_normal(x.size), 0.01)
    assert len(smoother.extrema()) > 10
    assert len(smoother.extrema(significance=0.05)) == 0


def test_a_plateau_has_no_p_value():
    found = orvenna.Extrema(
        np.array([1.0, 2.0]),
        np.array(["maximum", "plateau"]),
        np.zeros(2),
        np.zeros(2),
        np.array([1.0, math.nan]),
    )
    assert np.isnan(found.p_value).all()  # not computed for a table made by hand
    smoother = orvenna.KernelSmoother([0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 2.0, 1.0, 0.0], 0.5)
    p = smoother._p_values(found.kind, found.position, "global")
    assert np.isfinite(p[0]) and np.isnan(p[1])
    with pytest.raises(ValueError, match="p_value has 1 values for 2 positions"):
        orvenna.Extrema(
            *(getattr(found, c) for c in ("position", "kind", "value")),
            found.value,
            found.prominence,
            np.zeros(1),
        )


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda s: s.confidence_band(1.0, level=1.0), ValueError, "level must be between 0 and 1"),
        (lambda s: s.confidence_band(1.0, level="high"), TypeError, "level must be a number"),
        (lambda s: s.confidence_band(1.0, order=4), ValueError, "order must be 0, 1, 2 or 3"),
        (lambda s: s.confidence_band(1.0, simultaneous=1), TypeError, "simultaneous must be"),
        (lambda s: s.confidence_band(1.0, noise="robust"), ValueError, "noise must be one of"),
        (lambda s: s.confidence_band(1.0, noise=-1.0), ValueError, "positive and finite"),
        (lambda s: s.confidence_band(1.0, noise=[1.0]), TypeError, "noise must be a number"),
        (lambda s: s.extrema(significance=0.0), ValueError, "significance must be between"),
        (lambda s: s.extrema(significance=True), TypeError, "significance must be a number"),
        (lambda s: s.noise_sd(pilot=0.1), ValueError, "pass points too"),
        (lambda s: s.noise_sd(1.0, pilot=-0.1), ValueError, "pilot must be positive"),
        (lambda s: s.confidence_band(1.0, order=1.0), ValueError, "order must be 0, 1, 2 or 3"),
    ],
)
def test_bad_arguments(smoother, call, error, message):
    with pytest.raises(error, match=message):
        call(smoother)


def test_too_few_observations_for_a_noise_level():
    with pytest.raises(ValueError, match="at least 3 observations"):
        orvenna.KernelSmoother([0.0, 1.0], [1.0, 2.0], 0.5).noise_sd()
