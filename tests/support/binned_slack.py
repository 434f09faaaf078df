"""The binned kernel sums' per-point bound terms as NumPy formulas: the reference whose bits
orvenna._binned.binned_kernel_sums keeps (the package takes them natively, in one pass over the
points, from orvenna._native's binned_slack)."""

from __future__ import annotations

import math

import numpy as np

from orvenna._binned import (
    SHARP_COARSE,
    STENCIL,
    UNIT_ROUNDOFF,
    Channels,
    Coarse,
    Grid,
    IntArray,
    KernelSums,
    correlate,
    kernel_peak,
    kernel_tail,
    peak_table,
    point_sums,
    range_peaks,
    relative_reach,
    scaled_table,
    underflow_tail,
)
from orvenna._data import FloatArray


def at_points(values: FloatArray, index: IntArray) -> FloatArray:
    """values[..., index]: np.take, many times faster than fancy indexing there."""
    return np.asarray(np.take(values, index, axis=-1))


def prefix_sums(values: FloatArray) -> FloatArray:
    """Along the last axis, with a leading zero: sum of values[..., lo:hi] = p[hi] - p[lo]."""
    out = np.zeros((*values.shape[:-1], values.shape[-1] + 1))
    np.cumsum(values, axis=-1, out=out[..., 1:])
    return out


def range_total(prefix: FloatArray, lo: IntArray, hi: IntArray) -> FloatArray:
    """sum over [lo, hi] (inclusive, clipped to the array, empty when hi < lo) per point."""
    size = prefix.shape[-1] - 1
    lo = np.clip(lo, 0, size)
    hi = np.clip(hi + 1, 0, size)
    hi = np.maximum(hi, lo)
    return np.asarray(at_points(prefix, hi) - at_points(prefix, lo))


def lagrange_bounds(theta: FloatArray) -> tuple[FloatArray, FloatArray]:
    """|prod_r (theta - r)| / 6! (the remainder's factor) and sum_s |l_s(theta)| (the
    Lebesgue function), for the six stencil nodes 0..5."""
    nodes = np.arange(STENCIL, dtype=np.float64)
    diffs = theta[:, None] - nodes[None, :]
    omega = np.abs(np.prod(diffs, axis=1)) / math.factorial(STENCIL)
    lebesgue = np.zeros_like(theta)
    for s in range(STENCIL):
        w = np.ones_like(theta)
        for r in range(STENCIL):
            if r != s:
                w = w * (theta - r) / (s - r)
        lebesgue += np.abs(w)
    return omega, lebesgue


def reference_kernel_sums(
    at: FloatArray,
    x_obs: FloatArray,
    channels: Channels,
    bw: float,
    kmax: int,
    truncate: bool,
    cutoff: float,
    spacing: float,
    coarse: float = SHARP_COARSE,
) -> KernelSums:
    """binned_kernel_sums with its correction and slack by the NumPy formulas: the point sums
    are the package's own (point_sums), the per-point bound terms are written out here."""
    ks = kmax + 1
    sums = point_sums(at, x_obs, channels, bw, kmax, truncate, cutoff, spacing, coarse)
    grid, bins, layout = sums.grid, sums.bins, sums.layout
    g = grid.intervals
    delta = grid.spacing / bw
    magnitude = bins[:, 4]
    width = cutoff * bw
    inner_lo, inner_hi, stencil = layout.T[:3]
    correction, coarse_slack = coarse_terms(at, grid, bw, kmax, truncate, width, bins)
    # The fine grid's own terms, per channel and point.
    theta = at / grid.spacing - (grid.first + stencil)
    omega, lebesgue = lagrange_bounds(theta)
    magnitude_prefix = prefix_sums(magnitude)
    in_set = range_total(magnitude_prefix, inner_lo, inner_hi)
    in_window = range_total(magnitude_prefix, inner_lo - 1, inner_hi + 1)
    peaks6 = np.array([kernel_peak(k, STENCIL) for k in range(ks)])
    peaks0 = np.array([kernel_peak(k, 0) for k in range(ks)])
    interpolation = (
        (omega * delta**STENCIL)[None, None, :] * peaks6[None, :, None] * in_set[:, None, :]
    )
    per_term = UNIT_ROUNDOFF * (float(sums.largest_count) + 200.0)
    arithmetic = (
        (per_term * lebesgue)[None, None, :] * peaks0[None, :, None] * in_window[:, None, :]
    )
    fft = lebesgue[None, None, :] * sums.fine_error[:, :, None]
    slack = coarse_slack + interpolation + arithmetic + fft
    if not truncate:
        # What the stencil nodes' sums leave out beyond `half` nodes.
        tail = (
            underflow_tail(kmax, sums.half, g, delta)[None, :, None]
            * (1.0 + lebesgue)[None, None, :]
        )
        slack = slack + tail * magnitude.sum(axis=1)[:, None, None]
    else:
        slack = slack + edge_part_slack(grid, bw, kmax, width, sums.part_magnitude)
    return KernelSums(sums.value, correction, slack, sums.window, grid)


def edge_part_slack(
    grid: Grid, bw: float, kmax: int, width: float, part_magnitude: FloatArray
) -> FloatArray:
    """The window edges' parts, summed against the kernel interpolated linearly across their
    intervals: (D/h)^2 / 8 max|f''| times their sum |c_i|, the max taken within 2 D/h of the
    window's half-width."""
    delta = grid.spacing / bw
    edge = width / bw
    lo = np.array([max(edge - 2.0 * delta, 0.0)])
    hi = np.array([edge + 2.0 * delta])
    peaks = np.array([range_peaks(k, 2, lo, hi)[0] for k in range(kmax + 1)])
    return np.asarray((delta**2 / 8.0 * peaks)[None, :, None] * part_magnitude[:, None, :])


