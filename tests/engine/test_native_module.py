"""orvenna._native, the package's own native module: its import rules and how its
leave-one-out pass shares the interpreter with other threads."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from orvenna import _native
from support import reference
from support.interpreters import INTERPRETERS, NEW_INTERPRETER

# Loads the module file itself in a new sub-interpreter, without the package (whose
# __init__ imports _orvenna, which refuses sub-interpreters on its own), and prints the
# error's type and message on two lines.
IMPORT_THERE = """
import importlib.util
spec = importlib.util.spec_from_file_location("orvenna._native", {path!r})
try:
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
except Exception as err:
    print(type(err).__name__, err, sep="\\n", flush=True)
else:
    print("imported", "", sep="\\n", flush=True)
"""

USE_IN_MAIN = """
import numpy as np
x = np.linspace(0.0, 1.0, 50)
print(_native.leave_one_out(x, np.sin(x), np.arange(50), 0.1, True, 5.0)[1])
"""


def test_the_module_is_the_packages_own():
    assert _native.__name__ == "orvenna._native"
    assert _native.__doc__ == "The orvenna package's own native functions."
    assert callable(_native.leave_one_out)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("isolated", "does not support loading in subinterpreters"),
        # A legacy sub-interpreter ignores the declaration; the set-up step refuses it.
        (
            "legacy",
            "orvenna._native can only be imported in the main interpreter, "
            "not in a sub-interpreter",
        ),
    ],
)
@pytest.mark.skipif(
    sys.version_info < (3, 12),
    reason="sub-interpreters that check a module's support for them are new in Python 3.12",
)
def test_sub_interpreters_are_refused_and_the_main_one_keeps_working(kind, message):
    there = IMPORT_THERE.format(path=_native.__file__)
    script = "\n".join(
        [
            "from orvenna import _native",
            INTERPRETERS,
            f"interp = {NEW_INTERPRETER[kind]}",
            f"_interpreters.run_string(interp, {there!r})",
            "_interpreters.destroy(interp)",
            textwrap.dedent(USE_IN_MAIN),
        ]
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    error, text, undefined = out.stdout.splitlines()
    assert error == "ImportError" and message in text
    assert undefined == "0"


def test_other_threads_run_python_during_a_pass():
    # The pass releases the interpreter lock: this thread keeps counting while it runs,
    # and its sums are those of the same call made with nothing beside it.
    x = np.linspace(0.0, 100.0, 10_000)
    y = np.sin(x)
    held = np.arange(x.size, dtype=np.int64)
    want = _native.leave_one_out(x, y, held, 0.5, False, 5.0)  # 10^8 kernel terms
    got = []
    worker = threading.Thread(
        target=lambda: got.append(_native.leave_one_out(x, y, held, 0.5, False, 5.0))
    )
    steps = 0
    worker.start()
    while worker.is_alive():
        steps += 1
    worker.join()
    assert steps > 1000
    assert reference.same_bits(list(got[0]), list(want))
