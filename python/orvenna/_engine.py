"""The package's one door to native code: `_orvenna` and the package's own native module.

Every other module calls the wrappers here, by name, with the settings record
`Smoothing`; only this module knows the native argument order. It also holds
the native vocabulary the package reads back (the kinds of stationary point,
the placeholder of an empty kind, the fixed messages of the searches) and the
native rules that Python code has to apply itself (the truncation window, the
strict-increase test), each written once.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _orvenna
from orvenna import _native
from orvenna._data import FloatArray

# The keys of find_extrema_from_grid's dict, in its order.
KINDS = ("local_min", "local_max", "plateau")

# The fixed messages of the searches' RuntimeError.
NON_FINITE_BISECTION = "KDE derivative returned non-finite values during bisection."
NO_SIGN_CHANGE = "Bisection requires a sign-changing interval."
NON_FINITE_CURVATURE = "Second KDE derivative non-finite at root positions."


@dataclass(frozen=True)
class Smoothing:
    """How the curve is smoothed: what the smoother, the bandwidth search and every task pass.

    `bw` is the bandwidth (a bandwidth search tries its own and reads the rest);
    with `truncate`, each point sums the observations within `cutoff * bw` of
    it. The estimator is the local polynomial of `degree` with prior
    `weights` of the observations (None: all equal); degree 0 without
    weights, Nadaraya-Watson, is the one the native module computes today.
    The record holds what the caller's entry point accepted: the smoother's
    converters, or the native module's own for the functions named after it.
    """

    bw: float
    truncate: bool
    cutoff: float
    degree: int = 0
    weights: FloatArray | None = None

    def at(self, bw: float) -> Smoothing:
        """The same smoothing at another bandwidth."""
        return dataclasses.replace(self, bw=bw)

    @property
    def half_width(self) -> float:
        """The truncation window's half-width, computed as the native window computes it."""
        return self.cutoff * self.bw


@dataclass(frozen=True)
class Level:
    """What a search looks for: where m' crosses `yi` (0 for the stationary points), with
    the native tolerance and bisection step limit, passed on as given."""

    yi: float
    tol: float
    max_iter: int


def _nadaraya_watson_arguments(settings: Smoothing) -> tuple[float, bool, float]:
    """The bandwidth, truncation and cutoff in the native order, for the one estimator the
    native functions compute."""
    if settings.degree != 0 or settings.weights is not None:
        raise NotImplementedError(
            f"the native functions compute degree 0 without weights, not degree "
            f"{settings.degree}{' with weights' if settings.weights is not None else ''}"
        )
    return settings.bw, settings.truncate, settings.cutoff


# Evaluation ------------------------------------------------------------------------------


def values(
    at: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing, order: int
) -> FloatArray:
    """m (order 0) or its derivative of `order` at every point of `at` (gauss_kde_eval)."""
    bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
    return _orvenna.gauss_kde_eval(at, x_obs, y_obs, bw, order, truncate, cutoff)


def all_values(
    at: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing
) -> FloatArray:
    """m, m', m'' and m''' at every point of `at`, shape (n, 4) (gauss_kde_all_eval)."""
    bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
    return _orvenna.gauss_kde_all_eval(at, x_obs, y_obs, bw, truncate, cutoff)


def value_at(
    point: float, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing, order: int
) -> float:
    """m or one derivative at one point, by the searches' own evaluator (kde_deriv_scalar)."""
    bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
    return _orvenna.kde_deriv_scalar(point, x_obs, y_obs, bw, order, truncate, cutoff)


# Searches --------------------------------------------------------------------------------


def crossings(
    grid: FloatArray,
    samples: FloatArray,
    x_obs: FloatArray,
    y_obs: FloatArray,
    settings: Smoothing,
    level: Level,
) -> FloatArray:
    """Where m' crosses level.yi, from its samples on the grid (find_roots_on_grid)."""
    bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
    return _orvenna.find_roots_on_grid(
        grid, samples, x_obs, y_obs, bw, level.yi, level.tol, level.max_iter, truncate, cutoff
    )


def stationary_points(
    grid: FloatArray,
    samples: FloatArray,
    x_obs: FloatArray,
    y_obs: FloatArray,
    settings: Smoothing,
    level: Level,
) -> dict[str, FloatArray]:
    """The stationary points by kind, as find_extrema_from_grid returns them (an empty kind
    as the placeholder; level.yi is not read)."""
    bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
    return _orvenna.find_extrema_from_grid(
        grid, samples, x_obs, y_obs, bw, level.tol, level.max_iter, truncate, cutoff
    )


