"""The native checks of the lane passes (tests/native/lane_check.cpp) and of
the vector exp (tests/native/exp_check.cpp).

The lane check runs every instruction-set variant the processor supports,
each through its own entry point, against the one-point-at-a-time reference
inside the core on thousands of seeded datasets; no switch in the shipped
module is needed to reach a variant. The exp check compares each vector exp
with ::exp bit for bit, and reports which exp each gate lets through.
"""

import math
import os
import pathlib
import platform
import shutil
import subprocess
import sys

import pytest

from support.plain_build import IN_SANITIZER_BUILD

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The vector exp, and so its check, exists on x86-64 only.
X86_64 = platform.machine() in ("x86_64", "AMD64")
x86_64_only = pytest.mark.skipif(not X86_64, reason="the vector exp is built for x86-64 only")
# Under the sanitizer run the checks are built with the sanitizers too, so the
# lane passes and the vector exp themselves run instrumented.
BUILD = ROOT / "build" / ("native-check-sanitize" if IN_SANITIZER_BUILD else "native-check")


def without_preload():
    """The environment minus the preloaded sanitizer runtime, which belongs to
    the interpreter: cmake and the compiler must not run under it, and the
    instrumented checks link their own."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("GLIBC_TUNABLES", None)
    return env


@pytest.fixture(scope="module")
def native_build():
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the native checks")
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
        [
            cmake,
            "--build",
            str(BUILD),
            "--target",
            "lane_check",
            *(["exp_check"] * X86_64),
            "-j",
            "2",
        ],
        check=True,
        capture_output=True,
        text=True,
        env=without_preload(),
    )
    return BUILD


def run_native(program, *args, env=None):
    return subprocess.run(
        [str(program), *args],
        capture_output=True,
        text=True,
        timeout=900,
        env=env or without_preload(),
    )


def test_every_lane_variant_matches_the_reference_bit_for_bit(native_build):
    run = run_native(native_build / "lane_check")
    closing = run.stdout.strip().splitlines()[-1]
    assert run.returncode == 0, (run.stdout + run.stderr)[-4000:]
    assert closing.endswith(" passed, 0 failed"), closing


@x86_64_only
def test_every_vector_exp_gives_libm_bits_on_every_argument_set(native_build):
    run = run_native(native_build / "exp_check", "--quick")
    closing = run.stdout.strip().splitlines()[-1]
    assert run.returncode == 0, (run.stdout + run.stderr)[-4000:]
    assert closing.endswith(" 0 mismatches"), closing


def gate_report(native_build, tunables=None):
    """Per variant, the exp its gate picks now and under FTZ/DAZ, and how many
    self-check probes differ from ::exp ("-" where the processor lacks it)."""
    env = without_preload()
    if tunables is not None:
        env["GLIBC_TUNABLES"] = tunables
    run = run_native(native_build / "exp_check", "--gate", env=env)
    # A non-zero status: a self-check that accepts a wrong reference.
    assert run.returncode == 0, run.stdout + run.stderr
    rows = [line.split() for line in run.stdout.splitlines()[1:-1]]
    return {name: (pick, under_ftz, differing) for name, pick, under_ftz, differing, _ in rows}


@x86_64_only
def test_vector_exp_is_used_where_libm_runs_its_fma_build(native_build):
    report = gate_report(native_build)
    runnable = {name: row for name, row in report.items() if row[2] != "-"}
    if not runnable:
        pytest.skip("this processor runs no vector exp")
    assert all(row == ("vector", "libm", "0") for row in runnable.values()), report


def libm_exp_hex(x, tunables):
    """math.exp(x) in a fresh interpreter under GLIBC_TUNABLES=tunables."""
    code = f"import math; print(math.exp(float.fromhex('{x.hex()}')).hex())"
    run = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env={**without_preload(), "GLIBC_TUNABLES": tunables},
    )
    return run.stdout.strip()


# The hardware-capability names of glibc 2.36. Each makes libm pick a build
# without FMA, whose result differs by one ulp at this argument; a libm that
# ignores them keeps its pick, and the test skips.
@x86_64_only
@pytest.mark.parametrize("tunables", ["glibc.cpu.hwcaps=-FMA", "glibc.cpu.hwcaps=-AVX2"])
def test_self_check_sends_another_libm_build_back_to_libm(native_build, tunables):
    x = float.fromhex("-0x1.a9eb5be55a829p+7")
    if libm_exp_hex(x, tunables) == math.exp(x).hex():
        pytest.skip("libm kept its build under " + tunables)
    report = gate_report(native_build, tunables)
    assert all(row[:2] == ("libm", "libm") for row in report.values()), report
