"""One table of bad and awkward inputs across the package: the smoother, orvenna.dask and the
program, as tests/engine/test_bad_input.py is for _orvenna.

Each row replaces arguments of a valid call of one entry point and states the
outcome: refused (the exception's type and a part of its message), accepted
with the outcome of another call, or accepted. The functions of orvenna.dask
named after the smoother's methods have the smoother's outcome for the same
arguments, refusals included; those named after _orvenna's have the module's.
"""

import contextlib
import inspect
import io
import math
from decimal import Decimal
from fractions import Fraction
from typing import Any, NamedTuple

import matplotlib
import numpy as np
import pytest

import _orvenna
import orvenna
from orvenna import cli
from orvenna._curve import Curve
from orvenna._extrema import Extrema
from orvenna._gaps import Gaps

matplotlib.use("Agg")

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
od = pytest.importorskip("orvenna.dask")

RNG = np.random.default_rng(3)
X = np.sort(RNG.uniform(0.0, 10.0, 150))
Y = np.sin(X) + 0.1 * RNG.standard_normal(X.size)
BW = 0.3
SMOOTHER = orvenna.KernelSmoother(X, Y, BW)
AT = np.linspace(-1.0, 11.0, 13)
GRID = np.linspace(0.5, 9.5, 300)
D1 = _orvenna.gauss_kde_eval(GRID, X, Y, BW, 1)
# Observations too far apart for the bandwidth: the curve is undefined between them.
SPARSE = orvenna.KernelSmoother([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 1.0], 1e-6)

SMOOTHER_METHODS = (
    "__call__",
    "derivative",
    "derivatives",
    "grid",
    "crossings",
    "extrema",
    "plot",
    "curve",
    "gaps",
    "positions",
    "noise_sd",
    "confidence_band",
)
DASK_AS_SMOOTHER = ("derivative", "derivatives", "crossings", "extrema")
DASK_AS_MODULE = (
    "gauss_kde_eval",
    "gauss_kde_all_eval",
    "find_roots_on_grid",
    "find_extrema_from_grid",
)
DASK_ONLY = ("smoother", "client", "chunk_size", "progress")
CHUNK = 100

VALID: dict[str, dict[str, Any]] = {
    "KernelSmoother": dict(
        x=X,
        y=Y,
        bandwidth=BW,
        degree=None,
        weights=None,
        cutoff=5.0,
        truncate=True,
        nan_policy="raise",
        progress=None,
        method="exact",
        tolerance=1e-9,
    ),
    "__call__": dict(at=AT),
    "derivative": dict(at=AT, order=1),
    "derivatives": dict(at=AT),
    "grid": dict(grid=GRID),
    "crossings": dict(level=0.2, grid=GRID, tol=1e-9, max_iter=100),
    "extrema": dict(
        grid=GRID,
        min_prominence=None,
        min_height=None,
        min_distance=None,
        significance=None,
        noise="global",
        tol=1e-9,
        max_iter=100,
    ),
    "noise_sd": dict(at=AT, pilot=None),
    "confidence_band": dict(at=AT, order=0, level=0.95, simultaneous=False, noise="global"),
    "dask.sizer": dict(
        x=X,
        y=Y,
        bandwidths=[0.3, 1.0],
        grid=50,
        level=0.95,
        weights=None,
        nan_policy="raise",
        noise="global",
        client=None,
        progress=False,
    ),
    "plot": dict(
        ax=None, grid=GRID, extrema=None, slope=True, x_label=None, y_label=None, band=None
    ),
    "curve": dict(grid=GRID, band=False),
    "gaps": dict(grid=GRID),
    "positions": dict(x=AT),
    "dask.select_bandwidth": dict(
        x=X[::3],
        y=Y[::3],
        degree=None,
        weights=None,
        cutoff=5.0,
        truncate=True,
        nan_policy="raise",
        client=None,
    ),
    "dask.gauss_kde_eval": dict(
        x=GRID, x_obs=X, y_obs=Y, bw=BW, deriv_order=1, use_truncation=True, cutoff=5.0
    ),
    "dask.gauss_kde_all_eval": dict(
        x=GRID, x_obs=X, y_obs=Y, bw=BW, use_truncation=True, cutoff=5.0
    ),
    "dask.find_roots_on_grid": dict(
        x=GRID,
        y_grid=D1,
        x_obs=X,
        y_obs=Y,
        bw=BW,
        yi=0.2,
        tol=1e-9,
        max_iter=100,
        use_truncation=True,
        cutoff=5.0,
    ),
    "dask.find_extrema_from_grid": dict(
        x=GRID,
        d1_grid=D1,
        x_obs=X,
        y_obs=Y,
        bw=BW,
        tol=1e-9,
        max_iter=100,
        use_truncation=True,
        cutoff=5.0,
    ),
}
for name in DASK_AS_SMOOTHER:
    method = {k: v for k, v in VALID[name].items() if k != "at"}
    points = {"at": AT} if "at" in VALID[name] else {}
    VALID[f"dask.{name}"] = dict(smoother=SMOOTHER, **points, **method, client=None)
    VALID[f"dask.{name}"]["chunk_size"] = CHUNK
    if name in ("crossings", "extrema"):
        VALID[f"dask.{name}"]["progress"] = False
for name in DASK_AS_MODULE:
    VALID[f"dask.{name}"].update(client=None, chunk_size=CHUNK)
    if name.startswith("find"):
        VALID[f"dask.{name}"]["progress"] = False


