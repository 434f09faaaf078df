"""Pure-Python reference of the package module's local-polynomial functions.

Every function mirrors the native code (src/kernel/local_poly*.cpp) operation
for operation, with the conventions of ``support/reference.py``: explicit groupings,
sums from +0.0 in ascending index order, divisions through ``div`` and
``math.exp`` for libm's exp.  At a point x with bandwidth h, observation i has

* the offset d = x_i - x and the scaled offset t = d * (1/h),
* the kernel weight k = c * exp(((-0.5 * d) * d) * (1/h^2)), c = 1/(h sqrt(2 pi)),
* the power sums s_k = sum (k * w_i) t^k and t_k = sum (y_i * (k * w_i)) t^k,
  each power the previous term times t.
"""

import math

from support import reference
from support.reference import NAN, TINY, div

# A pivot not above this fraction of its diagonal entry flags the system.
PIVOT_FLOOR = 1e-10
AUTO = -1
MAX_DEGREE = 4
FACTORIAL = (1.0, 1.0, 2.0, 6.0, 24.0)


def columns(degree):
    """Estimates per row: orders 0..3 for degree 0 and auto, 0..p for degree p."""
    return 4 if degree in (0, AUTO) else degree + 1


def kernel_constant(bw):
    return div(1.0, float(bw) * reference.SQRT_2PI)


def regression_shape(degree, bw):
    """(constant, powers, y_powers) of the sums that degree p solves with."""
    p = MAX_DEGREE if degree == AUTO else degree
    return kernel_constant(bw), 2 * p + 1, p + 1


def kernel_sums_shape(kmax):
    return 1.0, kmax + 1 + kmax % 2, 0


def power_sums(x_obs, y_obs, w_obs, lo, hi, skip, x, bw, shape):
    """(s, t) over the inclusive range [lo, hi] without index skip (-1: none)."""
    constant, powers, y_powers = shape
    x = float(x)
    h = float(bw)
    r2 = div(1.0, h * h)
    inv_bw = div(1.0, h)
    s = [0.0] * powers
    t = [0.0] * y_powers
    for i in range(lo, hi + 1):
        if i == skip:
            continue
        d = float(x_obs[i]) - x
        e = math.exp(((-0.5 * d) * d) * r2)
        w = 1.0 if w_obs is None else float(w_obs[i])
        kw = (constant * e) * w
        u = d * inv_bw
        p = kw
        s[0] += p
        for k in range(1, powers):
            p = p * u
            s[k] += p
        if y_powers:
            q = float(y_obs[i]) * kw
            t[0] += q
            for k in range(1, y_powers):
                q = q * u
                t[k] += q
    return s, t


def weighted_moments(x_obs, y_obs, w_obs, lo, hi, x, bw):
    """reference.accumulate_moments with each kernel weight times w_i first."""
    if w_obs is None:
        return reference.accumulate_moments(x_obs, y_obs, lo, hi, x, bw)
    x = float(x)
    h = float(bw)
    h2 = h * h
    h4 = h2 * h2
    h6 = h4 * h2
    r2, r4, r6 = div(1.0, h2), div(1.0, h4), div(1.0, h6)
    c = div(1.0, h * reference.SQRT_2PI)
    sums = [0.0] * 8
    for i in range(lo, hi + 1):
        u = x - float(x_obs[i])
        k0 = (c * math.exp(((-0.5 * u) * u) * r2)) * float(w_obs[i])
        k1 = ((-u) * r2) * k0
        uu = u * u
        k2 = (r4 * uu - r2) * k0
        k3 = ((((3.0 * h2) - uu) * u) * r6) * k0
        yv = float(y_obs[i])
        for j, kj in enumerate((k0, k1, k2, k3)):
            sums[2 * j] += yv * kj
            sums[2 * j + 1] += kj
    return tuple(sums)


# ---------------------------------------------------------------------------
# The solver: divide by s_0, then L D L^T of the Hankel matrix
# ---------------------------------------------------------------------------


def factor_hankel(s, t, rows):
    """(lower, scaled_rhs, rows that passed): the rows of L D L^T of a_{j+k} = s_{j+k}/s_0
    up to the first pivot not above PIVOT_FLOOR * a_{2j}."""
    a = [div(s[k], s[0]) for k in range(2 * rows - 1)]
    b = [div(t[k], s[0]) for k in range(rows)]
    lower = [[0.0] * rows for _ in range(rows)]
    ld = [[0.0] * rows for _ in range(rows)]
    d = [0.0] * rows
    z = [0.0] * rows
    scaled = [0.0] * rows
    passed = 0
    for j in range(rows):
        for k in range(j):
            e = a[j + k]
            for i in range(k):
                e = e - ld[j][i] * lower[k][i]
            ld[j][k] = e
            lower[j][k] = div(e, d[k])
        pivot = a[2 * j]
        for k in range(j):
            pivot = pivot - ld[j][k] * lower[j][k]
        if not pivot > PIVOT_FLOOR * a[2 * j]:
            break
        d[j] = pivot
        zj = b[j]
        for i in range(j):
            zj = zj - lower[j][i] * z[i]
        z[j] = zj
        scaled[j] = div(zj, pivot)
        passed = j + 1
    return lower, scaled, passed


