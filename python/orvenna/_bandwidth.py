"""Bandwidth choice: leave-one-out cross-validation, the normal reference rule, or a number;
and the default rule that gives each derivative order a bandwidth of its own."""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field, replace

import numpy as np
from numpy.typing import NDArray

from orvenna import _engine
from orvenna._data import FloatArray, Observations, require_span_for_data_driven_bandwidth
from orvenna._engine import ORDERS, Smoothing
from orvenna._plugin import (
    ORDER_NAMES,
    OrderBandwidth,
    PluginSelection,
    order_bandwidths,
    plugin_how,
    plugin_selection,
)

# Up to this many observations every one is held out in turn. Beyond it the
# criterion is the mean over a fixed random subsample of held-out points (every
# observation still takes part in the sums), as statsmodels' efficient mode
# does. The scan holds out as many as keep one evaluation at the
# normal-reference bandwidth within REFERENCE_PAIRS kernel weights, and at
# least MIN_HELD_OUT. The minimum of a subsampled criterion moves by several
# per cent with the subsample, so the refinement holds out as many as keep one
# evaluation at the scan's best bandwidth (far narrower than the reference, as
# a rule) within REFINE_PAIRS: every observation, up to a few 10^5 of them.
# Both subsamples are leading parts of one seeded permutation.
EXACT_LIMIT = 20_000
MIN_HELD_OUT = 2_000
# Fewer held out than MIN_HELD_OUT where that many would make one evaluation cost more
# than PAIR_LIMIT kernel weights (without truncation every candidate sums over all
# observations), but never fewer than this: below it the search is refused.
FEWEST_HELD_OUT = 500
REFERENCE_PAIRS = 400_000_000
REFINE_PAIRS = 500_000_000
SUBSAMPLE_SEED = 0

# The coarse grid's step and the refinement's tolerance on log(bandwidth); a
# refinement on a larger subsample stops at 1 %, since each of its
# evaluations costs up to REFINE_PAIRS kernel weights.
COARSE_RATIO = 10.0 ** (1.0 / 6.0)
LOG_TOLERANCE = 1e-3
SUBSAMPLE_LOG_TOLERANCE = 1e-2

# A candidate costs one kernel weight per (held-out point, observation in its
# window) pair, and wide candidates have wide windows. Once the minimum is
# bracketed, candidates costing more than PRICE_FACTOR times the best one are
# not evaluated; before that the scan stops only at PAIR_LIMIT.
PRICE_FACTOR = 2
PAIR_LIMIT = 1_000_000_000

# Without truncation a weight underflows to zero beyond about 37.6 bandwidths.
UNDERFLOW_REACH = 37.0

# The criterion defines no minimum where every score from the narrowest candidate up to
# the minimiser (two candidates at least) lies within FLAT_TOLERANCE of the minimum: on
# evenly spaced x, below about a quarter of the spacing each held-out point is predicted
# by its two neighbours alone, and the criterion stops changing in its seventh digit.
FLAT_TOLERANCE = 1e-6
# A bandwidth smooths where the median observation has at least MIN_NEIGHBOURS effective
# neighbours: the other observations' kernel weights relative to its own, summed (ESS - 1).
# Beyond NEIGHBOUR_POINTS observations the median is over that many, evenly spaced.
MIN_NEIGHBOURS = 2.0
NEIGHBOUR_POINTS = 2000

Progress = Callable[[], None]


class BandwidthWarning(UserWarning):
    """The cross-validated bandwidth lies at an end of its search range, or the criterion
    defines no minimum or interpolates and another bandwidth was taken."""


