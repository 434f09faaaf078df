"""orvenna.dask on its local cluster of two worker processes against one _orvenna call.

Prints one table and writes build/bench/dask_results.json (untracked):
- all four values on 2e7 grid points, chunked and gathered into this process
  with orvenna.dask.gather, against one gauss_kde_all_eval call (interleaved
  rounds, best of each); dask's own compute of the same array for reference;
- the extrema on a 1e8-point grid of a 1e6-observation signal (about 100
  observations per window), with each worker's peak resident memory under a
  4 GiB limit;
- the extrema on a 1e7-point grid, chunked and in one call, compared bit for bit;
- the share of each chunked run that the workers spent outside the tasks'
  own computation, at the default chunk size.
"""

from __future__ import annotations

import json
import sys
import threading
from pathlib import Path

import dask.array as da
import numpy as np
import psutil
from distributed import Client, futures_of, get_task_stream, wait

import _orvenna
import orvenna.dask as od
from timing import timed

WORKERS = 2
MEMORY_LIMIT = 4 * 2**30
N_OBS = 1_000_000
EVAL_POINTS = 20_000_000
EVAL_ROUNDS = 4
FINE_GRID = 100_000_000
CHECKED_GRID = 10_000_000
WINDOW_OBS = 100  # observations within cutoff bandwidths of a point, about
CUTOFF = 5.0
TOL, MAX_ITER = 1e-9, 100


def signal() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(20261216)
    x = np.sort(rng.uniform(0.0, 1.0, N_OBS))
    y = np.sin(12.0 * x) + np.cos(31.0 * x) + 0.3 * rng.standard_normal(N_OBS)
    return x, y


def bandwidth(window_obs: float) -> float:
    return window_obs / N_OBS / (2.0 * CUTOFF)


class PeakMemory:
    """Each worker's peak resident memory, sampled every 0.2 s while in use."""

    def __init__(self, client: Client) -> None:
        self.client = client
        self.peak: dict[str, int] = {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self) -> None:
        while not self.done.wait(0.2):
            for worker, rss in self.client.run(lambda: psutil.Process().memory_info().rss).items():
                self.peak[worker] = max(self.peak.get(worker, 0), rss)

    def __enter__(self) -> PeakMemory:
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.done.set()
        self.thread.join()


def outside_tasks(stream: list[dict], wall: float) -> float:
    """The share of the workers' time in the run not spent computing in tasks."""
    computing = sum(
        s["stop"] - s["start"]
        for task in stream
        for s in task["startstops"]
        if s["action"] == "compute"
    )
    return 1.0 - computing / (WORKERS * wall)


def spread(ratios: list[float]) -> str:
    return f"{min(ratios):.2f}-{max(ratios):.2f}x"


def same_dict(a: dict, b: dict) -> bool:
    return list(a) == list(b) and all(
        np.asarray(a[k]).view(np.int64).tolist() == np.asarray(b[k]).view(np.int64).tolist()
        for k in a
    )


