"""Draws docs/significance.png: yearly sunspot numbers with their smoothed curve, its 95 %
simultaneous band, the extrema that are significant at 5 %, and the SiZer map.

    .venv/bin/python docs/significance.py

The band covers the curve smoothed at the chosen bandwidth (what is estimated), not the
unsmoothed truth; the significant extrema are those whose slope is significantly rising
on one side and falling on the other, simultaneously over the grid.
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import orvenna

HERE = Path(__file__).resolve().parent
# Yearly mean sunspot numbers 1700-1988 (R's datasets::sunspot.year).
DATA = HERE / "data" / "sunspots.csv"


def main() -> None:
    year, spots = np.loadtxt(DATA, delimiter=",", skiprows=1, unpack=True)
    # Cross-validation interpolates these yearly values (it warns so); 2 years keeps the
    # eleven-year cycle and smooths the year-to-year noise.
    smoother = orvenna.KernelSmoother(year, spots, bandwidth=2.0)
    grid = smoother.grid()
    band = smoother.confidence_band(grid, simultaneous=True)
    found = smoother.extrema()
    real = smoother.extrema(significance=0.05)
    maps = orvenna.sizer(year, spots)
    figure, (top, bottom) = plt.subplots(
        2, 1, figsize=(9, 7.5), sharex=True, height_ratios=(1.1, 1.0), layout="constrained"
    )
    top.plot(year, spots, ".", ms=3, color="0.55", label="observations")
    top.fill_between(
        grid,
        band.lower,
        band.upper,
        color="C0",
        alpha=0.25,
        lw=0,
        label="95 % simultaneous band for E[m]",
    )
    top.plot(
        grid,
        band.estimate,
        color="C0",
        lw=1.6,
        label=f"m, bandwidth {smoother.bandwidth:.3g} years",
    )
    weak = found.take(~np.isin(found.position, real.position) & (found.kind != "plateau"))
    top.plot(
        weak.position,
        weak.value,
        "o",
        mfc="none",
        mec="0.3",
        ms=6,
        label=f"extrema not significant ({len(weak)})",
    )
    for kind, marker, colour in (("maximum", "^", "C3"), ("minimum", "v", "C2")):
        chosen = real.take(real.kind == kind)
        top.plot(
            chosen.position,
            chosen.value,
            marker,
            color=colour,
            mec="black",
            ms=7,
            label=f"significant {kind} at 5 % ({len(chosen)})",
        )
    top.set_ylabel("sunspot number (yearly mean)")
    top.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=3, fontsize=8, frameon=False)
    maps.plot(bottom)
    bottom.set_xlabel("year")
    figure.savefig(HERE / "significance.png", dpi=110)
    print(f"bandwidth {smoother.bandwidth:.4g}; {len(found)} extrema, {len(real)} significant")


if __name__ == "__main__":
    main()
