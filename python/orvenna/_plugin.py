"""Direct plug-in bandwidths for m and its first three derivatives, and the bandwidth each
order gets under the default rule.

Order 0 is the selector of Ruppert, Sheather & Wand (1995, J. Amer. Statist. Assoc. 90) for
local linear m. Order nu = 1..3 is its extension to the local polynomial of degree nu + 1,
which estimates the functional theta_rr = mean of (m^(r))^2 for r = nu + 2:

1. blocked polynomial fits of degree r + 2, their number of blocks chosen by Mallows' C_p,
   give sigma~^2, theta~_{r,r+2} and so the pilot bandwidth g;
2. a local polynomial of degree r + 1 at g gives theta^_rr;
3. sigma^2 is the residual variance of a local linear fit at RSW's bandwidth lambda;
4. h_nu = C_{nu,nu+1} [sigma^2 (b - a) / (n theta^_rr)]^(1/(2 nu + 5)).

Every kernel sum is exact (no binning) and native (orvenna._engine). The local fits of
degree up to 4 are the native local polynomials; the pilots of orders 2 and 3 (degrees 5
and 6) solve their normal equations, from native kernel sums, with NumPy. Where evaluating
the sums at every observation would cost more than PAIR_BUDGET kernel weights, they are
evaluated at an evenly spaced (in rank) subsample of the observations, still over all of
them; the record says how many.

Weights are precision weights (Var y_i = sigma^2 / w_i): in the formulas n becomes the sum
of the weights, the averages are weighted and sigma^2 is the variance at unit weight, so
scaling every weight by one factor changes no bandwidth.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass, replace

import numpy as np
from numpy.polynomial import Chebyshev
from numpy.typing import NDArray

from orvenna import _engine
from orvenna._data import FloatArray
from orvenna._engine import ORDERS, Smoothing

# RSW's data handling, as KernSmooth's dpill does it: the lowest and highest TRIM of the
# sorted observations are dropped, and the functional theta^ sums only over observations
# more than THETA_MARGIN of the x range inside its ends (dividing by all of them).
TRIM = 0.01
THETA_MARGIN = 0.05
# The blocked fits: at most BLOCK_MAX blocks, and at most one per BLOCK_DIVISOR points.
BLOCK_MAX = 5
BLOCK_DIVISOR = 20
# A block whose normal equations are this ill-conditioned has too few distinct x.
BLOCK_CONDITION = 1e-12
# Rows of a block formed at a time for its normal equations and sums.
ROWS_AT_A_TIME = 1 << 15
# Blocked fits whose residual variance is below ROUNDING_NOISE^2 times the mean square of
# y fit the data to rounding: there is no noise to balance, and no bandwidth.
ROUNDING_NOISE = 1e-12

# Each step evaluates its kernel sums at every observation while that costs at most
# PAIR_BUDGET kernel weights; beyond, the functional at POINTS_PER_PILOT evenly spaced
# observations per pilot bandwidth (at least MIN_POINTS), the residual variance at as
# many as the budget pays for (at least MIN_VARIANCE_POINTS).
PAIR_BUDGET = 40_000_000
MIN_POINTS = 500
POINTS_PER_PILOT = 4
MIN_VARIANCE_POINTS = 2000

# A local system whose LDL^T pivot falls to this fraction of its diagonal entry is
# singular (fewer than degree + 1 distinct x carry weight): the point is undefined. The
# native local polynomials' rule (kPivotFloor in src/kernel/local_poly.hpp).
SINGULAR_PIVOT = 1e-10
# The highest degree of the native local polynomials (kMaxDegree). The native kernel sums
# reach the power 12 (kMaxKernelSumPower), that of the normal equations of degree 6, the
# pilot of order 3.
NATIVE_DEGREE = 4


# The Gaussian kernel's constants -------------------------------------------------------


def gaussian_moment(j: int) -> float:
    """The integral of t^j phi(t): 0 for odd j, (j - 1)!! for even j."""
    return 0.0 if j % 2 else float(math.prod(range(j - 1, 0, -2)))


def equivalent_kernel(order: int, degree: int) -> FloatArray:
    """Coefficients c_k of K*_nu(t) = sum_k c_k t^k phi(t), the equivalent kernel of the
    local polynomial of `degree` for the derivative of `order` (Fan & Gijbels 1996)."""
    moments = np.array(
        [[gaussian_moment(j + k) for k in range(degree + 1)] for j in range(degree + 1)]
    )
    coefficients: FloatArray = np.linalg.solve(moments, np.eye(degree + 1)[order])
    return coefficients


def kernel_constants(order: int, degree: int) -> tuple[float, float]:
    """B = integral of t^(p+1) K*_nu and V = integral of K*_nu^2, by Gauss-Hermite rules
    that are exact for these polynomial integrands."""
    nodes, rule_weights = np.polynomial.hermite_e.hermegauss(degree + 4)
    weights: FloatArray = rule_weights / math.sqrt(2.0 * math.pi)  # expectations under N(0, 1)
    kernel = np.polynomial.Polynomial(equivalent_kernel(order, degree))
    bias = float(weights @ (nodes ** (degree + 1) * kernel(nodes)))
    # phi(t)^2 = phi(t sqrt 2) / sqrt(2 pi): an expectation under N(0, 1/2).
    variance = float(weights @ kernel(nodes / math.sqrt(2.0)) ** 2) / (2.0 * math.sqrt(math.pi))
    return bias, variance


def amise_constant(order: int, degree: int) -> float:
    """C_{nu,p} of h_nu = C [sigma^2 (b - a) / (n theta_{p+1,p+1})]^(1/(2p+3))."""
    bias, variance = kernel_constants(order, degree)
    numerator = math.factorial(degree + 1) ** 2 * (2 * order + 1) * variance
    return float((numerator / (2 * (degree + 1 - order) * bias**2)) ** (1.0 / (2 * degree + 3)))


def pilot_constant(r: int) -> float:
    """G_r of the pilot g^(2r+3) = kappa G_r sigma^2 (b - a) / (|theta_{r,r+2}| n).

    With p = r + 1 the bias of theta^_rr at g is 2 g^2 r!/(r+2)! B theta_{r,r+2} plus the
    variance term (r!)^2 V sigma^2 (b - a) / (n g^(2r+1)); G_r makes the two cancel when
    theta_{r,r+2} < 0 (kappa = 1), and (2r + 1)/2 G_r minimises their sum otherwise.
    """
    bias, variance = kernel_constants(r, r + 1)
    return math.factorial(r) * math.factorial(r + 2) * variance / (2.0 * bias)


def pilot_factor(r: int, theta_pilot: float) -> float:
    """kappa G_r for the sign of theta~_{r,r+2}."""
    return pilot_constant(r) * (1.0 if theta_pilot < 0.0 else (2 * r + 1) / 2.0)


# C_3 of RSW's lambda = C_3 [sigma~^4 (b - a) / (theta_22 n)^2]^(1/9): (4 C_K)^(1/9), with
# C_K the integral of (2 phi - phi * phi)^2.
CK = (0.5 + 2.0 * math.sqrt(2.0) - 4.0 / 3.0 * math.sqrt(3.0)) / math.sqrt(2.0 * math.pi)
LAMBDA_CONSTANT = (4.0 * CK) ** (1.0 / 9.0)


# Kernel sums and local polynomials --------------------------------------------------------


def kernel_sums(
    at: FloatArray, x_obs: FloatArray, c: FloatArray, settings: Smoothing, kmax: int
) -> FloatArray:
    """S[j, k] = sum_i c_i exp(-t_i^2 / 2) t_i^k, t_i = (x_i - at[j]) / bw, for k = 0..kmax
    (at most 12), over ascending x_obs within each point's truncation window."""
    return _engine.kernel_sums(at, x_obs, c, settings, kmax)