def evaluation(client: Client, x: np.ndarray, y: np.ndarray) -> dict:
    bw = bandwidth(30)
    grid = np.linspace(0.0, 1.0, EVAL_POINTS)
    one_times, chunked_times, overheads, kept_times, kept_overheads = [], [], [], [], []
    computed_times = []
    for _ in range(EVAL_ROUNDS):
        expected, t_one = timed(lambda: np.asarray(_orvenna.gauss_kde_all_eval(grid, x, y, bw)))
        one_times.append(t_one)
        del expected
        # The grid made on the workers: from a NumPy array it would travel in the graph.
        lazy_grid = da.linspace(0.0, 1.0, EVAL_POINTS, chunks=od.DEFAULT_CHUNK)
        with get_task_stream(client) as stream:
            rows, t_chunked = timed(
                lambda: od.gather(
                    od.gauss_kde_all_eval(lazy_grid, x, y, bw, client=client), client=client
                )
            )
        chunked_times.append(t_chunked)
        overheads.append(outside_tasks(stream.data, t_chunked))
        del rows
        # Dask's compute joins the blocks on a worker and sends the whole result on.
        rows, t_computed = timed(
            lambda: od.gauss_kde_all_eval(lazy_grid, x, y, bw, client=client).compute()
        )
        computed_times.append(t_computed)
        del rows
        # The same blocks left on the workers (as a pipeline that reduces or
        # writes them would): without the 640 MB gathered into this process.
        with get_task_stream(client) as stream:
            kept, t_kept = timed(
                lambda: wait(
                    futures_of(
                        client.persist(od.gauss_kde_all_eval(lazy_grid, x, y, bw, client=client))
                    )
                )
            )
        kept_times.append(t_kept)
        kept_overheads.append(outside_tasks(stream.data, t_kept))
        del kept
    return {
        "points": EVAL_POINTS,
        "window_obs": 30,
        "tasks": -(-EVAL_POINTS // od.DEFAULT_CHUNK),
        "one_call_s": min(one_times),
        "chunked_s": min(chunked_times),
        "speed_up": min(one_times) / min(chunked_times),
        "outside_tasks": min(overheads),
        "dask_compute_s": min(computed_times),
        "dask_compute_speed_up": min(one_times) / min(computed_times),
        "kept_on_cluster_s": min(kept_times),
        "kept_speed_up": min(one_times) / min(kept_times),
        "kept_outside_tasks": min(kept_overheads),
        # Every round's figures, in run order: the machine's speed moves between minutes.
        "rounds": {
            "one_call_s": one_times,
            "chunked_s": chunked_times,
            "dask_compute_s": computed_times,
            "kept_on_cluster_s": kept_times,
        },
        "round_speed_ups": [one / c for one, c in zip(one_times, chunked_times, strict=True)],
    }


def fine_extrema(client: Client, x: np.ndarray, y: np.ndarray) -> dict:
    bw = bandwidth(WINDOW_OBS)
    grid = da.linspace(0.0, 1.0, FINE_GRID, chunks=od.DEFAULT_CHUNK)
    with PeakMemory(client) as memory, get_task_stream(client) as stream:
        found, t = timed(
            lambda: od.find_extrema_from_grid(
                grid, None, x, y, bw, TOL, MAX_ITER, True, CUTOFF, client=client
            )
        )
    return {
        "grid": FINE_GRID,
        "window_obs": WINDOW_OBS,
        "seconds": t,
        "tasks": len(stream.data),
        "chunks": grid.numblocks[0],
        "extrema": {k: int(np.count_nonzero(~np.isnan(v))) for k, v in found.items()},
        "peak_rss_per_worker_gib": max(memory.peak.values()) / 2**30,
        "outside_tasks": outside_tasks(stream.data, t),
    }


def checked_extrema(client: Client, x: np.ndarray, y: np.ndarray) -> dict:
    bw = bandwidth(WINDOW_OBS)
    # Made on the workers (a NumPy grid would travel in the graph, 80 MB), and
    # computed here once for the one call.
    lazy_grid = da.linspace(0.0, 1.0, CHECKED_GRID, chunks=od.DEFAULT_CHUNK)
    grid = lazy_grid.compute()

    def one_call() -> dict:
        slope = np.asarray(_orvenna.gauss_kde_eval(grid, x, y, bw, 1, True, CUTOFF))
        return dict(
            _orvenna.find_extrema_from_grid(grid, slope, x, y, bw, TOL, MAX_ITER, True, CUTOFF)
        )

    expected, t_one = timed(one_call)
    found, t_chunked = timed(
        lambda: od.find_extrema_from_grid(
            lazy_grid,
            None,
            x,
            y,
            bw,
            TOL,
            MAX_ITER,
            True,
            CUTOFF,
            client=client,
        )
    )
    return {
        "grid": CHECKED_GRID,
        "one_call_s": t_one,
        "chunked_s": t_chunked,
        "speed_up": t_one / t_chunked,
        "same_arrays": same_dict(found, expected),
    }


def main() -> int:
    x, y = signal()
    with (
        od.local_cluster(WORKERS, memory_limit=MEMORY_LIMIT, silence_logs=40) as cluster,
        Client(cluster) as client,
    ):
        results = {
            "evaluation": evaluation(client, x, y),
            "checked_extrema": checked_extrema(client, x, y),
            "fine_extrema": fine_extrema(client, x, y),
        }
    e, c, f = results["evaluation"], results["checked_extrema"], results["fine_extrema"]
    rows = [
        (
            "all four on 2e7 points gathered here (30 obs/window)",
            f"{e['one_call_s']:.1f} s one call, {e['chunked_s']:.1f} s chunked",
            f"{e['speed_up']:.2f}x (target >= 1.7x; rounds {spread(e['round_speed_ups'])}), "
            f"{e['tasks']} tasks",
        ),
        (
            "the same with dask's own compute",
            f"{e['dask_compute_s']:.1f} s chunked",
            f"{e['dask_compute_speed_up']:.2f}x",
        ),
        (
            "the same, blocks kept on the workers",
            f"{e['kept_on_cluster_s']:.1f} s chunked",
            f"{e['kept_speed_up']:.2f}x, {100 * e['kept_outside_tasks']:.1f} % outside the tasks",
        ),
        (
            "extrema, 1e7 grid, 100 obs/window",
            f"{c['one_call_s']:.1f} s one call, {c['chunked_s']:.1f} s chunked",
            f"same arrays: {c['same_arrays']}, {c['speed_up']:.2f}x",
        ),
        (
            "extrema, 1e8 grid, 1e6 obs",
            f"{f['seconds']:.1f} s, {f['tasks']} tasks",
            f"peak {f['peak_rss_per_worker_gib']:.2f} GiB per worker (limit 4 GiB)",
        ),
        (
            "outside the tasks' computation",
            f"{100 * e['outside_tasks']:.1f} % (evaluation)",
            f"{100 * f['outside_tasks']:.1f} % (1e8 extrema), target < 10 %",
        ),
    ]
    width = max(len(r[0]) for r in rows)
    for name, time_text, figure in rows:
        print(f"{name:<{width}}  {time_text:<34}  {figure}")
    out = Path(__file__).resolve().parent.parent / "build" / "bench" / "dask_results.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=2) + "\n")
    return 0 if c["same_arrays"] else 1


if __name__ == "__main__":
    sys.exit(main())
