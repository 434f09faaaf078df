"""orvenna.dask against one native call on the whole grid, on a real two-process cluster."""

import math
import os
import threading

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import _orvenna  # noqa: E402
import orvenna.dask as od  # noqa: E402
from orvenna._engine import NO_SIGN_CHANGE, Smoothing  # noqa: E402
from orvenna._engine import NON_FINITE_BISECTION as NON_FINITE  # noqa: E402
from orvenna._engine import NON_FINITE_CURVATURE as CURVATURE  # noqa: E402
from orvenna.dask import _evaluation, _gather, _observations  # noqa: E402
from orvenna.dask._observations import Span, ship, task_observations, within_reach  # noqa: E402
from support.plain_build import IN_SANITIZER_BUILD  # noqa: E402

# Seconds after which a stuck test gets the cluster closed under it. Each test
# has its own: one deadline for the whole module closed the cluster in the
# middle of the slower sanitizer run, and its later tests lost their futures.
TEST_DEADLINE = 120 if IN_SANITIZER_BUILD else 60


@pytest.fixture(scope="module")
def cluster():
    cluster = od.local_cluster(2)
    yield cluster
    cluster.close()


@pytest.fixture(scope="module")
def client(cluster):
    client = distributed.Client(cluster, timeout=60)
    yield client
    client.close()


@pytest.fixture(autouse=True)
def deadline(cluster):
    timer = threading.Timer(TEST_DEADLINE, cluster.close)
    timer.start()
    yield
    timer.cancel()


@pytest.fixture(params=["sent-whole", "sliced-here"])
def delivered(request, monkeypatch):
    """Small observations go whole to every worker; the others are cut into a slice per task."""
    if request.param == "sliced-here":
        monkeypatch.setattr(_observations, "WHOLE_BYTES", 0)


def same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype == np.float64 and got.shape == want.shape
    assert got.view(np.int64).tolist() == want.view(np.int64).tolist()


def same_dict(got, want):
    assert list(got) == list(want)
    for key in want:
        same_bits(got[key], want[key])


# A noisy signal on [0, 10], a bandwidth of about six observations, and a grid
# reaching beyond the data (undefined points there).
BW = 0.02


@pytest.fixture(scope="module")
def signal():
    rng = np.random.default_rng(20261216)
    x_obs = np.sort(rng.uniform(0.0, 10.0, 3000))
    y_obs = np.sin(x_obs) + 0.2 * rng.standard_normal(x_obs.size)
    return x_obs, y_obs


GRID = np.linspace(-0.2, 10.2, 2001)
# Irregular chunks with empty ones and chunks of one point.
RAGGED = (0, 1, 300, 0, 1, 1, 500, 0, 2, 597, 1, 0, 598)


def chunked(values, chunks=RAGGED):
    return da.from_array(np.asarray(values), chunks=(chunks,))


def observations(signal, kind):
    x_obs, y_obs = signal
    if kind == "tied":  # not strictly increasing: the grid functions sum everything
        x_obs = np.round(x_obs, 2)
    elif kind == "unsorted":
        x_obs, y_obs = x_obs[::-1].copy(), y_obs[::-1].copy()
    elif kind == "nan":
        x_obs = x_obs.copy()
        x_obs[1000] = math.nan
    return x_obs, y_obs


EVALUATIONS = [
    pytest.param("sorted", True, 5.0, id="truncated"),
    pytest.param("sorted", False, 5.0, id="untruncated"),
    pytest.param("sorted", True, math.inf, id="cutoff-inf"),
    pytest.param("sorted", True, math.nan, id="cutoff-nan"),
    pytest.param("sorted", True, -1.0, id="cutoff-negative"),
    pytest.param("tied", True, 5.0, id="tied"),
    pytest.param("unsorted", True, 5.0, id="unsorted"),
    pytest.param("nan", True, 5.0, id="nan-observation"),
]