@dataclass(frozen=True)
class BandwidthSelection:
    """How the bandwidth was chosen, with the criterion curve of a cross-validation.

    `bandwidths` and `scores` are the evaluated candidates in ascending order
    and their criterion, the mean squared leave-one-out error of the estimator of
    m (weighted: sum w e**2 / sum w) over the `held_out` points (infinite where
    some held-out prediction is undefined: no neighbour, or for degree p fewer
    than p + 1 distinct neighbours within reach;
    where max |y| lies beyond 2**-256 to 2**256, in units of the square of a
    power of two near it, so that it stays within the range of doubles).
    Where the scan held out a subsample, the minimum was refined with
    `refined_held_out` points held out (0: no refinement).

    `bandwidth` is m's. `orders` gives every derivative order its bandwidth and how it
    was chosen (`bandwidth_for`), `plugin` the plug-in estimates where they were made.
    `flat` says the criterion is flat from the narrowest candidate to its minimiser
    `criterion_minimum`, `neighbours` is the median effective number of neighbours at
    that minimiser; where either makes it unusable, `fallback` says what the orders took
    instead. `next_price` is the cost in kernel weights of the next candidate where the
    scan stopped at the widest one whose evaluation fits the budget, still falling (0
    elsewhere).
    """

    method: str
    bandwidth: float
    bandwidths: FloatArray = field(default_factory=lambda: np.empty(0))
    scores: FloatArray = field(default_factory=lambda: np.empty(0))
    search_range: tuple[float, float] = (math.nan, math.nan)
    at_edge: bool = False
    held_out: int = 0
    n_observations: int = 0
    refined_held_out: int = 0
    flat: bool = False
    criterion_minimum: float = math.nan
    neighbours: float = math.nan
    fallback: str = ""
    orders: tuple[OrderBandwidth, ...] = ()
    plugin: PluginSelection | None = None
    next_price: int = 0

    def bandwidth_for(self, order: int) -> float:
        """The bandwidth of derivative `order` (0: m itself)."""
        from orvenna._args import order as derivative_order  # _args imports this module

        k = derivative_order(order)
        return self.orders[k].bandwidth if self.orders else self.bandwidth

    @property
    def subsampled(self) -> bool:
        """Whether the criterion held out only a subsample of the observations."""
        return self.method == "cv" and self.held_out < self.n_observations

    def __str__(self) -> str:
        head = self.summary()
        if all(self.bandwidth_for(order) == self.bandwidth for order in (1, 2, 3)):
            return head if not self.orders else f"{head} for every order"
        rows = [f"  {ORDER_NAMES[o.order]:<4} {o.bandwidth:<11.6g} {o.how}" for o in self.orders]
        return "\n".join([head, *rows])

    def summary(self) -> str:
        """How m's bandwidth was chosen, in one line."""
        if self.method != "cv":
            return f"bandwidth {self.bandwidth:.6g} ({self.method})"
        lo, hi = self.search_range
        sample = (
            f"{self.held_out} of {self.n_observations} observations held out in turn"
            if self.subsampled
            else f"all {self.n_observations} observations held out"
        )
        if self.refined_held_out:
            sample += f", {self.refined_held_out} in the refinement"
        edge = ", at the edge of the range" if self.at_edge else ""
        fallback = f"; {self.fallback}" if self.fallback else ""
        return (
            f"bandwidth {self.bandwidth:.6g} (cross-validation over [{lo:.3g}, {hi:.3g}], "
            f"{self.bandwidths.size} candidates, {sample}{edge}{fallback})"
        )


def require_data_driven(obs: Observations) -> None:
    """A ValueError where no data-driven bandwidth can be chosen for the observations."""
    if obs.distinct < 2:
        raise ValueError("a data-driven bandwidth needs at least two distinct x values")
    require_span_for_data_driven_bandwidth(obs)


def normal_reference(obs: Observations) -> BandwidthSelection:
    """statsmodels' rule of thumb for one regressor: 1.06 * std(x) * n^(-1/5); with weights,
    their weighted standard deviation of x and Kish's effective number of observations
    (sum w)**2 / sum w**2, which depend on the weights' ratios alone and are std(x) and n
    for equal weights."""
    require_data_driven(obs)
    if obs.weights is None:
        spread, count = float(np.std(obs.x)), float(obs.x.size)
    else:
        w = obs.weights / np.max(obs.weights)  # the same ratios, none overflowing
        mean = np.average(obs.x, weights=w)
        spread = math.sqrt(float(np.average((obs.x - mean) ** 2, weights=w)))
        count = float(np.sum(w)) ** 2 / float(np.sum(w * w))
        if not spread > 0.0:
            raise ValueError(
                "a data-driven bandwidth needs at least two distinct x values of positive weight"
            )
    bw = 1.06 * spread * count ** (-1.0 / 5.0)
    return BandwidthSelection("normal_reference", bw, n_observations=obs.x.size)