def solve_local_fit(s: FloatArray, t: FloatArray) -> FloatArray:
    """gamma with sum_j s[:, j + k] gamma_j = t[:, k], k = 0..p, at each row (the scaled
    normal equations of a local polynomial of degree p), by LDL^T; NaN where singular."""
    size = t.shape[1]
    scale = s[:, :1]
    with np.errstate(divide="ignore", invalid="ignore"):
        hankel = s[:, np.add.outer(np.arange(size), np.arange(size))] / scale[:, :, None]
        rhs = t / scale
    lower = np.zeros_like(hankel)
    pivots = np.zeros_like(rhs)
    singular = ~(scale[:, 0] > 0.0)
    for j in range(size):
        pivots[:, j] = hankel[:, j, j] - np.einsum(
            "rk,rk,rk->r", lower[:, j, :j], lower[:, j, :j], pivots[:, :j]
        )
        singular |= ~(pivots[:, j] > SINGULAR_PIVOT * hankel[:, j, j])
        with np.errstate(divide="ignore", invalid="ignore"):
            for i in range(j + 1, size):
                lower[:, i, j] = (
                    hankel[:, i, j]
                    - np.einsum("rk,rk,rk->r", lower[:, i, :j], lower[:, j, :j], pivots[:, :j])
                ) / pivots[:, j]
        lower[:, j, j] = 1.0
    forward = np.zeros_like(rhs)
    for j in range(size):
        forward[:, j] = rhs[:, j] - np.einsum("rk,rk->r", lower[:, j, :j], forward[:, :j])
    with np.errstate(divide="ignore", invalid="ignore"):
        forward /= pivots
    gamma = np.zeros_like(rhs)
    for j in reversed(range(size)):
        gamma[:, j] = forward[:, j] - np.einsum("rk,rk->r", lower[:, j + 1 :, j], gamma[:, j + 1 :])
    gamma[singular] = np.nan
    return gamma


