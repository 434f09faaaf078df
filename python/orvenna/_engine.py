"""The package's one door to native code: `_orvenna` and the package's own native module.

Every other module calls the wrappers here, by name, with the settings record
`Smoothing`; only this module knows the native argument order. It also holds
the native vocabulary the package reads back (the kinds of stationary point,
the placeholder of an empty kind, the fixed messages of the searches) and the
native rules that Python code has to apply itself (the truncation window, the
strict-increase test), each written once.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _orvenna
from orvenna import _native
from orvenna._data import FloatArray

# The derivative orders the native functions compute: m and its first three derivatives.
ORDERS = (0, 1, 2, 3)

# The keys of find_extrema_from_grid's dict, in its order.
KINDS = ("local_min", "local_max", "plateau")

# The fixed messages of the searches' RuntimeError.
NON_FINITE_BISECTION = "KDE derivative returned non-finite values during bisection."
NO_SIGN_CHANGE = "Bisection requires a sign-changing interval."
NON_FINITE_CURVATURE = "Second KDE derivative non-finite at root positions."


# The native degree that estimates each order nu from degree nu + 1: the local linear
# estimate of m, the local quadratic of m', and so on.
AUTO_DEGREE = -1

# Degree 1 estimates no m''. Its searches classify a root, and its table gives as the
# curvature, the change of m' over this many bandwidths centred on the point (the default
# grid's step), divided by that width: its sign is the direction in which m' changes sign
# there (orvenna._native's local_poly_extrema, whose rule this mirrors bit for bit).
SLOPE_CHANGE_SPAN = 0.25


@dataclass(frozen=True)
class Smoothing:
    """How the curve is smoothed: what the smoother, the bandwidth search and every task pass.

    `bw` is the bandwidth (a bandwidth search tries its own and reads the rest);
    with `truncate`, each point sums the observations within `cutoff * bw` of
    it. The estimator is the local polynomial of `degree` (0..4, or AUTO_DEGREE)
    with prior `weights` of the observations (None: all equal, aligned with
    x_obs otherwise); degree 0 without weights, Nadaraya-Watson, is _orvenna's.
    The record holds what the caller's entry point accepted: the smoother's
    converters, or the native module's own for the functions named after it.
    """

    bw: float
    truncate: bool
    cutoff: float
    degree: int = 0
    weights: FloatArray | None = None

    def at(self, bw: float) -> Smoothing:
        """The same smoothing at another bandwidth."""
        return dataclasses.replace(self, bw=bw)

    def weighted(self, weights: FloatArray | None) -> Smoothing:
        """The same smoothing with other weights (a slice of the observations')."""
        return dataclasses.replace(self, weights=weights)

    @property
    def half_width(self) -> float:
        """The truncation window's half-width, computed as the native window computes it."""
        return self.cutoff * self.bw

    @property
    def nadaraya_watson(self) -> bool:
        """Whether _orvenna computes this estimator: degree 0 without weights."""
        return self.degree == 0 and self.weights is None

    @property
    def top_order(self) -> int:
        """The highest order of derivative the estimator gives."""
        return 3 if self.degree in (0, AUTO_DEGREE) else self.degree

    @property
    def fit_degree(self) -> int:
        """The degree of the estimator of m: the cross-validation criterion's."""
        return 1 if self.degree == AUTO_DEGREE else self.degree


@dataclass(frozen=True)
class Level:
    """What a search looks for: where m' crosses `yi` (0 for the stationary points), with
    the native tolerance and bisection step limit, passed on as given."""

    yi: float
    tol: float
    max_iter: int


def _nadaraya_watson_arguments(settings: Smoothing) -> tuple[float, bool, float]:
    """The bandwidth, truncation and cutoff in _orvenna's order."""
    return settings.bw, settings.truncate, settings.cutoff


def _solving_degree(settings: Smoothing, order: int) -> int:
    """The native degree that computes `order` with the bits of the estimator's own: under
    AUTO_DEGREE, degree order + 1, whose pass forms only the sums that order needs."""
    return order + 1 if settings.degree == AUTO_DEGREE else settings.degree


# Evaluation ------------------------------------------------------------------------------


def values(
    at: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing, order: int
) -> FloatArray:
    """m (order 0) or its derivative of `order` (at most settings.top_order) at every point
    of `at` (gauss_kde_eval, or a column of local_poly_eval)."""
    if settings.nadaraya_watson:
        bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
        return _orvenna.gauss_kde_eval(at, x_obs, y_obs, bw, order, truncate, cutoff)
    rows = _native.local_poly_eval(
        at,
        x_obs,
        y_obs,
        settings.weights,
        settings.bw,
        _solving_degree(settings, order),
        settings.truncate,
        settings.cutoff,
    )
    return np.ascontiguousarray(rows[:, order])


def all_values(
    at: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing
) -> FloatArray:
    """Orders 0..settings.top_order at every point of `at`, shape (n, top_order + 1)
    (gauss_kde_all_eval, or local_poly_eval)."""
    if settings.nadaraya_watson:
        bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
        return _orvenna.gauss_kde_all_eval(at, x_obs, y_obs, bw, truncate, cutoff)
    return local_poly_rows(at, x_obs, y_obs, settings)


def value_at(
    point: float, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing, order: int
) -> float:
    """m or one derivative at one point, by the searches' own evaluator (kde_deriv_scalar,
    or local_poly_point)."""
    if settings.nadaraya_watson:
        bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
        return _orvenna.kde_deriv_scalar(point, x_obs, y_obs, bw, order, truncate, cutoff)
    return _native.local_poly_point(
        point,
        x_obs,
        y_obs,
        settings.weights,
        settings.bw,
        settings.degree,
        order,
        settings.truncate,
        settings.cutoff,
    )


def slope_changes(
    at: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing
) -> FloatArray:
    """Degree 1's slope change (see SLOPE_CHANGE_SPAN) at every point of `at`, with the bits
    of the native search's: the same width and half-width, the same operations."""
    span = SLOPE_CHANGE_SPAN * settings.bw
    half = 0.5 * span
    after = values(at + half, x_obs, y_obs, settings, 1)
    before = values(at - half, x_obs, y_obs, settings, 1)
    return (after - before) / span


def curvature_at(point: float, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing) -> float:
    """What the searches classify a root by: m'' there (by the searches' own evaluator), or
    for degree 1 its slope change (the grid evaluator has the point evaluator's bits)."""
    if settings.degree != 1:
        return value_at(point, x_obs, y_obs, settings, 2)
    return float(slope_changes(np.array([point]), x_obs, y_obs, settings)[0])


# Searches --------------------------------------------------------------------------------


def crossings(
    grid: FloatArray,
    samples: FloatArray,
    x_obs: FloatArray,
    y_obs: FloatArray,
    settings: Smoothing,
    level: Level,
) -> FloatArray:
    """Where m' crosses level.yi, from its samples on the grid (find_roots_on_grid, or
    local_poly_roots)."""
    if settings.nadaraya_watson:
        bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
        return _orvenna.find_roots_on_grid(
            grid, samples, x_obs, y_obs, bw, level.yi, level.tol, level.max_iter, truncate, cutoff
        )
    return _native.local_poly_roots(
        grid,
        samples,
        x_obs,
        y_obs,
        settings.weights,
        settings.bw,
        settings.degree,
        level.yi,
        level.tol,
        level.max_iter,
        settings.truncate,
        settings.cutoff,
    )


def stationary_points(
    grid: FloatArray,
    samples: FloatArray,
    x_obs: FloatArray,
    y_obs: FloatArray,
    settings: Smoothing,
    level: Level,
) -> dict[str, FloatArray]:
    """The stationary points by kind, as find_extrema_from_grid returns them (an empty kind
    as the placeholder; level.yi is not read), or local_poly_extrema."""
    if settings.nadaraya_watson:
        bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
        return _orvenna.find_extrema_from_grid(
            grid, samples, x_obs, y_obs, bw, level.tol, level.max_iter, truncate, cutoff
        )
    return _native.local_poly_extrema(
        grid,
        samples,
        x_obs,
        y_obs,
        settings.weights,
        settings.bw,
        settings.degree,
        level.tol,
        level.max_iter,
        settings.truncate,
        settings.cutoff,
    )


def sorted_by_native_merge(roots: FloatArray, tol: float) -> FloatArray:
    """Roots no two of which lie within tol >= 0 of each other, in the order one native
    search returns them: handed to it as grid hits (samples on the level, no observations
    needed), it keeps every one and sorts them as it sorts its own."""
    return _orvenna.find_roots_on_grid(
        roots, np.zeros_like(roots), np.empty(0), np.empty(0), 1.0, 0.0, tol, 0, False, 1.0
    )


def classified_by_native(
    roots: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing, tol: float
) -> dict[str, FloatArray]:
    """find_extrema_from_grid's dict for roots as in sorted_by_native_merge, each classified
    by the native rule, its curvature error included (tol >= 0)."""
    return stationary_points(
        roots, np.zeros_like(roots), x_obs, y_obs, settings, Level(0.0, tol, 0)
    )


def without_placeholder(found: FloatArray) -> FloatArray:
    """A kind's positions from find_extrema_from_grid, which gives an empty kind as one NaN."""
    if found.size == 1 and math.isnan(float(found[0])):
        return found[:0]
    return found


def with_placeholder(positions: FloatArray) -> FloatArray:
    """A kind's positions as find_extrema_from_grid gives them: one NaN for none."""
    return positions if positions.size else np.array([math.nan])


# Bandwidth selection ---------------------------------------------------------------------


def leave_one_out(
    x_obs: FloatArray, y_obs: FloatArray, held_out: NDArray[np.int64], settings: Smoothing
) -> tuple[float, float, int]:
    """The leave-one-out errors of the estimator of m (degree settings.fit_degree) at the
    held-out indices of ascending x_obs: the weighted sum of their squares, the sum of the
    weights of the defined ones, and how many predictions are undefined.

    In units of scale**2, where the scale (a power of two the native passes divide y by
    first, so that no square leaves the doubles) depends on y alone: the same for every
    bandwidth, and the criterion of y times a power of two has the same bits.
    """
    if settings.nadaraya_watson:
        bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
        total, undefined, _scale = _native.leave_one_out(
            x_obs, y_obs, held_out, bw, truncate, cutoff
        )
        return total, float(held_out.size), undefined
    total, weight, undefined, _scale = _native.local_poly_leave_one_out(
        x_obs,
        y_obs,
        settings.weights,
        held_out,
        settings.bw,
        settings.fit_degree,
        settings.truncate,
        settings.cutoff,
    )
    return total, weight, undefined


# Binned kernel sums (orvenna._binned does the convolutions between the two calls) ---------


def bin_linear(
    x_obs: FloatArray,
    y_obs: FloatArray,
    weights: FloatArray | None,
    y0: float,
    spacing: float,
    first: int,
    intervals: int,
) -> tuple[FloatArray, NDArray[np.int64]]:
    """The linear binning of the channels w and w (y - y0) onto the nodes (first + j) *
    spacing, j = 0..intervals, and the observations per interval (orvenna._native's
    bin_linear)."""
    return _native.bin_linear(x_obs, y_obs, weights, y0, spacing, first, intervals)


def bin_channels(
    x_obs: FloatArray, channels: FloatArray, spacing: float, first: int, intervals: int
) -> tuple[FloatArray, NDArray[np.int64]]:
    """bin_linear's kinds for any weight channels (rows of `channels`), shape (channels,
    kinds, intervals), and the observations per interval. Each row goes through
    bin_linear's second channel, w (y - y0) with every w = 1 and y0 = 0: the row's values
    exactly."""
    rows = [bin_linear(x_obs, row, None, 0.0, spacing, first, intervals) for row in channels]
    return np.stack([bins[1] for bins, _ in rows]), rows[0][1]


def bin_with_edges(
    x_obs: FloatArray,
    y_obs: FloatArray,
    weights: FloatArray | None,
    y0: float,
    spacing: float,
    first: int,
    intervals: int,
    at: FloatArray,
    bw: float,
    truncate: bool,
    cutoff: float,
) -> tuple[FloatArray, NDArray[np.int64], FloatArray, NDArray[np.int64]]:
    """bin_linear, and the parts of the points' windows in the intervals holding their edges,
    with the windows' observations (orvenna._native's bin_with_edges)."""
    return _native.bin_with_edges(
        x_obs, y_obs, weights, y0, spacing, first, intervals, at, bw, truncate, cutoff
    )


def binned_point_sums(
    at: FloatArray,
    bw: float,
    truncate: bool,
    cutoff: float,
    spacing: float,
    first: int,
    bins: FloatArray,
    at_nodes: FloatArray,
    kernel: FloatArray,
    half_width: int,
    parts: FloatArray,
    bounds: NDArray[np.int64],
) -> tuple[FloatArray, FloatArray, NDArray[np.int64]]:
    """The binned kernel sums at the points `at`, the magnitudes of the window edges' parts
    and each point's layout of intervals (orvenna._native's binned_point_sums)."""
    return _native.binned_point_sums(
        at,
        bw,
        truncate,
        cutoff,
        spacing,
        first,
        bins,
        at_nodes,
        kernel,
        half_width,
        parts,
        bounds,
    )


def binned_slack(
    at: FloatArray,
    layout: NDArray[np.int64],
    bins: FloatArray,
    spacing: float,
    first: int,
    interpolation_scale: float,
    per_term: float,
    peaks6: FloatArray,
    peaks0: FloatArray,
    fft_error: FloatArray,
    coarse_spacing: float,
    coarse_first: int,
    coarse_out: FloatArray,
    coarse_error: FloatArray,
    edge_scale: FloatArray | None,
    width: float,
    zone: float,
    coarse_tails: FloatArray,
    fine_tail: FloatArray | None,
    magnitude_sum: FloatArray | None,
    part_magnitude: FloatArray | None,
    part_factor: FloatArray | None,
) -> tuple[FloatArray, FloatArray]:
    """The binned kernel sums' correction and slack at the points (orvenna._native's
    binned_slack; orvenna._binned.binned_kernel_sums says what each argument holds)."""
    return _native.binned_slack(
        at,
        layout,
        bins,
        spacing,
        first,
        interpolation_scale,
        per_term,
        peaks6,
        peaks0,
        np.ascontiguousarray(fft_error),
        coarse_spacing,
        coarse_first,
        np.ascontiguousarray(coarse_out),
        np.ascontiguousarray(coarse_error),
        edge_scale,
        width,
        zone,
        np.ascontiguousarray(coarse_tails),
        fine_tail,
        magnitude_sum,
        part_magnitude,
        part_factor,
    )


def perturbed_solution(
    matrix: FloatArray,
    rhs: FloatArray,
    value: FloatArray,
    correction: FloatArray,
    slack: FloatArray,
) -> tuple[FloatArray, FloatArray]:
    """The small systems' solutions at every point and their bounds (orvenna._native's
    perturbed_solution; orvenna._binned.perturbed_solution holds the derivation)."""
    return _native.perturbed_solution(
        matrix,
        rhs,
        np.ascontiguousarray(value),
        np.ascontiguousarray(correction),
        np.ascontiguousarray(slack),
    )


# Kernel sums and local polynomials of the package's bandwidth rules -------------------------


def kernel_sums(
    at: FloatArray, x_obs: FloatArray, c: FloatArray, settings: Smoothing, kmax: int
) -> FloatArray:
    """Rows of sum_i c_i exp(-t_i^2 / 2) t_i^k for k = 0..kmax, t_i = (x_i - at_j) / bw, at
    each point of `at`: over ascending x_obs, within each point's truncation window (zeros
    where it is empty). Exact sums; settings.degree and weights are not read."""
    return _native.kernel_sums(
        np.ascontiguousarray(at, dtype=np.float64),
        x_obs,
        np.ascontiguousarray(c, dtype=np.float64),
        settings.bw,
        kmax,
        settings.truncate,
        settings.cutoff,
    )


def exceedance_bounds(
    qs: FloatArray,
    runs: float,
    b: FloatArray,
    counts: FloatArray,
    scales: FloatArray,
    scale_weights: FloatArray,
    rule: tuple[FloatArray, FloatArray, float],
) -> FloatArray:
    """The bound mu(q) of `_exceedance` at each level of qs, for a chain of `runs` runs and
    counts[j] pairs of b value b[j], averaged over the scales with their weights; Owen's
    T on the Gauss-Legendre rule (nodes, weights, reach)."""
    nodes, weights, reach = rule
    return _native.exceedance_bounds(
        np.ascontiguousarray(qs, dtype=np.float64),
        runs,
        b,
        counts,
        scales,
        scale_weights,
        nodes,
        weights,
        reach,
    )


def local_poly_rows(
    at: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing
) -> FloatArray:
    """The rows of local_poly_eval for settings.degree with the settings' weights: orders
    0..p of the local polynomial of degree p, or the four orders of the native "auto", a row
    per point of `at`; NaN where a system is singular or its window empty."""
    return _native.local_poly_eval(
        at,
        x_obs,
        y_obs,
        settings.weights,
        settings.bw,
        settings.degree,
        settings.truncate,
        settings.cutoff,
    )


# Native rules that Python code applies -------------------------------------------------------


def window_bounds(
    x_obs: FloatArray, lo: Any, hi: Any, half_width: float
) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Start and stop indices of the observations within half_width of [lo, hi] (arrays or
    numbers), by the native window's rule: on ascending x_obs it holds x_obs in
    [lo - half_width, hi + half_width], both bounds rounded, found by binary searches."""
    start = np.searchsorted(x_obs, np.subtract(lo, half_width), side="left")
    stop = np.searchsorted(x_obs, np.add(hi, half_width), side="right")
    return start, stop


def aligned(values: FloatArray) -> FloatArray:
    """values where the native functions read them in place: an array that reaches a task
    over the network can be a view at any byte offset of its message, and every native call
    would copy a misaligned one (a search's refinements call once per bracket)."""
    return values if values.flags.aligned else values.copy()


# The grid evaluators; the searches take samples after the grid.
EVALUATORS = ("gauss_kde_eval", "gauss_kde_all_eval")


def probe(function: str, *arguments: Any) -> None:
    """A probe call: the native `function` on an empty grid (and empty samples), every other
    argument the caller's own. It does no work, but converts every argument and compares
    the lengths of the observations, so it raises the module's own TypeError or ValueError,
    in its words, for whatever one call on the whole grid would refuse. The chunked
    functions named after the native ones make it before building any task: a refused
    argument fails at once, and never in every task later."""
    grid = (np.empty(0),) if function in EVALUATORS else (np.empty(0), np.empty(0))
    getattr(_orvenna, function)(*grid, *arguments)
