"""The orvenna program's data files as spreadsheets and other programs write them: missing
values, ragged rows, a byte-order mark, dates and times as x, and the reader's memory."""

import csv
import io
import json
import math
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

from orvenna import _files, cli


def write_lines(path: Path, lines: list[str], encoding: str = "utf-8") -> Path:
    path.write_bytes("".join(line + "\n" for line in lines).encode(encoding))
    return path


def cosine_rows(count: int = 300) -> list[tuple[str, str]]:
    x = np.linspace(0.0, 4.0 * math.pi, count)
    return [(repr(float(t)), repr(math.cos(t))) for t in x]


def run(capsys, *args: str) -> tuple[int, str, str]:
    status = cli.main(["--no-plot", *args])
    out, err = capsys.readouterr()
    return status, out, err


# Missing values --------------------------------------------------------------------------

# (row, field) pairs made missing, and how.
HOLES = {37: (1, ""), 80: (0, "NA"), 81: (1, "NaN"), 150: (1, "nan"), 222: (0, " null ")}


def with_holes(tmp_path: Path, separator: str) -> tuple[Path, Path]:
    """The cosine with the HOLES, and the same rows without the holed ones."""
    rows = cosine_rows()
    holed, complete = ["x" + separator + "y"], ["x" + separator + "y"]
    for i, (x, y) in enumerate(rows):
        fields = [x, y]
        if i in HOLES:
            column, text = HOLES[i]
            fields[column] = text
        else:
            complete.append(separator.join(fields))
        holed.append(separator.join(fields))
    return (
        write_lines(tmp_path / "holed.csv", holed),
        write_lines(tmp_path / "complete.csv", complete),
    )


@pytest.mark.parametrize("separator", [",", ";"])
def test_missing_values_are_dropped_under_omit_with_a_count(tmp_path, capsys, separator):
    holed, complete = with_holes(tmp_path, separator)
    options = ["--bw", "0.15", "--format", "csv"]
    status, out, err = run(capsys, "--input", str(holed), "--nan-policy", "omit", *options)
    assert status == 0, err
    assert f"left out {len(HOLES)} rows with a missing value" in err
    assert (status, out) == run(capsys, "--input", str(complete), *options)[:2]


def test_a_missing_value_under_raise_names_file_line_and_column(tmp_path, capsys):
    holed, _ = with_holes(tmp_path, ",")
    status, out, err = run(capsys, "--input", str(holed), "--bw", "0.15")
    assert (status, out) == (1, "")
    # Row 37 is on line 39: the header comes first and lines count from 1.
    assert err == (
        f"orvenna: error: {holed}:39: column 2 ('y') is missing (an empty field, NA, NaN "
        "or null); pass --nan-policy omit to drop incomplete rows\n"
    )


def test_missing_values_in_a_column_not_used_are_no_concern(tmp_path, capsys):
    lines = ["x,y,note"] + [f"{x},{y}," for x, y in cosine_rows()]
    data = write_lines(tmp_path / "notes.csv", lines)
    status, _, err = run(capsys, "--input", str(data), "--bw", "0.15")
    assert status == 0 and "left out" not in err


@pytest.mark.parametrize(
    "line, message",
    [
        ("1.0,2.0,3.0", "data.csv:6: a row of 3 fields, but the first row (line 2) has 2"),
        ("1.0", "data.csv:6: a row of 1 field, but the first row (line 2) has 2"),
        ("1.0,two", "data.csv:6: not a row of numbers: '1.0,two' (column 2 ('y') holds 'two')"),
    ],
    ids=["extra", "short", "word"],
)
def test_a_bad_row_is_named_by_its_line(tmp_path, monkeypatch, capsys, line, message):
    monkeypatch.chdir(tmp_path)
    rows = [f"{x},{y}" for x, y in cosine_rows()]
    write_lines(tmp_path / "data.csv", ["x,y", *rows[:4], line, *rows[4:]])
    status, _, err = run(capsys, "--input", "data.csv", "--bw", "0.15")
    assert status == 1 and err == f"orvenna: error: {message}\n"


