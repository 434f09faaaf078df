"""Kernel sums from linearly binned observations, as balls that hold the exact path's sums.

The exact path's kernel sum of a channel c at a point x is

    K_k(x) = sum_i c_i F(x_i),   F(x') = f(u) [|x' - x| <= cutoff * h],   f(u) = exp(-u^2/2) u^k,

u = (x' - x) / h, computed natively (`_engine.kernel_sums`), the window taken
only where the observations are strictly increasing (as the native sums do).
Linear binning sends each c_i to the two nodes of its interval, Delta apart,
in proportion to its place lambda_i in it; the native sums with the nodes as
pseudo-observations then give sum_i c_i P F(x_i), P the linear interpolation
between the interval's nodes, with the same window rule, at a cost
independent of the number of observations. In an interval of midpoint m that
no end of the window comes within two spacings of, F = f there and, with
delta = Delta / h (README, "Binned evaluation"),

    f(x_i) - P f(x_i) = -(delta^2 / 2) l_i f2(m) + (delta^3 / 6) (1/2 - lambda_i) l_i f3(m) + r_i,
    l_i = lambda_i (1 - lambda_i),   |r_i| <= (delta^4 / 192) max |f4|,

with fs the s-th derivative of f in u. The binning pass keeps sum c_i l_i and
sum c_i (1/2 - lambda_i) l_i per interval, and f2 and f3 are polynomials in u
times exp(-u^2/2), so the two leading terms are native kernel sums as well,
with the intervals' midpoints as pseudo-observations: they are added, and r
is bounded. In the three intervals about each end of the window the
observations are summed exactly instead (or, where the kernel is far in its
tail there, their error is bounded: at most |c_i| (2 |f| + the two terms'
sizes) at |u| >= cutoff - 3 delta). The binning pass keeps sum |c_i| per
interval, so the bounds sum over the window's intervals by prefix sums. The
radius adds the rounding of the exact and the binned sums (a sum of N terms
within N units of roundoff of their sizes, which a non-negative channel's even
sums are themselves) and of the prefix sums.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from orvenna import _engine
from orvenna._balls import UNIT_ROUNDOFF, Ball
from orvenna._binned import kernel_peak, kernel_polynomial, kernel_tail, power_of_two_at_most
from orvenna._data import FloatArray
from orvenna._engine import Smoothing, window_bounds

# Nodes per bandwidth, at least: a sum's remainder is then below 2e-10 of its terms' size
# (the SiZer rows refine where that leaves them open, _sizer_bounded).
NODES_PER_BANDWIDTH = 128
# Nodes over the data's span, at least: where the window reaches over all the data, the
# sums cost no more for closer nodes than a narrow window's, and the wide rows'
# correlations, near 1, are only resolved by small remainders.
NODES_PER_SPAN = 512
# The binning's kinds per interval: the weights sent to the left and the right node,
# sum c_i l_i, sum c_i (1/2 - lambda_i) l_i and sum |c_i|.
LEFT, RIGHT, SECOND, THIRD, MAGNITUDE = range(5)
TINY_SIZE = 2.0**-1000


def spacing_for(bw: float, span: float) -> float:
    """The node spacing for bandwidth bw on data spanning `span`: a power of two,
    NODES_PER_BANDWIDTH per bw and NODES_PER_SPAN over the span at least."""
    return power_of_two_at_most(min(bw / NODES_PER_BANDWIDTH, span / NODES_PER_SPAN))


@dataclass(frozen=True)
class Binning:
    """Channels binned onto the nodes (first + j) * spacing, j = 0..intervals."""

    x: FloatArray  # the observations, ascending
    channels: FloatArray  # (channels, observations)
    starts: NDArray[np.intp]  # intervals + 1: the observations before each interval's
    truncating: bool  # whether the exact sums take the window (strictly increasing x)
    spacing: float
    first: int
    left: FloatArray  # (channels, intervals): what each interval sends to its left node
    right: FloatArray  # (channels, intervals): to its right node
    masses: FloatArray  # (channels, intervals + 1): the nodes' binned weights
    second: FloatArray  # (channels, intervals): sum c_i l_i
    third: FloatArray  # (channels, intervals): sum c_i (1/2 - lambda_i) l_i
    magnitude: FloatArray  # (channels, intervals + 1): prefix sums of sum |c_i| per interval

    @property
    def intervals(self) -> int:
        return int(self.masses.shape[1]) - 1

    def nodes(self) -> FloatArray:
        return (np.arange(self.intervals + 1, dtype=np.float64) + self.first) * self.spacing

    def midpoints(self) -> FloatArray:
        return (np.arange(self.intervals, dtype=np.float64) + (self.first + 0.5)) * self.spacing


def binned(x: FloatArray, channels: FloatArray, spacing: float, truncate: bool) -> Binning:
    """Every channel (rows) linearly binned, spacing a power of two."""
    first = math.floor(float(x[0]) / spacing) - 1
    intervals = math.floor(float(x[-1]) / spacing) + 2 - first
    channels = np.ascontiguousarray(channels)
    bins, counts = _engine.bin_channels(x, channels, spacing, first, intervals)
    starts = np.zeros(intervals + 1, dtype=np.intp)
    np.cumsum(counts, out=starts[1:])
    masses = np.zeros((channels.shape[0], intervals + 1))
    masses[:, :-1] += bins[:, LEFT]
    masses[:, 1:] += bins[:, RIGHT]
    magnitude = np.zeros((channels.shape[0], intervals + 1))
    np.cumsum(bins[:, MAGNITUDE], axis=1, out=magnitude[:, 1:])
    truncating = truncate and bool(np.all(x[1:] > x[:-1]))
    return Binning(
        x,
        channels,
        starts,
        truncating,
        spacing,
        first,
        bins[:, LEFT],
        bins[:, RIGHT],
        masses,
        bins[:, SECOND],
        bins[:, THIRD],
        magnitude,
    )


def interval_magnitude(
    binning: Binning, channel: int, lo: FloatArray, hi: FloatArray
) -> FloatArray:
    """An upper bound on sum |c_i| over the intervals meeting [lo, hi], per point."""
    prefix = binning.magnitude[channel]
    g = binning.intervals
    start = np.clip(np.floor(lo / binning.spacing) - binning.first, 0, g).astype(np.intp)
    stop = np.clip(np.floor(hi / binning.spacing) - binning.first + 1, 0, g).astype(np.intp)
    stop = np.maximum(stop, start)
    # A difference of prefix sums: each is off by at most g + 1 roundings of the total.
    slack = 2.0 * (g + 2) * UNIT_ROUNDOFF * prefix[-1]
    total: FloatArray = (prefix[stop] - prefix[start]) * (1.0 + 4.0 * UNIT_ROUNDOFF) + slack
    return total


@dataclass(frozen=True)
class BoundedSums:
    """Kernel sums at points, (points, kmax + 1), each within its radius of the exact path's,
    and the part of the radius that the rounding takes."""

    sums: Ball
    rounding: FloatArray


def bounded_sums(
    at: FloatArray,
    binning: Binning,
    channel: int,
    settings: Smoothing,
    kmax: int,
    nonnegative: bool = False,
    exact_edges: bool = True,
) -> BoundedSums:
    """The sums k = 0..kmax of a binned channel at the points, with the exact path's window
    (kmax even for a channel declared `nonnegative`, whose sums then bound their own terms'
    sizes). Without `exact_edges` the intervals where a window ends are bounded, not summed
    exactly: enough where the window reaches far into the kernel's tail."""
    bw, cutoff = settings.bw, settings.cutoff
    spacing = binning.spacing
    delta = spacing / bw
    pseudo = Smoothing(bw, binning.truncating, cutoff)
    value = pseudo_sums(at, binning.nodes(), binning.masses[channel], pseudo, kmax)
    mids = binning.midpoints()
    for order, weights, factor in (
        (2, binning.second[channel], -0.5 * delta**2),
        (3, binning.third[channel], delta**3 / 6.0),
    ):
        powers = pseudo_sums(at, mids, weights, pseudo, kmax + order)
        for k in range(kmax + 1):
            value[:, k] += factor * (powers[:, : k + order + 1] @ kernel_polynomial(k, order))
    reach = cutoff * bw
    if binning.truncating:
        window = interval_magnitude(
            binning, channel, at - reach - 2 * spacing, at + reach + 2 * spacing
        )
    else:
        window = np.full(at.size, binning.magnitude[channel, -1])
    remainder = delta**4 / 192.0 * np.array([kernel_peak(k, 4) for k in range(kmax + 1)])
    approximation = remainder[None, :] * window[:, None]
    if binning.truncating and exact_edges:
        value += edge_corrections(at, binning, channel, pseudo, kmax)
    elif binning.truncating:
        approximation += edge_bounds(at, binning, channel, pseudo, kmax)
    if nonnegative:
        sizes = term_sizes(value, approximation)
    else:
        sizes = np.array([kernel_peak(k, 0) for k in range(kmax + 1)])[None, :] * window[:, None]
    rounding = rounding_allowance(sizes, summed_terms(at, binning, reach))
    return BoundedSums(Ball(value, (approximation + rounding) * (1.0 + 1e-12)), rounding)


