"""The smoothed curve on a grid, as a record of columns."""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from typing import Any

from numpy.typing import NDArray

from orvenna._data import FloatArray


@dataclass(frozen=True)
class Curve:
    """m, m' and m'' at each grid point x (datetime64 where x holds dates or times), and
    where asked for the limits of a confidence band for E[m] (`lower`, `upper`).

    Undefined points (no observation within the truncation window) are NaN.
    `columns()` is the one list of columns that every output writes, in order, so a
    column added here reaches them all.
    """

    x: NDArray[Any]
    value: FloatArray
    slope: FloatArray
    curvature: FloatArray
    lower: FloatArray | None = None
    upper: FloatArray | None = None

    def __len__(self) -> int:
        return int(self.x.size)

    def columns(self) -> dict[str, NDArray[Any]]:
        columns = {"x": self.x, "value": self.value, "slope": self.slope}
        columns["curvature"] = self.curvature
        if self.lower is not None and self.upper is not None:
            columns.update(lower=self.lower, upper=self.upper)
        return columns

    def to_pandas(self) -> Any:
        """The curve as a pandas.DataFrame (pandas is an optional dependency)."""
        try:
            pandas = importlib.import_module("pandas")
        except ImportError:
            raise ImportError("to_pandas() needs pandas: pip install 'orvenna[pandas]'") from None
        return pandas.DataFrame(self.columns())
