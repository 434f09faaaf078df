"""The binned SiZer rows: their kernel sums hold the exact ones, ball arithmetic holds its
results, and every cell of a binned row is the exact row's, down to cells forced near the
quantile by coarse bins."""

import math

import numpy as np
import pytest

from orvenna import _bounded_sums, _sizer, _sizer_bounded
from orvenna._balls import Ball
from orvenna._engine import Smoothing, kernel_sums


def design(kind, rng):
    """Observations, responses and weights of a few designs."""
    if kind == "uniform":
        x = np.sort(rng.uniform(0.0, 1.0, 3000))
        w = np.ones(x.size)
    elif kind == "gap, weighted":
        x = np.sort(np.concatenate([rng.uniform(0.0, 0.4, 1500), rng.uniform(0.6, 1.0, 1500)]))
        w = rng.uniform(0.5, 2.0, x.size)
    else:  # ties: the exact sums take every observation, no window
        x = np.sort(np.round(rng.uniform(0.0, 1.0, 3000), 2))
        w = np.ones(x.size)
    y = 5.0 + np.sin(6.0 * x) + 0.5 * rng.standard_normal(x.size) / np.sqrt(w)
    return x, y, w


DESIGNS = ["uniform", "gap, weighted", "ties"]


@pytest.mark.parametrize("kind", DESIGNS)
@pytest.mark.parametrize("h", [0.003, 0.04, 0.7])
def test_binned_sums_hold_the_exact_sums(kind, h):
    rng = np.random.default_rng(11)
    x, y, w = design(kind, rng)
    channels = np.stack([w, w * (y - 5.0)])
    spacing = _bounded_sums.spacing_for(h, float(x[-1] - x[0]))
    binning = _bounded_sums.binned(x, channels, spacing, True)
    at = np.linspace(-0.1, 1.1, 157)
    # the pair moments' smoothing, far enough in the tail at the window's ends for a bound
    wide = (h / math.sqrt(2.0), 5.0 * math.sqrt(2.0))
    for (bw, cutoff), exact_edges in (((h, 5.0), True), (wide, True), (wide, False)):
        settings = Smoothing(bw, True, cutoff)
        for c in range(2):
            found = _bounded_sums.bounded_sums(
                at, binning, c, settings, 4, nonnegative=c == 0, exact_edges=exact_edges
            ).sums
            exact = kernel_sums(at, x, channels[c], settings, 4)
            assert np.all(np.abs(found.mid - exact) <= found.rad)
            # and the bound is not vacuous: a small part of the terms' size
            assert np.all(found.rad <= 1e-6 * (1.0 + np.abs(exact).max(axis=0)))


def test_balls_hold_every_result():
    rng = np.random.default_rng(5)
    size = 2000
    a = Ball(rng.normal(0.0, 3.0, size), rng.uniform(0.0, 0.5, size))
    b = Ball(rng.normal(0.0, 3.0, size), rng.uniform(0.0, 0.5, size))
    positive = Ball(np.abs(a.mid) + a.rad + 0.01, a.rad)
    for _ in range(20):
        u = a.mid + a.rad * rng.uniform(-1.0, 1.0, size)
        v = b.mid + b.rad * rng.uniform(-1.0, 1.0, size)
        p = positive.mid + positive.rad * rng.uniform(-1.0, 1.0, size)
        for ball, value in (
            (a + b, u + v),
            (a - b, u - v),
            (a * b, u * v),
            (a / b, u / v),
            (positive.sqrt(), np.sqrt(p)),
        ):
            held = np.isnan(ball.mid) | ((ball.lower <= value) & (value <= ball.upper))
            assert held.all()
    # a divisor's ball reaching zero gives no bound
    assert np.isnan((a / Ball(np.zeros(1), np.ones(1))[np.zeros(size, dtype=int)]).mid).all()


def test_exact_sums_at_some_points_are_those_of_all_points():
    """Cells recomputed exactly take the exact row's bits: a point's native sums do not
    depend on the other points of the call."""
    rng = np.random.default_rng(2)
    x = np.sort(rng.uniform(0.0, 1.0, 5000))
    at = np.linspace(0.0, 1.0, 401)
    settings = Smoothing(0.05, True, 5.0)
    full = kernel_sums(at, x, np.ones(x.size), settings, 4)
    chosen = np.array([0, 3, 4, 100, 250, 399, 400])
    assert np.array_equal(kernel_sums(at[chosen], x, np.ones(x.size), settings, 4), full[chosen])


