"""orvenna._engine: the native vocabulary and rules it states are the native module's own,
and the records that travel to workers survive pickling."""

import ast
import math
import pickle
from pathlib import Path

import numpy as np
import pytest

import _orvenna
import orvenna
from orvenna import _args, _engine
from orvenna._bandwidth import Criterion
from orvenna._data import prepare, strictly_increasing
from orvenna._engine import Level, Smoothing
from support.checks import assert_same_bits

X_OBS = np.linspace(0.0, 1.0, 11)
Y_OBS = X_OBS**2


def raised(call):
    with pytest.raises(RuntimeError) as caught:
        call()
    return str(caught.value)


def test_the_search_messages_are_the_ones_the_module_raises():
    pair = np.array([0.2, 0.4])
    # Samples claiming a crossing that m' does not have.
    assert (
        raised(
            lambda: _orvenna.find_roots_on_grid(
                pair, np.array([-1.0, 1.0]), X_OBS, Y_OBS, 0.1, 0.0, 1e-9, 100, True, 5.0
            )
        )
        == _engine.NO_SIGN_CHANGE
    )
    # A bracket beyond every truncation window.
    far = np.array([5.0, 6.0])
    assert (
        raised(
            lambda: _orvenna.find_roots_on_grid(
                far, np.array([-1.0, 1.0]), X_OBS, Y_OBS, 0.1, 0.0, 1e-9, 100, True, 5.0
            )
        )
        == _engine.NON_FINITE_BISECTION
    )
    # A grid hit where m'' is undefined.
    assert (
        raised(
            lambda: _orvenna.find_extrema_from_grid(
                far, np.zeros(2), X_OBS, Y_OBS, 0.1, 1e-9, 100, True, 5.0
            )
        )
        == _engine.NON_FINITE_CURVATURE
    )


def test_the_kinds_and_the_placeholder_of_an_empty_kind_are_the_modules():
    grid = np.linspace(0.0, 2.0 * math.pi, 200)
    x = np.linspace(0.0, 2.0 * math.pi, 300)
    y = np.sin(x)
    d1 = _orvenna.gauss_kde_eval(grid, x, y, 0.3, 1)
    found = _orvenna.find_extrema_from_grid(grid, d1, x, y, 0.3, 1e-9, 100, True, 5.0)
    assert tuple(found) == _engine.KINDS
    assert found["plateau"].size == 1 and np.isnan(found["plateau"][0])
    assert _engine.without_placeholder(found["plateau"]).size == 0
    assert_same_bits(_engine.without_placeholder(found["local_max"]), found["local_max"].tolist())
    assert_same_bits(_engine.with_placeholder(np.empty(0)), found["plateau"].tolist())


def test_the_wrappers_pass_their_settings_in_the_native_order():
    settings = Smoothing(0.1, False, 2.0)
    at = np.linspace(-0.5, 1.5, 9)
    for order in range(4):
        assert_same_bits(
            _engine.values(at, X_OBS, Y_OBS, settings, order),
            _orvenna.gauss_kde_eval(at, X_OBS, Y_OBS, 0.1, order, False, 2.0).tolist(),
        )
    assert_same_bits(
        _engine.all_values(at, X_OBS, Y_OBS, settings),
        _orvenna.gauss_kde_all_eval(at, X_OBS, Y_OBS, 0.1, False, 2.0).tolist(),
    )
    assert _engine.value_at(0.3, X_OBS, Y_OBS, settings, 2) == _orvenna.kde_deriv_scalar(
        0.3, X_OBS, Y_OBS, 0.1, 2, False, 2.0
    )


def test_only_the_native_estimator_reaches_the_native_functions():
    for settings in (Smoothing(0.1, True, 5.0, degree=1), Smoothing(0.1, True, 5.0, 0, X_OBS)):
        with pytest.raises(NotImplementedError, match="degree 0 without weights"):
            _engine.values(X_OBS, X_OBS, Y_OBS, settings, 0)


# Observations exactly at the window's bounds, on both sides of points.
EDGES = np.array([-1.0, -0.5, 0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0])


