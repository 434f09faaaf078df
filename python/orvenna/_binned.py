"""Kernel sums and estimates from linearly binned observations, each with a proven error bound.

The kernel sums of a weight channel c at a point x are

    K_k(x) = sum_i c_i exp(-t_i^2 / 2) t_i^k,   t_i = (x_i - x) / h,   k = 0..kmax,

over the observations with |x_i - x| <= cutoff * h when truncating. Binned,
the window splits in two. The grid intervals lying wholly inside it are summed
from their binned weights: linear binning replaces each term's
f(x_i) = exp(-u^2/2) u^k, u = (x_i - x)/h, by its linear interpolant between
the interval's nodes, convolved with the sampled kernel by FFT at every node
and interpolated (degree five) to x. The window's observations in the two
intervals holding its edges are binned apart, each part on its own interval,
and summed against the kernel at that interval's nodes: the window holds
exactly the exact path's observations, and a part errs only by the linear
interpolation, at most (D^2/8) max|f''| over the interval per unit of its
sum |c_i|. The parts are binned by the binning pass as it reads their
intervals, so no observation is read twice and none needs an exponential.

The error of linear interpolation at x_i, in the interval of nodes g, g + D
with midpoint c and lambda = (x_i - g)/D, is

    f(x_i) - P f(x_i) = -(D^2/2) lambda (1 - lambda) f''(c)
                        + (D^3/6) (1/2 - lambda) lambda (1 - lambda) f'''(c) + r_i,
    |r_i| <= (D^4/192) max|f''''| over the interval

(expand f, f(g) and f(g + D) about c to third order with Lagrange remainders:
the remainders add up to at most (D^4/24)(v^4 + 1/16) <= D^4/192, v = lambda - 1/2).
Summed, the two leading parts are convolutions of the binned second- and
third-order weights with the kernel's second and third derivatives: they are
computed, signed, on a coarser grid (h/64 apart, or eight fine intervals, and
at most h/8), where their own error is bounded. The rest is bounded by
convolutions of sum |c_i| with the largest |f''''| near each offset. The bound
on a sum adds the interpolation to x (the degree-five Lagrange remainder), the
FFT's rounding (4 u log2 N in norm per transform, as pocketfft's transforms
keep) and the arithmetic's rounding. So every sum comes as value, correction
and slack:

    exact = value + correction + rho,   |rho| <= slack.

Where the terms are computed: the convolutions here (correlate, coarse_convolutions), the
window edges' parts in orvenna._native's bin_with_edges and their sums at the points in
binned_point_sums, and every per-point term of correction and slack (the coarse
interpolation in x, the edges' zones and parts, the interpolation's remainder, the
arithmetic's and the FFT's rounding, the tails without truncation) in
orvenna._native's binned_slack, one pass over the points. binned_slack takes the NumPy
formulas' operations in their order (tests/support/binned_slack.py keeps them, and a test
compares every bit), so the bound's own rounding is that of the formulas as written.

An estimate solves a small linear system A(K) mu = b(K) whose entries are
linear in the sums (Nadaraya-Watson: a triangular system in the Hermite
combinations of the sums; local polynomials: the Hankel normal equations), and
its error is bounded through the system's perturbation with the computed
inverse at each point (`perturbed_solution`). The estimate reported is the
binned one: its bound holds the computed first-order error itself, which makes
it sharp, with the rest bounded.
"""

from __future__ import annotations

import math
import threading
from dataclasses import dataclass
from functools import cache, lru_cache

import numpy as np
from numpy.polynomial import polynomial as npoly
from numpy.typing import NDArray

from orvenna import _engine
from orvenna._data import FloatArray

UNIT_ROUNDOFF = 2.0**-53
# Degree five: six stencil nodes.
STENCIL = 6
# The coarse grid of the leading error terms and the bounds: h / 64 apart, or at least this
# many fine intervals (its four sets of convolutions then cost no more than the fine grid's
# one), though never wider than SHARP_COARSE bandwidths: its own error widens the bound by
# about (Dc/h)^2 of the leading term, against errors that cancel to a small part of it. A
# caller content with a looser bound may allow up to LOOSE_COARSE.
COARSE_PER_BANDWIDTH = 64
COARSE_FACTOR = 4
SHARP_COARSE = 1.0 / 32.0
LOOSE_COARSE = 1.0 / 8.0
# Without truncation the kernel underflows to zero beyond this many bandwidths
# (exp(-u^2/2) < 2^-1074 for u > 38.6), as it does in the exact sums.
UNDERFLOW_REACH = 39.0
# pocketfft's transforms keep their error below this many unit roundoffs times log2 N, in
# the 2-norm relative to the transform (the bound assumed for every convolution here).
FFT_ERROR_PER_LEVEL = 4.0
# Smallest positive normal double: the exact path's test for an undefined point.
MIN_KERNEL_SUM = 2.2250738585072014e-308
SQRT_TWO_PI = 2.5066282746310007
# Below this kernel sum the exact formulas' fourth power of it underflows (B0^4 < 2^-1022 for
# B0 < 1e-77): there the binned estimate is not compared with the exact one.
FRAGILE_KERNEL_SUM = 1e-70
IntArray = NDArray[np.int64]


# The kernel's derivatives ---------------------------------------------------------------------


