"""The smoother's estimates as linear functions of y, and their variances and covariances.

Every estimator here, Nadaraya-Watson with its analytic derivatives and the
local polynomials, has weights of one form at a point x:

    m^(nu)(x) = sum_i l_i(x) y_i,   l_i(x) = w_i e_i(x) h^(-nu) sum_k a_k(x) t_i^k,

with e_i(x) = exp(-t_i^2 / 2), t_i = (x_i - x) / h, w_i the prior weights, and
a(x) a short vector of coefficients ("the coefficients" below) computed from
the kernel sums S_k of w at x. So the estimate is h^(-nu) a . T with T_k the
kernel sums of w y, and, for y_i of variance s_i^2, the covariance of the
estimates at two points x and x' is a sum over the observations of
v_i e_i(x) e_i(x') P(t_i) P'(t'_i), v_i = w_i^2 s_i^2: with
e_i(x) e_i(x') = exp(-d^2/4) exp(-u_i^2), u_i = (x_i - (x + x')/2) / h and
d = (x' - x) / h, that is a kernel sum of v at the midpoint at bandwidth
h/sqrt(2) (whose exp(-t^2/2) is exp(-u^2) and whose t is sqrt(2) u).
A variance is the covariance of a point with itself (d = 0).

Nadaraya-Watson, degree 0: m = T_0 / S_0 and, since d/dx e_i = e_i t_i / h,
the derivative of order nu of e_i / S_0 by Leibniz's rule is
e_i h^(-nu) sum_j C(nu, j) He_j(t_i) r_(nu - j), with He_j the Hermite
polynomials (He_1 = t, He_2 = t^2 - 1, He_3 = t^3 - 3t) and r_k = h^k times
the k-th derivative of 1/S_0, itself a function of D_j = sum w_i e_i He_j(t_i).

Local polynomial of degree p >= nu: s a = nu! e_nu with the Hankel matrix
s = [S_(j+k)], the scaled normal equations; m^(nu) = nu! gamma_nu / h^nu.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from orvenna._data import FloatArray
from orvenna._engine import Smoothing, kernel_sums

MAX_ORDER = 3
MAX_DEGREE = 4
AUTO = -1
# Hermite polynomials He_0..He_3, coefficients of t^0..t^3.
HERMITE = np.array(
    [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [-1.0, 0.0, 1.0, 0.0], [0.0, -3.0, 0.0, 1.0]]
)
# A local polynomial fit is flagged undefined where its scaled normal matrix is this
# ill-conditioned: fewer than p + 1 distinct x carry weight there.
MAX_CONDITION = 1e10

# What gives kernel sums, as _engine.kernel_sums does: (points, x, channel, smoothing, kmax)
# to rows of sum_i c_i exp(-t_i^2 / 2) t_i^k, k = 0..kmax.
SumsFunction = Callable[[FloatArray, FloatArray, FloatArray, Smoothing, int], FloatArray]


@dataclass(frozen=True)
class Regression:
    """What a linear estimate depends on besides the point: the sorted observations and how
    they are smoothed (bandwidth, window, degree, prior weights)."""

    x: FloatArray
    settings: Smoothing

    @property
    def w(self) -> FloatArray:
        """The prior weights, 1 without."""
        weights = self.settings.weights
        return np.ones(self.x.size) if weights is None else weights

    @property
    def bandwidth(self) -> float:
        return self.settings.bw


@dataclass(frozen=True)
class Coefficients:
    """The coefficients a(x) of the weights at each point (NaN where undefined), and the
    estimate's order."""

    points: FloatArray
    a: FloatArray  # (points, terms)
    order: int


def degree_for(order: int, degree: int) -> int:
    """The local polynomial's degree for m^(order): degree -1 ("auto") is order + 1."""
    return order + 1 if degree == AUTO else degree


def check_estimator(order: int, degree: int) -> None:
    if isinstance(order, bool) or order not in range(MAX_ORDER + 1):
        raise ValueError(f"order must be 0, 1, 2 or 3, got {order!r}")
    if isinstance(degree, bool) or degree not in range(AUTO, MAX_DEGREE + 1):
        raise ValueError(f"degree must be -1 (auto) or 0 to {MAX_DEGREE}, got {degree!r}")
    degree = degree_for(order, degree)
    if 0 < degree < order:
        raise ValueError(
            f"a local polynomial of degree {degree} has no derivative of order {order}; "
            "use a degree of at least the order, or 0 (Nadaraya-Watson)"
        )


