"""Draws docs/estimators.png: Nadaraya-Watson against local linear on the motorcycle data.

    .venv/bin/python docs/estimators.py

Both curves at one bandwidth, the local linear fit's cross-validated one, on the whole
range and at each end, where the kernel-weighted mean is pulled towards the inside.
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import orvenna

HERE = Path(__file__).resolve().parent
# Silverman (1985) via R's MASS::mcycle: head acceleration (g) against time (ms).
DATA = HERE / "data" / "mcycle.csv"


def main() -> None:
    times, accel = np.loadtxt(DATA, delimiter=",", skiprows=1, unpack=True)
    local_linear = orvenna.KernelSmoother(times, accel, degree=1)
    bw = local_linear.bandwidth
    constant = orvenna.KernelSmoother(times, accel, bw, degree=0)
    grid = np.linspace(times.min(), times.max(), 1200)
    figure = plt.figure(figsize=(10, 7))
    whole = figure.add_subplot(2, 1, 1)
    ends = [figure.add_subplot(2, 2, 3), figure.add_subplot(2, 2, 4)]
    views = [(whole, (times.min(), times.max())), (ends[0], (2.0, 16.0)), (ends[1], (40.0, 58.0))]
    for ax, (lo, hi) in views:
        shown = (times >= lo) & (times <= hi)
        ax.scatter(times[shown], accel[shown], s=12, color="0.6", label="observations")
        ax.plot(grid, constant(grid), color="tab:orange", label="Nadaraya-Watson (degree=0)")
        ax.plot(grid, local_linear(grid), color="tab:blue", label="local linear (degree=1)")
        ax.set_xlim(lo, hi)
        margin = 0.1 * np.ptp(accel[shown])
        ax.set_ylim(accel[shown].min() - margin, accel[shown].max() + margin)
        ax.set_xlabel("time after impact (ms)")
        ax.set_ylabel("head acceleration (g)")
    for ax, end in zip(ends, (times.min(), times.max()), strict=True):
        curves = ((constant, "tab:orange", -16), (local_linear, "tab:blue", 8))
        for smoother, color, rise in curves:
            value = float(smoother(end))
            ax.plot([end], [value], "o", color=color)
            ax.annotate(
                f"{value:.1f}",
                (end, value),
                textcoords="offset points",
                xytext=(8 if end == times.min() else -34, rise),
                color=color,
            )
    whole.set_title(f"mcycle, both at the local linear fit's cross-validated bandwidth {bw:.3g} ms")
    ends[0].set_title("the left end")
    ends[1].set_title("the right end")
    whole.legend(loc="lower right")
    figure.tight_layout()
    figure.savefig(HERE / "estimators.png", dpi=100)


if __name__ == "__main__":
    main()
