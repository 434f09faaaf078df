"""find_roots_on_grid and find_extrema_from_grid against the reference."""

import json
import math

import numpy as np
import pytest

import _orvenna
from support import reference as ref
from support.checks import assert_same_bits, run_child
from support.differential import NAN_BITS, Raised, assert_same_outcome, reference_outcome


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


# The valid calls that the cases below override; the two searches share all but
# the samples (and the root finder's level).
SEARCH = dict(
    x=GRID,
    x_obs=X_OBS,
    y_obs=Y_OBS,
    bw=BW,
    tol=1e-10,
    max_iter=100,
    use_truncation=True,
    cutoff=5.0,
)
ROOTS = dict(SEARCH, y_grid=D1, yi=0.0)
EXTREMA = dict(SEARCH, d1_grid=D1)
NO_OBS = dict(x_obs=np.array([]), y_obs=np.array([]))

ROOT_CASES = {
    "smooth": {},
    "smooth-no-truncation": dict(x=GRID[::3], y_grid=D1[::3], use_truncation=False),
    "other-level": dict(yi=0.3, tol=1e-12, max_iter=60),
    "empty-grid": dict(x=np.array([]), y_grid=np.array([]), tol=1e-9, max_iter=50),
    "single-hit": dict(x=np.array([3.0]), y_grid=np.array([1e-12]), tol=1e-9, max_iter=50),
    "single-miss": dict(x=np.array([3.0]), y_grid=np.array([1e-3]), tol=1e-9, max_iter=50),
    "exact-level-sample": dict(
        x=GRID[50:70], y_grid=with_values(D1[50:70], i9=0.0), tol=0.0, max_iter=50
    ),
    "nan-samples": dict(y_grid=with_values(D1, i20=np.nan, i21=np.nan, i100=np.nan)),
    "underflowing-product": dict(
        x=np.array([1.0, 1.1, 1.2]),
        y_grid=np.array([1e-200, -1e-200, 1e-200]),
        tol=0.0,
        max_iter=50,
    ),
    "decreasing-grid": dict(x=GRID[::-1].copy(), y_grid=D1[::-1].copy()),
    "negative-tol": dict(tol=-1.0, max_iter=30),
    "max-iter-zero": dict(max_iter=0),
    "max-iter-negative": dict(tol=-1.0, max_iter=-2),
    "tol-wider-than-bracket": dict(y_grid=D1 * 1e6, y_obs=Y_OBS * 1e6, tol=0.06),
    "merge-first-wins": dict(y_grid=with_values(D1, i37=0.0), tol=0.2),
    "no-obs-hit-only": dict(
        NO_OBS, x=GRID[:3], y_grid=np.array([0.0, 1.0, 2.0]), tol=0.0, max_iter=50
    ),
    "no-obs-bracket": dict(
        NO_OBS, x=GRID[:3], y_grid=np.array([0.0, 1.0, -2.0]), tol=0.0, max_iter=50
    ),
    "contradicted-bracket": dict(
        x=np.array([1.0, 1.05, 1.1]), y_grid=np.array([1.0, -1.0, 1.0]), tol=1e-12, max_iter=50
    ),
    "bracket-outside-every-window": dict(
        x=np.array([30.0, 31.0]), y_grid=np.array([1.0, -1.0]), tol=1e-12, max_iter=50
    ),
    "midpoint-outside-every-window": dict(
        x=np.array([-30.0, 40.0]),
        y_grid=np.array([1.0, -1.0]),
        bw=20.0,
        tol=1e-12,
        max_iter=50,
        cutoff=0.1,
    ),
    "short-grid-values": dict(y_grid=D1[:10]),
}


def roots_call(name):
    return {**ROOTS, **ROOT_CASES[name]}


@pytest.mark.parametrize("name", list(ROOT_CASES))
def test_roots_match_reference(name):
    assert_same_outcome("find_roots_on_grid", roots_call(name))


@pytest.mark.parametrize(
    "name, message",
    [
        ("no-obs-bracket", ref.MSG_NONFINITE_BISECTION),
        ("bracket-outside-every-window", ref.MSG_NONFINITE_BISECTION),
        ("contradicted-bracket", ref.MSG_NO_SIGN_CHANGE),
        (
            "short-grid-values",
            "y_grid has 10 values but x has 181; y_grid must hold at least as many",
        ),
    ],
)
def test_root_failures_carry_their_message(name, message):
    with pytest.raises((RuntimeError, ValueError)) as err:
        _orvenna.find_roots_on_grid(**roots_call(name))
    assert str(err.value) == message


def test_root_properties():
    roots = _orvenna.find_roots_on_grid(**roots_call("smooth"))
    assert len(roots) == 5 and np.all(np.diff(roots) > 0)  # three maxima, two minima
    assert len(_orvenna.find_roots_on_grid(**roots_call("negative-tol"))) == len(roots)
    decreasing = _orvenna.find_roots_on_grid(**roots_call("decreasing-grid"))
    assert np.all(np.diff(decreasing) > 0)
    midpoints = _orvenna.find_roots_on_grid(**roots_call("max-iter-zero"))
    pairs = np.flatnonzero(D1[:-1] * D1[1:] < 0)
    assert_same_bits(midpoints, ((GRID[pairs + 1] + GRID[pairs]) * 0.5).tolist())
    # The zero sample sits inside a sign change: a grid hit, and neither pair brackets.
    assert _orvenna.find_roots_on_grid(**roots_call("exact-level-sample")).tolist() == [GRID[59]]


