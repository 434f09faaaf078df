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
