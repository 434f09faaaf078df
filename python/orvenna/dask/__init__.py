"""The smoother's work over a Dask cluster: chunked grids, chunked searches, parallel bandwidths.

    >>> import dask.array as da
    >>> import orvenna, orvenna.dask
    >>> smoother = orvenna.KernelSmoother(x, y, bandwidth=0.01)
    >>> grid = da.linspace(x.min(), x.max(), 100_000_000, chunks=1_000_000)
    >>> rows = orvenna.dask.derivatives(smoother, grid)       # lazy, (n, 4), a block per chunk
    >>> found = orvenna.dask.extrema(smoother, grid)          # same arrays as one call
    >>> values = orvenna.dask.gather(rows)                    # one NumPy array here
    >>> found = orvenna.dask.sizer(x, y)                      # a task per bandwidth

The functions named after `_orvenna`'s take its arguments, with the grid (and
its samples) as `dask.array`s, and give the same bits as one call of the native
function on the whole grid. `_orvenna` holds the interpreter lock for a whole
call, so the work belongs in worker processes of one thread each. The lazy
evaluations scatter the observations to the cluster of a `client` given to
them, and otherwise carry them in the graph (each piece once), to be computed
on any scheduler. The searches run on the given client, else on the current
default one, else on a `local_cluster()` that they start and close. Install
with the extra `orvenna[dask]`.
"""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

import math
import os
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import dask
import dask.array as da
import numpy as np
from dask.base import compute as compute_collections
from dask.base import tokenize
from dask.delayed import Delayed, delayed
from dask.highlevelgraph import HighLevelGraph
from numpy.typing import ArrayLike

import _orvenna
from orvenna._bandwidth import BandwidthSelection
from orvenna._data import FloatArray, prepare
from orvenna._extrema import Extrema
from orvenna._noise import Noise
from orvenna._smoother import KernelSmoother, positive_finite
from orvenna.dask._bandwidth import parallel_cross_validated
from orvenna.dask._futures import submitted
from orvenna.dask._gather import AnyArray, gathered
from orvenna.dask._native import aligned, evaluated_in_parts, task_observations, within_reach
from orvenna.dask._observations import (
    Delivery,
    Regression,
    Shipment,
    Span,
    delivery_of,
    ship,
    span_of,
)
from orvenna.dask._search import (
    ChunkCandidates,
    Level,
    chunk_candidates,
    classified,
    merged,
    raise_first_failure,
    sorted_roots,
)
from orvenna.dask._sizer import sizer

if TYPE_CHECKING:
    from distributed import Client, LocalCluster


# Grid points per task. A task then takes tens of milliseconds or more (a
# window of a few observations costs about 0.1 us per point), far above the
# scheduler's cost of about a millisecond per task.
DEFAULT_CHUNK = 1_000_000

__all__ = [
    "DEFAULT_CHUNK",
    "derivatives",
    "derivative",
    "crossings",
    "extrema",
    "find_extrema_from_grid",
    "find_roots_on_grid",
    "gauss_kde_all_eval",
    "gauss_kde_eval",
    "gather",
    "local_cluster",
    "select_bandwidth",
    "session",
    "sizer",
]


# Clusters --------------------------------------------------------------------------------


# Settings of the clusters started here, for tasks that are native calls holding the
# interpreter lock. Dask's defaults check every process's event loop 50 times a second
# and sample each worker's Python stacks 100 times a second: on an idle two-core
# machine that took a tenth of both cores (about 0.2 s of CPU a second against 0.06
# with these), all of it taken from the tasks. The stacks show nothing inside a native
# call anyway. And a worker process started with MALLOC_TRIM_THRESHOLD_ set (Dask's
# default) has glibc map and fault in afresh every array above 128 KiB a task makes:
# 3 % of a 10**6-point chunk's evaluation, and half the time of making its grid.
CLUSTER_CONFIG: dict[str, Any] = {
    "distributed.admin.tick.interval": "1s",
    "distributed.worker.profile.enabled": False,
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
}


