"""The derivative formulas against the module's own lower orders.

The reference mirrors the native code operation for operation, so a formula
wrong in both would still match bit for bit. Here each of the orders 1 to 3
is checked against the central difference of the order below, all through
gauss_kde_all_eval without truncation (whose window would make the regression
jump); the other evaluators give the same bits, as their tests against the
reference show.

The central difference with step h is off by about h**2/6 times the
derivative two orders up, and every order of a Gaussian smoother scales by
about 1/bw, so its error relative to the derivative is about (h/bw)**2 times a
modest constant (at most about 10 on these signals). Rounding adds about
eps*bw/h, negligible here. A coefficient off by 0.1 % already shows an error
near 1e-3.
"""

import numpy as np
import pytest

import _orvenna

STEP = 1e-3  # the difference step, in bandwidths
TOLERANCE = 100 * STEP**2  # relative to the largest derivative among the points


def noisy_sine():
    rng = np.random.default_rng(1)
    x_obs = np.sort(rng.uniform(0.0, 10.0, 300))
    return x_obs, np.sin(x_obs) + 0.2 * rng.standard_normal(300), 0.5


def narrow_peaks():
    rng = np.random.default_rng(2)
    x_obs = np.sort(rng.uniform(0.0, 10.0, 400))
    return x_obs, sum(np.exp(-0.5 * ((x_obs - c) / 0.3) ** 2) for c in (2.0, 5.0, 8.0)), 0.2


def step():
    x_obs = np.linspace(-1.0, 1.0, 81)
    return x_obs, np.where(x_obs < 0.0, -3.0, 3.0), 0.1


def uneven_clusters():
    """Dense clusters, a sparse one and a lone observation: gaps of several bandwidths."""
    rng = np.random.default_rng(4)
    x_obs = np.sort(np.concatenate([rng.normal(-2.0, 0.1, 30), rng.normal(1.0, 0.5, 60), [4.0]]))
    return x_obs, x_obs**2 - 3.0 * x_obs, 0.4


SIGNALS = [noisy_sine, narrow_peaks, step, uneven_clusters]


@pytest.mark.parametrize("signal", SIGNALS, ids=lambda s: s.__name__)
@pytest.mark.parametrize("order", [1, 2, 3])
def test_each_order_is_the_derivative_of_the_order_below(signal, order):
    x_obs, y_obs, bw = signal()
    x = np.linspace(x_obs[0], x_obs[-1], 41)
    h = STEP * bw

    def rows(at):
        return _orvenna.gauss_kde_all_eval(at, x_obs, y_obs, bw, False)

    below_right, exact, below_left = rows(x + h), rows(x)[:, order], rows(x - h)
    difference = (below_right[:, order - 1] - below_left[:, order - 1]) / (2 * h)
    np.testing.assert_allclose(difference, exact, rtol=0, atol=TOLERANCE * np.max(np.abs(exact)))
