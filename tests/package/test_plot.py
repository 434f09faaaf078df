"""The picture as a person keeps it: the legend off the data, labelled axes, a slope axis
scaled to the bulk of the slope, and gaps of the data drawn as gaps."""

import math

import matplotlib
import numpy as np
import pytest

import orvenna

matplotlib.use("Agg")
import matplotlib.pyplot as plt


@pytest.fixture
def drawn():
    """Draw on a new figure, rendered, closed afterwards."""
    figures = []

    def draw(smoother, **kwargs):
        ax = smoother.plot(**kwargs)
        figures.append(ax.figure)
        ax.figure.canvas.draw()
        return ax

    yield draw
    for figure in figures:
        plt.close(figure)


def gapped_signal():
    """A noisy sine with a stretch of no data, and steep edges beside it."""
    rng = np.random.default_rng(4)
    x = np.sort(rng.uniform(0.0, 10.0, 600))
    x = x[(x < 4.0) | (x > 6.0)]
    return x, np.sin(x) + 0.1 * rng.standard_normal(x.size)


def test_the_legend_covers_no_data_and_stays_on_the_figure(drawn):
    smoother = orvenna.KernelSmoother(*gapped_signal(), 0.15)
    ax = drawn(smoother)
    figure_box = ax.figure.bbox
    legend_box = ax.get_legend().get_window_extent()
    assert figure_box.x0 <= legend_box.x0 and legend_box.x1 <= figure_box.x1
    assert figure_box.y0 <= legend_box.y0 and legend_box.y1 <= figure_box.y1
    # Not over any observation, point or curve drawn in the axes.
    for artist in [*ax.collections, *ax.lines]:
        if hasattr(artist, "get_offsets") and len(artist.get_offsets()):
            points = artist.get_offset_transform().transform(artist.get_offsets())
        elif hasattr(artist, "get_xydata"):
            points = artist.get_transform().transform(artist.get_xydata())
        else:
            continue
        px, py = points[np.isfinite(points).all(axis=1)].T
        covered = (px > legend_box.x0) & (px < legend_box.x1)
        covered &= (py > legend_box.y0) & (py < legend_box.y1)
        assert not covered.any(), artist
    assert not legend_box.overlaps(ax.get_window_extent())


def test_axes_are_labelled_from_the_given_names(drawn):
    smoother = orvenna.KernelSmoother(*gapped_signal(), 0.15)
    ax = drawn(smoother, x_label="time (ms)", y_label="acceleration (g)")
    assert ax.get_xlabel() == "time (ms)" and ax.get_ylabel() == "acceleration (g)"
    slope_ax = next(other for other in ax.figure.axes if other is not ax)
    assert slope_ax.get_ylabel() == "slope m', acceleration (g) per time (ms)"
    assert drawn(smoother).get_xlabel() == "x"


def test_the_slope_axis_follows_the_bulk_and_marks_the_spikes(drawn):
    x = np.linspace(0.0, 2.0 * math.pi, 400)
    y = np.sin(x)
    y[200] += 30.0  # one wild observation: the slope spikes to about ±300 beside it
    smoother = orvenna.KernelSmoother(x, y, 0.02)
    ax = drawn(smoother, grid=2000)
    slope_ax = next(other for other in ax.figure.axes if other is not ax)
    low, high = slope_ax.get_ylim()
    slope = smoother.derivative(smoother.grid(2000), 1)
    assert slope.max() > 200.0 and high < 0.1 * slope.max()  # not flattened by the spike
    assert high > 1.0 and low < -1.0  # the sine's own slope stays in view
    marks = [c for c in slope_ax.collections if c.get_label() == "slope beyond the axis"]
    heights = np.concatenate([c.get_offsets()[:, 1] for c in marks])
    assert set(heights.tolist()) == {low, high}  # one on each edge, where the spike leaves
    assert "slope beyond the axis" in ax.get_legend_handles_labels()[1] or any(
        t.get_text() == "slope beyond the axis" for t in ax.get_legend().get_texts()
    )


def test_a_gap_of_the_data_is_drawn_as_a_gap(drawn):
    smoother = orvenna.KernelSmoother(*gapped_signal(), 0.15)
    ax = drawn(smoother)
    curve = next(line for line in ax.lines if line.get_label() == "smoothed m(x)")
    x, y = curve.get_xdata(), curve.get_ydata()
    inside = (x > 4.3) & (x < 5.7)  # within the gap, past 2 bandwidths from the data
    assert np.isnan(y[inside]).all() and np.isfinite(y[(x < 3.9) | (x > 6.1)]).all()
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "gap (no observation within 2 bandwidths)" in labels
    assert "1 gap in the data" in ax.get_legend().get_title().get_text()


def test_a_report_figure_and_dates_on_the_axis(drawn):
    days = np.arange(np.datetime64("2020-01-01"), np.datetime64("2021-01-01"))
    value = np.sin(2.0 * np.pi * np.arange(days.size) / 365.0)
    ax = drawn(orvenna.KernelSmoother(days, value, np.timedelta64(10, "D")))
    assert tuple(ax.figure.get_size_inches()) == (8.0, 5.0) and ax.figure.dpi == 150
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert {"Mar", "May", "Jul"} <= set(labels) and "2020" in labels
    assert ax.get_xlabel() == "date"