def window_sizes(x: FloatArray, at: FloatArray, settings: Smoothing) -> NDArray[np.intp]:
    """How many observations lie in the truncation window of each point, on ascending x."""
    start, stop = _engine.window_bounds(x, at, at, settings.half_width)
    return stop - start


def held_out_points(
    obs: Observations,
    settings: Smoothing,
    priced_at: float,
    budget: float,
    affordable_at: float | None = None,
) -> NDArray[np.int64]:
    """Every index, or a sorted leading part of the seeded permutation: as many as keep
    one evaluation at bandwidth `priced_at` within `budget` kernel weights (at least
    MIN_HELD_OUT), and never so many that one at `affordable_at` (by default `priced_at`)
    costs more than PAIR_LIMIT, where a search would stop before it had measured
    anything. Fewer than FEWEST_HELD_OUT raises ValueError. Observations of weight zero
    are not held out: they take no part in the criterion, and one without a neighbour
    would make it undefined."""
    indices = _held_out_indices(obs, settings, priced_at, budget, affordable_at)
    return _weighted(indices, settings)


def _held_out_indices(
    obs: Observations,
    settings: Smoothing,
    priced_at: float,
    budget: float,
    affordable_at: float | None,
) -> NDArray[np.int64]:
    n = obs.x.size
    if n <= EXACT_LIMIT:
        return np.arange(n, dtype=np.int64)
    order = np.random.default_rng(SUBSAMPLE_SEED).permutation(n)
    probe = order[:MIN_HELD_OUT]

    def pairs_at(bw: float) -> float:
        if not settings.truncate:
            return float(n)
        return max(float(np.mean(window_sizes(obs.x, obs.x[probe], settings.at(bw)))), 1.0)

    wanted = max(budget / pairs_at(priced_at), MIN_HELD_OUT)
    affordable = PAIR_LIMIT / pairs_at(priced_at if affordable_at is None else affordable_at)
    count = int(min(wanted, affordable))
    if count >= n:
        return np.arange(n, dtype=np.int64)
    if affordable < wanted and count < FEWEST_HELD_OUT:
        raise ValueError(
            f"cross-validation on {n} observations would hold out only {count} of them, "
            f"to keep each evaluation within {PAIR_LIMIT:.0e} kernel weights"
            + ("" if settings.truncate else " (truncate=False sums over every observation)")
            + "; pass truncate=True, a smaller cutoff, or a bandwidth "
            "('normal_reference' or a number)"
        )
    return np.sort(order[:count]).astype(np.int64)


def _weighted(indices: NDArray[np.int64], settings: Smoothing) -> NDArray[np.int64]:
    """The indices whose observation has a positive weight."""
    if settings.weights is None:
        return indices
    return indices[settings.weights[indices] > 0.0]


@dataclass
class Criterion:
    """The leave-one-out criterion at the held-out points, remembering every evaluation."""

    obs: Observations
    held_out: NDArray[np.int64]
    settings: Smoothing  # its bandwidth is not read: each evaluation has its own
    progress: Progress | None
    seen: dict[float, float] = field(default_factory=dict)

    def __call__(self, bw: float) -> float:
        if bw not in self.seen:
            total, weight, undefined = _engine.leave_one_out(
                self.obs.x, self.obs.y, self.held_out, self.settings.at(bw)
            )
            # Sum w e**2 / sum w; without weights, over the held-out count.
            self.seen[bw] = math.inf if undefined else total / weight
            if self.progress is not None:
                self.progress()
        return self.seen[bw]

    def price(self, bw: float) -> int:
        """Kernel weights one evaluation computes."""
        if not self.settings.truncate:
            return self.held_out.size * self.obs.x.size
        at = self.obs.x[self.held_out]
        return int(np.sum(window_sizes(self.obs.x, at, self.settings.at(bw))))


