"""The installed type stubs: mypy must see the module's real signatures."""

import ast
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import _orvenna
from orvenna import _native
from support.differential import FUNCTIONS
from support.plain_build import plain_build_only

pytestmark = plain_build_only


CORRECT = """
import numpy as np
import _orvenna

x = np.linspace(0.0, 1.0, 5, dtype=np.float64)
d1 = _orvenna.gauss_kde_eval(x, x, x, 0.3, 1)
rows = _orvenna.gauss_kde_all_eval(x, x, x, 0.3, use_truncation=False, cutoff=4.0)
value: float = _orvenna.kde_deriv_scalar(0.5, x, x, 0.3, 0, True, 5.0)
roots = _orvenna.find_roots_on_grid(x, x, x, x, 0.3, 0.0, 1e-9, 50, True, 5.0)
found = _orvenna.find_extrema_from_grid(x, x, x, x, 0.3, 1e-9, 50, True, 5.0)
# The results are typed arrays and a dict of them, usable without casts.
total: float = float(d1.sum() + rows[:, 2].max() + roots.size + found["local_max"].size)
"""

PREAMBLE = "import numpy as np\nimport _orvenna\nx = np.zeros(3)\n"

WRONG = {
    "str-for-float": (
        '_orvenna.kde_deriv_scalar("0.5", x, x, 0.3, 0, True, 5.0)',
        'Argument 1 to "kde_deriv_scalar" has incompatible type "str"; expected "float"',
    ),
    "list-for-array": (
        "_orvenna.gauss_kde_eval([0.0, 1.0], x, x, 0.3, 1)",
        'Argument 1 to "gauss_kde_eval" has incompatible type "list[float]"',
    ),
    "missing-argument": (
        "_orvenna.kde_deriv_scalar(0.5, x, x, 0.3, 0, True)",
        'Missing positional argument "cutoff" in call to "kde_deriv_scalar"',
    ),
    "unknown-keyword": (
        "_orvenna.find_extrema_from_grid(x, x, x, x, 0.3, 1e-9, 50, True, 5.0, order=2)",
        'Unexpected keyword argument "order" for "find_extrema_from_grid"',
    ),
    "array-result-misused": (
        "r: str = _orvenna.gauss_kde_eval(x, x, x, 0.3, 1)",
        'Incompatible types in assignment (expression has type "ndarray[',
    ),
    "dict-result-misused": (
        "_orvenna.find_extrema_from_grid(x, x, x, x, 0.3, 1e-9, 50, True, 5.0)[0]",
        'Invalid index type "int" for "dict[str, ndarray[',
    ),
    "float-result-misused": (
        "r: str = _orvenna.kde_deriv_scalar(0.5, x, x, 0.3, 0, True, 5.0)",
        'Incompatible types in assignment (expression has type "float", variable has type "str")',
    ),
}


def run_mypy(files: list[Path], cache: Path) -> str:
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--no-error-summary",
            "--show-absolute-path",
            "--cache-dir",
            str(cache),
            *map(str, files),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode in (0, 1), done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy run over every snippet; its lines grouped by snippet name."""
    root = tmp_path_factory.mktemp("snippets")
    files = {"correct": root / "correct.py"}
    files["correct"].write_text(CORRECT)
    for name, (call, _) in WRONG.items():
        files[name] = root / f"{name.replace('-', '_')}.py"
        files[name].write_text(PREAMBLE + call + "\n")
    output = run_mypy(list(files.values()), root / "cache")
    return {
        name: [line for line in output.splitlines() if line.startswith(str(path) + ":")]
        for name, path in files.items()
    }


STUB = Path(sysconfig.get_paths()["platlib"]) / "_orvenna-stubs" / "__init__.pyi"


def test_stubs_are_installed_as_a_stub_only_package():
    assert STUB.is_file()
    text = STUB.read_text()
    for name in FUNCTIONS:
        assert f"def {name}(" in text and callable(getattr(_orvenna, name))


def stub_parameters(node: ast.FunctionDef) -> list[tuple[str, str | None]]:
    args = node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + [
        ast.literal_eval(d) for d in node.args.defaults
    ]
    return [(a.arg, None if d is None else repr(d)) for a, d in zip(args, defaults, strict=True)]


def runtime_parameters(function) -> list[tuple[str, str | None]]:
    """Names and defaults from the signature nanobind renders at run time."""
    ((text, _, defaults),) = function.__nb_signature__
    params = re.findall(r"(\w+): [^,]*?(?: = \\(\d+))?(?:, |\) ->)", text)
    return [(name, None if not index else repr(defaults[int(index)])) for name, index in params]


def test_the_stub_patterns_keep_the_runtime_parameters():
    # The pattern file writes these signatures out by hand: they must not drift.
    defs = {
        node.name: node
        for node in ast.parse(STUB.read_text()).body
        if isinstance(node, ast.FunctionDef)
    }
    assert sorted(defs) == sorted(FUNCTIONS)
    for name in FUNCTIONS:
        assert stub_parameters(defs[name]) == runtime_parameters(getattr(_orvenna, name)), name
    returns = {name: ast.unparse(defs[name].returns) for name in FUNCTIONS}
    assert returns == {
        "gauss_kde_eval": "NDArray[numpy.float64]",
        "gauss_kde_all_eval": "NDArray[numpy.float64]",
        "kde_deriv_scalar": "float",
        "find_roots_on_grid": "NDArray[numpy.float64]",
        "find_extrema_from_grid": "dict[str, NDArray[numpy.float64]]",
    }


def test_the_package_module_stub_is_what_the_installed_module_generates(tmp_path):
    # orvenna._native's stub is generated whole, with no hand-written part: made afresh
    # from the module as installed, it must come out the same.
    installed = Path(_native.__file__).with_name("_native.pyi")
    fresh = tmp_path / "_native.pyi"
    done = subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "orvenna._native", "-o", str(fresh)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert installed.read_text() == fresh.read_text()
    defs = [n.name for n in ast.parse(fresh.read_text()).body if isinstance(n, ast.FunctionDef)]
    assert defs == [name for name in dir(_native) if callable(getattr(_native, name))]


def test_the_package_is_clean_under_strict_mypy(tmp_path):
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path),
            "-p",
            "orvenna",
        ],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
    )
    assert (done.returncode, done.stdout) == (0, ""), done.stdout + done.stderr
    marker = Path(sysconfig.get_paths()["platlib"]) / "orvenna" / "py.typed"
    assert marker.is_file()


def test_correct_calls_type_check(mypy_report):
    assert mypy_report["correct"] == []


@pytest.mark.parametrize("name", sorted(WRONG))
def test_wrong_calls_are_reported(mypy_report, name):
    expected = WRONG[name][1]
    lines = mypy_report[name]
    assert any(": error: " in line and expected in line for line in lines), lines