class Raised(NamedTuple):
    type: type
    message: str


def entry(name):
    if name == "KernelSmoother":
        return orvenna.KernelSmoother
    if name.startswith("dask."):
        return getattr(od, name.removeprefix("dask."))
    return getattr(SMOOTHER, name)


def bits(values):
    return np.asarray(values, dtype=np.float64).reshape(-1).view(np.int64).tolist()


def summary(result):
    """A result as something to compare: the bits of arrays, the rows of a table."""
    if isinstance(result, da.Array):
        result = result.compute()  # on the default client, the fixture's
    if isinstance(result, dict):
        return {k: bits(v) for k, v in result.items()}
    if isinstance(result, Extrema):
        return result.rows()
    if isinstance(result, Curve):
        return {k: bits(v) for k, v in result.columns().items()}
    if isinstance(result, Gaps):
        return (bits(result.start), bits(result.end), result.reach)
    if isinstance(result, orvenna.SiZer):
        return [bits(result.slope), bits(result.curvature), bits(result.slope_quantile)]
    if isinstance(result, orvenna.Band):
        return [bits(result.lower), bits(result.upper)]
    if isinstance(result, orvenna.KernelSmoother):
        smoothings = tuple(
            (s.bw, s.truncate, s.cutoff, s.degree, None if s.weights is None else bits(s.weights))
            for s in result.order_settings
        )
        return (smoothings, result.degree, bits(result.x), bits(result.y))
    if isinstance(result, orvenna.BandwidthSelection):
        return (result.bandwidth, bits(result.bandwidths), bits(result.scores))
    if isinstance(result, matplotlib.axes.Axes):
        import matplotlib.pyplot as plt

        legend = result.get_legend()  # the picture's title is its legend's
        title = result.get_title() if legend is None else legend.get_title().get_text()
        plt.close(result.figure)
        return title
    return bits(result)


def outcome(call):
    try:
        return summary(call())
    except (TypeError, ValueError, RuntimeError) as error:
        return Raised(type(error), str(error))


def run(name, kwargs):
    if name == "program":
        return program_outcome(kwargs)
    return outcome(lambda: entry(name)(**kwargs))


def program_outcome(options):
    """The program's exit status and what it wrote on stderr, for options as a dict (a flag
    True, an option left out None)."""
    argv = []
    for option, value in options.items():
        if value is True:
            argv.append(option)
        elif value is not None:
            argv += [option, value]
    err = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv)
        except SystemExit as done:
            status = done.code
    return status, err.getvalue()


class Refused(NamedTuple):
    type: type
    message: str

    def check(self, name, kwargs, got):
        assert isinstance(got, Raised) and got.type is self.type, got
        assert self.message in got.message, got.message


class Accepted(NamedTuple):
    def check(self, name, kwargs, got):
        assert not isinstance(got, Raised), got


class Program(NamedTuple):
    """The program's exit status, and a part of its one line on stderr."""

    status: int
    message: str = ""

    def check(self, name, kwargs, got):
        status, err = got
        assert status == self.status, err
        if self.status:
            assert err.count("\n") == 1 and err.startswith("orvenna: error: "), err
        assert self.message in err, err


class Same(NamedTuple):
    """Accepted, with the outcome of the call with `overrides` instead."""

    overrides: dict

    def check(self, name, kwargs, got):
        assert not isinstance(got, Raised), got
        assert got == run(name, {**kwargs, **self.overrides})


class AsSmoother(NamedTuple):
    """The outcome of the smoother's method of the same name, refusals included."""

    def check(self, name, kwargs, got):
        method = name.removeprefix("dask.")
        smoother = kwargs["smoother"]
        plain = {k: v for k, v in kwargs.items() if k not in DASK_ONLY}
        assert got == outcome(lambda: getattr(smoother, method)(**plain))


class AsModule(NamedTuple):
    """The outcome of the _orvenna function of the same name on the whole grid."""

    def check(self, name, kwargs, got):
        function = getattr(_orvenna, name.removeprefix("dask."))
        plain = {k: v for k, v in kwargs.items() if k not in DASK_ONLY}
        if isinstance(plain["x"], list):
            plain["x"] = np.array(plain["x"])
        # By position, as the chunked function's probe calls it (see orvenna._engine.probe).
        assert got == outcome(lambda: function(*plain.values()))


class Row(NamedTuple):
    name: str
    label: str
    overrides: dict
    expected: object


NAN, INF = math.nan, math.inf


def number_rows(name, param, value, low, text=(TypeError, "not str")):
    """The rules of a real-number argument whose valid value is `value`: `low` is "positive",
    "not negative" or None (any finite number)."""
    wording = {"positive": "positive and finite", "not negative": "finite and not negative"}
    must = f"{param} must be {wording.get(low, 'finite')}"
    yield Row(name, f"{param} True", {param: True}, Refused(TypeError, f"{param} must be a number"))
    yield Row(name, f"{param} numpy bool", {param: np.True_}, Refused(TypeError, "not bool"))
    yield Row(name, f"{param} str", {param: str(value)}, Refused(*text))
    yield Row(
        name,
        f"{param} 1-element array",
        {param: np.array([value])},
        Refused(TypeError, "not ndarray"),
    )
    for bad in (NAN, INF, -INF):
        yield Row(name, f"{param} {bad}", {param: bad}, Refused(ValueError, must))
    yield Row(name, f"{param} beyond the doubles", {param: 10**400}, Refused(ValueError, must))
    if low is not None:
        yield Row(name, f"{param} negative", {param: -abs(value) - 1.0}, Refused(ValueError, must))
    if low == "positive":
        yield Row(name, f"{param} zero", {param: 0.0}, Refused(ValueError, must))
    exact = Fraction(value).limit_denominator(10**6)
    for label, other in (
        ("Fraction", exact),
        ("Decimal", Decimal(repr(float(exact)))),
        ("numpy float32", np.float32(value)),
        ("numpy float64", np.float64(value)),
    ):
        yield Row(name, f"{param} as {label}", {param: other}, Same({param: float(other)}))
    if float(value).is_integer():
        yield Row(name, f"{param} as int", {param: int(value)}, Same({param: float(value)}))


