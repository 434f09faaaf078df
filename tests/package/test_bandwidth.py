"""The data-driven bandwidths: the leave-one-out criterion, its search, and its warnings."""

import math
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import orvenna
from orvenna import _bandwidth, _native
from orvenna._engine import Smoothing
from support import reference
from support.checks import noisy_signal
from support.leave_one_out import loo_reference

# An isolated observation (x = 40) and a far one with a huge y (x = 9): the
# sums without them must not be formed by subtracting their weight.
ISOLATED_X = [0.0, 0.1, 0.25, 0.3, 0.7, 1.0, 1.05, 9.0, 40.0]
ISOLATED_Y = [1.0, -2.0, 0.5, 3.0, 1e12, 2.0, 0.0, 1e300, 4.0]


@pytest.mark.parametrize(
    "bw, use_truncation, cutoff",
    [
        (0.2, True, 5.0),
        (0.05, True, 5.0),
        (0.2, False, 5.0),
        (3.0, True, 2.0),
        (1e-3, False, 1.0),
    ],
)
def test_leave_one_out_sums_match_the_reference_bit_for_bit(bw, use_truncation, cutoff):
    x = np.array(ISOLATED_X)
    y = np.array(ISOLATED_Y)
    held = np.arange(x.size, dtype=np.int64)
    got = _native.leave_one_out(x, y, held, bw, use_truncation, cutoff)
    expected = loo_reference(ISOLATED_X, ISOLATED_Y, range(x.size), bw, use_truncation, cutoff)
    assert reference.same_bits(list(got), list(expected)), (got, expected)


@pytest.mark.parametrize("use_truncation", [True, False])
def test_leave_one_out_sums_over_many_exp_batches_match_the_reference(use_truncation, rng):
    # Windows of a few hundred observations, split around the held-out one at
    # every position relative to a batch of exp calls.
    x = np.sort(rng.uniform(0.0, 10.0, 700))
    y = np.sin(x) + 0.3 * rng.standard_normal(x.size)
    held = np.sort(rng.choice(x.size, 60, replace=False)).astype(np.int64)
    got = _native.leave_one_out(x, y, held, 0.4, use_truncation, 5.0)
    expected = loo_reference(x.tolist(), y.tolist(), held.tolist(), 0.4, use_truncation, 5.0)
    assert reference.same_bits(list(got), list(expected)), (got, expected)


def misaligned(values, dtype):
    """A copy of values one byte into its buffer, as an unpickled array may lie."""
    data = np.ascontiguousarray(values, dtype=dtype)
    raw = bytearray(data.nbytes + 1)
    view = np.frombuffer(raw, dtype=dtype, count=data.size, offset=1)
    view[:] = data
    return view


def test_misaligned_arrays_give_the_aligned_sums(rng):
    x = np.sort(rng.uniform(0.0, 10.0, 300))
    y = np.sin(x)
    held = np.arange(0, 300, 7, dtype=np.int64)
    want = _native.leave_one_out(x, y, held, 0.3, True, 5.0)
    got = _native.leave_one_out(
        misaligned(x, np.float64),
        misaligned(y, np.float64),
        misaligned(held, np.int64),
        0.3,
        True,
        5.0,
    )
    assert reference.same_bits(list(got), list(want))


def test_a_point_without_neighbours_is_undefined_not_cancelled():
    x = np.array([0.0, 1.0, 100.0])
    y = np.array([1.0, 3.0, 1e70])  # huge, yet within the range where y keeps its scale
    held = np.arange(3, dtype=np.int64)
    total, undefined, scale = _native.leave_one_out(x, y, held, 0.5, True, 5.0)
    assert undefined == 1  # x = 100 has nobody within 2.5
    assert (total, scale) == (8.0, 1.0)  # (1 - 3)^2 + (3 - 1)^2: the far huge y takes no part


