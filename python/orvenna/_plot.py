"""The picture: observations, the smoothed curve, its slope, the stationary points and the gaps.

Made to be kept in a report: the legend sits above the axes, never on the data; the
slope's axis is scaled to the bulk of the slope, so that a few spikes (at the edges of
gaps, say) do not flatten it, and the spikes it clips are marked on its edge; the curve
is not drawn in gaps of the data, which are shaded.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from orvenna._curve import Curve
from orvenna._data import FloatArray
from orvenna._dates import duration_text
from orvenna._engine import Smoothing
from orvenna._extrema import MAXIMUM, MINIMUM, PLATEAU, Extrema
from orvenna._gaps import GAP_BANDWIDTHS

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from orvenna._bands import Band
    from orvenna._sizer import SiZer

# A figure for a report page: 8 by 5 inches at 150 dots per inch (1200 by 750 pixels).
FIGURE_SIZE = (8.0, 5.0)
DPI = 150

MARKERS: dict[str, dict[str, Any]] = {
    MINIMUM: dict(marker="v", color="tab:green", label="local minimum"),
    MAXIMUM: dict(marker="^", color="tab:red", label="local maximum"),
    PLATEAU: dict(marker="D", color="tab:purple", label="plateau"),
}
SLOPE_COLOUR = "tab:orange"

# The slope's axis spans the slope's range, but no further than BULK_REACH times the
# spread of its 5th to 95th percentiles beyond them.
BULK_QUANTILES = (5.0, 95.0)
BULK_REACH = 1.5
# Legend entries longer than this many characters take a three-column legend.
LONG_LABEL = 30


class Labels(NamedTuple):
    x: str
    y: str


@dataclass(frozen=True)
class Drawing:
    """What the picture shows; positions are datetime64 where x holds dates or times."""

    x_obs: NDArray[Any]
    y_obs: FloatArray
    settings: Smoothing
    curve: Curve
    in_gap: NDArray[np.bool_]  # the curve's grid points inside a gap
    gap_count: int
    found: Extrema
    slope: bool
    labels: Labels
    dated: bool
    band: Band | None = None  # its `at` in the positions of x_obs

    @property
    def slope_unit(self) -> str:
        return "day" if self.dated else self.labels.x

    @property
    def title(self) -> str:
        settings = self.settings

        def length(h: float) -> str:
            return duration_text(h) if self.dated else f"{h:.3g}"

        bandwidth = length(settings.bw)
        slope_bw = self.found.slope_bandwidth
        if math.isfinite(slope_bw) and slope_bw != settings.bw:
            bandwidth += f" (slope {length(slope_bw)})"
        truncation = f"cutoff {settings.cutoff:g}" if settings.truncate else "no truncation"
        gaps = self.gap_count
        return (
            f"{self.x_obs.size} observations, bandwidth {bandwidth}, {truncation}; "
            f"{len(self.found)} stationary points"
            + (f", {gaps} gap{'s' * (gaps > 1)} in the data" if gaps else "")
        )


def new_figure() -> tuple[Figure, Axes]:
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plot() needs matplotlib: pip install 'orvenna[plot]'") from None
    return plt.subplots(figsize=FIGURE_SIZE, dpi=DPI, layout="constrained")


def draw_points(ax: Axes, found: Extrema) -> None:
    # One collection per kind, however many points: thousands stay quick to draw.
    for kind, style in MARKERS.items():
        chosen = found.take(found.kind == kind)
        if not len(chosen):
            continue
        ax.vlines(
            chosen.position,
            0,
            1,
            transform=ax.get_xaxis_transform(),
            color=style["color"],
            linewidth=0.8,
            linestyle=":",
            alpha=0.6,
        )
        ax.scatter(
            chosen.position,
            chosen.value,
            s=60,
            zorder=5,
            edgecolors="black",
            linewidths=0.6,
            **style,
        )


def align_zero(ax: Axes, other: Axes) -> None:
    """Put zero at the same height on both y axes, so m' = 0 lines up with the points,
    unless that would more than double the other axis's span (zero near an edge)."""
    lo, hi = ax.get_ylim()
    other_lo, other_hi = other.get_ylim()
    if not lo < 0.0 < hi or not other_lo < 0.0 < other_hi:
        return
    below = -lo / (hi - lo)  # share of the axis below zero
    span = max(other_hi / (1.0 - below), -other_lo / below)
    if span <= 2.0 * (other_hi - other_lo):
        other.set_ylim(-below * span, (1.0 - below) * span)


