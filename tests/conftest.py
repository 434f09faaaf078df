import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))

import reference  # noqa: E402


def assert_same_bits(native, expected):
    """Bitwise equality of floats, arrays or dicts of arrays, NaN payloads included."""
    if isinstance(native, np.ndarray):
        native = native.tolist()
    if isinstance(native, dict):
        native = {k: np.asarray(v).tolist() for k, v in native.items()}
    assert reference.same_bits(native, expected), f"native {native!r} != reference {expected!r}"


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


def noisy_signal(rng, n_obs, lo=0.0, hi=10.0, noise=0.1):
    """Sorted abscissae with a smooth signal plus noise."""
    x_obs = np.sort(rng.uniform(lo, hi, n_obs))
    y_obs = np.sin(x_obs) + np.cos(0.7 * x_obs) + noise * rng.standard_normal(n_obs)
    return x_obs, y_obs
