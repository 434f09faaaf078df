"""A chunked array gathered into one NumPy array here, as its blocks finish.

Dask's own compute of an array concatenates all blocks on one worker and then
sends the whole to the client: every byte crosses the network twice, and the
client waits for the last block before the first one leaves. Here each block
goes once, as soon as it is done, straight to its rows. A worker on this
machine writes its block into the result's own memory (an anonymous file of
this process, which it opens by this process's /proc entry), so nothing is sent
at all; a worker elsewhere sends the block back and this process copies it in.
"""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

import math
import mmap
import os
import secrets
import stat
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import dask.array as da
import numpy as np
from dask.delayed import delayed
from numpy.typing import NDArray

from orvenna.dask._cluster import session
from orvenna.dask._futures import submitted

AnyArray = NDArray[Any]

# The token that proves a file is this result's sits in the first page; the
# values start page-aligned after it, where mmap can map them.
HEADER = mmap.PAGESIZE
TOKEN_BYTES = 16

# The pages of an anonymous file come 4 KiB at a time, and a worker writing into pages
# not yet there allocates them under the file's lock: two workers writing their blocks
# at once took turns, about 50 ms for each 32 MB block, against 11 ms into pages that
# are there. A thread of this process allocates them ahead of the workers instead, a
# step at a time from the first row (the order blocks tend to finish in), while the
# tasks compute; the lock is held for one step at a time.
ALLOCATION_STEP = 32 << 20


@dataclass(frozen=True)
class Slot:
    """Where a block's rows belong: their shape and type, and their place in the result's file.

    path is None where the result has no file that a worker could open.
    """

    shape: tuple[int, ...]
    dtype: str
    path: str | None
    token: bytes
    offset: int


def deposit(block: Any, slot: Slot) -> AnyArray | None:
    """None once the block is written to its slot in the result's file; the block itself
    when this worker cannot reach that file (another machine, another process namespace)."""
    values = np.ascontiguousarray(block)
    if values.shape != slot.shape or values.dtype != np.dtype(slot.dtype):
        # Trusting a block that disagrees with its chunk would write over its neighbours.
        raise ValueError(
            f"a block has shape {values.shape} and type {values.dtype}, "
            f"but its chunk has shape {slot.shape} and type {slot.dtype}"
        )
    if slot.path is None:
        return values
    try:
        # Only a regular file can be the result's: opening anything else could act on a device.
        if not stat.S_ISREG(os.stat(slot.path).st_mode):
            return values
        fd = os.open(slot.path, os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return values
    try:
        if os.pread(fd, len(slot.token), 0) != slot.token:
            return values  # a file of the same name, but not the result's
        written_all(fd, values.reshape(-1).view(np.uint8).data, slot.offset)
    except OSError:
        return values  # the whole block again: this process copies it over
    finally:
        os.close(fd)
    return None


def written_all(fd: int, data: memoryview, offset: int) -> None:
    done = 0
    while done < len(data):
        done += os.pwrite(fd, data[done:], offset + done)


@dataclass
class Output:
    """The result's values, and the file that workers on this machine write them to."""

    values: AnyArray
    path: str | None
    token: bytes


@contextmanager
def output(shape: tuple[int, ...], dtype: np.dtype[Any]) -> Iterator[Output]:
    """Memory for the result, in an anonymous file where the platform has them."""
    nbytes = math.prod(shape) * dtype.itemsize
    # Objects are pointers into the worker's own memory: they have to travel whole.
    fd = anonymous_file(HEADER + nbytes) if nbytes > 0 and not dtype.hasobject else None
    if fd is None:
        yield Output(np.empty(shape, dtype), None, b"")
        return
    stop = threading.Event()
    ahead = threading.Thread(target=allocated_ahead, args=(fd, HEADER + nbytes, stop), daemon=True)
    try:
        token = secrets.token_bytes(TOKEN_BYTES)
        os.pwrite(fd, token, 0)
        mapped = mmap.mmap(fd, nbytes, offset=HEADER)
        values = np.frombuffer(mapped, dtype).reshape(shape)
        ahead.start()
        yield Output(values, f"/proc/{os.getpid()}/fd/{fd}", token)
    finally:
        stop.set()
        if ahead.is_alive():
            ahead.join()
        # The mapping keeps the memory for as long as the array lives.
        os.close(fd)


def allocated_ahead(fd: int, size: int, stop: threading.Event) -> None:
    """The file's pages allocated up to size, a step at a time, until stop is set."""
    if not hasattr(os, "posix_fallocate"):
        return
    for at in range(0, size, ALLOCATION_STEP):
        if stop.is_set():
            return
        try:
            os.posix_fallocate(fd, at, min(ALLOCATION_STEP, size - at))
        except OSError:
            return  # the workers' writes allocate the pages themselves


def anonymous_file(size: int) -> int | None:
    if not (hasattr(os, "memfd_create") and os.path.isdir("/proc/self/fd")):
        return None
    try:
        fd = os.memfd_create("orvenna-gather", os.MFD_CLOEXEC)
    except OSError:
        return None
    try:
        os.ftruncate(fd, size)
    except OSError:
        os.close(fd)
        return None
    return fd


def gather(array: da.Array, *, client: Any | None = None, progress: bool = False) -> AnyArray:
    """`array.compute()`, each block sent once, as soon as it is done.

    Dask's compute joins the blocks on one worker and then sends the whole
    result on; here each block goes to its rows as soon as it is done, and a
    worker on this machine writes it into the result's memory directly.
    """
    with session(client) as active:
        return gathered(array, active, progress)


def gathered(array: da.Array, client: Any, progress: bool) -> AnyArray:
    if array.ndim == 0:
        raise ValueError("gather takes an array of one dimension or more")
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError("the array's chunk sizes are unknown: call compute_chunk_sizes() first")
    # One block per chunk of the first axis, so that each block's rows are contiguous.
    array = array.rechunk({axis: -1 for axis in range(1, array.ndim)})
    rows = array.chunks[0]
    starts = [0, *np.cumsum(rows).tolist()]
    row_bytes = math.prod(array.shape[1:]) * array.dtype.itemsize
    blocks = array.to_delayed().ravel().tolist()
    with output(array.shape, array.dtype) as out:
        tasks = [
            delayed(deposit, pure=True)(
                block,
                Slot(
                    (size, *array.shape[1:]),
                    array.dtype.str,
                    out.path,
                    out.token,
                    HEADER + start * row_bytes,
                ),
            )
            for block, start, size in zip(blocks, starts[:-1], rows, strict=True)
        ]
        futures = submitted(tasks, client, progress)
        from distributed import as_completed

        place = {future.key: k for k, future in enumerate(futures)}
        for future, block in as_completed(futures, client.loop, with_results=True):
            if block is not None:
                k = place[future.key]
                out.values[starts[k] : starts[k + 1]] = block
        return out.values