def unit_signal(rng, n=400):
    """Noisy data with max |y| = 1.5, so that y keeps its scale and y * 2**k is scaled by 2**k."""
    x = np.sort(rng.uniform(0.0, 10.0, n))
    y = np.sin(x) + 0.3 * rng.standard_normal(n)
    return x, y / np.max(np.abs(y)) * 1.5


@pytest.mark.parametrize("exponent", [600, -600, 1000, -1000, 257, -257])
def test_y_times_a_power_of_two_gives_the_same_criterion_bits_in_units_of_scale(exponent, rng):
    # Beyond 2**-256 to 2**256 the pass divides y by scale first, exactly: no sum or
    # square overflows or underflows, whatever the power of two.
    x, y = unit_signal(rng)
    held = np.arange(0, x.size, 3, dtype=np.int64)
    for bw, truncate in [(0.05, True), (0.4, False)]:
        want = _native.leave_one_out(x, y, held, bw, truncate, 5.0)
        got = _native.leave_one_out(x, np.ldexp(y, exponent), held, bw, truncate, 5.0)
        assert want[2] == 1.0 and got[2] == 2.0**exponent
        assert reference.same_bits(got[:2], want[:2]), (got, want)


@pytest.mark.parametrize("factor", [1e200, 1e-200, 1e-300, 1.7e308 / 1.5])
def test_the_criterion_does_not_depend_on_the_scale_of_y(factor, rng):
    # y * factor is y rounded, so the criterion agrees to within that rounding: in units of
    # scale**2 it is the criterion of y times (factor / scale)**2, and its minimum lies at the
    # same bandwidth. With factor 1e-300 some y * factor are subnormal and have lost bits
    # already, which moves the criterion by about 1e-14 of itself.
    x, y = unit_signal(rng)
    held = np.arange(x.size, dtype=np.int64)
    bandwidths = np.geomspace(0.02, 2.0, 40)
    want = np.array([_native.leave_one_out(x, y, held, h, True, 5.0)[0] for h in bandwidths])
    runs = [_native.leave_one_out(x, y * factor, held, h, True, 5.0) for h in bandwidths]
    got = np.array([total for total, _, _ in runs])
    ((scale,),) = [{s for _, _, s in runs}]
    assert np.all(np.isfinite(got)) and np.argmin(got) == np.argmin(want)
    assert got * (scale / factor) ** 2 == pytest.approx(want, rel=1e-13)


@pytest.mark.parametrize("degree, rel", [(0, 1e-12), (None, 1e-10), (2, 1e-10)])
def test_the_chosen_bandwidth_does_not_depend_on_the_scale_of_y(rng, degree, rel):
    x, y = unit_signal(rng, 300)
    weights = None if degree != 2 else rng.uniform(0.5, 2.0, x.size)

    def chosen(values):
        return orvenna.KernelSmoother(x, values, degree=degree, weights=weights).bandwidth

    want = chosen(y)
    for exponent in (700, -700):  # bit for bit
        assert chosen(np.ldexp(y, exponent)) == want
    # y rounded: the search's steps move by as much, more where the criterion is flatter.
    for factor in (1e200, 1e-200, 1e-300):
        assert chosen(y * factor) == pytest.approx(want, rel=rel)


def test_held_out_indices_are_checked():
    x = np.arange(4.0)
    with pytest.raises(IndexError, match=r"held_out\[1\] = 4"):
        _native.leave_one_out(x, x, np.array([0, 4], dtype=np.int64), 1.0, True, 5.0)