def local_polynomial(
    at: FloatArray, x: FloatArray, y: FloatArray, w: FloatArray, settings: Smoothing, degree: int
) -> FloatArray:
    """m^(nu)(at) = nu! gamma_nu / bw^nu from the local polynomial of `degree` with weights
    w at settings.bw, for nu = 0..degree (columns); NaN where the local system is singular.
    The native local polynomial up to its highest degree, beyond it the same normal
    equations from native kernel sums, solved with NumPy (solve_local_fit)."""
    if degree <= NATIVE_DEGREE:
        fit = dataclasses.replace(settings, degree=degree, weights=w)
        return _engine.local_poly_rows(at, x, y, fit)
    bw = settings.bw
    s = kernel_sums(at, x, w, settings, 2 * degree)
    t = kernel_sums(at, x, w * y, settings, degree)
    scale = np.array([math.factorial(nu) / bw**nu for nu in range(degree + 1)])
    derivatives: FloatArray = solve_local_fit(s, t) * scale
    return derivatives


# The selector ---------------------------------------------------------------------------


@dataclass(frozen=True)
class OrderEstimate:
    """The plug-in bandwidth of one derivative order and the estimates it rests on.

    The blocked fits of degree order + 4 (`blocks` of them, chosen by C_p) give
    `block_sigma2` and `block_theta` (theta~_{r,r+2}, r = order + 2), hence the pilot
    bandwidth `pilot`; the local polynomial of degree order + 3 there gives `theta`
    (theta^_rr). `bandwidth` is NaN, with `undefined` saying why, where these fail.
    """

    order: int
    bandwidth: float
    blocks: int = 0
    block_sigma2: float = math.nan
    block_theta: float = math.nan
    pilot: float = math.nan
    theta: float = math.nan
    points: int = 0  # observations the pilot's sums were evaluated at
    undefined: str = ""

    @property
    def degree(self) -> int:
        """Degree of the local polynomial the bandwidth is for."""
        return self.order + 1


