"""Exact or binned: which path a request takes, and what the binned path returns.

`method="exact"` evaluates every point with _orvenna (or the package's local polynomials).
`method="binned"` evaluates the same estimate (Nadaraya-Watson or a local polynomial, with
or without weights) and its derivatives from linearly binned observations
(orvenna._binned) with a proven bound on each value's distance from the exact one, and
evaluates exactly the few points whose bound misses the tolerance. `method="auto"` takes
whichever the cost model below predicts is faster for the request at hand.

The tolerance is relative: every value of order nu returned by the binned path lies within
tolerance * Y / h^nu of the exact estimate, Y being half the range of y (the scale of m; its
derivatives scale with the bandwidth h).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property

import numpy as np
from numpy.typing import NDArray

from orvenna import _engine
from orvenna._args import DEFAULT_TOLERANCE, METHODS
from orvenna._bands import Line, line, line_through
from orvenna._binned import (
    LOOSE_COARSE,
    SHARP_COARSE,
    STENCIL,
    UNDERFLOW_REACH,
    UNIT_ROUNDOFF,
    BinnedEstimate,
    Channels,
    Estimator,
    KernelSums,
    binned_estimate,
    binned_kernel_sums,
    coarse_spacing_for,
    fast_size,
    kernel_sum_undefined,
    local_polynomial_estimator,
    nadaraya_watson_estimator,
    nadaraya_watson_system,
    perturbed_solution,
    power_of_two_at_most,
    scaled_bound,
)
from orvenna._data import FloatArray
from orvenna._engine import AUTO_DEGREE, Smoothing
from orvenna._linear import Regression, nw_coefficients
from orvenna._noise import NoiseModel

__all__ = ["DEFAULT_TOLERANCE", "METHODS"]

# The binned bound grows as C (D/h)^2 in units of the tolerance scale; C stayed below 0.07
# on every design measured (uniform, clustered, heavy-tailed y; 2e3 and 5e4 observations,
# two bandwidths), so D = h sqrt(tolerance / SPACING_CONSTANT) keeps the bound below the
# tolerance with a margin.
SPACING_CONSTANT = 0.1
WIDEST_SPACING = 1.0 / 8.0  # in bandwidths
MOST_INTERVALS = 1 << 23

# The cost model, seconds, fitted on this machine kind (AMD EPYC, AVX2; 8 cores) by
# bench/binned_bench.py --fit:
#   exact  = E0 + E1 * kernel weights + E2 * points
#   binned = B0 + B1 * observations + B2 * FFT rows * N log2 N + B3 * points
#            + B4 * observations in the windows' edge parts (binned_features)
# (the binned costs refitted, the mean of two fits, after the edge parts moved into the
# binning pass; the exact costs as fitted before, the exact path being unchanged).
EXACT_COSTS = (1.72e-3, 1.83e-9, 1.12e-8)
BINNED_COSTS = (0.0, 1.33e-9, 1.15e-9, 8.4e-7, 5.3e-10)


def extremes(y: FloatArray) -> tuple[float, float]:
    """The smallest and largest y."""
    return float(np.min(y)), float(np.max(y))


def value_scale(lowest: float, highest: float) -> float:
    """Y: half the range of y (or |y|, or 1, for constant y), from its extremes."""
    half_range = 0.5 * (highest - lowest)
    if half_range > 0.0:
        return half_range
    return max(abs(lowest), abs(highest)) or 1.0


def tolerance_scale(y: FloatArray, bw: float) -> FloatArray:
    """Y / h^nu for the orders nu = 0..3."""
    return scale_by_order(value_scale(*extremes(y)), bw)


def scale_by_order(scale: float, bw: float) -> FloatArray:
    """Y / h^nu for the orders nu = 0..3, from Y."""
    return scale / bw ** np.arange(4, dtype=np.float64)


@dataclass(frozen=True)
class Evaluation:
    """The estimator's orders at each point, shape (points, orders): m, m', m'', m''' (m and
    m' only for degree 1, up to m'' for degree 2), and how they were computed.

    |values - exact| <= error_bound, entry by entry, where `exact` is the same regression
    evaluated without binning (0 where a value was computed exactly). `exact_points` counts
    the points the binned path handed to the exact one because their bound missed the
    tolerance (or could not be made finite); the smoother, whose orders may each have a
    bandwidth and so a pass of their own, reports the most that any one pass handed over.
    """

    values: FloatArray
    error_bound: FloatArray
    method: str
    spacing: float = math.nan
    exact_points: int = 0

    def __str__(self) -> str:
        if self.method == "exact":
            return "exact"
        worst = float(np.max(self.error_bound, initial=0.0))
        exact = f", {self.exact_points} points exact" if self.exact_points else ""
        return f"binned (bin width {self.spacing:.3g}, largest bound {worst:.3g}{exact})"


@dataclass(frozen=True)
class Request:
    """What an evaluation needs: ascending observations, the smoothing, the points."""

    x: FloatArray
    y: FloatArray
    bw: float
    truncate: bool
    cutoff: float
    degree: int = 0  # the estimator, as Smoothing.degree names it
    weights: FloatArray | None = None

    @property
    def settings(self) -> Smoothing:
        """The exact path's smoothing."""
        return Smoothing(self.bw, self.truncate, self.cutoff, self.degree, self.weights)

    @property
    def estimator(self) -> Estimator:
        """The binned path's estimator: the same regression as the exact path's."""
        if self.degree == 0:
            return nadaraya_watson_estimator()
        return local_polynomial_estimator("auto" if self.degree == AUTO_DEGREE else self.degree)

    @cached_property
    def y_extremes(self) -> tuple[float, float]:
        """The smallest and largest y, found once: the binned path's centre and scale."""
        return extremes(self.y)

    @property
    def reach(self) -> float:
        """How far from a point its observations lie: the window, or the underflow."""
        return (self.cutoff if self.truncate else UNDERFLOW_REACH) * self.bw


def exact_weights(request: Request, at: FloatArray) -> float:
    """Kernel weights the exact path computes at the points (from up to 1000 of them)."""
    if not request.truncate:
        return float(at.size) * request.x.size
    sample = at if at.size <= 1000 else at[:: max(1, at.size // 1000)]
    lo = np.searchsorted(request.x, sample - request.reach, side="left")
    hi = np.searchsorted(request.x, sample + request.reach, side="right")
    return float(np.mean(hi - lo)) * at.size if sample.size else 0.0


def exact_cost(request: Request, at: FloatArray) -> float:
    e0, e1, e2 = EXACT_COSTS
    return e0 + e1 * exact_weights(request, at) + e2 * at.size


def span_of(request: Request, at: FloatArray) -> float:
    lo = min(float(request.x[0]), float(np.min(at, initial=request.x[0])))
    hi = max(float(request.x[-1]), float(np.max(at, initial=request.x[-1])))
    lo = max(lo, float(request.x[0]) - request.reach)
    hi = min(hi, float(request.x[-1]) + request.reach)
    return hi - lo


def spacing_for(
    request: Request, at: FloatArray, tolerance: float, coarse: float = SHARP_COARSE
) -> float:
    """The bin width: the widest the tolerance allows (D = h sqrt(tolerance / C)), or
    narrower where that makes the binned path cheaper (fewer observations in each point's
    edge parts, against a larger FFT)."""
    bw = request.bw
    widest = bw * min(WIDEST_SPACING, math.sqrt(tolerance / SPACING_CONSTANT))
    span = max(span_of(request, at), bw)
    narrowest = span / MOST_INTERVALS
    best, best_cost = widest, binned_path_cost(request, at.size, span, widest, coarse)
    spacing = widest / 2.0
    while spacing >= narrowest:
        cost = binned_path_cost(request, at.size, span, spacing, coarse)
        if cost >= best_cost:
            break
        best, best_cost = spacing, cost
        spacing /= 2.0
    return max(best, narrowest)


def binned_features(
    request: Request, points: int, span: float, spacing: float, coarse: float = SHARP_COARSE
) -> FloatArray:
    """What the binned path's time follows: 1, the observations, the FFTs' N log2 N summed
    over their rows (fine grid and coarse), the points, and the observations of each
    window's two edge parts (its partial intervals, about observations / intervals each).
    The model is fitted on Nadaraya-Watson (four kernel powers); an estimator with more
    powers scales the last three features by its count over four (its sums and solves)."""
    bw = request.bw
    powers = (request.estimator.kmax + 1) / 4.0
    intervals = span / spacing
    reach = request.reach / spacing
    fine = fast_size(int(intervals + min(reach, intervals + 8)) + STENCIL + 8)
    coarse_spacing = coarse_spacing_for(power_of_two_at_most(spacing), bw, coarse)
    size = fast_size(int((span + 2 * request.reach) / coarse_spacing) + 16)
    # Two channels and four kernels in, eight sums out; on the coarse grid four such sets.
    fft = 14.0 * fine * math.log2(fine) + 56.0 * size * math.log2(size)
    in_parts = points * request.x.size / intervals if request.truncate else 0.0
    return np.array([1.0, float(request.x.size), powers * fft, powers * points, powers * in_parts])


def binned_path_cost(
    request: Request, points: int, span: float, spacing: float, coarse: float = SHARP_COARSE
) -> float:
    """Predicted seconds of the binned path with this bin width."""
    features = binned_features(request, points, span, spacing, coarse)
    return float(np.dot(BINNED_COSTS, features))


def choose(
    request: Request,
    at: FloatArray,
    method: str,
    tolerance: float,
    coarse: float = SHARP_COARSE,
    spacing: float | None = None,
) -> str:
    """Which path this request takes: "exact" or "binned" (with bins `spacing` wide, by
    default the widest the tolerance allows)."""
    if method != "auto":
        return method
    if at.size == 0:
        return "exact"
    if spacing is None:
        spacing = spacing_for(request, at, tolerance, coarse)
    span = max(span_of(request, at), request.bw)
    binned = binned_path_cost(request, at.size, span, spacing, coarse)
    finished = boundary_points(request, at)
    if finished.size:
        binned += exact_cost(request, finished)
    return "binned" if binned < exact_cost(request, at) else "exact"


# A local polynomial's bound grows near the data's ends (its systems lose conditioning
# there): at tight tolerances its points within this many bandwidths of either end
# missed the tolerance and were finished exactly, and none farther in (measured on
# 10^5 uniform observations at tolerance 1e-9, degrees 2, 3 and auto).
BOUNDARY_ZONE = 3.0


def boundary_points(request: Request, at: FloatArray) -> FloatArray:
    """The points the cost model takes as finished exactly after binning: a local
    polynomial's within BOUNDARY_ZONE bandwidths of the data's ends."""
    if request.degree == 0:
        return at[:0]
    zone = BOUNDARY_ZONE * request.bw
    return np.asarray(at[(at < request.x[0] + zone) | (at > request.x[-1] - zone)])


def regression(request: Request, at: FloatArray, method: str, tolerance: float) -> Evaluation:
    """The estimator's orders (m, m', ...) at the points by the method chosen, with their
    bounds."""
    if choose(request, at, method, tolerance) == "exact":
        values = np.asarray(_engine.all_values(at, request.x, request.y, request.settings))
        return Evaluation(values, np.zeros_like(values), "exact")
    estimate = binned_regression(request, at, tolerance)
    values = estimate.values.copy()
    bound = estimate.error_bound.copy()
    scale = scale_by_order(value_scale(*request.y_extremes), request.bw)[: values.shape[1]]
    missed = ~(bound <= tolerance * scale).all(axis=1)
    if missed.any():
        values[missed] = _engine.all_values(
            np.ascontiguousarray(at[missed]), request.x, request.y, request.settings
        )
        bound[missed] = 0.0
    return Evaluation(values, bound, "binned", estimate.spacing, int(missed.sum()))


def binned_regression(
    request: Request,
    at: FloatArray,
    tolerance: float,
    coarse: float = SHARP_COARSE,
    estimator: Estimator | None = None,
) -> BinnedEstimate:
    """The request's binned estimate (or that of another estimator of the same data)."""
    return binned_estimate(
        request.estimator if estimator is None else estimator,
        at,
        request.x,
        request.y,
        request.weights,
        request.bw,
        request.truncate,
        request.cutoff,
        spacing_for(request, at, tolerance, coarse),
        coarse,
        centre=0.5 * sum(request.y_extremes),
    )


# Binned to find, exact to finish ------------------------------------------------------------

# The binned samples only place the brackets: a sample whose bound cannot settle its sign is
# evaluated exactly, and so a loose tolerance (coarse grids, a looser bound) serves as well as
# a tight one.
SEARCH_TOLERANCE = 1e-4

# Below this size a slope sample's product with its neighbour's may underflow in the exact
# search's sign test: such samples, and their neighbours, are taken from the exact path.
TINY_SAMPLE = 1e-100


def exact_rounding(request: Request, estimate: BinnedEstimate) -> FloatArray:
    """A bound on how far the exact path's computed m' may lie from the exact m': its sums of
    n terms err by at most (n - 1) u times the sum of the terms' magnitudes, and
    sum |t| K <= sum (1 + t^2)/2 K; four such sums and the quotient's few roundings,
    in units of max|y| / h."""
    magnitude = max(abs(v) for v in request.y_extremes)
    terms = (estimate.window + 8).astype(np.float64)
    return np.asarray(
        8.0 * terms * UNIT_ROUNDOFF * magnitude * (1.0 + estimate.spread) / request.bw
    )


def slope_samples(
    request: Request, grid: FloatArray, level: float, tol: float, method: str
) -> tuple[FloatArray, str]:
    """m' on the grid for _orvenna's searches, by the method chosen for the binned samples'
    tolerance (the answers are the exact path's either way), and how they were made. The
    samples are binned for _orvenna's Nadaraya-Watson only: exact_rounding bounds the
    rounding of its m', not that of a local polynomial's solve."""
    binned = request.settings.nadaraya_watson and (
        choose(request, grid, method, SEARCH_TOLERANCE, LOOSE_COARSE) == "binned"
    )
    if binned:
        samples, exact = search_samples(request, grid, level, tol)
        return samples, f"binned ({exact} of {grid.size} samples exact)"
    samples = np.asarray(_engine.values(grid, request.x, request.y, request.settings, 1))
    return samples, "exact"


def search_samples(
    request: Request, grid: FloatArray, level: float, tol: float
) -> tuple[FloatArray, int]:
    """Samples of m' on the grid for _orvenna's searches that lead them to exactly the
    brackets and grid hits of the exact samples, and how many were evaluated exactly.

    The searches use a sample only through whether it lies within tol of the level (a grid
    hit), the sign of its difference from the level, and whether that difference's product
    with its neighbour's is negative; every refinement evaluates the regression itself. A
    binned sample whose bound (plus the exact path's own rounding) proves all three is kept;
    every other sample is evaluated exactly, and so are the neighbours of an exact sample
    whose difference is so small that a product with it could underflow.
    """
    # m and m' only: half the sums of all four orders.
    slope_only = nadaraya_watson_estimator(top=1)
    estimate = binned_regression(request, grid, SEARCH_TOLERANCE, LOOSE_COARSE, slope_only)
    slope = estimate.values[:, 1]
    doubt = estimate.error_bound[:, 1] + exact_rounding(request, estimate)
    distance = np.abs(slope - level)
    undefined = np.isnan(slope) & (estimate.error_bound[:, 1] == 0.0)
    settled = undefined | (
        np.isfinite(distance)
        & (distance - doubt > max(tol, 0.0))
        & (distance - doubt > TINY_SAMPLE)
    )
    samples = slope.copy()
    exact = np.zeros(grid.size, dtype=bool)
    while True:
        todo = ~settled & ~exact
        if not todo.any():
            break
        samples[todo] = _engine.values(
            np.ascontiguousarray(grid[todo]), request.x, request.y, request.settings, 1
        )
        exact |= todo
        tiny = exact & (np.abs(samples - level) < TINY_SAMPLE)
        neighbours = np.zeros_like(tiny)
        neighbours[1:] |= tiny[:-1]
        neighbours[:-1] |= tiny[1:]
        settled &= ~neighbours
    return samples, int(exact.sum())


# The p-values' slope and standard errors ---------------------------------------------------

# The p-values take a binned kernel sum (value + correction) where its slack is within this
# part of the point's S_0 at every power, the exact sum elsewhere: the standard errors and
# the correlations of neighbours are then within about that, relative.
P_VALUE_TOLERANCE = 3e-8
# A binned slope serves where its bound is within this many Y / h (Y half the range of y):
# the p-values read it only to find where each stretch's largest Z lies, and take the
# exact Z there (orvenna._bands.extremum_p_values).
P_VALUE_SLOPE_TOLERANCE = 1e-6
# The bin width of those sums, in bandwidths of each: after the correction their slack is
# of fourth order in it (and the coarse grid's second order times the second), about 1e-8
# of S_0 at this width and a coarse grid of the same width.
P_VALUE_SPACING = 1.0 / 64.0
P_VALUE_COARSE = 1.0 / 64.0


def p_value_path(request: Request, at: FloatArray, method: str) -> str:
    """How the p-values' slope and standard errors at the points are computed: binned for
    Nadaraya-Watson (the slope's small system) where the method and the cost model say so.
    The model prices them as one regression at the points: their sums of two channels at
    two bandwidths cost about what the regression's four powers do."""
    if request.degree != 0:
        return "exact"
    spacing = P_VALUE_SPACING * request.bw
    return choose(request, at, method, P_VALUE_TOLERANCE, P_VALUE_COARSE, spacing)


def slope_line(request: Request, grid: FloatArray, noise: NoiseModel) -> tuple[FloatArray, Line]:
    """m' (Nadaraya-Watson) on the ascending grid and its standardising line (orvenna._bands),
    from binned sums where they are within P_VALUE_TOLERANCE, the exact ones elsewhere."""
    reg = Regression(request.x, request.settings)
    channels = Channels(request.y, request.weights, 0.5 * sum(request.y_extremes))
    sums = binned_sums(grid, request.x, channels, reg.settings, 1)
    design = within_tolerance(sums, grid, request.x, reg.w, reg.settings, 1)
    along = line_through(grid, nw_coefficients(design, 1), reg, 1, noise, p_value_sums)
    return slope_from(request, grid, sums), along


def binned_sums(
    at: FloatArray, x_obs: FloatArray, channels: Channels, settings: Smoothing, kmax: int
) -> KernelSums:
    """The binned sums of the channels at the points, P_VALUE_SPACING bandwidths apart."""
    return binned_kernel_sums(
        at,
        x_obs,
        channels,
        settings.bw,
        kmax,
        settings.truncate,
        settings.cutoff,
        P_VALUE_SPACING * settings.bw,
        P_VALUE_COARSE,
    )


def within_tolerance(
    sums: KernelSums,
    at: FloatArray,
    x_obs: FloatArray,
    c: FloatArray,
    settings: Smoothing,
    kmax: int,
) -> FloatArray:
    """The sums of channel 0 (c, not negative) as _engine.kernel_sums gives them: value +
    correction where the slack is within P_VALUE_TOLERANCE of S_0 at every power, the exact
    sums elsewhere (and where the window is empty)."""
    found: FloatArray = np.ascontiguousarray((sums.value[0] + sums.correction[0]).T)
    slack = sums.slack[0].T
    missed = ~((slack <= P_VALUE_TOLERANCE * found[:, :1]).all(axis=1) & (sums.window > 0))
    if missed.any():
        found[missed] = _engine.kernel_sums(
            np.ascontiguousarray(at[missed]), x_obs, c, settings, kmax
        )
    return found


def p_value_sums(
    at: FloatArray, x_obs: FloatArray, c: FloatArray, settings: Smoothing, kmax: int
) -> FloatArray:
    """_engine.kernel_sums of a channel c that is not negative, binned within the tolerance."""
    sums = binned_sums(at, x_obs, Channels(np.zeros_like(c), c, 0.0), settings, kmax)
    return within_tolerance(sums, at, x_obs, c, settings, kmax)


def slope_from(request: Request, at: FloatArray, sums: KernelSums) -> FloatArray:
    """m' at the points from the binned sums of w and w (y - y0): the solution of the
    Nadaraya-Watson system at value + correction, whose bound (perturbed_solution, with the
    slack as the sums' whole error) is proven; the exact m' where that bound exceeds
    P_VALUE_SLOPE_TOLERANCE * Y / h, and where the kernel sum may be undefined."""
    flat = (4, -1)  # two channels, powers 0 and 1
    value = (sums.value + sums.correction).reshape(flat)
    mu, error = perturbed_solution(
        nadaraya_watson_system(1), value, np.zeros_like(value), sums.slack.reshape(flat)
    )
    slope = mu[1] / request.bw
    bound = scaled_bound(error[1] / request.bw, slope)
    undefined, uncertain = kernel_sum_undefined(sums, request.bw)
    scale = P_VALUE_SLOPE_TOLERANCE * value_scale(*request.y_extremes) / request.bw
    missed = ~(bound <= scale) | undefined | uncertain
    if missed.any():
        slope[missed] = _engine.values(
            np.ascontiguousarray(at[missed]), request.x, request.y, request.settings, 1
        )
    return np.asarray(slope)


def exact_z(
    request: Request, grid: FloatArray, noise: NoiseModel, index: NDArray[np.intp]
) -> FloatArray:
    """The exact path's standardised slope m' / se at the grid points `index` (ascending)."""
    at = np.ascontiguousarray(grid[index])
    slope = np.asarray(_engine.values(at, request.x, request.y, request.settings, 1))
    along = line(at, Regression(request.x, request.settings), 1, noise)
    with np.errstate(invalid="ignore", divide="ignore"):
        z: FloatArray = slope / along.se
    return z
