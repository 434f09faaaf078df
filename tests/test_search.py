"""find_roots_on_grid and find_extrema_from_grid against the reference."""
import math

import numpy as np
import pytest
from conftest import assert_same_bits

import _orvenna
import reference as ref

NAN_BITS = 0x7FF8000000000000


def outcome(fn, *args):
    """The result, or the exception's type and message: both sides must agree on either."""
    try:
        result = fn(*args)
    except (RuntimeError, ValueError) as err:
        return type(err), str(err)
    if isinstance(result, np.ndarray):
        return result.tolist()
    if isinstance(result, dict):
        return {k: np.asarray(v).tolist() for k, v in result.items()}
    return result


def assert_same_outcome(name, *args):
    native = outcome(getattr(_orvenna, name), *args)
    expected = outcome(getattr(ref, name), *args)
    if isinstance(expected, tuple):
        assert native == expected
    else:
        assert_same_bits(native, expected)
    return native


def peaks_signal(n_obs=400, noise=0.02, seed=3):
    """A noisy sum of well separated Gaussian peaks, sorted abscissae."""
    rng = np.random.default_rng(seed)
    x_obs = np.sort(rng.uniform(0.0, 10.0, n_obs))
    centres = [2.0, 5.0, 8.0]
    y = sum(np.exp(-0.5 * ((x_obs - c) / 0.5) ** 2) for c in centres)
    return x_obs, y + noise * rng.standard_normal(n_obs), centres


X_OBS, Y_OBS, CENTRES = peaks_signal()
BW = 0.25
GRID = np.linspace(0.5, 9.5, 181)
D1 = _orvenna.gauss_kde_eval(GRID, X_OBS, Y_OBS, BW, 1)


def with_values(arr, **at):
    out = np.array(arr, dtype=float)
    for index, value in at.items():
        out[int(index[1:])] = value
    return out


# (x, y_grid, x_obs, y_obs, bw, yi, tol, max_iter, use_truncation, cutoff)
ROOT_CASES = {
    "smooth": (GRID, D1, X_OBS, Y_OBS, BW, 0.0, 1e-10, 100, True, 5.0),
    "smooth-no-truncation": (GRID[::3], D1[::3], X_OBS, Y_OBS, BW, 0.0, 1e-10, 100, False, 5.0),
    "other-level": (GRID, D1, X_OBS, Y_OBS, BW, 0.3, 1e-12, 60, True, 5.0),
    "empty-grid": (np.array([]), np.array([]), X_OBS, Y_OBS, BW, 0.0, 1e-9, 50, True, 5.0),
    "single-hit": (np.array([3.0]), np.array([1e-12]), X_OBS, Y_OBS, BW, 0.0, 1e-9, 50, True, 5.0),
    "single-miss": (np.array([3.0]), np.array([1e-3]), X_OBS, Y_OBS, BW, 0.0, 1e-9, 50, True, 5.0),
    "exact-level-sample": (GRID[50:70], with_values(D1[50:70], i9=0.0), X_OBS, Y_OBS, BW, 0.0, 0.0, 50, True, 5.0),
    "nan-samples": (GRID, with_values(D1, i20=np.nan, i21=np.nan, i100=np.nan), X_OBS, Y_OBS, BW, 0.0, 1e-10, 100, True, 5.0),
    "underflowing-product": (np.array([1.0, 1.1, 1.2]), np.array([1e-200, -1e-200, 1e-200]), X_OBS, Y_OBS, BW, 0.0, 0.0, 50, True, 5.0),
    "decreasing-grid": (GRID[::-1].copy(), D1[::-1].copy(), X_OBS, Y_OBS, BW, 0.0, 1e-10, 100, True, 5.0),
    "negative-tol": (GRID, D1, X_OBS, Y_OBS, BW, 0.0, -1.0, 30, True, 5.0),
    "max-iter-zero": (GRID, D1, X_OBS, Y_OBS, BW, 0.0, 1e-10, 0, True, 5.0),
    "max-iter-negative": (GRID, D1, X_OBS, Y_OBS, BW, 0.0, -1.0, -2, True, 5.0),
    "tol-wider-than-bracket": (GRID, D1 * 1e6, X_OBS, Y_OBS * 1e6, BW, 0.0, 0.06, 100, True, 5.0),
    "merge-first-wins": (GRID, with_values(D1, i37=0.0), X_OBS, Y_OBS, BW, 0.0, 0.2, 100, True, 5.0),
    "no-obs-hit-only": (GRID[:3], np.array([0.0, 1.0, 2.0]), np.array([]), np.array([]), BW, 0.0, 0.0, 50, True, 5.0),
    "no-obs-bracket": (GRID[:3], np.array([0.0, 1.0, -2.0]), np.array([]), np.array([]), BW, 0.0, 0.0, 50, True, 5.0),
    "contradicted-bracket": (np.array([1.0, 1.05, 1.1]), np.array([1.0, -1.0, 1.0]), X_OBS, Y_OBS, BW, 0.0, 1e-12, 50, True, 5.0),
    "bracket-outside-every-window": (np.array([30.0, 31.0]), np.array([1.0, -1.0]), X_OBS, Y_OBS, BW, 0.0, 1e-12, 50, True, 5.0),
    "midpoint-outside-every-window": (np.array([-30.0, 40.0]), np.array([1.0, -1.0]), X_OBS, Y_OBS, 20.0, 0.0, 1e-12, 50, True, 0.1),
}
SHORT_GRID = (GRID, D1[:10], X_OBS, Y_OBS, BW, 0.0, 1e-10, 100, True, 5.0)


