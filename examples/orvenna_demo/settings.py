"""The smoothing and search parameters of one run."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Settings:
    bw: float
    cutoff: float
    tol: float
    max_iter: int
    grid: int
    use_truncation: bool


def default_bandwidth(x_min: float, x_max: float) -> float:
    """A fiftieth of the x range: narrow enough to keep peaks a few percent wide."""
    return (x_max - x_min) / 50.0
