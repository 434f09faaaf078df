"""orvenna.sizer: every class of both maps on a constructed signal, each row against the
weighted least-squares fits written out, weights, the picture and bad input."""

import math

import matplotlib
import numpy as np
import pytest

import orvenna
from orvenna import _exceedance

matplotlib.use("Agg")

SD = 0.05
BANDWIDTHS = [0.005, 0.02, 0.05]


@pytest.fixture(scope="module")
def signal():
    """A bump at 0.2, flat beyond 0.6, and no observations between 0.4 and 0.6."""
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.uniform(0.0, 0.4, 400), rng.uniform(0.6, 1.0, 400)])
    y = np.exp(-0.5 * ((x - 0.2) / 0.05) ** 2) + SD * rng.standard_normal(x.size)
    return x, y


@pytest.fixture(scope="module")
def found(signal):
    return orvenna.sizer(*signal, bandwidths=BANDWIDTHS, noise=SD)


def cell(found, kind, h, x):
    row = BANDWIDTHS.index(h)
    return int(getattr(found, kind)[row, np.argmin(np.abs(found.grid - x))])


@pytest.mark.parametrize(
    ("kind", "h", "x", "expected"),
    [
        ("slope", 0.02, 0.14, 1),  # rising to the bump
        ("slope", 0.02, 0.26, -1),  # falling from it
        ("slope", 0.02, 0.8, 0),  # flat
        ("slope", 0.005, 0.5, 2),  # no observations near
        ("curvature", 0.02, 0.2, -1),  # the bump's top
        ("curvature", 0.02, 0.1, 1),  # its foot
        ("curvature", 0.02, 0.8, 0),
        ("curvature", 0.005, 0.5, 2),
    ],
)
def test_every_class_where_the_signal_puts_it(found, kind, h, x, expected):
    assert cell(found, kind, h, x) == expected


def test_the_record(found, signal):
    assert found.slope.dtype == found.curvature.dtype == np.int8
    assert found.slope.shape == found.curvature.shape == found.ess.shape == (3, 401)
    assert set(np.unique(found.slope)) == set(np.unique(found.curvature)) == {-1, 0, 1, 2}
    assert found.noise == "given" and found.noise_sd == SD and found.level == 0.95
    assert np.all(found.slope_quantile > 1.96) and np.all(found.curvature_quantile > 1.96)
    np.testing.assert_array_equal(found.grid, np.linspace(signal[0].min(), signal[0].max(), 401))
    # Sparse exactly where the effective sample size is below 5.
    np.testing.assert_array_equal(found.slope == 2, found.ess < 5)
    defaults = orvenna.sizer(*signal)
    spacing = defaults.grid[1] - defaults.grid[0]
    np.testing.assert_allclose(
        defaults.bandwidths, np.geomspace(2 * spacing, defaults.grid[-1] - defaults.grid[0], 41)
    )
    assert defaults.noise == "global"
    assert defaults.noise_sd == pytest.approx(SD, rel=0.1)


def weighted_fit_rows(x, y, w, grid, h, degree, order, variance):
    """Estimate, standard error and neighbour correlation of each grid point, from the
    hat matrix of the weighted least-squares local polynomial fit."""
    rows = []
    for point in grid:
        kernel = w * np.exp(-0.5 * ((x - point) / h) ** 2)
        basis = np.vander((x - point) / h, degree + 1, increasing=True)
        hat = np.linalg.solve(basis.T @ (kernel[:, None] * basis), basis.T * kernel)
        rows.append(math.factorial(order) * hat[order] / h**order)
    weights = np.array(rows)
    se = np.sqrt((weights**2) @ variance)
    rho = np.einsum("ij,ij,j->i", weights[:-1], weights[1:], variance) / (se[:-1] * se[1:])
    return weights @ y, se, rho


@pytest.mark.parametrize(("kind", "degree", "order"), [("slope", 1, 1), ("curvature", 2, 2)])
def test_rows_are_the_weighted_least_squares_fits(rng, kind, degree, order):
    x = np.sort(rng.uniform(0.0, 1.0, 120))
    w = rng.uniform(0.5, 2.0, x.size)
    y = np.sin(5 * x) + 0.3 * rng.standard_normal(x.size) / np.sqrt(w)
    found = orvenna.sizer(x, y, bandwidths=[0.05, 0.3], grid=60, weights=w, noise=0.3)
    for row, h in enumerate(found.bandwidths):
        estimate, se, rho = weighted_fit_rows(x, y, w, found.grid, h, degree, order, 0.09 / w)
        quantile = _exceedance.chain(rho, np.ones(found.grid.size, bool)).quantile(0.95)
        # (The map truncates at 5 bandwidths, the fits written out do not.)
        assert getattr(found, f"{kind}_quantile")[row] == pytest.approx(quantile, abs=1e-5)
        z = estimate / se
        expected = np.where(z > quantile, 1, np.where(z < -quantile, -1, 0))
        assert getattr(found, kind)[row].tolist() == expected.tolist()


