"""The cross-validated bandwidth with the coarse candidates evaluated in parallel on a cluster."""

# dask and distributed leave much of their API untyped.
# mypy: disallow-untyped-calls=False, warn-return-any=False

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from numpy.typing import ArrayLike

from orvenna import _args
from orvenna._args import CUTOFF, NAN_POLICY, TRUNCATE
from orvenna._bandwidth import (
    PRICE_FACTOR,
    BandwidthSelection,
    Criterion,
    coarse_candidates,
    cross_validated,
    search_range,
)
from orvenna._data import Observations, prepare
from orvenna._engine import Smoothing
from orvenna.dask._cluster import session

if TYPE_CHECKING:
    from distributed import Client


def evaluate(criterion: Criterion, bw: float) -> float:
    return criterion(bw)


@dataclass
class ClusterCriterion(Criterion):
    """The package's criterion, its coarse candidates evaluated a wave at a time on a cluster.

    When the search asks for a coarse candidate not yet known, that candidate
    and the next ones (one per worker, none priced above PRICE_FACTOR times the
    one asked for) are evaluated at once; the others wait in `ahead` until the
    search asks for them, so the search, its answer and its curve are those of
    the serial search. Every other evaluation runs alone on the cluster.
    """

    client: Any = None
    remote: Any = None  # the plain criterion, on every worker
    candidates: list[float] = field(default_factory=list)
    ahead: dict[float, float] = field(default_factory=dict)

    def __call__(self, bw: float) -> float:
        if bw not in self.seen:
            if bw not in self.ahead:
                self.evaluate_wave(bw)
            self.seen[bw] = self.ahead.pop(bw)
            if self.progress is not None:
                self.progress()
        return self.seen[bw]

    def evaluate_wave(self, bw: float) -> None:
        wave = [bw]
        if bw in self.candidates:
            workers = sum(self.client.nthreads().values())
            limit = PRICE_FACTOR * self.price(bw)
            later = self.candidates[self.candidates.index(bw) + 1 :]
            wave += [
                h
                for h in later
                if h not in self.seen and h not in self.ahead and self.price(h) <= limit
            ]
            wave = wave[:workers]
        futures = [self.client.submit(evaluate, self.remote, h, pure=False) for h in wave]
        self.ahead.update(zip(wave, self.client.gather(futures), strict=True))


def parallel_cross_validated(
    obs: Observations, settings: Smoothing, client: Any
) -> BandwidthSelection:
    """cross_validated's selection, with candidates evaluated in parallel on `client`."""
    candidates = coarse_candidates(*search_range(obs, settings))

    def make(obs: Observations, held_out: Any, settings: Smoothing, progress: Any) -> Criterion:
        plain = Criterion(obs, held_out, settings, None)
        remote = client.scatter([plain], broadcast=True, hash=False)[0]
        return ClusterCriterion(
            obs,
            held_out,
            settings,
            progress,
            client=client,
            remote=remote,
            candidates=candidates,
        )

    return cross_validated(obs, settings, None, make)


def select_bandwidth(
    x: ArrayLike,
    y: ArrayLike,
    *,
    cutoff: float = CUTOFF,
    truncate: bool = TRUNCATE,
    nan_policy: str = NAN_POLICY,
    client: Client | None = None,
) -> BandwidthSelection:
    """`KernelSmoother(x, y, bandwidth="cv", ...).selection`, candidates evaluated in parallel.

    The same bandwidth and criterion curve, and the smoother's refusals: pass
    `selection.bandwidth` to the smoother.
    """
    reach = _args.cutoff("cutoff", cutoff)
    unchosen = Smoothing(math.nan, _args.truncate(truncate), reach)
    obs = prepare(x, y, nan_policy)
    with session(client) as active:
        return parallel_cross_validated(obs, unchosen, active)
