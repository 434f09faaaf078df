"""A SiZer row from binned sums, proven to classify every cell as the exact sums do.

The exact row (`_sizer.exact_row`) standardises z = estimate / se at every
point from four sets of exact kernel sums: S_0..S_4 of w, T_0..T_2 of w y and
the pair moments V_0..V_4 of v = w^2 Var y at the points and B_0..B_4 between
neighbours. Here every sum is a ball that holds the exact path's value
(`_bounded_sums`), and the closed forms are evaluated on balls (`_balls`):

- the local polynomial's weights are a(x) = nu! s^-1 e_nu for the Hankel
  matrix s = [S_(j+k)]; z and the correlations are unchanged by scaling a by
  a positive factor, so the cofactors c of row nu stand for it (det s > 0);
  the exact path solves for a in floating point, within 256 (cond + 1) units
  of roundoff of |a| (cond bounded from the binned matrix's singular values
  moved by the balls' radii), and the balls are widened by that;
- since c . (S_0..S_p) = 0 (order >= 1), c . T = c . (T - ybar S): the
  response is binned as w (y - ybar), so its radius does not grow with the
  mean of y; the exact path's own products and sums are covered by a few
  units of roundoff of their terms' magnitudes;
- z = c . T' / sqrt(c' V c) and the neighbours' correlations rho likewise.

A cell's class is decided when its z ball lies wholly above the row quantile,
below its negative, or between, for every quantile the correlations' balls
allow: the bound mu(q) of `_exceedance` grows as any |rho_j| shrinks, so the
quantiles of the balls' upper and lower |rho| ends bracket the exact one (each
within the root finder's tolerance). Cells whose effective sample size, fit or
class the balls leave open are recomputed from exact sums; a row where that
leaves a cell open is left to the exact path (None).
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from orvenna._balls import UNIT_ROUNDOFF, Ball, dot
from orvenna._bounded_sums import Binning, binned, bounded_sums, spacing_for
from orvenna._data import FloatArray
from orvenna._engine import Smoothing, kernel_sums
from orvenna._exceedance import QUANTILE_TOLERANCE, chain
from orvenna._linear import (
    MAX_CONDITION,
    Regression,
    moment_scale,
    pair_moments,
    pair_smoothing,
    pair_weights,
)

# The quantile brackets are widened by this much beyond the root finder's tolerance.
QUANTILE_MARGIN = 1e-7
# The exact path deems a fit undefined from condition MAX_CONDITION on; below this bound
# on the exact matrix's condition its computed one stays far below that.
CONDITION_LIMIT = MAX_CONDITION / 100.0
# The exact path's own rounding per product or sum, in units of its terms' magnitudes.
EXACT_ROUNDING = 16.0 * UNIT_ROUNDOFF
# Channels of the binning: w, w (y - ybar), w^2 Var y.
DESIGN, RESPONSE, VARIANCE = 0, 1, 2
KMAX = 4
# Node numbers stay below this, so that nodes are exact doubles and a window's ends, rounded,
# stay well within an interval of where they belong (far from the origin the row is exact).
MAX_NODE_NUMBER = 2.0**48
# The second try of a row that the first binning leaves open: nodes this many times closer.
REFINED = 2.0


@dataclass(frozen=True)
class Sums:
    """The balls of a row's sums at some of its points (design S, centred response T',
    the pair moments V at the points), as the exact path scales them."""

    design: Ball  # (points, 5)
    response: Ball  # (points, 3): of w (y - ybar)
    moments: Ball  # (points, 5)

    def where(self, chosen: NDArray[np.bool_], other: Sums) -> Sums:
        """These sums with the chosen points' replaced by other's (given at those points)."""
        return Sums(
            *(
                _spliced(mine, theirs, chosen)
                for mine, theirs in zip(
                    (self.design, self.response, self.moments),
                    (other.design, other.response, other.moments),
                    strict=True,
                )
            )
        )


def _spliced(mine: Ball, theirs: Ball, chosen: NDArray[np.bool_]) -> Ball:
    mid, rad = mine.mid.copy(), mine.rad.copy()
    mid[chosen], rad[chosen] = theirs.mid, theirs.rad
    return Ball(mid, rad)


@dataclass(frozen=True)
class Setting:
    """What a row's sums depend on besides the points."""

    reg: Regression
    y: FloatArray
    variances: FloatArray
    ybar: float

    @property
    def narrower(self) -> Smoothing:
        return pair_smoothing(self.reg.settings)