def test_nan_abscissae_sort_after_every_root():
    rng = np.random.default_rng(11)
    x = np.linspace(-5.0, 5.0, 400)
    x[rng.choice(400, 120, replace=False)] = np.nan
    samples = np.where(rng.uniform(size=400) < 0.6, 0.0, 1.0)  # many grid hits, no bracket
    call = dict(ROOTS, x=x, y_grid=samples, tol=1e-3, max_iter=20)
    roots = _orvenna.find_roots_on_grid(**call)
    finite = roots[~np.isnan(roots)]
    assert np.isnan(roots[len(finite) :]).all() and np.all(np.diff(finite) > 0)
    assert np.isnan(roots).sum() == np.isnan(x[samples == 0.0]).sum()
    assert_same_outcome("find_roots_on_grid", call)


# Bisections that reach two adjacent doubles long before max_iter: with tol 0
# or below no width test stops them, and each further step evaluates the same
# midpoint again (about 36 minutes per bracket at max_iter 2^31 - 1).
STALLING = {
    "tol-zero": dict(tol=0.0),
    "tol-negative": dict(tol=-1.0),
    "decreasing-grid": dict(
        x=GRID[::-1].copy(), y_grid=D1[::-1].copy(), tol=0.0, use_truncation=False
    ),
    # The derivative is 0 at both ends, each on an observation of its own, but
    # the first midpoint overflows to inf, where it is not finite.
    "midpoint-overflows": dict(
        x=np.array([1.2e308, 1.7e308]),
        y_grid=np.array([1.0, -1.0]),
        x_obs=np.array([1.2e308, 1.7e308]),
        y_obs=np.array([0.0, 1.0]),
        bw=1.0,
        tol=-1.0,
        use_truncation=False,
    ),
}


def stalling_call(name, max_iter):
    return {**ROOTS, **STALLING[name], "max_iter": max_iter}


@pytest.mark.parametrize("name", list(STALLING))
def test_a_bisection_that_stopped_moving_ends_as_after_all_its_steps(name):
    native = run_child(
        f"""
        import json
        from support.differential import Raised, native_outcome
        from engine.test_search import stalling_call
        found = native_outcome("find_roots_on_grid", stalling_call({name!r}, 2**31 - 1))
        print(json.dumps(found.message if isinstance(found, Raised) else
                         [v.hex() for v in found.tolist()]))
        """,
        timeout=120,
    )
    native = json.loads(native)
    expected = reference_outcome("find_roots_on_grid", stalling_call(name, 3000))
    if isinstance(expected, Raised):
        assert native == expected.message
    else:
        assert_same_bits([float.fromhex(v) for v in native], expected)


# hits, tol, the roots kept in found order.
MANY_HITS = {
    "ascending": ("np.linspace(0.0, 1.0, N)", 0.0, "hits"),
    "descending": ("np.linspace(1.0, 0.0, N)", 0.0, "hits[::-1]"),
    "each-twice": ("np.repeat(np.linspace(0.0, 1.0, N // 2), 2)", 0.0, "hits[::2]"),
    "nan": ("np.full(N, np.nan)", 0.0, "hits"),
    # Equal infinities are at a NaN distance: none blocks another.
    "inf-infinite-tol": ("np.full(N, np.inf)", np.inf, "hits"),
}


@pytest.mark.parametrize("hits, tol, expected", MANY_HITS.values(), ids=MANY_HITS)
def test_a_million_grid_hits_merge_without_comparing_every_pair(hits, tol, expected):
    # Comparing each hit with every root held took 17.6 s for 10^5 hits and
    # would take about half an hour here: the bound catches that, not speed.
    run_child(
        f"""
        import numpy as np
        import _orvenna
        N = 10**6
        hits = {hits}
        roots = _orvenna.find_roots_on_grid(hits, np.zeros(N), np.array([]), np.array([]),
                                            1.0, 0.0, float("{tol}"), 50, True, 5.0)
        assert np.array_equal(roots, {expected}, equal_nan=True), roots
    """,
        timeout=120,
    )


def test_roots_that_compare_equal_keep_the_order_found():
    # With max_iter 0 each pair yields its midpoint unevaluated: (0.0 + 0.0) * 0.5
    # is +0.0 and (-5e-324 + 0.0) * 0.5 rounds to -0.0. yi is the derivative at
    # 0, so f is 0 at every end and no pair fails its sign test; with a
    # negative tol every root is kept.
    x = np.tile([0.0, 0.0, -5e-324], 100)
    yi = _orvenna.kde_deriv_scalar(0.0, X_OBS, Y_OBS, BW, 1, True, 5.0)
    samples = yi + np.where(np.arange(len(x)) % 2 == 0, 1.0, -1.0)
    roots = _orvenna.find_roots_on_grid(x, samples, X_OBS, Y_OBS, BW, yi, -1.0, 0, True, 5.0)
    assert (roots == 0.0).all()
    assert np.signbit(roots).tolist() == [i % 3 != 0 for i in range(len(x) - 1)]