def local_cluster(n_workers: int | None = None, **options: Any) -> LocalCluster:
    """A `distributed.LocalCluster` made for the smoother's native tasks.

    A worker process per usable core (n_workers overrides), one thread each
    (a native call holds the interpreter lock), on the loopback interface,
    without a dashboard, and with CLUSTER_CONFIG in force in every process
    of the cluster; options go to LocalCluster as they are.
    """
    from distributed import LocalCluster

    settings: dict[str, Any] = {
        "n_workers": usable_cores() if n_workers is None else n_workers,
        "threads_per_worker": 1,
        "processes": True,
        "host": "127.0.0.1",
        "dashboard_address": None,
        **options,
    }
    with dask.config.set(CLUSTER_CONFIG):
        return LocalCluster(**settings)


@contextmanager
def session(client: Client | None = None) -> Iterator[Client]:
    """The given client, else the current default one, else a new `local_cluster()` for
    the block, closed when the block ends."""
    if client is None:
        client = current_client()
    if client is not None:
        yield client
        return
    from distributed import Client

    with local_cluster() as cluster, Client(cluster) as local:
        yield local


def usable_cores() -> int:
    """The cores this process may run on (its affinity mask, which os.cpu_count ignores)."""
    if sys.version_info >= (3, 13):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def current_client() -> Client | None:
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


# Grids -----------------------------------------------------------------------------------


def as_grid(name: str, values: ArrayLike | da.Array, chunk_size: int) -> da.Array:
    """A one-dimensional float64 dask array (NumPy input is cut into chunks of chunk_size)."""
    array = (
        values
        if isinstance(values, da.Array)
        else da.from_array(np.asarray(values, dtype=np.float64), chunks=chunk_size)
    )
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {array.shape}")
    return array.astype(np.float64)


def aligned_samples(
    name: str, samples: ArrayLike | da.Array, x: da.Array, chunk_size: int
) -> da.Array:
    """The samples cut into the grid's chunks; values beyond the grid's length are ignored."""
    array = as_grid(name, samples, chunk_size)
    if array.shape[0] < x.shape[0]:
        raise ValueError(
            f"{name} has {array.shape[0]} values but x has {x.shape[0]}; "
            f"{name} must hold at least as many"
        )
    return array[: x.shape[0]].rechunk(x.chunks)


def observations(x_obs: ArrayLike, y_obs: ArrayLike) -> tuple[FloatArray, FloatArray]:
    """The observations as the native functions read them: y_obs cut to x_obs's length."""
    xs = np.ascontiguousarray(x_obs, dtype=np.float64)
    ys = np.ascontiguousarray(y_obs, dtype=np.float64)
    return xs, ys[: xs.size]


@dataclass(frozen=True)
class ChunkSummary:
    """A non-empty chunk's span and first point."""

    span: Span
    first: float


def summary(x: FloatArray) -> ChunkSummary:
    return ChunkSummary(span_of(x), float(x[0]))


def head(x: FloatArray, samples: FloatArray | None) -> tuple[float, float]:
    """A chunk's first point and its sample (NaN without samples)."""
    return float(x[0]), math.nan if samples is None else float(samples[0])


def compute(tasks: Sequence[Any], client: Client | None, progress: bool = False) -> list[Any]:
    if client is None:
        return list(compute_collections(*tasks))
    return list(client.gather(submitted(tasks, client, progress)))


def non_empty_chunks(x: da.Array) -> list[int]:
    return [k for k, size in enumerate(x.chunks[0]) if size > 0]


def spans_of_chunks(
    x: da.Array, chunks: list[int], reach_next: bool, client: Client | None
) -> list[Span]:
    """Each chunk's span, with the next chunk's first point when reach_next."""
    blocks = x.to_delayed().ravel().tolist()
    found = compute([delayed(summary, pure=True)(blocks[k]) for k in chunks], client)
    spans = []
    for own, following in zip(found, [*found[1:], None], strict=True):
        points = [own.span.lo, own.span.hi]
        if reach_next and following is not None:
            points.append(following.first)
        spans.append(span_of(np.array(points)))
    return spans