def search_range(obs: Observations, settings: Smoothing) -> tuple[float, float]:
    """From the narrowest bandwidth that leaves every point a neighbour to the x range."""
    require_span_for_data_driven_bandwidth(obs)
    gaps = np.diff(obs.x)
    # The largest distance from a point to its nearest neighbour (the end
    # points have one neighbour), without copies of the gaps beyond one.
    inner = float(np.minimum(gaps[:-1], gaps[1:]).max()) if gaps.size > 1 else 0.0
    farthest = max(inner, float(gaps[0]), float(gaps[-1]))
    reach = min(settings.cutoff, UNDERFLOW_REACH) if settings.truncate else UNDERFLOW_REACH
    span = float(obs.x[-1] - obs.x[0])
    lo = farthest / reach * (1.0 + 1e-6)
    return min(lo, span), span


def coarse_candidates(lo: float, hi: float) -> list[float]:
    steps = max(2, math.ceil(math.log(hi / lo) / math.log(COARSE_RATIO)) + 1)
    return [float(h) for h in np.geomspace(lo, hi, steps)]


def coarse_scan(criterion: Criterion, candidates: list[float]) -> list[float]:
    """The candidates evaluated in ascending order, stopping where wide ones cost too much."""
    evaluated: list[float] = []
    for bw in candidates:
        if evaluated:
            price = criterion.price(bw)
            best = min(evaluated, key=criterion)
            # Not while every score is infinite: the narrowest candidates can leave a
            # local polynomial undefined somewhere (see narrowest_defined).
            bracketed = best != evaluated[-1] and math.isfinite(criterion(best))
            if price > PAIR_LIMIT or (bracketed and price > PRICE_FACTOR * criterion.price(best)):
                break
        criterion(bw)
        evaluated.append(bw)
    return evaluated


def brent_minimum(
    f: Callable[[float], float],
    a: float,
    b: float,
    c: float,
    tolerance: float,
    max_steps: int = 100,
) -> float:
    """Brent's minimisation of f on [a, c] from b (f(b) below f(a) and f(c)), to within
    `tolerance`: parabolic steps through the three best points where they are safe,
    golden-section steps elsewhere."""
    golden = (3.0 - math.sqrt(5.0)) / 2.0
    lo, hi = a, c
    x = w = v = b
    fx = fw = fv = f(b)
    step = previous = 0.0
    half_tol = tolerance / 2.0
    for _ in range(max_steps):
        mid = (lo + hi) / 2.0
        if abs(x - mid) <= tolerance - (hi - lo) / 2.0:
            break
        parabolic = False
        if abs(previous) > half_tol:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q = 2.0 * (q - r)
            p, q = (-p, q) if q > 0.0 else (p, -q)
            # Accept a parabola's vertex inside the interval that moves less than half the
            # step before last (NaN from infinite scores fails every test).
            if abs(p) < abs(0.5 * q * previous) and q * (lo - x) < p < q * (hi - x):
                previous, step = step, p / q
                parabolic = True
                if (x + step) - lo < tolerance or hi - (x + step) < tolerance:
                    step = half_tol if x < mid else -half_tol
        if not parabolic:
            previous = (hi - x) if x < mid else (lo - x)
            step = golden * previous
        u = x + (step if abs(step) >= half_tol else math.copysign(half_tol, step))
        fu = f(u)
        if fu <= fx:
            lo, hi = (lo, x) if u < x else (x, hi)
            v, w, x = w, x, u
            fv, fw, fx = fw, fx, fu
        else:
            lo, hi = (u, hi) if u < x else (lo, u)
            if fu <= fw or w == x:
                v, w, fv, fw = w, u, fw, fu
            elif fu <= fv or v in (x, w):
                v, fv = u, fu
    return x


