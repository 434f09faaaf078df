"""The Python surface: doc strings, signatures, argument conversion, import rules."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _orvenna
from support.interpreters import INTERPRETERS, NEW_INTERPRETER

ARR = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
DEFAULTS = "use_truncation: bool = True, cutoff: float = 5.0"
SIGNATURES = {
    "gauss_kde_eval": f"gauss_kde_eval(x: {ARR}, x_obs: {ARR}, y_obs: {ARR}, bw: float, "
    f"deriv_order: int, {DEFAULTS}) -> object",
    "gauss_kde_all_eval": f"gauss_kde_all_eval(x: {ARR}, x_obs: {ARR}, y_obs: {ARR}, bw: float, "
    f"{DEFAULTS}) -> object",
    "kde_deriv_scalar": f"kde_deriv_scalar(xi: float, x_obs: {ARR}, y_obs: {ARR}, bw: float, "
    "deriv_order: int, use_truncation: bool, cutoff: float) -> float",
    "find_roots_on_grid": f"find_roots_on_grid(x: {ARR}, y_grid: {ARR}, x_obs: {ARR}, "
    f"y_obs: {ARR}, bw: float, yi: float, tol: float, max_iter: int, use_truncation: bool, "
    "cutoff: float) -> object",
    "find_extrema_from_grid": f"find_extrema_from_grid(x: {ARR}, d1_grid: {ARR}, x_obs: {ARR}, "
    f"y_obs: {ARR}, bw: float, tol: float, max_iter: int, use_truncation: bool, "
    "cutoff: float) -> object",
}

X_OBS = np.array([0.0, 0.4, 1.0, 1.7, 2.5])
Y_OBS = np.array([1.0, 2.0, 0.5, -1.0, 3.0])
GOOD = dict(
    xi=0.9, x_obs=X_OBS, y_obs=Y_OBS, bw=0.6, deriv_order=1, use_truncation=True, cutoff=5.0
)


def call_scalar(**changes):
    return _orvenna.kde_deriv_scalar(**{**GOOD, **changes})


def test_module_doc_is_one_sentence_about_nanobind_acceleration():
    doc = _orvenna.__doc__
    assert isinstance(doc, str) and doc.endswith(".") and doc.count(". ") == 0
    assert "nanobind" in doc and "kernel" in doc


def test_functions_are_registered_in_order():
    names = [k for k in vars(_orvenna) if not k.startswith("__")]
    assert names == list(SIGNATURES)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_doc_is_exactly_the_rendered_signature(name):
    assert getattr(_orvenna, name).__doc__ == SIGNATURES[name]


def test_mismatch_error_lists_the_signature_and_the_given_types():
    with pytest.raises(TypeError) as err:
        _orvenna.kde_deriv_scalar(0.9, X_OBS, Y_OBS, 0.6, 1, 1, 5.0)
    assert str(err.value) == (
        "kde_deriv_scalar(): incompatible function arguments. The following argument types "
        f"are supported:\n    1. {SIGNATURES['kde_deriv_scalar']}\n\n"
        "Invoked with types: float, ndarray, ndarray, float, int, int, float"
    )


@pytest.mark.parametrize(
    "name, value, same_as",
    [
        ("deriv_order", np.int64(2), 2),
        ("deriv_order", True, 1),
        ("deriv_order", "2", 2),
        ("deriv_order", np.int32(-1), 3),
        ("deriv_order", 2147483647, 3),
        ("deriv_order", -2147483648, 3),
        ("bw", 1, 1.0),
        ("bw", np.float32(0.5), 0.5),
        ("bw", np.int64(1), 1.0),
        ("xi", True, 1.0),
        ("cutoff", 3, 3.0),
        ("x_obs", X_OBS.astype(np.int64), X_OBS.astype(np.int64).astype(float)),
        ("y_obs", Y_OBS.astype(np.float32), Y_OBS.astype(np.float32).astype(float)),
        ("y_obs", np.repeat(Y_OBS, 2)[::2], Y_OBS),
        ("x_obs", memoryview(X_OBS), X_OBS),
        ("x_obs", np.array([True, False, True, True, True]), np.array([1.0, 0.0, 1.0, 1.0, 1.0])),
    ],
)
def test_accepted_conversions_give_the_converted_result(name, value, same_as):
    assert np.array_equal(
        call_scalar(**{name: value}), call_scalar(**{name: same_as}), equal_nan=True
    )


@pytest.mark.parametrize(
    "name, value",
    [
        ("deriv_order", 2.0),
        ("deriv_order", np.float64(2.0)),
        ("deriv_order", 2147483648),
        ("deriv_order", -2147483649),
        ("deriv_order", "2.5"),
        ("deriv_order", None),
        ("use_truncation", 1),
        ("use_truncation", 0),
        ("use_truncation", np.bool_(True)),
        ("use_truncation", None),
        ("bw", "1.0"),
        ("bw", None),
        ("bw", 10**400),
        ("xi", [0.5]),
        ("x_obs", [0.0, 1.0]),
        ("x_obs", (0.0, 1.0)),
        ("x_obs", 1.0),
        ("x_obs", None),
        ("x_obs", np.array(1.0)),
        ("x_obs", X_OBS.reshape(-1, 1)),
        ("x_obs", X_OBS.reshape(1, -1)),
        ("y_obs", Y_OBS.astype(complex)),
        ("y_obs", memoryview(Y_OBS.astype(np.float32))),
    ],
)
def test_refused_conversions_raise_type_error(name, value):
    with pytest.raises(TypeError, match=r"^kde_deriv_scalar\(\): incompatible function arguments"):
        call_scalar(**{name: value})


def test_arguments_by_position_or_keyword_in_any_order():
    positional = _orvenna.kde_deriv_scalar(*GOOD.values())
    shuffled = dict(reversed(list(GOOD.items())))
    assert math.isfinite(positional)
    assert _orvenna.kde_deriv_scalar(**shuffled) == positional
    assert (
        _orvenna.kde_deriv_scalar(
            0.9, X_OBS, Y_OBS, bw=0.6, cutoff=5.0, use_truncation=True, deriv_order=1
        )
        == positional
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda: _orvenna.kde_deriv_scalar(0.9, X_OBS, Y_OBS, 0.6, 1, True),
        lambda: _orvenna.kde_deriv_scalar(0.9, X_OBS, Y_OBS, 0.6, 1, True, 5.0, 1.0),
        lambda: _orvenna.kde_deriv_scalar(0.9, X_OBS, Y_OBS, 0.6, 1, True, 5.0, bandwidth=1.0),
        lambda: _orvenna.kde_deriv_scalar(0.9, X_OBS, Y_OBS, 0.6, 1, True, 5.0, xi=0.9),
        lambda: _orvenna.find_roots_on_grid(X_OBS, Y_OBS, X_OBS, Y_OBS, 0.6, 0.0, 1e-9, 50, True),
        lambda: _orvenna.find_extrema_from_grid(X_OBS, Y_OBS, X_OBS, Y_OBS, 0.6, 1e-9, 50, True),
        lambda: _orvenna.gauss_kde_eval(X_OBS, X_OBS, Y_OBS, 0.6),
    ],
    ids=[
        "missing",
        "surplus",
        "unknown-keyword",
        "repeated",
        "roots-no-cutoff",
        "extrema-no-cutoff",
        "eval-no-order",
    ],
)
def test_argument_matching_errors_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# Runs in the sub-interpreter, which prints the import's error type and message on two lines.
IMPORT_THERE = """
try:
    import _orvenna