@pytest.mark.parametrize("kind, truncate, cutoff", EVALUATIONS)
def test_evaluation_has_the_bits_of_one_call(client, delivered, signal, kind, truncate, cutoff):
    x_obs, y_obs = observations(signal, kind)
    grid = GRID.copy()
    grid[[0, 301, 1500]] = [math.nan, math.inf, math.nan]
    rows = od.gauss_kde_all_eval(chunked(grid), x_obs, y_obs, BW, truncate, cutoff, client=client)
    assert rows.chunks == (RAGGED, (4,))
    orders = (1, 7)
    columns = [
        od.gauss_kde_eval(chunked(grid), x_obs, y_obs, BW, order, truncate, cutoff, client=client)
        for order in orders
    ]
    got = client.gather(client.compute([rows, *columns]))
    same_bits(got[0], _orvenna.gauss_kde_all_eval(grid, x_obs, y_obs, BW, truncate, cutoff))
    for order, column in zip(orders, got[1:], strict=True):
        same_bits(column, _orvenna.gauss_kde_eval(grid, x_obs, y_obs, BW, order, truncate, cutoff))


def test_evaluation_without_a_client_carries_the_observations_in_the_graph(signal):
    x_obs, y_obs = signal
    lazy = od.gauss_kde_eval(chunked(GRID), x_obs, y_obs, BW, 1)
    same_bits(lazy.compute(scheduler="sync"), _orvenna.gauss_kde_eval(GRID, x_obs, y_obs, BW, 1))


@pytest.mark.parametrize("kind, truncate", [("sorted", True), ("tied", True), ("sorted", False)])
@pytest.mark.parametrize("order", [None, 1])
def test_tasks_evaluating_a_part_at_a_time_keep_the_bits(
    signal, monkeypatch, kind, truncate, order
):
    # Parts of sortable data get only their nearby observations; the others get them all.
    monkeypatch.setattr(_evaluation, "PART_BYTES", 7 * 8 * 4)  # 7 or 28 points per call
    x_obs, y_obs = observations(signal, kind)
    grid = GRID.copy()
    grid[[3, 301]] = [math.nan, math.inf]
    if order is None:
        lazy = od.gauss_kde_all_eval(chunked(grid), x_obs, y_obs, BW, truncate)
        want = _orvenna.gauss_kde_all_eval(grid, x_obs, y_obs, BW, truncate)
    else:
        lazy = od.gauss_kde_eval(chunked(grid), x_obs, y_obs, BW, order, truncate)
        want = _orvenna.gauss_kde_eval(grid, x_obs, y_obs, BW, order, truncate)
    same_bits(lazy.compute(scheduler="sync"), want)


@pytest.mark.parametrize("shared", [True, False], ids=["written-in-place", "sent-back"])
def test_gather_has_the_bits_of_one_call(client, signal, monkeypatch, shared):
    # Sent back is what a worker on another machine does: it cannot open this process's file.
    if not shared:
        monkeypatch.setattr(_gather, "anonymous_file", lambda size: None)
    x_obs, y_obs = signal
    rows = od.gather(od.gauss_kde_all_eval(chunked(GRID), x_obs, y_obs, BW, client=client))
    same_bits(rows, _orvenna.gauss_kde_all_eval(GRID, x_obs, y_obs, BW))
    column = od.gather(od.gauss_kde_eval(chunked(GRID), x_obs, y_obs, BW, 2, client=client))
    same_bits(column, _orvenna.gauss_kde_eval(GRID, x_obs, y_obs, BW, 2))
    assert rows.flags.writeable and column.flags.writeable


def test_gather_sends_objects_back_whole(client):
    values = np.array([1, "a", None, 2.5, (3,)], dtype=object)
    got = od.gather(da.from_array(values, chunks=2), client=client)
    assert got.dtype == object and got.tolist() == values.tolist()


def test_gather_shows_progress_when_asked(client, signal):
    x_obs, y_obs = signal
    column = od.gauss_kde_eval(chunked(GRID), x_obs, y_obs, BW, 1, client=client)
    same_bits(od.gather(column, client=client, progress=True), column.compute())


def test_gather_needs_no_default_client(cluster, signal, monkeypatch):
    def no_default():
        raise ValueError("No clients found")

    x_obs, y_obs = signal
    with distributed.Client(cluster, set_as_default=False) as other:
        column = od.gauss_kde_eval(chunked(GRID), x_obs, y_obs, BW, 1, client=other)
        monkeypatch.setattr(distributed.client, "default_client", no_default)
        monkeypatch.setattr(distributed, "default_client", no_default)
        got = od.gather(column, client=other)
    same_bits(got, _orvenna.gauss_kde_eval(GRID, x_obs, y_obs, BW, 1))