MOMENT_SCALE = moment_scale(KMAX)


def binned_sums(setting: Setting, binning: Binning, points: FloatArray) -> Sums:
    s = setting.reg.settings
    design = bounded_sums(points, binning, DESIGN, s, KMAX, nonnegative=True)
    response = bounded_sums(points, binning, RESPONSE, s, 2)
    # T' = T - ybar S of the exact sums: the binned channel's rounding and the exact
    # sums' (of w y and w) reach the terms' magnitudes |w (y - ybar)| + |ybar| w.
    extra = 2.0 * abs(setting.ybar) * design.rounding[:, :3]
    return Sums(design.sums, response.sums.widened(extra), pair_sums(setting, binning, points))


def pair_sums(setting: Setting, binning: Binning, midpoints: FloatArray) -> Ball:
    """The pair moments at midpoints: their window ends cutoff * sqrt(2) bandwidths of
    h / sqrt(2) out, far enough in the kernel's tail for the edges' bound."""
    found = bounded_sums(
        midpoints, binning, VARIANCE, setting.narrower, KMAX, nonnegative=True, exact_edges=False
    )
    return found.sums * MOMENT_SCALE


def exact_sums(setting: Setting, points: FloatArray) -> Sums:
    """The exact path's sums at the points, as balls of radius zero (T' as a ball)."""
    reg = setting.reg
    design = kernel_sums(points, reg.x, reg.w, reg.settings, KMAX)
    response = kernel_sums(points, reg.x, reg.w * setting.y, reg.settings, 2)
    moments = pair_moments(points, points, reg, setting.variances, KMAX).moments
    centred = Ball.exact(response) - Ball.exact(design[:, :3]) * setting.ybar
    return Sums(Ball.exact(design), centred, Ball.exact(moments))


# The fits -----------------------------------------------------------------------------


def cofactors(s: list[Ball], order: int) -> tuple[list[Ball], Ball]:
    """The cofactors of row `order` of the Hankel matrix [s_(j+k)] (degree = order, 1 or 2)
    and its determinant."""
    if order == 1:
        return [-s[1], s[0]], s[0] * s[2] - s[1] * s[1]
    c0 = s[1] * s[3] - s[2] * s[2]
    c1 = s[1] * s[2] - s[0] * s[3]
    c2 = s[0] * s[2] - s[1] * s[1]
    det = s[0] * (s[2] * s[4] - s[3] * s[3]) - s[1] * (s[1] * s[4] - s[2] * s[3]) + s[2] * c0
    return [c0, c1, c2], det


