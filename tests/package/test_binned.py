"""The binned path: linear binning, the binned kernel sums and estimates, and their bounds
against the exact values (_orvenna for Nadaraya-Watson, dense NumPy references otherwise)."""

import math

import numpy as np
import pytest

import _orvenna
from orvenna import _binned, _native
from support import binned_slack, dense


def uniform(rng, n):
    return np.sort(rng.uniform(0.0, 10.0, n))


DESIGNS = {
    "uniform": lambda rng, n: (uniform(rng, n), rng.standard_normal(n)),
    "clustered": lambda rng, n: (
        np.sort(np.concatenate([rng.normal(2.0, 0.3, n // 2), rng.normal(7.0, 1.0, n - n // 2)])),
        rng.standard_normal(n),
    ),
    "gaps": lambda rng, n: (
        (lambda x: x[(x < 3.0) | (x > 4.5)])(uniform(rng, n)),
        rng.standard_normal(n),
    ),
    "ends": lambda rng, n: (np.sort(10.0 * rng.beta(0.5, 0.5, n)), rng.standard_normal(n)),
    "heavy-tailed y": lambda rng, n: (uniform(rng, n), rng.standard_t(1.5, n)),
}


def design(name, rng, n):
    x, noise = DESIGNS[name](rng, n)
    noise = noise[: x.size]
    return x, np.sin(x) + 0.5 * np.cos(3.0 * x) + 0.3 * noise


def check_bounds(binned, exact, bound, inside):
    """The bound holds wherever the exact value is defined, is finite inside the data, and
    is not vacuous: its median over the errors seen stays within 30 of them."""
    defined = np.isfinite(exact)
    assert np.array_equal(np.isnan(binned) & np.isfinite(bound), ~defined & np.isfinite(bound))
    error = np.abs(binned - exact)[defined & np.isfinite(bound)]
    held = bound[defined & np.isfinite(bound)]
    assert np.all(error <= held), np.max(error / held)
    assert np.all(np.isfinite(bound[inside]))
    seen = error > 0.0
    assert np.median(held[seen] / error[seen]) < 30.0


@pytest.mark.parametrize("truncate", [True, False])
@pytest.mark.parametrize("per_bandwidth", [16, 256])
@pytest.mark.parametrize("name", sorted(DESIGNS))
def test_nadaraya_watson_bound_holds_against_the_native_module(rng, name, per_bandwidth, truncate):
    x, y = design(name, rng, 1500)
    bw = 0.25
    at = np.linspace(x[0] - 0.5, x[-1] + 0.5, 120)
    estimate = _binned.binned_estimate(
        _binned.nadaraya_watson_estimator(), at, x, y, None, bw, truncate, 5.0, bw / per_bandwidth
    )
    exact = np.asarray(_orvenna.gauss_kde_all_eval(at, x, y, bw, truncate, 5.0))
    inside = (at > x[0] + bw) & (at < x[-1] - bw)
    check_bounds(estimate.values, exact, estimate.error_bound, inside)


def test_weighted_nadaraya_watson_bound_holds_against_a_dense_reference(rng):
    x, y = design("clustered", rng, 1200)
    w = rng.uniform(0.2, 3.0, x.size)
    bw = 0.3
    at = np.linspace(0.0, 10.0, 80)
    estimate = _binned.binned_estimate(
        _binned.nadaraya_watson_estimator(), at, x, y, w, bw, True, 5.0, bw / 64
    )
    exact = dense.nadaraya_watson(at, x, y, w, bw)
    check_bounds(estimate.values, exact, estimate.error_bound, (at > 1.0) & (at < 9.0))


@pytest.mark.parametrize("degree", [1, 2, 3, 4, "auto"])
@pytest.mark.parametrize("name", ["uniform", "gaps", "heavy-tailed y"])
def test_local_polynomial_bound_holds_against_a_dense_reference(rng, name, degree):
    x, y = design(name, rng, 800)
    w = rng.uniform(0.5, 2.0, x.size)
    bw = 0.4
    at = np.linspace(x[0] + 0.2, x[-1] - 0.2, 50)
    estimate = _binned.binned_estimate(
        _binned.local_polynomial_estimator(degree), at, x, y, w, bw, True, 5.0, bw / 128
    )
    if degree == "auto":
        exact = dense.auto_local_polynomial(at, x, y, w, bw)
    else:
        exact = dense.local_polynomial(at, x, y, w, bw, degree)
    inside = ((at > x[0] + bw) & (at < x[-1] - bw))[:, None] & np.isfinite(exact)
    check_bounds(estimate.values, exact, estimate.error_bound, inside)


def test_kernel_sums_keep_the_exact_windows_bounds(rng):
    # Observations exactly at x - cutoff * h and x + cutoff * h belong to the window.
    bw, cutoff = 0.25, 5.0
    at = np.array([2.0, 5.0, 5.5])
    edges = np.concatenate([at - cutoff * bw, at + cutoff * bw])
    x = np.sort(np.concatenate([uniform(rng, 600), edges, np.nextafter(edges, 20.0)]))
    channels = np.vstack([np.ones(x.size), np.cos(x)])
    sums = _binned.binned_kernel_sums(
        at, x, _binned.Channels(channels[1], None, 0.0), bw, 3, True, cutoff, bw / 64
    )
    exact = dense.kernel_sums(at, x, channels, bw, 3, True, cutoff)
    assert np.all(np.abs(exact - sums.value - sums.correction) <= sums.slack)
    window = dense.window_mask(at, x, bw, True, cutoff).sum(axis=1)
    assert np.array_equal(sums.window, window)


@pytest.mark.parametrize("cutoff", [1.0, 5.0])
@pytest.mark.parametrize("per_bandwidth", [4, 16])
def test_window_edge_parts_err_within_their_interpolation_bound(rng, cutoff, per_bandwidth):
    # Every observation lies in the parts of the two intervals holding the point's window
    # edges: the binned sums' whole error is the parts' linear interpolation, which their
    # own slack term must bound, and not vacuously.
    bw = 0.25
    spacing = bw / per_bandwidth
    at = np.array([5.01])
    lower, upper = at[0] - cutoff * bw, at[0] + cutoff * bw
    lower_end = (np.floor(lower / spacing) + 1.0) * spacing
    upper_start = np.floor(upper / spacing) * spacing
    x = np.sort(
        np.concatenate([rng.uniform(lower, lower_end, 300), rng.uniform(upper_start, upper, 300)])
    )
    y = np.cos(3.0 * x)
    sums = _binned.point_sums(at, x, _binned.Channels(y, None, 0.0), bw, 3, True, cutoff, spacing)
    exact = dense.kernel_sums(at, x, np.vstack([np.ones(x.size), y]), bw, 3, True, cutoff)
    factor = _binned.part_factors(sums.grid.spacing, bw, 3, cutoff * bw)
    bound = factor[None, :, None] * sums.part_magnitude[:, None, :]
    ratio = np.abs(exact - sums.value) / bound
    assert ratio.max() <= 1.0 and ratio.max() > 1.0 / 30.0


def test_points_far_from_the_data_are_undefined_as_in_the_exact_path(rng):
    x, y = design("uniform", rng, 300)
    at = np.array([-50.0, -1.0, 5.0, 11.0, 60.0])
    estimate = _binned.binned_estimate(
        _binned.nadaraya_watson_estimator(), at, x, y, None, 0.1, True, 5.0, 0.1 / 64
    )
    exact = np.asarray(_orvenna.gauss_kde_all_eval(at, x, y, 0.1, True, 5.0))
    assert np.array_equal(np.isnan(estimate.values), np.isnan(exact))
    assert np.all(estimate.error_bound[np.isnan(exact)] == 0.0)


def test_repeated_estimates_reuse_kernel_spectra_without_changing_a_bit(rng):
    # The second call takes every kernel's spectrum from the first's; a table's spectrum must
    # never serve another table, even after the cache has turned over.
    x, y = design("uniform", rng, 400)
    at = np.linspace(1.0, 9.0, 50)
    estimator = _binned.nadaraya_watson_estimator()

    def estimate(bw):
        return _binned.binned_estimate(estimator, at, x, y, None, bw, True, 5.0, bw / 64)

    first = estimate(0.3)
    for bw in (0.2, 0.25, 0.35, 0.4, 0.3):
        again = estimate(bw)
    assert np.array_equal(first.values, again.values, equal_nan=True)
    assert np.array_equal(first.error_bound, again.error_bound)
    table = _binned.spaced_table(3, 0, 40, 0.01)
    masses = rng.standard_normal((2, 300))
    fresh = _binned.correlate(masses, table.copy())
    for _ in range(2):
        kept = _binned.correlate(masses, table)
        assert np.array_equal(kept.out, fresh.out) and np.array_equal(kept.error, fresh.error)


# The native binning ------------------------------------------------------------------------


@pytest.mark.parametrize("weighted", [False, True])
def test_binning_keeps_every_weight_and_places_observations_exactly(weighted):
    spacing = 2.0**-3
    x = np.array([0.0, 0.125, 0.2, 0.3125, 0.9999])  # two on nodes, three inside intervals
    w = np.array([1.0, 0.5, 2.0, 0.25, 3.0]) if weighted else None
    y = np.arange(1.0, 6.0) + 0.5
    bins, counts = _native.bin_linear(x, y, w, 0.5, spacing, 0, 8)
    ones = np.ones(x.size) if w is None else w
    channels = np.vstack([ones, (y - 0.5) * ones])
    left, right, second, third, magnitude = (bins[:, k] for k in range(5))
    assert np.array_equal(counts, [1, 2, 1, 0, 0, 0, 0, 1])
    assert np.allclose((left + right).sum(axis=1), channels.sum(axis=1), rtol=0, atol=1e-14)
    # 0.2 lies 0.6 of the way along [0.125, 0.25), 0.3125 half way along [0.25, 0.375).
    assert np.array_equal(right[:, 1], channels[:, 2] * 0.6000000000000001)
    assert np.array_equal(left[:, 2], channels[:, 3] * 0.5)
    assert np.array_equal(second[:, 2], channels[:, 3] * 0.25) and np.all(third[:, 2] == 0.0)
    assert np.array_equal(magnitude.sum(axis=1), np.abs(channels).sum(axis=1))


def test_binning_of_unsorted_observations_matches_sorted():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 1.0, 500)
    y = rng.standard_normal(500)
    order = np.argsort(x)
    shuffled, _ = _native.bin_linear(x, y, None, 0.0, 2.0**-4, 0, 16)
    ascending, counts = _native.bin_linear(x[order], y[order], None, 0.0, 2.0**-4, 0, 16)
    assert np.allclose(shuffled, ascending, rtol=1e-13, atol=1e-13) and counts.sum() == 500


def test_binning_propagates_channel_nan_into_its_interval_only():
    x = np.array([0.1, 0.6])
    bins, _ = _native.bin_linear(x, np.array([np.nan, 1.0]), None, 0.0, 0.5, 0, 2)
    assert np.isnan(bins[1, :, 0]).all() and not np.isnan(bins[:, :, 1]).any()


@pytest.mark.parametrize(
    "x, spacing, first, intervals, message",
    [
        ([0.1, np.nan], 0.5, 0, 2, r"x_obs\[1\] = nan is not finite"),
        ([0.1, np.inf], 0.5, 0, 2, r"x_obs\[1\] = inf is not finite"),
        ([0.1, 1.0], 0.5, 0, 2, r"x_obs\[1\] = 1.000000 lies outside the grid"),
        ([-0.1], 0.5, 0, 2, r"x_obs\[0\] = -0.100000 lies outside the grid"),
        ([0.1], 0.3, 0, 2, "power of two"),
        ([0.1], 0.5, 0, 0, "at least one interval"),
        ([0.1], 0.5, 2**53, 2, "2\\*\\*53"),
    ],
)
def test_binning_refuses_what_it_cannot_place(x, spacing, first, intervals, message):
    x = np.asarray(x, dtype=np.float64)
    with pytest.raises(ValueError, match=message):
        _native.bin_linear(x, np.ones(x.size), None, 0.0, spacing, first, intervals)


def test_binning_refuses_mismatched_channels():
    with pytest.raises(ValueError, match="y_obs must have one value per observation"):
        _native.bin_linear(np.zeros(3), np.ones(4), None, 0.0, 0.5, 0, 2)
    with pytest.raises(ValueError, match="weights must have one value per observation"):
        _native.bin_linear(np.zeros(3), np.ones(3), np.ones(2), 0.0, 0.5, -1, 2)


def point_sums_arguments(rng):
    x = uniform(rng, 200)
    bw, spacing = 0.5, 2.0**-4
    at = np.array([5.0])
    grid = _binned.covering_grid(x[0], x[-1], spacing, bw)
    bins, _, parts, bounds = _native.bin_with_edges(
        x, x, None, 0.0, spacing, grid.first, grid.intervals, at, bw, True, 5.0
    )
    half = int(np.floor(5.0 * bw / spacing))
    table = _binned.kernel_table(1, 0, np.arange(-half - 8, half + 9) * spacing / bw).T
    at_nodes = np.zeros((2, 2, grid.intervals + 1))
    return dict(
        at=at,
        bw=bw,
        use_truncation=True,
        cutoff=5.0,
        spacing=spacing,
        first=grid.first,
        bins=bins,
        at_nodes=at_nodes,
        kernel=table,
        half_width=half,
        parts=parts,
        bounds=bounds,
    )


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(at=np.array([1e6])), r"at\[0\] lies outside the grid"),
        (dict(half_width=3), "half_width must be floor"),
        (dict(kernel=np.zeros((5, 2))), "kernel must reach"),
        (dict(kernel=np.zeros((5, 3))), "odd number of rows of every power"),
        (dict(at_nodes=np.zeros((2, 2, 5))), "at_nodes must hold"),
        (dict(parts=np.zeros((2, 2, 2, 3))), "parts and bounds must be"),
        (dict(bw=0.0), "bw and cutoff"),
    ],
)
def test_point_sums_refuse_inconsistent_arguments(rng, change, message):
    arguments = point_sums_arguments(rng)
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        _native.binned_point_sums(**arguments)


