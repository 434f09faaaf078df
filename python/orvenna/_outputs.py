"""Where the command-line program writes: each output path checked before any work, and
written so that no file is lost.

- A regular file (or a new path) is written to a temporary file in its folder and renamed
  into place when complete, so a failed write leaves the old file as it was.
- A symbolic link is followed, and its final target written that way, in the target's
  folder: the link stays a link.
- A character device (/dev/null, a terminal) or a FIFO (a named pipe, /dev/stdout on a
  pipe) is written in place: that is plainly what the path asks for. A FIFO's write
  waits for a reader.
- A directory, a block device or a socket is refused.

Two outputs that name the same file are refused, and so is an output that is the input
file, or the file or pipe that stdout goes to while the table goes there too.
"""

from __future__ import annotations

import os
import stat
import sys
import tempfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO

from orvenna._files import FileProblem

Identity = tuple[int, int]  # (st_dev, st_ino)


@dataclass(frozen=True)
class Target:
    """An output path as checked: what was given and where the bytes go."""

    option: str  # the option that named it, for messages
    given: str
    path: Path  # the file written: the final target of a symbolic link
    in_place: bool  # a character device or a FIFO, opened and written as it is
    identity: Identity | None  # of an existing file


def refused(given: str, reason: str) -> FileProblem:
    return FileProblem(f"cannot write {given}: {reason}")


def identity_of(status: os.stat_result) -> Identity:
    return status.st_dev, status.st_ino


def checked_folder(given: str, folder: Path) -> None:
    if not folder.is_dir():
        raise refused(given, "No such file or directory")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise refused(given, "Permission denied")


def target(option: str, given: str) -> Target:
    """The output `given` for `option`, refused now if it cannot be written as above."""
    try:
        status = os.stat(given)  # follows symbolic links
    except FileNotFoundError:
        final = Path(os.path.realpath(given))  # a new file, or the target of a dangling link
        checked_folder(given, final.parent)
        return Target(option, given, final, False, None)
    except OSError as err:
        raise refused(given, err.strerror or str(err)) from None
    mode = status.st_mode
    if stat.S_ISREG(mode):
        final = Path(os.path.realpath(given))
        checked_folder(given, final.parent)
        if not os.access(final, os.W_OK):
            raise refused(given, "Permission denied")
        return Target(option, given, final, False, identity_of(status))
    if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        if not os.access(given, os.W_OK):
            raise refused(given, "Permission denied")
        return Target(option, given, Path(given), True, identity_of(status))
    kind = (
        "a directory"
        if stat.S_ISDIR(mode)
        else "a block device"
        if stat.S_ISBLK(mode)
        else "a socket"
        if stat.S_ISSOCK(mode)
        else "not a file"
    )
    raise refused(given, f"it is {kind}; name a file")


def stdout_identity() -> Identity | None:
    """stdout's file or pipe, where output into it would mix with the table."""
    try:
        status = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):  # replaced by an object without a descriptor
        return None
    if stat.S_ISREG(status.st_mode) or stat.S_ISFIFO(status.st_mode):
        return identity_of(status)
    return None


def check_apart(targets: Sequence[Target], source: Path | None, table_to_stdout: bool) -> None:
    """Refuse outputs that would overwrite the input, each other, or the table's stdout."""
    if source is not None:
        try:
            source_identity: Identity | None = identity_of(os.stat(source))
        except OSError:
            source_identity = None  # reported when the input is read
        for t in targets:
            if t.identity is not None and t.identity == source_identity:
                raise FileProblem(f"{t.option} {t.given} would overwrite the input file")
    for i, a in enumerate(targets):
        for b in targets[i + 1 :]:
            same = a.path == b.path if a.identity is None else a.identity == b.identity
            if same:
                raise FileProblem(f"{a.option} and {b.option} name the same file, {b.given}")
    if table_to_stdout:
        out = stdout_identity()
        for t in targets:
            if out is not None and t.identity == out:
                raise FileProblem(
                    f"{t.option} {t.given} is where stdout goes, and the table goes there "
                    "too; pass --output FILE for the table"
                )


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


def write_to(target: Target, write: Callable[[IO[bytes]], None]) -> None:
    """The bytes that `write` produces, into the target as the module's rules say."""
    try:
        if target.in_place:
            with open(target.given, "wb") as out:
                write(out)
        else:
            write_replacing(target.path, write)
    except OSError as err:
        raise refused(target.given, err.strerror or str(err)) from None
