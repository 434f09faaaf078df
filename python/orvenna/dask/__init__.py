"""The smoother's work over a Dask cluster: chunked grids, chunked searches, parallel bandwidths.

    >>> import dask.array as da
    >>> import orvenna, orvenna.dask
    >>> smoother = orvenna.KernelSmoother(x, y, bandwidth=0.01)
    >>> grid = da.linspace(x.min(), x.max(), 100_000_000, chunks=1_000_000)
    >>> rows = orvenna.dask.derivatives(smoother, grid)       # lazy, (n, 4), a block per chunk
    >>> found = orvenna.dask.extrema(smoother, grid)          # same arrays as one call
    >>> values = orvenna.dask.gather(rows)                    # one NumPy array here
    >>> maps = orvenna.dask.sizer(x, y)                       # a task per bandwidth

The functions named after the smoother's methods (`derivative`,
`derivatives`, `crossings`, `extrema`) and `select_bandwidth` take its
arguments and refuse what it refuses. The functions named after `_orvenna`'s
take its arguments, refuse what it refuses, with the grid (and its samples)
as `dask.array`s, and give the same bits as one call of the native function
on the whole grid. `_orvenna` holds the interpreter lock for a whole call, so
the work belongs in worker processes of one thread each. The lazy
evaluations scatter the observations to the cluster of a `client` given to
them, and otherwise carry them in the graph (each piece once), to be computed
on any scheduler. The searches run on the given client, else on the current
default one, else on a `local_cluster()` that they start and close. Install
with the extra `orvenna[dask]`.
"""

try:
    import dask.array  # noqa: F401
    import distributed  # noqa: F401
except ImportError as error:
    raise ImportError(
        f"{error}\n\norvenna.dask needs Dask and distributed, which the extra "
        "orvenna[dask] installs:\n\n    python -m pip install 'orvenna[dask]'"
    ) from error

from orvenna.dask._bandwidth import select_bandwidth
from orvenna.dask._chunks import DEFAULT_CHUNK
from orvenna.dask._cluster import local_cluster, session
from orvenna.dask._evaluation import derivative, derivatives, gauss_kde_all_eval, gauss_kde_eval
from orvenna.dask._gather import gather
from orvenna.dask._search import crossings, extrema, find_extrema_from_grid, find_roots_on_grid
from orvenna.dask._sizer import sizer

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