def sorted_by_native_merge(roots: FloatArray, tol: float) -> FloatArray:
    """Roots no two of which lie within tol >= 0 of each other, in the order one native
    search returns them: handed to it as grid hits (samples on the level, no observations
    needed), it keeps every one and sorts them as it sorts its own."""
    return _orvenna.find_roots_on_grid(
        roots, np.zeros_like(roots), np.empty(0), np.empty(0), 1.0, 0.0, tol, 0, False, 1.0
    )


def classified_by_native(
    roots: FloatArray, x_obs: FloatArray, y_obs: FloatArray, settings: Smoothing, tol: float
) -> dict[str, FloatArray]:
    """find_extrema_from_grid's dict for roots as in sorted_by_native_merge, each classified
    by the native rule, its curvature error included (tol >= 0)."""
    return stationary_points(
        roots, np.zeros_like(roots), x_obs, y_obs, settings, Level(0.0, tol, 0)
    )


def without_placeholder(found: FloatArray) -> FloatArray:
    """A kind's positions from find_extrema_from_grid, which gives an empty kind as one NaN."""
    if found.size == 1 and math.isnan(float(found[0])):
        return found[:0]
    return found


def with_placeholder(positions: FloatArray) -> FloatArray:
    """A kind's positions as find_extrema_from_grid gives them: one NaN for none."""
    return positions if positions.size else np.array([math.nan])


def kernel_sums(
    at: FloatArray, x_obs: FloatArray, c: FloatArray, settings: Smoothing, kmax: int
) -> FloatArray:
    """Rows of sum_i c_i exp(-t_i^2 / 2) t_i^k, k = 0..kmax, t_i = (x_obs_i - at) / bw, at
    every point of `at`, within the settings' window (their degree and weights are not
    read: c carries whatever weights a sum needs)."""
    return _native.kernel_sums(
        np.ascontiguousarray(at, dtype=np.float64),
        x_obs,
        np.ascontiguousarray(c, dtype=np.float64),
        settings.bw,
        kmax,
        settings.truncate,
        settings.cutoff,
    )


# Bandwidth selection ---------------------------------------------------------------------


def leave_one_out(
    x_obs: FloatArray, y_obs: FloatArray, held_out: NDArray[np.int64], settings: Smoothing
) -> tuple[float, int]:
    """The sum of squared leave-one-out errors at the held-out indices of ascending x_obs,
    and how many of those predictions are undefined."""
    bw, truncate, cutoff = _nadaraya_watson_arguments(settings)
    # In units of scale**2, where the scale depends on y alone: the same for every bw.
    total, undefined, _scale = _native.leave_one_out(x_obs, y_obs, held_out, bw, truncate, cutoff)
    return total, undefined


# Native rules that Python code applies -------------------------------------------------------


def window_bounds(
    x_obs: FloatArray, lo: Any, hi: Any, half_width: float
) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Start and stop indices of the observations within half_width of [lo, hi] (arrays or
    numbers), by the native window's rule: on ascending x_obs it holds x_obs in
    [lo - half_width, hi + half_width], both bounds rounded, found by binary searches."""
    start = np.searchsorted(x_obs, np.subtract(lo, half_width), side="left")
    stop = np.searchsorted(x_obs, np.add(hi, half_width), side="right")
    return start, stop


def aligned(values: FloatArray) -> FloatArray:
    """values where the native functions read them in place: an array that reaches a task
    over the network can be a view at any byte offset of its message, and every native call
    would copy a misaligned one (a search's refinements call once per bracket)."""
    return values if values.flags.aligned else values.copy()


# The grid evaluators; the searches take samples after the grid.
EVALUATORS = ("gauss_kde_eval", "gauss_kde_all_eval")


def probe(function: str, *arguments: Any) -> None:
    """A probe call: the native `function` on an empty grid (and empty samples), every other
    argument the caller's own. It does no work, but converts every argument and compares
    the lengths of the observations, so it raises the module's own TypeError or ValueError,
    in its words, for whatever one call on the whole grid would refuse. The chunked
    functions named after the native ones make it before building any task: a refused
    argument fails at once, and never in every task later."""
    grid = (np.empty(0),) if function in EVALUATORS else (np.empty(0), np.empty(0))
    getattr(_orvenna, function)(*grid, *arguments)
