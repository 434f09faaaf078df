"""How far the largest of many correlated standard normals reaches: simultaneous quantiles.

For standardised estimates Z_1..Z_g along a line of points (a band's points, a
row of the SiZer map), the event max_j |Z_j| > q happens exactly when some
point is the first to exceed q: the first point of a run of defined points, or
a point j + 1 with |Z_j| <= q. Hence the bound used everywhere here,

    P(max_j |Z_j| > q) <= mu(q) = runs * P(|Z| > q) + sum_j P(|Z_j| <= q < |Z_(j+1)|),

with the sum over consecutive defined pairs. Each term needs only the
correlation rho_j of the pair: with b = sqrt((1 - |rho|) / (1 + |rho|)) and
Owen's T function,

    P(|Z_1| <= q < |Z_2|) = 4 [T(q, b) - T(q / b, b)] + 2 Phi~(q / b) (2 Phi(q) - 1),

(Phi~ the upper tail), from P(Z_1 <= q < Z_2) = 2 T(q, b) and the reflection
Z_2 -> -Z_2. The bound is exact for two points, tends to Rice's formula as the
points get dense (it does not grow with their number once they are closer than
the correlation length, unlike a count of independent blocks), and exceeds the
truth only by the chance of two separate excursions, about alpha^2 / 2 at
level alpha. It holds for any design, spacing, order of derivative and noise
model, since the correlations are those of the estimates themselves.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property
from statistics import NormalDist

import numpy as np
from numpy.polynomial.hermite_e import hermegauss
from numpy.polynomial.legendre import leggauss
from numpy.typing import NDArray

from orvenna import _engine
from orvenna._data import FloatArray

# Owen's T by Gauss-Legendre quadrature over at most 9 standard deviations of its
# Gaussian integrand: relative error below 1e-12 (checked against SciPy's owens_t).
NODES, WEIGHTS = leggauss(20)
REACH = 9.0
# The pairs' b values are linearly binned onto this many intervals of [0, 1]: the sum
# over pairs then costs the same for any number of points; the interpolation error of
# the probabilities is below 1e-5 of their sum (checked against the exact sum).
B_BINS = 512
NORMAL = NormalDist()
# The noise level's relative error, integrated out by Gauss-Hermite quadrature over
# the Wilson-Hilferty normal approximation of (chi^2_dof / dof)^(1/3).
SCALE_NODES, SCALE_WEIGHTS = hermegauss(12)
SCALE_WEIGHTS = SCALE_WEIGHTS / SCALE_WEIGHTS.sum()
QUANTILE_TOLERANCE = 1e-9
MAX_STEPS = 100


def scales(dof: float) -> tuple[FloatArray, FloatArray]:
    """Values of s = sigma_estimate / sigma and their weights, for an estimate of sigma^2
    with `dof` degrees of freedom (s = 1 for infinitely many)."""
    if math.isinf(dof):
        return np.ones(1), np.ones(1)
    spread = 2.0 / (9.0 * dof)
    cube = np.maximum(1.0 - spread + math.sqrt(spread) * SCALE_NODES, 1e-3)
    return cube**1.5, SCALE_WEIGHTS


@dataclass(frozen=True)
class Chain:
    """The standardised estimates along a line, summarised for the bound: the number of
    runs of defined points, the pairs' b values linearly binned onto B_BINS, and the
    degrees of freedom of the noise level that standardises them (mu is then averaged
    over the level's error, P(max |Z| / s > q) <= E mu(q s))."""

    runs: int
    counts: FloatArray  # at the nodes 0, 1/B_BINS, ..., 1
    dof: float = math.inf

    @property
    def points(self) -> float:
        return self.runs + float(self.counts.sum())

    def bound(self, q: float) -> float:
        """mu(q), the bound on P(max |Z| > q)."""
        return float(self.bounds(np.array([q]))[0])

    def bounds(self, qs: FloatArray) -> FloatArray:
        """mu at each of several levels, averaged over the noise level's error (natively:
        the module docstring's terms, Owen's T on the rule NODES, WEIGHTS over REACH)."""
        if not self.runs:
            return np.zeros(np.size(qs))
        b, counts = self.pairs
        values, weights = scales(self.dof)
        rule = (NODES, WEIGHTS, REACH)
        return _engine.exceedance_bounds(qs, float(self.runs), b, counts, values, weights, rule)

    @cached_property
    def pairs(self) -> tuple[FloatArray, FloatArray]:
        """The b values of the bins that hold pairs, and their counts."""
        nodes = np.linspace(0.0, 1.0, B_BINS + 1, dtype=np.float64)
        used = self.counts > 0.0
        return nodes[used], np.ascontiguousarray(self.counts[used])

    def quantile(self, level: float) -> float:
        """The q with mu(q) = 1 - level, NaN without points. The pointwise and the
        Bonferroni quantiles (stretched by the extreme noise-level errors) bracket it;
        log mu is nearly linear in q there, so a safeguarded secant step (the Illinois
        rule) takes a few evaluations."""
        if not self.runs:
            return math.nan
        target = math.log(1.0 - level)
        values, _ = scales(self.dof)
        lo = NORMAL.inv_cdf(0.5 + 0.5 * level) / float(values.max())
        hi = NORMAL.inv_cdf(1.0 - (1.0 - level) / (2.0 * self.points)) / float(values.min())
        f_lo = math.log(self.bound(lo)) - target
        f_hi = math.log(self.bound(hi)) - target if hi > lo else 0.0
        side = 0
        for _ in range(MAX_STEPS):
            if hi - lo <= QUANTILE_TOLERANCE or not f_lo > 0.0 > f_hi:
                break
            q = (lo * f_hi - hi * f_lo) / (f_hi - f_lo)
            f = math.log(self.bound(q)) - target
            if f > 0.0:
                lo, f_lo = q, f
                f_hi = f_hi / 2.0 if side == 1 else f_hi
                side = 1
            else:
                hi, f_hi = q, f
                f_lo = f_lo / 2.0 if side == -1 else f_lo
                side = -1
        return hi if f_hi <= 0.0 else lo

    def p_values(self, evidence: FloatArray) -> FloatArray:
        """min(1, mu(evidence)): the chance that noise alone reaches each `evidence`
        somewhere (1 for evidence that is not positive)."""
        evidence = np.asarray(evidence, dtype=np.float64)
        p = np.ones(evidence.size)
        positive = evidence > 0.0
        p[positive] = np.minimum(1.0, self.bounds(evidence[positive]))
        return p


def pointwise(dof: float = math.inf) -> Chain:
    """A single point: its quantile is the normal one, or Student's t's for dof."""
    return Chain(1, np.zeros(B_BINS + 1), dof)


def chain(rho: FloatArray, defined: NDArray[np.bool_], dof: float = math.inf) -> Chain:
    """The chain of points `defined` along a line, with rho[j] the correlation of points
    j and j + 1; pairs with an undefined end break the line into runs."""
    defined = np.asarray(defined, dtype=bool)
    linked = defined[:-1] & defined[1:] & np.isfinite(rho)
    runs = int(defined.sum()) - int(linked.sum())
    r = np.abs(rho[linked])
    b = np.sqrt((1.0 - r) / (1.0 + r))
    place = b * B_BINS
    low = np.minimum(np.floor(place).astype(np.intp), B_BINS - 1)
    upper = place - low
    counts = np.asarray(np.bincount(low, weights=1.0 - upper, minlength=B_BINS + 1), np.float64)
    counts += np.bincount(low + 1, weights=upper, minlength=B_BINS + 1)
    return Chain(runs, counts, dof)