def window_parts(x, y, at, half, spacing, first, intervals):
    """Per point, the window's observations in the interval holding each edge, binned on that
    interval alone (left, right and magnitude weights of both channels; where both edges lie
    in one interval, the lower edge's part holds the window), and the window's [lo, hi)."""
    parts = np.zeros((at.size, 2, 2, 3))
    bounds = np.zeros((at.size, 2), dtype=np.int64)
    for p, point in enumerate(at):
        lower, upper = point - half, point + half
        bounds[p] = np.searchsorted(x, lower, "left"), np.searchsorted(x, upper, "right")
        low = math.ceil(lower / spacing) - first - 1
        high = math.floor(upper / spacing) - first
        for side, j in enumerate((low, high)):
            if not 0 <= j < intervals or (side == 1 and high == low):
                continue
            node = (first + j) * spacing
            inside = (x >= max(lower, node)) & (x < node + spacing) & (x <= upper)
            bins, _ = _native.bin_linear(x[inside], y[inside], None, 0.5, spacing, first + j, 1)
            parts[p, side] = bins[:, [0, 1, 4], 0]
    return parts, bounds


@pytest.mark.parametrize(
    "bw, spacing",
    [(0.05, 2.0**-4), (0.002, 2.0**-4), (0.05, 2.0**-7)],
    ids=["edges in two intervals", "windows inside one interval", "many points per interval"],
)
def test_binning_reads_the_window_edges_parts(rng, bw, spacing):
    # A gap leaves intervals without observations; points come unsorted, some with an edge
    # beyond the grid's ends.
    x = np.sort(np.concatenate([rng.uniform(0.0, 0.4, 150), rng.uniform(0.7, 1.0, 150)]))
    y = rng.standard_normal(x.size)
    at = rng.permutation(np.concatenate([rng.uniform(-0.1, 1.1, 40), [0.0, 1.0, 0.5]]))
    grid = _binned.covering_grid(-0.1, 1.1, spacing, bw)
    arguments = (x, y, None, 0.5, spacing, grid.first, grid.intervals, at, bw)
    bins, counts, parts, bounds = _native.bin_with_edges(*arguments, True, 5.0)
    plain, plain_counts = _native.bin_linear(*arguments[:7])
    expected_parts, expected_bounds = window_parts(
        x, y, at, 5.0 * bw, spacing, grid.first, grid.intervals
    )
    assert np.array_equal(bins, plain) and np.array_equal(counts, plain_counts)
    assert np.array_equal(bounds, expected_bounds)
    assert np.array_equal(parts, expected_parts)
    # Without truncation every window holds every observation, and no part is read.
    _, _, parts, bounds = _native.bin_with_edges(*arguments, False, 5.0)
    assert (bounds == [0, x.size]).all() and not parts.any()


