"""The local-polynomial estimates checked independently of their implementation:
against a dense weighted least-squares solve in NumPy at each point, against the
analytic derivatives of the weighted local-constant ratio, by reproducing
polynomials, and by refitting without each held-out observation."""

import math
import shutil
import subprocess

import numpy as np
import pytest

from orvenna import _native

# At or below this condition number of the weighted design (scaled offsets) a
# point counts as well conditioned: the normal equations lose about cond^2 * eps.
WELL_CONDITIONED = 1e3
TOLERANCE = 1e-9


def separate_ties(x):
    """Equal neighbours moved apart by one ulp each, as the package does."""
    x = np.array(x, dtype=np.float64)
    for i in range(1, x.size):
        if x[i] <= x[i - 1]:
            x[i] = np.nextafter(x[i - 1], np.inf)
    return x


def mcycle():
    """The motorcycle data of MASS (times, accel), read through R when it is here."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        pytest.skip("R is not installed (Debian: r-cran-mass)")
    run = subprocess.run(
        [rscript, "-e", "write.csv(MASS::mcycle, stdout(), row.names = FALSE)"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if run.returncode != 0:
        pytest.skip("R has no MASS package (Debian: r-cran-mass)")
    rows = np.array([line.split(",") for line in run.stdout.split()[1:]], dtype=np.float64)
    return separate_ties(rows[:, 0]), rows[:, 1]


def synthetic(kind, rng):
    if kind == "uniform":
        x = np.sort(rng.uniform(0.0, 10.0, 400))
    elif kind == "near-ties":
        base = np.sort(rng.uniform(0.0, 10.0, 200))
        x = np.sort(np.concatenate([base, np.nextafter(base, np.inf)]))
    else:  # two clusters with a gap of 3 between them
        x = np.sort(np.concatenate([rng.uniform(0.0, 3.0, 150), rng.uniform(6.0, 10.0, 150)]))
    return x, np.sin(x) + 0.3 * rng.standard_normal(x.size)


def lstsq_estimates(x0, x, y, w, bw, degree, use_truncation, cutoff):
    """Orders 0..degree at x0 by numpy.linalg.lstsq on the weighted design in scaled
    offsets, with the condition number of that design; None where the window has no
    more than `degree` observations."""
    d = x - x0
    keep = np.abs(d) <= cutoff * bw if use_truncation else np.ones(x.size, dtype=bool)
    if keep.sum() <= degree:
        return None, math.inf
    u = d[keep] / bw
    root = np.sqrt((np.ones(x.size) if w is None else w)[keep] * np.exp(-0.5 * u * u))
    design = root[:, None] * np.vander(u, degree + 1, increasing=True)
    beta = np.linalg.lstsq(design, root * y[keep], rcond=None)[0]
    singular = np.linalg.svd(design, compute_uv=False)
    orders = np.arange(degree + 1)
    factorials = np.array([math.factorial(k) for k in orders])
    return factorials * beta / bw**orders, singular[0] / singular[-1]


def compare_with_lstsq(x, y, w, bw, use_truncation, cutoff, at):
    """The worst relative error of every degree and order over the well-conditioned
    points, each order's error relative to its value or to its scale
    order! * rms(y) / h^order, whichever is larger."""
    worst = 0.0
    for degree in (1, 2, 3, 4):
        got = _native.local_poly_eval(at, x, y, w, bw, degree, use_truncation, cutoff)
        orders = np.arange(degree + 1)
        scale = np.array([math.factorial(k) for k in orders]) * np.sqrt(np.mean(y * y)) / bw**orders
        checked = 0
        for row, x0 in zip(got, at, strict=True):
            want, cond = lstsq_estimates(x0, x, y, w, bw, degree, use_truncation, cutoff)
            if want is None:
                assert np.isnan(row).all(), (x0, degree, row)  # too few observations to fit
                continue
            if cond > WELL_CONDITIONED:
                continue
            checked += 1
            worst = max(worst, float((np.abs(row - want) / np.maximum(np.abs(want), scale)).max()))
        assert checked >= at.size // 3, (degree, checked)
    return worst


@pytest.mark.parametrize("kind", ["uniform", "near-ties", "gap"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("bw, use_truncation", [(0.3, True), (1.0, True), (0.3, False)])
def test_every_degree_and_order_agrees_with_a_weighted_least_squares_solve(
    kind, weighted, bw, use_truncation, rng
):
    x, y = synthetic(kind, rng)
    w = rng.uniform(0.2, 3.0, x.size) if weighted else None
    at = np.linspace(x[0] - bw, x[-1] + bw, 45)  # the ends and beyond them
    assert compare_with_lstsq(x, y, w, bw, use_truncation, 5.0, at) <= TOLERANCE


@pytest.mark.parametrize("bw", [1.0, 3.0])
def test_the_motorcycle_data_agrees_with_a_weighted_least_squares_solve(bw, rng):
    x, y = mcycle()
    at = np.linspace(x[0], x[-1], 60)
    assert compare_with_lstsq(x, y, None, bw, True, 5.0, at) <= TOLERANCE
    w = rng.uniform(0.2, 3.0, x.size)
    assert compare_with_lstsq(x, y, w, bw, True, 5.0, at) <= TOLERANCE


def weighted_local_constant(at, x, y, w, bw):
    """m, m', m'', m''' of sum w K y / sum w K, from the derivatives of both sums
    (d^j/dx^j of exp(-u^2/2) is (-1/h)^j He_j(u) exp(-u^2/2), u = (x - x_i)/h) and
    the Leibniz rule for m * B = A."""
    u = (at[:, None] - x[None, :]) / bw
    kernel = w * np.exp(-0.5 * u * u)
    hermite = [np.ones_like(u), u, u * u - 1.0, u**3 - 3.0 * u]
    a = [(kernel * he * y).sum(axis=1) * (-1.0 / bw) ** j for j, he in enumerate(hermite)]
    b = [(kernel * he).sum(axis=1) * (-1.0 / bw) ** j for j, he in enumerate(hermite)]
    m = []
    for j in range(4):
        lower = sum(math.comb(j, k) * m[k] * b[j - k] for k in range(j))
        m.append((a[j] - lower) / b[0])
    return np.column_stack(m)


def test_weighted_degree_zero_is_the_weighted_ratio_and_its_derivatives(rng):
    x, y = synthetic("uniform", rng)
    w = rng.uniform(0.0, 3.0, x.size)
    at = np.linspace(0.5, 9.5, 40)
    got = _native.local_poly_eval(at, x, y, w, 0.4, 0, False, 5.0)
    want = weighted_local_constant(at, x, y, w, 0.4)
    scale = np.sqrt(np.mean(y * y)) / 0.4 ** np.arange(4)
    assert (np.abs(got - want) / np.maximum(np.abs(want), scale)).max() <= TOLERANCE


@pytest.mark.parametrize("degree", [1, 2, 3, 4])
def test_the_fits_reproduce_polynomials_up_to_their_degree(degree, rng):
    # The equivalent kernel of order nu at x0 sums (x_i - x0)^q to nu! if q = nu
    # and to 0 otherwise, for every q <= p: a fit of y = (x - x0)^q recovers it.
    x, _ = synthetic("gap", rng)
    w = rng.uniform(0.2, 3.0, x.size)
    bw = 0.5
    for x0 in (0.1, 1.7, 2.9, 9.95):  # inside, near the gap's edge, at the end
        for q in range(degree + 1):
            y = (x - x0) ** q
            for order in range(degree + 1):
                got = _native.local_poly_point(x0, x, y, w, bw, degree, order, True, 5.0)
                want = math.factorial(order) if q == order else 0.0
                # In units of the coefficient's own scale h^(q - order).
                error = abs(got - want) * bw**order / math.factorial(order) / bw**q
                assert error <= TOLERANCE, (x0, q, order, got)


@pytest.mark.parametrize("degree", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("bw", [0.05, 0.4])
def test_leave_one_out_is_an_explicit_refit_without_the_point(degree, weighted, bw, rng):
    # The sums at x_i skip observation i in index order, exactly what a fit to
    # the data without it forms: the two agree bit for bit.
    x, y = synthetic("gap", rng)
    # Sparse enough at bw = 0.05 for singular systems, and an isolated point.
    x, y = np.append(x[::4], 20.0), np.append(y[::4], 1.0)
    w = rng.uniform(0.0, 3.0, x.size) if weighted else None
    held = np.arange(x.size, dtype=np.int64)
    total, weight, undefined, _ = _native.local_poly_leave_one_out(
        x, y, w, held, bw, degree, True, 5.0
    )
    want_total = want_weight = 0.0
    want_undefined = 0
    for i in held:
        rest = np.delete(np.arange(x.size), i)
        w_rest = None if w is None else w[rest]
        m = _native.local_poly_point(x[i], x[rest], y[rest], w_rest, bw, degree, 0, True, 5.0)
        if math.isnan(m):
            want_undefined += 1
            continue
        w_i = 1.0 if w is None else float(w[i])
        want_total += w_i * ((y[i] - m) * (y[i] - m))
        want_weight += w_i
    assert (total, weight, undefined) == (want_total, want_weight, want_undefined)
    if bw == 0.05:
        assert undefined > 0


def test_leave_one_out_agrees_with_a_least_squares_refit(rng):
    x, y = synthetic("uniform", rng)
    w = rng.uniform(0.2, 3.0, x.size)
    held = np.arange(0, x.size, 7, dtype=np.int64)
    for degree in (1, 2, 3):
        total, weight, undefined, _ = _native.local_poly_leave_one_out(
            x, y, w, held, 0.5, degree, True, 5.0
        )
        errors = []
        for i in held:
            rest = np.delete(np.arange(x.size), i)
            want, _ = lstsq_estimates(x[i], x[rest], y[rest], w[rest], 0.5, degree, True, 5.0)
            errors.append(y[i] - want[0])
        errors = np.array(errors)
        assert undefined == 0
        assert weight == pytest.approx(w[held].sum(), rel=1e-15)
        assert total == pytest.approx((w[held] * errors * errors).sum(), rel=TOLERANCE)
