"""Threads and interruptions: every entry into the library takes its lock,
per-call settings hold for their call only, shared objects stay alive while
in use, and Ctrl-C ends a long call promptly."""
import gc
import os
import shutil
import signal
import threading
import time

import numpy as np
import pytest

import morvextools as mt

from conftest import UTC_END, UTC_START


def run_threads(*targets):
    """Runs the targets in threads; re-raises the first failure."""
    failures = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: B902 (reported below)
            failures.append(e)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def test_reads_of_two_arrays_in_two_threads(tree):
    expected = {a: len(mt.read_events(f"events_{name}", array=a))
                for a, name in [(mt.kInfill, "infill"),
                                (mt.kRegular, "regular")]}
    mt.T5 = 6
    wrong = []

    def reader(array, name):
        def run():
            for _ in range(6):
                events = mt.read_events(f"events_{name}", array=array, t5=6)
                if len(events) != expected[array] or np.any(
                        events["Array"] != array):
                    wrong.append((array, len(events)))
        return run

    def changer():
        # The module's settings change meanwhile; per-call ones win.
        for t5 in [0, 4, 5, 6] * 20:
            mt.T5 = t5
        mt.T5 = 6

    run_threads(reader(mt.kInfill, "infill"), reader(mt.kRegular, "regular"),
                changer)
    assert wrong == []
    assert (mt.Array, mt.T5) == (mt.kRegular, 6)


def test_shared_objects_changed_while_a_fit_uses_them(tree):
    events = mt.read_events("events_regular")
    stop = threading.Event()

    def toggler():
        while not stop.is_set():
            mt.WeatherCoeffFitter.SharedHexagons = mt.HexagonData()
            mt.WeatherCoeffFitter.SharedWeather = mt.WeatherCorrector()
            mt.WeatherCoeffFitter.SharedHexagons = None
            mt.WeatherCoeffFitter.SharedWeather = None
            gc.collect()

    def fitter():
        try:
            for _ in range(3):
                f = mt.WeatherCoeffFitter(mt.kRegular, UTC_START, UTC_END,
                                          1., events)
                assert f.NSelected > 0 and f.HourArea.max() > 0
        finally:
            stop.set()

    try:
        run_threads(toggler, fitter)
    finally:
        mt.WeatherCoeffFitter.SharedHexagons = None
        mt.WeatherCoeffFitter.SharedWeather = None


def test_results_read_while_another_thread_rebuilds_them(tree):
    events = mt.read_events("events_regular")
    spectrum = mt.EnergySpectrum(mt.kRegular)
    spectrum.BuildRawSpectrum(events, UTC_START, UTC_END)
    first = spectrum.RawSpectrum[0].copy()
    done = threading.Event()

    def builder():
        try:
            for _ in range(5):
                spectrum.Reset()
                spectrum.BuildRawSpectrum(events, UTC_START, UTC_END, True)
        finally:
            done.set()

    def getter():
        while not done.is_set():
            contents = spectrum.RawSpectrum
            assert contents is None or len(contents[0]) == len(first)
            spectrum.Exposure, spectrum.NEvents, spectrum.RawFitOutcome

    run_threads(builder, getter)
    np.testing.assert_array_equal(spectrum.RawSpectrum[0], first)


def test_objects_destroyed_while_another_thread_calls_the_library(tree):
    events = mt.read_events("events_regular")

    def maker():
        for _ in range(20):
            m = mt.CICMaker(mt.kRegular)
            del m
            mt.EnergySpectrum(mt.kRegular)  # made and destroyed at once

    def worker():
        for _ in range(3):
            mt.CICMaker(mt.kRegular).Run(events.copy(), 0.)

    run_threads(maker, worker)


@pytest.fixture(scope="module")
def long_list(tree):
    """An event list that takes seconds to read: the regular list's
    compressed stream repeated (a multi-stream bzip2 file)."""
    source = tree / "eventlists" / "events_regular.bz2"
    target = tree / "eventlists" / "events_long.bz2"
    with open(target, "wb") as out:
        for _ in range(200):
            with open(source, "rb") as part:
                shutil.copyfileobj(part, out)
    yield "events_long"
    target.unlink()


def test_ctrl_c_ends_a_long_read_promptly(tree, long_list):
    mt.T5 = 6
    mt.read_events("events_regular")
    before = mt.last_read_counts()
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            mt.read_events(long_list, t5=0, array=mt.kRegular)
    finally:
        timer.cancel()
    # Interrupted inside the read (which would take 15 s on one core, and
    # seconds with every core), not after it.
    assert time.monotonic() - start < 3.
    assert mt.last_read_counts() == before
    # The settings of the call are undone and the module goes on.
    assert mt.T5 == 6
    assert len(mt.read_events("events_regular")) == before["selected"]


def test_ctrl_c_ends_the_pseudo_experiments_and_the_spectrum_goes_on(tree):
    spectrum = mt.EnergySpectrum(mt.kRegular)
    spectrum.BuildRawSpectrum(mt.read_events("events_regular"), UTC_START,
                              UTC_END)
    spectrum.Unfold(True)
    spectrum.Save()
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            spectrum.PseudoExperiments(100000, UTC_START, UTC_END, seed=1)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 3.
    # Nothing of the abandoned loop was added; a new loop runs.
    assert spectrum.NPseudo == 0
    spectrum.PseudoExperiments(2, UTC_START, UTC_END, seed=1)
    assert spectrum.NPseudo == 2