def coarse_terms(
    at: FloatArray,
    grid: Grid,
    bw: float,
    kmax: int,
    truncate: bool,
    width: float,
    bins: FloatArray,
) -> tuple[FloatArray, FloatArray]:
    """The leading error terms of linear binning (the correction) and the bounds that live on
    the coarse grid, at the points.

    With Q2_j, Q3_j an interval's second- and third-order weights, the correction is
        -(D^2/2) sum_j Q2_j f''(mid_j - x) + (D^3/6) sum_j Q3_j f'''(mid_j - x)
    over the window's whole intervals, from the Q_j binned again onto the coarse grid
    (spacing Dc), convolved at the coarse nodes and interpolated linearly in x. Its slack:
    for each term, twice (Dc^2/8) sum |Q_j| max|f^(s+2)| near each offset (the coarse
    binning, and the interpolation in x); and for the intervals within 3 Dc + 2 D of the
    window's edges, where the coarse nodes' windows and the point's disagree,
    2 |Q_j| max|f^(s)| there. The remainder of linear binning beyond the two terms:
    (D^4/192) sum |c_i| max|f''''| near each offset.
    """
    ks = kmax + 1
    delta = grid.spacing / bw
    coarse = Coarse(
        grid.coarse, grid.intervals // grid.coarse, grid.spacing * grid.coarse, delta * grid.coarse
    )
    second, third, magnitude = bins[:, 2], bins[:, 3], bins[:, 4]
    half = relative_reach(width, coarse.spacing, bw, coarse.intervals, truncate)
    lead = [
        correlate(
            coarse.masses(second), scaled_table(kmax, 2, half, coarse.delta, -(delta**2) / 2.0)
        ),
        correlate(coarse.masses(third), scaled_table(kmax, 3, half, coarse.delta, delta**3 / 6.0)),
    ]
    wide = half + 4

    def peaks(s: int, factor: float) -> FloatArray:
        return peak_table(kmax, s, coarse.delta, wide, factor)

    twice_coarse = 2.0 * coarse.delta**2 / 8.0
    # Both bounds against the fourth derivative in one convolution (it is linear).
    fourth = (delta**4 / 192.0) * coarse.sizes(magnitude) + (
        delta**2 / 2.0 * twice_coarse
    ) * coarse.sizes(second)
    bounds = [
        correlate(fourth, peaks(4, 1.0)),
        correlate(coarse.sizes(third), peaks(5, delta**3 / 6.0 * twice_coarse)),
    ]

    node = np.floor(at / coarse.spacing).astype(np.int64) - grid.first // grid.coarse
    node = np.clip(node, 0, coarse.intervals - 1)
    theta = at / coarse.spacing - (node + grid.first // grid.coarse)
    correction = sum(
        (1.0 - theta) * at_points(term.out, node) + theta * at_points(term.out, node + 1)
        for term in lead
    )
    slack = sum(term.error[:, :, None] for term in lead) + sum(
        at_points(term.out, node) + term.error[:, :, None] for term in bounds
    )
    if truncate:
        slack = slack + edge_zone_slack(
            at, grid, bw, kmax, width, ((second, 2, delta**2 / 2.0), (third, 3, delta**3 / 6.0))
        )
    elif half < coarse.intervals + 8:
        # Beyond `half` coarse nodes (less the interpolation's reach), every kernel underflows.
        u = (half - 4) * coarse.delta
        for values, s, factor in (
            (magnitude, 4, delta**4 / 192.0),
            (second, 2, delta**2),
            (third, 3, delta**3 / 3.0),
        ):
            tail = np.array([kernel_tail(k, s, u) for k in range(ks)]) * factor
            slack = slack + tail[None, :, None] * np.abs(values).sum(axis=1)[:, None, None]
    return np.asarray(correction), np.asarray(slack)


def edge_zone_slack(
    at: FloatArray,
    grid: Grid,
    bw: float,
    kmax: int,
    width: float,
    terms: tuple[tuple[FloatArray, int, float], ...],
) -> FloatArray:
    """For each (weights Q, order s, factor) of the correction: factor 2 max|f^(s)| sum |Q_j|
    over the fine intervals whose midpoints lie within 3 Dc + 2 D of either edge of each
    point's window, max taken where the coarse nodes carrying them can lie."""
    delta = grid.spacing / bw
    zone = 3.0 * grid.spacing * grid.coarse + 2.0 * grid.spacing
    reach = zone / bw + 2.0 * delta * grid.coarse + delta
    edge = width / bw
    lo = np.array([max(edge - reach, 0.0)])
    hi = np.array([edge + reach])
    slack = np.zeros((terms[0][0].shape[0], kmax + 1, at.size))
    for weights, s, factor in terms:
        peaks = np.array([range_peaks(k, s, lo, hi)[0] for k in range(kmax + 1)])
        prefix = prefix_sums(np.abs(weights))
        total = np.zeros((weights.shape[0], at.size))
        for centre in (at - width, at + width):
            # Intervals j with midpoint node(j) + D/2 within `zone` of the edge, widened by one.
            first = np.floor((centre - zone) / grid.spacing - 0.5) - grid.first - 1
            last = np.ceil((centre + zone) / grid.spacing - 0.5) - grid.first + 1
            total += range_total(prefix, first.astype(np.int64), last.astype(np.int64))
        slack += 2.0 * factor * peaks[None, :, None] * total[:, None, :]
    return slack
