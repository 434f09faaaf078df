"""Bandwidth choice: leave-one-out cross-validation, the normal reference rule, or a number."""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from orvenna import _engine
from orvenna._data import FloatArray, Observations, require_span_for_data_driven_bandwidth
from orvenna._engine import Smoothing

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

Progress = Callable[[], None]


class BandwidthWarning(UserWarning):
    """The cross-validated bandwidth lies at an end of its search range."""


@dataclass(frozen=True)
class BandwidthSelection:
    """How the bandwidth was chosen, with the criterion curve of a cross-validation.

    `bandwidths` and `scores` are the evaluated candidates in ascending order
    and their criterion, the mean squared leave-one-out error over the
    `held_out` points (infinite where some held-out point has no neighbour;
    where max |y| lies beyond 2**-256 to 2**256, in units of the square of a
    power of two near it, so that it stays within the range of doubles).
    Where the scan held out a subsample, the minimum was refined with
    `refined_held_out` points held out (0: no refinement).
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

    @property
    def subsampled(self) -> bool:
        """Whether the criterion held out only a subsample of the observations."""
        return self.method == "cv" and self.held_out < self.n_observations

    def __str__(self) -> str:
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
        return (
            f"bandwidth {self.bandwidth:.6g} (cross-validation over [{lo:.3g}, {hi:.3g}], "
            f"{self.bandwidths.size} candidates, {sample}{edge})"
        )


def normal_reference(obs: Observations) -> BandwidthSelection:
    """statsmodels' rule of thumb for one regressor: 1.06 * std(x) * n^(-1/5)."""
    if obs.distinct < 2:
        raise ValueError("a data-driven bandwidth needs at least two distinct x values")
    require_span_for_data_driven_bandwidth(obs)
    bw = 1.06 * float(np.std(obs.x)) * obs.x.size ** (-1.0 / 5.0)
    return BandwidthSelection("normal_reference", bw, n_observations=obs.x.size)


def window_sizes(x: FloatArray, at: FloatArray, settings: Smoothing) -> NDArray[np.intp]:
    """How many observations lie in the truncation window of each point, on ascending x."""
    start, stop = _engine.window_bounds(x, at, at, settings.half_width)
    return stop - start


def held_out_points(
    obs: Observations, settings: Smoothing, priced_at: float, budget: float
) -> NDArray[np.int64]:
    """Every index, or a sorted leading part of the seeded permutation: as many as keep
    one evaluation at bandwidth `priced_at` within `budget` kernel weights."""
    n = obs.x.size
    if n <= EXACT_LIMIT:
        return np.arange(n, dtype=np.int64)
    order = np.random.default_rng(SUBSAMPLE_SEED).permutation(n)
    if settings.truncate:
        probe = order[:MIN_HELD_OUT]
        pairs = float(np.mean(window_sizes(obs.x, obs.x[probe], settings.at(priced_at))))
    else:
        pairs = float(n)
    count = int(max(budget / max(pairs, 1.0), MIN_HELD_OUT))
    if count >= n:
        return np.arange(n, dtype=np.int64)
    return np.sort(order[:count]).astype(np.int64)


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
            total, undefined = _engine.leave_one_out(
                self.obs.x, self.obs.y, self.held_out, self.settings.at(bw)
            )
            self.seen[bw] = math.inf if undefined else total / self.held_out.size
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
            bracketed = best != evaluated[-1]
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
    if obs.distinct < 2:
        raise ValueError("a data-driven bandwidth needs at least two distinct x values")
    lo, hi = search_range(obs, settings)
    reference = normal_reference(obs).bandwidth
    scan = make_criterion(
        obs, held_out_points(obs, settings, reference, REFERENCE_PAIRS), settings, progress
    )
    grid = coarse_candidates(lo, hi)
    evaluated = coarse_scan(scan, grid)  # a leading part of the grid
    best = int(np.argmin([scan(bw) for bw in evaluated]))
    at_edge = best in (0, len(evaluated) - 1)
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
        at_edge = best in (0, len(grid) - 1)
    if at_edge:
        bw = evaluated[best]
        warn_at_edge(bw, evaluated[0], evaluated[-1], best == 0)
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
    return BandwidthSelection(
        "cv",
        bw,
        np.array([h for h, _ in curve]),
        np.array([s for _, s in curve]),
        (evaluated[0], evaluated[-1]),
        at_edge,
        scan.held_out.size,
        obs.x.size,
        refine.held_out.size if refine is not scan else 0,
    )


def warn_at_edge(bw: float, lo: float, hi: float, lower: bool) -> None:
    end, size = ("lower", "small") if lower else ("upper", "large")
    warnings.warn(
        f"the cross-validation criterion is smallest at the {end} end of the search range "
        f"[{lo:.3g}, {hi:.3g}]; the bandwidth {bw:.3g} may be too {size} for these data "
        "(inspect cv_curve, or pass a bandwidth)",
        BandwidthWarning,
        stacklevel=5,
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
        Rule("cv", "leave-one-out cross-validation", cross_validated),
        Rule(
            "normal_reference",
            "1.06 * std(x) * n^(-1/5)",
            lambda obs, settings, progress: normal_reference(obs),
        ),
    )
}