def shipped(
    x: da.Array,
    chunks: list[int],
    reach_next: bool,
    x_obs: FloatArray,
    y_obs: FloatArray,
    regression: Regression,
    client: Client | None,
) -> tuple[Delivery, Shipment]:
    """How the observations reach each chunk's task, and the references the tasks take;
    the chunks' spans are computed first only when each task is sent its own slice."""
    delivery = delivery_of(x_obs, y_obs, regression)
    spans: Sequence[Span | None] = [None] * len(chunks)
    if delivery.per_task:
        spans = spans_of_chunks(x, chunks, reach_next, client)
    return delivery, ship(x_obs, y_obs, spans, regression, client)


# Evaluation ------------------------------------------------------------------------------


def evaluate_chunk(
    x: FloatArray,
    obs: tuple[FloatArray, FloatArray],
    regression: Regression,
    near: bool,
    order: int | None,
) -> FloatArray:
    points = aligned(np.ascontiguousarray(x, dtype=np.float64))
    # Cut before aligning, so that only the slice is copied.
    observations = task_observations(within_reach(obs, points, regression, near))
    bw, truncate, cutoff = regression.bw, regression.use_truncation, regression.cutoff
    if order is None:
        return evaluated_in_parts(
            lambda part, xs, ys: _orvenna.gauss_kde_all_eval(part, xs, ys, bw, truncate, cutoff),
            points,
            observations,
            regression,
            near,
            4,
        )
    return evaluated_in_parts(
        lambda part, xs, ys: _orvenna.gauss_kde_eval(part, xs, ys, bw, order, truncate, cutoff),
        points,
        observations,
        regression,
        near,
        1,
    )


def evaluated(
    x: da.Array,
    x_obs: FloatArray,
    y_obs: FloatArray,
    regression: Regression,
    order: int | None,
    client: Client | None,
) -> da.Array:
    """A block per chunk of x, empty chunks included. Without a client the observations
    travel in the graph, so the array computes on any scheduler."""
    chunks = non_empty_chunks(x)
    delivery, shipment = shipped(x, chunks, False, x_obs, y_obs, regression, client)
    per_chunk = dict(zip(chunks, shipment.per_task, strict=True))
    empty = (np.empty(0), np.empty(0))
    name = "orvenna-evaluate-" + tokenize(x.name, regression, order, *per_chunk.values())
    layer: dict[Any, Any] = {}
    dependencies: list[Any] = [x]
    for k in range(len(x.chunks[0])):
        obs = per_chunk.get(k, empty)
        if isinstance(obs, Delayed):
            dependencies.append(obs)
            obs = obs.key
        key = (name, k) if order is not None else (name, k, 0)
        layer[key] = (evaluate_chunk, (x.name, k), obs, regression, delivery.near, order)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=dependencies)
    if order is not None:
        return da.Array(graph, name, x.chunks, dtype=np.float64, meta=np.empty(0))
    return da.Array(graph, name, (x.chunks[0], (4,)), dtype=np.float64, meta=np.empty((0, 0)))