def test_comments_and_blank_lines_keep_the_line_numbers(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    rows = [f"{x},{y}" for x, y in cosine_rows()]
    lines = ["# made by hand", "x,y", "", *rows[:3], "   ", "# a note", rows[3] + " # ok"]
    write_lines(tmp_path / "data.csv", [*lines, "7,", *rows[4:]])
    status, _, err = run(capsys, "--input", "data.csv", "--bw", "0.15")
    assert status == 1 and err.startswith("orvenna: error: data.csv:10: column 2 ('y') is missing")


# The byte-order mark that spreadsheets write --------------------------------------------


@pytest.mark.parametrize("header", [True, False])
def test_a_byte_order_mark_is_not_part_of_the_first_field(tmp_path, capsys, header):
    lines = (["x,y"] if header else []) + [f"{x},{y}" for x, y in cosine_rows()]
    plain = write_lines(tmp_path / "plain.csv", lines)
    marked = write_lines(tmp_path / "marked.csv", lines, encoding="utf-8-sig")
    assert marked.read_bytes().startswith(b"\xef\xbb\xbf")
    columns = ["--x-column", "x", "--y-column", "y"] if header else []
    expected = run(capsys, "--input", str(plain), "--bw", "0.15", *columns)
    assert expected[0] == 0
    assert run(capsys, "--input", str(marked), "--bw", "0.15", *columns)[:2] == expected[:2]


def test_r_write_csv_quotes_the_header_and_numbers_the_rows(tmp_path, capsys):
    # write.csv(mcycle): a quoted header, its first name empty, and quoted row names.
    lines = ['"","times","accel"'] + [
        f'"{i + 1}",{x},{y}' for i, (x, y) in enumerate(cosine_rows())
    ]
    data = write_lines(tmp_path / "mcycle.csv", lines)
    status, out, err = run(capsys, "--input", str(data), "--bw", "0.15", "--y-column", "accel")
    assert status == 0, err
    assert "looks like a row index" in err
    plain = write_lines(tmp_path / "plain.csv", [f"{x},{y}" for x, y in cosine_rows()])
    assert out == run(capsys, "--input", str(plain), "--bw", "0.15")[1]


# Dates and times as x --------------------------------------------------------------------


def weekly_series(tmp_path: Path, gap: bool = False) -> Path:
    """Weekly values of a yearly cycle over four years, optionally with ten weeks missing."""
    start = np.datetime64("2019-01-06")
    weeks = start + np.arange(0, 7 * 209, 7).astype("timedelta64[D]")
    days = (weeks - start).astype(float)
    values = 410.0 + 0.006 * days + 3.0 * np.sin(2.0 * np.pi * days / 365.25)
    rows = [
        f"{w},{v!r}"
        for i, (w, v) in enumerate(zip(weeks, values.tolist(), strict=True))
        if not gap or not 60 <= i < 70
    ]
    return write_lines(tmp_path / "co2.csv", ["date,co2", *rows])


def test_dates_as_x_give_dates_in_every_output(tmp_path, capsys):
    data = weekly_series(tmp_path)
    base = ["--input", str(data), "--x-column", "date", "--bw", "30d"]
    status, table, err = run(capsys, *base)
    assert status == 0, err
    assert "x holds dates; the smoother works in days since 1970-01-01T00:00" in err
    lines = table.splitlines()
    assert lines[0].split()[:2] == ["position", "kind"]
    assert lines[-1] == "(roots of m' and kinds by m'' with bandwidth 30 days)"
    positions = [np.datetime64(line.split()[0]) for line in lines[2:-1]]
    assert all(np.datetime64("2019-01") < p < np.datetime64("2023-01") for p in positions)
    # Maxima of the yearly cycle come in spring, minima in autumn, a year apart.
    kinds = [line.split()[1] for line in lines[2:-1]]
    maxima = [p for p, k in zip(positions, kinds, strict=True) if k == "maximum"]
    assert np.diff(maxima).astype("timedelta64[D]").astype(int) == pytest.approx(365, abs=20)

    rows = list(csv.DictReader(io.StringIO(run(capsys, *base, "--format", "csv")[1])))
    records = json.loads(run(capsys, *base, "--format", "json")[1])
    assert [r["position"] for r in rows] == [r["position"] for r in records]
    assert [np.datetime64(r["position"]) for r in rows] == positions

    curve = tmp_path / "curve.csv"
    assert run(capsys, *base, "--curve", str(curve))[0] == 0
    written = list(csv.DictReader(curve.open()))
    assert list(written[0]) == ["x", "value", "slope", "curvature"]
    assert np.datetime64(written[0]["x"]) == np.datetime64("2019-01-06T00:00:00")
    assert np.datetime64(written[-1]["x"]) == np.datetime64("2023-01-01T00:00:00")


@pytest.mark.parametrize(
    "bandwidth, days",
    [("30d", "30"), ("720h", "30"), ("14400min", "10"), ("2w", "14")],
)
def test_a_duration_bandwidth_is_that_many_days(tmp_path, capsys, bandwidth, days):
    data = weekly_series(tmp_path)
    as_duration = run(capsys, "--input", str(data), "--bw", bandwidth, "--grid", "500")
    as_days = run(capsys, "--input", str(data), "--bw", days, "--grid", "500")
    assert as_duration[0] == 0 and as_duration[:2] == as_days[:2]


def test_datetimes_with_times_and_offsets(tmp_path, capsys):
    hours = np.datetime64("2024-03-01T00:00") + np.arange(200).astype("timedelta64[h]")
    temperature = 10.0 + 5.0 * np.sin(2.0 * np.pi * np.arange(200) / 24.0)
    lines = ["time,temp"] + [
        f"{t}Z,{v!r}" for t, v in zip(hours, temperature.tolist(), strict=True)
    ]
    data = write_lines(tmp_path / "hourly.csv", lines)
    status, out, err = run(capsys, "--input", str(data), "--bw", "2h", "--min-prominence", "5")
    assert status == 0, err
    maxima = [np.datetime64(line.split()[0]) for line in out.splitlines()[2:] if "maximum" in line]
    # sin peaks 6 hours into each day.
    assert [str(m)[11:16] for m in maxima] == ["06:00"] * len(maxima) and len(maxima) >= 7


@pytest.mark.parametrize(
    "lines, options, message",
    [
        (
            ["x,y", "1,2", "2,3", "3,4"],
            ["--bw", "30d"],
            "bandwidth is a duration, but x holds numbers",
        ),
        (
            ["date,y", "2020-01-01,2", "2020-01-02,3", "2020-13-03,4"],
            [],
            "data.csv:4: column 1 ('date') is not a date or time: '2020-13-03'",
        ),
        (
            ["date,y", "2020-01-01,2", ",3", "2020-01-03,4"],
            [],
            "data.csv:3: column 1 ('date') is missing",
        ),
        (["x,y", "1,2", "2,3", "3,4"], ["--bw", "30 days"], "argument --bw: must be 'cv'"),
    ],
    ids=["duration-for-numbers", "bad-date", "missing-date", "unknown-unit"],
)
def test_bad_dates_and_durations_get_one_line(tmp_path, capsys, lines, options, message):
    write_lines(tmp_path / "data.csv", lines)
    try:
        status = cli.main(["--no-plot", "--input", str(tmp_path / "data.csv"), *options])
    except SystemExit as exit_:  # argparse's own errors
        status = exit_.code
    out, err = capsys.readouterr()
    assert status != 0 and out == "" and err.count("\n") == 1
    assert message in err


# Memory -----------------------------------------------------------------------------------


def test_a_large_file_costs_little_more_than_its_arrays(tmp_path, monkeypatch):
    # Its arrays and a block of lines: blocks made small, so that a file of a few MB shows
    # the bound that larger ones keep with the usual blocks.
    monkeypatch.setattr(_files, "BLOCK_BYTES", 1 << 16)
    rng = np.random.default_rng(5)
    x, y = rng.uniform(0.0, 100.0, 300_000), rng.standard_normal(300_000)
    data = tmp_path / "large.csv"
    data.write_text(
        "x,y\n" + "".join(f"{a!r},{b!r}\n" for a, b in zip(x.tolist(), y.tolist(), strict=True))
    )
    tracemalloc.start()
    try:
        signal = cli.read_signal(data, None, None)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert np.array_equal(signal.x, x) and np.array_equal(signal.y, y)
    arrays = signal.x.nbytes + signal.y.nbytes
    assert peak <= 1.5 * arrays, (peak, arrays)


def test_blocks_end_on_whole_lines_whatever_their_length(tmp_path, monkeypatch, capsys):
    # Blocks far smaller than a line: every row is read whole, its line number kept.
    monkeypatch.setattr(_files, "BLOCK_BYTES", 7)
    lines = ["x,y", *(f"{x},{y}" for x, y in cosine_rows(50))]
    data = write_lines(tmp_path / "data.csv", [*lines[:20], "1,2,3", *lines[20:]])
    assert run(capsys, "--input", str(data), "--bw", "0.5")[2].startswith(
        f"orvenna: error: {data}:21: a row of 3 fields"
    )
    signal = cli.read_signal(write_lines(tmp_path / "ok.csv", lines), None, None)
    assert signal.x.tolist() == [float(x) for x, _ in cosine_rows(50)]


def test_the_picture_is_labelled_with_the_column_names(tmp_path, monkeypatch, capsys):
    labels = []
    plot = cli.KernelSmoother.plot

    def spy(self, ax=None, **kwargs):
        labels.append((kwargs["x_label"], kwargs["y_label"]))
        return plot(self, ax, **kwargs)

    monkeypatch.setattr(cli.KernelSmoother, "plot", spy)
    lines = ["times,accel", *(f"{x},{y}" for x, y in cosine_rows())]
    data = write_lines(tmp_path / "mcycle.csv", lines)
    picture = tmp_path / "mcycle.png"
    assert cli.main(["--input", str(data), "--bw", "0.3", "--plot", str(picture)]) == 0
    assert labels == [("times", "accel")] and picture.stat().st_size > 10_000


def test_a_weights_column_beside_dates_is_read_with_the_rows_it_belongs_to(tmp_path, capsys):
    # A missing weight makes its row incomplete, as a missing x or y does; weights of 2
    # count a row as twice, so doubling every weight changes nothing.
    start = np.datetime64("2020-01-01")
    days = np.arange(200)
    values = np.sin(days / 20.0).tolist()
    rows = [f"{start + d},{v!r},{'' if d == 50 else 1}" for d, v in zip(days, values, strict=True)]
    doubled = [
        f"{start + d},{v!r},{'' if d == 50 else 2}" for d, v in zip(days, values, strict=True)
    ]
    plain = write_lines(tmp_path / "w1.csv", ["date,y,w", *rows])
    twice = write_lines(tmp_path / "w2.csv", ["date,y,w", *doubled])
    options = ("--weights-column", "w", "--bw", "5d", "--format", "csv")
    status, _, err = run(capsys, "--input", str(plain), *options)
    assert status == 1 and "w1.csv:52: column 3 ('w') is missing" in err
    once = run(capsys, "--input", str(plain), *options, "--nan-policy", "omit")
    assert once[0] == 0 and "left out 1 rows" in once[2]
    assert run(capsys, "--input", str(twice), *options, "--nan-policy", "omit")[1] == once[1]
