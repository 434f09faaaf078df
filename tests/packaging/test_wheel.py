"""The wheel that `make wheel` builds: its metadata, its files, and a clean install."""

import email.parser
import json
import os
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import numpy
import pytest

from support.plain_build import plain_build_only

pytestmark = plain_build_only


# make test-versions builds each interpreter's wheel into a folder of its own.
DIST = Path(os.environ.get("ORVENNA_WHEEL_DIR", Path(__file__).resolve().parents[2] / "dist"))
TAG = f"cpython-{sys.version_info.major}{sys.version_info.minor}-"


@pytest.fixture(scope="module")
def wheel() -> Path:
    found = sorted(DIST.glob("orvenna-*.whl"))
    assert len(found) == 1, f"expected one wheel in {DIST}, found {found}; run `make wheel`"
    return found[0]


def read_metadata(wheel: Path):
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        return email.parser.Parser().parsestr(archive.read(name).decode())


def test_metadata_names_project_licence_python_and_numpy(wheel):
    meta = read_metadata(wheel)
    assert meta["Name"] == "orvenna"
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]
    assert meta["Requires-Python"] in ("<3.14,>=3.10", ">=3.10,<3.14")
    runtime = [r for r in meta.get_all("Requires-Dist") if "extra ==" not in r]
    assert runtime == ["numpy>=2.0"]
    assert meta["Description-Content-Type"] == "text/markdown"


def test_the_all_extra_holds_every_other_extra(wheel):
    by_extra: dict[str, set[str]] = {}
    for requirement in read_metadata(wheel).get_all("Requires-Dist"):
        if "extra ==" in requirement:
            name, extra = requirement.split(";")
            by_extra.setdefault(extra.split("==")[1].strip(" '\""), set()).add(name.strip())
    assert {"dask[array]>=2024.8", "distributed>=2024.8"} <= by_extra["dask"]
    for extra in ("plot", "pandas", "cli", "dask"):
        assert by_extra[extra] <= by_extra["all"], extra


def test_wheel_holds_modules_package_stubs_and_licence(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
    assert any(n.startswith(f"_orvenna.{TAG}") and n.endswith(".so") for n in names)
    assert any(n.startswith(f"orvenna/_native.{TAG}") and n.endswith(".so") for n in names)
    assert {
        "orvenna/__init__.py",
        "orvenna/py.typed",
        "orvenna/_native.pyi",
        "_orvenna-stubs/__init__.pyi",
    } <= names
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)


# Run inside the fresh environment: the module, its metadata and its stubs.
PROBE = """
import importlib.metadata, json, pathlib, sysconfig
import numpy as np
import _orvenna
import orvenna
x = np.linspace(0.0, 1.0, 11)
rng = np.random.default_rng(0)
xs = rng.uniform(0.0, 2.0 * np.pi, 300).round(1)  # unsorted, with ties
ys = np.sin(xs) + 0.1 * rng.standard_normal(xs.size)
ys[5] = np.nan
found = orvenna.KernelSmoother(xs, ys, nan_policy="omit").extrema(min_prominence=0.5)
meta = importlib.metadata.metadata("orvenna")
stub = pathlib.Path(sysconfig.get_paths()["platlib"]) / "_orvenna-stubs" / "__init__.pyi"
print(json.dumps({
    "module": _orvenna.__file__,
    "value": _orvenna.kde_deriv_scalar(0.5, x, x, 0.2, 0, True, 5.0),
    "license": meta["License-Expression"],
    "version": [orvenna.__version__, meta["Version"]],
    "requires": importlib.metadata.requires("orvenna"),
    "stub": stub.is_file(),
    "kinds": found.kind.tolist(),
}))
"""


@pytest.fixture(scope="module")
def fresh_env(wheel, tmp_path_factory) -> Path:
    """A new virtual environment with only the wheel and the NumPy it needs."""
    root = tmp_path_factory.mktemp("fresh") / "venv"
    venv.EnvBuilder(with_pip=True).create(root)
    python = root / "bin" / "python"
    subprocess.run(
        [python, "-m", "pip", "install", "--quiet", str(wheel), f"numpy=={numpy.__version__}"],
        check=True,
        timeout=300,
    )
    return python


def test_installed_wheel_imports_and_computes(fresh_env):
    done = subprocess.run(
        [fresh_env, "-c", PROBE], capture_output=True, text=True, timeout=60, cwd=fresh_env.parent
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert Path(report["module"]).is_relative_to(fresh_env.parent.parent)
    assert report["value"] == pytest.approx(0.5, abs=1e-12)  # y = x is symmetric about 0.5
    assert report["license"] == "MIT"
    assert report["version"][0] == report["version"][1] != "0+unknown"
    assert "numpy>=2.0" in report["requires"]
    assert report["stub"]
    assert report["kinds"] == ["maximum", "minimum"]  # with NumPy alone: no optional parts


def test_the_program_runs_without_its_optional_parts(fresh_env, tmp_path):
    program = fresh_env.parent / "orvenna"
    table = subprocess.run(
        [program, "--no-plot"], capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    assert table.returncode == 0, table.stderr
    assert "maximum" in table.stdout
    version = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60)
    assert version.returncode == 0 and version.stdout.split()[0] == "orvenna"
    picture = subprocess.run([program], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert picture.returncode == 1
    assert picture.stderr.splitlines()[-1] == (
        "orvenna: error: the picture needs matplotlib (pip install 'orvenna[cli]'); pass "
        "--no-plot to go without"
    )


def test_mypy_finds_the_stubs_of_the_installed_wheel(fresh_env, tmp_path):
    snippet = tmp_path / "use.py"
    snippet.write_text("import _orvenna\n_orvenna.kde_deriv_scalar(0.5)\n")
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--python-executable",
            str(fresh_env),
            "--cache-dir",
            str(tmp_path / "cache"),
            str(snippet),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert 'Missing positional arguments "x_obs", "y_obs"' in done.stdout, done.stdout