def test_far_from_the_origin_the_row_is_left_to_the_exact_path():
    rng = np.random.default_rng(4)
    x = 1e12 + np.sort(rng.uniform(0.0, 1.0, 500))
    y = np.sin(6.0 * x) + rng.standard_normal(x.size)
    [(_, found)] = rows_both_ways(x, y, np.ones(x.size), [0.01], 51)
    assert found is None


def rows_both_ways(x, y, w, bandwidths, grid):
    plan = _sizer.plan_of(x, y, bandwidths, grid, 0.95, w, "raise", "global")
    for h in plan.bandwidths:
        h = float(h)
        exact = _sizer.exact_row(plan.inputs, h, plan.grid, plan.level)
        setting = _sizer_bounded.setting_of(
            plan.inputs.x, plan.inputs.y, plan.inputs.w, plan.inputs.noise.variances, h, 5.0
        )
        found = _sizer_bounded.bounded_row(
            setting, plan.grid, plan.level, plan.inputs.noise.dof, _sizer.ORDERS
        )
        yield exact, found


@pytest.mark.parametrize("kind", DESIGNS)
def test_binned_rows_classify_every_cell_as_the_exact_rows(kind):
    rng = np.random.default_rng(7)
    x, y, w = design(kind, rng)
    binned_rows = 0
    for exact, found in rows_both_ways(x, y, w, np.geomspace(0.01, 1.0, 6), 151):
        if found is None:
            continue
        binned_rows += 1
        for m, classes, q in zip(
            found.maps,
            (exact.slope, exact.curvature),
            (exact.slope_quantile, exact.curvature_quantile),
            strict=True,
        ):
            assert np.array_equal(
                _sizer.classified(m.z_low, m.z_high, m.defined, m.q_low, m.q_high), classes
            )
            assert m.q_low <= q <= m.q_high
        np.testing.assert_allclose(found.ess, exact.ess, rtol=1e-8, atol=1e-12)
    assert binned_rows >= 4


def test_coarse_bins_leave_cells_open_and_they_are_resolved_exactly(monkeypatch):
    """Bins two per bandwidth: the balls are wide, cells near the quantile or ESS 5 are
    recomputed exactly, rows left open tried again on closer nodes (or left to the exact
    path), and the map is unchanged."""
    monkeypatch.setattr(_bounded_sums, "NODES_PER_BANDWIDTH", 2)
    monkeypatch.setattr(_bounded_sums, "NODES_PER_SPAN", 2)
    tried = []
    first_try = _sizer_bounded.resolved_row

    def resolved_row(*args):
        found = first_try(*args)
        tried.append(found is not None)
        return found

    monkeypatch.setattr(_sizer_bounded, "resolved_row", resolved_row)
    rng = np.random.default_rng(9)
    x, y, w = design("gap, weighted", rng)
    recomputed = fallen_back = 0
    bandwidths = np.geomspace(0.004, 0.3, 5)
    for exact, found in rows_both_ways(x, y, w, bandwidths, 201):
        if found is None:
            fallen_back += 1
            continue
        recomputed += found.exact_cells
        for m, classes in zip(found.maps, (exact.slope, exact.curvature), strict=True):
            assert np.array_equal(
                _sizer.classified(m.z_low, m.z_high, m.defined, m.q_low, m.q_high), classes
            )
    assert recomputed + fallen_back > 0
    # some row was left open on the coarse nodes and tried again on closer ones
    assert len(tried) > bandwidths.size
    # the whole map through either path is the exact one
    monkeypatch.setattr(_sizer, "binned_is_cheaper", lambda *_: True)
    binned = _sizer.sizer(x, y, bandwidths=bandwidths, grid=201, weights=w)
    monkeypatch.setattr(_sizer, "binned_is_cheaper", lambda *_: False)
    exact = _sizer.sizer(x, y, bandwidths=bandwidths, grid=201, weights=w)
    assert np.array_equal(binned.slope, exact.slope)
    assert np.array_equal(binned.curvature, exact.curvature)
