import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))

import reference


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


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


def noisy_signal(rng, n_obs, lo=0.0, hi=10.0, noise=0.1):
    """Sorted abscissae with a smooth signal plus noise."""
    x_obs = np.sort(rng.uniform(lo, hi, n_obs))
    y_obs = np.sin(x_obs) + np.cos(0.7 * x_obs) + noise * rng.standard_normal(n_obs)
    return x_obs, y_obs


def run_child(code, timeout):
    """Runs Python code in a fresh interpreter of this build and returns its
    result; a call that would run for minutes fails the test at the timeout
    instead of holding up the suite."""
    import subprocess
    import textwrap

    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert run.returncode == 0, (run.stdout + run.stderr)[-4000:]
    return run.stdout
