"""Reference counts and resident memory over many calls of every function,
failing calls included.

Every array result is sliced and dropped before its view, so the buffer has
to live exactly as long as the last view. The failing calls pass arrays that
need converting (strided, int64), so a converted copy that outlived its call
would show up in resident memory. ORVENNA_SOAK_CALLS sets the number of calls
of the memory test (`make soak` runs a million and prints the figures).
"""

import gc
import os
import sys
from typing import NamedTuple

import numpy as np
import pytest

import _orvenna
from support.array_forms import masked, memory_mapped, numpy_subclass, view_inside
from support.checks import rss_bytes
from support.differential import misaligned, read_only, strided
from support.plain_build import IN_SANITIZER_BUILD

CALLS = int(os.environ.get("ORVENNA_SOAK_CALLS", "100000"))
WARM_UP_CALLS = 2000
# A leak of the smallest result of the table (128 doubles) on every call of a
# tenth of the calls would already exceed this.
RSS_GROWTH_LIMIT = 8 * 1024 * 1024


class Call(NamedTuple):
    label: str
    name: str
    kwargs: dict
    raises: type | None = None


OUT_OF_MEMORY = numpy_subclass("OutOfMemory", MemoryError)


def call_table():
    grid = np.linspace(-3.0, 3.0, 2048)
    hits = np.linspace(-3.0, 3.0, 128)
    zeros = np.zeros(128)
    one_obs, one_val = np.array([0.0]), np.array([1.0])
    ramp_obs, ramp_val = np.array([0.0, 1.0]), np.array([0.0, 1.0])
    empty = np.empty(0)
    grid_kw = dict(x=grid, x_obs=empty, y_obs=empty, bw=0.5)
    search_kw = dict(
        x_obs=one_obs, y_obs=one_val, bw=1.0, tol=0.0, max_iter=40, use_truncation=False, cutoff=5.0
    )
    return [
        Call("grid values", "gauss_kde_eval", dict(grid_kw, deriv_order=1)),
        Call(
            "grid values over data",
            "gauss_kde_eval",
            dict(grid_kw, x=hits, x_obs=ramp_obs, y_obs=ramp_val, deriv_order=2),
        ),
        Call("grid rows", "gauss_kde_all_eval", dict(grid_kw, x=grid[:1024])),
        Call(
            "point",
            "kde_deriv_scalar",
            dict(
                xi=0.25,
                x_obs=ramp_obs,
                y_obs=ramp_val,
                bw=0.5,
                deriv_order=0,
                use_truncation=True,
                cutoff=5.0,
            ),
        ),
        Call("grid hits", "find_roots_on_grid", dict(search_kw, x=hits, y_grid=zeros, yi=0.0)),
        Call(
            "classified grid hits", "find_extrema_from_grid", dict(search_kw, x=hits, d1_grid=zeros)
        ),
        Call("no roots", "find_extrema_from_grid", dict(search_kw, x=hits, d1_grid=zeros + 1.0)),
        Call(
            "misaligned arrays",
            "find_extrema_from_grid",
            dict(
                search_kw,
                x=misaligned(hits),
                d1_grid=misaligned(zeros),
                x_obs=misaligned(one_obs),
                y_obs=misaligned(one_val),
            ),
        ),
        Call(
            "views inside longer arrays",
            "find_roots_on_grid",
            dict(
                search_kw,
                x=view_inside(hits),
                y_grid=view_inside(zeros),
                yi=0.0,
                x_obs=view_inside(one_obs),
                y_obs=view_inside(one_val),
            ),
        ),
        Call(
            "read-only and zero-length arrays",
            "gauss_kde_eval",
            dict(
                grid_kw, x=read_only(hits), x_obs=empty[:0], y_obs=read_only(empty), deriv_order=1
            ),
        ),
        Call(
            "memmap and masked observations",
            "kde_deriv_scalar",
            dict(
                xi=0.25,
                x_obs=memory_mapped(ramp_obs),
                y_obs=masked(ramp_val),
                bw=0.5,
                deriv_order=0,
                use_truncation=True,
                cutoff=5.0,
            ),
        ),
        Call(
            "bool given as int after plain arrays",
            "gauss_kde_eval",
            dict(grid_kw, x=hits, deriv_order=0, use_truncation=1),
            TypeError,
        ),
        Call(
            "byte-swapped array",
            "kde_deriv_scalar",
            dict(
                xi=0.25,
                x_obs=ramp_obs,
                y_obs=ramp_val.astype(">f8"),
                bw=0.5,
                deriv_order=0,
                use_truncation=True,
                cutoff=5.0,
            ),
            TypeError,
        ),
        Call(
            "conversion copy out of memory",
            "find_roots_on_grid",
            dict(search_kw, x=hits, y_grid=strided(zeros).view(OUT_OF_MEMORY), yi=0.0),
            MemoryError,
        ),
        Call(
            "bool given as int",
            "gauss_kde_eval",
            dict(grid_kw, x=strided(grid), deriv_order=0, use_truncation=1),
            TypeError,
        ),
        Call(
            "float given as str",
            "find_roots_on_grid",
            dict(search_kw, x=strided(hits), y_grid=zeros, yi="0"),
            TypeError,
        ),
        Call(
            "short y_obs",
            "gauss_kde_all_eval",
            dict(x=strided(grid), x_obs=np.arange(3), y_obs=one_val, bw=0.5),
            ValueError,
        ),
        Call(
            "short d1_grid",
            "find_extrema_from_grid",
            dict(search_kw, x=strided(hits), d1_grid=zeros[:10]),
            ValueError,
        ),
        Call(
            "no observations in a bracket",
            "find_roots_on_grid",
            dict(
                search_kw,
                x=strided(hits),
                y_grid=np.linspace(-1.0, 1.0, 128),
                yi=0.0,
                x_obs=empty,
                y_obs=empty,
            ),
            RuntimeError,
        ),
        Call(
            "no sign change",
            "find_roots_on_grid",
            dict(
                search_kw,
                x=np.array([0.2, 0.8]),
                y_grid=np.array([-1.0, 1.0]),
                yi=0.0,
                x_obs=ramp_obs.astype(np.int64),
                y_obs=ramp_val.astype(np.int64),
            ),
            RuntimeError,
        ),
        Call(
            "no curvature at a grid hit",
            "find_extrema_from_grid",
            dict(search_kw, x=strided(hits), d1_grid=zeros, x_obs=empty, y_obs=empty),
            RuntimeError,
        ),
    ]


