"""The picture: observations, smoothed curve, its slope, and the stationary points."""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt

from orvenna_demo.analysis import SmoothedCurve, StationaryPoint
from orvenna_demo.observations import Observations
from orvenna_demo.settings import Settings

MARKERS = {
    "local_min": dict(marker="v", color="tab:green", label="local minimum"),
    "local_max": dict(marker="^", color="tab:red", label="local maximum"),
    "plateau": dict(marker="D", color="tab:purple", label="plateau"),
}


def draw_points(ax, points: list[StationaryPoint]) -> None:
    for p in points:  # ties each point to the zero of the slope curve
        ax.axvline(p.x, color=MARKERS[p.kind]["color"], linewidth=0.8, linestyle=":", alpha=0.6)
    for kind, style in MARKERS.items():
        chosen = [p for p in points if p.kind == kind]
        if chosen:
            ax.scatter(
                [p.x for p in chosen],
                [p.value for p in chosen],
                s=70,
                zorder=5,
                edgecolors="black",
                linewidths=0.6,
                **style,
            )


def align_zero(ax, other) -> None:
    """Put zero at the same height on both y axes, so m' = 0 lines up with the points."""
    lo, hi = ax.get_ylim()
    other_lo, other_hi = other.get_ylim()
    if not lo < 0.0 < hi or not other_lo < 0.0 < other_hi:
        return
    below = -lo / (hi - lo)  # share of the axis below zero
    span = max(other_hi / (1.0 - below), -other_lo / below)
    other.set_ylim(-below * span, (1.0 - below) * span)


def write_plot(
    path: Path, obs: Observations, curve: SmoothedCurve, points: list[StationaryPoint], s: Settings
) -> None:
    fig, ax = plt.subplots(figsize=(10, 5.5), dpi=120)
    ax.scatter(obs.x, obs.y, s=8, color="0.6", alpha=0.7, label="observations")
    ax.plot(curve.x, curve.value, color="tab:blue", linewidth=2, label="smoothed m(x)")
    draw_points(ax, points)
    ax.set_xlabel("x")
    ax.set_ylabel("y, m(x)")
    slope_ax = ax.twinx()
    slope_ax.plot(
        curve.x,
        curve.slope,
        color="tab:orange",
        linewidth=1.2,
        linestyle="--",
        label="slope m'(x), right axis",
    )
    slope_ax.axhline(0.0, color="tab:orange", linewidth=0.6, alpha=0.6)
    slope_ax.set_ylabel("m'(x)", color="tab:orange")
    slope_ax.tick_params(axis="y", colors="tab:orange")
    align_zero(ax, slope_ax)
    handles, labels = ax.get_legend_handles_labels()
    more_handles, more_labels = slope_ax.get_legend_handles_labels()
    ax.legend(
        handles + more_handles, labels + more_labels, loc="lower left", fontsize=9, framealpha=0.9
    )
    truncation = f"cutoff {s.cutoff:g}" if s.use_truncation else "no truncation"
    ax.set_title(
        f"{obs.source}: {len(obs.x)} observations, bandwidth {s.bw:.3g}, "
        f"{truncation}; {len(points)} stationary points"
    )
    ax.grid(alpha=0.25)
    fig.tight_layout()
    try:
        fig.savefig(path, format="png")
    finally:
        plt.close(fig)
