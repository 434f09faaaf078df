"""Reading the command-line program's data file: two columns of numbers (or dates), read a
block of lines at a time into arrays allocated once, with messages that name the line.

Lines are split at "\\n" alone, so that other line-break characters inside a line (a
vertical tab, a form feed) cannot shift the line numbers of messages. Each block's shape
(its blank lines and the fields on every line) is found with NumPy on its bytes and its
numbers are parsed by numpy.loadtxt, so that a large file costs little more than its
arrays: the text is never held whole.
"""

from __future__ import annotations

import os
import re
import stat
import warnings
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

from orvenna._data import FloatArray, NanPolicy
from orvenna._dates import is_iso_date

# Names that pandas' to_csv and similar writers give an index column.
INDEX_NAMES = ("", "unnamed: 0", "index")
# Fields that stand for a missing value (NaN in any case is one too, as a number).
MISSING = frozenset({"", "NA", "N/A", "null", "NULL", "None", "NaN", "nan"})
MISSING_HELP = "an empty field, NA, NaN or null"
# Rows that may hold a missing field, found in a block's rows joined by newlines at once:
# a field of MISSING words (NaN reads as a number) or an empty one, after the delimiter or
# the newline that starts its row. Each pattern starts with a class of characters, which
# the regular expression engine scans for quickly.
_TOKENS = "(?:" + "|".join(re.escape(t) for t in sorted(MISSING - {"", "NaN", "nan"})) + ")"
MAY_MISS = {
    None: re.compile(rf"\s{_TOKENS}(?=\s)"),
    ",": re.compile(rf"[,\n][ \t]*{_TOKENS}?[ \t]*\r?(?=[,\n])"),
    ";": re.compile(rf"[;\n][ \t]*{_TOKENS}?[ \t]*\r?(?=[;\n])"),
}
BLOCK_BYTES = 1 << 20
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
COMMENT = re.compile(rb"#[^\n]*")
# The bytes that separate fields on a whitespace-delimited line (and end a line).
SPACE = np.zeros(256, dtype=bool)
SPACE[list(b" \t\r\f\v\n")] = True
# How many data rows the layout keeps to tell a date column from a numeric one.
SAMPLE_ROWS = 100


class FileProblem(Exception):
    """A problem with the user's file, reported as one line."""


def content(line: str) -> str:
    return line.split("#", 1)[0].strip()


def split_fields(text: str, delimiter: str | None) -> list[str]:
    return [f.strip() for f in text.split(delimiter)] if delimiter else text.split()


def is_number(field: str) -> bool:
    try:
        float(field)
    except ValueError:
        return False
    return True


def unquoted(name: str) -> str:
    """A header name without the double quotes that R's write.csv puts around it."""
    return name[1:-1] if len(name) >= 2 and name[0] == name[-1] == '"' else name


@dataclass(frozen=True)
class Layout:
    """What the first rows of a file say: its delimiter, header and row width."""

    path: Path
    delimiter: str | None  # ",", ";" or None for whitespace
    header: list[str] | None  # column names, when the first row holds no number or date
    fields: int  # on every data row
    first_line: int  # index of the first data row's line
    sample: list[list[str]]  # the fields of the first data rows

    def where(self, line_index: int) -> str:
        return f"{self.path}:{line_index + 1}"

    def column_name(self, column: int) -> str:
        if self.header is not None and self.header[column]:
            return f"column {column + 1} ({self.header[column]!r})"
        return f"column {column + 1}"

    def holds_dates(self, column: int) -> bool:
        """Whether the column's first present field in the sample is an ISO date or time."""
        present = (row[column] for row in self.sample if row[column] not in MISSING)
        first = next(present, None)
        return first is not None and not is_number(first) and is_iso_date(first)


@dataclass(frozen=True)
class Columns:
    """The x and y (and weights) columns of the complete rows (x as datetime64[us] when
    dates)."""

    x: NDArray[Any]
    y: FloatArray
    dropped: int  # incomplete rows left out under nan_policy "omit"
    weights: FloatArray | None = None  # the weights column, where one is read


# Blocks of whole lines ----------------------------------------------------------------------