@pytest.mark.parametrize("half_width", [0.5, 0.25, 0.0, 1e-300])
def test_the_window_is_the_one_the_native_evaluators_sum_over(half_width):
    # Truncated on all observations equals untruncated on exactly the window's slice.
    y = np.cos(EDGES)
    settings = Smoothing(0.5, True, half_width / 0.5)
    for t in (0.0, 0.5, 0.25, -0.75, 3.0):
        start, stop = _engine.window_bounds(EDGES, t, t, settings.half_width)
        truncated = _engine.values(np.array([t]), EDGES, y, settings, 0)
        alone = _orvenna.gauss_kde_eval(
            np.array([t]), EDGES[start:stop], y[start:stop], 0.5, 0, False, 5.0
        )
        assert_same_bits(truncated, alone.tolist())


@pytest.mark.parametrize(
    "x_obs",
    [[math.nan], [1.0], [1.0, 1.0], [2.0, 1.0], [0.0, math.nan, 2.0], [-0.0, 0.0], [0.0, 3.0]],
)
def test_strict_increase_is_the_grid_evaluators_test(x_obs):
    # Far from the observations a truncated point is undefined, unless the grid evaluator
    # found x_obs not strictly increasing and summed over all of them.
    xs = np.array(x_obs)
    ys = np.arange(xs.size, dtype=np.float64)
    far = np.array([13.0])
    truncated = _orvenna.gauss_kde_eval(far, xs, ys, 0.5, 0, True, 1.0)
    summed = _orvenna.gauss_kde_eval(far, xs, ys, 0.5, 0, False, 1.0)
    dropped = np.array_equal(truncated, summed, equal_nan=True)
    assert strictly_increasing(xs) == (not dropped)


def test_a_probe_raises_the_modules_own_refusals():
    with pytest.raises(ValueError, match="y_obs has 2 values but x_obs has 11"):
        _engine.probe("gauss_kde_eval", X_OBS, Y_OBS[:2], 0.1, 1, True, 5.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _engine.probe("find_roots_on_grid", X_OBS, Y_OBS, 0.1, 0.0, 1e-9, 1.5, True, 5.0)
    _engine.probe("find_extrema_from_grid", X_OBS, Y_OBS, 0.1, 1e-9, 100, True, 5.0)


def round_trip(value):
    return pickle.loads(pickle.dumps(value))


def test_what_travels_to_workers_survives_pickling(rng):
    settings = Smoothing(0.3, True, 4.0)
    assert round_trip(settings) == settings
    assert round_trip(Level(0.5, 1e-9, 100)) == Level(0.5, 1e-9, 100)
    x = rng.uniform(0.0, 10.0, 200)
    y = np.sin(x)
    obs = prepare(x, y, "raise")
    back = round_trip(obs)
    assert_same_bits(back.x, obs.x.tolist()) and back.moved == obs.moved
    criterion = Criterion(obs, np.arange(50, dtype=np.int64), settings, None)
    assert round_trip(criterion)(0.3) == criterion(0.3)
    smoother = orvenna.KernelSmoother(x, y, 0.3, cutoff=4.0)
    copy = round_trip(smoother)
    assert copy.settings == smoother.settings
    assert copy.extrema().rows() == smoother.extrema().rows()


def test_the_smoothers_defaults_are_the_grid_evaluators():
    # cutoff matters here: the far observation lies within 5 but not 4 bandwidths.
    x = np.array([0.0, 0.1, 0.2, 0.45])
    at = np.array([0.0])
    defaults = _orvenna.gauss_kde_eval(at, x, x, 0.1, 0)
    assert_same_bits(
        defaults, _orvenna.gauss_kde_eval(at, x, x, 0.1, 0, _args.TRUNCATE, _args.CUTOFF).tolist()
    )
    assert not np.array_equal(defaults, _orvenna.gauss_kde_eval(at, x, x, 0.1, 0, True, 4.0))


NATIVE_MODULES = {"_orvenna", "orvenna._native"}


def test_only_the_engine_imports_native_code():
    package = Path(orvenna.__file__).parent
    importers = set()
    for path in package.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                names = {alias.name for alias in node.names}
            elif isinstance(node, ast.ImportFrom):
                names = {node.module or ""} | {f"{node.module}.{a.name}" for a in node.names}
            else:
                continue
            if names & NATIVE_MODULES:
                importers.add(path.relative_to(package).as_posix())
    assert importers == {"_engine.py"}
