"""Pure-Python reference model of the native module ``_orvenna``.

Every function here mirrors one native function operation for operation, so
that the native results can be compared with these bit for bit.  Python floats
are IEEE-754 doubles and ``math.exp`` calls the platform's libm ``exp``, so
plain Python arithmetic reproduces the native arithmetic exactly, provided
that

* every expression keeps the exact grouping of the native code (the explicit
  parentheses below are deliberate; do not "simplify" them),
* sums start at +0.0 and run in ascending index order,
* every division goes through :func:`div`, because Python raises
  ``ZeroDivisionError`` where IEEE gives an infinity or a NaN.

Inputs may be lists, tuples or NumPy arrays; elements are converted with
``float()`` so NumPy scalars never take part in the arithmetic.
"""

import math
import struct

__all__ = [
    "SQRT_2PI",
    "TINY",
    "NAN",
    "div",
    "bits",
    "same_bits",
    "accumulate_moments",
    "regression_derivative",
    "all_derivatives",
    "is_strictly_increasing",
    "find_window",
    "eval_point",
    "gauss_kde_eval",
    "gauss_kde_all_eval",
    "kde_deriv_scalar",
    "find_level_crossings",
    "find_roots_on_grid",
    "find_extrema_from_grid",
    "MSG_NONFINITE_BISECTION",
    "MSG_NO_SIGN_CHANGE",
    "MSG_NONFINITE_CURVATURE",
]

# sqrt(2*pi) correctly rounded.  Computing math.sqrt(2 * math.pi) gives
# 2.5066282746310002, one ulp lower, which would change the scale of B0.
SQRT_2PI = 2.5066282746310007

# Smallest positive normal double: a kernel sum at or below it is degenerate.
TINY = 2.2250738585072014e-308

# The NaN returned for undefined points: the default quiet NaN, bit pattern
# 0x7FF8000000000000.  NaNs produced by arithmetic instead carry whatever the
# hardware makes of them (on x86 the "indefinite" NaN 0xFFF8000000000000).
NAN = float("nan")

_INF = float("inf")

MSG_NONFINITE_BISECTION = "KDE derivative returned non-finite values during bisection."
MSG_NO_SIGN_CHANGE = "Bisection requires a sign-changing interval."
MSG_NONFINITE_CURVATURE = "Second KDE derivative non-finite at root positions."


# ---------------------------------------------------------------------------
# IEEE helpers
# ---------------------------------------------------------------------------


def div(a, b):
    """IEEE-754 quotient a/b, also when b is a zero of either sign.

    For a zero divisor the quotient is computed as a * (+-inf), with the
    infinity carrying the sign of b.  That product yields exactly what the
    hardware division would: +-inf with the sign rule for a non-zero a
    (1/-0.0 = -inf), the invalid-operation NaN for a zero a (0/0), and the
    NaN operand itself for a NaN a.  Using the hardware for the NaN cases,
    rather than returning float('nan'), keeps NaN bit patterns identical to
    those of native code on the same machine.
    """
    a = float(a)
    b = float(b)
    if b == 0.0:
        return a * math.copysign(_INF, b)
    # Python's float division raises only for a zero divisor; overflow and
    # underflow already follow IEEE (1e308/1e-308 == inf).
    return a / b


def bits(v):
    """The uint64 bit pattern of the double v."""
    return struct.unpack("<Q", struct.pack("<d", float(v)))[0]


def _is_sequence(v):
    if isinstance(v, (str, bytes)):
        return False
    try:
        len(v)
    except TypeError:
        return False
    return True


def same_bits(a, b, any_nan=False):
    """True when a and b are bitwise identical doubles.

    a and b may be floats or (nested) sequences of floats, including NumPy
    arrays and dicts of such (compared key by key, in order).  Signed zeros
    are distinguished, and by default so are NaN bit patterns; with
    any_nan=True any two NaNs count as equal, for callers that care only that
    both sides are NaN.
    """
    if isinstance(a, dict) or isinstance(b, dict):
        if not (isinstance(a, dict) and isinstance(b, dict)):
            return False
        if list(a.keys()) != list(b.keys()):
            return False
        return all(same_bits(a[k], b[k], any_nan) for k in a)
    seq_a = _is_sequence(a)
    seq_b = _is_sequence(b)
    if seq_a or seq_b:
        if not (seq_a and seq_b) or len(a) != len(b):
            return False
        return all(same_bits(x, y, any_nan) for x, y in zip(a, b, strict=True))
    fa = float(a)
    fb = float(b)
    if any_nan and math.isnan(fa) and math.isnan(fb):
        return True
    return bits(fa) == bits(fb)