def test_binning_unsorted_observations_with_edges_stays_within_the_arrays(rng):
    x = rng.uniform(0.0, 1.0, 400)
    at = np.linspace(0.0, 1.0, 50)
    _, counts, _, bounds = _native.bin_with_edges(
        x, np.ones(x.size), None, 0.0, 2.0**-5, -1, 34, at, 0.01, True, 5.0
    )
    assert counts.sum() == x.size and ((bounds >= 0) & (bounds <= x.size)).all()


def test_small_systems_are_solved_and_refused_natively():
    system = _binned.nadaraya_watson_system()
    value = np.zeros((8, 3))
    value[0] = 2.0  # b_0 = 2, a_0 = 1: m = 1/2, every derivative 0
    value[4] = 1.0
    mu, bound = _native.perturbed_solution(system.matrix, system.rhs, value, 0 * value, 0 * value)
    assert np.array_equal(mu, [[0.5] * 3, [0.0] * 3, [0.0] * 3, [0.0] * 3])
    assert np.all(np.isfinite(bound)) and np.all(bound <= 1e-14)  # rounding only
    value[0, 1] = np.nan  # a non-finite system gets no bound
    zero = np.zeros_like(value)
    _, bound = _native.perturbed_solution(system.matrix, system.rhs, value, zero, zero)
    assert np.isinf(bound[:, 1]).all() and np.isfinite(bound[:, 0]).all()