def integer_rows(name, param, value, refused_message, low):
    yield Row(name, f"{param} True", {param: True}, Refused(*refused_message))
    yield Row(name, f"{param} numpy bool", {param: np.True_}, Refused(*refused_message))
    yield Row(name, f"{param} as float", {param: float(value)}, Refused(*refused_message))
    yield Row(name, f"{param} str", {param: str(value)}, Refused(*refused_message))
    yield Row(name, f"{param} below {low}", {param: low - 1}, Refused(ValueError, param))
    yield Row(name, f"{param} as numpy int", {param: np.int16(value)}, Same({param: value}))


def probability_rows(name, param, value):
    """A level or a significance: a number strictly between 0 and 1."""
    must = f"{param} must be between 0 and 1 (exclusive)"
    yield Row(name, f"{param} True", {param: True}, Refused(TypeError, f"{param} must be a number"))
    yield Row(name, f"{param} str", {param: str(value)}, Refused(TypeError, "not str"))
    for bad in (NAN, INF, 0.0, 1.0, -0.5, 1.5):
        yield Row(name, f"{param} {bad}", {param: bad}, Refused(ValueError, must))
    for label, other in (
        ("Fraction", Fraction(value).limit_denominator(100)),
        ("float32", np.float32(value)),
    ):
        yield Row(name, f"{param} as {label}", {param: other}, Same({param: float(other)}))


def noise_rows(name):
    yield Row(name, "noise local", {"noise": "local"}, Accepted())
    yield Row(name, "noise given", {"noise": 0.1}, Accepted())
    yield Row(name, "noise as Fraction", {"noise": Fraction(1, 10)}, Same({"noise": 0.1}))
    yield Row(
        name, "noise unknown", {"noise": "robust"}, Refused(ValueError, "noise must be one of")
    )
    for bad in (0.0, -1.0, NAN, INF):
        yield Row(
            name, f"noise {bad}", {"noise": bad}, Refused(ValueError, "noise must be positive")
        )
    for label, bad in (("True", True), ("None", None), ("a list", [0.1])):
        yield Row(
            name, f"noise {label}", {"noise": bad}, Refused(TypeError, "noise must be a number")
        )


def flag_rows(name, param):
    message = f"{param} must be True or False"
    for label, bad in (("1", 1), ("0", 0), ("None", None), ("str", "True")):
        yield Row(name, f"{param} {label}", {param: bad}, Refused(TypeError, message))
    yield Row(name, f"{param} numpy bool", {param: np.False_}, Same({param: False}))