def slope_limits(slope: FloatArray) -> tuple[float, float] | None:
    """The slope's range, cut to the bulk of the slope, with a margin; None if undefined."""
    finite = slope[np.isfinite(slope)]
    if finite.size == 0:
        return None
    low, high = float(finite.min()), float(finite.max())
    q_low, q_high = (float(q) for q in np.percentile(finite, BULK_QUANTILES))
    spread = q_high - q_low
    if spread > 0.0:
        low = max(low, q_low - BULK_REACH * spread)
        high = min(high, q_high + BULK_REACH * spread)
    margin = 0.05 * (high - low) or 1.0
    return low - margin, high + margin


def run_extremes(values: FloatArray, beyond: NDArray[np.bool_]) -> NDArray[np.intp]:
    """The index of the largest |value| in each run of consecutive `beyond` points."""
    edges = np.diff(np.concatenate(([0], beyond.astype(np.int8), [0])))
    starts, stops = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
    return np.array(
        [a + int(np.argmax(np.abs(values[a:b]))) for a, b in zip(starts, stops, strict=True)],
        dtype=np.intp,
    )


def draw_slope(ax: Axes, drawing: Drawing) -> tuple[list[Any], list[str]]:
    """m' on a right-hand axis scaled to its bulk; returns its legend entries."""
    curve = drawing.curve
    slope = np.where(drawing.in_gap, np.nan, curve.slope)
    slope_ax = ax.twinx()
    slope_ax.plot(
        curve.x, slope, color=SLOPE_COLOUR, linewidth=1.1, linestyle="--", label="slope m' (right)"
    )
    slope_ax.axhline(0.0, color=SLOPE_COLOUR, linewidth=0.6, alpha=0.6)
    slope_ax.set_ylabel(
        f"slope m', {drawing.labels.y} per {drawing.slope_unit}", color=SLOPE_COLOUR
    )
    slope_ax.tick_params(axis="y", colors=SLOPE_COLOUR)
    limits = slope_limits(slope)
    if limits is not None:
        slope_ax.set_ylim(*limits)
    align_zero(ax, slope_ax)
    low, high = slope_ax.get_ylim()
    for beyond, edge, marker in ((slope > high, high, "^"), (slope < low, low, "v")):
        runs = run_extremes(slope, beyond)
        if runs.size:
            slope_ax.scatter(
                curve.x[runs],
                np.full(runs.size, edge),
                marker=marker,
                s=28,
                color=SLOPE_COLOUR,
                clip_on=False,
                zorder=6,
                label="slope beyond the axis",
            )
    handles, labels = slope_ax.get_legend_handles_labels()
    unique = dict(zip(labels, handles, strict=True))  # one entry for both edges
    return list(unique.values()), list(unique)


def date_axis(ax: Axes) -> None:
    """Dates on the x axis, as concise as their span allows."""
    import matplotlib.dates as mdates

    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]


def date_number_of_1970() -> float:
    import matplotlib.dates as mdates

    return float(mdates.date2num(np.datetime64("1970-01-01T00:00")))  # type: ignore[no-untyped-call]


def legend_columns(labels: list[str]) -> int:
    """Four columns of short entries, three where one is long: the legend stays within the
    figure's width."""
    return min(4 if max(map(len, labels), default=0) <= LONG_LABEL else 3, len(labels))


def draw_band(ax: Axes, band: Band) -> None:
    kind = "simultaneous" if band.simultaneous else "pointwise"
    ax.fill_between(
        band.at,
        band.lower,
        band.upper,
        color="tab:blue",
        alpha=0.2,
        linewidth=0,
        label=f"{band.level:.0%} {kind} band for E[m(x)]",
    )