def open_regular(path: Path) -> IO[bytes]:
    """The file opened for reading; devices, FIFOs and directories are refused first."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise FileProblem(f"{path} is not a regular file")
        return open(path, "rb")
    except OSError as err:
        raise FileProblem(f"cannot read {path}: {err.strerror or err}") from None


def chunks(path: Path) -> Iterator[tuple[int, bytes]]:
    """(index of its first line, bytes) for blocks of whole lines, each ending in "\\n";
    a byte-order mark at the start is dropped."""
    with open_regular(path) as source:
        line, rest, first = 0, b"", True
        while True:
            try:
                block = source.read(BLOCK_BYTES)
            except OSError as err:
                raise FileProblem(f"cannot read {path}: {err.strerror or err}") from None
            if first:
                block, first = block.removeprefix(BYTE_ORDER_MARK), False
            if not block:
                if rest:
                    yield line, rest + b"\n"
                return
            block = rest + block
            cut = block.rfind(b"\n") + 1
            rest = block[cut:]
            if cut:
                yield line, block[:cut]
                line += block.count(b"\n", 0, cut)


def line_count(path: Path) -> int:
    with open_regular(path) as source:
        return sum(b.count(b"\n") for b in iter(lambda: source.read(BLOCK_BYTES), b"")) + 1


def decoded(path: Path, first: int, chunk: bytes) -> str:
    try:
        return chunk.decode("utf-8")
    except UnicodeDecodeError as err:
        line = first + chunk.count(b"\n", 0, err.start)
        raise FileProblem(f"{path}:{line + 1}: not UTF-8 text") from None


# The first rows -----------------------------------------------------------------------------


def field_kind(field: str) -> str:
    if is_number(field):
        return "number"
    if field in MISSING:
        return "missing"
    return "date" if is_iso_date(field) else "word"


def read_layout(path: Path) -> Layout:
    """The delimiter, the header (when the first row names columns) and the first rows.

    The first row is a header only when none of its fields is a number or a date; a
    first row mixing numbers and words is a typo, not a header.
    """
    first: tuple[int, str] | None = None  # the first row: its line index and text
    delimiter: str | None = None
    header: list[str] | None = None
    sample: list[list[str]] = []
    data_start = -1
    for start, chunk in chunks(path):
        for i, line in enumerate(decoded(path, start, chunk).split("\n")[:-1]):
            text = content(line)
            if not text:
                continue
            if first is None:
                first = (start + i, text)
                delimiter = ";" if ";" in text else "," if "," in text else None
                kinds = {field_kind(f) for f in split_fields(text, delimiter)}
                if not kinds & {"number", "date"}:
                    header = [unquoted(f.strip()) for f in split_fields(text, delimiter)]
                    continue
                if "word" in kinds:
                    raise FileProblem(
                        f"{path}:{start + i + 1}: not a row of numbers (a header row must "
                        f"name every column): {text!r}"
                    )
            if data_start < 0:
                data_start = start + i
            sample.append(split_fields(text, delimiter))
            if len(sample) == SAMPLE_ROWS:
                break
        if len(sample) == SAMPLE_ROWS:
            break
    if first is None:
        raise FileProblem(f"{path}: no data")
    if not sample:
        raise FileProblem(f"{path}: no rows of data below the header")
    fields = len(sample[0])
    if header is not None and len(header) == fields - 1:
        header = ["", *header]  # R's write.table names every column but the row names
    return Layout(path, delimiter, header, fields, data_start, sample)


# Blocks of rows -----------------------------------------------------------------------------


def field_counts(chunk: bytes, delimiter: str | None) -> NDArray[np.intp]:
    """The fields on each line of a block of whole lines (comments removed), 0 on a blank one.

    Found from the positions of the line ends and of the delimiters (or of the starts of
    fields, on whitespace): no array as long as the block but its bytes and a mask.
    """
    codes = np.frombuffer(chunk, dtype=np.uint8)
    ends = np.flatnonzero(codes == 10)
    starts = np.concatenate(([0], ends[:-1] + 1))
    if delimiter is None:
        space = SPACE[codes]
        begins = ~space
        begins[1:] &= space[:-1]
        marks = np.flatnonzero(begins)
        return np.searchsorted(marks, ends) - np.searchsorted(marks, starts)
    marks = np.flatnonzero(codes == ord(delimiter))
    counts = np.searchsorted(marks, ends) - np.searchsorted(marks, starts) + 1
    # A line without a delimiter is blank or holds one field; a whitespace test decides.
    for i in np.flatnonzero(counts == 1).tolist():
        if not chunk[starts[i] : ends[i]].strip():
            counts[i] = 0
    return counts


@dataclass(frozen=True)
class Rows:
    """A block's data rows and the index of each one's line."""

    text: list[str]
    lines: NDArray[np.intp]


def block_rows(layout: Layout, first: int, chunk: bytes) -> Rows:
    """The data rows of a block, blank and comment lines left out; a ragged row raises."""
    if b"#" in chunk:
        chunk = COMMENT.sub(b"", chunk)
    counts = field_counts(chunk, layout.delimiter)
    counts[: max(layout.first_line - first, 0)] = 0  # the header and what comes before it
    ragged = (counts != 0) & (counts != layout.fields)
    if ragged.any():
        i = int(np.flatnonzero(ragged)[0])
        found = int(counts[i])
        raise FileProblem(
            f"{layout.where(first + i)}: a row of {found} field{'s' * (found != 1)}, "
            "but the first row "
            f"(line {layout.first_line + 1}) has {layout.fields}"
        )
    lines = decoded(layout.path, first, chunk).split("\n")[:-1]
    used = np.flatnonzero(counts)
    if used.size < len(lines):
        lines = [lines[i] for i in used.tolist()]
    return Rows(lines, first + used)


def with_missing_as_nan(row: str, delimiter: str | None) -> str:
    fields = row.split(delimiter)
    return (delimiter or " ").join("nan" if f.strip() in MISSING else f for f in fields)


def missing_as_nan(rows: list[str], delimiter: str | None) -> list[str]:
    """The rows with every missing field written as nan: the rows that may hold one are
    found in the joined text by a pattern, and only those are rewritten."""
    text = "\n" + "\n".join(rows) + "\n"
    lengths = np.fromiter(map(len, rows), dtype=np.intp, count=len(rows))
    starts = np.concatenate(([1], 1 + np.cumsum(lengths + 1)[:-1]))  # where each row begins
    found = [m.start() + 1 for m in MAY_MISS[delimiter].finditer(text)]
    suspects = np.unique(np.searchsorted(starts, found, side="right") - 1)
    normal = list(rows)
    for i in suspects.tolist():
        normal[i] = with_missing_as_nan(rows[i], delimiter)
    return normal


def numbers(layout: Layout, rows: Rows, columns: tuple[int, ...]) -> FloatArray:
    """Columns of a block's rows as float64, shape (rows, columns); missing fields are NaN."""

    def parse(text: list[str]) -> FloatArray:
        if not text:
            return np.empty((0, len(columns)))
        values: FloatArray = np.loadtxt(
            text,
            delimiter=layout.delimiter,
            usecols=columns,
            dtype=np.float64,
            comments=None,
            ndmin=2,
        )
        return values

    try:
        return parse(rows.text)
    except ValueError:
        pass
    normal = missing_as_nan(rows.text, layout.delimiter)
    try:
        return parse(normal)
    except ValueError:
        pass
    for i, row in enumerate(normal):  # the first bad row, only after a failure
        try:
            parse([row])
        except ValueError:
            raise FileProblem(
                f"{layout.where(rows.lines[i])}: not a row of numbers: {content(rows.text[i])!r}"
                + bad_field(layout, rows.text[i], columns)
            ) from None
    raise AssertionError("a block that fails to parse has a row that fails")