def gauss_kde_eval(
    x: ArrayLike | da.Array,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    deriv_order: int,
    use_truncation: bool = True,
    cutoff: float = 5.0,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`_orvenna.gauss_kde_eval` on a chunked grid, lazily: a block of the result per chunk."""
    xs, ys = observations(x_obs, y_obs)
    _orvenna.gauss_kde_eval(np.empty(0), xs, ys, bw, deriv_order, use_truncation, cutoff)
    grid = as_grid("x", x, chunk_size)
    return evaluated(grid, xs, ys, Regression(bw, use_truncation, cutoff), deriv_order, client)


def gauss_kde_all_eval(
    x: ArrayLike | da.Array,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    use_truncation: bool = True,
    cutoff: float = 5.0,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`_orvenna.gauss_kde_all_eval` on a chunked grid, lazily: (n, 4), a block per chunk."""
    xs, ys = observations(x_obs, y_obs)
    _orvenna.gauss_kde_all_eval(np.empty(0), xs, ys, bw, use_truncation, cutoff)
    grid = as_grid("x", x, chunk_size)
    return evaluated(grid, xs, ys, Regression(bw, use_truncation, cutoff), None, client)


def gather(array: da.Array, *, client: Client | None = None, progress: bool = False) -> AnyArray:
    """`array.compute()`, each block sent once, as soon as it is done.

    Dask's compute joins the blocks on one worker and then sends the whole
    result on; here each block goes to its rows as soon as it is done, and a
    worker on this machine writes it into the result's memory directly.
    """
    with session(client) as active:
        return gathered(array, active, progress)


# Searches --------------------------------------------------------------------------------


def candidates(
    x: da.Array,
    samples: da.Array | None,
    x_obs: FloatArray,
    y_obs: FloatArray,
    regression: Regression,
    level: Level,
    client: Client,
    progress: bool,
) -> list[ChunkCandidates]:
    """Every non-empty chunk's candidates; a pair's second point is the next chunk's first."""
    chunks = non_empty_chunks(x)
    starts = [0, *np.cumsum(x.chunks[0]).tolist()]
    x_blocks = x.to_delayed().ravel().tolist()
    s_blocks = [None] * len(x_blocks) if samples is None else samples.to_delayed().ravel().tolist()
    delivery, shipment = shipped(x, chunks, True, x_obs, y_obs, regression, client)
    tasks = []
    for k, following, obs in zip(chunks, [*chunks[1:], None], shipment.per_task, strict=True):
        first_after = (
            None
            if following is None
            else delayed(head, pure=True)(x_blocks[following], s_blocks[following])
        )
        tasks.append(
            delayed(chunk_candidates, pure=True)(
                x_blocks[k],
                s_blocks[k],
                first_after,
                obs,
                starts[k],
                regression,
                delivery.near,
                level,
            )
        )
    return compute(tasks, client, progress)


def held_roots(
    x: ArrayLike | da.Array,
    samples: ArrayLike | da.Array | None,
    xs: FloatArray,
    ys: FloatArray,
    regression: Regression,
    level: Level,
    client: Client | None,
    chunk_size: int,
    progress: bool,
) -> FloatArray:
    grid = as_grid("x", x, chunk_size)
    by_chunk = None if samples is None else aligned_samples("y_grid", samples, grid, chunk_size)
    with session(client) as active:
        chunks = candidates(grid, by_chunk, xs, ys, regression, level, active, progress)
    raise_first_failure(chunks)
    return merged(chunks, level.tol)


def find_roots_on_grid(
    x: ArrayLike | da.Array,
    y_grid: ArrayLike | da.Array | None,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    yi: float,
    tol: float,
    max_iter: int,
    use_truncation: bool,
    cutoff: float,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> FloatArray:
    """`_orvenna.find_roots_on_grid` over a chunked grid: the same array, the same errors.

    y_grid None samples m' on the grid inside the tasks, as
    `gauss_kde_eval(x, ..., 1)` would.
    """
    xs, ys = observations(x_obs, y_obs)
    _orvenna.find_roots_on_grid(
        np.empty(0), np.empty(0), xs, ys, bw, yi, tol, max_iter, use_truncation, cutoff
    )
    level = Level(float(yi), float(tol), max_iter)
    held = held_roots(
        x,
        y_grid,
        xs,
        ys,
        Regression(bw, use_truncation, cutoff),
        level,
        client,
        chunk_size,
        progress,
    )
    return sorted_roots(held, level)


def find_extrema_from_grid(
    x: ArrayLike | da.Array,
    d1_grid: ArrayLike | da.Array | None,
    x_obs: ArrayLike,
    y_obs: ArrayLike,
    bw: float,
    tol: float,
    max_iter: int,
    use_truncation: bool,
    cutoff: float,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> dict[str, FloatArray]:
    """`_orvenna.find_extrema_from_grid` over a chunked grid: the same dict, the same errors."""
    xs, ys = observations(x_obs, y_obs)
    _orvenna.find_extrema_from_grid(
        np.empty(0), np.empty(0), xs, ys, bw, tol, max_iter, use_truncation, cutoff
    )
    level = Level(0.0, float(tol), max_iter)
    regression = Regression(bw, use_truncation, cutoff)
    held = held_roots(x, d1_grid, xs, ys, regression, level, client, chunk_size, progress)
    return classified(held, xs, ys, regression, level)


# The smoother on a cluster ---------------------------------------------------------------


def select_bandwidth(
    x: ArrayLike,
    y: ArrayLike,
    *,
    cutoff: float = 5.0,
    truncate: bool = True,
    nan_policy: str = "raise",
    client: Client | None = None,
) -> BandwidthSelection:
    """`KernelSmoother(x, y, bandwidth="cv", ...).selection`, candidates evaluated in parallel.

    The same bandwidth and criterion curve: pass `selection.bandwidth` to the smoother.
    """
    obs = prepare(x, y, nan_policy)
    with session(client) as active:
        return parallel_cross_validated(
            obs, bool(truncate), positive_finite("cutoff", cutoff), active
        )


def regression_of(smoother: KernelSmoother) -> Regression:
    return Regression(smoother.bandwidth, smoother.truncate, smoother.cutoff)


def derivative(
    smoother: KernelSmoother,
    at: ArrayLike | da.Array,
    order: int = 1,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`smoother.derivative(at, order)` on a chunked one-dimensional grid, lazily."""
    if isinstance(order, bool) or order not in (0, 1, 2, 3):
        raise ValueError(f"order must be 0, 1, 2 or 3, got {order!r}")
    return evaluated(
        as_grid("at", at, chunk_size),
        smoother.x,
        smoother.y,
        regression_of(smoother),
        int(order),
        client,
    )


def derivatives(
    smoother: KernelSmoother,
    at: ArrayLike | da.Array,
    *,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
) -> da.Array:
    """`smoother.derivatives(at)` on a chunked one-dimensional grid, lazily: (n, 4)."""
    return evaluated(
        as_grid("at", at, chunk_size), smoother.x, smoother.y, regression_of(smoother), None, client
    )


def crossings(
    smoother: KernelSmoother,
    grid: ArrayLike | da.Array,
    level: float = 0.0,
    *,
    tol: float = 1e-9,
    max_iter: int = 100,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> FloatArray:
    """`smoother.crossings(level, grid)` on a grid too fine for one call."""
    return find_roots_on_grid(
        grid,
        None,
        smoother.x,
        smoother.y,
        smoother.bandwidth,
        level,
        tol,
        max_iter,
        smoother.truncate,
        smoother.cutoff,
        client=client,
        chunk_size=chunk_size,
        progress=progress,
    )


def extrema(
    smoother: KernelSmoother,
    grid: ArrayLike | da.Array,
    *,
    min_prominence: float | None = None,
    min_height: float | None = None,
    min_distance: float | None = None,
    significance: float | None = None,
    noise: Noise = "global",
    tol: float = 1e-9,
    max_iter: int = 100,
    client: Client | None = None,
    chunk_size: int = DEFAULT_CHUNK,
    progress: bool = False,
) -> Extrema:
    """`smoother.extrema(grid, ...)` on a grid too fine for one call: the same table (the
    p-values are computed here, on the smoother's default grid)."""
    points = as_grid("grid", grid, chunk_size)
    if points.shape[0] < 2:
        raise ValueError(f"grid must have at least 2 points, got {points.shape[0]}")
    found = find_extrema_from_grid(
        points,
        None,
        smoother.x,
        smoother.y,
        smoother.bandwidth,
        tol,
        max_iter,
        smoother.truncate,
        smoother.cutoff,
        client=client,
        chunk_size=chunk_size,
        progress=progress,
    )
    first, last = compute([points[0], points[-1]], client)
    return smoother.extrema_table(
        found,
        (float(first), float(last)),
        min_prominence,
        min_height,
        min_distance,
        significance=significance,
        noise=noise,
    )