def failing_block(block):
    raise RuntimeError("a block failed")


@pytest.mark.parametrize(
    "array, error, message",
    [
        (lambda: da.ones(5).sum(), ValueError, "one dimension or more"),
        (lambda: da.ones(10, chunks=5)[da.ones(10, chunks=5) > 0], ValueError, "unknown"),
        (
            lambda: da.ones(10, chunks=5).map_blocks(failing_block, dtype=float),
            RuntimeError,
            "a block failed",
        ),
        # A block longer than its chunk says would land on its neighbour's rows.
        (lambda: da.ones(10, chunks=5).map_blocks(np.append, 1.0), ValueError, "shape"),
    ],
    ids=["scalar", "unknown-chunks", "task-error", "block-unlike-its-chunk"],
)
def test_gather_refuses(client, array, error, message):
    with pytest.raises(error, match=message):
        od.gather(array(), client=client)


@pytest.mark.skipif(not hasattr(os, "memfd_create"), reason="no anonymous files here")
def test_a_block_is_written_into_the_results_memory():
    block = np.arange(8.0).reshape(4, 2)
    with _gather.output((6, 2), block.dtype) as out:
        slot = _gather.Slot((4, 2), block.dtype.str, out.path, out.token, _gather.HEADER + 32)
        assert _gather.deposit(block, slot) is None
    same_bits(out.values[2:], block)


def test_pages_are_allocated_ahead_until_stopped(tmp_path, monkeypatch):
    monkeypatch.setattr(_gather, "ALLOCATION_STEP", 1 << 16)
    path = tmp_path / "file"
    path.write_bytes(b"")
    stop = threading.Event()
    with open(path, "r+b") as file:
        _gather.allocated_ahead(file.fileno(), 5 << 16, stop)
        assert os.fstat(file.fileno()).st_size == 5 << 16
        stop.set()
        _gather.allocated_ahead(file.fileno(), 9 << 16, stop)
        assert os.fstat(file.fileno()).st_size == 5 << 16
    reading, writing = os.pipe()  # a file that cannot be allocated: the writes do it
    try:
        _gather.allocated_ahead(reading, 1 << 16, threading.Event())
    finally:
        os.close(reading)
        os.close(writing)


def test_a_block_goes_back_from_a_file_that_is_not_the_results(tmp_path):
    # The same /proc path on another machine names some other process's file.
    other = tmp_path / "other"
    other.write_bytes(bytes(_gather.HEADER + 80))
    block = np.arange(10.0)
    slot = _gather.Slot((10,), block.dtype.str, str(other), b"t" * 16, _gather.HEADER)
    assert _gather.deposit(block, slot) is block
    assert other.read_bytes() == bytes(_gather.HEADER + 80)
    vanished = _gather.Slot((10,), block.dtype.str, str(tmp_path / "gone"), b"t" * 16, 0)
    assert _gather.deposit(block, vanished) is block


@pytest.mark.parametrize(
    "truncate, whole_bytes, per_task",
    [(True, 0, True), (True, _observations.WHOLE_BYTES, False), (False, 0, False)],
    ids=["sliced-here", "small-enough-to-send-whole", "untruncated"],
)
def test_how_observations_reach_the_tasks(signal, truncate, whole_bytes, per_task, monkeypatch):
    monkeypatch.setattr(_observations, "WHOLE_BYTES", whole_bytes)
    x_obs, y_obs = signal
    settings = Smoothing(BW, truncate, 5.0)
    delivery = _observations.delivery_of((x_obs, y_obs, None), settings)
    assert delivery == _observations.Delivery(truncate, per_task)
    spans = [Span(lo, lo + 1.0) for lo in np.arange(0.0, 10.0, 1.0)]
    observations = (x_obs, y_obs, prior_weights(x_obs.size))
    shipment = ship(observations, spans if per_task else [None] * len(spans), settings, None)
    if per_task:
        assert shipment.observations_sent < 1.3 * x_obs.size
    else:  # one piece, shared by every task
        assert shipment.observations_sent == x_obs.size
        assert len(set(map(id, shipment.per_task))) == 1


