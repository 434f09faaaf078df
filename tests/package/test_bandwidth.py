"""The data-driven bandwidths: the leave-one-out criterion, its search, and its warnings."""

import math
import warnings

import numpy as np
import pytest

import orvenna
from orvenna import _bandwidth, _native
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


def test_the_chosen_bandwidth_does_not_depend_on_the_scale_of_y(rng):
    x, y = unit_signal(rng, 300)
    chosen = orvenna.KernelSmoother(x, y).bandwidth
    for exponent in (700, -700):  # bit for bit
        assert orvenna.KernelSmoother(x, np.ldexp(y, exponent)).bandwidth == chosen
    for factor in (1e200, 1e-200, 1e-300):  # y rounded: the search's steps move by as much
        assert orvenna.KernelSmoother(x, y * factor).bandwidth == pytest.approx(chosen, rel=1e-12)


def test_held_out_indices_are_checked():
    x = np.arange(4.0)
    with pytest.raises(IndexError, match=r"held_out\[1\] = 4"):
        _native.leave_one_out(x, x, np.array([0, 4], dtype=np.int64), 1.0, True, 5.0)


def dense_criterion(x, y, bandwidths, cutoff):
    """The same criterion with NumPy: full distance matrix, self-weight zeroed."""
    u = x[:, None] - x[None, :]
    scores = []
    for bw in bandwidths:
        w = np.exp(-0.5 * (u / bw) ** 2) * (np.abs(u) <= cutoff * bw)
        np.fill_diagonal(w, 0.0)
        with np.errstate(invalid="ignore"):
            errors = y - (w @ y) / w.sum(axis=1)
        scores.append(np.mean(errors**2) if np.isfinite(errors).all() else math.inf)
    return np.array(scores)


SIGNALS = {
    "sine": lambda x: np.sin(x),
    "peaks": lambda x: np.exp(-(((x - 3) / 0.4) ** 2)) - 0.6 * np.exp(-(((x - 7) / 0.8) ** 2)),
    "steps": lambda x: np.floor(x / 2.5) + 0.1 * x,
}


@pytest.mark.parametrize("name", sorted(SIGNALS))
def test_cv_bandwidth_is_the_minimiser_of_the_dense_criterion_within_one_percent(name):
    rng = np.random.default_rng(len(name))
    x = rng.uniform(0.0, 10.0, 300)
    y = SIGNALS[name](x) + 0.2 * rng.standard_normal(x.size)
    chosen = orvenna.KernelSmoother(x, y)
    assert chosen.selection.method == "cv" and not chosen.selection.at_edge
    fine = np.geomspace(chosen.bandwidth / 1.25, chosen.bandwidth * 1.25, 201)
    dense = fine[np.argmin(dense_criterion(np.sort(x), y[np.argsort(x)], fine, 5.0))]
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
        smoother = orvenna.KernelSmoother(x, make_y(x, rng))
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