def refined_minimum(
    scan: Criterion,
    grid: list[float],
    best: int,
    make: Callable[[NDArray[np.int64]], Criterion],
) -> tuple[int, Criterion]:
    """The coarse grid's minimum again, on larger subsamples of held-out points.

    The criterion holds out as many points as keep one evaluation at the
    current best candidate within REFINE_PAIRS kernel weights; from there the
    search walks downhill along the grid, one candidate at a time and never
    back. A wider candidate has wider windows, so where the walk has made an
    evaluation cost more than twice the budget, fewer points (a leading part of
    the same permutation) are held out from there on, and the walk may turn
    once more. The criterion only ever shrinks, so the walk ends.
    """
    obs = scan.obs
    criterion = scan

    def priced_at(bw: float) -> NDArray[np.int64]:
        return held_out_points(obs, scan.settings, bw, REFINE_PAIRS)

    held_out = priced_at(grid[best])
    if held_out.size > scan.held_out.size:
        criterion = make(held_out)
    direction = 0
    while True:
        steps = [
            d for d in ((-1, 1) if direction == 0 else (direction,)) if 0 <= best + d < len(grid)
        ]
        if not steps:
            return best, criterion
        step = min(steps, key=lambda d: criterion(grid[best + d]))
        if criterion(grid[best + step]) >= criterion(grid[best]):
            return best, criterion
        best, direction = best + step, step
        if criterion.price(grid[best]) > 2 * REFINE_PAIRS:
            held_out = priced_at(grid[best])
            if scan.held_out.size < held_out.size < criterion.held_out.size:
                criterion, direction = make(held_out), 0


def cross_validated(
    obs: Observations,
    settings: Smoothing,
    progress: Progress | None = None,
    make_criterion: Callable[..., Criterion] = Criterion,
) -> BandwidthSelection:
    """The bandwidth minimising the leave-one-out least-squares criterion (statsmodels' cv_ls).

    A coarse logarithmic grid brackets the minimum; Brent's method on
    log(bandwidth) refines it. `make_criterion` takes Criterion's arguments
    (orvenna.dask passes one that evaluates candidates on a cluster).
    """
    require_data_driven(obs)
    lo, hi = search_range(obs, settings)
    reference = normal_reference(obs).bandwidth
    grid = coarse_candidates(lo, hi)
    # The first three candidates stay affordable, so the scan always measures a bracket
    # or an edge.
    third = grid[min(2, len(grid) - 1)]
    scan = make_criterion(
        obs,
        held_out_points(obs, settings, reference, REFERENCE_PAIRS, max(reference, third)),
        settings,
        progress,
    )
    evaluated = coarse_scan(scan, grid)  # a leading part of the grid
    scores = [scan(bw) for bw in evaluated]
    best = int(np.argmin(scores))
    lowest = narrowest_defined(scores)
    at_edge = best in (lowest, len(evaluated) - 1)
    next_price = 0
    refine = scan
    if not at_edge and scan.held_out.size < obs.x.size:
        # The larger subsample may move the minimum past the scanned candidates.
        best, refine = refined_minimum(
            scan,
            grid,
            best,
            lambda held_out: make_criterion(obs, held_out, settings, progress),
        )
        evaluated = grid[: max(len(evaluated), best + 2)]
        at_edge = best in (lowest, len(grid) - 1)
    if at_edge:
        bw = evaluated[best]
        if best == len(evaluated) - 1 < len(grid) - 1:
            next_price = scan.price(grid[best + 1])
    else:
        log_bw = brent_minimum(
            lambda t: refine(math.exp(t)),
            math.log(evaluated[best - 1]),
            math.log(evaluated[best]),
            math.log(evaluated[best + 1]),
            LOG_TOLERANCE if refine is scan else SUBSAMPLE_LOG_TOLERANCE,
        )
        bw = math.exp(log_bw)
    curve = sorted(scan.seen.items())
    bandwidths = np.array([h for h, _ in curve])
    criterion = np.array([s for _, s in curve])
    return BandwidthSelection(
        "cv",
        bw,
        bandwidths,
        criterion,
        (evaluated[0], evaluated[-1]),
        at_edge,
        scan.held_out.size,
        obs.x.size,
        refine.held_out.size if refine is not scan else 0,
        flat=flat_below_minimum(criterion),
        criterion_minimum=bw,
        next_price=next_price,
    )


def flat_below_minimum(scores: FloatArray) -> bool:
    """Whether the scores (in the order of ascending bandwidth) lie within FLAT_TOLERANCE of
    the smallest one from the narrowest finite one up to it, two candidates at least."""
    finite = np.flatnonzero(np.isfinite(scores))
    if finite.size < 2:
        return False
    curve = scores[finite[0] :]
    least = float(curve.min())
    within = curve <= least + FLAT_TOLERANCE * abs(least)
    plateau = within.size if within.all() else int(np.argmin(within))  # the leading run
    return plateau >= 2 and int(np.argmin(curve)) < plateau