# --- extrema ---------------------------------------------------------------


def test_extrema_of_a_noisy_sum_of_peaks():
    x_obs, y_obs, centres = peaks_signal(n_obs=600, noise=0.01, seed=8)
    x = np.linspace(0.0, 10.0, 2000)
    d1 = _orvenna.gauss_kde_eval(x, x_obs, y_obs, BW, 1)
    found = assert_same_outcome(
        "find_extrema_from_grid", dict(EXTREMA, x=x, d1_grid=d1, x_obs=x_obs, y_obs=y_obs)
    )
    assert list(found) == ["local_min", "local_max", "plateau"]
    maxima = np.array(found["local_max"])
    assert len(maxima) == len(centres)
    assert np.all(np.abs(maxima - centres) < 0.15)
    assert len(found["local_min"]) == len(centres) - 1


EXTREMA_CASES = {
    "smooth": {},
    "no-roots": dict(d1_grid=np.ones_like(GRID)),
    "negative-tol": dict(tol=-1e3, max_iter=40),
    "wide-dead-band": dict(tol=0.5, use_truncation=False),
    "no-obs-hit": dict(NO_OBS, x=GRID[:3], d1_grid=np.array([0.0, 1.0, 2.0]), tol=0.0, max_iter=50),
    "no-obs-bracket": dict(
        NO_OBS, x=GRID[:3], d1_grid=np.array([1.0, 1.0, -2.0]), tol=0.0, max_iter=50
    ),
    "hit-outside-every-window": dict(
        x=np.array([40.0]), d1_grid=np.array([0.0]), tol=0.0, max_iter=50
    ),
    "contradicted-bracket": dict(
        x=np.array([1.0, 1.05, 1.1]), d1_grid=np.array([1.0, -1.0, 1.0]), tol=1e-12, max_iter=50
    ),
    "short-values": dict(y_obs=Y_OBS[:5]),
    "short-d1": dict(d1_grid=D1[:-1]),
}


def extrema_call(name):
    return {**EXTREMA, **EXTREMA_CASES[name]}


@pytest.mark.parametrize("name", list(EXTREMA_CASES))
def test_extrema_match_reference(name):
    assert_same_outcome("find_extrema_from_grid", extrema_call(name))


@pytest.mark.parametrize(
    "name, message",
    [
        ("no-obs-hit", ref.MSG_NONFINITE_CURVATURE),
        ("hit-outside-every-window", ref.MSG_NONFINITE_CURVATURE),
        ("no-obs-bracket", ref.MSG_NONFINITE_BISECTION),
        ("contradicted-bracket", ref.MSG_NO_SIGN_CHANGE),
        ("short-values", "y_obs has 5 values but x_obs has 400; y_obs must hold at least as many"),
        ("short-d1", "d1_grid has 180 values but x has 181; d1_grid must hold at least as many"),
    ],
)
def test_extrema_failures_carry_their_message(name, message):
    with pytest.raises((RuntimeError, ValueError)) as err:
        _orvenna.find_extrema_from_grid(**extrema_call(name))
    assert str(err.value) == message


def test_empty_categories_get_distinct_nan_placeholders():
    found = _orvenna.find_extrema_from_grid(**extrema_call("no-roots"))
    arrays = list(found.values())
    assert list(found) == ["local_min", "local_max", "plateau"]
    for a in arrays:
        assert (
            type(a) is np.ndarray
            and a.shape == (1,)
            and a.dtype == np.float64
            and a.flags.writeable
        )
        assert int(a.view(np.uint64)[0]) == NAN_BITS
    arrays[0][0] = 1.0
    assert math.isnan(arrays[1][0]) and math.isnan(arrays[2][0])
    assert len({id(a) for a in arrays}) == 3
    assert np.isnan(
        _orvenna.find_extrema_from_grid(**extrema_call("negative-tol"))["plateau"]
    ).all()


@pytest.mark.parametrize("shift, kind", [(0, "plateau"), (1, "local_max")])
def test_curvature_exactly_at_the_dead_band_edge_is_a_plateau(shift, kind):
    peak = 5.0  # a grid hit at a maximum: negative curvature s
    s = _orvenna.kde_deriv_scalar(peak, X_OBS, Y_OBS, BW, 2, True, 5.0)
    assert s < 0
    tol = -s
    for _ in range(shift):
        tol = np.nextafter(tol, 0.0)  # just inside: -tol > s
    found = _orvenna.find_extrema_from_grid(
        **dict(EXTREMA, x=np.array([peak]), d1_grid=np.array([0.0]), tol=float(tol), max_iter=50)
    )
    assert found[kind].tolist() == [peak]