def _floats(seq, count=None):
    """The first `count` elements of seq (all when None) as Python floats."""
    if count is None:
        return [float(v) for v in seq]
    return [float(seq[i]) for i in range(count)]


def _isfinite(v):
    return math.isfinite(v)


# ---------------------------------------------------------------------------
# Kernel moments and regression derivatives
# ---------------------------------------------------------------------------


def accumulate_moments(x_obs, y_obs, lo, hi, x, bw):
    """The eight kernel sums (A0, B0, A1, B1, A2, B2, A3, B3) over [lo, hi].

    The range is inclusive; hi < lo is empty and yields eight +0.0 without
    any exp evaluation.  Indices are trusted, as in the native code.
    """
    x = float(x)
    h = float(bw)

    # The reciprocals are formed once and then multiplied, never divided per
    # observation: replacing a multiplication by r2 with a division by h2
    # changes the last bits.
    h2 = h * h
    h4 = h2 * h2
    h6 = h4 * h2
    r2 = div(1.0, h2)
    r4 = div(1.0, h4)
    r6 = div(1.0, h6)
    c = div(1.0, h * SQRT_2PI)

    a0 = b0 = a1 = b1 = a2 = b2 = a3 = b3 = 0.0
    for i in range(lo, hi + 1):
        xi = float(x_obs[i])
        yv = float(y_obs[i])
        u = x - xi
        # (-0.5*u)*u*r2 is <= 0 or NaN, so exp never overflows;
        # math.exp(nan) returns nan without raising.
        k0 = c * math.exp(((-0.5 * u) * u) * r2)
        k1 = ((-u) * r2) * k0
        uu = u * u  # shared by K2 and K3
        k2 = (r4 * uu - r2) * k0
        k3 = ((((3.0 * h2) - uu) * u) * r6) * k0
        # Each product y*K is rounded before it is added.
        a0 += yv * k0
        b0 += k0
        a1 += yv * k1
        b1 += k1
        a2 += yv * k2
        b2 += k2
        a3 += yv * k3
        b3 += k3
    return (a0, b0, a1, b1, a2, b2, a3, b3)


def _order0(a0, b0):
    return div(a0, b0)


def _order1(a0, b0, a1, b1, b0_2):
    return div(b0 * a1 - b1 * a0, b0_2)


def _order2(a0, b0, a1, b1, a2, b2, b0_2, b0_3):
    return ((div(a2, b0) - div(b2 * a0, b0_2)) - div((a1 + a1) * b1, b0_2)) + div(
        ((a0 + a0) * b1) * b1, b0_3
    )


def _order3(a0, b0, a1, b1, a2, b2, a3, b3, b0_2, b0_3, b0_4, six_b1):
    p = (a1 * 3.0) * (div((b1 + b1) * b1, b0_3) - div(b2, b0_2)) + (
        div(a3, b0) - div((a2 * 3.0) * b1, b0_2)
    )
    q = (div(-b3, b0_2) + div(b2 * six_b1, b0_3)) - div(((six_b1 * b1) * b1), b0_4)
    return p + q * a0


