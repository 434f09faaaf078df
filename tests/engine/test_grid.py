"""gauss_kde_eval and gauss_kde_all_eval, and the arrays they return."""

import math

import numpy as np
import pytest

import _orvenna
from support import reference as ref
from support.checks import assert_same_bits, noisy_signal


def make_datasets():
    rng = np.random.default_rng(77)
    x_obs, y_obs = noisy_signal(rng, 150)
    grid = np.concatenate([np.linspace(-2.0, 12.0, 57), [np.nan, np.inf, -np.inf, 3.0, 3.0]])
    dup = x_obs.copy()
    dup[40] = dup[41]
    nan_obs = x_obs.copy()
    nan_obs[[10, 90]] = np.nan
    inf_obs = x_obs.copy()
    inf_obs[-1] = np.inf
    return {
        "sorted": (grid, x_obs, y_obs, 0.3, 5.0),
        "duplicated": (grid, dup, y_obs, 0.3, 5.0),
        "unsorted": (grid, rng.permutation(x_obs), y_obs, 0.3, 5.0),
        "nan-obs": (grid, nan_obs, y_obs, 0.3, 5.0),
        "inf-obs": (grid, inf_obs, y_obs, 0.3, 5.0),
        "empty-x": (np.array([]), x_obs, y_obs, 0.3, 5.0),
        "empty-obs": (grid, np.array([]), np.array([]), 0.3, 5.0),
        "far-points": (np.array([-40.0, 25.0, 60.0, 1e6]), x_obs, y_obs, 0.3, 5.0),
        "bw-negative": (grid, x_obs, y_obs, -0.3, 5.0),
        "bw-zero": (grid, x_obs, y_obs, 0.0, 5.0),
        "bw-nan": (grid, x_obs, y_obs, math.nan, 5.0),
        "cutoff-negative": (grid, x_obs, y_obs, 0.3, -1.0),
        "cutoff-zero": (np.concatenate([grid, x_obs[::7]]), x_obs, y_obs, 0.3, 0.0),
        "cutoff-nan": (grid, x_obs, y_obs, 0.3, math.nan),
        "narrow-window": (grid, x_obs, y_obs, 0.05, 1.0),
    }


DATASETS = make_datasets()


@pytest.mark.parametrize("name", list(DATASETS))
@pytest.mark.parametrize("trunc", [True, False])
def test_all_eval_matches_reference(name, trunc):
    x, x_obs, y_obs, bw, cutoff = DATASETS[name]
    got = _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, trunc, cutoff)
    assert got.shape == (len(x), 4)
    assert_same_bits(
        got, [list(row) for row in ref.gauss_kde_all_eval(x, x_obs, y_obs, bw, trunc, cutoff)]
    )


@pytest.mark.parametrize("name", list(DATASETS))
@pytest.mark.parametrize("trunc", [True, False])
def test_rows_equal_the_single_order_results(name, trunc):
    x, x_obs, y_obs, bw, cutoff = DATASETS[name]
    rows = _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, trunc, cutoff)
    for order in range(4):
        column = _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, order, trunc, cutoff)
        assert_same_bits(column, rows[:, order].tolist())


@pytest.mark.parametrize("order", [4, -1, 2147483647])
def test_out_of_range_orders_give_the_third_derivative(order):
    x, x_obs, y_obs, bw, _ = DATASETS["sorted"]
    assert_same_bits(
        _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, order),
        _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 3).tolist(),
    )


@pytest.mark.parametrize("name", ["sorted", "narrow-window", "empty-obs", "cutoff-zero"])
@pytest.mark.parametrize("trunc", [True, False])
def test_grid_equals_point_evaluator_when_the_window_is_honoured(name, trunc):
    # Strictly increasing data or no truncation.
    x, x_obs, y_obs, bw, cutoff = DATASETS[name]
    for order in range(4):
        grid = _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, order, trunc, cutoff)
        points = [_orvenna.kde_deriv_scalar(xi, x_obs, y_obs, bw, order, trunc, cutoff) for xi in x]
        assert_same_bits(grid, points)


def test_not_strictly_increasing_drops_the_window():
    x_obs, y_obs = np.array([0.0, 10.0, 1.0]), np.array([7.0, 1.0, 2.0])
    x = np.array([0.5])
    truncated = _orvenna.gauss_kde_eval(x, x_obs, y_obs, 1.0, 0, True, 1.0)
    full = _orvenna.gauss_kde_eval(x, x_obs, y_obs, 1.0, 0, False, 1.0)
    point = _orvenna.kde_deriv_scalar(0.5, x_obs, y_obs, 1.0, 0, True, 1.0)
    assert_same_bits(truncated, full.tolist())
    assert point != truncated[0]  # the point evaluator still uses its window
    for name in ["duplicated", "unsorted"]:
        x, x_obs, y_obs, bw, cutoff = DATASETS[name]
        assert_same_bits(
            _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, True, cutoff),
            _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, False, cutoff).tolist(),
        )