def test_a_task_reads_only_the_observations_near_its_points(signal):
    x_obs, y_obs = signal
    weights = prior_weights(x_obs.size)
    observations = (x_obs, y_obs, weights)
    settings = Smoothing(BW, True, 5.0)
    points = np.array([4.0, 3.0, 4.5])
    xs, ys, ws = within_reach(observations, points, settings, True)
    assert xs.size < x_obs.size / 5 and xs.base is x_obs and ys.base is y_obs
    inside = (x_obs >= 3.0 - 5 * BW) & (x_obs <= 4.5 + 5 * BW)
    assert set(x_obs[inside]) <= set(xs)
    # The weights of the same observations, and the task's settings carry them.
    start = int(np.searchsorted(x_obs, xs[0]))
    assert ws.base is weights and np.array_equal(ws, weights[start : start + xs.size])
    assert _observations.local((xs, ys, ws), settings)[2].weights is ws
    for reach in [
        within_reach(observations, np.array([4.0, math.nan]), settings, True),
        within_reach(observations, points, settings, False),
    ]:
        assert all(a is b for a, b in zip(reach, observations, strict=True))


def misaligned(values):
    """values in a view one byte into a buffer, as an array can reach a task."""
    view = np.zeros(values.nbytes + 1, dtype=np.uint8)[1:].view(np.float64)
    view[:] = values
    return view


def test_tasks_copy_misaligned_observations_once(signal):
    # A misaligned array would be copied by every native call of a task.
    observations = (*signal, prior_weights(signal[0].size))
    arrived = tuple(map(misaligned, observations))
    assert not any(a.flags.aligned for a in arrived)
    usable = task_observations(arrived)
    assert all(a.flags.aligned for a in usable)
    for got, want in zip(usable, observations, strict=True):
        same_bits(got, want)
    assert all(a is b for a, b in zip(task_observations(observations), observations, strict=True))
    assert task_observations((*signal, None))[2] is None


# The search grid lies inside the data, where m' and m'' are defined.
SEARCH_GRID = np.linspace(0.05, 9.95, GRID.size)


def slope(signal, grid=SEARCH_GRID):
    x_obs, y_obs = signal
    return np.asarray(_orvenna.gauss_kde_eval(grid, x_obs, y_obs, BW, 1))


def starts(chunks=RAGGED):
    return np.cumsum((0, *chunks))[:-1]


def with_hits_at_chunk_ends(signal):
    """Samples on the level at the first and last point of chunks, and NaN beside them."""
    samples = slope(signal)
    ends = starts()[starts() > 0]
    samples[ends] = 0.0
    samples[ends[2:4] - 1] = 0.0
    samples[ends[4] + 1] = math.nan
    return samples


def with_dense_hits(signal):
    """Grid hits every other point around chunk boundaries, closer than the tolerance."""
    samples = slope(signal)
    for end in starts()[starts() > 0]:
        samples[end - 5 : end + 6 : 2] = 0.0
    return samples


def with_nan_samples(signal):
    samples = slope(signal)
    samples[::7] = math.nan
    return samples


def outcome(search, *args, **kwargs):
    """The result, or the message of the RuntimeError raised instead."""
    try:
        return search(*args, **kwargs)
    except RuntimeError as error:
        return str(error)


def same_outcome(got, want):
    if isinstance(want, str):
        assert got == want
    elif isinstance(want, dict):
        same_dict(got, want)
    else:
        same_bits(got, want)


