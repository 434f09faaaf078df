"""From observations to a smoothed curve and classified stationary points."""

from dataclasses import dataclass

import numpy as np

import _orvenna
from orvenna_demo.observations import Observations
from orvenna_demo.settings import Settings

KINDS = ("local_min", "local_max", "plateau")


@dataclass(frozen=True)
class SmoothedCurve:
    x: np.ndarray
    value: np.ndarray
    slope: np.ndarray


@dataclass(frozen=True)
class StationaryPoint:
    x: float
    kind: str
    value: float
    curvature: float


def evaluation_grid(obs: Observations, points: int) -> np.ndarray:
    return np.linspace(float(obs.x[0]), float(obs.x[-1]), points)


def regression(obs: Observations, grid: np.ndarray, order: int, s: Settings) -> np.ndarray:
    return np.asarray(
        _orvenna.gauss_kde_eval(grid, obs.x, obs.y, s.bw, order, s.use_truncation, s.cutoff)
    )


def smooth(obs: Observations, grid: np.ndarray, s: Settings) -> SmoothedCurve:
    return SmoothedCurve(grid, regression(obs, grid, 0, s), regression(obs, grid, 1, s))


def stationary_points(
    obs: Observations, curve: SmoothedCurve, s: Settings
) -> list[StationaryPoint]:
    """Every stationary point in ascending x; raises RuntimeError as the module does."""
    found = _orvenna.find_extrema_from_grid(
        curve.x, curve.slope, obs.x, obs.y, s.bw, s.tol, s.max_iter, s.use_truncation, s.cutoff
    )
    assert isinstance(found, dict)
    located = [
        (float(t), kind) for kind in KINDS for t in np.asarray(found[kind]) if not np.isnan(t)
    ]  # an empty kind comes back as one NaN
    located.sort()
    at = np.array([t for t, _ in located], dtype=np.float64)
    rows = np.asarray(
        _orvenna.gauss_kde_all_eval(at, obs.x, obs.y, s.bw, s.use_truncation, s.cutoff)
    ).reshape(-1, 4)
    return [
        StationaryPoint(t, kind, float(row[0]), float(row[2]))
        for (t, kind), row in zip(located, rows, strict=True)
    ]
