"""The demo program end to end: its table, its picture and its one-line errors."""

import itertools
import math
import subprocess
import sys
from pathlib import Path

import matplotlib.image
import numpy as np
import pytest

import _orvenna
from orvenna_demo.observations import synthetic_signal
from orvenna_demo.settings import default_bandwidth

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"
KINDS = ("minimum", "maximum", "plateau")


def run_demo(*args: str, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(DEMO), *args], cwd=cwd, capture_output=True, text=True, timeout=120
    )


def table_rows(stdout: str) -> list[tuple[float, str, float, float]]:
    rows = []
    for line in stdout.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[1] in KINDS:
            rows.append((float(fields[0]), fields[1], float(fields[2]), float(fields[3])))
    return rows


def write_lines(path: Path, lines: list[str]) -> Path:
    path.write_text("".join(line + "\n" for line in lines))
    return path


@pytest.fixture(scope="module")
def builtin_run(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("builtin")
    return run_demo(cwd=cwd), cwd


def test_builtin_signal_reports_alternating_extrema_and_writes_the_picture(builtin_run):
    done, cwd = builtin_run
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    kinds = [kind for _, kind, _, _ in table_rows(done.stdout)]
    assert kinds.count("minimum") >= 2 and kinds.count("maximum") >= 2
    # Between two stationary points of a smooth curve with no plateau the
    # kind must change.
    assert all(a != b for a, b in itertools.pairwise(kinds))
    picture = matplotlib.image.imread(cwd / "extrema.png")
    assert picture.shape[:2] == (660, 1200)
    assert len(np.unique(picture.reshape(-1, picture.shape[2]), axis=0)) > 50


def test_builtin_table_agrees_with_the_module(builtin_run):
    done, _ = builtin_run
    obs = synthetic_signal()
    bw = default_bandwidth(obs.x.min(), obs.x.max())
    for x, kind, value, curvature in table_rows(done.stdout):

        def at(order: int) -> float:
            return _orvenna.kde_deriv_scalar(x, obs.x, obs.y, bw, order, True, 5.0)

        # x is printed to 6 decimals, so the slope there is small, not zero.
        assert abs(at(1)) < 1e-4 * abs(curvature) + 1e-6
        assert value == pytest.approx(at(0), abs=2e-6)
        assert curvature == pytest.approx(at(2), rel=1e-3)
        assert (curvature > 0) == (kind == "minimum")


def cosine_lines(separator: str, header: str | None, shuffle: bool) -> list[str]:
    x = np.linspace(0.0, 4.0 * math.pi, 300)
    order = np.random.default_rng(3).permutation(x.size) if shuffle else np.arange(x.size)
    lines = ["# cos(x) on [0, 4 pi]"] + ([header] if header else [])
    return lines + [f"{float(x[i])!r}{separator}{math.cos(x[i])!r}" for i in order]


@pytest.mark.parametrize(
    "separator, header, shuffle",
    [
        (",", "x,y", False),
        (", ", None, True),
        ("\t", "x\ty", True),
        ("   ", None, False),
    ],
    ids=["csv-header", "csv-shuffled", "tsv-header-shuffled", "spaces"],
)
def test_input_file_finds_the_interior_extrema_of_a_cosine(tmp_path, separator, header, shuffle):
    data = write_lines(tmp_path / "cos.txt", cosine_lines(separator, header, shuffle))
    done = run_demo("--input", str(data), "--bw", "0.15", "--plot", "cos.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    interior = [(x, kind) for x, kind, _, _ in table_rows(done.stdout) if 0.5 < x < 12.0]
    assert [kind for _, kind in interior] == ["minimum", "maximum", "minimum"]
    assert [x for x, _ in interior] == pytest.approx([math.pi, 2 * math.pi, 3 * math.pi], abs=1e-3)
    assert (tmp_path / "cos.png").stat().st_size > 10_000


@pytest.mark.parametrize(
    "options, expected",
    [
        (
            [],
            dict(
                bw=4 * math.pi / 50,
                tol=1e-9,
                max_iter=100,
                use_truncation=True,
                cutoff=5.0,
                grid=400,
            ),
        ),
        (
            [
                "--bw",
                "0.2",
                "--tol",
                "1e-6",
                "--max-iter",
                "30",
                "--no-truncation",
                "--cutoff",
                "3",
                "--grid",
                "64",
            ],
            dict(bw=0.2, tol=1e-6, max_iter=30, use_truncation=False, cutoff=3.0, grid=64),
        ),
    ],
    ids=["defaults", "every-option"],
)
def test_options_reach_the_module(tmp_path, monkeypatch, capsys, options, expected):
    from orvenna_demo.cli import main

    calls = []
    search = _orvenna.find_extrema_from_grid

    def spy(x, d1, x_obs, y_obs, bw, tol, max_iter, use_truncation, cutoff):
        calls.append(
            dict(
                bw=bw,
                tol=tol,
                max_iter=max_iter,
                use_truncation=use_truncation,
                cutoff=cutoff,
                grid=len(x),
            )
        )
        return search(x, d1, x_obs, y_obs, bw, tol, max_iter, use_truncation, cutoff)

    monkeypatch.setattr(_orvenna, "find_extrema_from_grid", spy)
    data = write_lines(tmp_path / "cos.csv", cosine_lines(",", None, True))
    assert main(["--input", str(data), "--plot", str(tmp_path / "p.png"), *options]) == 0
    assert calls == [pytest.approx(expected)]
    assert len(table_rows(capsys.readouterr().out)) >= 3


def test_repeated_x_turns_truncation_off_with_a_note(tmp_path):
    lines = cosine_lines(",", None, False)
    data = write_lines(tmp_path / "dup.csv", lines + lines[100:110])
    done = run_demo("--input", str(data), "--bw", "0.15", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr == "orvenna-demo: note: repeated x values, so truncation is off\n"
    assert [kind for _, kind, _, _ in table_rows(done.stdout)].count("maximum") >= 1


# Two clusters far apart: a two-point grid brackets a slope sign change whose
# midpoint lies outside every truncation window, so the module's search fails.
GAP = [f"{x / 20},{x / 20}" for x in range(21)] + [f"{9 + x / 20},{-9 - x / 20}" for x in range(21)]


@pytest.mark.parametrize(
    "lines, options, message",
    [
        (None, ["--input", "missing.csv"], "cannot read missing.csv: No such file or directory"),
        (["x,y", "1,2", "3,four", "5,6"], [], "data.txt:3: not a pair of numbers: '3,four'"),
        (["1", "2", "3"], [], "data.txt:1: expected x and y columns, found 1"),
        (["1 2", "3 4"], [], "data.txt: 2 rows of data; need at least 3"),
        (["1 2", "1 3", "1 4"], [], "all x values are equal"),
        (["1 2", "2 nan", "3 4"], [], "data.txt:2: values must be finite"),
        (None, ["--bw", "-0.5"], "argument --bw: must be positive, got '-0.5'"),
        (None, ["--bw", "nan"], "argument --bw: must be finite"),
        (None, ["--grid", "1"], "argument --grid: must be from 2 to"),
        (None, ["--cutoff", "abc"], "argument --cutoff: not a number"),
        (None, ["--max-iter", "0"], "argument --max-iter: must be from 1 to"),
        (None, ["--tol", "-1"], "argument --tol: must not be negative"),
        (None, ["--plot", "no/such/dir/x.png"], "cannot write no/such/dir/x.png"),
        (None, ["--frobnicate"], "unrecognized arguments: --frobnicate"),
        (
            GAP,
            ["--grid", "2", "--bw", "0.5"],
            "search failed: KDE derivative returned non-finite values during bisection.",
        ),
    ],
    ids=[
        "missing-file",
        "non-numeric",
        "one-column",
        "too-few-rows",
        "no-x-range",
        "nan-value",
        "negative-bw",
        "nan-bw",
        "grid-1",
        "cutoff-text",
        "max-iter-0",
        "negative-tol",
        "unwritable-plot",
        "unknown-option",
        "module-runtime-error",
    ],
)
def test_bad_input_gets_one_line_and_a_failing_exit(tmp_path, lines, options, message):
    if lines is not None:
        write_lines(tmp_path / "data.txt", lines)
        options = ["--input", "data.txt", *options]
    done = run_demo(*options, cwd=tmp_path)
    assert done.returncode != 0
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("orvenna-demo: error: ")
    assert message in done.stderr