def regression_derivative(deriv_order, m):
    """Regression value (order 0) or derivative of order 1, 2 or 3.

    Orders are tested as 0, then 1, then 2; anything else (negative, above
    3) is the third derivative.  B0 is not tested here: callers return NaN
    for B0 <= TINY before calling.  Only the powers of B0 that the chosen
    order needs are formed; forming the others would not change the result.
    """
    a0, b0, a1, b1, a2, b2, a3, b3 = (float(v) for v in m)
    if deriv_order == 0:
        return _order0(a0, b0)
    b0_2 = b0 * b0
    if deriv_order == 1:
        return _order1(a0, b0, a1, b1, b0_2)
    b0_3 = b0 * b0_2
    if deriv_order == 2:
        return _order2(a0, b0, a1, b1, a2, b2, b0_2, b0_3)
    b0_4 = b0 * b0_3
    return _order3(a0, b0, a1, b1, a2, b2, a3, b3, b0_2, b0_3, b0_4, 6.0 * b1)


def all_derivatives(m):
    """(m, m', m'', m''') from one set of moments.

    The powers of B0 and 6*B1 are shared, which is exactly what
    regression_derivative computes for each order separately, so each entry
    equals regression_derivative(k, m) bit for bit.
    """
    a0, b0, a1, b1, a2, b2, a3, b3 = (float(v) for v in m)
    b0_2 = b0 * b0
    b0_3 = b0 * b0_2
    b0_4 = b0 * b0_3
    six_b1 = 6.0 * b1
    return (
        _order0(a0, b0),
        _order1(a0, b0, a1, b1, b0_2),
        _order2(a0, b0, a1, b1, a2, b2, b0_2, b0_3),
        _order3(a0, b0, a1, b1, a2, b2, a3, b3, b0_2, b0_3, b0_4, six_b1),
    )


# ---------------------------------------------------------------------------
# Truncation window and point evaluator
# ---------------------------------------------------------------------------


def is_strictly_increasing(x_obs):
    """False at the first neighbour pair that is not prev < next, else True.

    A NaN anywhere makes it false (a lone NaN too): binary searches over an
    array holding a NaN land anywhere, even when the numbers are sorted.
    """
    xs = _floats(x_obs)
    if len(xs) == 1:
        return not math.isnan(xs[0])
    for i in range(1, len(xs)):
        if not xs[i - 1] < xs[i]:
            return False
    return True


def _lower_bound(xs, lower):
    # First index whose value is not below `lower` on sorted data.  The probe
    # sequence is kept exactly, since on unsorted or NaN data it alone
    # decides the result.
    first = 0
    count = len(xs)
    while count > 0:
        step = count // 2
        mid = first + step
        if xs[mid] < lower:
            first = mid + 1
            count = count - step - 1
        else:
            count = step
    return first


def _upper_bound(xs, upper):
    # First index whose value is above `upper` on sorted data.  Note the
    # asymmetry with _lower_bound: a NaN comparison is false, which here
    # moves `first` to the right.
    first = 0
    count = len(xs)
    while count > 0:
        step = count // 2
        mid = first + step
        if upper < xs[mid]:
            count = step
        else:
            first = mid + 1
            count = count - step - 1
    return first


def find_window(x_obs, center, half_width):
    """Inclusive window (lo, hi) of observations within half_width of center.

    Two independent binary searches over the whole array; the second does
    not start from the result of the first.  Bounds are inclusive on sorted
    data.  An empty window has hi < lo.
    """
    xs = _floats(x_obs)
    center = float(center)
    half_width = float(half_width)
    lower = center - half_width
    upper = center + half_width
    lo = _lower_bound(xs, lower)
    hi = _upper_bound(xs, upper) - 1
    return (lo, hi)


# Calls of eval_point so far.  The searches evaluate through it alone, so the
# difference across a search call is the number of point evaluations that the
# native search makes too (the benchmark divides its time by that).
point_evaluations = 0


def eval_point(x, x_obs, y_obs, bw, deriv_order, use_truncation, cutoff):
    """Regression value or derivative at one point; NaN when undefined.

    The window is applied whenever use_truncation is true, without any test
    that x_obs is sorted (unlike the grid evaluators).  Only len(x_obs)
    values of y_obs are read.
    """
    global point_evaluations
    point_evaluations += 1
    xs = _floats(x_obs)
    n = len(xs)
    ys = _floats(y_obs, n)
    x = float(x)
    bw = float(bw)
    cutoff = float(cutoff)

    lo, hi = 0, n - 1
    if use_truncation:
        lo, hi = find_window(xs, x, cutoff * bw)
        if hi < lo:
            return NAN
    m = accumulate_moments(xs, ys, lo, hi, x, bw)
    # A NaN B0 fails this comparison on purpose: it goes on and the formulas
    # produce NaN by themselves (with the hardware's NaN bit pattern).
    if m[1] <= TINY:
        return NAN
    return regression_derivative(deriv_order, m)


