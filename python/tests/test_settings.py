"""The module's settings and the tools' arguments are checked where they are
given: a wrong value raises at once, naming what it allows, and leaves the
settings as they were."""
import re
import subprocess
import sys

import numpy as np
import pytest

import morvextools as mt

from conftest import UTC_END, UTC_START


@pytest.fixture
def restored():
    """The reader's settings put back after the test, whatever it did."""
    saved = {name: getattr(mt, name) for name in mt.READER_SETTINGS}
    yield
    for name, value in saved.items():
        setattr(mt, name, value)


@pytest.mark.parametrize("name, value, error, text", [
    ("T5", 3, ValueError, "T5 must be one of 0, 4, 5, 6 (got 3)"),
    ("T5", 4.5, ValueError, "T5 must be a whole number"),
    ("Array", 7, ValueError, "Array must be kInfill (0) or kRegular (1)"),
    ("Array", "north", ValueError, "'infill' or 'regular'"),
    ("UTCStart", 1.5, ValueError, "UTCStart must be a whole number"),
    ("UTCStart", float("nan"), ValueError, "whole number"),
    ("UTCEnd", -1, ValueError, "UTCEnd must lie in 0 .. 4294967295"),
    ("UTCEnd", 2**40, ValueError, "UTCEnd must lie in 0 .. 4294967295"),
    ("UTCStart", "1200000000", TypeError, "UTCStart must be an integer"),
    ("UseGMFCorrections", 2, ValueError, "must be True or False"),
    ("UseWeatherCorrections", "yes", ValueError, "must be True or False"),
    ("QualityWeatherData", 2**31, ValueError, "QualityWeatherData must"),
])
def test_a_wrong_value_is_refused_and_the_setting_kept(restored, name, value,
                                                       error, text):
    before = getattr(mt, name)
    with pytest.raises(error, match=re.escape(text)):
        setattr(mt, name, value)
    assert getattr(mt, name) == before


@pytest.mark.parametrize("name, value, stored", [
    ("UTCStart", 1.2e9, 1200000000),
    ("UTCEnd", np.float64(1.3e9), 1300000000),
    ("T5", np.int32(4), 4),
    ("T5", 0, 0),
    ("Array", "infill", mt.kInfill),
    ("Array", 1.0, mt.kRegular),
    ("UseGMFCorrections", np.bool_(True), True),
    ("UseCICEnergyDependence", 0, False),
])
def test_whole_numbers_and_names_are_accepted(restored, name, value, stored):
    setattr(mt, name, value)
    got = getattr(mt, name)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize("name, hint", [
    ("UTCstart", "UTCStart"), ("utc_start", "UTCStart"),
    ("Quality", "QualityWeatherData"), ("t5", "T5"),
    ("UseWeatherCorrection", "UseWeatherCorrections"),
    ("Sharedweather", "SharedWeather"),
    ("Threshold", None),
])
def test_a_misspelt_setting_is_refused(name, hint):
    with pytest.raises(AttributeError, match="no setting") as caught:
        setattr(mt, name, 5)
    assert not hasattr(mt, name)
    if hint:
        assert f"did you mean {hint!r}" in str(caught.value)


def test_names_of_ones_own_can_still_be_set():
    for name in ("my_tree", "_cache", "events"):
        setattr(mt, name, 1)
        assert getattr(mt, name) == 1
        delattr(mt, name)
    mt.kRegular = mt.kRegular  # an existing name stays assignable


def test_read_events_takes_float_times_and_checks_its_settings(tree,
                                                               restored):
    whole = mt.read_events("events_regular")
    events = mt.read_events("events_regular", utc_start=float(UTC_START),
                            UTCEnd=np.float64(UTC_END))
    np.testing.assert_array_equal(events, whole)
    mt.T5 = 6
    for settings, error in [(dict(t5=3), ValueError),
                            (dict(array=7), ValueError),
                            (dict(utc_start=1.5), ValueError),
                            (dict(UTCstart=1), TypeError),
                            (dict(t5=4, T5=5), TypeError)]:
        with pytest.raises(error):
            mt.read_events("events_regular", **settings)
    assert mt.T5 == 6


@pytest.mark.parametrize("settings", [
    dict(utc_start=UTC_END, utc_end=UTC_START),
    dict(utc_end=UTC_START - 1),  # against the module's UTCStart
])
def test_a_reversed_read_window_is_refused(tree, settings):
    with pytest.raises(ValueError,
                       match="UTCStart = .* to UTCEnd = .* ends before"):
        mt.read_events("events_regular", **settings)
    assert (mt.UTCStart, mt.UTCEnd) == (UTC_START, UTC_END)


