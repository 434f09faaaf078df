"""Pure-Python reference of the package's native leave-one-out pass."""

import math

from support import reference


def y_scale(y):
    """The power of two y is divided by: 1 unless max |y| lies beyond [2**-256, 2**256],
    else 2**ilogb(max |y|) (NaN never counts as the largest)."""
    largest = max((abs(float(v)) for v in y if not math.isnan(v)), default=0.0)
    if largest == 0.0 or math.isinf(largest) or 2.0**-256 <= largest <= 2.0**256:
        return 1.0
    return math.ldexp(1.0, math.frexp(largest)[1] - 1)


def loo_reference(x, y, held_out, bw, use_truncation, cutoff):
    """Each held-out y_i predicted from the others, summed in index order with the weights
    of tests/support/reference.py; the observation itself is never added. The squared errors of
    y / scale, the undefined points, and scale."""
    scale = y_scale(y)
    y = [float(v) / scale for v in y]  # correctly rounded, as the native ldexp is
    c = reference.div(1.0, bw * reference.SQRT_2PI)
    r2 = reference.div(1.0, bw * bw)
    total, undefined = 0.0, 0
    for i in held_out:
        lo, hi = reference.find_window(x, x[i], cutoff * bw) if use_truncation else (0, len(x) - 1)
        a0 = b0 = 0.0
        for j in [*range(lo, min(hi, i - 1) + 1), *range(max(lo, i + 1), hi + 1)]:
            u = x[i] - x[j]
            w = c * math.exp(((-0.5 * u) * u) * r2)
            a0 += y[j] * w
            b0 += w
        if not b0 > reference.TINY:
            undefined += 1
            continue
        error = y[i] - a0 / b0
        total += error * error
    return total, undefined, scale