@pytest.mark.parametrize(
    "shapes, message",
    [
        (((8, 6, 6), (8, 6), (8, 3)), "1 to 5 unknowns"),
        (((8, 4, 4), (7, 4), (8, 3)), "rhs must hold one vector per matrix"),
        (((8, 4, 4), (8, 4), (7, 3)), "value, correction and slack must hold every sum"),
    ],
)
def test_small_systems_refuse_mismatched_shapes(shapes, message):
    matrix, rhs, value = (np.zeros(s) for s in shapes)
    with pytest.raises(ValueError, match=message):
        _native.perturbed_solution(matrix, rhs, value, value, value)


# The per-point bound terms -------------------------------------------------------------------


@pytest.mark.parametrize(
    "truncate, weighted, kmax, per_bandwidth, coarse",
    [
        (True, False, 3, 64, _binned.SHARP_COARSE),
        (True, True, 8, 16, _binned.LOOSE_COARSE),
        (False, False, 3, 256, _binned.SHARP_COARSE),
        (False, True, 2, 16, _binned.LOOSE_COARSE),
    ],
)
@pytest.mark.parametrize("name", ["uniform", "gaps", "ends"])
def test_kernel_sums_keep_the_bits_of_the_numpy_formulas(
    rng, name, truncate, weighted, kmax, per_bandwidth, coarse
):
    # binned_slack takes the reference's operations in their order: every sum, correction and
    # slack keeps its bits, at points inside the data, near its ends and beyond them.
    x, y = design(name, rng, 900)
    weights = rng.uniform(0.5, 2.0, x.size) if weighted else None
    bw = 0.3
    at = np.concatenate([np.linspace(x[0] - 1.0, x[-1] + 1.0, 97), x[:: x.size // 7]])
    channels = _binned.Channels(y, weights, 0.25)
    arguments = (at, x, channels, bw, kmax, truncate, 5.0, bw / per_bandwidth, coarse)
    sums = _binned.binned_kernel_sums(*arguments)
    reference = binned_slack.reference_kernel_sums(*arguments)
    for field in ("value", "correction", "slack", "window"):
        assert np.array_equal(getattr(sums, field), getattr(reference, field)), field


def slack_arguments(rng):
    """binned_slack's arguments as binned_kernel_sums passes them, for a few points."""
    captured = {}
    original = _native.binned_slack

    def capture(*arguments):
        captured["arguments"] = arguments
        return original(*arguments)

    x, y = design("uniform", rng, 300)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_native, "binned_slack", capture)
        _binned.binned_kernel_sums(
            np.array([2.0, 5.0]), x, _binned.Channels(y, None, 0.0), 0.5, 3, True, 5.0, 0.5 / 32
        )
    names = (
        "at layout bins spacing first interpolation_scale per_term peaks6 peaks0 fft_error "
        "coarse_spacing coarse_first coarse_out coarse_error edge_scale width zone coarse_tails "
        "fine_tail magnitude_sum part_magnitude part_factor"
    ).split()
    return dict(zip(names, captured["arguments"], strict=True))


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(at=np.array([1e6, 5.0])), r"at\[0\] lies outside the grids"),
        (dict(layout=np.full((2, 5), 2**62, dtype=np.int64)), "layout must be binned_point_sums'"),
        (dict(layout=np.zeros((3, 5), dtype=np.int64)), "layout must hold one row per point"),
        (dict(bins=np.zeros((2, 4, 10))), "bins must be bin_linear's result"),
        (dict(spacing=0.3), "spacing must be a positive power of two"),
        (dict(coarse_spacing=0.0), "coarse_spacing must be a positive power of two"),
        (dict(peaks0=np.ones(3)), "peaks0 must hold one peak per kernel power"),
        (dict(coarse_out=np.zeros((3, 2, 4, 8))), "coarse_out must hold the four coarse terms"),
        (dict(coarse_error=np.zeros((4, 2, 3))), "coarse_error must hold"),
        (dict(edge_scale=np.zeros((1, 4))), "edge_scale must hold two rows"),
        (dict(fine_tail=np.zeros(4)), "fine_tail and magnitude_sum come together"),
        (dict(part_factor=None), "part_magnitude and part_factor come together"),
        (dict(part_magnitude=np.zeros((2, 3))), "part_magnitude must hold both channels"),
        (dict(zone=np.inf), "width and zone must be finite"),
    ],
)
def test_slack_refuses_inconsistent_arguments(rng, change, message):
    arguments = slack_arguments(rng)
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        _native.binned_slack(**arguments)
