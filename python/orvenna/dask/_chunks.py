"""Chunked grids, and one task per chunk with its observations.

Every piece of work of this layer is a graph layer of one task per chunk of
a grid: task k takes block k of the grid, the observations that its points
can reach (see orvenna.dask._observations) and its own arguments. The lazy
evaluations return the layer as a `dask.array`; the searches compute it.
"""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import dask.array as da
import numpy as np
from dask.base import compute as compute_collections
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph
from numpy.typing import ArrayLike

from orvenna import _args
from orvenna._data import FloatArray
from orvenna._engine import Smoothing
from orvenna.dask._futures import submitted
from orvenna.dask._observations import Span, delivery_of, ship, span_of

# Grid points per task. A task then takes tens of milliseconds or more (a
# window of a few observations costs about 0.1 us per point), far above the
# scheduler's cost of about a millisecond per task.
DEFAULT_CHUNK = 1_000_000

Key = tuple[Any, ...]


@dataclass(frozen=True)
class Layer:
    """A graph layer of one task per chunk: its name, its graph and its tasks' keys."""

    name: str
    graph: HighLevelGraph
    keys: list[Key]


def as_grid(
    name: str, values: ArrayLike | da.Array, chunk_size: int, search: bool = False
) -> da.Array:
    """A one-dimensional float64 dask array (NumPy input is cut into chunks of chunk_size);
    with `search`, one the smoother takes as a search grid's points (its values are checked
    by the tasks)."""
    if isinstance(values, da.Array):
        if values.dtype.kind not in "biuf":
            raise TypeError(f"{name} must hold real numbers, not {values.dtype}")
        array = values
    else:
        points = _args.points(name, values)
        array = da.from_array(points, chunks=_args.chunk_size("chunk_size", chunk_size))
    if search and (array.ndim != 1 or array.shape[0] < _args.grid_count.low):
        raise _args.grid_shape_error(array.shape)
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


def non_empty_chunks(x: da.Array) -> list[int]:
    return [k for k, size in enumerate(x.chunks[0]) if size > 0]


def chunk_layer(
    name: str,
    x: da.Array,
    chunks: Sequence[int],
    task: Callable[[int], tuple[Any, ...]],
    dependencies: Sequence[Any],
    index: tuple[int, ...] = (),
) -> Layer:
    """A graph layer `name` of one task per chunk k of x, keyed (name, k, *index): task(k) is
    the task itself, a tuple (function, *arguments) whose arguments may name blocks of x
    ((x.name, k)) or of the other collections in `dependencies`."""
    keys = [(name, k, *index) for k in chunks]
    layer: dict[Any, Any] = {key: task(k) for key, k in zip(keys, chunks, strict=True)}
    collections: list[Any] = [x, *dependencies]
    graph = HighLevelGraph.from_collections(name, layer, dependencies=collections)
    return Layer(name, graph, keys)


def compute(tasks: Sequence[Any], client: Any | None, progress: bool = False) -> list[Any]:
    if client is None:
        return list(compute_collections(*tasks))
    return list(client.gather(submitted(tasks, client, progress)))


def computed(layer: Layer, client: Any | None, progress: bool) -> list[Any]:
    """The results of a layer's tasks, in the order of its keys."""
    return compute(
        [Delayed(key, layer.graph, layer=layer.name) for key in layer.keys], client, progress
    )


@dataclass(frozen=True)
class ChunkSummary:
    """A non-empty chunk's span and first point."""

    span: Span
    first: float


def summary(x: FloatArray) -> ChunkSummary:
    return ChunkSummary(span_of(x), float(x[0]))


def spans_of_chunks(
    x: da.Array, chunks: list[int], reach_next: bool, client: Any | None
) -> list[Span]:
    """Each chunk's span, with the next chunk's first point when reach_next."""
    name = "orvenna-span-" + tokenize(x.name, chunks)
    found = computed(
        chunk_layer(name, x, chunks, lambda k: (summary, (x.name, k)), ()), client, False
    )
    spans = []
    for own, following in zip(found, [*found[1:], None], strict=True):
        points = [own.span.lo, own.span.hi]
        if reach_next and following is not None:
            points.append(following.first)
        spans.append(span_of(np.array(points)))
    return spans


# What an empty chunk's task evaluates on: none of the observations.
NO_OBSERVATIONS = (np.empty(0), np.empty(0))


def tasks_with_observations(
    prefix: str,
    function: Callable[..., Any],
    x: da.Array,
    chunks: list[int],
    observations: tuple[FloatArray, FloatArray],
    settings: Smoothing,
    client: Any | None,
    arguments: Callable[[int], tuple[Any, ...]],
    dependencies: Sequence[Any] = (),
    reach_next: bool = False,
    index: tuple[int, ...] = (),
) -> Layer:
    """One task per chunk of `chunks`: function(block k of x, its observations, near,
    *arguments(k)), where near says that the task may cut them to its points' reach.

    The observations go to a cluster of `client` once (whole to every worker, or
    a slice per task, see orvenna.dask._observations), and otherwise travel in
    the graph, each piece once. reach_next: the task also evaluates at the next
    chunk's first point. An empty chunk's task gets no observations.
    """
    x_obs, y_obs = observations
    delivery = delivery_of(x_obs, y_obs, settings)
    filled = [k for k in chunks if x.chunks[0][k] > 0]
    spans: Sequence[Span | None] = [None] * len(filled)
    if delivery.per_task:
        spans = spans_of_chunks(x, filled, reach_next, client)
    shipment = ship(x_obs, y_obs, spans, settings, client)
    per_chunk = dict(zip(filled, shipment.per_task, strict=True))
    pieces = [obs for obs in per_chunk.values() if isinstance(obs, Delayed)]

    def reference(obs: Any) -> Any:
        return obs.key if isinstance(obs, Delayed) else obs

    name = prefix + tokenize(x.name, settings, *per_chunk.values(), *map(arguments, chunks))

    def task(k: int) -> tuple[Any, ...]:
        obs = reference(per_chunk.get(k, NO_OBSERVATIONS))
        return (function, (x.name, k), obs, delivery.near, *arguments(k))

    return chunk_layer(name, x, chunks, task, [*pieces, *dependencies], index)
