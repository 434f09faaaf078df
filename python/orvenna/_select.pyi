from typing import Annotated

import numpy
from numpy.typing import NDArray

def leave_one_out(
    x_obs: Annotated[NDArray[numpy.float64], dict(shape=(None,), order="C", device="cpu")],
    y_obs: Annotated[NDArray[numpy.float64], dict(shape=(None,), order="C", device="cpu")],
    held_out: Annotated[NDArray[numpy.int64], dict(shape=(None,), order="C", device="cpu")],
    bw: float,
    use_truncation: bool,
    cutoff: float,
) -> tuple[float, int]:
    """Sum of squared leave-one-out errors at the held-out indices of ascending x_obs,
    and the number of those whose prediction is undefined."""

# The array arguments of the binned functions, as nanobind renders them.
_Vector = Annotated[NDArray[numpy.float64], dict(shape=(None,), order="C", device="cpu")]
_Matrix = Annotated[NDArray[numpy.float64], dict(shape=(None, None), order="C", device="cpu")]
_Cube = Annotated[NDArray[numpy.float64], dict(shape=(None, None, None), order="C", device="cpu")]
_Counts = Annotated[NDArray[numpy.int64], dict(shape=(None,), order="C", device="cpu")]

def bin_linear(
    x_obs: _Vector, channels: _Matrix, spacing: float, first: int, intervals: int
) -> tuple[NDArray[numpy.float64], NDArray[numpy.int64]]:
    """Linear binning of every channel (rows of `channels`) of the observations x_obs onto
    the grid of nodes (first + j) * spacing, j = 0..intervals: per channel and interval the
    weight sent to the left node, to the right node, the second- and third-order weights and
    the sum of magnitudes (shape (channels, 5, intervals)), and the observations per
    interval."""

def binned_point_sums(
    at: _Vector,
    x_obs: _Vector,
    channels: _Matrix,
    bw: float,
    use_truncation: bool,
    cutoff: float,
    spacing: float,
    first: int,
    bins: _Cube,
    starts: _Counts,
    at_nodes: _Cube,
    kernel: _Matrix,
    half_width: int,
) -> tuple[NDArray[numpy.float64], NDArray[numpy.int64]]:
    """Binned kernel sums at the points `at` (shape (channels, kmax + 1, points)) from the
    sums at the grid's nodes, with the window's observations outside its whole intervals
    summed exactly; and per point the first and last whole interval, the first stencil node
    and the window's observations [lo, hi) (shape (points, 5))."""
