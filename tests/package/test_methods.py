"""method= and tolerance= on the smoother and the program: binned evaluations within their
bounds, the exact path where asked or cheaper, and searches that find the exact tables."""

import numpy as np
import pytest

import _orvenna
import orvenna
from orvenna import _methods, cli
from support.checks import assert_same_bits, noisy_signal


@pytest.fixture
def signal(rng):
    return noisy_signal(rng, 3000)


@pytest.mark.parametrize(
    "keywords, error, message",
    [
        (dict(method="fast"), ValueError, "method must be one of"),
        (dict(method=None), ValueError, "method must be one of"),
        (dict(tolerance=0.0), ValueError, "tolerance must be positive and below 1"),
        (dict(tolerance=1.5), ValueError, "tolerance must be positive and below 1"),
        (dict(tolerance=float("nan")), ValueError, "tolerance must be positive"),
        (dict(tolerance="1e-6"), TypeError, "tolerance must be a number"),
        (dict(tolerance=True), TypeError, "tolerance must be a number"),
    ],
)
def test_method_and_tolerance_are_checked(signal, keywords, error, message):
    with pytest.raises(error, match=message):
        orvenna.KernelSmoother(*signal, 0.3, degree=0, **keywords)


@pytest.mark.parametrize(
    "estimator",
    [dict(), dict(degree=1), dict(degree=2), dict(degree=3), dict(degree=0, weights="uniform")],
)
def test_every_estimator_is_binned_within_its_bounds(signal, rng, estimator):
    x, y = signal
    if "weights" in estimator:
        estimator = dict(estimator, weights=rng.uniform(0.5, 2.0, x.size))
    at = np.linspace(-0.5, 10.5, 90)
    smoother = orvenna.KernelSmoother(x, y, 0.3, method="binned", tolerance=1e-6, **estimator)
    evaluation = smoother.evaluation(at)
    exact = orvenna.KernelSmoother(x, y, 0.3, **estimator).derivatives(at)
    assert evaluation.method == "binned" and evaluation.values.shape == exact.shape
    assert np.array_equal(np.isnan(evaluation.values), np.isnan(exact))
    defined = np.isfinite(exact)
    error = np.abs(evaluation.values - exact)[defined]
    assert np.all(error <= evaluation.error_bound[defined])
    scale = _methods.tolerance_scale(y, 0.3)[: exact.shape[1]]
    assert np.all(evaluation.error_bound <= 1e-6 * scale)
    assert np.array_equal(smoother.derivative(at, 1), evaluation.values[:, 1])


def test_evaluation_of_a_local_polynomial_is_its_exact_derivatives(signal):
    x, y = signal
    at = np.linspace(0.0, 10.0, 12).reshape(3, 4)
    smoother = orvenna.KernelSmoother(x, y, 0.3, degree=2)
    evaluation = smoother.evaluation(at)
    assert evaluation.method == "exact" and evaluation.values.shape == (3, 4, 3)
    assert not evaluation.error_bound.any()
    assert_same_bits(evaluation.values, smoother.derivatives(at).tolist())


def test_the_exact_method_keeps_the_module_bits(signal):
    x, y = signal
    at = np.linspace(0.0, 10.0, 57)
    smoother = orvenna.KernelSmoother(x, y, 0.3, degree=0)
    expected = np.asarray(_orvenna.gauss_kde_all_eval(at, x, y, 0.3, True, 5.0))
    assert_same_bits(smoother.derivatives(at), expected.tolist())
    evaluation = smoother.evaluation(at)
    assert evaluation.method == "exact" and not evaluation.error_bound.any()
    assert_same_bits(evaluation.values, expected.tolist())


def test_binned_values_lie_within_their_bounds_and_the_tolerance(signal):
    x, y = signal
    tolerance = 1e-6
    smoother = orvenna.KernelSmoother(x, y, 0.3, degree=0, method="binned", tolerance=tolerance)
    at = np.linspace(-0.5, 10.5, 240).reshape(4, 60)
    evaluation = smoother.evaluation(at)
    exact = orvenna.KernelSmoother(x, y, 0.3, degree=0).derivatives(at)
    assert evaluation.method == "binned" and evaluation.values.shape == (4, 60, 4)
    assert np.all(np.abs(evaluation.values - exact) <= evaluation.error_bound)
    assert np.all(evaluation.error_bound <= tolerance * _methods.tolerance_scale(y, 0.3))
    assert np.array_equal(smoother.derivatives(at), evaluation.values)
    assert isinstance(smoother(5.0), float)
    assert np.array_equal(smoother.derivative(at, 2), evaluation.values[..., 2])


