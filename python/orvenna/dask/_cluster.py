"""The cluster the tasks run on: a local one made for native tasks, or the caller's."""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

import dask

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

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
