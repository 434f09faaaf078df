"""The noise level of the observations, by differences that do not depend on any bandwidth.

Gasser, Sroka & Jennen-Steinmetz (1986): each interior observation is compared
with the straight line through its two neighbours,

    e_i = a_i y_(i-1) + b_i y_(i+1) - y_i,   a_i = (x_(i+1) - x_i) / (x_(i+1) - x_(i-1)),
    b_i = 1 - a_i,

which removes any trend that is linear over three consecutive observations
(so a smooth trend of any shape, as the observations get dense). With prior
weights w_i taken as precision weights (Var y_i = sigma^2 / w_i),
Var e_i = sigma^2 (a_i^2 / w_(i-1) + b_i^2 / w_(i+1) + 1 / w_i), so
r_i = e_i^2 / (a_i^2 / w_(i-1) + b_i^2 / w_(i+1) + 1 / w_i) has mean sigma^2:
the "pseudo-residuals". Their mean is the global estimate of sigma^2; a local
linear smooth of them at a pilot bandwidth (Mueller & Stadtmueller 1987) the
local sigma^2(x).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from orvenna import _args
from orvenna._data import FloatArray
from orvenna._engine import Smoothing, kernel_sums
from orvenna._linear import Regression, coefficients, estimate

# The local variance is kept at or above this fraction of the global one: a local
# linear smooth of squares can dip to zero or below where they are few.
LOCAL_FLOOR = 0.01
MIN_OBSERVATIONS = 3


@dataclass(frozen=True)
class PseudoResiduals:
    """The interior observations' positions and their pseudo-residuals r_i (mean sigma^2)."""

    x: FloatArray
    r: FloatArray


def informative(
    x: FloatArray, y: FloatArray, w: FloatArray | None
) -> tuple[FloatArray, FloatArray, FloatArray | None]:
    """The observations of positive weight. One of weight zero is left out, as the smoother
    leaves it out: Var y_i = sigma^2 / w_i is unbounded there, so every difference through
    it would count as a zero residual and pull the level down."""
    if w is None or bool(np.all(w > 0.0)):
        return x, y, w
    keep = w > 0.0
    return x[keep], y[keep], w[keep]


def pseudo_residuals(x: FloatArray, y: FloatArray, w: FloatArray | None) -> PseudoResiduals:
    """For ascending x (at least 3 observations of positive weight)."""
    x, y, w = informative(x, y, w)
    if x.size < MIN_OBSERVATIONS:
        raise ValueError(
            f"the noise level needs at least {MIN_OBSERVATIONS} observations, got {x.size}"
        )
    span = x[2:] - x[:-2]
    with np.errstate(invalid="ignore", divide="ignore"):
        a = np.where(span > 0.0, (x[2:] - x[1:-1]) / span, 0.5)
    b = 1.0 - a
    inverse = np.ones(x.size) if w is None else 1.0 / w
    residual = a * y[:-2] + b * y[2:] - y[1:-1]
    scale = a * a * inverse[:-2] + b * b * inverse[2:] + inverse[1:-1]
    return PseudoResiduals(x[1:-1], residual * residual / scale)


def global_variance(x: FloatArray, y: FloatArray, w: FloatArray | None) -> float:
    """The GSJ estimate of sigma^2 (Var y_i = sigma^2 / w_i)."""
    return float(np.mean(pseudo_residuals(x, y, w).r))


def degrees_of_freedom(x: FloatArray, w: FloatArray | None) -> float:
    """nu with Var(sigma^2 estimate / sigma^2) = 2 / nu for Gaussian noise, exactly.

    The estimate is the mean of m = n - 2 terms q_i = e_i^2 / Var e_i, each of
    variance 2, and Cov(q_i, q_j) = 2 corr(e_i, e_j)^2, non-zero for |i - j| <= 2:
    e_i and e_(i+1) share y_i and y_(i+1), e_i and e_(i+2) share y_(i+1). Equal
    spacing gives nu = m / (1 + 8/9 + 1/18), about n / 1.94.
    """
    x, _, w = informative(x, x, w)
    span = x[2:] - x[:-2]
    with np.errstate(invalid="ignore", divide="ignore"):
        a = np.where(span > 0.0, (x[2:] - x[1:-1]) / span, 0.5)
    b = 1.0 - a
    inverse = np.ones(x.size) if w is None else 1.0 / w
    scale = np.sqrt(a * a * inverse[:-2] + b * b * inverse[2:] + inverse[1:-1])
    # e_i has y_(i-1), y_i, y_(i+1) with coefficients a_i, -1, b_i (i counting interior points).
    lag1 = (-a[1:] * inverse[1:-2] - b[:-1] * inverse[2:-1]) / (scale[:-1] * scale[1:])
    lag2 = b[:-2] * a[2:] * inverse[2:-2] / (scale[:-2] * scale[2:])
    m = a.size
    return float(m * m / (m + 2.0 * np.sum(lag1 * lag1) + 2.0 * np.sum(lag2 * lag2)))