SPACING = SEARCH_GRID[1] - SEARCH_GRID[0]
SEARCHES = [
    pytest.param("sorted", None, 1e-9, 100, id="slope-from-the-tasks"),
    pytest.param("sorted", with_hits_at_chunk_ends, 1e-9, 100, id="hits-at-chunk-ends"),
    pytest.param("sorted", with_dense_hits, 2.5 * SPACING, 100, id="tol-across-chunks"),
    pytest.param("sorted", with_nan_samples, 1e-9, 100, id="nan-samples"),
    pytest.param("sorted", with_hits_at_chunk_ends, 0.0, 0, id="tol-zero-no-steps"),
    pytest.param("sorted", with_hits_at_chunk_ends, -1.0, 20, id="tol-negative"),
    pytest.param("sorted", with_hits_at_chunk_ends, math.nan, 20, id="tol-nan"),
    pytest.param("sorted", with_hits_at_chunk_ends, -math.inf, 5, id="tol-minus-inf"),
    pytest.param("sorted", with_hits_at_chunk_ends, math.inf, 5, id="tol-inf"),
    pytest.param("sorted", with_dense_hits, 1e-3, 3, id="wide-tol-few-steps"),
    pytest.param("tied", None, 1e-9, 100, id="tied-observations"),
    pytest.param("unsorted", with_hits_at_chunk_ends, 1e-9, 100, id="unsorted-observations"),
]


@pytest.mark.parametrize("kind, make_samples, tol, max_iter", SEARCHES)
def test_searches_give_the_outcome_of_one_call(
    client, delivered, signal, kind, make_samples, tol, max_iter
):
    x_obs, y_obs = observations(signal, kind)
    samples = slope((x_obs, y_obs)) if make_samples is None else make_samples(signal)
    given = None if make_samples is None else chunked(samples)
    args = (x_obs, y_obs, BW, tol, max_iter, True, 5.0)
    same_outcome(
        outcome(od.find_extrema_from_grid, chunked(SEARCH_GRID), given, *args, client=client),
        outcome(_orvenna.find_extrema_from_grid, SEARCH_GRID, samples, *args),
    )
    args = (x_obs, y_obs, BW, 0.3, tol, max_iter, True, 5.0)
    same_outcome(
        outcome(od.find_roots_on_grid, chunked(SEARCH_GRID), given, *args, client=client),
        outcome(_orvenna.find_roots_on_grid, SEARCH_GRID, samples, *args),
    )


def test_roots_at_chunk_boundaries(client, delivered, signal):
    """Chunks cut exactly between the two points of bracketed pairs."""
    x_obs, y_obs = signal
    samples = slope(signal)
    pairs = np.flatnonzero(samples[:-1] * samples[1:] < 0.0)
    cuts = sorted(set(pairs[::3] + 1))
    chunks = tuple(np.diff([0, *cuts, SEARCH_GRID.size]).tolist())
    args = (x_obs, y_obs, BW, 1e-9, 100, True, 5.0)
    found = od.find_extrema_from_grid(
        chunked(SEARCH_GRID, chunks), chunked(samples, chunks), *args, client=client
    )
    same_dict(found, _orvenna.find_extrema_from_grid(SEARCH_GRID, samples, *args))
    assert found["local_max"].size > len(chunks) // 3


def test_decreasing_grid_in_one_point_chunks(client, signal):
    x_obs, y_obs = signal
    grid = SEARCH_GRID[800:1200][::-1].copy()
    chunks = (1,) * 20 + (380,)
    args = (x_obs, y_obs, BW, 1e-9, 100, True, 5.0)
    same_dict(
        od.find_extrema_from_grid(chunked(grid, chunks), None, *args, client=client),
        _orvenna.find_extrema_from_grid(grid, slope(signal, grid), *args),
    )


def failing_samples(signal, first, second):
    """Brackets that fail in two chunks: NON_FINITE beyond the data, NO_SIGN_CHANGE where m'
    keeps its sign; `first` lower in grid order."""
    grid = np.concatenate(([-1.0, -0.9], SEARCH_GRID, [11.0, 11.1]))
    samples = slope(signal, grid)
    samples[:2] = samples[-2:] = 1.0
    rising = np.flatnonzero((samples[:-1] > 0.1) & (samples[1:] > 0.1))
    at = {NON_FINITE: [0, grid.size - 2], NO_SIGN_CHANGE: [int(rising[10]), int(rising[-10])]}
    for i in (at[first][0], at[second][-1]):
        samples[i : i + 2] = [1.0, -1.0]
    return grid, samples


