"""The `orvenna` program end to end: its table, its picture, its files and its one-line errors."""

import csv
import io
import itertools
import json
import math
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import matplotlib.image
import numpy as np
import pytest

import orvenna
from orvenna import _engine, _native, cli

KINDS = ("minimum", "maximum", "plateau")


def run_program(
    *args: str, cwd: Path, limit_file_size: int | None = None, timeout: float = 120
) -> subprocess.CompletedProcess:
    def limit():  # a file size limit makes writes fail with EFBIG instead of a signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))

    return subprocess.run(
        [sys.executable, "-m", "orvenna", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=limit if limit_file_size is not None else None,
    )


def table_rows(stdout: str) -> list[tuple[float, str, float, float]]:
    rows = []
    for line in stdout.splitlines():
        fields = line.split()
        if len(fields) in (6, 8) and fields[1] in KINDS:  # 8 with a plateau's extent
            rows.append((float(fields[0]), fields[1], float(fields[2]), float(fields[3])))
    return rows


def write_lines(path: Path, lines: list[str]) -> Path:
    path.write_text("".join(line + "\n" for line in lines))
    return path


@pytest.fixture(scope="module")
def builtin_run(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("builtin")
    return run_program("--min-prominence", "0.05", cwd=cwd), cwd


def test_builtin_signal_reports_alternating_extrema_and_writes_the_picture(builtin_run):
    done, cwd = builtin_run
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == "orvenna: wrote extrema.png"
    kinds = [kind for _, kind, _, _ in table_rows(done.stdout)]
    assert kinds.count("minimum") >= 2 and kinds.count("maximum") >= 2
    assert all(a != b for a, b in itertools.pairwise(kinds))
    picture = matplotlib.image.imread(cwd / "extrema.png")
    assert picture.shape[:2] == (750, 1200)  # 8 by 5 inches at 150 dpi
    assert len(np.unique(picture.reshape(-1, picture.shape[2]), axis=0)) > 50


def test_builtin_table_agrees_with_the_module_at_the_default_bandwidths(builtin_run):
    done, _ = builtin_run
    signal_ = cli.builtin_signal()
    smoother = orvenna.KernelSmoother(signal_.x, signal_.y)  # the program's default estimator
    assert f"bandwidth {smoother.bandwidth:.6g} (cross-validation" in done.stderr
    assert f"orvenna:   m'   {smoother.bandwidth_for(1):<11.6g} plug-in" in done.stderr
    for x, kind, value, curvature in table_rows(done.stdout):

        def at(order: int) -> float:
            bw = smoother.bandwidth_for(order)
            return _native.local_poly_point(x, signal_.x, signal_.y, None, bw, -1, order, True, 5.0)

        assert abs(at(1)) < 1e-5 * abs(curvature) + 1e-7
        assert value == pytest.approx(at(0), rel=1e-7)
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
    done = run_program("--input", str(data), "--bw", "0.15", "--plot", "cos.png", cwd=tmp_path)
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
            dict(tol=1e-9, max_iter=100, truncate=True, cutoff=5.0, degree=-1, weighted=False),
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
                "--degree",
                "2",
                "--weights-column",
                "3",
            ],
            dict(bw=0.2, tol=1e-6, max_iter=30, truncate=False, cutoff=3.0, grid=64, degree=2),
        ),
        (["--degree", "auto"], dict(degree=-1)),
        (["--degree", "0"], dict(degree=0)),
    ],
    ids=["defaults", "every-option", "auto", "nadaraya-watson"],
)
def test_options_reach_the_module(tmp_path, monkeypatch, capsys, options, expected):
    calls = []
    search = _engine.crossings

    def spy(grid, samples, x_obs, y_obs, settings, level):
        calls.append(
            dict(
                bw=settings.bw,
                tol=level.tol,
                max_iter=level.max_iter,
                truncate=settings.truncate,
                cutoff=settings.cutoff,
                grid=len(grid),
                degree=settings.degree,
                weighted=settings.weights is not None,
                weights=settings.weights,
                x_obs=x_obs,
            )
        )
        return search(grid, samples, x_obs, y_obs, settings, level)

    monkeypatch.setattr(_engine, "crossings", spy)
    lines = cosine_lines(",", None, True)
    # A third column, 1 + x**2 / 10, the weights of --weights-column 3.
    lines = lines[:1] + [f"{s},{1.0 + float(s.split(',')[0]) ** 2 / 10!r}" for s in lines[1:]]
    data = write_lines(tmp_path / "cos.csv", lines)
    assert cli.main(["--input", str(data), "--plot", str(tmp_path / "p.png"), *options]) == 0
    assert len(calls) == 1
    assert {k: calls[0][k] for k in expected} == pytest.approx(expected)
    if "--weights-column" in options:
        assert np.array_equal(calls[0]["weights"], 1.0 + calls[0]["x_obs"] ** 2 / 10)
    assert len(table_rows(capsys.readouterr().out)) >= 3