def coefficient(lower, scaled, degree, order):
    g = [0.0] * (degree + 1)
    for j in range(degree, order - 1, -1):
        v = scaled[j]
        for i in range(j + 1, degree + 1):
            v = v - lower[i][j] * g[i]
        g[j] = v
    return g[order]


def derivative_estimate(g, order, bw):
    h_power = 1.0
    for _ in range(order):
        h_power = h_power * float(bw)
    return div(FACTORIAL[order] * g, h_power)


def solving_degree(degree, order):
    return order + 1 if degree == AUTO else degree


def estimate(s, t, degree, order, bw):
    """One order of a row (degree 1..4 or auto); NaN where undefined."""
    if s[0] <= TINY:
        return NAN
    p = solving_degree(degree, order)
    lower, scaled, passed = factor_hankel(s, t, p + 1)
    if passed <= p:
        return NAN
    return derivative_estimate(coefficient(lower, scaled, p, order), order, bw)


def row(s, t, degree, bw):
    if s[0] <= TINY:
        return [NAN] * columns(degree)
    top = MAX_DEGREE if degree == AUTO else degree
    lower, scaled, passed = factor_hankel(s, t, top + 1)
    out = []
    for order in range(columns(degree)):
        p = solving_degree(degree, order)
        if passed > p:
            out.append(derivative_estimate(coefficient(lower, scaled, p, order), order, bw))
        else:
            out.append(NAN)
    return out


# ---------------------------------------------------------------------------
# The module's functions
# ---------------------------------------------------------------------------


def _window(x_obs, x, bw, truncate, cutoff):
    if truncate:
        return reference.find_window(x_obs, x, float(cutoff) * float(bw))
    return 0, len(x_obs) - 1


def local_poly_eval(at, x_obs, y_obs, weights, bw, degree, use_truncation, cutoff):
    """Rows of estimates; truncation only on strictly increasing x_obs, as for the grids."""
    truncate = bool(use_truncation) and reference.is_strictly_increasing(x_obs)
    rows = []
    for x in at:
        lo, hi = _window(x_obs, x, bw, truncate, cutoff)
        if degree == 0:
            m = weighted_moments(x_obs, y_obs, weights, lo, hi, x, bw)
            empty = hi < lo or m[1] <= TINY
            rows.append([NAN] * 4 if empty else list(reference.all_derivatives(m)))
        elif hi < lo:
            rows.append([NAN] * columns(degree))
        else:
            s, t = power_sums(
                x_obs, y_obs, weights, lo, hi, -1, x, bw, regression_shape(degree, bw)
            )
            rows.append(row(s, t, degree, bw))
    return rows


def local_poly_point(xi, x_obs, y_obs, weights, bw, degree, order, use_truncation, cutoff):
    """One order at xi; the window used as found, as eval_point does."""
    lo, hi = _window(x_obs, xi, bw, use_truncation, cutoff)
    if hi < lo:
        return NAN
    if degree == 0:
        m = weighted_moments(x_obs, y_obs, weights, lo, hi, xi, bw)
        return NAN if m[1] <= TINY else reference.regression_derivative(order, m)
    p = solving_degree(degree, order)
    s, t = power_sums(x_obs, y_obs, weights, lo, hi, -1, xi, bw, regression_shape(p, bw))
    return estimate(s, t, p, order, bw)


def _held_out_prediction(s, t, degree, bw):
    """The prediction from sums without the held-out observation, or None where it is
    undefined: a kernel sum not above TINY (NaN included), or a flagged system."""
    if not s[0] > TINY:
        return None
    if degree == 0:
        return div(t[0], s[0])
    lower, scaled, passed = factor_hankel(s, t, degree + 1)
    if passed <= degree:
        return None
    return derivative_estimate(coefficient(lower, scaled, degree, 0), 0, bw)


def local_poly_leave_one_out(x_obs, y_obs, weights, held_out, bw, degree, use_truncation, cutoff):
    """(sum of w_i e_i^2, sum of w_i, undefined count), observation i skipped in its sums."""
    total = weight = 0.0
    undefined = 0
    for i in held_out:
        lo, hi = _window(x_obs, x_obs[i], bw, use_truncation, cutoff)
        shape = regression_shape(degree, bw)
        s, t = power_sums(x_obs, y_obs, weights, lo, hi, i, x_obs[i], bw, shape)
        prediction = _held_out_prediction(s, t, degree, bw)
        if prediction is None:
            undefined += 1
            continue
        w = 1.0 if weights is None else float(weights[i])
        error = float(y_obs[i]) - prediction
        total += w * (error * error)
        weight += w
    return total, weight, undefined


def kernel_sums(at, x_obs, c, bw, kmax, use_truncation, cutoff):
    truncate = bool(use_truncation) and reference.is_strictly_increasing(x_obs)
    rows = []
    for x in at:
        lo, hi = _window(x_obs, x, bw, truncate, cutoff)
        if hi < lo:
            rows.append([0.0] * (kmax + 1))
            continue
        s, _ = power_sums(x_obs, None, c, lo, hi, -1, x, bw, kernel_sums_shape(kmax))
        rows.append(s[: kmax + 1])
    return rows