# The intervals about each end of a window whose observations are summed exactly.
EDGE_INTERVALS = np.array([-1, 0, 1])


def edge_corrections(
    at: FloatArray, binning: Binning, channel: int, pseudo: Smoothing, kmax: int
) -> FloatArray:
    """(points, kmax + 1): for the three intervals about each end of each point's window,
    their observations' exact terms (those in the window, by the native rule) less what the
    nodes, the midpoints and their corrections sum for them."""
    spacing, bw = binning.spacing, pseudo.bw
    reach = pseudo.cutoff * bw
    g = binning.intervals
    ends = np.stack([at - reach, at + reach], axis=1)
    js = (np.floor(ends / spacing) - binning.first).astype(np.intp)
    js = (js[:, :, None] + EDGE_INTERVALS[None, None, :]).reshape(at.size, -1)
    point = np.repeat(np.arange(at.size), js.shape[1])
    js = js.reshape(-1)
    inside = (js >= 0) & (js < g)
    point, js = point[inside], js[inside]
    out = np.zeros((at.size, kmax + 1))
    # The observations of those intervals that the exact window holds.
    start, stop = window_bounds(binning.x, at, at, reach)
    lo = np.maximum(binning.starts[js], start[point])
    hi = np.minimum(binning.starts[js + 1], stop[point])
    length = np.maximum(hi - lo, 0)
    owner = np.repeat(point, length)
    index = np.repeat(lo - np.cumsum(length) + length, length) + np.arange(int(length.sum()))
    values = binning.channels[channel]
    _accumulate(out, owner, values[index], (binning.x[index] - at[owner]) / bw, kmax, 1.0)
    # What the binned sums took for them: nodes and midpoints inside the native window.
    nodes, mids = binning.nodes(), binning.midpoints()
    for positions, masses, order, factor in (
        (nodes[:-1], binning.left[channel], 0, 1.0),
        (nodes[1:], binning.right[channel], 0, 1.0),
        (mids, binning.second[channel], 2, -0.5 * (spacing / bw) ** 2),
        (mids, binning.third[channel], 3, (spacing / bw) ** 3 / 6.0),
    ):
        first, last = window_bounds(positions, at, at, reach)
        held = (js >= first[point]) & (js < last[point])
        u = (positions[js[held]] - at[point[held]]) / bw
        _accumulate(out, point[held], masses[js[held]], u, kmax, -factor, order)
    return out