def test_each_order_is_binned_with_its_own_bandwidth(signal):
    x, y = signal
    bandwidths = {0: 0.3, 1: 0.5, 3: 0.7}
    at = np.linspace(0.5, 9.5, 50)
    smoother = orvenna.KernelSmoother(x, y, bandwidths, degree=0, method="binned", tolerance=1e-6)
    exact = orvenna.KernelSmoother(x, y, bandwidths, degree=0).derivatives(at)
    evaluation = smoother.evaluation(at)
    assert evaluation.method == "binned"
    assert np.all(np.abs(evaluation.values - exact) <= evaluation.error_bound)
    assert np.array_equal(smoother.derivative(at, 1), evaluation.values[:, 1])


def test_points_the_bins_cannot_bound_are_evaluated_exactly(signal):
    x, y = signal
    at = np.linspace(-2.0, 12.0, 70)  # some points lie beyond the data
    smoother = orvenna.KernelSmoother(x, y, 0.3, degree=0, method="binned", tolerance=1e-7)
    evaluation = smoother.evaluation(at)
    exact = np.asarray(_orvenna.gauss_kde_all_eval(at, x, y, 0.3, True, 5.0))
    handed = (evaluation.error_bound == 0.0).all(axis=1) & np.isfinite(exact).all(axis=1)
    assert evaluation.exact_points == handed.sum() > 0
    assert_same_bits(evaluation.values[handed], exact[handed].tolist())
    assert "points exact" in str(evaluation)


def test_auto_follows_the_cost_model(signal, monkeypatch):
    x, y = signal
    request = _methods.Request(np.sort(x), y, 0.3, True, 5.0)
    at = np.linspace(0.0, 10.0, 100)
    assert _methods.choose(request, at, "auto", 1e-9) == "exact"
    monkeypatch.setattr(_methods, "EXACT_COSTS", (1.0, 1.0, 1.0))
    assert _methods.choose(request, at, "auto", 1e-9) == "binned"
    assert _methods.choose(request, at, "exact", 1e-9) == "exact"


def tables_match(a, b):
    assert list(a.kind) == list(b.kind)
    for column in ("position", "value", "curvature", "prominence"):
        assert_same_bits(getattr(a, column), getattr(b, column).tolist())


def peaks(rng, n):
    x = rng.uniform(0.0, 10.0, n)
    y = np.exp(-(((x - 3.0) / 0.4) ** 2)) - 0.6 * np.exp(-(((x - 7.0) / 0.8) ** 2))
    return x, y + 0.05 * rng.standard_normal(n)


def ties(rng, n):
    x, y = noisy_signal(rng, n, noise=0.3)
    return np.round(x, 1), y


def gapped(rng, n):
    x, y = noisy_signal(rng, n, noise=0.3)
    keep = (x < 4.0) | (x > 6.0)
    return x[keep], y[keep]


@pytest.mark.parametrize(
    "make, bw, tol",
    [(peaks, 0.1, 1e-9), (peaks, 0.1, 0.0), (ties, 0.05, 1e-9), (gapped, 0.1, 1e-9)],
    ids=["peaks", "peaks-tol-0", "ties", "gap-undefined"],
)
def test_binned_searches_find_the_exact_tables(rng, make, bw, tol):
    x, y = make(rng, 4000)
    exact = orvenna.KernelSmoother(x, y, bw, degree=0)
    binned = orvenna.KernelSmoother(x, y, bw, degree=0, method="binned", tolerance=1e-6)
    tables_match(exact.extrema(tol=tol), binned.extrema(tol=tol))
    assert binned.search_method.startswith("binned")
    by_order = {0: bw, 1: 1.5 * bw}
    tables_match(
        orvenna.KernelSmoother(x, y, by_order, degree=0).extrema(tol=tol),
        orvenna.KernelSmoother(x, y, by_order, degree=0, method="binned").extrema(tol=tol),
    )
    for level in (0.0, 0.4):
        assert_same_bits(binned.crossings(level, tol=tol), exact.crossings(level, tol=tol).tolist())


