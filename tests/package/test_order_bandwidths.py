"""A bandwidth per derivative order: how each is set, printed, evaluated and searched with."""

import math

import numpy as np
import pytest

import _orvenna
import orvenna
from orvenna import _native
from orvenna._engine import Smoothing
from orvenna._extrema import stationary_kinds
from orvenna._plugin import order_bandwidths, plugin_selection
from support.checks import assert_same_bits, noisy_signal

AT = np.linspace(0.5, 9.5, 37)
UNCHOSEN = Smoothing(math.nan, True, 5.0)


@pytest.fixture
def obs(rng):
    return noisy_signal(rng, 300, noise=0.2)


def module_values(smoother, order, at=AT):
    bw = smoother.bandwidth_for(order)
    return _orvenna.gauss_kde_eval(at, smoother.x, smoother.y, bw, order, True, 5.0)


def test_a_number_applies_to_every_order_in_one_pass(obs):
    smoother = orvenna.KernelSmoother(*obs, 0.3, degree=0)
    assert [smoother.bandwidth_for(k) for k in range(4)] == [0.3] * 4
    assert str(smoother.selection) == "bandwidth 0.3 (given) for every order"
    want = _orvenna.gauss_kde_all_eval(AT, smoother.x, smoother.y, 0.3, True, 5.0)
    assert_same_bits(smoother.derivatives(AT), want)


def test_a_mapping_sets_orders_one_by_one_the_missing_taking_the_order_below(obs):
    smoother = orvenna.KernelSmoother(*obs, {0: 0.2, 2: 0.5}, degree=0)
    assert [smoother.bandwidth_for(k) for k in range(4)] == [0.2, 0.2, 0.5, 0.5]
    assert smoother.bandwidth == 0.2
    assert str(smoother.selection).splitlines() == [
        "bandwidth 0.2 (given)",
        "  m    0.2         given",
        "  m'   0.2         as m (not given)",
        "  m''  0.5         given",
        "  m''' 0.5         as m'' (not given)",
    ]
    rows = smoother.derivatives(AT.reshape(37, 1))
    assert rows.shape == (37, 1, 4)
    for order in range(4):
        assert_same_bits(smoother.derivative(AT, order), module_values(smoother, order))
        assert_same_bits(rows[:, 0, order], module_values(smoother, order))


@pytest.mark.parametrize(
    "bandwidth, error, message",
    [
        ({1: 0.2}, ValueError, "must give order 0"),
        ({0: 0.2, 4: 0.3}, ValueError, "keys must be the orders 0, 1, 2 and 3, got 4"),
        ({0: 0.2, True: 0.3}, ValueError, "keys must be the orders"),
        ({0: 0.2, 1.0: 0.3}, ValueError, "keys must be the orders"),
        ({0: 0.2, 1: -0.3}, ValueError, r"bandwidth\[1\] must be positive and finite"),
        ({0: math.nan}, ValueError, r"bandwidth\[0\] must be positive"),
        ({0: "0.2"}, TypeError, r"bandwidth\[0\] must be a number"),
        ("dpi", ValueError, "must be one of .*'plugin'"),
    ],
)
def test_bad_bandwidths_are_refused_naming_the_order(obs, bandwidth, error, message):
    with pytest.raises(error, match=message):
        orvenna.KernelSmoother(*obs, bandwidth)


def test_bandwidth_for_refuses_other_orders(obs):
    smoother = orvenna.KernelSmoother(*obs, 0.3, degree=0)
    for order in (4, -1, True, 1.5, 1.0):
        with pytest.raises(ValueError, match="order must be 0, 1, 2 or 3"):
            smoother.bandwidth_for(order)


def test_plugin_gives_every_order_its_own_and_says_how(obs):
    smoother = orvenna.KernelSmoother(*obs, "plugin", degree=0)
    selection = smoother.selection
    assert selection.method == "plugin"
    assert [smoother.bandwidth_for(k) for k in range(4)] == [
        selection.plugin.bandwidth_for(k) for k in range(4)
    ]
    lines = str(selection).splitlines()
    assert lines[0] == f"bandwidth {smoother.bandwidth:.6g} (plugin)"
    assert lines[2].split()[:2] == ["m'", f"{smoother.bandwidth_for(1):.6g}"]
    assert lines[2].endswith("plug-in for m' (local polynomial of degree 2)")


def test_plugin_without_enough_data_is_an_error_naming_it():
    with pytest.raises(ValueError, match=r"plug-in bandwidth is undefined.*too few observations"):
        orvenna.KernelSmoother([0.0, 1.0, 2.0, 3.0], [1.0, 0.0, 2.0, 1.0], "plugin")