def bad_field(layout: Layout, row: str, columns: tuple[int, ...]) -> str:
    """Which of the row's columns does not read as a number, for the message."""
    fields = split_fields(row, layout.delimiter)
    for column in columns:
        try:
            np.loadtxt([with_missing_as_nan(fields[column], None)], dtype=np.float64)
        except ValueError:
            return f" ({layout.column_name(column)} holds {fields[column]!r})"
    return ""


def datetimes(layout: Layout, rows: Rows, column: int) -> NDArray[np.datetime64]:
    """One column of ISO dates or times as datetime64[us]; missing fields are NaT."""
    fields = [split_fields(row, layout.delimiter)[column] for row in rows.text]
    text = ["NaT" if f in MISSING else f for f in fields]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an offset (Z, +01:00) is taken to UTC
        try:
            return np.array(text, dtype="datetime64[us]")
        except ValueError:
            pass
        for i, field in enumerate(text):
            try:
                np.datetime64(field, "us")
            except ValueError:
                raise FileProblem(
                    f"{layout.where(rows.lines[i])}: {layout.column_name(column)} is not a "
                    f"date or time: {field!r}"
                ) from None
    raise AssertionError("a block that fails to parse has a field that fails")


def missing(values: NDArray[Any]) -> NDArray[np.bool_]:
    flags: NDArray[np.bool_] = np.isnat(values) if values.dtype.kind == "M" else np.isnan(values)
    return flags