def test_per_call_settings_are_restored_after_a_fatal_read(tree):
    with pytest.raises(mt.FatalError):
        mt.read_events("no_such_list", t5=4, array="infill")
    assert (mt.T5, mt.Array) == (6, mt.kRegular)


def _events():
    return mt.empty_events(0)


@pytest.mark.parametrize("call, text", [
    (lambda: mt.WeatherCoeffFitter(mt.kRegular, UTC_START, UTC_END, 1.,
                                   _events(), 10**6),
     "n_bins must lie in 1 .. 100"),
    (lambda: mt.WeatherCoeffFitter(mt.kRegular, UTC_START, UTC_END, 1.,
                                   _events(), 0), "n_bins must lie in"),
    (lambda: mt.WeatherCoeffFitter(mt.kRegular, UTC_END, UTC_START, 1.,
                                   _events()), "ends before it starts"),
    (lambda: mt.EventRate(mt.kRegular, UTC_START, UTC_START, 1., _events(),
                          10.), "is empty"),
    (lambda: mt.EnergySpectrum(mt.kRegular).PseudoExperiments(
        -5, UTC_START, UTC_END), "n must be at least 1"),
    (lambda: mt.EnergySpectrum(mt.kRegular).PseudoExperiments(
        5, UTC_END, UTC_START), "ends before it starts"),
    (lambda: mt.EnergySpectrum(mt.kRegular).BuildRawSpectrum(
        _events(), UTC_END, UTC_START), "utc_start = 1199145600 to utc_end"),
    (lambda: mt.EnergySpectrum(mt.kRegular).BuildRawSpectrum(
        _events(), UTC_START, 2.5e9 + 0.5), "utc_end must be a whole number"),
    (lambda: mt.EnergySpectrum(mt.kRegular).Add(0), "n must be at least 1"),
])
def test_tool_arguments_are_checked_before_the_library_runs(tree, call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_spectrum_window_given_as_floats(tree):
    events = mt.read_events("events_regular")
    s = mt.EnergySpectrum(mt.kRegular)
    s.BuildRawSpectrum(events, float(UTC_START), np.float64(UTC_END))
    assert s.Exposure > 0 and np.all(np.isfinite(s.RawSpectrum[0]))


@pytest.mark.parametrize("flush", ["mt.flush_repeated_messages()\n", ""])
def test_a_repeated_message_is_shown_a_bounded_number_of_times(tree, flush):
    # 200 lookups before the first sample: the same warning each time. The
    # count of the copies held back is shown by a flush, or at the exit.
    code = ("import morvextools as mt, numpy as np, sys\n"
            f"mt.use_data_tree({str(tree)!r})\n"
            "mt.HexagonData().Index(mt.kRegular, np.full(200, 1000.))\n"
            + flush)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, check=True)
    lines = [line for line in done.stderr.splitlines()
             if "utc time 1000 too small!" in line]
    assert len(lines) == mt.DEFAULT_REPEAT_LIMIT + 1
    assert (f"repeated {200 - mt.DEFAULT_REPEAT_LIMIT} more times"
            in lines[-1])


@pytest.mark.parametrize("owner, name, text", [
    (mt, "SharedWeather", "SharedWeather must be a WeatherCorrector or None"),
    (mt.EnergySpectrum, "SharedHexagons", "must be a HexagonData or None"),
    (mt.WeatherCoeffFitter, "SharedHexagons", "must be a HexagonData or None"),
    (mt.WeatherCoeffFitter, "SharedWeather", "must be a WeatherData or None"),
])
def test_a_shared_object_of_another_type_is_refused(owner, name, text):
    with pytest.raises(TypeError, match=text):
        setattr(owner, name, "hexagons.bz2")
    assert getattr(owner, name) is None


@pytest.fixture(scope="module")
def hexagons(tree):
    return mt.HexagonData()


@pytest.mark.parametrize("utc", [-1., float("nan"), float("inf"), 2.**33,
                                 [UTC_START, -5.]])
def test_element_wise_times_outside_the_utc_range_are_refused(hexagons, utc):
    with pytest.raises(ValueError, match="a UTC second must lie in 0 .. "):
        hexagons.NHexagons(mt.kRegular, utc)
    with pytest.raises(ValueError, match="a UTC second must lie in"):
        hexagons.Exposure(mt.kRegular, UTC_START, utc)


def test_a_tools_array_may_be_a_whole_float_or_a_name(hexagons):
    assert mt.CICData(1.0).Array == mt.kRegular
    assert mt.EnergySpectrum("infill").Array == mt.kInfill
    assert hexagons.NHexagons("regular", UTC_START + 3600) == \
        hexagons.NHexagons(mt.kRegular, UTC_START + 3600)
    for value, error in [(1.5, ValueError), ("north", ValueError),
                         (None, TypeError)]:
        with pytest.raises(error, match="array"):
            mt.CICData(value)
