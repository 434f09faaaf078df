"""The picture: observations, the smoothed curve, its slope and the stationary points."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from orvenna._data import FloatArray
from orvenna._engine import Smoothing
from orvenna._extrema import MAXIMUM, MINIMUM, PLATEAU, Extrema

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from orvenna._bands import Band
    from orvenna._sizer import SiZer

MARKERS: dict[str, dict[str, Any]] = {
    MINIMUM: dict(marker="v", color="tab:green", label="local minimum"),
    MAXIMUM: dict(marker="^", color="tab:red", label="local maximum"),
    PLATEAU: dict(marker="D", color="tab:purple", label="plateau"),
}


def new_figure() -> tuple[Figure, Axes]:
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plot() needs matplotlib: pip install 'orvenna[plot]'") from None
    return plt.subplots(figsize=(10, 5.5), dpi=120)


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
            s=70,
            zorder=5,
            edgecolors="black",
            linewidths=0.6,
            **style,
        )


def align_zero(ax: Axes, other: Axes) -> None:
    """Put zero at the same height on both y axes, so m' = 0 lines up with the points."""
    lo, hi = ax.get_ylim()
    other_lo, other_hi = other.get_ylim()
    if not lo < 0.0 < hi or not other_lo < 0.0 < other_hi:
        return
    below = -lo / (hi - lo)  # share of the axis below zero
    span = max(other_hi / (1.0 - below), -other_lo / below)
    other.set_ylim(-below * span, (1.0 - below) * span)


def draw(
    ax: Axes | None,
    observations: tuple[FloatArray, FloatArray],
    settings: Smoothing,
    x: FloatArray,
    value: FloatArray,
    slope: FloatArray | None,
    found: Extrema,
    band: Band | None = None,
) -> Axes:
    if ax is None:
        _, ax = new_figure()
    x_obs, y_obs = observations
    ax.scatter(
        x_obs,
        y_obs,
        s=8,
        color="0.6",
        alpha=0.7,
        label="observations",
        rasterized=x_obs.size > 10_000,
    )
    ax.plot(x, value, color="tab:blue", linewidth=2, label="smoothed m(x)")
    if band is not None:
        ax.fill_between(
            band.at,
            band.lower,
            band.upper,
            color="tab:blue",
            alpha=0.2,
            linewidth=0,
            label=f"{band.level:.0%} {'simultaneous' if band.simultaneous else 'pointwise'} "
            "band for E[m(x)]",
        )
    draw_points(ax, found)
    ax.set_xlabel("x")
    ax.set_ylabel("y, m(x)")
    handles, labels = ax.get_legend_handles_labels()
    if slope is not None:
        slope_ax = ax.twinx()
        slope_ax.plot(
            x,
            slope,
            color="tab:orange",
            linewidth=1.2,
            linestyle="--",
            label="slope m'(x), right axis",
        )
        slope_ax.axhline(0.0, color="tab:orange", linewidth=0.6, alpha=0.6)
        slope_ax.set_ylabel("m'(x)", color="tab:orange")
        slope_ax.tick_params(axis="y", colors="tab:orange")
        align_zero(ax, slope_ax)
        more_handles, more_labels = slope_ax.get_legend_handles_labels()
        handles, labels = handles + more_handles, labels + more_labels
    ax.legend(handles, labels, loc="lower left", fontsize=9, framealpha=0.9)
    truncation = f"cutoff {settings.cutoff:g}" if settings.truncate else "no truncation"
    ax.set_title(
        f"{x_obs.size} observations, bandwidth {settings.bw:.3g}, "
        f"{truncation}; {len(found)} stationary points"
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
    ax.pcolormesh(
        cell_edges(found.grid, False),
        cell_edges(found.bandwidths, True),
        index,
        cmap=colours,
        norm=BoundaryNorm(np.arange(len(classes) + 1) - 0.5, len(classes)),
        shading="flat",
        rasterized=True,
    )
    ax.set_yscale("log")
    # SiZer's guide to the scale: the kernel's reach (2h either side) about the centre.
    centre = 0.5 * (found.grid[0] + found.grid[-1])
    for side in (-1.0, 1.0):
        ax.plot(centre + side * 2.0 * found.bandwidths, found.bandwidths, "w--", linewidth=0.8)
    ax.set_xlim(found.grid[0], found.grid[-1])
    ax.set_ylim(found.bandwidths[0], found.bandwidths[-1])
    ax.set_xlabel("x")
    ax.set_ylabel("bandwidth h")
    handles = [Patch(facecolor=colour, label=label) for _, colour, label in classes]
    # Below the axes, so that no cell is hidden.
    ax.legend(
        handles=handles,
        loc="upper center",
        bbox_to_anchor=(0.5, -0.1),
        ncol=len(handles),
        fontsize=8,
        frameon=False,
    )
    quantity = "slope m'" if kind == "slope" else "curvature m''"
    ax.set_title(
        f"SiZer map of the {quantity}: {found.level:.0%} simultaneous along each row; "
        "dashed: 2h about the centre",
        fontsize=10,
    )
    return ax