except Exception as err:
    print(type(err).__name__, err, sep="\\n", flush=True)
else:
    print("imported", "", sep="\\n", flush=True)
"""


def import_in_subinterpreter(kind):
    """Lines of a child script that import the module in a new sub-interpreter of that kind."""
    return "\n".join(
        [
            INTERPRETERS,
            f"interp = {NEW_INTERPRETER[kind]}",
            f"_interpreters.run_string(interp, {IMPORT_THERE!r})",
            "_interpreters.destroy(interp)",
            "",
        ]
    )


@pytest.mark.skipif(
    sys.version_info < (3, 12),
    reason="sub-interpreters that check a module's support for them are new in Python 3.12",
)
def test_isolated_subinterpreter_refuses_the_module():
    script = import_in_subinterpreter("isolated")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    kind, message = out.stdout.splitlines()[:2]
    assert kind == "ImportError"
    assert "does not support loading in subinterpreters" in message


def test_legacy_subinterpreter_refuses_the_module_and_main_keeps_working():
    # A legacy sub-interpreter ignores the module's declaration; a set-up there
    # used to leave nanobind pointing at objects freed with it (a crash later,
    # in the main interpreter).
    script = (
        "import numpy as np\nimport _orvenna\n"
        + import_in_subinterpreter("legacy")
        + textwrap.dedent(
            """
            x = np.linspace(0.0, 1.0, 5)
            print(_orvenna.gauss_kde_eval(x, x, x, 0.3, 1).shape)
            print(type(_orvenna.find_roots_on_grid(x, x - 0.5, x, x, 0.3, 0.0, 0.0, 5, True, 5.0)))
            """
        )
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    kind, message, shape, roots = out.stdout.splitlines()
    assert kind == "ImportError"
    assert message == (
        "_orvenna can only be imported in the main interpreter, not in a sub-interpreter"
    )
    assert (shape, roots) == ("(5,)", "<class 'numpy.ndarray'>")


def test_without_numpy_the_module_imports_and_refuses_arrays_cleanly():
    script = textwrap.dedent(
        """
        import sys
        sys.modules["numpy"] = None  # as if NumPy were not installed: importing it fails
        from array import array
        import _orvenna
        obs = memoryview(array("d", [0.0, 1.0, 2.0]))
        print(_orvenna.kde_deriv_scalar(0.5, obs, obs, 1.0, 0, False, 5.0))
        for given in ([0.0, 1.0, 2.0], memoryview(array("f", [0.0, 1.0, 2.0]))):
            try:
                _orvenna.kde_deriv_scalar(0.5, given, obs, 1.0, 0, False, 5.0)
            except TypeError as e:
                print(str(e).splitlines()[0])
        try:
            _orvenna.gauss_kde_eval(obs, obs, obs, 1.0, 0)
        except TypeError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    value, *refusals, export = out.stdout.splitlines()
    obs = np.array([0.0, 1.0, 2.0])
    assert float(value) == _orvenna.kde_deriv_scalar(0.5, obs, obs, 1.0, 0, False, 5.0)
    assert (
        refusals
        == [
            "kde_deriv_scalar(): incompatible function arguments. "
            "The following argument types are supported:"
        ]
        * 2
    )
    assert export.startswith("could not export nanobind::ndarray: ModuleNotFoundError")