@pytest.mark.parametrize(
    "x_obs",
    [
        [5.1, 5.2, 8.8, math.nan, 0.6, 6.4, 8.9, 9.6],  # unsorted, which the NaN used to hide
        [0.0, 1.0, 2.0, math.nan, 6.0, 7.0, 8.0, 9.0],  # sorted numbers, a NaN between them
        [math.nan, 1.0, 2.0, 3.0, 6.0, 7.0, 8.0, 9.0],
        [1.0, 2.0, 3.0, 6.0, 7.0, 8.0, 9.0, math.nan],
        [math.nan],
    ],
    ids=["unsorted", "inside", "first", "last", "alone"],
)
def test_a_nan_in_x_obs_drops_the_window_and_reaches_the_result(x_obs):
    x_obs, y_obs, x = np.array(x_obs), np.arange(float(len(x_obs))), np.array([6.0, 9.0])
    for trunc in [True, False]:
        assert np.isnan(_orvenna.gauss_kde_eval(x, x_obs, y_obs, 0.3, 0, trunc)).all()
        assert np.isnan(_orvenna.gauss_kde_all_eval(x, x_obs, y_obs, 0.3, trunc)).all()


def test_defaults_are_truncation_on_and_cutoff_five():
    x, x_obs, y_obs, bw, _ = DATASETS["narrow-window"]
    assert_same_bits(
        _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 1),
        _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 1, True, 5.0).tolist(),
    )
    assert_same_bits(
        _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw),
        _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, True, 5.0).tolist(),
    )
    assert not ref.same_bits(
        _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw).tolist(),
        _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, False).tolist(),
        any_nan=True,
    )


def test_undefined_rows_are_all_nan():
    x_obs, y_obs = np.array([0.0, 1.0]), np.array([1.0, 3.0])
    rows = _orvenna.gauss_kde_all_eval(np.array([0.5, 20.0, np.nan, 0.25]), x_obs, y_obs, 1.0)
    assert np.isnan(rows[1]).all() and np.isnan(rows[2]).all()
    # Undefined on purpose (no observation in the window): the default quiet NaN.
    assert (rows[1].view(np.uint64) == 0x7FF8000000000000).all()
    assert np.isfinite(rows[[0, 3]]).all()


def test_large_grid_matches_reference_on_sampled_rows():
    rng = np.random.default_rng(5)
    x_obs, y_obs = noisy_signal(rng, 400)
    x = np.linspace(-1.0, 11.0, 100_000)
    rows = _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, 0.25)
    for i in rng.choice(len(x), 150, replace=False):
        assert_same_bits(rows[i], list(ref.gauss_kde_all_eval(x[i : i + 1], x_obs, y_obs, 0.25)[0]))


def test_short_values_are_refused():
    x = np.linspace(0, 1, 4)
    for call in (
        lambda: _orvenna.gauss_kde_eval(x, x, x[:2], 1.0, 0),
        lambda: _orvenna.gauss_kde_all_eval(x, x, x[:3], 1.0),
    ):
        with pytest.raises(
            ValueError,
            match=r"^y_obs has \d values but x_obs has 4; y_obs must hold at least as many$",
        ):
            call()


# --- result arrays ---------------------------------------------------------


def results():
    x, x_obs, y_obs, bw, _ = DATASETS["sorted"]
    return {
        "eval": _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 0),
        "all": _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw),
        "eval-empty": _orvenna.gauss_kde_eval(np.array([]), x_obs, y_obs, bw, 0),
        "all-empty": _orvenna.gauss_kde_all_eval(np.array([]), x_obs, y_obs, bw),
        "roots": _orvenna.find_roots_on_grid(
            x_obs, np.zeros_like(x_obs), x_obs, y_obs, bw, 0.0, 0.0, 10, True, 5.0
        ),
        "roots-empty": _orvenna.find_roots_on_grid(
            x_obs, np.ones_like(x_obs), x_obs, y_obs, bw, 0.0, 0.0, 10, True, 5.0
        ),
    }


@pytest.mark.parametrize(
    "name, shape, strides",
    [
        ("eval", (62,), (8,)),
        ("all", (62, 4), (32, 8)),
        ("eval-empty", (0,), (8,)),
        ("all-empty", (0, 4), (32, 8)),
        ("roots", (150,), (8,)),
        ("roots-empty", (0,), (8,)),
    ],
)
def test_result_arrays_are_plain_writeable_c_float64(name, shape, strides):
    a = results()[name]
    assert type(a) is np.ndarray
    assert a.dtype == np.float64 and a.shape == shape and a.strides == strides
    assert a.flags.c_contiguous and a.flags.writeable


def test_results_are_independent_and_views_outlive_them():
    first, second = results(), results()
    column = first["all"][:, 1]
    expected = column.copy()
    del first
    import gc

    gc.collect()
    _ = [np.ones(10_000) for _ in range(50)]  # reuse freed memory if it was freed
    assert np.array_equal(column, expected, equal_nan=True)
    column[:] = 42.0
    assert not np.any(second["all"][:, 1] == 42.0)


def test_inputs_are_never_modified():
    x, x_obs, y_obs, bw, cutoff = DATASETS["nan-obs"]
    before = [a.tobytes() for a in (x, x_obs, y_obs)]
    _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 2, True, cutoff)
    _orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, False, cutoff)
    assert [a.tobytes() for a in (x, x_obs, y_obs)] == before
