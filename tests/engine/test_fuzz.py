"""Differential fuzzing: every function of the module against the reference,
on data of every shape the Python surface allows, bit for bit, failures
included.

The amount of work is chosen by ORVENNA_FUZZ_PROFILE: "quick" (the default,
deterministic, a few seconds per function) or "long" (at least 10^5 examples
per function, random, for `make fuzz`); ORVENNA_FUZZ_EXAMPLES overrides the
number of examples of either.
"""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _orvenna
from support.differential import assert_same_outcome, describe, misaligned, read_only, strided

# The strategies build extreme data on purpose; numpy's overflow warnings
# while doing so say nothing about the module.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

_COMMON = dict(
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("orvenna-quick", max_examples=600, derandomize=True, **_COMMON)
settings.register_profile("orvenna-long", max_examples=100_000, derandomize=False, **_COMMON)
FUZZ = settings(settings.get_profile("orvenna-" + os.environ.get("ORVENNA_FUZZ_PROFILE", "quick")))
if "ORVENNA_FUZZ_EXAMPLES" in os.environ:
    FUZZ = settings(FUZZ, max_examples=int(os.environ["ORVENNA_FUZZ_EXAMPLES"]))

MIN_NORMAL = 2.2250738585072014e-308
SMALLEST_SUBNORMAL = 5e-324

# Values that sit on the edges of IEEE arithmetic.
EDGE_FLOATS = [
    0.0,
    -0.0,
    float("nan"),
    -float("nan"),
    float("inf"),
    -float("inf"),
    SMALLEST_SUBNORMAL,
    -SMALLEST_SUBNORMAL,
    1e-310,
    MIN_NORMAL,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    1e-300,
    1e300,
]
edge_floats = st.sampled_from(EDGE_FLOATS)
any_float = st.one_of(edge_floats, st.floats(allow_nan=True, allow_infinity=True))


def weighted(*choices):
    """Like st.one_of over (weight, strategy) pairs; one_of would merge
    repeated branches instead of weighting them."""
    total = sum(w for w, _ in choices)

    def pick(i):
        for w, strategy in choices:
            if i < w:
                return strategy
            i -= w
        raise AssertionError(i)

    return st.integers(0, total - 1).flatmap(pick)


def scaled(low, high):
    """Floats spread over orders of magnitude between low and high (> 0)."""
    return st.floats(np.log10(low), np.log10(high)).map(lambda e: float(10.0**e))


absolute_bandwidths = st.one_of(
    scaled(1e-3, 1e2),
    scaled(1e-3, 1e2).map(lambda v: -v),
    st.sampled_from([1e-300, SMALLEST_SUBNORMAL, 1e300, 1e-160, 1e160]),
    edge_floats,
)


def bandwidths(x_obs):
    """Mostly a bandwidth on the scale of the spacing of the data, so that
    the kernel sums are neither all underflowed nor all alike; sometimes any."""
    finite = x_obs[np.isfinite(x_obs)]
    with np.errstate(over="ignore"):
        spread = float(finite.max() - finite.min()) if len(finite) > 1 else 0.0
    if not (0.0 < spread < float("inf")):
        return absolute_bandwidths
    spacing = spread / (len(finite) - 1)
    relative = st.floats(-1.0, 1.5).map(lambda e: spacing * 10.0**e)
    return weighted((6, relative), (1, absolute_bandwidths))


cutoffs = weighted(
    (6, st.floats(0.5, 12.0)),
    (1, st.floats(-5.0, 0.5)),
    (1, st.sampled_from([0.0, -0.0, 1e300, 1e-300, float("inf"), -float("inf"), float("nan")])),
)
deriv_orders = st.one_of(
    st.integers(-2, 5),
    st.sampled_from([100, -100, 2**31 - 1, -(2**31)]),
    st.integers(-(2**31), 2**31 - 1),
)
tolerances = st.one_of(
    scaled(1e-14, 1e-1),
    st.sampled_from(
        [0.0, -0.0, -1e-6, -1.0, 1e300, float("inf"), float("nan"), SMALLEST_SUBNORMAL]
    ),
    any_float,
)
max_iters = st.integers(-2, 60)


def inject(draw, values, pool):
    """Overwrites up to three positions of values with draws from pool."""
    if len(values) == 0:
        return values
    for _ in range(draw(st.integers(0, 3))):
        values[draw(st.integers(0, len(values) - 1))] = draw(pool)
    return values


@st.composite
def abscissae(draw, max_len):
    n = draw(st.integers(0, max_len))
    order = draw(
        st.sampled_from(["sorted", "sorted", "duplicated", "unsorted", "reversed", "constant"])
    )
    scale = draw(st.sampled_from([1.0] * 6 + [5.0, 1e-8, 1e3, 1e-300, 1e300]))
    offset = draw(st.sampled_from([0.0] * 4 + [1.0, -1e6, 1e15]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = offset + scale * rng.uniform(-3.0, 3.0, n)
    if order in ("sorted", "duplicated", "reversed"):
        values.sort()
    if order == "duplicated" and n > 1:
        values = np.sort(rng.choice(values, n))
    if order == "reversed":
        values = values[::-1].copy()
    if order == "constant":
        values[:] = offset
    if draw(st.integers(0, 5)) == 0:
        values = inject(draw, values, any_float)
    return values


@st.composite
def ordinates(draw, n):
    scale = draw(st.sampled_from([1.0] * 6 + [1e-5, 1e5, 1e-300, 1e300]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = scale * rng.standard_normal(n)
    if draw(st.integers(0, 5)) == 0:
        values = inject(draw, values, any_float)
    return values


def with_length(draw, values, pool):
    """values trimmed below or padded beyond the length the module reads; a
    shorter array must be refused, surplus values ignored."""
    change = draw(
        weighted((12, st.just(0)), (1, st.sampled_from([1, 5])), (1, st.sampled_from([-1, -3])))
    )
    if change < 0:
        return values[: max(len(values) + change, 0)].copy()
    return np.concatenate([values, draw(pool(change))])


@st.composite
def layouts(draw, values):
    """The same values as a C-contiguous, strided, read-only, misaligned or
    float32 array.
    The reference gets the float64 values the module will see."""
    kind = draw(st.sampled_from(["c", "c", "c", "strided", "readonly", "float32", "misaligned"]))
    if kind == "strided":
        return strided(values), values
    if kind == "readonly":
        return read_only(values), values
    if kind == "misaligned":
        return misaligned(values), values
    if kind == "float32":
        with np.errstate(over="ignore"):
            arr = values.astype(np.float32)
        return arr, arr.astype(np.float64)
    return values.copy(), values


@st.composite
def observations(draw, max_len):
    x_obs = draw(abscissae(max_len))
    y_obs = with_length(draw, draw(ordinates(len(x_obs))), ordinates)
    return x_obs, y_obs


@st.composite
def eval_points(draw, x_obs, max_len):
    n = draw(st.integers(0, max_len))
    kind = draw(st.sampled_from(["span"] * 3 + ["random"] * 2 + ["far"]))
    finite = x_obs[np.isfinite(x_obs)]
    lo, hi = (finite.min(), finite.max()) if len(finite) else (-1.0, 1.0)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    # Interpolated rather than lo + t*(hi - lo), which overflows on data
    # spanning more than the largest double.
    if kind == "span":
        t = np.linspace(-0.2, 1.2, n)
    elif kind == "random":
        t = rng.uniform(0.0, 1.0, n)
    if kind == "far":
        x = rng.uniform(-1.0, 1.0, n) * 1e200
    else:
        with np.errstate(all="ignore"):
            x = lo * (1.0 - t) + hi * t
            if not hi > lo:
                x = x + (t - 0.5) * 2.0
    if draw(st.integers(0, 5)) == 0:
        x = inject(draw, x, any_float)
    return x


def call_kwargs(draw, kwargs):
    """The native call gets each array in a drawn layout; the reference the
    float64 values behind it."""
    native, ref = {}, {}
    for name, value in kwargs.items():
        if isinstance(value, np.ndarray):
            native[name], ref[name] = draw(layouts(value))
        else:
            native[name] = ref[name] = value
    return native, ref


# The pure-Python reference costs about a microsecond per kernel term:
# grid points times observations is kept to a few thousand.
def grid_budget(n_obs, limit=4000):
    return max(1, min(300, limit // max(n_obs, 1)))


@st.composite
def grid_eval_cases(draw, with_order):
    x_obs, y_obs = draw(observations(300))
    x = draw(eval_points(x_obs, grid_budget(len(x_obs))))
    kwargs = dict(x=x, x_obs=x_obs, y_obs=y_obs, bw=draw(bandwidths(x_obs)))
    if with_order:
        kwargs["deriv_order"] = draw(deriv_orders)
    kwargs.update(use_truncation=draw(st.booleans()), cutoff=draw(cutoffs))
    return call_kwargs(draw, kwargs)


@st.composite
def scalar_cases(draw):
    x_obs, y_obs = draw(observations(300))
    finite = x_obs[np.isfinite(x_obs)]
    xi = draw(
        st.one_of(
            st.sampled_from(finite.tolist()) if len(finite) else any_float,
            st.floats(-10.0, 10.0),
            any_float,
        )
    )
    kwargs = dict(
        xi=xi,
        x_obs=x_obs,
        y_obs=y_obs,
        bw=draw(bandwidths(x_obs)),
        deriv_order=draw(deriv_orders),
        use_truncation=draw(st.booleans()),
        cutoff=draw(cutoffs),
    )
    return call_kwargs(draw, kwargs)


@st.composite
def derivative_samples(draw, x, x_obs, y_obs, bw, use_truncation, cutoff):
    """Samples of the first derivative on x: the module's own (so brackets are
    consistent), or made up (so the failure paths run)."""
    kind = draw(st.sampled_from(["own", "own", "own", "random", "signs"]))
    if kind == "own" and len(y_obs) >= len(x_obs):
        return _orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 1, use_truncation, cutoff)
    if kind == "signs":
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        return rng.choice([-1.0, 0.0, 1.0, 1e-320, -1e-320], len(x))
    return draw(ordinates(len(x)))


@st.composite
def search_cases(draw, level_name, samples_name):
    x_obs, y_obs = draw(observations(120))
    # Each bracket costs up to max_iter + 2 evaluations of every observation.
    x = draw(eval_points(x_obs, min(60, grid_budget(len(x_obs), 1500))))
    bw, use_truncation, cutoff = draw(bandwidths(x_obs)), draw(st.booleans()), draw(cutoffs)
    samples = draw(derivative_samples(x, x_obs, y_obs, bw, use_truncation, cutoff))
    samples = with_length(draw, np.asarray(samples, dtype=np.float64), ordinates)
    kwargs = dict(x=x)
    kwargs[samples_name] = samples
    kwargs.update(x_obs=x_obs, y_obs=y_obs, bw=bw)
    if level_name:
        finite = samples[np.isfinite(samples)]
        kwargs[level_name] = draw(
            st.one_of(
                st.just(0.0),
                st.sampled_from(finite.tolist()) if len(finite) else any_float,
                st.floats(-1.0, 1.0),
                any_float,
            )
        )
    kwargs.update(
        tol=draw(tolerances), max_iter=draw(max_iters), use_truncation=use_truncation, cutoff=cutoff
    )
    return call_kwargs(draw, kwargs)


@FUZZ
@given(grid_eval_cases(with_order=True))
def test_gauss_kde_eval_matches_reference(case):
    event(describe(assert_same_outcome("gauss_kde_eval", *case)))


@FUZZ
@given(grid_eval_cases(with_order=False))
def test_gauss_kde_all_eval_matches_reference(case):
    event(describe(assert_same_outcome("gauss_kde_all_eval", *case)))


@FUZZ
@given(scalar_cases())
def test_kde_deriv_scalar_matches_reference(case):
    event(describe(assert_same_outcome("kde_deriv_scalar", *case)))


@FUZZ
@given(search_cases("yi", "y_grid"))
def test_find_roots_on_grid_matches_reference(case):
    event(describe(assert_same_outcome("find_roots_on_grid", *case)))


@FUZZ
@given(search_cases(None, "d1_grid"))
def test_find_extrema_from_grid_matches_reference(case):
    event(describe(assert_same_outcome("find_extrema_from_grid", *case)))


# Grid hits on values that sit close together, on both zeros, at the ends of
# the range and beyond it; the samples never change sign, so every root is a
# grid hit and only the merge decides what is kept.
MERGE_VALUES = [
    0.0,
    -0.0,
    float("nan"),
    float("inf"),
    -float("inf"),
    1.0,
    float(np.nextafter(1.0, 2.0)),
    float(np.nextafter(1.0, 0.0)),
    1.5,
    2.0,
    1e308,
    -1e308,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    SMALLEST_SUBNORMAL,
    -SMALLEST_SUBNORMAL,
    MIN_NORMAL,
]
merge_tolerances = st.one_of(
    st.sampled_from(
        [
            0.0,
            -0.0,
            0.5,
            1.0,
            2.220446049250313e-16,
            SMALLEST_SUBNORMAL,
            1e308,
            float("inf"),
            -float("inf"),
            float("nan"),
            -1.0,
        ]
    ),
    st.floats(0.0, 3.0),
)


@st.composite
def merge_cases(draw):
    values = st.one_of(
        st.sampled_from(MERGE_VALUES), st.floats(-3.0, 3.0).map(lambda v: round(v, 1)), any_float
    )
    x = np.array(draw(st.lists(values, max_size=60)), dtype=np.float64)
    samples = draw(
        st.lists(
            st.sampled_from([0.0, -0.0, 0.25, 1.0, float("nan"), float("inf")]),
            min_size=len(x),
            max_size=len(x),
        )
    )
    return dict(
        x=x,
        y_grid=np.array(samples, dtype=np.float64),
        x_obs=np.array([]),
        y_obs=np.array([]),
        bw=1.0,
        yi=0.0,
        tol=draw(merge_tolerances),
        max_iter=10,
        use_truncation=True,
        cutoff=5.0,
    )


@FUZZ
@given(merge_cases())
def test_root_merge_matches_reference(case):
    event(describe(assert_same_outcome("find_roots_on_grid", case)))
