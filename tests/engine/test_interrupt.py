"""Signals during long calls: the handlers run every few milliseconds of work,
and a handler that raises ends the call with its exception, returning nothing
and leaking nothing."""

import json
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support.checks import run_child
from support.plain_build import IN_SANITIZER_BUILD

# Data for calls that run for minutes: the signal must end them, since the
# child is given far less time than they need.
SETUP = """
import numpy as np
import _orvenna
from orvenna import _native
# 2 * 10^10 kernel terms for the grid functions.
x_obs = np.linspace(0.0, 1000.0, 20_000)
x = np.linspace(0.0, 1000.0, 1_000_000)
# About 300 roots of the derivative of a smoothed sine, each bracketed by
# samples 0.25 either side, bisected against 10^6 observations with no window.
dense_obs = np.linspace(0.0, 1000.0, 1_000_000)
roots = np.pi / 2 + np.pi * np.arange(4, 315)
grid = np.sort(np.concatenate([roots - 0.25, roots + 0.25]))
"""
LONG_CALLS = {
    "gauss_kde_eval": "_orvenna.gauss_kde_eval(x, x_obs, np.sin(x_obs), 0.2, 1, False)",
    "gauss_kde_all_eval": "_orvenna.gauss_kde_all_eval(x, x_obs, np.sin(x_obs), 0.2, False)",
    "find_roots_on_grid": (
        "_orvenna.find_roots_on_grid(grid, np.cos(grid), dense_obs, "
        "np.sin(dense_obs), 0.2, 0.0, 0.0, 100, False, 5.0)"
    ),
    "find_extrema_from_grid": (
        "_orvenna.find_extrema_from_grid(grid, np.cos(grid), dense_obs, "
        "np.sin(dense_obs), 0.2, 0.0, 100, False, 5.0)"
    ),
    # The package's pass releases the interpreter lock, and its hook takes it back.
    "leave_one_out": (
        "_native.leave_one_out(dense_obs, np.sin(dense_obs), np.arange(dense_obs.size), "
        "0.2, False, 5.0)"
    ),
}
CHILD_SECONDS = 60


def child_code(call):
    return SETUP + textwrap.dedent(f"""
        import json, sys, time
        print("ready", flush=True)
        try:
            result = {call}
            print(json.dumps({{"outcome": "finished"}}))
        except KeyboardInterrupt:
            print(json.dumps({{"outcome": "interrupted", "at": time.monotonic()}}))
    """)


def interrupt_after(call, delay):
    """Runs call in a child, sends it SIGINT delay seconds into the call, and
    returns the child's report and the seconds from the signal to the
    KeyboardInterrupt."""
    child = subprocess.Popen(
        [sys.executable, "-c", child_code(call)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=CHILD_SECONDS)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err[-4000:]
    report = json.loads(out)
    return report, report.get("at", sent) - sent


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_ctrl_c_ends_a_long_call(name):
    report, _ = interrupt_after(LONG_CALLS[name], 0.5)
    assert report["outcome"] == "interrupted"


LEAK_CHILD = """
import signal, sys
from support.checks import rss_bytes

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop

signal.signal(signal.SIGALRM, stop)

def interrupted(call):
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        eval(call)
    except Stop:
        return True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return False

arrays = [x, x_obs, dense_obs, grid]
refs = [sys.getrefcount(a) for a in arrays]
for call in {calls!r}:
    assert interrupted(call), call  # warm up
before = rss_bytes()
for _ in range(10):
    for call in {calls!r}:
        assert interrupted(call), call
growth = rss_bytes() - before
assert [sys.getrefcount(a) for a in arrays] == refs
if {check_rss!r}:
    # Each round drops a result buffer of 32 MB and one of 8 MB.
    assert growth < 64 * 2**20, growth
# The module works as before.
small = _orvenna.gauss_kde_eval(x[:5], x_obs, np.sin(x_obs), 0.2, 1, False)
assert small.tolist() == [_orvenna.kde_deriv_scalar(v, x_obs, np.sin(x_obs), 0.2, 1, False, 5.0)
                          for v in x[:5]]
"""


def test_an_interrupted_call_returns_nothing_and_leaks_nothing():
    # Any handler that raises ends the call, here ten times over for each
    # function. Under the sanitizers freed memory is held back in quarantine,
    # which resident memory cannot tell from a leak; the rest is checked there.
    code = SETUP + LEAK_CHILD.format(
        calls=list(LONG_CALLS.values()),
        check_rss=not IN_SANITIZER_BUILD,
    )
    run_child(code, timeout=CHILD_SECONDS)