def effective_neighbours(obs: Observations, settings: Smoothing) -> float:
    """The median over the observations (NEIGHBOUR_POINTS evenly spaced ones, beyond that
    many) of the other observations' kernel weights at settings.bw relative to its own,
    summed."""
    n = obs.x.size
    index = np.linspace(0, n - 1, min(n, NEIGHBOUR_POINTS)).round().astype(np.intp)
    weights = _engine.kernel_sums(obs.x[index], obs.x, np.ones(n), settings, 0)[:, 0]
    return float(np.median(weights - 1.0))  # the own weight is exp(0) = 1


def smallest_smoothing(obs: Observations, settings: Smoothing, start: float) -> float:
    """The smallest bandwidth (to 0.1 %) above `start` at which the median observation has
    MIN_NEIGHBOURS effective neighbours; the x range where none has."""
    span = float(obs.x[-1] - obs.x[0])

    def smooths(bw: float) -> bool:
        return effective_neighbours(obs, settings.at(bw)) >= MIN_NEIGHBOURS

    lo, hi = start, start
    while not smooths(hi):
        if hi >= span:
            return span
        lo, hi = hi, min(2.0 * hi, span)
    while hi > lo * (1.0 + LOG_TOLERANCE):
        mid = math.sqrt(lo * hi)
        lo, hi = (lo, mid) if smooths(mid) else (mid, hi)
    return hi


def cross_validated_by_order(
    obs: Observations,
    settings: Smoothing,
    progress: Progress | None = None,
    make_criterion: Callable[..., Criterion] = Criterion,
) -> BandwidthSelection:
    """The default bandwidths: m by cross-validation, every derivative by the plug-in
    (`order_bandwidths`).

    Where the criterion defines no minimum (flat from the narrowest candidate) or its
    minimiser leaves the median observation fewer than MIN_NEIGHBOURS effective
    neighbours (it interpolates), every order takes the smallest bandwidth that smooths,
    with a BandwidthWarning. Such data vary on the scale of their spacing, where the
    plug-in's blocked polynomials see noise: bench/bandwidth_bench.py measured both.
    """
    selection = cross_validated(obs, settings, progress, make_criterion)
    plugin = plugin_selection(obs.x, obs.y, settings)
    neighbours = effective_neighbours(obs, settings.at(selection.bandwidth))
    selection = replace(selection, neighbours=neighbours, plugin=plugin)
    if selection.flat or neighbours < MIN_NEIGHBOURS:
        selection = replaced(selection, smallest_smoothing(obs, settings, selection.bandwidth))
        warn_replaced(selection.fallback)
        return selection
    if selection.next_price:
        warn_still_falling(selection.bandwidth, selection.next_price)
    elif selection.at_edge:  # at the narrowest defined candidate, or the widest evaluated
        lo, hi = selection.search_range
        warn_at_edge(selection.bandwidth, lo, hi, selection.bandwidth != hi)
    orders = order_bandwidths(selection.bandwidth, plugin)
    return replace(selection, orders=tuple(orders.values()))


def replaced(selection: BandwidthSelection, smooth: float) -> BandwidthSelection:
    """The selection with every order at `smooth`, the smallest bandwidth that smooths,
    where the cross-validation's is unusable, and `fallback` saying so."""
    cv = selection.bandwidth
    why = (
        f"the criterion is flat from {selection.bandwidths[0]:.3g} to its minimum at {cv:.3g}"
        if selection.flat
        else f"its minimum at {cv:.3g} interpolates"
    )
    h_plugin = math.nan if selection.plugin is None else selection.plugin.bandwidth_for(0)
    fallback = (
        f"{why} ({selection.neighbours:.2g} effective neighbours per observation); every "
        f"order takes the smallest bandwidth that smooths, {smooth:.3g} (the plug-in's "
        f"for m is {h_plugin:.3g})"
    )
    how = f"the smallest that smooths ({MIN_NEIGHBOURS:g} effective neighbours)"
    orders = tuple(OrderBandwidth(order, smooth, how) for order in ORDERS)
    return replace(selection, bandwidth=smooth, fallback=fallback, orders=orders)