def test_a_weight_counts_as_repeated_observations(rng):
    x = rng.uniform(0.0, 1.0, 200)
    y = np.sin(6 * x) + 0.3 * rng.standard_normal(x.size)
    twice = orvenna.sizer(np.repeat(x, 2), np.repeat(y, 2), bandwidths=[0.02, 0.1], noise=0.3)
    # Precision weights: a weight of 2 is the mean of two observations of noise 0.3.
    weighted = orvenna.sizer(x, y, bandwidths=[0.02, 0.1], weights=np.full(x.size, 2.0), noise=0.3)
    # (Repeated x are spread by a few units in the last place: results agree to rounding.)
    np.testing.assert_array_equal(twice.slope, weighted.slope)
    np.testing.assert_allclose(twice.ess, weighted.ess, rtol=1e-12)
    np.testing.assert_allclose(twice.slope_quantile, weighted.slope_quantile, rtol=1e-9)


def test_missing_values_and_weights_are_dropped_together():
    rng = np.random.default_rng(4)
    x, y, w = rng.uniform(0, 1, 100), rng.standard_normal(100), rng.uniform(1, 2, 100)
    y_gap, w_gap = y.copy(), w.copy()
    y_gap[3], w_gap[7] = math.nan, math.nan
    keep = np.ones(100, bool)
    keep[[3, 7]] = False
    options = {"bandwidths": [0.1], "grid": 20}
    got = orvenna.sizer(x, y_gap, weights=w_gap, nan_policy="omit", **options)
    want = orvenna.sizer(x[keep], y[keep], weights=w[keep], **options)
    np.testing.assert_array_equal(got.ess, want.ess)
    assert got.noise_sd == want.noise_sd


def test_local_noise_is_reported_on_the_grid(signal):
    local = orvenna.sizer(*signal, bandwidths=[0.05], noise="local")
    assert local.noise == "local" and local.noise_sd.shape == local.grid.shape


def test_the_picture(found):
    import matplotlib.pyplot as plt

    for kind, labels in (
        ("slope", ["significantly increasing", "significantly decreasing"]),
        ("curvature", ["significantly convex", "significantly concave"]),
    ):
        ax = found.plot(kind=kind)
        assert ax.get_yscale() == "log"
        texts = [t.get_text() for t in ax.get_legend().get_texts()]
        assert texts[:2] == labels and len(texts) == 4
        assert ax.get_ylim() == pytest.approx((BANDWIDTHS[0], BANDWIDTHS[-1]))
        plt.close(ax.figure)
    with pytest.raises(ValueError, match="kind must be 'slope' or 'curvature'"):
        found.plot(kind="level")


X, Y = np.linspace(0.0, 1.0, 20), np.sin(np.linspace(0.0, 3.0, 20))


def test_dates_as_x_give_the_map_in_days_on_a_date_axis(signal):
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    x, y = signal
    start = np.datetime64("2020-01-01T00:00", "s")
    when = start + np.round(x * 1000 * 86_400).astype("timedelta64[s]")
    dated = orvenna.sizer(when, y, bandwidths=[20.0, 50.0], grid=101, noise=SD)
    plain = orvenna.sizer(x * 1000, y, bandwidths=[20.0, 50.0], grid=101, noise=SD)
    assert dated.dated and not plain.dated
    days = (start - np.datetime64("1970-01-01T00:00", "s")) / np.timedelta64(1, "D")
    assert dated.grid - days == pytest.approx(plain.grid, abs=1e-5)  # half a second
    assert (dated.slope == plain.slope).mean() > 0.99  # x rounded to seconds
    ax = dated.plot()
    left = mdates.num2date(ax.get_xlim()[0]).replace(tzinfo=None)
    assert abs((np.datetime64(left) - when.min()) / np.timedelta64(1, "D")) < 1.0
    assert ax.get_xlabel() == "date" and ax.get_ylabel() == "bandwidth h (days)"
    plt.close(ax.figure)


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"bandwidths": [0.1, 0.05]}, ValueError, "strictly increasing"),
        ({"bandwidths": [0.1, -1.0]}, ValueError, r"bandwidths\[1\] is -1.0"),
        ({"bandwidths": []}, ValueError, "at least one bandwidth"),
        ({"bandwidths": [[0.1]]}, ValueError, "one-dimensional"),
        ({"grid": 1}, ValueError, "at least 2 points"),
        ({"grid": [0.5, 0.2]}, ValueError, "strictly increasing"),
        ({"grid": 2.5}, ValueError, "one-dimensional array"),
        ({"level": 0.0}, ValueError, "level must be between 0 and 1"),
        ({"weights": np.ones(3)}, ValueError, "weights has 3 values but y has 20"),
        ({"weights": -np.ones(20)}, ValueError, r"weights\[0\] is -1.0"),
        ({"weights": np.r_[np.nan, np.ones(19)]}, ValueError, r"weights\[0\] is missing"),
        ({"weights": ["a"] * 20}, TypeError, "weights must hold real numbers"),
        ({"noise": "robust"}, ValueError, "noise must be one of"),
        ({"noise": 0.0}, ValueError, "positive and finite"),
        ({"nan_policy": "drop"}, ValueError, "nan_policy must be one of"),
    ],
)
def test_bad_input(options, error, message):
    with pytest.raises(error, match=message):
        orvenna.sizer(X, Y, **options)


def test_too_little_data():
    with pytest.raises(ValueError, match="at least two distinct x values and 3 observations"):
        orvenna.sizer([1.0, 1.0, 1.0], [0.0, 1.0, 2.0])
    with pytest.raises(ValueError, match="got 2 and 2"):
        orvenna.sizer([1.0, 2.0], [0.0, 1.0])
    with pytest.raises(ValueError, match=r"y\[1\] is missing"):
        orvenna.sizer([0.0, 1.0, 2.0], [0.0, math.nan, 2.0])