def observation_rows(name, x, y):
    n = x.size
    nan_x = x.copy()
    nan_x[4] = NAN
    yield Row(
        name, "lengths", {"x": x[:-1]}, Refused(ValueError, f"x has {n - 1} values but y has {n}")
    )
    yield Row(name, "NaN in x", {"x": nan_x}, Refused(ValueError, "x[4] is missing"))
    yield Row(
        name,
        "NaN in x, omitted",
        {"x": nan_x, "nan_policy": "omit"},
        Same({"x": np.delete(x, 4), "y": np.delete(y, 4), "nan_policy": "raise"}),
    )
    yield Row(
        name, "inf in y", {"y": np.append(y[:-1], INF)}, Refused(ValueError, f"y[{n - 1}] is inf")
    )
    yield Row(
        name, "x 2-d", {"x": x[: n // 2 * 2].reshape(2, -1)}, Refused(ValueError, "one-dimensional")
    )
    yield Row(
        name, "x strings", {"x": x.astype(str)}, Refused(TypeError, "x must hold real numbers")
    )
    yield Row(
        name,
        "x numeric strings in an object array",
        {"x": x.astype(str).astype(object)},
        Refused(TypeError, "x must hold real numbers"),
    )
    yield Row(name, "x as a list", {"x": x.tolist()}, Same({}))
    yield Row(
        name,
        "y as float32",
        {"y": y.astype(np.float32)},
        Same({"y": y.astype(np.float32).astype(np.float64)}),
    )
    constant = {"x": np.full(n, 2.0)}
    if name == "KernelSmoother":
        constant["bandwidth"] = "cv"
    yield Row(name, "no x range", constant, Refused(ValueError, "at least two distinct x values"))
    for bad in ("propagate", None):
        yield Row(
            name,
            f"nan_policy {bad!r}",
            {"nan_policy": bad},
            Refused(ValueError, "nan_policy must be one of"),
        )


def points_rows(name, param, valid):
    yield Row(
        name,
        f"{param} strings",
        {param: valid.astype(str)},
        Refused(TypeError, f"{param} must hold real numbers"),
    )
    yield Row(
        name,
        f"{param} numeric strings in an object array",
        {param: valid.astype(str).astype(object)},
        Refused(TypeError, f"{param} must hold real numbers"),
    )
    yield Row(
        name,
        f"{param} complex",
        {param: valid.astype(complex)},
        Refused(TypeError, f"{param} must hold real numbers"),
    )
    yield Row(name, f"{param} as a list", {param: valid.tolist()}, Same({}))
    yield Row(
        name,
        f"{param} as float32",
        {param: valid.astype(np.float32)},
        Same({param: valid.astype(np.float32).astype(np.float64)}),
    )


def grid_rows(name):
    yield from points_rows(name, "grid", GRID)
    for label, bad in (
        ("decreasing", GRID[::-1].copy()),
        ("shuffled", RNG.permutation(GRID)),
        ("with NaN", np.append(GRID, NAN)),
        ("with inf", np.append(GRID, INF)),
        ("repeated point", np.sort(np.append(GRID, GRID[7]))),
    ):
        yield Row(
            name,
            f"grid {label}",
            {"grid": bad},
            Refused(ValueError, "finite and strictly increasing"),
        )
    yield Row(
        name,
        "grid of 1 point",
        {"grid": GRID[:1]},
        Refused(ValueError, "at least 2 points, got shape (1,)"),
    )
    yield Row(
        name,
        "grid 2-d",
        {"grid": GRID.reshape(2, -1)},
        Refused(ValueError, "one-dimensional array"),
    )


def estimator_rows(name, x, y):
    """The rules of degree and weights (see orvenna._args.degree, orvenna._data.prepare)."""
    for bad in (4, -1, True, 1.0, "1", np.float64(2.0)):
        yield Row(
            name,
            f"degree {bad!r}",
            {"degree": bad},
            Refused(ValueError, f"degree must be None, 0, 1, 2 or 3, got {bad!r}"),
        )
    yield Row(name, "degree as numpy int", {"degree": np.int8(2)}, Same({"degree": 2}))
    n = x.size
    weights = np.linspace(0.5, 2.0, n)
    for label, bad, message in (
        ("short", weights[:-1], f"x has {n} values but weights has {n - 1}"),
        ("negative", np.append(weights[:-1], -0.5), f"weights[{n - 1}] is -0.5"),
        ("infinite", np.append(INF, weights[1:]), "weights[0] is inf; weights must be finite"),
        ("NaN", np.append(NAN, weights[1:]), "weights[0] is missing (NaN or masked)"),
        ("all zero", np.zeros(n), "weights are all zero"),
        ("2-d", weights[: n // 2 * 2].reshape(2, -1), "weights must be one-dimensional"),
    ):
        yield Row(name, f"weights {label}", {"weights": bad}, Refused(ValueError, message))
    yield Row(
        name,
        "weights strings",
        {"weights": weights.astype(str)},
        Refused(TypeError, "weights must hold real numbers"),
    )
    yield Row(
        name,
        "weights NaN, omitted",
        {"weights": np.append(NAN, weights[1:]), "nan_policy": "omit"},
        Same({"x": x[1:], "y": y[1:], "weights": weights[1:]}),
    )
    yield Row(name, "weights as a list", {"weights": weights.tolist()}, Same({"weights": weights}))
    yield Row(
        name,
        "weights masked",
        {"weights": np.ma.masked_array(weights, mask=np.arange(n) == 2), "nan_policy": "omit"},
        Same({"x": np.delete(x, 2), "y": np.delete(y, 2), "weights": np.delete(weights, 2)}),
    )


def method_rows(name):
    """The rules of method and tolerance (see orvenna._args.method and tolerance)."""
    for bad in ("fast", None):
        yield Row(name, f"method {bad!r}", {"method": bad}, Refused(ValueError, "method must be"))
    must = "tolerance must be positive and below 1"
    for bad in (0.0, 1.0, -1e-6, NAN, INF):
        yield Row(name, f"tolerance {bad!r}", {"tolerance": bad}, Refused(ValueError, must))
    for bad in (True, "1e-6", np.array([1e-6])):
        yield Row(
            name,
            f"tolerance {type(bad).__name__}",
            {"tolerance": bad},
            Refused(TypeError, "tolerance must be a number"),
        )
    yield Row(
        name,
        "tolerance as Fraction",
        {"tolerance": Fraction(1, 10**6)},
        Same({"tolerance": 1e-6}),
    )


def smoother_rows():
    name = "KernelSmoother"
    yield from observation_rows(name, X, Y)
    yield from estimator_rows(name, X, Y)
    yield from method_rows(name)
    yield from number_rows(
        name, "bandwidth", BW, "positive", (ValueError, "bandwidth must be one of")
    )
    yield Row(
        name,
        "bandwidth rule unknown",
        {"bandwidth": "silverman"},
        Refused(ValueError, "bandwidth must be one of ('cv', 'plugin', 'normal_reference')"),
    )
    yield Row(name, "bandwidth plugin", {"bandwidth": "plugin"}, Accepted())
    yield Row(name, "bandwidth mapping of order 0", {"bandwidth": {0: BW}}, Same({"bandwidth": BW}))
    for label, bad, refusal in (
        ("without order 0", {1: BW}, Refused(ValueError, "must give order 0")),
        ("order 4", {0: BW, 4: BW}, Refused(ValueError, "must be the orders 0, 1, 2 and 3, got 4")),
        ("order True", {0: BW, True: BW}, Refused(ValueError, "0, 1, 2 and 3, got True")),
        ("order 1.0", {0: BW, 1.0: BW}, Refused(ValueError, "0, 1, 2 and 3, got 1.0")),
        ("negative", {0: BW, 2: -BW}, Refused(ValueError, "bandwidth[2] must be positive")),
        ("a string", {0: "cv"}, Refused(TypeError, "bandwidth[0] must be a number")),
        ("too wide", {0: BW, 3: 2.0**151}, Refused(ValueError, "bandwidth[3] must lie within")),
    ):
        yield Row(name, f"bandwidth mapping {label}", {"bandwidth": bad}, refusal)
    yield Row(
        name,
        "bandwidth None",
        {"bandwidth": None},
        Refused(TypeError, "bandwidth must be a number"),
    )
    yield Row(
        name,
        "bandwidth normal_reference",
        {"bandwidth": "normal_reference"},
        Same({"bandwidth": 1.06 * float(np.std(X)) * X.size ** (-0.2)}),
    )
    yield from number_rows(name, "cutoff", 5.0, "positive")
    yield from flag_rows(name, "truncate")
    calls = []
    yield Row(
        name,
        "progress called",
        {"bandwidth": "cv", "x": X[::3], "y": Y[::3], "progress": lambda: calls.append(1)},
        Same({"bandwidth": "cv", "x": X[::3], "y": Y[::3]}),
    )
    for method in ("__call__", "derivative", "derivatives"):
        yield from points_rows(method, "at", AT)
        yield Row(method, "at 2-d", {"at": AT[:12].reshape(3, 4)}, Same({"at": AT[:12]}))
        yield Row(method, "at NaN", {"at": np.array([NAN, 1.0])}, Accepted())
    yield from integer_rows("derivative", "order", 1, (ValueError, "order must be 0, 1, 2 or 3"), 0)
    yield Row(
        "derivative",
        "order 4",
        {"order": 4},
        Refused(ValueError, "order must be 0, 1, 2 or 3, got 4"),
    )
    yield Row("grid", "grid None", {"grid": None}, Same({"grid": 400}))
    yield Row(
        "grid",
        "grid count 1",
        {"grid": 1},
        Refused(ValueError, "grid must have at least 2 points, got 1"),
    )
    yield Row("grid", "grid count as numpy int", {"grid": np.int32(50)}, Same({"grid": 50}))
    yield Row(
        "grid", "grid count True", {"grid": True}, Refused(ValueError, "one-dimensional array")
    )
    for method in ("grid", "crossings", "extrema"):
        yield from grid_rows(method)
    for method in ("crossings", "extrema"):
        yield from number_rows(method, "tol", 1e-9, "not negative")
        yield from integer_rows(
            method, "max_iter", 100, (TypeError, "max_iter must be an integer"), 1
        )
        yield Row(
            method,
            "max_iter above 10000",
            {"max_iter": 10_001},
            Refused(ValueError, "max_iter must be an integer from 1 to 10000"),
        )
    yield from number_rows("crossings", "level", 0.2, None)
    for param, low in (
        ("min_prominence", "not negative"),
        ("min_height", None),
        ("min_distance", "positive"),
    ):
        yield from number_rows("extrema", param, 0.5, low)
    yield from probability_rows("extrema", "significance", 0.05)
    yield from noise_rows("extrema")
    yield Row("plot", "band given", {"band": SMOOTHER.confidence_band(GRID)}, Same({}))
    yield from points_rows("noise_sd", "at", AT)
    yield Row("noise_sd", "at None", {"at": None}, Accepted())
    yield from number_rows("noise_sd", "pilot", 0.5, "positive")
    yield Row(
        "noise_sd",
        "pilot without points",
        {"at": None, "pilot": 0.5},
        Refused(ValueError, "pass points too"),
    )
    yield from points_rows("confidence_band", "at", AT)
    yield Row("confidence_band", "at 2-d", {"at": AT[:12].reshape(3, 4)}, Accepted())
    yield from integer_rows(
        "confidence_band", "order", 1, (ValueError, "order must be 0, 1, 2 or 3"), 0
    )
    yield from probability_rows("confidence_band", "level", 0.9)
    yield from flag_rows("confidence_band", "simultaneous")
    yield from noise_rows("confidence_band")
    yield Row("plot", "ax given", {"ax": "new"}, Same({}))
    yield Row("plot", "extrema given", {"extrema": SMOOTHER.extrema(GRID)}, Same({}))
    yield Row("plot", "slope off", {"slope": False}, Same({}))
    yield from flag_rows("plot", "slope")
    for param in ("x_label", "y_label"):
        yield Row("plot", f"{param} given", {param: "time (s)"}, Accepted())
        yield Row("plot", f"{param} None", {param: None}, Same({}))
        yield Row(
            "plot", f"{param} number", {param: 3}, Refused(TypeError, f"{param} must be a str")
        )
    for param in ("bandwidth",):
        yield Row(
            "KernelSmoother",
            f"{param} a duration for numbers",
            {param: np.timedelta64(1, "D")},
            Refused(TypeError, "bandwidth is a duration, but x holds numbers"),
        )
    yield Row(
        "extrema",
        "min_distance a duration for numbers",
        {"min_distance": np.timedelta64(1, "D")},
        Refused(TypeError, "min_distance is a duration, but x holds numbers"),
    )
    yield Row(
        "__call__",
        "at dates for numbers",
        {"at": np.array(["2020-01-01"], dtype="datetime64[D]")},
        Refused(TypeError, "at holds dates or times, but x holds numbers"),
    )
    for method in ("curve", "gaps"):
        yield Row(method, "grid None", {"grid": None}, Accepted())
        yield Row(method, "grid count", {"grid": 50}, Accepted())
        yield from grid_rows(method)
    yield Row("curve", "band on", {"band": True}, Accepted())
    yield from flag_rows("curve", "band")
    yield Row("positions", "numbers", {"x": AT}, Accepted())
    yield Row(
        "plot",
        "grid refused",
        {"grid": GRID[::-1].copy()},
        Refused(ValueError, "strictly increasing"),
    )


def dask_rows():
    for row in smoother_rows():
        if row.name in DASK_AS_SMOOTHER and not (
            row.label.startswith("grid count") or row.label in ("grid None", "at 2-d")
        ):
            yield Row(f"dask.{row.name}", row.label, row.overrides, AsSmoother())
    for name in ("crossings", "extrema"):
        yield Row(
            f"dask.{name}",
            "undefined curve",
            {"smoother": SPARSE, "grid": np.linspace(0.0, 3.0, 400)},
            AsSmoother(),
        )
        yield Row(f"dask.{name}", "progress shown", {"progress": True}, AsSmoother())
        yield Row(
            f"dask.{name}",
            "grid as a dask array",
            {"grid": da.from_array(GRID, chunks=77)},
            Same({}),
        )
    for name in ("derivative", "derivatives"):
        other = orvenna.KernelSmoother(X, Y, 0.05, cutoff=2.0, truncate=False)
        yield Row(f"dask.{name}", "another smoother", {"smoother": other}, AsSmoother())
        weighted = orvenna.KernelSmoother(X, Y, 0.5, degree=1, weights=np.linspace(0, 1, X.size))
        yield Row(f"dask.{name}", "a weighted local line", {"smoother": weighted}, AsSmoother())
        yield Row(
            f"dask.{name}",
            "at 2-d",
            {"at": AT[:12].reshape(3, 4)},
            Refused(ValueError, "at must be one-dimensional"),
        )
    yield Row(
        "dask.derivative",
        "order above the degree",
        {"smoother": weighted, "order": 2},
        Refused(ValueError, "order 2 is above the degree 1 of the local polynomial"),
    )
    name = "dask.select_bandwidth"
    yield from observation_rows(name, VALID[name]["x"], VALID[name]["y"])
    yield from estimator_rows(name, VALID[name]["x"], VALID[name]["y"])
    yield from number_rows(name, "cutoff", 5.0, "positive")
    yield from flag_rows(name, "truncate")
    for name in (
        *(f"dask.{n}" for n in (*DASK_AS_SMOOTHER, *DASK_AS_MODULE)),
        "dask.select_bandwidth",
    ):
        yield Row(name, "client given", {"client": "the test's"}, Same({}))
    for name in (f"dask.{n}" for n in (*DASK_AS_SMOOTHER, *DASK_AS_MODULE)):
        for bad, error in ((0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError)):
            yield Row(
                name,
                f"chunk_size {bad!r}",
                {"chunk_size": bad},
                Refused(error, "chunk_size must be"),
            )
        yield Row(name, "chunk_size as numpy int", {"chunk_size": np.int64(7)}, Same({}))
    yield from module_rows()
    yield from sizer_rows()


def sizer_rows():
    name = "dask.sizer"
    yield from observation_rows(name, X, Y)
    yield from grid_rows(name)
    yield Row(name, "grid count 1", {"grid": 1}, Refused(ValueError, "at least 2 points"))
    yield Row(name, "grid default", {"grid": None}, Same({"grid": 401}))
    yield Row(name, "bandwidths default", {"bandwidths": None}, Accepted())
    for label, bad, message in (
        ("decreasing", [1.0, 0.3], "bandwidths must be strictly increasing"),
        ("negative", [-1.0, 0.3], "bandwidths[0] is -1.0"),
        ("NaN", [0.3, NAN], "bandwidths[1] is nan"),
        ("empty", [], "at least one bandwidth"),
        ("2-d", [[0.3, 1.0]], "bandwidths must be one-dimensional"),
        ("below 2**-150", [1e-300, 1.0], "bandwidth must lie within 2**-150"),
    ):
        yield Row(name, f"bandwidths {label}", {"bandwidths": bad}, Refused(ValueError, message))
    yield Row(
        name,
        "bandwidths strings",
        {"bandwidths": ["0.3", "1"]},
        Refused(TypeError, "bandwidths must hold real numbers"),
    )
    yield from probability_rows(name, "level", 0.9)
    yield Row(name, "weights all 1", {"weights": np.ones(X.size)}, Same({"weights": None}))
    for label, bad, error, message in (
        ("short", np.ones(3), ValueError, "weights has 3 values but y has 150"),
        ("zero", np.zeros(X.size), ValueError, "weights[0] is 0.0"),
        ("inf", np.full(X.size, INF), ValueError, "weights[0] is inf"),
        ("NaN", np.r_[NAN, np.ones(X.size - 1)], ValueError, "weights[0] is missing"),
        ("strings", np.ones(X.size).astype(str), TypeError, "weights must hold real numbers"),
    ):
        yield Row(name, f"weights {label}", {"weights": bad}, Refused(error, message))
    yield Row(
        name,
        "weights NaN, omitted",
        {"weights": np.r_[NAN, np.ones(X.size - 1)], "nan_policy": "omit"},
        Same({"x": X[1:], "y": Y[1:], "weights": None, "nan_policy": "raise"}),
    )
    yield from noise_rows(name)
    yield Row(name, "client given", {"client": "the test's"}, Same({}))
    yield Row(name, "progress shown", {"progress": True}, Same({}))


def module_rows():
    for name in DASK_AS_MODULE:
        full = f"dask.{name}"
        params = VALID[full]
        yield Row(full, "x_obs as a list", {"x_obs": X.tolist()}, AsModule())
        yield Row(full, "x_obs byte-swapped", {"x_obs": X.astype(">f8")}, AsModule())
        yield Row(full, "y_obs short", {"y_obs": Y[:3]}, AsModule())
        yield Row(full, "y_obs as float32", {"y_obs": Y.astype(np.float32)}, AsModule())
        for bad in ("0.3", None, NAN, -1.0):
            yield Row(full, f"bw {bad!r}", {"bw": bad}, AsModule())
        for bad in (1, np.True_, None):
            yield Row(full, f"use_truncation {bad!r}", {"use_truncation": bad}, AsModule())
        for bad in (NAN, INF, -1.0, "5"):
            yield Row(full, f"cutoff {bad!r}", {"cutoff": bad}, AsModule())
        yield Row(
            full,
            "x strings",
            {"x": GRID.astype(str)},
            Refused(TypeError, "x must hold real numbers"),
        )
        yield Row(full, "x as a list", {"x": GRID.tolist()}, AsModule())
        yield Row(
            full,
            "x decreasing",
            {
                "x": GRID[::-1].copy(),
                **(
                    {"y_grid": D1[::-1].copy()}
                    if "y_grid" in params
                    else {"d1_grid": D1[::-1].copy()}
                    if "d1_grid" in params
                    else {}
                ),
            },
            AsModule(),
        )
        if "deriv_order" in params:
            for bad in (1.5, "2", 7, True):
                yield Row(full, f"deriv_order {bad!r}", {"deriv_order": bad}, AsModule())
        if name.startswith("find"):
            samples = "y_grid" if "y_grid" in params else "d1_grid"
            yield Row(full, f"{samples} short", {samples: D1[:10]}, AsModule())
            yield Row(
                full,
                f"{samples} with NaN",
                {samples: np.where(np.arange(D1.size) % 5 == 0, NAN, D1)},
                AsModule(),
            )
            yield Row(full, f"{samples} None", {samples: None}, Same({}))
            for bad in (NAN, -1.0, INF, "1e-9"):
                yield Row(full, f"tol {bad!r}", {"tol": bad}, AsModule())
            for bad in (0, -2, "50", 1.5):
                yield Row(full, f"max_iter {bad!r}", {"max_iter": bad}, AsModule())
            yield Row(full, "progress shown", {"progress": True}, Same({}))
        if "yi" in params:
            for bad in (NAN, "0.2", None):
                yield Row(full, f"yi {bad!r}", {"yi": bad}, AsModule())


VALID["dask.gather"] = dict(array=da.from_array(GRID, chunks=CHUNK), client=None, progress=False)


def gather_rows():
    name = "dask.gather"
    yield Row(
        name, "array 0-d", {"array": da.ones(5).sum()}, Refused(ValueError, "one dimension or more")
    )
    unknown = da.from_array(GRID, chunks=CHUNK)
    yield Row(
        name,
        "array of unknown chunks",
        {"array": unknown[unknown > 1.0]},
        Refused(ValueError, "unknown"),
    )
    yield Row(name, "client given", {"client": "the test's"}, Same({}))
    yield Row(name, "progress shown", {"progress": True}, Same({}))


# The program on a small file (DATA); every option's rule is the library's converter.
VALID["program"] = {"--input": "DATA", "--bw": "0.15", "--no-plot": True}


def program_rows():
    name = "program"
    refusals = {
        "--input": [
            ("missing.csv", 1, "cannot read missing.csv"),
            (".", 1, "is not a regular file"),
        ],
        "--x-column": [("time", 1, "no column named 'time'")],
        "--y-column": [("3", 1, "no column 3; the file has 2")],
        "--bw": [
            (
                text,
                2,
                "argument --bw: must be 'cv', 'plugin', 'normal_reference', a positive number "
                f"or a duration such as 30d, 12h or 90min, got '{text}'",
            )
            for text in ("-0.5", "nan", "silverman", "0", "0d", "3 years")
        ],
        "--cutoff": [
            ("abc", 2, "argument --cutoff: not a number: 'abc'"),
            ("nan", 2, "must be finite, got 'nan'"),
            ("0", 2, "must be positive, got '0'"),
        ],
        "--tol": [
            ("-1", 2, "argument --tol: must not be negative, got '-1'"),
            ("inf", 2, "must be finite"),
        ],
        "--max-iter": [
            ("0", 2, "argument --max-iter: must be from 1 to 10000, got '0'"),
            ("2.0", 2, "not an integer: '2.0'"),
        ],
        "--grid": [
            ("1", 2, "argument --grid: must be from 2 to 1000000, got '1'"),
            ("1e3", 2, "not an integer"),
        ],
        "--min-prominence": [("nan", 2, "must be finite"), ("-1", 2, "must not be negative")],
        "--min-height": [("inf", 2, "argument --min-height: must be finite")],
        "--min-distance": [
            ("0", 2, "argument --min-distance: must be positive"),
            ("nan", 2, "must be finite"),
            ("0d", 2, "argument --min-distance: must be positive, got '0d'"),
            ("5 parsecs", 2, "must be a positive number or a duration such as 30d"),
            # Durations need dates as x: the data file holds numbers.
            ("30d", 1, "min_distance is a duration, but x holds numbers"),
        ],
        "--nan-policy": [("drop", 2, "argument --nan-policy: invalid choice: 'drop'")],
        "--output": [("no/such/dir/table.csv", 1, "cannot write")],
        "--curve": [("no/such/dir/curve.csv", 1, "cannot write")],
        "--format": [("xml", 2, "argument --format: invalid choice")],
        "--degree": [("4", 2, "argument --degree: must be one of 0, 1, 2, 3, auto, got '4'")],
        "--method": [("fast", 2, "argument --method: invalid choice")],
        "--tolerance": [
            ("1", 2, "argument --tolerance: must be positive and below 1, got '1'"),
            ("abc", 2, "not a number: 'abc'"),
        ],
        "--weights-column": [("3", 1, "no column 3; the file has 2")],
        "--significance": [
            ("0", 2, "argument --significance: must be between 0 and 1 (exclusive), got '0'"),
            ("1", 2, "must be between 0 and 1"),
            ("nan", 2, "must be between 0 and 1"),
            ("five", 2, "argument --significance: not a number: 'five'"),
        ],
        "--sizer": [("no/such/dir/maps.png", 1, "cannot write no/such/dir/maps.png")],
    }
    for option, cases in refusals.items():
        for text, status, message in cases:
            yield Row(name, f"{option} {text}", {option: text}, Program(status, message))
    accepted = {
        "--x-column": "1",
        "--y-column": "2",
        "--bw": "normal_reference",
        "--cutoff": "3",
        "--tol": "1e-6",
        "--max-iter": "30",
        "--grid": "64",
        "--no-truncation": True,
        "--min-prominence": "0.05",
        "--min-height": "0.1",
        "--min-distance": "0.5",
        "--format": "json",
        "--degree": "0",
        "--method": "exact",
        "--tolerance": "1e-6",
        "--nan-policy": "omit",
        "--output": "TABLE",
        "--curve": "CURVE",
        "--significance": "0.05",
        "--band": True,
    }
    for option, value in accepted.items():
        yield Row(name, f"{option} {value}", {option: value}, Program(0))
    yield Row(name, "--plot written", {"--no-plot": None, "--plot": "PICTURE"}, Program(0, "wrote"))
    yield Row(
        name,
        "--plot unwritable",
        {"--no-plot": None, "--plot": "no/such/dir/x.png"},
        Program(1, "cannot write"),
    )
    yield Row(name, "--no-plot", {"--no-plot": True}, Program(0))
    yield Row(name, "--bw a duration for numbers", {"--bw": "30d"}, Program(1, "x holds numbers"))
    yield Row(name, "--version", {"--version": True}, Program(0))
    yield Row(name, "--sizer written", {"--sizer": "MAPS"}, Program(0, "wrote"))


ROWS = [*smoother_rows(), *dask_rows(), *gather_rows(), *program_rows()]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("program")
    data = folder / "cos.csv"
    t = np.linspace(0.0, 4.0 * math.pi, 200)
    data.write_text("".join(f"{a!r},{math.cos(a)!r}\n" for a in t.tolist()))
    return {
        "DATA": str(data),
        "PICTURE": str(folder / "picture.png"),
        "TABLE": str(folder / "table.csv"),
        "CURVE": str(folder / "curve.csv"),
        "MAPS": str(folder / "maps.png"),
    }


@pytest.fixture(scope="module")
def client():
    # In this process, one worker thread: these are checks of arguments. Its scheduler and
    # worker still serve HTTP, here on the loopback interface only.
    loopback = "127.0.0.1:0"
    with distributed.Client(
        processes=False,
        n_workers=1,
        threads_per_worker=1,
        dashboard_address=loopback,
        worker_dashboard_address=loopback,
    ) as client:
        yield client


def resolved(kwargs, client, files):
    import matplotlib.pyplot as plt

    out = {k: files.get(v, v) if isinstance(v, str) else v for k, v in kwargs.items()}
    if out.get("client") == "the test's":
        out["client"] = client
    if out.get("ax") == "new":
        out["ax"] = plt.subplots()[1]
    return out


@pytest.mark.parametrize("row", ROWS, ids=[f"{r.name}: {r.label}" for r in ROWS])
def test_bad_input(row, client, files):
    kwargs = resolved({**VALID[row.name], **row.overrides}, client, files)
    got = run(row.name, kwargs)
    row.expected.check(row.name, kwargs, got)


def public_parameters(name):
    if name == "program":
        options = (a.option_strings for a in cli.build_parser()._actions)
        return {o for strings in options for o in strings if o.startswith("--") and o != "--help"}
    function = entry(name)
    if name == "KernelSmoother":
        function = function.__init__
    return {p for p in inspect.signature(function).parameters if p != "self"}


# Their arguments are the cluster's (LocalCluster's) and the client's.
CLUSTER_CONTEXTS = ("local_cluster", "session")


def test_the_table_reaches_every_public_parameter():
    dask_functions = [
        n for n in od.__all__ if callable(getattr(od, n)) and n not in CLUSTER_CONTEXTS
    ]
    entries = [
        "KernelSmoother",
        *SMOOTHER_METHODS,
        *(f"dask.{n}" for n in dask_functions),
        "program",
    ]
    assert set(VALID) == set(entries)
    covered = {(r.name, p) for r in ROWS for p in r.overrides}
    wanted = {(name, p) for name in entries for p in public_parameters(name)}
    assert wanted - covered == set()
