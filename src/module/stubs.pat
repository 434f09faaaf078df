# Patterns for nanobind's stub generator: the five functions with their real
# result types. The module returns fresh float64 arrays (and a dict of them for
# find_extrema_from_grid), which nanobind can only render as `object`; typed,
# the README's own workflow checks under mypy and pyright. The arguments are
# those nanobind renders; the runtime signatures do not change.
# The argument type nanobind renders for every array argument, named once.
_orvenna\.__prefix__$:
    \from typing import Annotated, TypeAlias
    \from numpy.typing import NDArray
    \import numpy
    _Doubles: TypeAlias = Annotated[
        NDArray[numpy.float64],
        dict(shape=(None,), order='C', device='cpu', writable=False),
    ]

_orvenna\.gauss_kde_eval$:
    def gauss_kde_eval(
        x: _Doubles,
        x_obs: _Doubles,
        y_obs: _Doubles,
        bw: float,
        deriv_order: int,
        use_truncation: bool = True,
        cutoff: float = 5.0,
    ) -> NDArray[numpy.float64]: ...

_orvenna\.gauss_kde_all_eval$:
    def gauss_kde_all_eval(
        x: _Doubles,
        x_obs: _Doubles,
        y_obs: _Doubles,
        bw: float,
        use_truncation: bool = True,
        cutoff: float = 5.0,
    ) -> NDArray[numpy.float64]: ...

_orvenna\.kde_deriv_scalar$:
    def kde_deriv_scalar(
        xi: float,
        x_obs: _Doubles,
        y_obs: _Doubles,
        bw: float,
        deriv_order: int,
        use_truncation: bool,
        cutoff: float,
    ) -> float: ...

_orvenna\.find_roots_on_grid$:
    def find_roots_on_grid(
        x: _Doubles,
        y_grid: _Doubles,
        x_obs: _Doubles,
        y_obs: _Doubles,
        bw: float,
        yi: float,
        tol: float,
        max_iter: int,
        use_truncation: bool,
        cutoff: float,
    ) -> NDArray[numpy.float64]: ...

_orvenna\.find_extrema_from_grid$:
    def find_extrema_from_grid(
        x: _Doubles,
        d1_grid: _Doubles,
        x_obs: _Doubles,
        y_obs: _Doubles,
        bw: float,
        tol: float,
        max_iter: int,
        use_truncation: bool,
        cutoff: float,
    ) -> dict[str, NDArray[numpy.float64]]: ...
