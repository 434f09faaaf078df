"""Dates and times as x in Python: one rule for every form, durations as bandwidths, and
positions back as datetime64."""

import datetime

import numpy as np
import pandas as pd
import pytest

import orvenna
from orvenna import _dates
from support.checks import assert_same_bits


@pytest.fixture(scope="module")
def daily():
    """Two years of daily values with a yearly cycle, at noon, unsorted."""
    rng = np.random.default_rng(8)
    when = np.datetime64("2021-01-01T12:00") + rng.permutation(730).astype("timedelta64[D]")
    days = (when - np.datetime64("2021-01-01")).astype("timedelta64[h]").astype(float) / 24.0
    value = np.cos(2.0 * np.pi * days / 365.25) + 0.2 * rng.standard_normal(days.size)
    return when, value


# The forms dates come in, as functions of a datetime64[m] array.
DATE_FORMS = {
    "datetime64[m]": lambda t: t,
    "datetime64[ns]": lambda t: t.astype("datetime64[ns]"),
    "series": lambda t: pd.Series(t),
    "index": lambda t: pd.DatetimeIndex(t),
    "utc-series": lambda t: pd.Series(t).dt.tz_localize("UTC"),
    "datetimes": lambda t: t.astype("datetime64[us]").tolist(),
}


@pytest.mark.parametrize("form", sorted(DATE_FORMS))
def test_every_form_of_dates_gives_the_smoother_of_days_since_the_epoch(daily, form):
    when, value = daily
    days = (when - np.datetime64("1970-01-01")) / np.timedelta64(1, "D")
    expected = orvenna.KernelSmoother(days, value, 20.0)
    got = orvenna.KernelSmoother(DATE_FORMS[form](when), value, 20.0)
    assert got.dated and not expected.dated
    assert_same_bits(got.x, expected.x.tolist())
    at = np.linspace(days.min(), days.max(), 9)
    assert_same_bits(got(at), expected(at).tolist())
    assert_same_bits(got(_dates.from_days(at, "us")), expected(at).tolist())


@pytest.mark.parametrize(
    "bandwidth",
    [
        20.0,
        np.timedelta64(20, "D"),
        np.timedelta64(480, "h"),
        pd.Timedelta("20 days"),
        datetime.timedelta(days=20),
    ],
    ids=["days", "timedelta64-D", "timedelta64-h", "pandas", "datetime"],
)
def test_a_bandwidth_is_a_duration_or_a_number_of_days(daily, bandwidth):
    when, value = daily
    assert orvenna.KernelSmoother(when, value, bandwidth).bandwidth == 20.0


def test_positions_come_back_as_datetime64(daily):
    when, value = daily
    smoother = orvenna.KernelSmoother(when, value, np.timedelta64(30, "D"))
    found = smoother.extrema(min_prominence=0.5, min_distance=np.timedelta64(90, "D"))
    assert found.position.dtype == np.dtype("datetime64[s]") and found.dated
    # The cosine's maxima near new year, its minima near the first of July.
    maxima = found.maxima.astype("datetime64[D]").astype(str).tolist()
    assert [m[5:] < "02-15" or m[5:] > "11-15" for m in maxima] == [True] * len(maxima)
    minima = found.minima.astype("datetime64[M]").astype(str).tolist()
    assert set(minima) <= {"2021-06", "2021-07", "2022-06", "2022-07"} and len(minima) == 2
    assert isinstance(found[0].position, np.datetime64)
    assert found.to_pandas()["position"].dtype.kind == "M"
    crossings = smoother.crossings()
    assert crossings.dtype.kind == "M" and crossings.size >= 3
    curve = smoother.curve(50)
    assert curve.x.dtype.kind == "M" and len(curve) == 50
    assert curve.x[0] == np.datetime64("2021-01-01T12:00")


def test_a_numeric_grid_is_in_days_and_a_dated_one_is_converted(daily):
    when, value = daily
    smoother = orvenna.KernelSmoother(when, value, 20.0)
    grid = np.arange(
        np.datetime64("2021-02-01"), np.datetime64("2022-11-01"), np.timedelta64(3, "D")
    )
    dated = smoother.extrema(grid)
    in_days = smoother.extrema(_dates.days(grid))
    assert dated.rows() == in_days.rows()


@pytest.mark.parametrize(
    "x, y, bandwidth, message",
    [
        (pd.Series(["a", "b", "c"], dtype="category"), [1.0, 2.0, 3.0], 1.0, "x must hold real"),
        ([1.0, 2.0, 3.0], pd.Series(["a", "b", "c"], dtype="category"), 1.0, "y must hold real"),
        ([1.0, 2.0, 3.0], pd.Series(pd.to_datetime(["2020", "2021", "2022"])), 1.0, "only x may"),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], np.timedelta64(1, "D"), "bandwidth is a duration"),
        (np.array([1, 2, 3], dtype="timedelta64[s]"), [1.0, 2.0, 3.0], 1.0, "not dates, times"),
    ],
    ids=["categorical-x", "categorical-y", "dates-as-y", "duration-for-numbers", "durations-x"],
)
def test_what_is_not_numbers_or_dates_raises_type_error_naming_it(x, y, bandwidth, message):
    with pytest.raises(TypeError, match=message):
        orvenna.KernelSmoother(x, y, bandwidth)


def test_dates_at_numeric_smoothers_and_numbers_are_told_apart(daily):
    when, _ = daily
    numeric = orvenna.KernelSmoother(np.arange(10.0), np.arange(10.0), 1.0)
    with pytest.raises(TypeError, match="at holds dates or times, but x holds numbers"):
        numeric(when[:3])
    with pytest.raises(TypeError, match="min_distance is a duration"):
        numeric.extrema(min_distance=np.timedelta64(3, "D"))


def test_missing_dates_follow_the_nan_policy(daily):
    when, value = daily
    holed = when.copy()
    holed[[3, 30]] = np.datetime64("NaT", "m")
    with pytest.raises(ValueError, match=r"x\[3\] is missing"):
        orvenna.KernelSmoother(holed, value, 20.0)
    smoother = orvenna.KernelSmoother(holed, value, 20.0, nan_policy="omit")
    assert smoother.n_omitted == 2 and smoother.x.size == 728


def test_days_keep_whole_days_exact_and_round_trip_to_the_unit():
    dates = np.array(["1969-12-31", "1970-01-01", "2024-02-29", "NaT"], dtype="datetime64[D]")
    assert_same_bits(_dates.days(dates), [-1.0, 0.0, 19782.0, float("nan")])
    times = np.array(
        ["2024-02-29T23:59:59.999999", "1900-01-01T00:00:00.5"], dtype="datetime64[us]"
    )
    assert np.array_equal(_dates.from_days(_dates.days(times), "us"), times)
    assert _dates.position_unit(30.0) == "s" and _dates.position_unit(1e-4) == "ms"
    assert _dates.position_unit(1e-6) == "us"