@dataclass(frozen=True)
class PluginSelection:
    """Plug-in bandwidths for orders 0..3 with their pilot estimates.

    `sigma2` is the residual variance of the local linear fit at `sigma2_bandwidth`
    (RSW's lambda), shared by every order. The estimates use `n_used` observations
    (after trimming) over the x range `span`; the sums of the variance step were evaluated
    at `sigma2_points` of them (all of them unless that would have cost too much).
    """

    orders: tuple[OrderEstimate, ...]
    sigma2: float
    sigma2_bandwidth: float
    sigma2_points: int
    n_used: int
    span: tuple[float, float]

    def bandwidth_for(self, order: int) -> float:
        return self.orders[order].bandwidth

    def __str__(self) -> str:
        a, b = self.span
        lines = [
            f"plug-in: sigma^2 {self.sigma2:.6g} (local linear at {self.sigma2_bandwidth:.4g}), "
            f"at {self.sigma2_points} points; {self.n_used} observations over [{a:.6g}, {b:.6g}]"
        ]
        for est in self.orders:
            if est.undefined:
                lines.append(f"  order {est.order}: undefined ({est.undefined})")
                continue
            lines.append(
                f"  order {est.order}: {est.bandwidth:.6g} (degree {est.degree}; "
                f"{est.blocks} block{'s' if est.blocks > 1 else ''} of degree {est.order + 4}, "
                f"pilot {est.pilot:.4g}, theta {est.theta:.4g} at {est.points} points)"
            )
        return "\n".join(lines)


@dataclass(frozen=True)
class Sample:
    """The trimmed observations the plug-in works on, and the smoothing settings whose
    truncation window every kernel sum takes (their bandwidth is not read)."""

    x: FloatArray
    y: FloatArray
    w: FloatArray
    settings: Smoothing

    @property
    def total(self) -> float:
        return float(np.sum(self.w))

    @property
    def width(self) -> float:
        return float(self.x[-1] - self.x[0])