@pytest.mark.parametrize("name", list(ROOT_CASES))
def test_roots_match_reference(name):
    assert_same_outcome("find_roots_on_grid", *ROOT_CASES[name])


@pytest.mark.parametrize("name, message", [
    ("no-obs-bracket", ref.MSG_NONFINITE_BISECTION),
    ("bracket-outside-every-window", ref.MSG_NONFINITE_BISECTION),
    ("contradicted-bracket", ref.MSG_NO_SIGN_CHANGE),
    ("short-grid-values", "y_grid has 10 values but x has 181; y_grid must hold at least as many"),
])
def test_root_failures_carry_their_message(name, message):
    args = SHORT_GRID if name == "short-grid-values" else ROOT_CASES[name]
    with pytest.raises((RuntimeError, ValueError)) as err:
        _orvenna.find_roots_on_grid(*args)
    assert str(err.value) == message


def test_root_properties():
    roots = _orvenna.find_roots_on_grid(*ROOT_CASES["smooth"])
    assert len(roots) == 5 and np.all(np.diff(roots) > 0)  # three maxima, two minima
    assert len(_orvenna.find_roots_on_grid(*ROOT_CASES["negative-tol"])) == len(roots)
    decreasing = _orvenna.find_roots_on_grid(*ROOT_CASES["decreasing-grid"])
    assert np.all(np.diff(decreasing) > 0)
    midpoints = _orvenna.find_roots_on_grid(*ROOT_CASES["max-iter-zero"])
    pairs = np.flatnonzero(D1[:-1] * D1[1:] < 0)
    assert_same_bits(midpoints, ((GRID[pairs + 1] + GRID[pairs]) * 0.5).tolist())
    # The zero sample sits inside a sign change: a grid hit, and neither pair brackets.
    assert _orvenna.find_roots_on_grid(*ROOT_CASES["exact-level-sample"]).tolist() == [GRID[59]]


def test_nan_abscissae_sort_after_every_root():
    rng = np.random.default_rng(11)
    x = np.linspace(-5.0, 5.0, 400)
    x[rng.choice(400, 120, replace=False)] = np.nan
    samples = np.where(rng.uniform(size=400) < 0.6, 0.0, 1.0)  # many grid hits, no bracket
    roots = _orvenna.find_roots_on_grid(x, samples, X_OBS, Y_OBS, BW, 0.0, 1e-3, 20, True, 5.0)
    finite = roots[~np.isnan(roots)]
    assert np.isnan(roots[len(finite):]).all() and np.all(np.diff(finite) > 0)
    assert np.isnan(roots).sum() == np.isnan(x[samples == 0.0]).sum()
    assert_same_outcome("find_roots_on_grid", x, samples, X_OBS, Y_OBS, BW, 0.0, 1e-3, 20, True, 5.0)


# --- extrema ---------------------------------------------------------------

def test_extrema_of_a_noisy_sum_of_peaks():
    x_obs, y_obs, centres = peaks_signal(n_obs=600, noise=0.01, seed=8)
    x = np.linspace(0.0, 10.0, 2000)
    d1 = _orvenna.gauss_kde_eval(x, x_obs, y_obs, BW, 1)
    found = assert_same_outcome("find_extrema_from_grid", x, d1, x_obs, y_obs, BW, 1e-10, 100, True, 5.0)
    assert list(found) == ["local_min", "local_max", "plateau"]
    maxima = np.array(found["local_max"])
    assert len(maxima) == len(centres)
    assert np.all(np.abs(maxima - centres) < 0.15)
    assert len(found["local_min"]) == len(centres) - 1


