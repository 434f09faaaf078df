"""The native rules that orvenna.dask's client mirrors, against the native module itself.

The chunked search scans each chunk as src/search/crossings.cpp scans a grid,
merges every chunk's candidates as src/search/root_merge.cpp does, and for a
negative or NaN tolerance classifies the roots as src/search/extrema.cpp
does. Here the per-chunk step runs in this process, chunk by chunk, and the
aggregate is compared with one native call on tricky cases; no cluster is
needed.
"""

import itertools
import math

import numpy as np
import pytest

pytest.importorskip("dask.array")

import _orvenna
from orvenna._engine import Level, Smoothing
from orvenna.dask._candidates import ChunkCandidates, chunk_candidates
from orvenna.dask._merge import classified, merged, raise_first_failure, sorted_roots


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.int64).tolist()


def hits_only(candidates):
    return [
        ChunkCandidates(np.array(candidates, dtype=np.float64), np.empty(0), 0.0, 0.0, True, True)
    ]


# Candidates in the order found, with ties at exactly tol, signed zeros, infinities
# and NaN: the native merge keeps the first of any two within tol of each other.
CANDIDATES = {
    "exactly-tol-apart": ([0.1, 0.2, 0.30000000000000004, 0.4, 0.35], 0.1),
    "chain": ([0.0, 0.15, 0.3, 0.45, 0.075, 0.6], 0.1),
    "signed-zeros": ([-0.0, 0.0, 1e-300, -1e-300, 5.0], 0.0),
    "infinities": ([math.inf, 1e308, -math.inf, math.inf, 0.0, -1e308], 1e308),
    "nan": ([math.nan, 1.0, math.nan, 1.0 + 1e-12, 2.0], 1e-9),
    "infinite-tol": ([3.0, -2.0, math.nan, math.inf, 7.0], math.inf),
    "later-blocked": ([5.0, 5.05, 4.96, 5.1, 5.0999999999999996], 0.05),
}


@pytest.mark.parametrize("candidates, tol", CANDIDATES.values(), ids=CANDIDATES.keys())
def test_the_merge_keeps_what_the_native_merge_keeps(candidates, tol):
    # Samples on the level make every grid point a grid hit, merged in grid order.
    grid = np.array(candidates)
    native = _orvenna.find_roots_on_grid(
        grid, np.zeros_like(grid), np.empty(0), np.empty(0), 1.0, 0.0, tol, 0, False, 1.0
    )
    kept = merged(hits_only(candidates), tol)
    assert bits(np.sort(kept)) == bits(native)  # NaN last in both
    assert bits(sorted_roots(kept, Level(0.0, tol, 0))) == bits(native)


@pytest.fixture(scope="module")
def signal():
    rng = np.random.default_rng(7)
    x_obs = np.sort(rng.uniform(0.0, 10.0, 600))
    return x_obs, np.sin(2.0 * x_obs) + 0.1 * rng.standard_normal(x_obs.size)


BW = 0.05
GRID = np.linspace(0.1, 9.9, 400)
CUTS = (0, 1, 37, 37, 38, 200, 201, 399, 400)  # chunks of one point, and an empty one


def tricky_samples(signal):
    """m' with grid hits at chunk ends, signed zeros, NaN and infinite samples."""
    x_obs, y_obs = signal
    samples = np.asarray(_orvenna.gauss_kde_eval(GRID, x_obs, y_obs, BW, 1))
    samples[[0, 36, 37, 199, 200, 399]] = [0.0, -0.0, 0.0, -0.0, 0.0, 0.0]
    samples[60] = math.nan
    # Tiny and infinite samples of m's own sign: brackets that the refinement confirms.
    for i, value in ((38, 1e-12), (61, math.inf), (250, math.inf)):
        samples[i] = math.copysign(value, samples[i])
    return samples


def chunked_outcome(signal, samples, level, extrema):
    """The search chunk by chunk, each step as a task runs it, then the aggregate."""
    x_obs, y_obs = signal
    settings = Smoothing(BW, True, 5.0)
    chunks = []
    for start, stop in itertools.pairwise(CUTS):
        if start == stop:
            continue
        following = None if stop == GRID.size else (GRID[stop], samples[stop])
        chunks.append(
            chunk_candidates(
                GRID[start:stop],
                (x_obs, y_obs),
                True,
                samples[start:stop],
                following,
                start,
                settings,
                level,
                False,
            )
        )
    try:
        raise_first_failure(chunks)
        held = merged(chunks, level.tol)
        if extrema:
            return classified(held, x_obs, y_obs, settings, level)
        return sorted_roots(held, level)
    except RuntimeError as error:
        return str(error)


def native_outcome(signal, samples, level, extrema):
    x_obs, y_obs = signal
    try:
        if extrema:
            return _orvenna.find_extrema_from_grid(
                GRID, samples, x_obs, y_obs, BW, level.tol, level.max_iter, True, 5.0
            )
        return _orvenna.find_roots_on_grid(
            GRID, samples, x_obs, y_obs, BW, level.yi, level.tol, level.max_iter, True, 5.0
        )
    except RuntimeError as error:
        return str(error)


def same(got, want):
    if isinstance(want, dict):
        assert list(got) == list(want)
        for key in want:
            assert bits(got[key]) == bits(want[key]), key
    elif isinstance(want, str):
        assert got == want
    else:
        assert bits(got) == bits(want)


SPACING = GRID[1] - GRID[0]


@pytest.mark.parametrize(
    "tol, max_iter",
    [
        (1e-9, 100),
        (0.0, 0),
        (-1.0, 20),
        (math.nan, 20),
        (-math.inf, 5),
        (math.inf, 5),
        (2.5 * SPACING, 3),
        (1e-3, 100),
    ],
    ids=["1e-9", "zero-no-steps", "negative", "nan", "minus-inf", "inf", "across-chunks", "wide"],
)
@pytest.mark.parametrize("extrema", [False, True], ids=["roots", "extrema"])
def test_chunk_by_chunk_gives_the_outcome_of_one_call(signal, tol, max_iter, extrema):
    samples = tricky_samples(signal)
    level = Level(0.0, tol, max_iter)
    same(
        chunked_outcome(signal, samples, level, extrema),
        native_outcome(signal, samples, level, extrema),
    )


def test_a_level_other_than_zero(signal):
    samples = tricky_samples(signal) + 0.25
    level = Level(0.25, 1e-9, 100)
    same(
        chunked_outcome(signal, samples, level, False),
        native_outcome(signal, samples, level, False),
    )


def test_the_first_failing_pair_in_grid_order_raises(signal):
    # Samples of the wrong sign claim brackets in two chunks that m' does not have.
    samples = tricky_samples(signal)
    for i in (38, 250):
        samples[i] = -samples[i]
    level = Level(0.0, 1e-9, 100)
    want = native_outcome(signal, samples, level, True)
    assert isinstance(want, str)
    assert chunked_outcome(signal, samples, level, True) == want