def test_an_order_without_a_plugin_estimate_takes_the_order_below(rng):
    x = np.linspace(0.0, 1.0, 7)
    plugin = plugin_selection(x, np.cos(3 * x) + 0.1 * rng.standard_normal(7), UNCHOSEN)
    orders = order_bandwidths(0.3, plugin)
    assert [orders[k].bandwidth for k in range(4)] == [0.3, plugin.bandwidth_for(1)] + [
        plugin.bandwidth_for(1)
    ] * 2
    assert orders[0].how == "cross-validation"
    assert orders[2].how == "as m' (plug-in undefined: too few observations for blocks of degree 6)"
    assert (
        orders[3].how == "as m'' (plug-in undefined: too few observations for blocks of degree 7)"
    )


def test_a_selection_is_taken_as_it_is(obs):
    chosen = orvenna.KernelSmoother(*obs).selection
    again = orvenna.KernelSmoother(*obs, chosen, degree=0)
    assert again.selection is chosen
    assert [again.bandwidth_for(k) for k in range(4)] == [chosen.bandwidth_for(k) for k in range(4)]


BANDWIDTHS = {0: 0.15, 1: 0.3, 2: 0.6}


def test_extrema_are_roots_of_the_slope_classified_by_the_curvature(obs):
    smoother = orvenna.KernelSmoother(*obs, BANDWIDTHS, degree=0)
    found = smoother.extrema()
    assert len(found) >= 2
    slope = module_values(smoother, 1, found.position)
    assert np.all(np.abs(slope) < 1e-7)
    assert_same_bits(found.curvature, module_values(smoother, 2, found.position))
    assert_same_bits(found.value, module_values(smoother, 0, found.position))
    assert found.kind.tolist() == stationary_kinds(found.curvature, 1e-9).tolist()
    assert str(found).splitlines()[-1] == (
        "(roots of m' with bandwidth 0.3, kinds by m'' with bandwidth 0.6)"
    )
    assert found.to_pandas().attrs == {"slope_bandwidth": 0.3, "curvature_bandwidth": 0.6}
    assert_same_bits(smoother.crossings(), found.position)
    # The kinds follow the curvature's bandwidth, the plateau band included.
    flat = smoother.extrema(tol=np.abs(found.curvature).max())
    assert set(flat.kind.tolist()) == {"plateau"}


def test_the_default_grid_is_a_quarter_of_the_slopes_bandwidth_apart(obs):
    smoother = orvenna.KernelSmoother(*obs, {0: 0.2, 1: 0.05}, degree=0)
    assert smoother.grid().size == math.ceil(4 * (smoother.x[-1] - smoother.x[0]) / 0.05) + 1


def test_kinds_follow_the_module_rule_and_refuse_a_curvature_it_refuses():
    curvature = np.array([-2.0, -1.0, 0.5, 1.0, 3.0])
    assert stationary_kinds(curvature, 1.0).tolist() == [
        "maximum",
        "plateau",
        "plateau",
        "plateau",
        "minimum",
    ]
    # A negative tol overlaps the bands: below -tol a maximum, every other a minimum.
    assert stationary_kinds(curvature, -1.0).tolist() == [*["maximum"] * 3, "minimum", "minimum"]
    with pytest.raises(RuntimeError, match="Second KDE derivative non-finite at root positions"):
        stationary_kinds(np.array([1.0, math.nan]), 1e-9)


def test_one_bandwidth_keeps_the_modules_classification(obs):
    smoother = orvenna.KernelSmoother(*obs, 0.2, degree=0)
    grid = smoother.grid()
    slope = _orvenna.gauss_kde_eval(grid, smoother.x, smoother.y, 0.2, 1)
    native = _orvenna.find_extrema_from_grid(
        grid, slope, smoother.x, smoother.y, 0.2, 1e-9, 100, True, 5.0
    )
    found = smoother.extrema()
    for key, kind in (("local_min", "minimum"), ("local_max", "maximum")):
        assert_same_bits(found.position[found.kind == kind], native[key])


def test_with_degree_none_each_order_is_its_local_polynomial_at_its_bandwidth(obs):
    # m' the local quadratic at the slope's bandwidth, m'' the local cubic at the
    # curvature's: each order from its own degree, with its own bandwidth.
    smoother = orvenna.KernelSmoother(*obs, {0: 0.3, 1: 0.45, 2: 0.6, 3: 0.8})
    rows = smoother.derivatives(AT)
    for order in range(4):
        bw = smoother.bandwidth_for(order)
        want = _native.local_poly_eval(AT, smoother.x, smoother.y, None, bw, order + 1, True, 5.0)
        assert_same_bits(rows[:, order], want[:, order])
        assert_same_bits(smoother.derivative(AT, order), want[:, order])
