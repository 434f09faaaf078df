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
    return orvenna.KernelSmoother(x, y, 0.04, degree=0)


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
    assert len(text.splitlines()) == 3 + len(found)
    assert text.splitlines()[-1] == "(roots of m' and kinds by m'' with bandwidth 0.04)"
    frame = found.to_pandas()
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == [
        "position",
        "kind",
        "value",
        "curvature",
        "prominence",
        "p_value",
        "start",
        "end",
    ]
    assert frame["position"].tolist() == found.position.tolist()
    assert "(no stationary points)" in str(wiggly.extrema(min_prominence=1e9))


def test_a_curve_undefined_everywhere_is_an_error_not_an_empty_table():
    # Only the grid's ends, which are observations, have one within 5e-6.
    smoother = orvenna.KernelSmoother([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 1.0], 1e-6, degree=0)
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


def test_the_record_is_a_sequence_of_named_rows(wiggly):
    found = wiggly.extrema(min_prominence=0.3)
    rows = list(found)
    assert len(rows) == len(found) >= 2
    assert rows == found.rows() and found[0] == rows[0] and found[-1] == rows[-1]
    first = found[0]
    assert isinstance(first, orvenna.ExtremumRow)
    assert first.position == found.position[0] and first.kind == found.kind[0]
    assert first.start == first.end == first.position  # a minimum or maximum is a point
    with pytest.raises(IndexError):
        found[len(found)]
    with pytest.raises(TypeError, match="chosen by an integer"):
        found[0.5]


def test_a_flat_stretch_is_one_plateau_with_its_extent():
    x = np.linspace(0.0, 10.0, 101)
    step = orvenna.KernelSmoother(x, (x > 5.0).astype(float), 0.2)
    found = step.extrema()
    assert found.kind.tolist() == ["plateau", "plateau"]
    low, high = found
    assert (low.start, high.end) == (0.0, 10.0)
    assert 2.0 < low.end < 5.0 < high.start < 8.0
    assert low.position == (low.start + low.end) / 2.0
    assert abs(step.derivative(low.position, 1)) <= 1e-9
    assert "start" in str(found).splitlines()[0]
    flat = orvenna.KernelSmoother(x, np.ones_like(x), 0.5).extrema(grid=2000)
    assert flat.kind.tolist() == ["plateau"] and (flat[0].start, flat[0].end) == (0.0, 10.0)


def two_clusters(gap: float, seed: int = 1):
    """A noisy cosine on [0, 1] and on [1 + gap, 2 + gap]."""
    rng = np.random.default_rng(seed)
    x = np.concatenate([np.linspace(0.0, 1.0, 60), np.linspace(1.0 + gap, 2.0 + gap, 60)])
    return x, np.cos(3.0 * x) + 0.1 * rng.standard_normal(x.size)


@pytest.mark.parametrize("gap", [0.9, 2.0], ids=["curve-defined", "curve-undefined"])
def test_no_stationary_point_is_reported_in_a_gap_of_the_data(gap):
    smoother = orvenna.KernelSmoother(*two_clusters(gap), 0.1)
    gaps = smoother.gaps()
    assert len(gaps) == 1
    assert gaps.rows()[0] == pytest.approx((1.2, 0.8 + gap))
    tables = [smoother.extrema(tol=tol) for tol in (1e-9, 1e-6, 1e-3)]
    for found in tables:
        assert not np.any((found.position > 1.2) & (found.position < 0.8 + gap))
        assert found.gaps.rows() == gaps.rows() and found.skipped >= 1
    # What is left does not depend on the tolerance.
    assert tables[0].kind.tolist() == tables[1].kind.tolist() == tables[2].kind.tolist()
    assert tables[0].position == pytest.approx(tables[1].position, abs=1e-6)


def test_gaps_follow_the_truncation_window_and_the_grid():
    x = np.array([0.0, 1.0, 2.0, 3.0, 10.0, 11.0])
    narrow = orvenna.KernelSmoother(x, np.sin(x), 1.0, cutoff=1.5)
    assert narrow.gaps().rows() == [(4.5, 8.5)]  # within 1.5 bandwidths, not 2
    wide = orvenna.KernelSmoother(x, np.sin(x), 1.0)
    assert wide.gaps().rows() == [(5.0, 8.0)]
    assert wide.gaps(np.linspace(-5.0, 15.0, 50)).rows() == [(-5.0, -2.0), (5.0, 8.0), (13.0, 15.0)]
    assert str(wide.gaps()) == "5 to 8" and len(orvenna.KernelSmoother(x, x, 5.0).gaps()) == 0


def test_the_curve_is_a_record_of_the_grid_and_three_columns(wiggly):
    curve = wiggly.curve(300)
    rows = wiggly.derivatives(wiggly.grid(300))
    assert_same_bits(curve.x, wiggly.grid(300).tolist())
    assert_same_bits(curve.value, rows[:, 0].tolist())
    assert_same_bits(curve.slope, rows[:, 1].tolist())
    assert_same_bits(curve.curvature, rows[:, 2].tolist())
    frame = curve.to_pandas()
    assert list(frame.columns) == ["x", "value", "slope", "curvature"] and len(frame) == 300
    assert len(wiggly.curve()) == wiggly.grid().size


def test_prominence_stops_at_a_gap_as_at_an_end():
    # A rise on [0, 3], nothing on (3, 6), a valley at 7 on [6, 10]: the valley is one deep
    # from its side of the gap (m = 1 at x = 6), not three (m = 3 at x = 3, past the gap).
    x = np.concatenate([np.linspace(0.0, 3.0, 301), np.linspace(6.0, 10.0, 401)])
    y = np.where(x < 4.5, x, (x - 7.0) ** 2)
    found = orvenna.KernelSmoother(x, y, 0.1).extrema()
    assert found.kind.tolist() == ["minimum"] and found.gaps.rows() == [(3.2, 5.8)]
    assert found.prominence[0] == pytest.approx(1.0, abs=0.1)  # m at the border, near 1
