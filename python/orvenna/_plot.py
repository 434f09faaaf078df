"""The picture: observations, the smoothed curve, its slope and the stationary points."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from orvenna._data import FloatArray
from orvenna._engine import Smoothing
from orvenna._extrema import MAXIMUM, MINIMUM, PLATEAU, Extrema

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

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