@pytest.mark.parametrize(
    "first, second", [(NON_FINITE, NO_SIGN_CHANGE), (NO_SIGN_CHANGE, NON_FINITE)]
)
def test_the_first_failing_pair_in_grid_order_raises(client, signal, first, second):
    x_obs, y_obs = signal
    grid, samples = failing_samples(signal, first, second)
    args = (x_obs, y_obs, BW, 1e-9, 100, True, 5.0)
    chunks = (600, 800, grid.size - 1400)
    assert outcome(_orvenna.find_extrema_from_grid, grid, samples, *args) == first
    assert (
        outcome(
            od.find_extrema_from_grid,
            chunked(grid, chunks),
            chunked(samples, chunks),
            *args,
            client=client,
        )
        == first
    )


def test_curvature_error_comes_after_all_roots(client, signal):
    x_obs, y_obs = signal
    grid = np.concatenate((SEARCH_GRID, [20.0]))
    samples = np.append(slope(signal), 0.0)  # a grid hit beyond the data: no curvature there
    args = (x_obs, y_obs, BW, 1e-9, 100, True, 5.0)
    assert outcome(_orvenna.find_extrema_from_grid, grid, samples, *args) == CURVATURE
    chunks = (1000, 1002)
    assert (
        outcome(
            od.find_extrema_from_grid,
            chunked(grid, chunks),
            chunked(samples, chunks),
            *args,
            client=client,
        )
        == CURVATURE
    )


def test_bad_arguments_raise_as_the_native_call_does(client, signal):
    x_obs, y_obs = signal
    with pytest.raises(ValueError, match="y_obs has 2 values but x_obs has 3000"):
        od.find_roots_on_grid(
            chunked(GRID), None, x_obs, y_obs[:2], BW, 0.0, 1e-9, 10, True, 5.0, client=client
        )
    with pytest.raises(TypeError):
        od.gauss_kde_eval(chunked(GRID), x_obs, y_obs, BW, 1.5, client=client)


# Each estimator, with and without weights (some zero: those observations count for
# nothing), the weights going with the observations that reach each task: whole to every
# worker, or cut into a slice per task here.
# The last two give each order its own bandwidth.
ESTIMATORS = [
    pytest.param(0, False, False, False, id="nadaraya-watson"),
    pytest.param(None, False, False, False, id="auto"),
    pytest.param(None, True, True, False, id="auto-weighted-sliced"),
    pytest.param(0, True, False, False, id="weighted-nadaraya-watson"),
    pytest.param(1, True, True, False, id="local-linear-weighted-sliced"),
    pytest.param(2, False, True, False, id="local-quadratic-sliced"),
    pytest.param(0, False, False, True, id="nadaraya-watson-per-order"),
    pytest.param(None, True, True, True, id="auto-weighted-sliced-per-order"),
]


def prior_weights(n):
    weights = np.random.default_rng(5).uniform(0.0, 2.0, n)
    weights[::17] = 0.0
    return weights


@pytest.mark.parametrize("degree, weighted, sliced, per_order", ESTIMATORS)
def test_smoother_on_the_cluster(client, monkeypatch, signal, degree, weighted, sliced, per_order):
    import orvenna

    if sliced:
        monkeypatch.setattr(_observations, "WHOLE_BYTES", 0)
    weights = prior_weights(signal[0].size) if weighted else None
    # A wider bandwidth for the local polynomials, whose windows need more observations.
    bw = BW if degree == 0 else 3 * BW
    bandwidth = {0: bw, 1: 1.5 * bw, 2: 2.0 * bw} if per_order else bw
    smoother = orvenna.KernelSmoother(*signal, bandwidth=bandwidth, degree=degree, weights=weights)
    rows = od.derivatives(smoother, chunked(GRID), client=client).compute()
    same_bits(rows, smoother.derivatives(GRID))
    same_bits(
        od.derivative(smoother, chunked(GRID), 1, client=client).compute(),
        smoother.derivative(GRID, 1),
    )
    # Without a client the search runs on the current default one, the fixture's.
    assert distributed.default_client() is client
    same_bits(
        od.crossings(smoother, chunked(SEARCH_GRID), 0.2), smoother.crossings(0.2, SEARCH_GRID)
    )
    # The extrema as the smoother's own table, filters included.
    for filters in ({}, {"min_prominence": 0.05}):
        got = od.extrema(smoother, chunked(SEARCH_GRID), **filters)
        want = smoother.extrema(SEARCH_GRID, **filters)
        for column in ("position", "value", "curvature", "prominence"):
            same_bits(getattr(got, column), getattr(want, column))
        assert got.kind.tolist() == want.kind.tolist()