def kde_deriv_scalar(xi, x_obs, y_obs, bw, deriv_order, use_truncation, cutoff):
    """Python-facing point evaluator: eval_point at xi."""
    return eval_point(xi, x_obs, y_obs, bw, deriv_order, use_truncation, cutoff)


# ---------------------------------------------------------------------------
# Grid evaluators
# ---------------------------------------------------------------------------


def _grid_moments(x, x_obs, y_obs, bw, use_truncation, cutoff):
    """Yield the moments for every grid point, or None when it is undefined.

    Unlike eval_point, the window is used only when x_obs is strictly
    increasing; otherwise every point sums over all observations, silently.
    """
    xs = _floats(x_obs)
    n_obs = len(xs)
    ys = _floats(y_obs, n_obs)
    grid = _floats(x)
    bw = float(bw)
    cutoff = float(cutoff)
    truncate = bool(use_truncation) and is_strictly_increasing(xs)
    for xv in grid:
        lo, hi = 0, n_obs - 1
        if truncate:
            lo, hi = find_window(xs, xv, cutoff * bw)
            if hi < lo:
                yield None
                continue
        m = accumulate_moments(xs, ys, lo, hi, xv, bw)
        if m[1] <= TINY:
            yield None
            continue
        yield m


def gauss_kde_eval(x, x_obs, y_obs, bw, deriv_order, use_truncation=True, cutoff=5.0):
    """One value per point of x: regression or its derivative of deriv_order."""
    return [
        NAN if m is None else regression_derivative(deriv_order, m)
        for m in _grid_moments(x, x_obs, y_obs, bw, use_truncation, cutoff)
    ]


def gauss_kde_all_eval(x, x_obs, y_obs, bw, use_truncation=True, cutoff=5.0):
    """One 4-tuple (m, m', m'', m''') per point of x; four NaN when undefined."""
    return [
        (NAN, NAN, NAN, NAN) if m is None else all_derivatives(m)
        for m in _grid_moments(x, x_obs, y_obs, bw, use_truncation, cutoff)
    ]


# ---------------------------------------------------------------------------
# Level-crossing root finder
# ---------------------------------------------------------------------------


def _within_tol_of_any(held, new, tol):
    # Scanned in insertion order; a NaN distance is never within tol, so NaN
    # and infinite roots never block each other.
    for r in held:
        if abs(r - new) <= tol:
            return True
    return False


def _append_unless_near(held, new, tol):
    if not _within_tol_of_any(held, new, tol):
        held.append(new)


def _sort_key(v):
    # The native code sorts stably, ascending by operator< with NaN after
    # every number, as this key does with Python's stable sort: roots that
    # compare equal (a -0.0 and a +0.0, NaNs of different payloads) keep the
    # order in which they were found.
    if math.isnan(v):
        return (1, 0.0)
    return (0, v)


def _bisect(lo, hi, f_lo, f, tol, max_iter):
    # The initial root is the midpoint written as (hi + lo)*0.5, i.e. the
    # pair's second end first; it is the answer when max_iter <= 0.
    root = (hi + lo) * 0.5
    steps = 0
    while steps < max_iter:
        mid = (lo + hi) * 0.5
        f_mid = f(mid)
        if not _isfinite(f_mid):
            raise RuntimeError(MSG_NONFINITE_BISECTION)
        root = mid
        if abs(f_mid) <= tol:
            break
        # Width test on the bracket whose midpoint was just evaluated, i.e.
        # before halving; the answer is that midpoint, not the next one.
        if abs(hi - lo) <= tol:
            break
        if f_mid * f_lo <= 0.0:
            hi = mid
        else:
            lo = mid
            f_lo = f_mid
        steps += 1
    return root


