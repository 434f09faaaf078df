"""Grid results through the module, on layouts that exercise the lane passes.

Points are evaluated several at a time; these cases vary what differs between
neighbouring points (their windows, NaN, infinities, repeats) and how many
points are left over after the last full group, and compare every result
with the pure-Python reference bit for bit (any NaN matching any NaN, as
everywhere: see conftest.assert_same_bits).
"""

import math

import numpy as np
import pytest

import _orvenna
from support import reference as ref
from support.checks import assert_same_bits


def observations(kind, rng):
    x_obs = np.sort(rng.uniform(0.0, 10.0, 40))
    y_obs = np.sin(x_obs) + rng.normal(0.0, 0.1, 40)
    if kind == "nan y inside windows":
        y_obs[[5, 21]] = math.nan
    elif kind == "inf y inside windows":
        y_obs[[7, 30]] = [math.inf, -math.inf]
    elif kind == "tied x_obs":
        x_obs[11] = x_obs[10]
    elif kind == "nan x_obs":
        x_obs[17] = math.nan
    return x_obs, y_obs


def points(layout, n, rng):
    if layout == "sorted":
        return np.linspace(-1.0, 11.0, n)
    if layout == "unsorted":
        return rng.uniform(-1.0, 11.0, n)
    if layout == "repeated":
        return np.repeat(np.linspace(0.0, 10.0, (n + 1) // 2), 2)[:n]
    x = np.linspace(-1.0, 11.0, n)
    for index, value in zip([1, 4, n - 1], [math.nan, math.inf, -math.inf], strict=True):
        if index < n:
            x[index] = value
    return x


KINDS = ["plain", "nan y inside windows", "inf y inside windows", "tied x_obs", "nan x_obs"]
LAYOUTS = ["sorted", "unsorted", "repeated", "non-finite"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("n", [1, 6, 13])
@pytest.mark.parametrize("use_truncation, cutoff", [(False, 5.0), (True, 2.0), (True, 0.3)])
def test_grid_matches_reference(kind, layout, n, use_truncation, cutoff):
    rng = np.random.default_rng([KINDS.index(kind), LAYOUTS.index(layout), n])
    x_obs, y_obs = observations(kind, rng)
    x = points(layout, n, rng)
    bw = 0.4
    got = _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, use_truncation, cutoff)
    want = ref.gauss_kde_all_eval(x, x_obs, y_obs, bw, use_truncation, cutoff)
    assert_same_bits(got, [list(row) for row in want])
    for order in (0, 1, 3):
        got1 = _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, order, use_truncation, cutoff)
        want1 = ref.gauss_kde_eval(x, x_obs, y_obs, bw, order, use_truncation, cutoff)
        assert_same_bits(got1, list(want1))