def test_sizer_rows_as_tasks_give_the_arrays_of_one_call(client, signal):
    import dataclasses

    import orvenna

    options = {"bandwidths": [0.01, 0.05, 0.3, 2.0], "grid": 101, "noise": "local"}
    got = od.sizer(*signal, client=client, **options)
    want = orvenna.sizer(*signal, **options)
    for field in dataclasses.fields(want):
        value = getattr(want, field.name)
        if isinstance(value, np.ndarray):
            assert getattr(got, field.name).tobytes() == value.tobytes(), field.name
        else:
            assert getattr(got, field.name) == value
    with pytest.raises(ValueError, match="strictly increasing"):
        od.sizer(*signal, bandwidths=[0.2, 0.1], client=client)


@pytest.mark.parametrize("degree, weighted", [(0, False), (None, False), (2, True)])
def test_parallel_bandwidth_search_is_the_serial_one(client, signal, degree, weighted):
    import orvenna

    x_obs, y_obs = signal[0][::6], signal[1][::6]
    weights = prior_weights(x_obs.size) if weighted else None
    estimator = dict(degree=degree, weights=weights)
    serial = orvenna.KernelSmoother(x_obs, y_obs, **estimator).selection
    parallel = od.select_bandwidth(x_obs, y_obs, client=client, **estimator)
    assert parallel.bandwidth == serial.bandwidth and parallel.at_edge == serial.at_edge
    assert parallel.orders == serial.orders
    same_bits(parallel.bandwidths, serial.bandwidths)
    same_bits(parallel.scores, serial.scores)


# Run in a fresh interpreter, which has no default client: the search must start
# its own local cluster, use it, and close it (no worker process left behind).
NO_CLIENT = """
import json, multiprocessing
import numpy as np, dask.array as da
import distributed, _orvenna, orvenna.dask as od
started = []
plain_init = distributed.LocalCluster.__init__
def counted_init(self, *args, **kwargs):
    started.append(kwargs.get("host"))
    plain_init(self, *args, **kwargs)
distributed.LocalCluster.__init__ = counted_init
rng = np.random.default_rng(5)
x = np.sort(rng.uniform(0.0, 10.0, 500)); y = np.sin(x) + 0.1 * rng.standard_normal(500)
grid = np.linspace(0.1, 9.9, 3001)
got = od.find_roots_on_grid(
    da.from_array(grid, chunks=700), None, x, y, 0.3, 0.0, 1e-9, 100, True, 5.0
)
d1 = _orvenna.gauss_kde_eval(grid, x, y, 0.3, 1)
want = _orvenna.find_roots_on_grid(grid, d1, x, y, 0.3, 0.0, 1e-9, 100, True, 5.0)
print(json.dumps({"same": got.tobytes() == want.tobytes(), "roots": int(want.size),
                  "started": started, "children": len(multiprocessing.active_children())}))
"""


def test_without_any_client_a_search_starts_and_closes_its_own_cluster(cluster):
    import json
    import subprocess
    import sys

    run = subprocess.run(
        [sys.executable, "-c", NO_CLIENT], capture_output=True, text=True, timeout=TEST_DEADLINE
    )
    assert run.returncode == 0, run.stderr[-3000:]
    outcome = json.loads(run.stdout.strip().splitlines()[-1])
    assert outcome["same"] and outcome["roots"] > 0
    assert outcome["started"] == ["127.0.0.1"] and outcome["children"] == 0


def test_without_the_extra_the_import_says_how_to_install_it():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "sys.modules['dask'] = None\n"  # as if Dask were not installed
        "try:\n"
        "    import orvenna.dask\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    run = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=TEST_DEADLINE
    )
    assert run.returncode == 0, run.stderr
    assert "pip install 'orvenna[dask]'" in run.stdout
    assert "orvenna.dask needs Dask" in run.stdout
