"""Reading the command-line program's data file and writing its outputs without loss."""

from __future__ import annotations

import os
import stat
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import IO

import numpy as np

from orvenna._data import FloatArray

# Names that pandas' to_csv and similar writers give an index column.
INDEX_NAMES = ("", "unnamed: 0", "index")


class FileProblem(Exception):
    """A problem with the user's file, reported as one line."""


@dataclass(frozen=True)
class DataLines:
    """The lines of a text file holding rows of numbers, split on newlines only."""

    path: Path
    lines: list[str]
    header: list[str] | None  # column names, when the first row holds no number
    body_start: int  # index into `lines` of the first line after the header
    delimiter: str | None  # "," or None for whitespace

    def where(self, line_index: int) -> str:
        return f"{self.path}:{line_index + 1}"

    def data_line(self, row: int) -> int:
        """The index into `lines` of data row `row` (rows skip blank and comment lines)."""
        seen = -1
        for i in range(self.body_start, len(self.lines)):
            if content(self.lines[i]):
                seen += 1
                if seen == row:
                    return i
        raise IndexError(row)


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


def read_text(path: Path) -> str:
    """The file's text; devices, FIFOs and directories are refused before they are opened."""
    try:
        mode = os.stat(path).st_mode
        if not stat.S_ISREG(mode):
            raise FileProblem(f"{path} is not a regular file")
        return path.read_bytes().decode("utf-8")
    except OSError as err:
        raise FileProblem(f"cannot read {path}: {err.strerror or err}") from None
    except UnicodeDecodeError:
        raise FileProblem(f"{path} is not UTF-8 text") from None


def data_lines(path: Path) -> DataLines:
    """The file's lines, its delimiter, and its header when the first row names columns.

    Lines are split on "\\n" alone, so that other line-break characters inside
    a line (a vertical tab, a form feed) cannot shift the line numbers of
    messages. The first row is a header only when none of its fields is a
    number; a first row mixing numbers and words is a typo, not a header.
    """
    lines = [line.rstrip("\r") for line in read_text(path).split("\n")]
    first = next((i for i, line in enumerate(lines) if content(line)), None)
    if first is None:
        raise FileProblem(f"{path}: no data")
    text = content(lines[first])
    delimiter = "," if "," in text else None
    fields = split_fields(text, delimiter)
    numbers = [is_number(f) for f in fields]
    if all(numbers):
        return DataLines(path, lines, None, first, delimiter)
    if any(numbers):
        raise FileProblem(
            f"{path}:{first + 1}: not a row of numbers (a header row must name "
            f"every column): {text!r}"
        )
    # A header written by pandas.to_csv starts with an empty name for the index.
    raw_fields = (
        [f.strip() for f in lines[first].split("#", 1)[0].split(delimiter)] if delimiter else fields
    )
    return DataLines(path, lines, raw_fields, first + 1, delimiter)


def column_count(data: DataLines) -> int:
    for i in range(data.body_start, len(data.lines)):
        if content(data.lines[i]):
            return len(split_fields(content(data.lines[i]), data.delimiter))
    return len(data.header or ())


def load_columns(data: DataLines, columns: tuple[int, ...]) -> FloatArray:
    """The given columns (from 0) of every data row, as an (n, len(columns)) array."""
    body = data.lines[data.body_start :]
    try:
        return np.loadtxt(
            body, delimiter=data.delimiter, comments="#", usecols=columns, ndmin=2, dtype=np.float64
        )
    except ValueError:
        raise FileProblem(first_bad_row(data, columns)) from None


def first_bad_row(data: DataLines, columns: tuple[int, ...]) -> str:
    """The message for the first line NumPy cannot read, found by halving the lines."""
    lo, hi = data.body_start, len(data.lines)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        try:
            np.loadtxt(
                data.lines[lo:mid],
                delimiter=data.delimiter,
                comments="#",
                usecols=columns,
                ndmin=2,
                dtype=np.float64,
            )
        except ValueError:
            hi = mid
        else:
            lo = mid
    text = content(data.lines[lo])
    fields = split_fields(text, data.delimiter)
    if len(fields) <= max(columns):
        return (
            f"{data.where(lo)}: expected at least {max(columns) + 1} columns, found {len(fields)}"
        )
    return f"{data.where(lo)}: not a row of numbers: {text!r}"


def mode_for_new_file(path: Path) -> int:
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def write_replacing(path: Path, write: Callable[[IO[bytes]], None]) -> None:
    """Write through a temporary file in the same folder, renamed into place when complete:
    a failed write (a full disk, a file size limit) leaves the old file as it was."""
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as out:
            write(out)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode_for_new_file(path))
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def same_file(a: Path, b: Path) -> bool:
    try:
        return a.resolve() == b.resolve() or (b.exists() and os.path.samefile(a, b))
    except OSError:
        return False
