"""Checks and data shared by the test modules of every layer."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

from support import reference

# The folder that holds the support package, for child interpreters that import it.
TESTS = Path(__file__).resolve().parent.parent


def assert_same_bits(native, expected):
    """Bitwise equality of floats, arrays or dicts of arrays; signed zeros count.

    A NaN matches any NaN. Which NaN an operation on two NaN operands (or an
    invalid one) yields depends on the order in which the compiler puts the
    operands of a commutative operation, which neither the C++ nor Python
    source fixes; builds differ there (the sanitizer build does). The NaN that
    the module returns on purpose for an undefined point is checked bit for
    bit by tests of its own.
    """
    if isinstance(native, np.ndarray):
        native = native.tolist()
    if isinstance(native, dict):
        native = {k: np.asarray(v).tolist() for k, v in native.items()}
    assert reference.same_bits(native, expected, any_nan=True), (
        f"native {native!r} != reference {expected!r}"
    )


def noisy_signal(rng, n_obs, lo=0.0, hi=10.0, noise=0.1):
    """Sorted abscissae with a smooth signal plus noise."""
    x_obs = np.sort(rng.uniform(lo, hi, n_obs))
    y_obs = np.sin(x_obs) + np.cos(0.7 * x_obs) + noise * rng.standard_normal(n_obs)
    return x_obs, y_obs


def run_child(code, timeout):
    """Runs Python code in a fresh interpreter of this build and returns its
    result; a call that would run for minutes fails the test at the timeout
    instead of holding up the suite."""
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=child_environment(),
    )
    assert run.returncode == 0, (run.stdout + run.stderr)[-4000:]
    return run.stdout


def child_environment():
    """This process's environment with the support package importable."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(TESTS), env.get("PYTHONPATH")) if p)
    return env


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