# The columns --------------------------------------------------------------------------------


def holds_row_numbers(layout: Layout) -> bool:
    """Whether column 1 holds 0, 1, 2, ... to the end (read until the first exception)."""
    seen = 0
    try:
        for first, chunk in chunks(layout.path):
            rows = block_rows(layout, first, chunk)
            values = numbers(layout, rows, (0,))[:, 0]
            if not np.array_equal(values, np.arange(seen, seen + values.size)):
                return False
            seen += values.size
    except FileProblem:
        return False
    return seen > 0


def is_row_index(layout: Layout) -> bool:
    """A first column named as pandas names its index, or holding 0, 1, 2, ... unnamed."""
    if layout.fields < 3:
        return False
    if layout.header is not None:
        return layout.header[0].strip().lower() in INDEX_NAMES
    return layout.sample[0][0] == "0" and holds_row_numbers(layout)


def read_columns(
    layout: Layout, x: int, y: int, nan_policy: NanPolicy, w: int | None = None
) -> Columns:
    """Columns x, y and w (weights, if given; from 0) of every data row, allocated once for
    the file's lines. A row is complete with all of them."""
    dated = layout.holds_dates(x)
    wanted = (y,) if w is None else (y, w)
    capacity = line_count(layout.path)
    x_out = np.empty(capacity, dtype="datetime64[us]" if dated else np.float64)
    outs = [np.empty(capacity, dtype=np.float64) for _ in wanted]
    filled = dropped = 0
    for first, chunk in chunks(layout.path):
        rows = block_rows(layout, first, chunk)
        xs: NDArray[Any]
        if dated:
            xs, values = datetimes(layout, rows, x), numbers(layout, rows, wanted)
        else:
            both = numbers(layout, rows, (x, *wanted))
            xs, values = both[:, 0], both[:, 1:]
        check_finite(layout, rows, xs, values)
        if w is not None:
            check_weights(layout, rows, values[:, 1])
        absent = missing(xs)
        incomplete = absent | np.isnan(values).any(axis=1)
        if incomplete.any():
            if nan_policy == "raise":
                i = int(np.flatnonzero(incomplete)[0])
                column = x if absent[i] else wanted[int(np.flatnonzero(np.isnan(values[i]))[0])]
                raise FileProblem(
                    f"{layout.where(rows.lines[i])}: {layout.column_name(column)} is missing "
                    f"({MISSING_HELP}); pass --nan-policy omit to drop incomplete rows"
                )
            dropped += int(incomplete.sum())
            xs, values = xs[~incomplete], values[~incomplete]
        x_out[filled : filled + xs.size] = xs
        for k, out in enumerate(outs):
            out[filled : filled + xs.size] = values[:, k]
        filled += xs.size
    y_out, *w_out = (trimmed(out, filled) for out in outs)
    return Columns(trimmed(x_out, filled), y_out, dropped, w_out[0] if w_out else None)


def trimmed(values: NDArray[Any], size: int) -> NDArray[Any]:
    """The first `size` values without a copy: a view where little is left over (the lines
    that were not data rows), else the array shrunk by realloc."""
    if 8 * (values.size - size) <= values.size:
        return values[:size]
    values.resize(size, refcheck=False)
    return values


def check_finite(layout: Layout, rows: Rows, xs: NDArray[Any], values: FloatArray) -> None:
    infinite = np.isinf(values).any(axis=1)
    if xs.dtype.kind != "M":
        infinite |= np.isinf(xs)
    if infinite.any():
        i = int(np.flatnonzero(infinite)[0])
        raise FileProblem(
            f"{layout.where(rows.lines[i])}: values must be finite: {content(rows.text[i])!r}"
        )


def check_weights(layout: Layout, rows: Rows, weights: FloatArray) -> None:
    negative = weights < 0.0
    if negative.any():
        i = int(np.flatnonzero(negative)[0])
        raise FileProblem(
            f"{layout.where(rows.lines[i])}: weights must not be negative: "
            f"{content(rows.text[i])!r}"
        )
