"""Observations: the built-in signal, or x, y columns read from a file."""

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from orvenna_demo.errors import DemoError

MIN_ROWS = 3


@dataclass(frozen=True)
class Observations:
    x: np.ndarray
    y: np.ndarray
    source: str


def synthetic_signal(seed: int = 7, count: int = 400) -> Observations:
    """A noisy sum of peaks of different widths and signs on [0, 10]."""
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 10.0, count))
    peaks = ((1.0, 2.0, 0.35), (0.7, 4.8, 0.9), (-0.6, 7.0, 0.3), (0.8, 8.6, 0.45))
    y = sum(height * np.exp(-0.5 * ((x - centre) / width) ** 2) for height, centre, width in peaks)
    y = y + 0.05 * rng.standard_normal(count)
    return Observations(x, y, "built-in signal")


def split_fields(line: str) -> list[str]:
    """Comma-separated when the line has a comma, whitespace-separated otherwise."""
    if "," in line:
        return [field.strip() for field in line.split(",")]
    return line.split()


def parse_row(fields: list[str]) -> tuple[float, float] | None:
    try:
        return float(fields[0]), float(fields[1])
    except ValueError:
        return None


def read_observations(path: Path) -> Observations:
    """x and y from the first two columns; '#' comments and one header line are skipped."""
    try:
        text = path.read_text()
    except (OSError, UnicodeDecodeError) as err:
        raise DemoError(f"cannot read {path}: {getattr(err, 'strerror', None) or err}") from None
    rows: list[tuple[float, float]] = []
    header_allowed = True
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = split_fields(line)
        if len(fields) < 2:
            raise DemoError(f"{path}:{number}: expected x and y columns, found {len(fields)}")
        row = parse_row(fields)
        if row is None and header_allowed:
            header_allowed = False  # a header such as "x,y"
            continue
        header_allowed = False
        if row is None:
            raise DemoError(f"{path}:{number}: not a pair of numbers: {line!r}")
        if not all(np.isfinite(row)):
            raise DemoError(f"{path}:{number}: values must be finite: {line!r}")
        rows.append(row)
    if len(rows) < MIN_ROWS:
        raise DemoError(f"{path}: {len(rows)} rows of data; need at least {MIN_ROWS}")
    data = np.array(rows, dtype=np.float64)
    return Observations(data[:, 0], data[:, 1], str(path))


def sorted_by_x(obs: Observations) -> Observations:
    """The truncation window presumes ascending x, so the module gets sorted data."""
    order = np.argsort(obs.x, kind="stable")
    return Observations(obs.x[order], obs.y[order], obs.source)


def has_repeated_x(obs: Observations) -> bool:
    return bool(np.any(np.diff(obs.x) <= 0.0))