def warn_replaced(fallback: str) -> None:
    warnings.warn(
        f"the cross-validated bandwidth is unusable: {fallback} "
        "(inspect cv_curve, or pass a bandwidth)",
        BandwidthWarning,
        stacklevel=5,
    )


def warn_still_falling(bw: float, price: int) -> None:
    warnings.warn(
        f"the cross-validation criterion still falls at bandwidth {bw:.3g}, the widest whose "
        f"evaluation fits the budget (the next would cost {price:.3g} kernel weights); the "
        "bandwidth may be too small for these data (pass a bandwidth, or truncate=True)",
        BandwidthWarning,
        stacklevel=5,
    )


def narrowest_defined(scores: list[float]) -> int:
    """The index of the narrowest candidate whose criterion is finite (0 when none is): the
    lower end of the range. The range leaves every point a neighbour, all Nadaraya-Watson
    needs; a local polynomial of degree p needs p + 1 distinct ones, and the narrowest
    candidates may leave some point without them."""
    return next((i for i, score in enumerate(scores) if math.isfinite(score)), 0)


def warn_at_edge(bw: float, lo: float, hi: float, lower: bool) -> None:
    end, size = ("lower", "small") if lower else ("upper", "large")
    warnings.warn(
        f"the cross-validation criterion is smallest at the {end} end of the search range "
        f"[{lo:.3g}, {hi:.3g}]; the bandwidth {bw:.3g} may be too {size} for these data "
        "(inspect cv_curve, or pass a bandwidth)",
        BandwidthWarning,
        stacklevel=5,
    )


def every_order(selection: BandwidthSelection) -> BandwidthSelection:
    """The selection with m's bandwidth for every order."""
    same = (OrderBandwidth(order, selection.bandwidth, selection.method) for order in ORDERS)
    return replace(selection, orders=tuple(same))


def given_for_every_order(bandwidth: float, n_observations: int) -> BandwidthSelection:
    """A bandwidth given for every order."""
    return every_order(BandwidthSelection("given", bandwidth, n_observations=n_observations))


def given_by_order(given: dict[int, float], n_observations: int) -> BandwidthSelection:
    """Bandwidths given order by order (order 0 among them); a missing order takes the
    bandwidth of the order below."""
    orders: list[OrderBandwidth] = []
    for order in ORDERS:
        if order in given:
            orders.append(OrderBandwidth(order, given[order], "given"))
        else:
            below = orders[-1].bandwidth
            orders.append(OrderBandwidth(order, below, f"as {ORDER_NAMES[order - 1]} (not given)"))
    return BandwidthSelection(
        "given", given[0], n_observations=n_observations, orders=tuple(orders)
    )


def plugin_by_order(obs: Observations, settings: Smoothing) -> BandwidthSelection:
    """The plug-in bandwidth of every order (bandwidth="plugin"); ValueError where m's
    cannot be estimated."""
    require_data_driven(obs)
    plugin = plugin_selection(obs.x, obs.y, settings)
    first = plugin.orders[0]
    if first.undefined:
        raise ValueError(f"the plug-in bandwidth is undefined for these data: {first.undefined}")
    orders = order_bandwidths(first.bandwidth, plugin, plugin_how(0))
    return BandwidthSelection(
        "plugin",
        first.bandwidth,
        n_observations=obs.x.size,
        orders=tuple(orders.values()),
        plugin=plugin,
    )


@dataclass(frozen=True)
class Rule:
    """A data-driven bandwidth: its name, what it is, and how it is chosen for the
    observations and the rest of the smoothing settings."""

    name: str
    summary: str
    choose: Callable[[Observations, Smoothing, Progress | None], BandwidthSelection]


# The bandwidths a smoother, the program and their documentation can name.
RULES = {
    rule.name: rule
    for rule in (
        Rule(
            "cv",
            "leave-one-out cross-validation for m, the plug-in for each derivative",
            cross_validated_by_order,
        ),
        Rule(
            "plugin",
            "the direct plug-in for every order",
            lambda obs, settings, progress: plugin_by_order(obs, settings),
        ),
        Rule(
            "normal_reference",
            "1.06 * std(x) * n^(-1/5) for every order",
            lambda obs, settings, progress: every_order(normal_reference(obs)),
        ),
    )
}