def dense_criterion(x, y, bandwidths, cutoff, degree=0, weights=None):
    """The same criterion with NumPy: full distance matrix, self-weight zeroed, each held-out
    prediction the intercept of a weighted least-squares polynomial of `degree` (0: the
    kernel-weighted mean), the errors averaged with the weights."""
    prior = np.ones(x.size) if weights is None else weights
    u = x[None, :] - x[:, None]
    scores = []
    for bw in bandwidths:
        w = np.exp(-0.5 * (u / bw) ** 2) * (np.abs(u) <= cutoff * bw) * prior[None, :]
        np.fill_diagonal(w, 0.0)
        t = u / bw
        # Moments s_k = sum_j w_ij t_ij**k and b_k = sum_j w_ij t_ij**k y_j, per row i.
        terms = [w]
        for _ in range(2 * degree):
            terms.append(terms[-1] * t)
        s = np.stack([term.sum(axis=1) for term in terms], axis=1)
        b = np.stack([term @ y for term in terms[: degree + 1]], axis=1)
        hankel = np.stack(
            [s[:, j : j + degree + 1] for j in range(degree + 1)], axis=1
        )  # (n, p + 1, p + 1)
        with np.errstate(invalid="ignore", divide="ignore"):
            intercept = np.linalg.solve(hankel, b[:, :, None])[:, 0, 0]
        errors = y - intercept
        scores.append(
            np.sum(prior * errors**2) / np.sum(prior) if np.isfinite(errors).all() else math.inf
        )
    return np.array(scores)


SIGNALS = {
    "sine": lambda x: np.sin(x),
    "peaks": lambda x: np.exp(-(((x - 3) / 0.4) ** 2)) - 0.6 * np.exp(-(((x - 7) / 0.8) ** 2)),
    "steps": lambda x: np.floor(x / 2.5) + 0.1 * x,
}


# The estimator of m that each degree cross-validates: local linear for None.
CV_FITS = {0: 0, None: 1, 1: 1, 2: 2, 3: 3}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("degree", [0, None, 2])
@pytest.mark.parametrize("name", sorted(SIGNALS))
def test_cv_bandwidth_is_the_minimiser_of_the_dense_criterion_within_one_percent(
    name, degree, weighted
):
    rng = np.random.default_rng(len(name))
    x = rng.uniform(0.0, 10.0, 300)
    y = SIGNALS[name](x) + 0.2 * rng.standard_normal(x.size)
    weights = rng.uniform(0.2, 3.0, x.size) if weighted else None
    chosen = orvenna.KernelSmoother(x, y, degree=degree, weights=weights)
    assert chosen.selection.method == "cv" and not chosen.selection.at_edge
    fine = np.geomspace(chosen.bandwidth / 1.25, chosen.bandwidth * 1.25, 101)
    order = np.argsort(x, kind="stable")
    w = None if weights is None else weights[order]
    dense = fine[np.argmin(dense_criterion(x[order], y[order], fine, 5.0, CV_FITS[degree], w))]
    assert chosen.bandwidth == pytest.approx(dense, rel=0.01)
    bandwidths, scores = chosen.cv_curve
    assert np.all(np.diff(bandwidths) > 0) and scores.min() == pytest.approx(
        np.interp(chosen.bandwidth, bandwidths, scores), rel=1e-12
    )


@pytest.mark.parametrize(
    "far_point, make_y, end",
    [
        (False, lambda x, rng: rng.standard_normal(x.size), "upper"),  # pure noise: the mean wins
        # Noise-free wiggles want a tiny bandwidth, but a far point needs a wide one
        # to have a neighbour at all.
        (True, lambda x, rng: np.sin(40.0 * x), "lower"),
    ],
    ids=["noise", "far-point"],
)
def test_a_minimum_at_the_edge_of_the_range_is_said(far_point, make_y, end):
    rng = np.random.default_rng(2)
    x = np.sort(rng.uniform(0.0, 1.0, 200))
    if far_point:
        x[-1] = 3.0
    with pytest.warns(orvenna.BandwidthWarning, match=f"smallest at the {end} end") as caught:
        smoother = orvenna.KernelSmoother(x, make_y(x, rng), degree=0)
    assert caught[0].filename == __file__
    assert smoother.selection.at_edge
    assert "edge of the range" in str(smoother.selection)