@cache
def kernel_polynomial(k: int, s: int) -> FloatArray:
    """Coefficients of q with d^s/du^s [u^k exp(-u^2/2)] = q(u) exp(-u^2/2)."""
    c: NDArray[np.floating] = np.zeros(k + 1)
    c[k] = 1.0
    for _ in range(s):
        c = npoly.polysub(npoly.polyder(c) if c.size > 1 else np.zeros(1), npoly.polymulx(c))
    return np.asarray(c, dtype=np.float64)


def kernel_derivative(k: int, s: int, u: FloatArray) -> FloatArray:
    """d^s/du^s [u^k exp(-u^2/2)] at u."""
    return np.asarray(npoly.polyval(u, kernel_polynomial(k, s)) * np.exp(-0.5 * u * u))


@cache
def critical_points(k: int, s: int) -> FloatArray:
    """The real u where d^s/du^s [u^k exp(-u^2/2)] has a local extremum: the real roots of
    the next derivative's polynomial (the extrema of a function on an interval lie there or
    at the interval's ends)."""
    roots = np.roots(kernel_polynomial(k, s + 1)[::-1])
    return np.sort(roots[np.abs(roots.imag) <= 1e-9 * (1.0 + np.abs(roots))].real)


# The largest |f| is found at computed critical points, a few units in the last place off;
# f' vanishes there, so this margin covers it many times over.
PEAK_MARGIN = 1.0 + 1e-9


@cache
def kernel_peak(k: int, s: int) -> float:
    """max over u of |d^s/du^s [u^k exp(-u^2/2)]|."""
    return float(np.abs(kernel_derivative(k, s, critical_points(k, s))).max()) * PEAK_MARGIN


def range_peaks(k: int, s: int, lo: FloatArray, hi: FloatArray) -> FloatArray:
    """max of |d^s/du^s [u^k exp(-u^2/2)]| over each [lo, hi]: at an end or a critical point."""
    peak = np.maximum(np.abs(kernel_derivative(k, s, lo)), np.abs(kernel_derivative(k, s, hi)))
    for r in critical_points(k, s):
        inside = (lo <= r) & (r <= hi)
        if inside.any():
            value = float(np.abs(kernel_derivative(k, s, np.array([r])))[0])
            peak = np.where(inside, np.maximum(peak, value), peak)
    return np.asarray(peak * PEAK_MARGIN)


# The kernel tables of one grid, kept for the next calls on the same grid (a search's
# samples, the orders of one bandwidth): a few dozen grids at most.
GRID_TABLES = 64


@lru_cache(maxsize=GRID_TABLES)
def spaced_peaks(k: int, s: int, step: float, count: int, width: int) -> FloatArray:
    """range_peaks over [(d - width) step, (d + width) step] for d = -count..count: the
    largest of the nodes' values in each range, and of the critical points inside (read
    only: one array per grid, kept for the calls on the same grid)."""
    nodes = np.arange(-count - width, count + width + 1, dtype=np.float64) * step
    values = np.abs(kernel_derivative(k, s, nodes))
    span = 2 * width + 1
    peak = values[: values.size - span + 1].copy()
    for shift in range(1, span):
        np.maximum(peak, values[shift : values.size - span + 1 + shift], out=peak)
    centre = nodes[width : nodes.size - width]
    for r in critical_points(k, s):
        inside = np.abs(centre - r) <= width * step
        if inside.any():
            value = float(np.abs(kernel_derivative(k, s, np.array([r])))[0])
            peak = np.where(inside, np.maximum(peak, value), peak)
    return read_only(np.asarray(peak * PEAK_MARGIN))


def read_only(values: FloatArray) -> FloatArray:
    """values, no longer writable: a cached result shared by every caller."""
    values.setflags(write=False)
    return values


# The grid -------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Grid:
    """Nodes (first + j) * spacing, j = 0..intervals; `coarse` fine intervals per coarse one."""

    spacing: float
    first: int
    intervals: int
    coarse: int

    def node(self, j: NDArray[np.int64] | int) -> FloatArray:
        return np.asarray((np.asarray(j) + self.first) * self.spacing, dtype=np.float64)

    @property
    def lowest(self) -> float:
        return self.first * self.spacing

    @property
    def highest(self) -> float:
        return (self.first + self.intervals) * self.spacing


def power_of_two_at_most(value: float) -> float:
    """The largest power of two not above a positive value."""
    mantissa, exponent = math.frexp(value)
    return math.ldexp(0.5, exponent) if mantissa != 0.5 else value


def coarse_spacing_for(spacing: float, bw: float, widest: float = SHARP_COARSE) -> float:
    """The coarse grid's spacing for a fine spacing (both powers of two), at most `widest`
    bandwidths unless the fine grid is wider."""
    return max(
        spacing,
        min(
            max(COARSE_FACTOR * spacing, power_of_two_at_most(bw / COARSE_PER_BANDWIDTH)),
            power_of_two_at_most(bw * widest),
        ),
    )


