"""The SiZer map over a cluster: one task per bandwidth, each a row of both maps."""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

from typing import TYPE_CHECKING

from dask.delayed import delayed
from numpy.typing import ArrayLike

from orvenna._noise import Noise
from orvenna._sizer import SiZer, assembled, plan_of, sizer_row
from orvenna.dask._chunks import compute
from orvenna.dask._cluster import session

if TYPE_CHECKING:
    from distributed import Client


def sizer(
    x: ArrayLike,
    y: ArrayLike,
    *,
    bandwidths: ArrayLike | None = None,
    grid: ArrayLike | int | None = None,
    level: float = 0.95,
    weights: ArrayLike | None = None,
    nan_policy: str = "raise",
    noise: Noise = "global",
    client: Client | None = None,
    progress: bool = False,
) -> SiZer:
    """`orvenna.sizer(...)` with a task per bandwidth: the same arrays.

    The noise level is estimated here once; the observations go to the
    cluster once and every row's task reads them there. Runs on the given
    client, else the current default one, else a `local_cluster()` started
    and closed for the call.
    """
    plan = plan_of(x, y, bandwidths, grid, level, weights, nan_policy, noise)
    with session(client) as active:
        # A key of its own: an identical scatter of an earlier call may be on its way out.
        [inputs] = active.scatter([plan.inputs], broadcast=True, hash=False)
        tasks = [
            delayed(sizer_row, pure=True)(inputs, float(h), plan.grid, plan.level)
            for h in plan.bandwidths
        ]
        rows = compute(tasks, active, progress)
    return assembled(plan, rows)