def edge_bounds(
    at: FloatArray, binning: Binning, channel: int, pseudo: Smoothing, kmax: int
) -> FloatArray:
    """(points, kmax + 1): the error of the intervals within two spacings of a window's ends,
    at most |c_i| (2 |f| + the two correction terms' sizes) at |u| >= cutoff - 3 delta."""
    spacing = binning.spacing
    delta = spacing / pseudo.bw
    far = pseudo.cutoff - 3.0 * delta
    sizes = np.array(
        [
            2.0 * kernel_tail(k, 0, far)
            + 0.5 * delta**2 * kernel_tail(k, 2, far)
            + delta**3 / 6.0 * kernel_tail(k, 3, far)
            for k in range(kmax + 1)
        ]
    )
    masses = sum(
        interval_magnitude(binning, channel, end - 2.0 * spacing, end + 2.0 * spacing)
        for end in (at - pseudo.cutoff * pseudo.bw, at + pseudo.cutoff * pseudo.bw)
    )
    bound: FloatArray = sizes[None, :] * np.asarray(masses)[:, None]
    return bound


def _accumulate(
    out: FloatArray,
    owner: NDArray[np.intp],
    mass: FloatArray,
    u: FloatArray,
    kmax: int,
    factor: float,
    order: int = 0,
) -> None:
    """out[owner, k] += factor * mass * f_k^(order)(u), f_k(u) = exp(-u^2/2) u^k."""
    e = mass * np.exp(-0.5 * u * u)
    powers = np.ones_like(u)
    terms = [powers]
    for _ in range(kmax + order):
        powers = powers * u
        terms.append(powers)
    for k in range(kmax + 1):
        poly = kernel_polynomial(k, order)
        value = sum(c * terms[m] for m, c in enumerate(poly) if c != 0.0)
        out[:, k] += factor * np.bincount(owner, weights=e * value, minlength=out.shape[0])


