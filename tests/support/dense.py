"""Dense NumPy references for the binned path: kernel sums, Nadaraya-Watson with prior
weights and local polynomials, every (point, observation) pair formed at once.

The kernel sums of a channel c at x are sum_i c_i exp(-t_i^2/2) t_i^k, t_i = (x_i - x)/h,
over |x_i - x| <= cutoff * h when truncating (the bounds of _orvenna's window).
"""

import math

import numpy as np


def window_mask(at, x, bw, truncate, cutoff):
    """(points, observations): which observations each point's sums take."""
    if not truncate:
        return np.ones((at.size, x.size), dtype=bool)
    half = cutoff * bw
    return (x[None, :] >= (at - half)[:, None]) & (x[None, :] <= (at + half)[:, None])


def kernel_sums(at, x, channels, bw, kmax, truncate=True, cutoff=5.0):
    """(channels, kmax + 1, points)."""
    t = (x[None, :] - at[:, None]) / bw
    weights = np.exp(-0.5 * t * t) * window_mask(at, x, bw, truncate, cutoff)
    powers = np.stack([weights * t**k for k in range(kmax + 1)])  # (k, points, observations)
    return np.einsum("kpn,cn->ckp", powers, np.atleast_2d(channels))


def nadaraya_watson(at, x, y, w, bw, truncate=True, cutoff=5.0):
    """m, m', m'', m''' (points, 4) from S m = T differentiated three times; NaN where no
    observation takes part."""
    sums = kernel_sums(at, x, np.vstack([w, w * y]), bw, 3, truncate, cutoff)
    hermite = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [-1, 0, 1, 0], [0, -3, 0, 1]], dtype=float)
    b = hermite @ sums[0]  # (4, points): h^k d^k S / dx^k
    a = hermite @ sums[1]
    out = np.full((at.size, 4), np.nan)
    for p in range(at.size):
        if b[0, p] <= 0.0:
            continue
        mu = np.zeros(4)
        for nu in range(4):
            known = sum(math.comb(nu, j) * b[nu - j, p] * mu[j] for j in range(nu))
            mu[nu] = (a[nu, p] - known) / b[0, p]
        out[p] = mu / bw ** np.arange(4)
    return out


def local_polynomial(at, x, y, w, bw, degree, truncate=True, cutoff=5.0):
    """nu! gamma_nu / h^nu for nu = 0..min(degree, 3), gamma solving s gamma = t per point
    (least squares on the weighted design); NaN where the system is singular."""
    orders = min(degree, 3) + 1
    out = np.full((at.size, orders), np.nan)
    mask = window_mask(at, x, bw, truncate, cutoff)
    for p, point in enumerate(at):
        t = (x[mask[p]] - point) / bw
        k = w[mask[p]] * np.exp(-0.5 * t * t)
        design = np.vander(t, degree + 1, increasing=True)
        s = design.T @ (k[:, None] * design)
        if t.size <= degree or np.linalg.cond(s) > 1e12:
            continue
        gamma = np.linalg.solve(s, design.T @ (k * y[mask[p]]))
        out[p] = [math.factorial(nu) * gamma[nu] / bw**nu for nu in range(orders)]
    return out


def auto_local_polynomial(at, x, y, w, bw, truncate=True, cutoff=5.0):
    """Order nu from the fit of degree nu + 1."""
    return np.column_stack(
        [local_polynomial(at, x, y, w, bw, nu + 1, truncate, cutoff)[:, nu] for nu in range(4)]
    )