def test_large_data_hold_out_a_subsample_and_say_so(monkeypatch, rng):
    monkeypatch.setattr(_bandwidth, "EXACT_LIMIT", 500)
    monkeypatch.setattr(_bandwidth, "MIN_HELD_OUT", 300)
    monkeypatch.setattr(_bandwidth, "REFERENCE_PAIRS", 1)
    x, y = noisy_signal(rng, 3000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        selection = orvenna.KernelSmoother(x, y).selection
    assert selection.subsampled and selection.held_out == 300
    assert "300 of 3000 observations held out in turn" in str(selection)
    # The refinement's budget holds every observation out: the exact criterion's minimum.
    assert selection.refined_held_out == 3000
    assert "3000 in the refinement" in str(selection)
    monkeypatch.setattr(_bandwidth, "EXACT_LIMIT", 5000)
    exact = orvenna.KernelSmoother(x, y).selection
    assert selection.bandwidth == pytest.approx(exact.bandwidth, rel=0.02)


def test_normal_reference_is_statsmodels_rule_of_thumb(rng):
    x, y = noisy_signal(rng, 100)
    smoother = orvenna.KernelSmoother(x, y, "normal_reference")
    assert smoother.bandwidth == 1.06 * np.std(x) * 100**-0.2
    assert smoother.cv_curve[0].size == 0


def test_progress_is_called_once_per_evaluation(rng):
    x, y = noisy_signal(rng, 100)
    calls = []
    smoother = orvenna.KernelSmoother(x, y, progress=lambda: calls.append(1))
    assert len(calls) == smoother.cv_curve[0].size > 10


@pytest.mark.parametrize(
    "scores, flat",
    [
        ([5.0, 5.0, 5.0, 6.0], True),  # the plateau holds the minimum
        ([5.0, 5.0 - 1e-9, 5.0 + 1e-9, 6.0], True),  # within the tolerance
        ([math.inf, 5.0, 5.0, 6.0], True),  # from the narrowest finite score
        ([5.0, 4.0, 4.5], False),  # a minimum
        ([4.0, 5.0, 5.0], False),  # one candidate at the edge is no plateau
        ([5.0, 5.0, 4.0], False),  # a plateau, then a real minimum
        ([5.0], False),
    ],
)
def test_a_criterion_flat_up_to_its_minimum_defines_none(scores, flat):
    assert _bandwidth.flat_below_minimum(np.array(scores)) is flat


def cycles(rng, noise, n=200, period=11.0):
    """An evenly spaced series that cycles every `period` steps, as yearly sunspots do."""
    x = np.arange(float(n))
    return x, 50.0 * np.sin(2 * np.pi * x / period) + noise * rng.standard_normal(n)


@pytest.mark.parametrize(
    "noise, why, flat",
    [(8.0, "the criterion is flat", True), (20.0, "its minimum at .* interpolates", False)],
)
def test_a_criterion_that_would_interpolate_is_replaced_and_said(rng, noise, why, flat):
    # Nadaraya-Watson's criterion: on these cycles it is flat to seven digits below a
    # quarter of the spacing at the smaller noise (the local line's interpolates instead).
    x, y = cycles(rng, noise)
    with pytest.warns(orvenna.BandwidthWarning, match=f"unusable: {why}") as caught:
        smoother = orvenna.KernelSmoother(x, y, degree=0)
    assert caught[0].filename == __file__ and len(caught) == 1
    selection = smoother.selection
    assert selection.flat is flat and selection.neighbours < _bandwidth.MIN_NEIGHBOURS
    assert selection.criterion_minimum < 1.0 and selection.fallback in str(selection)
    # The smallest bandwidth that smooths: two effective neighbours, and not below it.
    obs = SimpleNamespace(x=smoother.x)
    h = smoother.bandwidth
    assert _bandwidth.effective_neighbours(obs, Smoothing(h, True, 5.0)) >= 2.0
    assert _bandwidth.effective_neighbours(obs, Smoothing(h / 1.002, True, 5.0)) < 2.0
    assert [smoother.bandwidth_for(k) for k in range(4)] == [h] * 4
    assert "every order takes the smallest bandwidth that smooths" in str(selection)
    # The cycles survive: a maximum and a minimum in each.
    assert abs(len(smoother.extrema(min_prominence=20.0)) - 2 * 200 / 11) <= 2


def test_a_minimum_that_smooths_is_kept_and_derivatives_take_the_plugin(rng):
    x, y = noisy_signal(rng, 400, noise=0.3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        selection = orvenna.KernelSmoother(x, y).selection
    assert not selection.flat and not selection.fallback
    assert selection.neighbours >= _bandwidth.MIN_NEIGHBOURS
    assert selection.bandwidth == selection.criterion_minimum == selection.bandwidth_for(0)
    for k in (1, 2, 3):
        assert selection.bandwidth_for(k) == selection.plugin.bandwidth_for(k)
        assert selection.orders[k].how.startswith("plug-in for m")


@pytest.fixture
def small_budget(monkeypatch):
    """Subsampling and its budgets scaled down to 3000 observations: holding out 300 of
    them without truncation costs more than PAIR_LIMIT per candidate."""
    monkeypatch.setattr(_bandwidth, "EXACT_LIMIT", 500)
    monkeypatch.setattr(_bandwidth, "MIN_HELD_OUT", 300)
    monkeypatch.setattr(_bandwidth, "FEWEST_HELD_OUT", 100)
    monkeypatch.setattr(_bandwidth, "REFERENCE_PAIRS", 1)
    monkeypatch.setattr(_bandwidth, "REFINE_PAIRS", 1)
    monkeypatch.setattr(_bandwidth, "PAIR_LIMIT", 300 * 3000 - 1)
    return monkeypatch


def test_a_budget_too_small_for_the_held_out_points_subsamples_further(small_budget, rng):
    x, y = noisy_signal(rng, 3000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no claim about an edge that nothing measured
        selection = orvenna.KernelSmoother(x, y, truncate=False).selection
    assert selection.held_out == (300 * 3000 - 1) // 3000
    assert selection.bandwidths.size >= 5 and not selection.at_edge
    i = int(np.argmin(selection.scores))
    assert 0 < i < selection.bandwidths.size - 1  # bracketed by measured candidates


def test_a_budget_that_leaves_too_few_held_out_points_is_refused(small_budget, rng):
    small_budget.setattr(_bandwidth, "FEWEST_HELD_OUT", 1000)
    x, y = noisy_signal(rng, 3000)
    with pytest.raises(ValueError, match=r"hold out only 299 of them.*pass truncate=True"):
        orvenna.KernelSmoother(x, y, truncate=False)


def test_a_local_line_undefined_at_the_narrowest_candidates_is_searched_on(rng):
    # A far triple: every point has a neighbour within the narrowest candidate's reach,
    # but the end points of the triple have a second one only from h = 0.2 on. Until then
    # the local line's criterion is infinite, which brackets nothing.
    x = np.append(rng.uniform(0.0, 10.0, 300), [20.0, 20.5, 21.0])
    y = np.sin(0.5 * x) + 0.5 * rng.standard_normal(x.size)
    chosen = orvenna.KernelSmoother(x, y, degree=None)
    _, scores = chosen.cv_curve
    assert np.isinf(scores[:2]).all() and np.isfinite(scores[2:]).all()
    assert not chosen.selection.at_edge
    fine = np.geomspace(chosen.bandwidth / 1.25, chosen.bandwidth * 1.25, 101)
    order = np.argsort(x)
    dense = fine[np.argmin(dense_criterion(x[order], y[order], fine, 5.0, 1))]
    assert chosen.bandwidth == pytest.approx(dense, rel=0.01)
    # Where the narrowest defined candidate is the best (noise-free data), that end is said.
    with pytest.warns(orvenna.BandwidthWarning, match="smallest at the lower end"):
        edge = orvenna.KernelSmoother(x, np.sin(3.0 * x), degree=None)
    assert edge.selection.at_edge and np.isinf(edge.cv_curve[1][0])
    assert edge.bandwidth == edge.cv_curve[0][np.isfinite(edge.cv_curve[1])][0]