def pseudo_sums(
    at: FloatArray, positions: FloatArray, masses: FloatArray, pseudo: Smoothing, kmax: int
) -> FloatArray:
    """Native kernel sums of masses at positions, the zero masses left out."""
    used = masses != 0.0
    if not used.any():
        return np.zeros((at.size, kmax + 1))
    return _engine.kernel_sums(at, positions[used], masses[used], pseudo, kmax)


def term_sizes(value: FloatArray, approximation: FloatArray) -> FloatArray:
    """Bounds on sum_i |c_i f_k(u_i)| for c >= 0 from the sums themselves: the even ones are
    theirs (within the approximation's radius, the rounding's part taken as below 1e-3),
    and |u|^k <= (u^(k-1) + u^(k+1)) / 2 for the odd ones."""
    even = (np.abs(value) + approximation) * (1.0 + 1e-3) + TINY_SIZE
    sizes = even.copy()
    sizes[:, 1:-1:2] = 0.5 * (even[:, 0:-2:2] + even[:, 2::2])
    return sizes


def summed_terms(at: FloatArray, binning: Binning, reach: float) -> FloatArray:
    """Per point, the number of terms that the exact and the binned sums add: the
    observations of its window and the nodes and midpoints within it."""
    if binning.truncating:
        start, stop = window_bounds(binning.x, at, at, reach)
        observations = (stop - start).astype(np.float64)
        nodes = np.minimum(2.0 * reach / binning.spacing + 4.0, binning.intervals + 1.0)
    else:
        observations = np.full(at.size, float(binning.x.size))
        nodes = binning.intervals + 1.0
    terms: FloatArray = observations + 2.0 * nodes
    return terms


def rounding_allowance(sizes: FloatArray, terms: FloatArray) -> FloatArray:
    """What the rounding of the exact and the binned sums can reach: recursive sums of N terms
    are off by at most (N - 1) units of roundoff of the sum of their sizes, each term by a
    few more (exp within one unit, the products); taken twice, with 64 to spare."""
    allowance: FloatArray = 2.0 * (terms[:, None] + 64.0) * UNIT_ROUNDOFF * sizes
    return allowance