def default_pilot(x: FloatArray, w: FloatArray | None) -> float:
    """The pilot bandwidth of the local variance: the normal reference rule,
    1.06 std(x) n^(-1/5), for the regression of the pseudo-residuals on x (the
    observations of positive weight)."""
    x, _, _ = informative(x, x, w)
    spread = float(np.std(x))
    if not spread > 0.0:
        raise ValueError("the local noise level needs observations at two x values at least")
    return 1.06 * spread * math.pow(x.size, -0.2)


def local_variance(
    at: FloatArray, x: FloatArray, y: FloatArray, w: FloatArray | None, pilot: float
) -> FloatArray:
    """sigma^2(x) at each point: a local linear smooth of the pseudo-residuals at the pilot
    bandwidth, at least LOCAL_FLOOR times the global estimate (Var y_i = sigma^2(x_i) / w_i)."""
    pseudo = pseudo_residuals(x, y, w)
    reg = Regression(pseudo.x, Smoothing(pilot, _args.TRUNCATE, _args.CUTOFF, degree=1))
    coef = coefficients(at, reg, 0)
    smooth = estimate(coef, kernel_sums(at, pseudo.x, pseudo.r, reg.settings, 1), pilot)
    floor = LOCAL_FLOOR * float(np.mean(pseudo.r))
    # Where the local fit is undefined (too few pseudo-residuals near), the global value.
    return np.where(np.isfinite(smooth), np.maximum(smooth, floor), float(np.mean(pseudo.r)))


Noise = str | float
NOISE_RULES = ("global", "local")


def noise_rule(noise: Noise) -> str:
    """ "global", "local", or "given" for a known standard deviation; bad values raise."""
    if isinstance(noise, str):
        if noise in NOISE_RULES:
            return noise
        raise ValueError(
            f"noise must be one of {NOISE_RULES} or a positive standard deviation, got {noise!r}"
        )
    _args.POSITIVE("noise", noise)
    return "given"


@dataclass(frozen=True)
class NoiseModel:
    """sigma^2 and Var y_i for each observation, and the degrees of freedom of its estimate: the
    standardised errors are Student-like, Z / s with s^2 ~ chi^2_dof / dof (infinite
    for a given level; the local level is taken as known too)."""

    levels: FloatArray  # sigma^2(x_i), the variance at unit weight
    variances: FloatArray
    dof: float


def noise_model(x: FloatArray, y: FloatArray, w: FloatArray | None, noise: Noise) -> NoiseModel:
    """Var y_i = sigma^2 / w_i with sigma the global estimate ("global") or a given
    standard deviation (a number), or sigma^2(x_i) / w_i with the local estimate at the
    default pilot bandwidth ("local")."""
    rule = noise_rule(noise)
    dof = math.inf
    if rule == "local":
        sigma2 = local_variance(x, x, y, w, default_pilot(x, w))
    elif rule == "global":
        sigma2 = np.full(x.size, global_variance(x, y, w))
        dof = degrees_of_freedom(x, w)
    else:
        sigma2 = np.full(x.size, float(noise) ** 2)
    return NoiseModel(sigma2, variances_of(sigma2, w), dof)


def variances_of(sigma2: FloatArray, w: FloatArray | None) -> FloatArray:
    """Var y_i = sigma^2(x_i) / w_i, taken as 0 where w_i = 0: such an observation enters
    every sum as w_i^2 Var y_i, which is w_i sigma^2 = 0."""
    if w is None:
        return sigma2
    return np.divide(sigma2, w, out=np.zeros_like(sigma2), where=w > 0.0)