def condition_bound(s: list[Ball], order: int) -> FloatArray:
    """An upper bound on the condition (2-norm) of the exact path's matrices [S_(j+k)] / S_0,
    inf where none can be given: the binned matrix's singular values move by at most the
    Frobenius norm of the balls' radii."""
    size = order + 1
    index = np.add.outer(np.arange(size), np.arange(size))
    mids = np.stack([b.mid for b in s], axis=1)[:, index]
    rads = np.stack([b.rad for b in s], axis=1)[:, index]
    bad = np.asarray(
        ~np.isfinite(mids).all(axis=(1, 2)) | ~np.isfinite(rads).all(axis=(1, 2)), dtype=np.bool_
    )
    mids = np.where(bad[:, None, None], 1.0, mids)
    sigma = np.linalg.svd(mids, compute_uv=False)
    moved = np.sqrt((np.where(bad[:, None, None], 0.0, rads) ** 2).sum(axis=(1, 2)))
    moved = moved * (1.0 + 1e-6) + 64.0 * UNIT_ROUNDOFF * sigma[:, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        bound = (sigma[:, 0] + moved) / (sigma[:, -1] - moved)
    return np.where(bad | ~(sigma[:, -1] > moved), math.inf, bound)


@dataclass(frozen=True)
class Fit:
    """A map's cells at some points: the z balls, whether each cell is defined (True,
    False, or open: `known` False), and the weights' balls for the correlations."""

    z: Ball
    defined: NDArray[np.bool_]
    known: NDArray[np.bool_]
    weights: list[Ball]
    variance: Ball


def fitted(sums: Sums, order: int, ybar: float) -> Fit:
    """The cells of the map of m^(order) (local polynomial of degree = order)."""
    size = order + 1
    design = sums.design
    s0 = design.mid[:, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        scale = np.where(s0 > 0.0, 1.0 / s0, 1.0)
    scaled = [design[:, k] * scale for k in range(2 * order + 1)]
    c, det = cofactors(scaled, order)
    condition = condition_bound(scaled, order)
    # The exact path's a, times det > 0: within eta |c|_max of the cofactors.
    eta = 256.0 * (np.minimum(condition, 1e300) + 1.0) * UNIT_ROUNDOFF
    largest = np.max(np.stack([b.magnitude for b in c]), axis=0)
    weights = [b.widened(eta * largest) for b in c]
    magnitudes = [b.magnitude for b in weights]
    t = [sums.response[:, k] for k in range(size)]
    s_size = [design[:, k].magnitude for k in range(size)]
    # c . S of the exact path's a is its error's, within eta |c| sum |S_k|; then the
    # exact path's rounding of its sum over |a_k| |T_k|, T_k = T'_k + ybar S_k.
    spread = abs(ybar) * eta * largest * sum(s_size) + EXACT_ROUNDING * sum(
        m * (b.magnitude + abs(ybar) * sk) for m, b, sk in zip(magnitudes, t, s_size, strict=True)
    )
    estimate = dot(weights, t).widened(spread)
    variance = quadratic(weights, magnitudes, sums.moments)
    z_ball = estimate / variance.sqrt()
    z_ball = z_ball.widened(EXACT_ROUNDING * z_ball.magnitude)
    ess = design[:, 0]
    sparse = ess.upper < 5.0
    full = (
        (ess.lower >= 5.0)
        & (det.lower > 0.0)
        & (condition < CONDITION_LIMIT)
        & np.isfinite(z_ball.mid)
        & np.isfinite(z_ball.rad)
    )
    return Fit(z_ball, full, full | sparse, weights, variance)


def quadratic(weights: list[Ball], magnitudes: list[FloatArray], moments: Ball) -> Ball:
    """sum_jk c_j c_k V_(j+k), widened by the exact path's rounding."""
    size = len(weights)
    total = None
    rounding: FloatArray = np.zeros(moments.mid.shape[0])
    for j in range(size):
        for k in range(size):
            term = weights[j] * weights[k] * moments[:, j + k]
            total = term if total is None else total + term
            rounding = rounding + magnitudes[j] * magnitudes[k] * moments[:, j + k].magnitude
    assert total is not None
    return total.widened(EXACT_ROUNDING * rounding)


def shifted(weights: list[Ball], shift: FloatArray) -> list[Ball]:
    """Coefficients of P(u + shift) from those of P(t) (as _linear._shifted)."""
    out = []
    for m in range(len(weights)):
        total = None
        for k in range(m, len(weights)):
            term = weights[k] * (math.comb(k, m) * shift ** (k - m))
            total = term if total is None else total + term
        assert total is not None
        out.append(total)
    return out


def correlations(fit: Fit, between: Ball, half: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Lower and upper ends of |rho| of each neighbouring pair (0 and 1 where open)."""
    left = shifted([b[:-1] for b in fit.weights], half)
    right = shifted([b[1:] for b in fit.weights], -half)
    total = None
    magnitude: FloatArray = np.zeros(half.size)
    for j, a in enumerate(left):
        for k, b in enumerate(right):
            term = a * b * between[:, j + k]
            total = term if total is None else total + term
            magnitude = magnitude + a.magnitude * b.magnitude * between[:, j + k].magnitude
    assert total is not None
    factor = np.exp(-half * half)
    covariance = (total * factor).widened(EXACT_ROUNDING * magnitude * factor)
    rho = covariance / (fit.variance[:-1] * fit.variance[1:]).sqrt()
    rho = rho.widened(EXACT_ROUNDING * rho.magnitude)
    size = np.abs(rho.mid)
    with np.errstate(invalid="ignore"):
        low = np.clip(size - rho.rad, 0.0, 1.0)
        high = np.clip(size + rho.rad, 0.0, 1.0)
    good = np.isfinite(low) & np.isfinite(high)
    return np.where(good, low, 0.0), np.where(good, high, 1.0)


# The row ------------------------------------------------------------------------------


@dataclass(frozen=True)
class MapRow:
    """One map's row, bounded: the ends of each cell's z ball (tight, from exact sums, at
    the cells recomputed), the cells the exact path defines, the bracket of its quantile
    and the quantile of the balls' middles."""

    z_low: FloatArray
    z_high: FloatArray
    defined: NDArray[np.bool_]
    q_low: float
    q_high: float
    quantile: float


@dataclass(frozen=True)
class BoundedRow:
    maps: tuple[MapRow, MapRow]
    ess: FloatArray
    exact_cells: int


# The binnings of a map's rows by node spacing: rows whose bandwidths round to the same
# spacing share one (the channels are the same for every row).
Binnings = dict[float, Binning]


def channels_of(setting: Setting) -> FloatArray:
    """The binned channels: w, w (y - ybar) and the pair moments' weights."""
    reg = setting.reg
    w = reg.w
    return np.stack([w, w * setting.y - setting.ybar * w, pair_weights(reg, setting.variances)])


def setting_of(
    x: FloatArray, y: FloatArray, w: FloatArray, variances: FloatArray, h: float, cutoff: float
) -> Setting:
    reg = Regression(x, Smoothing(h, True, cutoff, weights=w))
    return Setting(reg, y, variances, float(np.average(y, weights=w)))


def bounded_row(
    setting: Setting,
    grid: FloatArray,
    level: float,
    dof: float,
    orders: tuple[int, int],
    binnings: Binnings | None = None,
) -> BoundedRow | None:
    """Both maps' rows from binned sums, cells open in them from exact sums; None where a
    cell stays open. Far from the data the balls overflow to inf or NaN: those cells are
    open (or sparse, where the effective sample size is surely below 5). A row left open
    on the nodes of spacing_for is tried once more on nodes REFINED times closer (the
    remainders REFINED^4 times smaller) before it is left to the exact path: the wide
    rows' correlations, near 1, need the finer nodes, the others seldom do."""
    x = setting.reg.x
    coarse = spacing_for(setting.reg.bandwidth, float(x[-1] - x[0]))
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        for spacing in (coarse, coarse / REFINED):
            found = resolved_row(setting, grid, level, dof, orders, binnings, spacing)
            if found is not None:
                return found
    return None


def resolved_row(
    setting: Setting,
    grid: FloatArray,
    level: float,
    dof: float,
    orders: tuple[int, int],
    binnings: Binnings | None,
    spacing: float,
) -> BoundedRow | None:
    reg = setting.reg
    widest = max(float(np.abs(reg.x).max()), float(np.abs(grid).max())) + reg.bandwidth
    if not widest / spacing < MAX_NODE_NUMBER:
        return None
    binning = binnings.get(spacing) if binnings else None
    if binning is None:
        # The channels are the same for every row: the other binnings' (one copy of n).
        channels = next(iter(binnings.values())).channels if binnings else channels_of(setting)
        binning = binned(reg.x, channels, spacing, reg.settings.truncate)
        if binnings is not None:
            binnings[spacing] = binning
    sums = binned_sums(setting, binning, grid)
    mids = 0.5 * (grid[:-1] + grid[1:])
    between = pair_sums(setting, binning, mids)
    half = 0.5 * (grid[1:] - grid[:-1]) / reg.bandwidth
    fits = [fitted(sums, order, setting.ybar) for order in orders]
    exact = ~np.logical_and.reduce([f.known for f in fits])
    if exact.any():
        sums = sums.where(exact, exact_sums(setting, grid[exact]))
        fits = [fitted(sums, order, setting.ybar) for order in orders]
        if not np.logical_and.reduce([f.known for f in fits]).all():
            return None
    brackets = [quantile_bracket(f, between, half, level, dof) for f in fits]
    open_cells = np.logical_or.reduce(
        [undecided(f, q_low, q_high) for f, (q_low, q_high, _) in zip(fits, brackets, strict=True)]
    )
    fresh = open_cells & ~exact
    if fresh.any():
        sums = sums.where(fresh, exact_sums(setting, grid[fresh]))
        fits = [fitted(sums, order, setting.ybar) for order in orders]
        exact = exact | fresh
        known = np.logical_and.reduce([f.known for f in fits])
        # Definedness of the recomputed cells must not change the bracket's chain.
        if not known.all():
            return None
        brackets = [quantile_bracket(f, between, half, level, dof) for f in fits]
        still = np.logical_or.reduce(
            [
                undecided(f, q_low, q_high)
                for f, (q_low, q_high, _) in zip(fits, brackets, strict=True)
            ]
        )
        if still.any():
            return None
    elif open_cells.any():
        return None
    rows = tuple(
        MapRow(f.z.lower, f.z.upper, f.defined, q_low, q_high, q)
        for f, (q_low, q_high, q) in zip(fits, brackets, strict=True)
    )
    return BoundedRow((rows[0], rows[1]), sums.design.mid[:, 0], int(exact.sum()))


def quantile_bracket(
    fit: Fit, between: Ball, half: FloatArray, level: float, dof: float
) -> tuple[float, float, float]:
    """Bounds on the exact path's quantile, and the quantile of the balls' middles.

    With mu_-, mu and mu_+ the bounds of the upper |rho| ends, the exact
    correlations and the lower ends, mu_- <= mu <= mu_+ everywhere; a q with
    mu_-(q) > 1 - level lies below the exact root, one with mu_+(q) <= 1 - level
    above it, and the exact path's quantile is within the root finder's
    tolerance of its root. Both are found by steps out from the middle's quantile q:
    the first step is the one that would close the gap between log mu_-(q) (or
    log mu_+(q)) and log(1 - level) were log mu falling with slope q (it falls a little
    faster, about q + 1/q in the normal tail), and the steps then grow fourfold."""
    low, high = correlations(fit, between, half)
    q = chain(0.5 * (low + high), fit.defined, dof).quantile(level)
    if math.isnan(q):
        return q, q, q
    target = 1.0 - level
    margin = QUANTILE_TOLERANCE + QUANTILE_MARGIN
    below, above = chain(high, fit.defined, dof), chain(low, fit.defined, dof)
    first = [
        abs(math.log(mu / target)) / q if mu > 0.0 else 0.0
        for mu in (below.bound(q), above.bound(q))
    ]
    return (
        step_out(lambda t: below.bound(t) > target, q, -1.0, first[0]) - margin,
        step_out(lambda t: above.bound(t) <= target, q, 1.0, first[1]) + margin,
        q,
    )


def step_out(holds: Callable[[float], bool], start: float, direction: float, first: float) -> float:
    """The first start + direction * d, d = d_0, 4 d_0, ... with d_0 the larger of `first`
    and 1e-8 (1 + |start|), where `holds` (inf or 0 where none does within 60 steps)."""
    step = max(first, 1e-8 * (1.0 + abs(start)))
    for _ in range(60):
        value = start + direction * step
        if value <= 0.0 or holds(value):
            return max(value, 0.0)
        step *= 4.0
    return math.inf if direction > 0.0 else 0.0


def undecided(fit: Fit, q_low: float, q_high: float) -> NDArray[np.bool_]:
    """Defined cells whose class some z of their ball and some quantile of the bracket
    would change."""
    z_low, z_high = fit.z.lower, fit.z.upper
    decided = (z_low > q_high) | (z_high < -q_high) | ((z_high <= q_low) & (z_low >= -q_low))
    result: NDArray[np.bool_] = fit.defined & ~decided
    return result