def exact_sums_calls(monkeypatch):
    """The number of points of every exact kernel sum the binned p-values fall back on."""
    calls = []
    exact = _methods._engine.kernel_sums

    def counted(at, *rest):
        calls.append(np.size(at))
        return exact(at, *rest)

    monkeypatch.setattr(_methods._engine, "kernel_sums", counted)
    return calls


@pytest.mark.parametrize("binned_sums", [True, False], ids=["binned-sums", "exact-fallback"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_binned_p_values_agree_with_the_exact_ones(rng, monkeypatch, binned_sums, weighted):
    x, y = peaks(rng, 6000)
    weights = rng.uniform(0.5, 2.0, x.size) if weighted else None
    exact = orvenna.KernelSmoother(x, y, 0.05, degree=0, weights=weights).extrema()
    if not binned_sums:
        # No slack is within a tolerance of 0: every sum is the exact one.
        monkeypatch.setattr(_methods, "P_VALUE_TOLERANCE", 0.0)
    calls = exact_sums_calls(monkeypatch)
    binned = orvenna.KernelSmoother(
        x, y, 0.05, degree=0, weights=weights, method="binned"
    ).extrema()
    tables_match(exact, binned)
    for column in ("start", "end"):
        assert_same_bits(getattr(exact, column), getattr(binned, column).tolist())
    if binned_sums:
        assert not calls
        turning = np.isfinite(exact.p_value)
        assert np.all(np.isnan(binned.p_value[~turning]))
        assert np.allclose(binned.p_value, exact.p_value, rtol=1e-8, atol=0.0, equal_nan=True)
        assert (exact.p_value < 1e-3).any()  # some p-values small enough to show a difference
    else:
        # The slope's design sums on the grid, the pair moments at it and between neighbours.
        points = orvenna.KernelSmoother(x, y, 0.05, degree=0).grid().size
        assert sorted(calls) == [points, 2 * points - 1]
        assert_same_bits(exact.p_value, binned.p_value.tolist())


def test_samples_the_bins_cannot_settle_are_evaluated_exactly(rng):
    # Symmetric data: the slope vanishes at the grid's middle point, where no bound on the
    # binned sample can tell its sign; that sample comes from the exact path.
    half = np.sort(rng.uniform(0.0, 5.0, 1000))
    x = np.concatenate([-half[::-1], half])
    y = x**2
    grid = np.linspace(-5.0, 5.0, 401)
    exact = orvenna.KernelSmoother(x, y, 0.2, degree=0)
    binned = orvenna.KernelSmoother(x, y, 0.2, degree=0, method="binned", tolerance=1e-6)
    tables_match(exact.extrema(grid), binned.extrema(grid))
    exact_samples = int(binned.search_method.split("(")[1].split()[0])
    assert exact_samples >= 1


def test_the_program_takes_the_method_and_prints_the_exact_table(capsys):
    options = ["--no-plot", "--bw", "0.075", "--degree", "0", "--min-prominence", "0.05"]
    assert cli.main(options) == 0
    exact = capsys.readouterr().out
    assert cli.main([*options, "--method", "binned", "--tolerance", "1e-7"]) == 0
    captured = capsys.readouterr()
    assert captured.out == exact
    assert "slope samples binned" in captured.err


@pytest.mark.parametrize(
    "option, value, message",
    [("--method", "fast", "invalid choice"), ("--tolerance", "1", "must be positive and below 1")],
)
def test_the_program_refuses_bad_methods_in_one_line(capsys, option, value, message):
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["--no-plot", option, value])
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1


def test_the_program_bins_local_polynomials_and_prints_the_exact_table(capsys):
    exact = ["--no-plot", "--bw", "0.075"]
    assert cli.main(exact) == 0
    table = capsys.readouterr().out
    assert cli.main([*exact, "--method", "binned"]) == 0
    captured = capsys.readouterr()
    assert captured.out == table and "slope samples exact" in captured.err
