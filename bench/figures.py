"""The figures of `make bench`, each with its target, once: bench/run.py prints its table from
them and bench/readme_table.py writes the README's."""

from typing import NamedTuple


class Figure(NamedTuple):
    key: str  # in build/bench/results.json
    name: str  # in the printed table
    compared: str
    target: float | None
    smaller: bool  # True when smaller is better
    readme_name: str  # in README.md's table
    readme_compared: str


FIGURES = [
    Figure(
        "floor_all",
        "floor ratio, gauss_kde_all_eval",
        "ns per pair / ns per libm exp",
        0.3,
        True,
        "floor ratio, `gauss_kde_all_eval`",
        "ns per (point, observation) pair / ns per libm `exp` on the same arguments, "
        "2,000 observations, 20,000 points, truncation off",
    ),
    Figure(
        "floor_d1",
        "floor ratio, gauss_kde_eval order 1",
        "ns per pair / ns per libm exp",
        0.5,
        True,
        "floor ratio, `gauss_kde_eval` order 1",
        "as above",
    ),
    Figure(
        "windows",
        "truncated windows, lanes differ",
        "ns per pair / shared windows",
        1.1,
        True,
        "windows that differ within a group",
        "ns per (point, observation) pair of `gauss_kde_all_eval` with truncation, 20,000 "
        "points over 20,000 observations, windows of about 1,000 and of about 200 "
        "observations (the larger ratio) / the same where every lane of a group has one "
        "window of that size",
    ),
    Figure(
        "local_poly_auto",
        "local polynomials, four orders (auto)",
        "ns per pair / NW all-orders pass",
        1.5,
        True,
        "local polynomials, four orders",
        "ns per (point, observation) pair of the one pass that gives the curve and its "
        "first three derivatives from degrees 1 to 4 / the same of `gauss_kde_all_eval`, "
        "10⁵ observations and points",
    ),
    Figure(
        "vs_numpy",
        "vs NumPy",
        "NumPy time / module time",
        12.0,
        False,
        "vs NumPy",
        "the same four outputs with dense offsets, `np.exp` and matrix products "
        "(2 BLAS threads) / `gauss_kde_all_eval`",
    ),
    Figure(
        "vs_statsmodels_off",
        "vs statsmodels, truncation off",
        "statsmodels / module",
        None,
        False,
        "vs statsmodels, truncation off",
        "`KernelReg(...).fit(points)` / `gauss_kde_all_eval`",
    ),
    Figure(
        "vs_statsmodels_truncated",
        "vs statsmodels, truncation on",
        "statsmodels / module",
        150.0,
        False,
        "vs statsmodels, truncation on",
        "20,000 observations over 200 bandwidths",
    ),
    Figure(
        "eval_point_speedup",
        "eval_point, 100-observation window",
        "libm exp / exp in use",
        2.5,
        False,
        "`eval_point`",
        "libm `exp` / the `exp` in use, 100-observation windows",
    ),
    Figure(
        "call_overhead",
        "call overhead",
        "kde_deriv_scalar / numpy.interp",
        0.2,
        True,
        "call overhead",
        "`kde_deriv_scalar` on 3 observations / `numpy.interp` on the same arrays",
    ),
    Figure(
        "call_overhead_roots",
        "call overhead, roots on 2 points",
        "find_roots_on_grid / interp",
        0.5,
        True,
        "call overhead, roots on 2 points",
        "`find_roots_on_grid` on a 2-point grid without a bracket, 3 observations / `numpy.interp`",
    ),
    Figure(
        "call_overhead_grid",
        "call overhead, grid of 3 points",
        "gauss_kde_eval / interp",
        0.5,
        True,
        "call overhead, grid of 3 points",
        "`gauss_kde_eval` on 3 points, 3 observations / `numpy.interp`",
    ),
    Figure(
        "search_overhead",
        "search overhead",
        "search / (evaluations x eval_point)",
        1.2,
        True,
        "search overhead",
        "`find_extrema_from_grid` / (point evaluations it makes \u00d7 one native evaluation)",
    ),
    Figure(
        "memory",
        "memory",
        "peak RSS added / result bytes",
        1.1,
        True,
        "memory",
        "peak resident memory added by `gauss_kde_all_eval` on 10⁶ points / bytes of its result",
    ),
]


def met(figure: Figure, value: float) -> bool | None:
    """Whether the value meets the figure's target (None: the figure has none)."""
    if figure.target is None:
        return None
    return value <= figure.target if figure.smaller else value >= figure.target