def draw(ax: Axes | None, drawing: Drawing) -> Axes:
    if ax is None:
        _, ax = new_figure()
    curve = drawing.curve
    ax.scatter(
        drawing.x_obs,
        drawing.y_obs,
        s=8,
        color="0.6",
        alpha=0.7,
        label="observations",
        rasterized=drawing.x_obs.size > 10_000,
    )
    value = np.where(drawing.in_gap, np.nan, curve.value)
    ax.plot(curve.x, value, color="tab:blue", linewidth=2, label="smoothed m(x)")
    if drawing.band is not None:
        draw_band(ax, drawing.band)
    draw_points(ax, drawing.found)
    if np.any(drawing.in_gap):
        ax.fill_between(
            curve.x,
            0,
            1,
            where=drawing.in_gap.tolist(),
            transform=ax.get_xaxis_transform(),
            color="0.85",
            alpha=0.6,
            linewidth=0,
            label=f"gap (no observation within {GAP_BANDWIDTHS:g} bandwidths)",
        )
    ax.set_xlabel(drawing.labels.x)
    ax.set_ylabel(drawing.labels.y)
    if curve.x.dtype.kind == "M":
        date_axis(ax)
    handles, labels = ax.get_legend_handles_labels()
    if drawing.slope:
        more_handles, more_labels = draw_slope(ax, drawing)
        handles, labels = handles + more_handles, labels + more_labels
    # Above the axes, under the title (the legend's own), never on the data.
    ax.legend(
        handles,
        labels,
        loc="lower center",
        bbox_to_anchor=(0.5, 1.0),
        ncol=legend_columns(labels),
        fontsize=8,
        frameon=False,
        title=drawing.title,
        title_fontsize=10,
        borderaxespad=0.2,
    )
    ax.grid(alpha=0.25)
    return ax


# SiZer's colours for the slope map, and those of the SiCon curvature maps of the
# R package feature: (class, colour, label), in the legend's order.
SIZER_COLOURS: dict[str, tuple[tuple[int, str, str], ...]] = {
    "slope": (
        (1, "#2b4fc7", "significantly increasing"),
        (-1, "#d7261e", "significantly decreasing"),
        (0, "#9b59b6", "not significant"),
        (2, "#bdbdbd", "too few data (ESS < 5)"),
    ),
    "curvature": (
        (1, "#2b4fc7", "significantly convex"),
        (-1, "#f28e2b", "significantly concave"),
        (0, "#59a14f", "not significant"),
        (2, "#bdbdbd", "too few data (ESS < 5)"),
    ),
}


def cell_edges(centres: FloatArray, log: bool) -> FloatArray:
    """Edges of the cells around ascending centres: midpoints, the ends mirrored."""
    values = np.log(centres) if log else centres
    if values.size == 1:
        inner = np.array([values[0] - 0.5, values[0] + 0.5])
    else:
        middle = 0.5 * (values[1:] + values[:-1])
        inner = np.concatenate(([2 * values[0] - middle[0]], middle, [2 * values[-1] - middle[-1]]))
    edges: FloatArray = np.exp(inner) if log else inner
    return edges


def draw_sizer(ax: Axes | None, found: SiZer, kind: str) -> Axes:
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch

    if ax is None:
        _, ax = new_figure()
    classes = SIZER_COLOURS[kind]
    values = found.slope if kind == "slope" else found.curvature
    index = np.zeros(values.shape, dtype=np.int8)
    for i, (value, _, _) in enumerate(classes):
        index[values == value] = i
    colours = ListedColormap([colour for _, colour, _ in classes])
    # Dates as matplotlib's date numbers, which count days from its epoch.
    offset = date_number_of_1970() if found.dated else 0.0
    ax.pcolormesh(
        cell_edges(found.grid, False) + offset,
        cell_edges(found.bandwidths, True),
        index,
        cmap=colours,
        norm=BoundaryNorm(np.arange(len(classes) + 1) - 0.5, len(classes)),
        shading="flat",
        rasterized=True,
    )
    ax.set_yscale("log")
    # SiZer's guide to the scale: the kernel's reach (2h either side) about the centre.
    centre = 0.5 * (found.grid[0] + found.grid[-1]) + offset
    for side in (-1.0, 1.0):
        ax.plot(centre + side * 2.0 * found.bandwidths, found.bandwidths, "w--", linewidth=0.8)
    ax.set_xlim(found.grid[0] + offset, found.grid[-1] + offset)
    ax.set_ylim(found.bandwidths[0], found.bandwidths[-1])
    ax.set_xlabel("date" if found.dated else "x")
    ax.set_ylabel("bandwidth h (days)" if found.dated else "bandwidth h")
    if found.dated:
        date_axis(ax)
    handles = [Patch(facecolor=colour, label=label) for _, colour, label in classes]
    quantity = "slope m'" if kind == "slope" else "curvature m''"
    # Above the axes, under the title (the legend's own), as in the smoother's picture: no
    # cell is hidden and the axis label stays clear.
    ax.legend(
        handles=handles,
        loc="lower center",
        bbox_to_anchor=(0.5, 1.0),
        ncol=len(handles),
        fontsize=8,
        frameon=False,
        title=f"SiZer map of the {quantity}: {found.level:.0%} simultaneous along each row; "
        "dashed: 2h about the centre",
        title_fontsize=10,
        borderaxespad=0.2,
    )
    return ax