def test_csv_and_json_hold_the_rows_of_the_table(tmp_path):
    data = write_lines(tmp_path / "cos.csv", cosine_lines(",", None, True))
    outputs = {
        fmt: run_program(
            "--input", str(data), "--bw", "0.15", "--no-plot", "--format", fmt, cwd=tmp_path
        )
        for fmt in ("table", "csv", "json")
    }
    assert all(done.returncode == 0 for done in outputs.values())
    table = table_rows(outputs["table"].stdout)
    rows = list(csv.DictReader(io.StringIO(outputs["csv"].stdout)))
    records = json.loads(outputs["json"].stdout)
    assert len(table) == len(rows) == len(records) >= 3
    for (x, kind, value, _), row, record in zip(table, rows, records, strict=True):
        assert row["kind"] == record["kind"] == kind
        assert float(row["position"]) == record["position"] == pytest.approx(x, rel=1e-7)
        assert float(row["value"]) == record["value"] == pytest.approx(value, rel=1e-7)


def three_columns(tmp_path: Path) -> Path:
    x = np.linspace(0.0, 4.0 * math.pi, 200).tolist()
    lines = ["t,noise,signal"] + [f"{t!r},{0.0!r},{math.cos(t)!r}" for t in x]
    return write_lines(tmp_path / "three.csv", lines)


