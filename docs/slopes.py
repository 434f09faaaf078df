"""Draws docs/slopes.png: the slope of the motorcycle data at the curve's bandwidth and at
its own.

    .venv/bin/python docs/slopes.py

The slope (the local quadratic's) at the curve's cross-validated bandwidth follows the
noise; `bandwidth_for(1)` smooths it at a bandwidth chosen for slopes.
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
    smoother = orvenna.KernelSmoother(times, accel)
    h0, h1 = smoother.bandwidth_for(0), smoother.bandwidth_for(1)
    reused = orvenna.KernelSmoother(times, accel, h0)
    grid = np.linspace(times.min(), times.max(), 1500)
    figure, (top, bottom) = plt.subplots(2, 1, figsize=(9, 6.5), sharex=True)
    top.plot(times, accel, ".", color="0.6", label="observations")
    top.plot(grid, smoother(grid), color="C0", label=f"m at its cross-validated bandwidth {h0:.3g}")
    top.set_xlim(grid[0], grid[-1])
    top.set_ylabel("head acceleration (g)")
    top.legend(loc="upper left", frameon=False)
    bottom.plot(
        grid,
        reused.derivative(grid, 1),
        color="C1",
        lw=0.8,
        label=f"the slope at the curve's bandwidth {h0:.3g}",
    )
    bottom.plot(
        grid,
        smoother.derivative(grid, 1),
        color="C0",
        lw=2,
        label=f"the slope at its own bandwidth_for(1) = {h1:.3g}",
    )
    bottom.axhline(0.0, color="0.5", lw=0.5)
    bottom.set_ylabel("slope (g per ms)")
    bottom.set_xlabel("time after impact (ms)")
    bottom.legend(loc="lower left", frameon=False, ncol=2)
    figure.suptitle("mcycle: the slope at the curve's bandwidth and at its own")
    figure.tight_layout()
    figure.savefig(HERE / "slopes.png", dpi=110)


if __name__ == "__main__":
    main()