def covering_grid(
    lo: float, hi: float, spacing: float, bw: float, widest: float = SHARP_COARSE
) -> Grid:
    """A grid of the given spacing (a power of two) whose nodes hold [lo, hi] strictly inside,
    its interval count a multiple of the coarse factor (see coarse_spacing_for)."""
    coarse_spacing = coarse_spacing_for(spacing, bw, widest)
    coarse = round(coarse_spacing / spacing)
    first = math.floor(lo / coarse_spacing) * coarse - coarse
    last = (math.floor(hi / coarse_spacing) + 2) * coarse
    intervals = max(last - first, 8 * coarse)
    return Grid(spacing, int(first), int(intervals), coarse)


def fast_size(n: int) -> int:
    """The smallest 2^a 3^b 5^c at or above n: sizes pocketfft transforms fastest."""
    best = 1 << max(0, (n - 1).bit_length())
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            size = p35
            while size < n:
                size *= 2
            best = min(best, size)
            p35 *= 3
        p5 *= 5
    return best


# Convolutions ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class Correlation:
    """out[c, k, m] = sum_d masses[c, m + d] * kernels[k, d + J] for |d| <= J, m = 0..len - 1,
    with `error[c, k]` bounding the FFT's rounding at every m. `rows` holds out in rows of the
    transform's length (out is its first len columns), contiguous."""

    rows: FloatArray
    length: int
    error: FloatArray

    @property
    def out(self) -> FloatArray:
        return self.rows[:, :, : self.length]