@pytest.mark.parametrize(
    "columns",
    [
        ["--x-column", "t", "--y-column", "signal"],
        ["--x-column", "1", "--y-column", "3"],
        ["--y-column", "signal"],
    ],
    ids=["names", "numbers", "y-only"],
)
def test_columns_by_name_or_number(tmp_path, columns):
    data = three_columns(tmp_path)
    done = run_program("--input", str(data), "--bw", "0.15", "--no-plot", *columns, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [k for x, k, _, _ in table_rows(done.stdout) if 0.5 < x < 12] == [
        "minimum",
        "maximum",
        "minimum",
    ]


@pytest.mark.parametrize("header", [",x,y", "index,x,y", None], ids=["pandas", "named", "bare"])
def test_a_leading_index_column_is_skipped_with_a_note(tmp_path, header):
    x = np.linspace(0.0, 4.0 * math.pi, 200).tolist()
    lines = ([header] if header else []) + [f"{i},{t!r},{math.cos(t)!r}" for i, t in enumerate(x)]
    data = write_lines(tmp_path / "indexed.csv", lines)
    done = run_program("--input", str(data), "--bw", "0.15", "--no-plot", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "looks like a row index; using columns 2 and 3" in done.stderr
    assert [k for x, k, _, _ in table_rows(done.stdout) if 0.5 < x < 12] == [
        "minimum",
        "maximum",
        "minimum",
    ]


def test_the_input_file_is_never_the_picture(tmp_path):
    data = write_lines(tmp_path / "data.csv", cosine_lines(",", None, False))
    before = data.read_bytes()
    (tmp_path / "link.csv").symlink_to(data)
    for plot in ("data.csv", "./data.csv", str(data), "link.csv"):
        done = run_program("--input", "data.csv", "--bw", "0.15", "--plot", plot, cwd=tmp_path)
        assert done.returncode == 1
        assert "would overwrite the input file" in done.stderr
        assert data.read_bytes() == before


def test_a_failed_write_leaves_the_old_picture_in_place(tmp_path):
    data = write_lines(tmp_path / "data.csv", cosine_lines(",", None, False))
    old = tmp_path / "old.png"
    old.write_bytes(b"the previous picture")
    done = run_program(
        "--input",
        str(data),
        "--bw",
        "0.15",
        "--plot",
        "old.png",
        cwd=tmp_path,
        limit_file_size=20_000,
    )
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith("orvenna: error: cannot write old.png: ")
    assert old.read_bytes() == b"the previous picture"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "old.png"]
    rewritten = run_program("--input", str(data), "--bw", "0.15", "--plot", "old.png", cwd=tmp_path)
    assert rewritten.returncode == 0 and old.stat().st_size > 10_000


def test_progress_shows_on_a_terminal_only(monkeypatch, capsys):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    assert cli.progress_bar(io.StringIO()) is None
    monkeypatch.setattr(cli, "PROGRESS_DELAY", 0.0)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert cli.main(["--no-plot"]) == 0
    assert "bandwidth search" in terminal.getvalue()


def test_flat_data_give_one_plateau_with_its_extent(tmp_path):
    # Constant y: every point of a fine grid is a stationary point, and together one plateau.
    data = write_lines(tmp_path / "flat.csv", [f"{i},1.0" for i in range(50)])
    done = run_program(
        "--input",
        str(data),
        "--bw",
        "2",
        "--grid",
        "10000",
        "--plot",
        "flat.png",
        cwd=tmp_path,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert [kind for _, kind, _, _ in table_rows(done.stdout)] == ["plateau"]
    row = done.stdout.splitlines()[2].split()
    assert [float(row[0]), float(row[6]), float(row[7])] == [24.5, 0.0, 49.0]
    assert (tmp_path / "flat.png").stat().st_size > 10_000


# Two clusters far apart: a two-point grid brackets a slope sign change whose
# midpoint lies outside every truncation window, so the module's search fails.
GAP = [f"{x / 20},{x / 20}" for x in range(21)] + [f"{9 + x / 20},{-9 - x / 20}" for x in range(21)]


@pytest.mark.parametrize(
    "lines, options, message",
    [
        (None, ["--input", "missing.csv"], "cannot read missing.csv: No such file or directory"),
        (["x,y", "1,2", "3,four", "5,6"], [], "data.txt:3: not a row of numbers: '3,four'"),
        (["1", "2", "3"], [], "data.txt:1: expected at least 2 columns, found 1"),
        (["1 2", "3 4"], [], "data.txt: 2 rows of data; need at least 3"),
        (["1 2", "1 3", "1 4"], [], "at least two distinct x values"),
        (["1 2", "2 inf", "3 4"], [], "data.txt:2: values must be finite"),
        (["1 2", "2 nan", "3 4"], [], "data.txt:2: column 2 is missing"),
        (["x,y", "1,2", ",3", "3,4"], [], "data.txt:3: column 1 ('x') is missing"),
        (["x,y", "1,2", "2,3,4", "3,4"], [], "data.txt:3: a row of 3 fields"),
        (
            ["x,y", "1,2", "2", "3,4"],
            [],
            "data.txt:3: a row of 1 field, but the first row (line 2) has 2",
        ),
        (["x,y", "1,2\v", "2,3", "3,four"], [], "data.txt:4: not a row of numbers"),
        (["1,2.O", "2,3", "3,4", "4,5"], [], "data.txt:1: not a row of numbers"),
        (["-1e308,1", "0,2", "1e308,3"], [], "more than the largest double"),
        (
            ["0,0", "1,1", "2,0", "3,1"],
            ["--bw", "1e-9", "--grid", "400"],
            "undefined at nearly every grid point",
        ),
        (["t,y", "1,2", "2,3", "3,4"], ["--x-column", "time"], "no column named 'time'"),
        (["t,y", "1,2", "2,3", "3,4"], ["--y-column", "3"], "no column 3; the file has 2"),
        (None, ["--input", "/dev/zero"], "/dev/zero is not a regular file"),
        (None, ["--input", "."], ". is not a regular file"),
        (None, ["--bw", "-0.5"], "argument --bw: must be 'cv', 'plugin', 'normal_reference', a"),
        (None, ["--bw", "nan"], "argument --bw: must be"),
        (None, ["--grid", "1"], "argument --grid: must be from 2 to"),
        (None, ["--cutoff", "abc"], "argument --cutoff: not a number"),
        (None, ["--max-iter", "0"], "argument --max-iter: must be from 1 to"),
        (None, ["--tol", "-1"], "argument --tol: must not be negative"),
        (None, ["--format", "xml"], "argument --format: invalid choice"),
        (None, ["--plot", "no/such/dir/x.png"], "cannot write no/such/dir/x.png"),
        (None, ["--frobnicate"], "unrecognized arguments: --frobnicate"),
        (
            GAP,
            ["--grid", "2", "--bw", "0.5"],
            "search failed: KDE derivative returned non-finite values during bisection.",
        ),
        (
            ["1,2,1", "2,3,-1", "3,4,1"],
            ["--weights-column", "3"],
            "data.txt:2: weights must not be negative: '2,3,-1'",
        ),
        (
            ["1,2,1", "2,3,nan", "3,4,1"],
            ["--weights-column", "3"],
            "data.txt:2: column 3 is missing",
        ),
        (["1,2,0", "2,3,0", "3,4,0"], ["--weights-column", "3"], "weights are all zero"),
        (["1,2,1", "2,3,1", "3,4,1"], ["--weights-column", "1"], "names the x or the y column"),
        (["1,2", "2,3", "3,4"], ["--weights-column", "3"], "no column 3; the file has 2"),
        (None, ["--weights-column", "3"], "--weights-column needs an --input file"),
        (None, ["--degree", "4"], "argument --degree: must be one of 0, 1, 2, 3, auto, got '4'"),
    ],
    ids=[
        "missing-file",
        "non-numeric",
        "one-column",
        "too-few-rows",
        "no-x-range",
        "inf-value",
        "nan-value",
        "empty-field",
        "extra-field",
        "short-row",
        "vertical-tab",
        "typo-in-first-row",
        "x-span-overflow",
        "undefined-curve",
        "unknown-column",
        "column-out-of-range",
        "device",
        "directory",
        "negative-bw",
        "nan-bw",
        "grid-1",
        "cutoff-text",
        "max-iter-0",
        "negative-tol",
        "bad-format",
        "unwritable-plot",
        "unknown-option",
        "module-runtime-error",
        "negative-weight",
        "nan-weight",
        "zero-weights",
        "weights-column-is-x",
        "weights-column-out-of-range",
        "weights-without-input",
        "degree-4",
    ],
)
def test_bad_input_gets_one_line_and_a_failing_exit(tmp_path, lines, options, message):
    if lines is not None:
        write_lines(tmp_path / "data.txt", lines)
        options = ["--input", "data.txt", *options]
    done = run_program(*options, cwd=tmp_path, timeout=60)
    assert done.returncode != 0
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith("orvenna: error: ")
    assert message in done.stderr


def test_a_fifo_is_refused_without_blocking(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    done = run_program("--input", "pipe", cwd=tmp_path, timeout=30)
    assert done.returncode == 1
    assert done.stderr == "orvenna: error: pipe is not a regular file\n"


def test_the_version_is_that_of_the_installed_package(capsys):
    import importlib.metadata

    assert orvenna.__version__ == importlib.metadata.version("orvenna")
    with pytest.raises(SystemExit) as done:
        cli.main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out == f"orvenna {orvenna.__version__}\n"
