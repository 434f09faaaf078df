"""Where the orvenna program writes: every output path checked before the work, links
followed, devices and pipes written in place, nothing replaced that is not a file."""

import math
import os
import socket
import stat
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from orvenna import cli

OUTPUTS = ["--plot", "--curve", "--output"]
PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def data(tmp_path, monkeypatch) -> Path:
    monkeypatch.chdir(tmp_path)
    x = np.linspace(0.0, 10.0, 120)
    path = tmp_path / "data.csv"
    path.write_text("x,y\n" + "".join(f"{a!r},{math.sin(a)!r}\n" for a in x.tolist()))
    return path


@pytest.fixture
def no_work(monkeypatch):
    """A run that reaches the smoother fails the test: the paths are checked first."""

    def refuse(*args, **kwargs):
        raise AssertionError("the work started before the output paths were checked")

    monkeypatch.setattr(cli, "KernelSmoother", refuse)


def run(capsys, *args: str) -> tuple[int, str, str]:
    status = cli.main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


def options_for(option: str, path: str) -> list[str]:
    return [option, path] if option == "--plot" else ["--no-plot", option, path]


@pytest.mark.parametrize("option", OUTPUTS)
def test_a_symlink_is_followed_and_its_target_replaced(data, tmp_path, capsys, option):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "out"
    target.write_bytes(b"old")
    (tmp_path / "link").symlink_to(target)
    status, _, err = run(capsys, "--input", str(data), "--bw", "0.3", *options_for(option, "link"))
    assert status == 0, err
    assert (tmp_path / "link").is_symlink() and os.readlink(tmp_path / "link") == str(target)
    start = {"--plot": PNG, "--curve": b"x,value,", "--output": b"      position  kind"}
    assert target.read_bytes().startswith(start[option])
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["out"]  # no temporary left


@pytest.mark.parametrize("option", OUTPUTS)
def test_a_character_device_is_written_not_replaced(data, tmp_path, capsys, option):
    node = tmp_path / "null"
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is
    except PermissionError:
        pytest.skip("making a device node needs root")
    status, _, err = run(capsys, "--input", str(data), "--bw", "0.3", *options_for(option, "null"))
    assert status == 0, err
    assert stat.S_ISCHR(node.lstat().st_mode) and node.lstat().st_rdev == os.makedev(1, 3)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "null"]


def test_a_fifo_is_written_in_place_for_its_reader(data, tmp_path, capsys):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    status, out, err = run(
        capsys, "--input", str(data), "--bw", "0.3", "--no-plot", "--curve", "pipe"
    )
    reader.join(timeout=30)
    assert status == 0, err
    assert out.split()[:2] == ["position", "kind"]  # the table still on stdout
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert received[0].decode().splitlines()[0] == "x,value,slope,curvature"


def test_stdout_as_an_output_is_refused_while_the_table_goes_there(data, tmp_path):
    def program(*args):
        return subprocess.run(
            [sys.executable, "-m", "orvenna", "--input", "data.csv", "--bw", "0.3", *args],
            cwd=tmp_path,
            capture_output=True,
            timeout=120,
        )

    mixed = program("--plot", "/dev/stdout")
    assert mixed.returncode == 1 and mixed.stdout == b""
    assert b"--plot /dev/stdout is where stdout goes, and the table goes there too" in mixed.stderr
    apart = program("--plot", "/dev/stdout", "--output", "table.txt")
    assert apart.returncode == 0, apart.stderr
    assert apart.stdout.startswith(PNG)
    assert (tmp_path / "table.txt").read_text().split()[:2] == ["position", "kind"]


def make_socket(path: Path) -> socket.socket:
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    return listener


@pytest.mark.parametrize("option", OUTPUTS)
@pytest.mark.parametrize("kind", ["directory", "socket"])
def test_what_is_not_a_file_is_refused_before_the_work(
    data, tmp_path, capsys, no_work, option, kind
):
    path = tmp_path / "there"
    if kind == "directory":
        path.mkdir()
        opened = None
    else:
        opened = make_socket(path)
    try:
        status, out, err = run(capsys, "--input", str(data), *options_for(option, "there"))
    finally:
        if opened is not None:
            opened.close()
    assert (status, out) == (1, "")
    assert err == f"orvenna: error: cannot write there: it is a {kind}; name a file\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--plot", "same", "--curve", "same"], "--plot and --curve name the same file, same"),
        (["--no-plot", "--curve", "data.csv"], "--curve data.csv would overwrite the input file"),
        (["--no-plot", "--output", "no/such/folder/t"], "cannot write no/such/folder/t: No such"),
    ],
    ids=["two-outputs", "input", "no-folder"],
)
def test_clashing_or_impossible_outputs_are_refused_before_the_work(
    data, capsys, no_work, args, message
):
    status, out, err = run(capsys, "--input", str(data), *args)
    assert (status, out) == (1, "") and err.count("\n") == 1
    assert err.startswith(f"orvenna: error: {message}")


@pytest.mark.parametrize(
    "args, message",
    [
        (["--plot", "new\nfolder/x.png"], "cannot write new\\nfolder/x.png: No such file"),
        (["--no-plot", "--input", "missing\nfile.csv"], "cannot read missing\\nfile.csv: No such"),
        (["--no-plot", "--input", "line\nbreak.csv"], "line\\nbreak.csv:3: not a row of numbers"),
    ],
    ids=["output", "input", "message-with-line"],
)
def test_a_path_with_a_newline_keeps_the_message_on_one_line(tmp_path, args, message):
    (tmp_path / "line\nbreak.csv").write_text("x,y\n1,2\n2,two\n3,4\n")
    done = subprocess.run(
        [sys.executable, "-m", "orvenna", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == f"orvenna: error: {message}" + done.stderr.split(message, 1)[1]
    assert done.stderr.count("\n") == 1