def find_level_crossings(x, y_grid, x_obs, y_obs, bw, yi, tol, cutoff, max_iter, use_truncation):
    """Abscissae where the regression's first derivative crosses level yi.

    Grid hits first (no evaluation), then bisection on sign-changing
    neighbour pairs, each new root dropped when within tol of a held one,
    finally sorted.  Raises RuntimeError with the native messages.
    """
    grid = _floats(x)
    n_grid = len(grid)
    samples = _floats(y_grid, n_grid)
    xs = _floats(x_obs)
    ys = _floats(y_obs, len(xs))
    bw = float(bw)
    yi = float(yi)
    tol = float(tol)
    cutoff = float(cutoff)

    def f(t):
        # Finiteness is judged on the difference from the level, as the
        # native code does, not on the raw derivative.
        return eval_point(t, xs, ys, bw, 1, use_truncation, cutoff) - yi

    roots = []

    # Grid hits; a NaN sample never qualifies.
    for i in range(n_grid):
        if abs(samples[i] - yi) <= tol:
            _append_unless_near(roots, grid[i], tol)

    # Brackets.
    for i in range(n_grid - 1):
        d0 = samples[i] - yi
        d1 = samples[i + 1] - yi
        # A NaN difference, or a product that underflows to zero, skips the
        # pair just like a non-negative product does.
        if d1 == 0.0 or d0 == 0.0 or not (d0 * d1 < 0.0):
            continue
        a = grid[i]
        b = grid[i + 1]
        f_lo = f(a)
        f_hi = f(b)
        if not _isfinite(f_lo) or not _isfinite(f_hi):
            raise RuntimeError(MSG_NONFINITE_BISECTION)
        if abs(f_lo) <= tol:
            root = a
        elif abs(f_hi) <= tol:
            root = b
        elif f_hi * f_lo > 0.0:
            raise RuntimeError(MSG_NO_SIGN_CHANGE)
        else:
            root = _bisect(a, b, f_lo, f, tol, max_iter)
        # Merged only after all evaluations for the pair, so a duplicate
        # pair still costs (and may fail on) its evaluations.
        _append_unless_near(roots, root, tol)

    return sorted(roots, key=_sort_key)


def find_roots_on_grid(x, y_grid, x_obs, y_obs, bw, yi, tol, max_iter, use_truncation, cutoff):
    """Python-facing root finder; note max_iter comes before use_truncation
    and cutoff here, unlike find_level_crossings."""
    return find_level_crossings(
        x, y_grid, x_obs, y_obs, bw, yi, tol, cutoff, max_iter, use_truncation
    )


# ---------------------------------------------------------------------------
# Extremum classifier
# ---------------------------------------------------------------------------


def find_extrema_from_grid(x, d1_grid, x_obs, y_obs, bw, tol, max_iter, use_truncation, cutoff):
    """Stationary points split by curvature into a dict of three lists.

    Keys are inserted as "local_min", "local_max", "plateau"; an empty
    category holds [nan] (a fresh list each).  Raises RuntimeError at the
    first root, in ascending order, whose second derivative is not finite.
    """
    xs = _floats(x_obs)
    ys = _floats(y_obs, len(xs))
    bw = float(bw)
    tol = float(tol)
    cutoff = float(cutoff)

    roots = find_level_crossings(x, d1_grid, xs, ys, bw, 0.0, tol, cutoff, max_iter, use_truncation)

    maxima, minima, plateaus = [], [], []
    for t in roots:
        s = eval_point(t, xs, ys, bw, 2, use_truncation, cutoff)
        if not _isfinite(s):
            raise RuntimeError(MSG_NONFINITE_CURVATURE)
        # Both tests strict and the maximum test first: with a negative tol
        # the bands overlap and there are no plateaus.
        if s < -tol:
            maxima.append(t)
        elif s > tol:
            minima.append(t)
        else:
            plateaus.append(t)

    def or_nan(values):
        return list(values) if values else [NAN]

    return {
        "local_min": or_nan(minima),
        "local_max": or_nan(maxima),
        "plateau": or_nan(plateaus),
    }
