"""The smoother's searches: extrema as a record, their prominence and filters, and the plot."""

import math

import matplotlib
import numpy as np
import pandas as pd
import pytest

import _orvenna
import orvenna
from support.checks import assert_same_bits

matplotlib.use("Agg")


@pytest.fixture(scope="module")
def wiggly():
    """A noisy signal smoothed with a small bandwidth: dozens of tiny extrema, a few big ones."""
    rng = np.random.default_rng(11)
    x = rng.uniform(0.0, 10.0, 1500)
    y = np.sin(x) + 0.5 * np.exp(-(((x - 6.0) / 0.3) ** 2)) + 0.2 * rng.standard_normal(x.size)
    return orvenna.KernelSmoother(x, y, 0.04)


def test_extrema_of_a_cosine_are_its_interior_turning_points():
    x = np.linspace(0.0, 4.0 * math.pi, 300)
    smoother = orvenna.KernelSmoother(x[::-1], np.cos(x[::-1]), 0.15)
    found = smoother.extrema()
    interior = found.take((found.position > 0.5) & (found.position < 12.0))
    assert interior.kind.tolist() == ["minimum", "maximum", "minimum"]
    assert interior.position == pytest.approx([math.pi, 2 * math.pi, 3 * math.pi], abs=1e-3)
    rows = smoother.derivatives(found.position)
    assert_same_bits(found.value, rows[:, 0].tolist())
    assert_same_bits(found.curvature, rows[:, 2].tolist())


def test_positions_are_the_module_search_on_the_sorted_data(wiggly):
    grid = wiggly.grid()
    d1 = _orvenna.gauss_kde_eval(grid, wiggly.x, wiggly.y, wiggly.bandwidth, 1)
    found = _orvenna.find_extrema_from_grid(
        grid, d1, wiggly.x, wiggly.y, wiggly.bandwidth, 1e-9, 100, True, 5.0
    )
    got = wiggly.extrema()
    assert_same_bits(got.minima, np.asarray(found["local_min"]).tolist())
    assert_same_bits(got.maxima, np.asarray(found["local_max"]).tolist())
    assert len(got) == got.minima.size + got.maxima.size


def dense_prominence(samples, i):
    """scipy.signal.peak_prominences' definition for one sample peak, written out."""

    def lowest_reached(side):
        low = samples[i]
        for v in side:
            if v > samples[i]:
                break
            low = min(low, v)
        return low

    return samples[i] - max(lowest_reached(samples[i::-1]), lowest_reached(samples[i:]))


def test_prominence_is_that_of_the_densely_sampled_curve(wiggly):
    found = wiggly.extrema()
    dense_x = np.linspace(wiggly.x[0], wiggly.x[-1], 200_001)
    curve = wiggly(dense_x)
    for p, kind, prominence in zip(found.position, found.kind, found.prominence, strict=True):
        sign = 1.0 if kind == "maximum" else -1.0
        i = int(np.argmin(np.abs(dense_x - p)))
        assert prominence == pytest.approx(dense_prominence(sign * curve, i), abs=1e-6)


def test_filters_act_as_find_peaks_on_m_and_on_minus_m(wiggly):
    everything = wiggly.extrema()
    assert len(everything) > 60
    prominent = wiggly.extrema(min_prominence=0.3)
    assert prominent.rows() == everything.take(everything.prominence >= 0.3).rows()
    assert 2 <= len(prominent) <= 6

    high = wiggly.extrema(min_height=0.5)
    sign = np.where(everything.kind == "maximum", 1.0, -1.0)
    assert high.rows() == everything.take(sign * everything.value >= 0.5).rows()

    apart = wiggly.extrema(min_distance=1.0)
    for kind, better in (("maximum", np.greater), ("minimum", np.less)):
        kept = apart.take(apart.kind == kind)
        assert np.all(np.diff(kept.position) >= 1.0)
        every = everything.take(everything.kind == kind)
        for p, v in zip(every.position, every.value, strict=True):
            if p in kept.position:
                continue
            # Dropped only for a kept point of its kind, nearby and better.
            near = np.abs(kept.position - p) < 1.0
            assert np.any(near & (better(kept.value, v) | (kept.value == v)))


def test_the_record_prints_as_a_table_and_converts_to_a_dataframe(wiggly):
    found = wiggly.extrema(min_prominence=0.3)
    text = str(found)
    assert text.splitlines()[0].split() == [
        "position",
        "kind",
        "value",
        "curvature",
        "prominence",
        "p_value",
    ]
    assert len(text.splitlines()) == 2 + len(found)
    frame = found.to_pandas()
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == [
        "position",
        "kind",
        "value",
        "curvature",
        "prominence",
        "p_value",
    ]
    assert frame["position"].tolist() == found.position.tolist()
    assert "(no stationary points)" in str(wiggly.extrema(min_prominence=1e9))


def test_a_curve_undefined_everywhere_is_an_error_not_an_empty_table():
    # Only the grid's ends, which are observations, have one within 5e-6.
    smoother = orvenna.KernelSmoother([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 1.0], 1e-6)
    for search in (smoother.extrema, smoother.crossings):
        with pytest.raises(ValueError, match="undefined at nearly every grid point"):
            search(grid=400)
    assert len(smoother.extrema()) > 0  # a quarter bandwidth apart, the grid finds them


def test_crossings_are_the_module_roots_of_the_level(wiggly):
    grid = wiggly.grid(500)
    d1 = _orvenna.gauss_kde_eval(grid, wiggly.x, wiggly.y, wiggly.bandwidth, 1)
    expected = _orvenna.find_roots_on_grid(
        grid, d1, wiggly.x, wiggly.y, wiggly.bandwidth, -0.5, 1e-9, 100, True, 5.0
    )
    assert_same_bits(wiggly.crossings(-0.5, 500), np.asarray(expected).tolist())


@pytest.mark.parametrize(
    "grid, message",
    [
        (1, "at least 2 points"),
        (np.array([0.0, 2.0, 1.0]), "strictly increasing"),
        (np.array([0.0, np.nan]), "strictly increasing"),
    ],
)
def test_bad_grids_are_refused(wiggly, grid, message):
    with pytest.raises(ValueError, match=message):
        wiggly.extrema(grid)


def test_plot_draws_on_the_given_axes_and_returns_them(wiggly):
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    try:
        found = wiggly.extrema(min_prominence=0.3)
        assert wiggly.plot(ax, extrema=found) is ax
        labels = ax.get_legend_handles_labels()[1]
        assert {"observations", "smoothed m(x)", "local maximum"} <= set(labels)
        assert sum(
            len(c.get_offsets()) for c in ax.collections[1:] if hasattr(c, "get_offsets")
        ) >= len(found)
    finally:
        plt.close(fig)
    made = wiggly.plot()
    assert made.figure is not fig
    plt.close(made.figure)