def trimmed(
    x: FloatArray, y: FloatArray, w: FloatArray | None
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Ascending observations without the lowest and highest TRIM of them."""
    weights = np.ones_like(x) if w is None else w
    cut = math.floor(TRIM * x.size)
    keep = slice(cut, x.size - cut)
    return x[keep], y[keep], weights[keep]


def block_count_limit(n: int) -> int:
    return max(min(n // BLOCK_DIVISOR, BLOCK_MAX), 1)


def block_edges(n: int, blocks: int) -> list[int]:
    """Starts of `blocks` consecutive blocks of n // blocks points, the last taking the rest."""
    size = n // blocks
    return [b * size for b in range(blocks)] + [n]


def block_fits(sample: Sample, degree: int, blocks: int) -> list[Chebyshev] | None:
    """Weighted least-squares polynomials of `degree`, one per block (in the Chebyshev basis
    of the block's range, through the normal equations, which that basis keeps well
    conditioned); None where a block cannot determine one (too few distinct x)."""
    edges = block_edges(sample.x.size, blocks)
    fits = []
    for lo, hi in itertools.pairwise(edges):
        x, y, w = sample.x[lo:hi], sample.y[lo:hi], sample.w[lo:hi]
        if hi - lo <= degree + 1:
            return None
        a, b = float(x[0]), float(x[-1])
        gram, rhs = normal_equations(x, y, w, (a, b), degree)
        singular = np.linalg.svd(gram, compute_uv=False)
        if not singular[-1] > BLOCK_CONDITION * singular[0]:
            return None
        coefficients = np.linalg.solve(gram, rhs)
        fits.append(Chebyshev(coefficients, (a, b)))
    return fits


def normal_equations(
    x: FloatArray, y: FloatArray, w: FloatArray, span: tuple[float, float], degree: int
) -> tuple[FloatArray, FloatArray]:
    """B^T W B and B^T W y for the Chebyshev basis B of the span at x, accumulated over
    rows in chunks: the basis of a million observations would take many times their size."""
    a, b = span
    gram = np.zeros((degree + 1, degree + 1))
    rhs = np.zeros(degree + 1)
    for part in row_chunks(0, x.size):
        basis = np.polynomial.chebyshev.chebvander((2.0 * x[part] - (a + b)) / (b - a), degree)
        gram += basis.T @ (w[part, None] * basis)
        rhs += basis.T @ (w[part] * y[part])
    return gram, rhs


def row_chunks(lo: int, hi: int) -> Iterator[slice]:
    """Rows lo..hi - 1, at most ROWS_AT_A_TIME at a time."""
    for start in range(lo, hi, ROWS_AT_A_TIME):
        yield slice(start, min(start + ROWS_AT_A_TIME, hi))


def block_rows(sample: Sample, blocks: int) -> Iterator[tuple[int, slice]]:
    """(block, rows) over the blocks' rows, in row_chunks."""
    edges = block_edges(sample.x.size, blocks)
    for block, (lo, hi) in enumerate(itertools.pairwise(edges)):
        for rows in row_chunks(lo, hi):
            yield block, rows


def fit_values(fit: Chebyshev, x: FloatArray, derivative: int) -> FloatArray:
    """The fit's derivative of that order (0: the fit) at x."""
    values: FloatArray = np.asarray(
        fit.deriv(derivative)(x) if derivative else fit(x), dtype=np.float64
    )
    return values


def weighted_block_sum(
    sample: Sample, fits: list[Chebyshev], term: Callable[[Chebyshev, slice], FloatArray]
) -> float:
    """sum_i w_i term_i over the observations, term_i from the fit of observation i's block,
    formed a few rows at a time: the temporaries of a million observations would take
    several times their size."""
    total = 0.0
    for block, rows in block_rows(sample, len(fits)):
        total += float(np.sum(sample.w[rows] * term(fits[block], rows)))
    return total


@dataclass(frozen=True)
class BlockEstimate:
    blocks: int
    sigma2: float
    theta: float  # theta~_{r,r+2}


def blocked_estimate(sample: Sample, r: int) -> BlockEstimate | None:
    """sigma~^2 and theta~_{r,r+2} from polynomials of degree r + 2 in blocks, their number
    chosen by Mallows' C_p; None where not even one block can be fitted."""
    degree = r + 2
    coefficients = degree + 1
    n = sample.x.size
    candidates: dict[int, tuple[float, list[Chebyshev]]] = {}
    for blocks in range(1, block_count_limit(n) + 1):
        fits = block_fits(sample, degree, blocks)
        if fits is None or n <= coefficients * blocks:
            break
        rss = weighted_block_sum(
            sample,
            fits,
            lambda fit, rows: (sample.y[rows] - fit_values(fit, sample.x[rows], 0)) ** 2,
        )
        candidates[blocks] = (rss, fits)
    if not candidates:
        return None
    most = max(candidates)
    rss_most = candidates[most][0]

    def mallows(blocks: int) -> float:
        rss = candidates[blocks][0]
        return rss * (n - coefficients * most) / rss_most + 2 * coefficients * blocks - n

    blocks = min(candidates, key=mallows) if rss_most > 0.0 else 1
    rss, fits = candidates[blocks]
    theta = (
        weighted_block_sum(
            sample,
            fits,
            lambda fit, rows: (
                fit_values(fit, sample.x[rows], r) * fit_values(fit, sample.x[rows], r + 2)
            ),
        )
        / sample.total
    )
    return BlockEstimate(blocks, rss / (n - coefficients * blocks), theta)


def window_mean(sample: Sample, bw: float) -> float:
    """The mean number of observations a kernel sum at bandwidth bw takes in."""
    n = sample.x.size
    if not sample.settings.truncate:
        return float(n)
    probe = sample.x[np.linspace(0, n - 1, min(n, MIN_POINTS)).astype(np.intp)]
    lo, hi = _engine.window_bounds(sample.x, probe, probe, sample.settings.at(bw).half_width)
    return float(np.mean(hi - lo))


def evaluation_points(sample: Sample, bw: float, count: int) -> NDArray[np.intp]:
    """Every observation's index while their sums cost at most PAIR_BUDGET kernel weights,
    else `count` evenly spaced ones."""
    n = sample.x.size
    if n * window_mean(sample, bw) <= PAIR_BUDGET or count >= n:
        return np.arange(n)
    return np.unique(np.linspace(0, n - 1, count).round().astype(np.intp))


def functional(sample: Sample, r: int, pilot: float) -> tuple[float, int]:
    """theta^_rr: the weighted mean of m^(r)(x_i; pilot)^2 from the local polynomial of
    degree r + 1, summed over the observations within the interior and divided by all; and
    the number of observations it was evaluated at. Interior points where the local fit is
    undefined (too few neighbours) count as the mean of the others.

    m^(r) at the pilot is smooth at the scale of the pilot, so beyond PAIR_BUDGET its mean
    is taken over POINTS_PER_PILOT points per pilot bandwidth of the x range (in rank,
    evenly spaced): a quadrature whose error is far below the estimate's own.
    """
    count = max(MIN_POINTS, math.ceil(POINTS_PER_PILOT * sample.width / pilot))
    index = evaluation_points(sample, pilot, count)
    a, b = float(sample.x[0]), float(sample.x[-1])
    margin = THETA_MARGIN * (b - a)
    points = sample.x[index]
    inner = index[(points >= a + margin) & (points <= b - margin)]
    values = local_polynomial(
        sample.x[inner], sample.x, sample.y, sample.w, sample.settings.at(pilot), r + 1
    )[:, r]
    defined = ~np.isnan(values)
    w_inner = sample.w[inner]
    mean = np.sum(w_inner[defined] * values[defined] ** 2) / np.sum(w_inner[defined])
    return float(mean * np.sum(w_inner) / np.sum(sample.w[index])), index.size


def residual_variance(sample: Sample, bw: float) -> tuple[float, int]:
    """RSS / (n - 2 tr L + tr(W L W^-1 L^T)) of the local linear fit at bw (the last term
    is tr(L^T L) without weights), and the number of observations it was evaluated at.

    Beyond PAIR_BUDGET the ratio is taken over as many evenly spaced observations as that
    budget pays for, and at least MIN_VARIANCE_POINTS (relative s.d. of sigma^2 about
    sqrt(2 / points)).
    """
    count = max(MIN_VARIANCE_POINTS, int(PAIR_BUDGET / window_mean(sample, bw)))
    index = evaluation_points(sample, bw, count)
    at = sample.x[index]
    x, w = sample.x, sample.w
    settings = sample.settings.at(bw)
    s = kernel_sums(at, x, w, settings, 2)
    t = kernel_sums(at, x, w * sample.y, settings, 1)
    # The squared kernel exp(-t^2) is the kernel at bw / sqrt 2, with t^k scaled by 2^(k/2)
    # and the same truncation window.
    root2 = math.sqrt(2.0)
    squared = dataclasses.replace(settings, bw=bw / root2, cutoff=settings.cutoff * root2)
    q = kernel_sums(at, x, w, squared, 2)
    q = q / np.array([1.0, root2, 2.0])
    det = s[:, 0] * s[:, 2] - s[:, 1] ** 2
    with np.errstate(divide="ignore", invalid="ignore"):
        a0, a1 = s[:, 2] / det, -s[:, 1] / det  # row 0 of s^-1
        fitted = a0 * t[:, 0] + a1 * t[:, 1]
        leverage = w[index] * a0
        squares = a0**2 * q[:, 0] + 2.0 * a0 * a1 * q[:, 1] + a1**2 * q[:, 2]
    rss = np.sum(w[index] * (sample.y[index] - fitted) ** 2)
    dof = np.sum(1.0 - 2.0 * leverage + w[index] * squares)
    return float(rss / dof), index.size


def amise_bandwidth(order: int, sigma2: float, sample: Sample, theta: float) -> float:
    """h_nu = C_{nu,nu+1} [sigma^2 (b - a) / (n theta_rr)]^(1/(2 nu + 5)), the exponent
    1/(2p + 3) of the local polynomial of degree p = nu + 1."""
    ratio = sigma2 * sample.width / (sample.total * theta)
    return amise_constant(order, order + 1) * float(ratio ** (1.0 / rate_denominator(order)))


def rate_denominator(order: int) -> int:
    """h_nu is proportional to n^(-1/(2 nu + 5)) for the degree nu + 1."""
    return 2 * order + 5


def pilot_bandwidth(block: BlockEstimate, r: int, sample: Sample) -> float:
    ratio = block.sigma2 * sample.width / (abs(block.theta) * sample.total)
    return float((pilot_factor(r, block.theta) * ratio) ** (1.0 / (2 * r + 3)))


def positive(value: float) -> bool:
    return math.isfinite(value) and value > 0.0


def pilot_estimate(sample: Sample, order: int) -> OrderEstimate:
    """The blocked fits and the pilot functional of one order, its bandwidth still NaN."""
    r = order + 2
    block = blocked_estimate(sample, r)
    if block is None:
        reason = f"too few observations for blocks of degree {r + 2}"
        return OrderEstimate(order, math.nan, undefined=reason)
    estimate = OrderEstimate(order, math.nan, block.blocks, block.sigma2, block.theta)
    rounding = ROUNDING_NOISE**2 * float(np.sum(sample.w * sample.y**2)) / sample.total
    if not block.sigma2 > rounding:
        return replace(estimate, undefined="the blocked fits leave no residual beyond rounding")
    if not positive(abs(block.theta)):
        return replace(estimate, undefined="the blocked fits have no curvature")
    pilot = pilot_bandwidth(block, r, sample)
    theta, points = functional(sample, r, pilot)
    estimate = replace(estimate, pilot=pilot, theta=theta, points=points)
    if not positive(theta):
        return replace(estimate, undefined=f"the pilot estimate of theta_{r}{r} is not positive")
    return estimate


def with_bandwidth(estimate: OrderEstimate, sigma2: float, sample: Sample) -> OrderEstimate:
    if estimate.undefined:
        return estimate
    bandwidth = amise_bandwidth(estimate.order, sigma2, sample, estimate.theta)
    if not positive(bandwidth):
        return replace(estimate, undefined=f"the bandwidth comes out as {bandwidth:.3g}")
    return replace(estimate, bandwidth=bandwidth)


def plugin_selection(x: FloatArray, y: FloatArray, settings: Smoothing) -> PluginSelection:
    """Direct plug-in bandwidths for orders 0..3 on ascending, strictly increasing x, with
    the truncation of `settings` and its weights (None: all equal; its bandwidth and
    degree are not read).

    Order 0 is RSW's selector for local linear m; order nu its extension to the local
    polynomial of degree nu + 1. An order that cannot be estimated (too few observations,
    data that the blocked polynomials fit exactly, no curvature) has a NaN bandwidth and
    says why; every order needs sigma^2, so where order 0 fails they all do.
    """
    w = settings.weights
    if w is not None:
        if w.shape != x.shape or not (np.isfinite(w).all() and np.all(w >= 0.0)):
            raise ValueError("weights must be finite and not negative, one per observation")
        # An observation of weight zero counts for nothing: not in n, the blocks or the trim.
        keep = w > 0.0
        x, y, w = x[keep], y[keep], w[keep]
    # y in units of a power of two near max |y|, an exact scaling that changes no bandwidth,
    # so that no square of y leaves the range of doubles; the record in units of y.
    exponent = math.frexp(float(np.max(np.abs(y), initial=0.0)))[1]
    selection = selection_of(Sample(*trimmed(x, np.ldexp(y, -exponent), w), settings))
    return in_units_of_y(selection, 2 * exponent)


def selection_of(sample: Sample) -> PluginSelection:
    """plugin_selection on the trimmed sample."""
    span = (float(sample.x[0]), float(sample.x[-1])) if sample.x.size else (math.nan, math.nan)
    first = pilot_estimate(sample, 0)
    sigma2, lam, points = math.nan, math.nan, 0
    if not first.undefined:
        # RSW's lambda for the residual variance: C_3 [sigma~^4 (b - a) / (theta_22 n)^2]^(1/9).
        ratio = first.block_sigma2**2 * sample.width / (first.theta * sample.total) ** 2
        lam = LAMBDA_CONSTANT * ratio ** (1.0 / 9.0)
        sigma2, points = residual_variance(sample, lam)
        if not positive(sigma2):
            first = replace(first, undefined="the residual variance is not positive")
        first = with_bandwidth(first, sigma2, sample)
    if first.undefined:
        reason = f"sigma^2 is needed and {first.undefined}"
        orders = [first] + [
            OrderEstimate(order, math.nan, undefined=reason) for order in ORDERS[1:]
        ]
        return PluginSelection(tuple(orders), sigma2, lam, points, sample.x.size, span)
    orders = [first] + [
        with_bandwidth(pilot_estimate(sample, order), sigma2, sample) for order in ORDERS[1:]
    ]
    return PluginSelection(tuple(orders), sigma2, lam, points, sample.x.size, span)


def in_units_of_y(selection: PluginSelection, exponent: int) -> PluginSelection:
    """The record with its estimates in units of y^2 (x^-k), from units of 2^exponent."""

    def scaled(value: float) -> float:  # beyond the doubles: infinite, as y^2 would be
        with np.errstate(over="ignore"):
            return float(np.ldexp(value, exponent))

    orders = tuple(
        replace(
            est,
            block_sigma2=scaled(est.block_sigma2),
            block_theta=scaled(est.block_theta),
            theta=scaled(est.theta),
        )
        for est in selection.orders
    )
    return replace(selection, orders=orders, sigma2=scaled(selection.sigma2))


# The bandwidth of each order -------------------------------------------------------------

ORDER_NAMES = ("m", "m'", "m''", "m'''")


@dataclass(frozen=True)
class OrderBandwidth:
    """The bandwidth one derivative order is evaluated with, and how it was chosen."""

    order: int
    bandwidth: float
    how: str


def plugin_how(order: int) -> str:
    return f"plug-in for {ORDER_NAMES[order]} (local polynomial of degree {order + 1})"


def order_bandwidths(
    h0: float, plugin: PluginSelection | None, how0: str = "cross-validation"
) -> dict[int, OrderBandwidth]:
    """The default rule: m keeps h0 (chosen `how0`), and every derivative takes the
    plug-in bandwidth of its own order (local polynomial of degree order + 1).

    bench/bandwidth_bench.py measured the alternative, h0 carried to each order by the
    plug-in's ratio (`carried_bandwidth`), and it predicted worse: it inherits the
    variability of the cross-validation. An order the plug-in cannot estimate (every
    order, with `plugin` None) takes the bandwidth of the order below.
    """
    chosen = {0: OrderBandwidth(0, h0, how0)}
    for order in ORDERS[1:]:
        est = None if plugin is None else plugin.orders[order]
        if est is None or est.undefined:
            reason = "no plug-in estimate" if est is None else f"plug-in undefined: {est.undefined}"
            below = chosen[order - 1].bandwidth
            chosen[order] = OrderBandwidth(order, below, f"as {ORDER_NAMES[order - 1]} ({reason})")
        else:
            chosen[order] = OrderBandwidth(order, est.bandwidth, plugin_how(order))
    return chosen


def carried_bandwidth(h0: float, plugin: PluginSelection, order: int) -> float:
    """h0 carried to `order` by the plug-in's ratio, the AMISE rules of the two orders
    with sigma^2 / n eliminated: h_nu = h_nu^PI (h0 / h0^PI)^(5 / (2 nu + 5))."""
    exponent = rate_denominator(0) / rate_denominator(order)
    return plugin.bandwidth_for(order) * float((h0 / plugin.bandwidth_for(0)) ** exponent)
