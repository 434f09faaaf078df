"""Tasks handed to a cluster, with Dask's progress bar when asked."""

# distributed leaves much of its API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

from collections.abc import Sequence
from typing import Any


def submitted(tasks: Sequence[Any], client: Any, progress: bool) -> list[Any]:
    futures = client.compute(list(tasks))
    if progress:
        from distributed import progress as show_progress

        show_progress(futures)
    return list(futures)