def correlate(masses: FloatArray, kernels: FloatArray) -> Correlation:
    """Every channel (rows of masses) against every kernel (rows of odd length 2J + 1), by FFT.

    For y = IFFT(FFT(a) FFT(b)) with each transform wrong by at most eta = 4 u log2 N in the
    2-norm relative to its result, the max-norm error is at most
    eta (2 |a|_1 |b|_2 + |a|_2 |b|_1) + u |a|_1 |b|_2, using |FFT(v)|_inf <= |v|_1 and
    Parseval for the rest.
    """
    length = masses.shape[1]
    size = fast_size(length + kernels.shape[1] // 2 + 1)
    bank = kernel_bank(kernels, size)
    spectra = np.fft.rfft(masses, n=size, axis=1)
    # One kernel at a time, through one product buffer and into the rows in place: the
    # products of every kernel at once, and the transforms' own results, would be fresh
    # buffers of megabytes each call, whose first touch costs about what the transforms do.
    rows = np.empty((masses.shape[0], kernels.shape[0], size))
    product = np.empty_like(spectra)
    for k in range(kernels.shape[0]):
        np.multiply(spectra, bank.spectra[k], out=product)
        np.fft.irfft(product, n=size, axis=1, out=rows[:, k, :])
    eta = FFT_ERROR_PER_LEVEL * UNIT_ROUNDOFF * math.log2(size)
    a1 = np.abs(masses).sum(axis=1)[:, None]
    a2 = np.sqrt((masses * masses).sum(axis=1))[:, None]
    b1, b2 = bank.norm1[None, :], bank.norm2[None, :]
    error = eta * (2.0 * a1 * b2 + a2 * b1) + UNIT_ROUNDOFF * a1 * b2
    return Correlation(rows, length, 2.0 * error)


@dataclass(frozen=True)
class KernelBank:
    """Kernels (rows of odd length 2J + 1) reversed and transformed at one FFT size, with their
    1- and 2-norms: what `correlate` needs of them."""

    kernels: FloatArray
    size: int
    spectra: NDArray[np.complex128]
    norm1: FloatArray
    norm2: FloatArray


def transformed_kernels(kernels: FloatArray, size: int) -> KernelBank:
    """The kernels' bank at this size."""
    reach = kernels.shape[1] // 2
    # Circular convolution with the reversed kernel: index m - j for mass j, wrapped.
    reversed_kernels = np.zeros((kernels.shape[0], size))
    reversed_kernels[:, : reach + 1] = kernels[:, reach::-1]
    reversed_kernels[:, size - reach :] = kernels[:, :reach:-1]
    return KernelBank(
        kernels,
        size,
        np.fft.rfft(reversed_kernels, axis=1),
        np.abs(kernels).sum(axis=1),
        np.sqrt((kernels * kernels).sum(axis=1)),
    )


# The banks of the cached (read-only) kernel tables, newest last: each entry holds its table,
# so the table's id cannot pass to another array while the entry lives. A call takes five
# (the fine grid's, four on the coarse grid), each up to a few megabytes: the last three
# grids' are kept.
KERNEL_BANKS: dict[tuple[int, int], KernelBank] = {}
KERNEL_BANK_ENTRIES = 16
# Searches run on several threads: one at a time in the dictionary.
KERNEL_BANKS_LOCK = threading.Lock()


def kernel_bank(kernels: FloatArray, size: int) -> KernelBank:
    """transformed_kernels, kept for a read-only table (one of the cached tables: the next call
    on the same grid passes the same array) and made afresh for any other."""
    if kernels.flags.writeable:
        return transformed_kernels(kernels, size)
    key = (id(kernels), size)
    with KERNEL_BANKS_LOCK:
        bank = KERNEL_BANKS.pop(key, None)
    if bank is None or bank.kernels is not kernels:
        bank = transformed_kernels(kernels, size)
    with KERNEL_BANKS_LOCK:
        KERNEL_BANKS[key] = bank
        while len(KERNEL_BANKS) > KERNEL_BANK_ENTRIES:
            del KERNEL_BANKS[next(iter(KERNEL_BANKS))]
    return bank


# Kernel sums ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class KernelSums:
    """Binned kernel sums at points, shape (channels, kmax + 1, points):
    exact = value + correction + rho with |rho| <= slack. `window` counts the observations
    in each point's window."""

    value: FloatArray
    correction: FloatArray
    slack: FloatArray
    window: IntArray
    grid: Grid


def relative_reach(width: float, spacing: float, bw: float, total: int, truncate: bool) -> int:
    """Nodes each side that a convolution sums: those within the window's half-width, or,
    without truncation, every node (or as many as the kernel takes to underflow)."""
    if truncate:
        return math.floor(width / spacing)
    return min(total + 8, math.ceil(UNDERFLOW_REACH * bw / spacing) + 8)


def underflow_tail(kmax: int, half: int, total: int, delta: float) -> FloatArray:
    """Without truncation, a bound on each kernel beyond `half` nodes less a stencil (zero when
    the convolution covers every node): u^k exp(-u^2/2) decreases beyond u = sqrt(k)."""
    if half >= total + 8:
        return np.zeros(kmax + 1)
    u = np.array([(half - STENCIL - 2) * delta])
    return np.abs(kernel_table(kmax, 0, u))[:, 0]


def kernel_table(kmax: int, s: int, offsets: FloatArray) -> FloatArray:
    """Rows k = 0..kmax of d^s/du^s [u^k exp(-u^2/2)] at the offsets (in bandwidths)."""
    if s == 0:
        e = np.exp(-0.5 * offsets * offsets)
        return np.stack([e * offsets**k for k in range(kmax + 1)])
    return np.stack([kernel_derivative(k, s, offsets) for k in range(kmax + 1)])


@lru_cache(maxsize=GRID_TABLES)
def spaced_table(kmax: int, s: int, half: int, step: float) -> FloatArray:
    """kernel_table at the offsets d * step, d = -half..half (read only)."""
    return read_only(kernel_table(kmax, s, np.arange(-half, half + 1, dtype=np.float64) * step))


@lru_cache(maxsize=GRID_TABLES)
def scaled_table(kmax: int, s: int, half: int, step: float, factor: float) -> FloatArray:
    """factor * spaced_table(kmax, s, half, step) (read only)."""
    return read_only(factor * spaced_table(kmax, s, half, step))


@lru_cache(maxsize=GRID_TABLES)
def peak_table(kmax: int, s: int, step: float, count: int, factor: float) -> FloatArray:
    """Rows k = 0..kmax of factor * spaced_peaks(k, s, step, count, 2) (read only)."""
    return read_only(
        np.stack([spaced_peaks(k, s, step, count, 2) for k in range(kmax + 1)]) * factor
    )


@dataclass(frozen=True)
class Channels:
    """The two weight channels of a regression, formed natively as they are read: channel 0
    the prior weights w (1 where None), channel 1 w (y - y0)."""

    y: FloatArray
    weights: FloatArray | None
    y0: float


@dataclass(frozen=True)
class PointSums:
    """The binned sums at the points before their bounds: the grid, the observations binned
    on it (bin_linear's kinds per channel and interval), the largest count of an interval,
    the fine convolutions' reach in nodes and FFT errors, and the point sums with the
    magnitudes of their window edges' parts and their layout (binned_point_sums)."""

    grid: Grid
    bins: FloatArray
    largest_count: int
    half: int
    fine_error: FloatArray
    value: FloatArray
    part_magnitude: FloatArray
    layout: IntArray

    @property
    def window(self) -> IntArray:
        """The observations in each point's window."""
        return np.asarray((self.layout[:, 4] - self.layout[:, 3]).astype(np.int64))


def point_sums(
    at: FloatArray,
    x_obs: FloatArray,
    channels: Channels,
    bw: float,
    kmax: int,
    truncate: bool,
    cutoff: float,
    spacing: float,
    coarse: float = SHARP_COARSE,
) -> PointSums:
    """The binned sums at the points, as binned_kernel_sums makes them before their bounds."""
    grid = covering_grid(
        min(float(x_obs[0]), float(at.min(initial=x_obs[0]))),
        max(float(x_obs[-1]), float(at.max(initial=x_obs[-1]))),
        power_of_two_at_most(spacing),
        bw,
        coarse,
    )
    g = grid.intervals
    delta = grid.spacing / bw
    bins, counts, parts, bounds = _engine.bin_with_edges(
        x_obs,
        channels.y,
        channels.weights,
        channels.y0,
        grid.spacing,
        grid.first,
        g,
        at,
        bw,
        truncate,
        cutoff,
    )
    left, right = bins[:, 0], bins[:, 1]
    half = relative_reach(cutoff * bw, grid.spacing, bw, g, truncate)
    reach = half + STENCIL + 2
    table = spaced_table(kmax, 0, reach, delta)
    masses = np.zeros((bins.shape[0], g + 1))
    masses[:, :g] += left
    masses[:, 1:] += right
    fine = correlate(masses, spaced_table(kmax, 0, half, delta))
    value, part_magnitude, layout = _engine.binned_point_sums(
        at,
        bw,
        truncate,
        cutoff,
        grid.spacing,
        grid.first,
        bins,
        fine.rows,
        np.ascontiguousarray(table.T),
        half,
        parts,
        bounds,
    )
    return PointSums(
        grid, bins, int(counts.max(initial=0)), half, fine.error, value, part_magnitude, layout
    )


def binned_kernel_sums(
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
    """The kernel sums k = 0..kmax of both channels at the points, with
    their correction and slack, on a grid of the given spacing (rounded down to a power of
    two) and a coarse grid at most `coarse` bandwidths wide (see coarse_spacing_for).
    x_obs is ascending; the points lie within the reach of the observations (cutoff
    bandwidths with truncation, UNDERFLOW_REACH without)."""
    sums = point_sums(at, x_obs, channels, bw, kmax, truncate, cutoff, spacing, coarse)
    grid, bins = sums.grid, sums.bins
    delta = grid.spacing / bw
    width = cutoff * bw
    coarse_terms = coarse_convolutions(grid, bw, kmax, truncate, width, bins)
    fine_tail, magnitude_sum = None, None
    part_magnitude, part_factor = None, None
    if truncate:
        part_magnitude = sums.part_magnitude
        part_factor = part_factors(grid.spacing, bw, kmax, width)
    else:
        # What the stencil nodes' sums leave out beyond `half` nodes.
        fine_tail = underflow_tail(kmax, sums.half, grid.intervals, delta)
        magnitude_sum = bins[:, 4].sum(axis=1)
    correction, slack = _engine.binned_slack(
        at,
        sums.layout,
        bins,
        grid.spacing,
        grid.first,
        delta**STENCIL,
        UNIT_ROUNDOFF * (float(sums.largest_count) + 200.0),
        kernel_peaks(kmax, STENCIL),
        kernel_peaks(kmax, 0),
        sums.fine_error,
        coarse_terms.coarse.spacing,
        grid.first // grid.coarse,
        coarse_terms.out,
        coarse_terms.error,
        coarse_terms.edge_scale,
        width,
        coarse_terms.zone,
        coarse_terms.tails,
        fine_tail,
        magnitude_sum,
        part_magnitude,
        part_factor,
    )
    return KernelSums(sums.value, correction, slack, sums.window, grid)


@lru_cache(maxsize=GRID_TABLES)
def part_factors(spacing: float, bw: float, kmax: int, width: float) -> FloatArray:
    """Per k, the error of the window edges' parts per unit of their sum |c_i|:
    (D/h)^2 / 8 max|f''| for f(u) = u^k exp(-u^2/2), the largest |f''| taken within 2 D/h of
    the window's half-width (in bandwidths: the interval holding an edge lies within D/h of
    it, and the second D/h covers the rounding of the offsets). |f''| is even, so one range
    serves both edges. Read only."""
    delta = spacing / bw
    edge = width / bw
    lo = np.array([max(edge - 2.0 * delta, 0.0)])
    hi = np.array([edge + 2.0 * delta])
    peaks = np.array([range_peaks(k, 2, lo, hi)[0] for k in range(kmax + 1)])
    return read_only(delta**2 / 8.0 * peaks)


@lru_cache(maxsize=GRID_TABLES)
def kernel_peaks(kmax: int, s: int) -> FloatArray:
    """kernel_peak(k, s) for k = 0..kmax (read only)."""
    return read_only(np.array([kernel_peak(k, s) for k in range(kmax + 1)]))


def kernel_tail(k: int, s: int, u: float) -> float:
    """A bound on |d^s/du^s [v^k exp(-v^2/2)]| for every |v| >= u >= sqrt(k + s): each monomial
    |a_i| v^i exp(-v^2/2) of it decreases beyond sqrt(i)."""
    c = kernel_polynomial(k, s)
    return float(sum(abs(a) * u**i for i, a in enumerate(c)) * math.exp(-0.5 * u * u))


@dataclass(frozen=True)
class Coarse:
    """The coarse grid: `factor` fine intervals per coarse interval, `intervals` of them."""

    factor: int
    intervals: int
    spacing: float
    delta: float  # spacing / bw

    def masses(self, pseudo: FloatArray) -> FloatArray:
        """Pseudo-observations at the fine intervals' midpoints, binned linearly onto the
        coarse nodes."""
        share = (np.arange(self.factor) + 0.5) / self.factor
        folded = pseudo.reshape(pseudo.shape[0], self.intervals, self.factor)
        out = np.zeros((pseudo.shape[0], self.intervals + 1))
        # einsum's own loop, not a BLAS product: OpenBLAS's threads would spin on after it,
        # on processor time the call is charged with.
        out[:, : self.intervals] += np.einsum("cif,f->ci", folded, 1.0 - share)
        out[:, 1:] += np.einsum("cif,f->ci", folded, share)
        return out

    def sizes(self, values: FloatArray) -> FloatArray:
        """sum |values| over each coarse interval (and a zero for the last node)."""
        out = np.zeros((values.shape[0], self.intervals + 1))
        folded = np.abs(values).reshape(values.shape[0], self.intervals, self.factor)
        out[:, : self.intervals] = folded.sum(axis=2)
        return out


@dataclass(frozen=True)
class CoarseTerms:
    """The coarse grid's convolutions, as the points take them (orvenna._native's
    binned_slack): out and error of the two leading terms (rows 0, 1: the correction) and of
    the two bounds (rows 2, 3); with truncation, the edges' factors and zone
    (edge_zone_factors); without, the underflowed tails per channel and k, added in order."""

    coarse: Coarse
    out: FloatArray  # (4, channels, kmax + 1, coarse nodes)
    error: FloatArray  # (4, channels, kmax + 1)
    edge_scale: FloatArray | None  # (2, kmax + 1)
    zone: float
    tails: FloatArray  # (terms, channels, kmax + 1)


def coarse_convolutions(
    grid: Grid,
    bw: float,
    kmax: int,
    truncate: bool,
    width: float,
    bins: FloatArray,
) -> CoarseTerms:
    """The leading error terms of linear binning (the correction) and the bounds that live on
    the coarse grid.

    With Q2_j, Q3_j an interval's second- and third-order weights, the correction is
        -(D^2/2) sum_j Q2_j f''(mid_j - x) + (D^3/6) sum_j Q3_j f'''(mid_j - x)
    over the window's whole intervals, from the Q_j binned again onto the coarse grid
    (spacing Dc), convolved at the coarse nodes and interpolated linearly in x. Its slack:
    for each term, twice (Dc^2/8) sum |Q_j| max|f^(s+2)| near each offset (the coarse
    binning, and the interpolation in x); and for the intervals within 3 Dc + 2 D of the
    window's edges, where the coarse nodes' windows and the point's disagree,
    2 |Q_j| max|f^(s)| there. The remainder of linear binning beyond the two terms:
    (D^4/192) sum |c_i| max|f''''| near each offset. At a point x in coarse interval m
    (theta = x / Dc - node m), the correction is the sum over both terms of
    (1 - theta) out[m] + theta out[m + 1]; the slack adds both terms' FFT errors, the
    bounds' out[m] and their FFT errors, the edges' zones and the tails (binned_slack).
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
    terms = lead + bounds
    out = np.stack([term.out for term in terms])
    error = np.stack([term.error for term in terms])
    tails = np.zeros((0, bins.shape[0], ks))
    if truncate:
        edge_scale, zone = edge_zone_factors(grid.spacing, grid.coarse, bw, kmax, width)
        return CoarseTerms(coarse, out, error, edge_scale, zone, tails)
    if half < coarse.intervals + 8:
        # Beyond `half` coarse nodes (less the interpolation's reach), every kernel underflows.
        u = (half - 4) * coarse.delta
        tails = np.stack(
            [
                (np.array([kernel_tail(k, s, u) for k in range(ks)]) * factor)[None, :]
                * np.abs(values).sum(axis=1)[:, None]
                for values, s, factor in (
                    (magnitude, 4, delta**4 / 192.0),
                    (second, 2, delta**2),
                    (third, 3, delta**3 / 3.0),
                )
            ]
        )
    return CoarseTerms(coarse, out, error, None, 0.0, tails)


@lru_cache(maxsize=GRID_TABLES)
def edge_zone_factors(
    spacing: float, coarse: int, bw: float, kmax: int, width: float
) -> tuple[FloatArray, float]:
    """For the correction's terms (second-order weights, s = 2, factor D^2/2; third-order,
    s = 3, D^3/6): rows factor 2 max|f^(s)| per k, the max taken where the coarse nodes
    carrying the intervals near a window's edge can lie; and the zone 3 Dc + 2 D. A point's
    edge slack is the sum over both rows of row[k] sum |Q_j| over the fine intervals whose
    midpoints lie within the zone of either edge of its window, widened by one interval
    (binned_slack sums them). Read only."""
    delta = spacing / bw
    zone = 3.0 * spacing * coarse + 2.0 * spacing
    reach = zone / bw + 2.0 * delta * coarse + delta
    edge = width / bw
    lo = np.array([max(edge - reach, 0.0)])
    hi = np.array([edge + reach])
    rows = [
        2.0 * factor * np.array([range_peaks(k, s, lo, hi)[0] for k in range(kmax + 1)])
        for s, factor in ((2, delta**2 / 2.0), (3, delta**3 / 6.0))
    ]
    return read_only(np.stack(rows)), zone


# Estimates ------------------------------------------------------------------------------------


@dataclass(frozen=True)
class LinearSystem:
    """A(z) mu = b(z) with A(z) = sum_q z_q matrix[q], b(z) = sum_q z_q rhs[q], for the
    vectors z of kernel sums, flattened channel-major ((channel, k) -> channel * (kmax+1) + k)."""

    matrix: FloatArray  # (sums, n, n)
    rhs: FloatArray  # (sums, n)


@cache
def nadaraya_watson_system(top: int = 3) -> LinearSystem:
    """m = T/S and its derivatives from S m = T differentiated: for nu = 0..top (at most 3),
    sum_{l <= nu} C(nu, l) b_{nu-l} mu_l = a_nu, with b_k, a_k the sums of w and of
    w (y - y0) against the Hermite polynomial He_k(t) (the k-th x-derivative of the kernel
    sums, times h^k), and mu_l = h^l m^(l). The system is triangular: its first equations
    are those of the lower orders, which need the sums k <= top only."""
    hermite = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [-1, 0, 1, 0], [0, -3, 0, 1]], dtype=float)
    n = top + 1
    matrix = np.zeros((2 * n, n, n))
    rhs = np.zeros((2 * n, n))
    for nu in range(n):
        for j in range(n):
            rhs[n + j, nu] = hermite[nu, j]
            for low in range(nu + 1):
                matrix[j, nu, low] += math.comb(nu, low) * hermite[nu - low, j]
    return LinearSystem(read_only(matrix), read_only(rhs))


@cache
def local_polynomial_system(degree: int, kmax: int) -> LinearSystem:
    """The normal equations s gamma = t of the local polynomial of the given degree in scaled
    offsets: s_{a+b} = sum w K t^(a+b), t_a = sum w K (y - y0) t^a; mu = gamma."""
    n = degree + 1
    ks = kmax + 1
    matrix = np.zeros((2 * ks, n, n))
    rhs = np.zeros((2 * ks, n))
    for a in range(n):
        rhs[ks + a, a] = 1.0
        for b in range(n):
            matrix[a + b, a, b] = 1.0
    return LinearSystem(read_only(matrix), read_only(rhs))


def perturbed_solution(
    system: LinearSystem, value: FloatArray, correction: FloatArray, slack: FloatArray
) -> tuple[FloatArray, FloatArray]:
    """The solution mu of A(value) mu = b(value) at every point, and a bound on
    |mu - mu*| where A(z) mu* = b(z) for the exact sums z = value + correction + rho,
    |rho| <= slack (arrays (sums, points)); both (n, points), the bound inf where none can
    be given.

    For any mu, A(z)(mu - mu*) = A(z) mu - b(z) = r + g(correction) + g(rho), with
    r = A(value) mu - b(value) and g(v) = A(v) mu - b(v). With X the computed inverse of
    A(value), X' the true one (|X' - X| <= k colmax|X|, k = e/(1-e), e >= |I - X A(value)|),
    A(z) = A(value)(I + E), E = X'(A(correction) + A(rho)):
        |mu - mu*| <= a + Eb |mu - mu*|,  a = |X'(r + g(correction))| + |X'| |g|(slack),
        Eb = |X'| (|A(correction)| + |A|(slack)),
    so |mu - mu*| <= a + Eb a + (s/(1-s)) |Eb a|_inf for s = |Eb|_inf < 1. The first term
    holds the first-order error itself, computed with its sign. Every product is taken
    as rounded: gamma = (2n + 8) u times the magnitudes covers it.

    X comes from Gauss-Jordan elimination without pivoting: the systems here are
    triangular with a positive diagonal (Nadaraya-Watson) or symmetric positive definite
    (local polynomials), where elimination in order is stable; a singular one comes out
    non-finite, and its residual check refuses it anyway. Point by point in native code
    (orvenna._native's perturbed_solution), every small product in registers.
    """
    return _engine.perturbed_solution(system.matrix, system.rhs, value, correction, slack)


def scaled_bound(error: FloatArray, estimate: FloatArray, offset: float = 0.0) -> FloatArray:
    """The bound on an estimate made from a solution component (scaled, plus `offset`):
    its error bound `error`, scaled, widened by the rounding of the scaling and of the
    offset's sum."""
    rounding = 4.0 * UNIT_ROUNDOFF * (np.abs(estimate) + abs(offset))
    return np.asarray(error * (1.0 + 4.0 * UNIT_ROUNDOFF) + rounding)


@dataclass(frozen=True)
class BinnedEstimate:
    """Estimates at points, shape (points, orders): |values - exact| <= error_bound, where
    `exact` is the estimate from the exact kernel sums (NaN where both are undefined, with
    bound 0). The bound is inf, and the value NaN, where no finite bound could be made: a
    point whose sums are too small or too ill-conditioned for the bins."""

    values: FloatArray
    error_bound: FloatArray
    spacing: float
    window: IntArray  # observations in each point's window
    spread: FloatArray  # an upper bound on sum w t^2 K / sum w K (inf where unknown)

    @property
    def bounded(self) -> NDArray[np.bool_]:
        """Points with a finite bound for every order."""
        return np.asarray(np.isfinite(self.error_bound).all(axis=1))


@dataclass(frozen=True)
class Estimator:
    """Which estimates, from which system: orders[i] comes from systems[i]'s component
    orders[i], times factorial(order) / h^order when `factorial`."""

    kmax: int
    orders: tuple[int, ...]
    systems: tuple[LinearSystem, ...]
    factorial: bool
    kernel_sum_defined: bool  # undefined where the exact kernel sum is (Nadaraya-Watson)


def nadaraya_watson_estimator(top: int = 3) -> Estimator:
    """m and its derivatives up to order `top` (the searches need m' only)."""
    system = nadaraya_watson_system(top)
    return Estimator(top, tuple(range(top + 1)), (system,) * (top + 1), False, True)


def local_polynomial_estimator(degree: int | str) -> Estimator:
    """Degree 1..4: the orders up to min(degree, 3) of that fit; "auto": order nu from the fit
    of degree nu + 1."""
    if degree == "auto":
        return Estimator(
            8, (0, 1, 2, 3), tuple(local_polynomial_system(d, 8) for d in (1, 2, 3, 4)), True, False
        )
    if isinstance(degree, bool) or degree not in (1, 2, 3, 4):
        raise ValueError(f"degree must be 1, 2, 3, 4 or 'auto', got {degree!r}")
    assert isinstance(degree, int)
    system = local_polynomial_system(degree, 2 * degree)
    orders = tuple(range(min(degree, 3) + 1))
    return Estimator(2 * degree, orders, (system,) * len(orders), True, False)


def midrange(y: FloatArray) -> float:
    """Where y is centred before binning: the estimates do not change (m shifts with y, its
    derivatives not at all), and the bounds follow |y - y0| rather than |y|."""
    return 0.5 * (float(np.min(y)) + float(np.max(y))) if y.size else 0.0


def binned_estimate(
    estimator: Estimator,
    at: FloatArray,
    x_obs: FloatArray,
    y_obs: FloatArray,
    weights: FloatArray | None,
    bw: float,
    truncate: bool,
    cutoff: float,
    spacing: float,
    coarse: float = SHARP_COARSE,
    centre: float | None = None,
) -> BinnedEstimate:
    """The estimator's orders at every point from binned kernel sums of bin width `spacing`
    (rounded down to a power of two), with their bounds; x_obs ascending. `coarse` as in
    binned_kernel_sums; y is centred at `centre` (by default its midrange)."""
    at = np.ascontiguousarray(at, dtype=np.float64)
    values = np.full((at.size, len(estimator.orders)), np.nan)
    bounds = np.zeros_like(values)
    reach = (cutoff if truncate else UNDERFLOW_REACH) * bw
    # Beyond the reach every window is empty or every weight underflows: undefined exactly.
    near = (at >= x_obs[0] - reach) & (at <= x_obs[-1] + reach)
    window = np.zeros(at.size, dtype=np.int64)
    spread = np.full(at.size, np.inf)
    if not near.any():
        return BinnedEstimate(values, bounds, power_of_two_at_most(spacing), window, spread)
    y0 = midrange(y_obs) if centre is None else centre
    channels = Channels(y_obs, weights, y0)
    sums = binned_kernel_sums(
        at[near], x_obs, channels, bw, estimator.kmax, truncate, cutoff, spacing, coarse
    )
    flat = (2 * (estimator.kmax + 1), -1)
    value = sums.value.reshape(flat)
    correction = sums.correction.reshape(flat)
    slack = sums.slack.reshape(flat)
    solved: dict[int, tuple[FloatArray, FloatArray]] = {}
    part = np.full((int(near.sum()), len(estimator.orders)), np.nan)
    part_bound = np.full_like(part, np.inf)
    for i, (order, system) in enumerate(zip(estimator.orders, estimator.systems, strict=True)):
        key = id(system)
        if key not in solved:
            solved[key] = perturbed_solution(system, value, correction, slack)
        mu, error = solved[key]
        scale = (math.factorial(order) if estimator.factorial else 1.0) / bw**order
        offset = y0 if order == 0 else 0.0
        estimate = scale * mu[order] + offset
        part[:, i] = estimate
        part_bound[:, i] = scaled_bound(scale * error[order], estimate, offset)
    if estimator.kernel_sum_defined:
        undefined, uncertain = kernel_sum_undefined(sums, bw)
        part[undefined | uncertain] = np.nan
        part_bound[undefined] = 0.0
        part_bound[uncertain] = np.inf
    else:
        part[sums.window == 0] = np.nan
        part_bound[sums.window == 0] = 0.0
    part[~np.isfinite(part_bound).all(axis=1)] = np.nan
    values[near] = part
    bounds[near] = part_bound
    window[near] = sums.window
    low = sums.value[0, 0] + sums.correction[0, 0] - sums.slack[0, 0]
    if estimator.kmax >= 2:
        high = sums.value[0, 2] + sums.correction[0, 2] + sums.slack[0, 2]
    else:
        # Without the sums of t^2: every term with a nonzero kernel has |t| within the reach.
        high = (reach / bw) ** 2 * (sums.value[0, 0] + sums.correction[0, 0] + sums.slack[0, 0])
    with np.errstate(divide="ignore", invalid="ignore"):
        spread[near] = np.where(low > 0.0, high / low, np.inf)
    return BinnedEstimate(values, bounds, sums.grid.spacing, window, spread)


def kernel_sum_undefined(
    sums: KernelSums, bw: float
) -> tuple[NDArray[np.bool_], NDArray[np.bool_]]:
    """Points where the exact Nadaraya-Watson estimate is surely undefined (an empty window, or
    a kernel sum surely at or below the smallest normal double), and points where the binned
    sums cannot tell, or where the kernel sum may be so small that the exact formulas' powers
    of it underflow (FRAGILE_KERNEL_SUM)."""
    scale = 1.0 / (bw * SQRT_TWO_PI)
    centre = sums.value[0, 0] + sums.correction[0, 0]
    lowest = (centre - sums.slack[0, 0]) * scale * (1.0 - 1e-8)
    highest = (centre + sums.slack[0, 0]) * scale * (1.0 + 1e-8)
    undefined = (sums.window == 0) | (highest <= MIN_KERNEL_SUM)
    uncertain = ~undefined & ~(lowest > FRAGILE_KERNEL_SUM)
    return np.asarray(undefined), np.asarray(uncertain)