CALL_TABLE = call_table()


def consume(result):
    """Touches the result through a view made after the result was dropped."""
    if isinstance(result, dict):
        views = [v[::2] for v in result.values()]
        del result
        return sum(float(v[0]) for v in views if len(v))
    if isinstance(result, np.ndarray):
        view = result.reshape(-1)[::2]
        del result
        return float(view[0]) if len(view) else 0.0
    return result


def call_once(call):
    function = getattr(_orvenna, call.name)
    if call.raises is None:
        return consume(function(**call.kwargs))
    try:
        function(**call.kwargs)
    except call.raises:
        return None
    raise AssertionError(f"{call.label}: {call.raises.__name__} not raised")


def array_refcounts(call):
    return {k: sys.getrefcount(v) for k, v in call.kwargs.items() if isinstance(v, np.ndarray)}


@pytest.mark.parametrize("call", CALL_TABLE, ids=[c.label for c in CALL_TABLE])
def test_calls_leave_argument_refcounts_unchanged(call):
    call_once(call)
    before = array_refcounts(call)
    for _ in range(1000):
        call_once(call)
    assert array_refcounts(call) == before


@pytest.mark.parametrize(
    "call",
    [c for c in CALL_TABLE if c.raises is None],
    ids=[c.label for c in CALL_TABLE if c.raises is None],
)
def test_results_hold_no_extra_reference(call):
    result = getattr(_orvenna, call.name)(**call.kwargs)
    # The local name and getrefcount's own argument.
    assert sys.getrefcount(result) == 2
    if isinstance(result, dict):
        # The dict's entry and getrefcount's argument.
        assert all(sys.getrefcount(result[k]) == 2 for k in result)


@pytest.mark.skipif(IN_SANITIZER_BUILD, reason="AddressSanitizer keeps freed memory in quarantine")
def test_resident_memory_stays_flat():
    for i in range(WARM_UP_CALLS):
        call_once(CALL_TABLE[i % len(CALL_TABLE)])
    gc.collect()
    before = rss_bytes()
    for i in range(CALLS):
        call_once(CALL_TABLE[i % len(CALL_TABLE)])
    gc.collect()
    after = rss_bytes()
    print(
        f"\n{CALLS} calls: resident memory {before / 2**20:.1f} MiB before, "
        f"{after / 2**20:.1f} MiB after ({(after - before) / 2**10:+.0f} KiB)"
    )
    assert after - before < RSS_GROWTH_LIMIT


# Each way of holding on to a result: the buffer must stay exactly as long as
# the last of them. Each takes the result and returns what it holds.
HOLDERS = {
    "nothing": lambda r: None,
    "slice": lambda r: r[::3, 1],
    "reshaped view": lambda r: r.reshape(-1),
    "memoryview": memoryview,
    "DLPack capsule": lambda r: r.__dlpack__(),
    "array from DLPack": np.from_dlpack,
}
RESULT_ROWS = 2**22  # a (rows, 4) result of 128 MiB, unmapped when freed


@pytest.mark.skipif(IN_SANITIZER_BUILD, reason="AddressSanitizer keeps freed memory in quarantine")
@pytest.mark.parametrize("hold", HOLDERS.values(), ids=HOLDERS.keys())
def test_result_buffer_lives_exactly_as_long_as_its_last_view(hold):
    x, empty = np.zeros(RESULT_ROWS), np.empty(0)
    result_bytes = RESULT_ROWS * 4 * 8
    gc.collect()
    before = rss_bytes()
    result = _orvenna.gauss_kde_all_eval(x, empty, empty, 0.5)
    # In place: the one buffer the evaluator filled, not a copy beside it.
    assert 0.95 * result_bytes < rss_bytes() - before < 1.1 * result_bytes
    held = hold(result)
    del result
    gc.collect()
    if held is not None:
        assert rss_bytes() - before > 0.95 * result_bytes
    del held
    gc.collect()
    assert rss_bytes() - before < 0.05 * result_bytes
