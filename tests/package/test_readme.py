"""Every python example in README.md runs as written, saved as a script of its own (as a
reader would save it: worker processes of the Dask example import it again)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)


@pytest.mark.parametrize(
    "name",
    [
        "gauss_kde_eval",
        "gauss_kde_all_eval",
        "kde_deriv_scalar",
        "find_roots_on_grid",
        "find_extrema_from_grid",
    ],
)
def test_readme_examples_call_every_function(name):
    assert any(f"_orvenna.{name}(" in block for block in BLOCKS)


def reader_environment():
    """A reader's bare environment: nothing of this test run on the path. The
    sanitizer runtime a sanitized build must have preloaded goes along."""
    env = {"MPLBACKEND": "Agg", "PATH": "/usr/bin:/bin"}
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


@pytest.mark.parametrize("number", range(len(BLOCKS)))
def test_readme_example_runs_as_a_script(number, tmp_path):
    script = tmp_path / f"example_{number + 1}.py"
    # The examples read the data the repository ships, by paths from its root.
    shutil.copytree(README.parent / "docs" / "data", tmp_path / "docs" / "data")
    script.write_text(BLOCKS[number])
    done = subprocess.run(
        [sys.executable, script.name],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        env=reader_environment(),
    )
    assert done.returncode == 0, f"README.md python block {number + 1}:\n{done.stderr}"


def test_every_bandwidth_rule_is_documented_and_offered():
    from orvenna import cli
    from orvenna._bandwidth import RULES

    text = README.read_text()
    options = cli.build_parser().format_help()
    for name in RULES:
        assert f'`"{name}"`' in text and f"`{name}`" in text, name
        assert f"'{name}'" in " ".join(options.split()), name