def coefficients(points: FloatArray, reg: Regression, order: int) -> Coefficients:
    """The coefficients of the weights of m^(order) at each point."""
    degree = degree_for(order, reg.settings.degree)
    sums = kernel_sums(points, reg.x, reg.w, reg.settings, order if degree == 0 else 2 * degree)
    return Coefficients(points, coefficients_from_sums(sums, order, degree), order)


def coefficients_from_sums(sums: FloatArray, order: int, degree: int) -> FloatArray:
    """The coefficients from the design sums S_0..S_kmax of w (kmax = order for degree 0,
    2 * degree otherwise): estimates at one bandwidth can share one pass."""
    if degree == 0:
        return nw_coefficients(sums[:, : order + 1], order)
    return polynomial_coefficients(sums[:, : 2 * degree + 1], order)


def nw_coefficients(sums: FloatArray, order: int) -> FloatArray:
    """Leibniz's rule for the derivative of e_i / S_0 (module docstring)."""
    s0 = sums[:, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = sums / s0[:, None]  # S_k / S_0
        r = [np.ones_like(s0)]
        if order >= 1:
            d1 = ratio[:, 1]
            r.append(-d1)
        if order >= 2:
            d2 = ratio[:, 2] - 1.0
            r.append(2.0 * d1 * d1 - d2)
        if order >= 3:
            d3 = ratio[:, 3] - 3.0 * d1
            r.append(-d3 + 6.0 * d1 * d2 - 6.0 * d1**3)
        a = np.zeros((s0.size, order + 1))
        for j in range(order + 1):
            factor = math.comb(order, j) * r[order - j] / s0
            a += factor[:, None] * HERMITE[j, : order + 1][None, :]
    undefined = ~(s0 > 0.0)
    a[undefined] = math.nan
    return a


def polynomial_coefficients(sums: FloatArray, order: int) -> FloatArray:
    """Rows of nu! s^-1 for the scaled normal matrices s = [S_(j+k)] / S_0."""
    degree = (sums.shape[1] - 1) // 2
    size = degree + 1
    s0 = sums[:, 0]
    a = np.full((s0.size, size), math.nan)
    with np.errstate(divide="ignore", invalid="ignore"):
        scaled = sums / s0[:, None]
    index = np.add.outer(np.arange(size), np.arange(size))
    matrices = scaled[:, index]
    usable = (s0 > 0.0) & np.isfinite(matrices).all(axis=(1, 2))
    if usable.any():
        chosen = matrices[usable]
        condition = np.linalg.cond(chosen)
        good = np.flatnonzero(usable)[condition < MAX_CONDITION]
        target = np.zeros((good.size, size, 1))
        target[:, order, 0] = math.factorial(order)
        solved = np.linalg.solve(matrices[good], target)[:, :, 0]
        a[good] = solved / s0[good, None]
    return a


def estimate(coef: Coefficients, y_sums: FloatArray, bandwidth: float) -> FloatArray:
    """h^-nu a . T from the kernel sums T_k of w y at the same points."""
    width = coef.a.shape[1]
    value: FloatArray = np.einsum("pk,pk->p", coef.a, y_sums[:, :width])
    return value / bandwidth**coef.order


def _shifted(a: FloatArray, shift: FloatArray) -> FloatArray:
    """Coefficients of P(u + shift) from those of P(t), per point."""
    out = np.zeros_like(a)
    for k in range(a.shape[1]):
        for m in range(k + 1):
            out[:, m] += a[:, k] * math.comb(k, m) * shift ** (k - m)
    return out


def _product(a: FloatArray, b: FloatArray) -> FloatArray:
    out = np.zeros((a.shape[0], a.shape[1] + b.shape[1] - 1))
    for j in range(a.shape[1]):
        for k in range(b.shape[1]):
            out[:, j + k] += a[:, j] * b[:, k]
    return out


@dataclass(frozen=True)
class PairMoments:
    """What the covariances of the estimates at pairs of points share: the half-distance
    d/2 of each pair in bandwidths and the moments of v = w^2 Var y about its midpoint,
    sum_i v_i exp(-u_i^2) u_i^m, m = 0..kmax."""

    half: FloatArray
    moments: FloatArray


def pair_weights(reg: Regression, noise: FloatArray) -> FloatArray:
    """v = w^2 Var y, the weights of the pair moments."""
    v: FloatArray = reg.w**2 * noise
    return v


def pair_smoothing(settings: Smoothing) -> Smoothing:
    """The pair moments' kernel sums: bandwidth h/sqrt(2), and the same physical window as
    the estimates', cutoff * h about the midpoint."""
    return Smoothing(
        settings.bw / math.sqrt(2.0), settings.truncate, settings.cutoff * math.sqrt(2.0)
    )


def moment_scale(kmax: int) -> FloatArray:
    """From the sums at h/sqrt(2) to the moments in u: t^m there is 2^(m/2) u^m."""
    scale: FloatArray = np.power(2.0, -0.5 * np.arange(kmax + 1))
    return scale


def pair_moments(
    left: FloatArray,
    right: FloatArray,
    reg: Regression,
    noise: FloatArray,
    kmax: int,
    sums: SumsFunction = kernel_sums,
) -> PairMoments:
    h = reg.bandwidth
    found = sums(
        0.5 * (left + right), reg.x, pair_weights(reg, noise), pair_smoothing(reg.settings), kmax
    )
    return PairMoments(0.5 * (right - left) / h, found * moment_scale(kmax)[None, :])


def covariance_from(
    pairs: PairMoments, left: FloatArray, right: FloatArray, orders: int, bandwidth: float
) -> FloatArray:
    """The covariance of each pair from its coefficients (left and right rows), where
    `orders` is the sum of the two estimates' orders of derivative."""
    poly = _product(_shifted(left, pairs.half), _shifted(right, -pairs.half))
    total = np.einsum("pk,pk->p", poly, pairs.moments[:, : poly.shape[1]])
    result: FloatArray = total * np.exp(-pairs.half * pairs.half) / bandwidth**orders
    return result


def covariance(
    left: Coefficients, right: Coefficients, reg: Regression, noise: FloatArray
) -> FloatArray:
    """Cov(m^(nu)(x), m^(nu')(x')) for each pair of points of `left` and `right`, for y_i
    of variance noise_i (an array per observation): module docstring."""
    kmax = left.a.shape[1] + right.a.shape[1] - 2
    pairs = pair_moments(left.points, right.points, reg, noise, kmax)
    return covariance_from(pairs, left.a, right.a, left.order + right.order, reg.bandwidth)


@dataclass(frozen=True)
class LineMoments:
    """The pair moments that standardising estimates along ascending points takes: each
    point with itself, and each with the next."""

    at_points: PairMoments
    between: PairMoments


def line_moments(
    points: FloatArray,
    reg: Regression,
    noise: FloatArray,
    kmax: int,
    sums: SumsFunction = kernel_sums,
) -> LineMoments:
    """For coefficients of up to kmax / 2 + 1 terms. Both sets of pairs take one call of
    `sums` (each point's sums are its own: the same as two calls')."""
    n = points.size
    pairs = pair_moments(
        np.concatenate((points, points[:-1])),
        np.concatenate((points, points[1:])),
        reg,
        noise,
        kmax,
        sums,
    )
    return LineMoments(
        PairMoments(pairs.half[:n], pairs.moments[:n]),
        PairMoments(pairs.half[n:], pairs.moments[n:]),
    )


def spread_along(
    moments: LineMoments, a: FloatArray, order: int, bandwidth: float
) -> tuple[FloatArray, FloatArray]:
    """The standard errors of the estimates at the points (coefficients a) and the
    correlation of each with the next."""
    with np.errstate(divide="ignore", invalid="ignore"):
        se = np.sqrt(covariance_from(moments.at_points, a, a, 2 * order, bandwidth))
        between = covariance_from(moments.between, a[:-1], a[1:], 2 * order, bandwidth)
        rho = np.clip(between / (se[:-1] * se[1:]), -1.0, 1.0)
    return se, rho