# (x, d1_grid, x_obs, y_obs, bw, tol, max_iter, use_truncation, cutoff)
EXTREMA_CASES = {
    "smooth": (GRID, D1, X_OBS, Y_OBS, BW, 1e-10, 100, True, 5.0),
    "no-roots": (GRID, np.ones_like(GRID), X_OBS, Y_OBS, BW, 1e-10, 100, True, 5.0),
    "negative-tol": (GRID, D1, X_OBS, Y_OBS, BW, -1e3, 40, True, 5.0),
    "wide-dead-band": (GRID, D1, X_OBS, Y_OBS, BW, 0.5, 100, False, 5.0),
    "no-obs-hit": (GRID[:3], np.array([0.0, 1.0, 2.0]), np.array([]), np.array([]), BW, 0.0, 50, True, 5.0),
    "no-obs-bracket": (GRID[:3], np.array([1.0, 1.0, -2.0]), np.array([]), np.array([]), BW, 0.0, 50, True, 5.0),
    "hit-outside-every-window": (np.array([40.0]), np.array([0.0]), X_OBS, Y_OBS, BW, 0.0, 50, True, 5.0),
    "contradicted-bracket": (np.array([1.0, 1.05, 1.1]), np.array([1.0, -1.0, 1.0]), X_OBS, Y_OBS, BW, 1e-12, 50, True, 5.0),
}
SHORT_VALUES = {
    "short-values": (GRID, D1, X_OBS, Y_OBS[:5], BW, 1e-10, 100, True, 5.0),
    "short-d1": (GRID, D1[:-1], X_OBS, Y_OBS, BW, 1e-10, 100, True, 5.0),
}


@pytest.mark.parametrize("name", list(EXTREMA_CASES))
def test_extrema_match_reference(name):
    assert_same_outcome("find_extrema_from_grid", *EXTREMA_CASES[name])


@pytest.mark.parametrize("name, message", [
    ("no-obs-hit", ref.MSG_NONFINITE_CURVATURE),
    ("hit-outside-every-window", ref.MSG_NONFINITE_CURVATURE),
    ("no-obs-bracket", ref.MSG_NONFINITE_BISECTION),
    ("contradicted-bracket", ref.MSG_NO_SIGN_CHANGE),
    ("short-values", "y_obs has 5 values but x_obs has 400; y_obs must hold at least as many"),
    ("short-d1", "d1_grid has 180 values but x has 181; d1_grid must hold at least as many"),
])
def test_extrema_failures_carry_their_message(name, message):
    args = {**EXTREMA_CASES, **SHORT_VALUES}[name]
    with pytest.raises((RuntimeError, ValueError)) as err:
        _orvenna.find_extrema_from_grid(*args)
    assert str(err.value) == message


def test_empty_categories_get_distinct_nan_placeholders():
    found = _orvenna.find_extrema_from_grid(*EXTREMA_CASES["no-roots"])
    arrays = list(found.values())
    assert list(found) == ["local_min", "local_max", "plateau"]
    for a in arrays:
        assert type(a) is np.ndarray and a.shape == (1,) and a.dtype == np.float64 and a.flags.writeable
        assert int(a.view(np.uint64)[0]) == NAN_BITS
    arrays[0][0] = 1.0
    assert math.isnan(arrays[1][0]) and math.isnan(arrays[2][0])
    assert len({id(a) for a in arrays}) == 3
    assert np.isnan(_orvenna.find_extrema_from_grid(*EXTREMA_CASES["negative-tol"])["plateau"]).all()


@pytest.mark.parametrize("shift, kind", [(0, "plateau"), (1, "local_max")])
def test_curvature_exactly_at_the_dead_band_edge_is_a_plateau(shift, kind):
    peak = 5.0  # a grid hit at a maximum: negative curvature s
    s = _orvenna.kde_deriv_scalar(peak, X_OBS, Y_OBS, BW, 2, True, 5.0)
    assert s < 0
    tol = -s
    for _ in range(shift):
        tol = np.nextafter(tol, 0.0)  # just inside: -tol > s
    found = _orvenna.find_extrema_from_grid(np.array([peak]), np.array([0.0]), X_OBS, Y_OBS, BW,
                                            float(tol), 50, True, 5.0)
    assert found[kind].tolist() == [peak]
