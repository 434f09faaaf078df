"""The native check of the lane passes (tests/native/lane_check.cpp).

It runs every instruction-set variant the processor supports, each through
its own entry point, against the one-point-at-a-time reference inside the
core on thousands of seeded datasets; no switch in the shipped module is
needed to reach a variant.
"""

import os
import pathlib
import shutil
import subprocess

import pytest

from plain_build import IN_SANITIZER_BUILD

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Under the sanitizer run the check is built with the sanitizers too, so the
# lane passes themselves run instrumented.
BUILD = ROOT / "build" / ("native-check-sanitize" if IN_SANITIZER_BUILD else "native-check")


def without_preload():
    """The environment minus the preloaded sanitizer runtime, which belongs to
    the interpreter: cmake and the compiler must not run under it, and the
    instrumented check links its own."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


@pytest.fixture(scope="module")
def lane_check():
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the native lane check")
    subprocess.run(
        [
            cmake,
            "-S",
            str(ROOT),
            "-B",
            str(BUILD),
            "-DORVENNA_BUILD_MODULE=OFF",
            "-DORVENNA_BUILD_NATIVE_TOOLS=ON",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DORVENNA_SANITIZE={'ON' if IN_SANITIZER_BUILD else 'OFF'}",
        ],
        check=True,
        capture_output=True,
        text=True,
        env=without_preload(),
    )
    subprocess.run(
        [cmake, "--build", str(BUILD), "--target", "lane_check", "-j", "2"],
        check=True,
        capture_output=True,
        text=True,
        env=without_preload(),
    )
    return BUILD / "lane_check"


def test_every_lane_variant_matches_the_reference_bit_for_bit(lane_check):
    run = subprocess.run(
        [str(lane_check)], capture_output=True, text=True, timeout=600, env=without_preload()
    )
    assert run.returncode == 0, (run.stdout + run.stderr)[-4000:]
    closing = run.stdout.strip().splitlines()[-1]
    assert closing.endswith(" passed, 0 failed"), closing
