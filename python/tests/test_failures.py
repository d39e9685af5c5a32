"""A fatal message raises FatalError, the interpreter goes on, and the
objects involved stay usable or at least destroyable."""
import gc
import subprocess
import sys

import pytest

import morvextools as mt


def test_missing_list_raises_and_the_next_read_works(tree):
    with pytest.raises(mt.FatalError) as caught:
        mt.read_events("no_such_list")
    assert caught.value.source == "IoMorvex::IoMorvex"
    assert "not found" in str(caught.value)
    assert caught.value.text == str(caught.value)
    assert isinstance(caught.value, RuntimeError)
    assert len(mt.read_events("events_regular")) > 0


@pytest.mark.parametrize("make, call, text", [
    (lambda: mt.EnergySpectrum(mt.kRegular), lambda s: s.Unfold(),
     "BuildRawSpectrum must come first"),
    (lambda: mt.EnergySpectrum(mt.kRegular), lambda s: s.FinalEstimate(), ""),
    (lambda: mt.CICMaker(mt.kRegular),
     lambda c: c.Run(mt.empty_events(10), 0.), ""),
    (lambda: mt.EventRate(mt.kRegular, 1167609600, 1199145600, 1.5,
                          mt.empty_events(0), 1000.),
     lambda r: r.Dump(1), "Compute"),
])
def test_failed_operation_leaves_a_destroyable_object(tree, make, call, text):
    obj = make()
    with pytest.raises(mt.FatalError, match=text):
        call(obj)
    del obj
    gc.collect()


@pytest.mark.parametrize("make", [
    lambda: mt.EnergySpectrum(7), lambda: mt.Efficiency(5),
    lambda: mt.CICData(-1), lambda: mt.CICMaker(2),
])
def test_failed_construction_raises(make):
    with pytest.raises(mt.FatalError, match="array"):
        make()


def test_spectrum_goes_on_after_a_failure(tree):
    events = mt.read_events("events_regular")
    s = mt.EnergySpectrum(mt.kRegular)
    with pytest.raises(mt.FatalError):
        s.Save()
    s.BuildRawSpectrum(events, 1167609600, 1199145600)
    s.Unfold()
    s.Save()
    contents, edges = s.SavedSpectrum
    assert len(edges) == len(contents) + 1 == s.NBins + 1
    assert contents[0] > contents[5] > 0


def test_a_fatal_message_does_not_end_the_interpreter(tree):
    code = ("import morvextools as mt\n"
            "try:\n    mt.EnergySpectrum(3)\n"
            "except mt.FatalError as e:\n    print('raised', e)\n"
            "print('alive')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True)
    assert done.returncode == 0
    assert done.stdout.split("\n")[-3:] == ["raised unknown array type: 3",
                                            "alive", ""]
    assert "FATAL - EnergySpectrum::EnergySpectrum" in done.stderr


def test_shared_hexagons_stay_alive_while_set(tree):
    import weakref
    hexagons = mt.HexagonData()
    ref = weakref.ref(hexagons)
    mt.EnergySpectrum.SharedHexagons = hexagons
    try:
        del hexagons
        gc.collect()
        assert ref() is not None and mt.EnergySpectrum.SharedHexagons is ref()
        s = mt.EnergySpectrum(mt.kRegular)
        s.BuildRawSpectrum(mt.read_events("events_regular"), 1167609600,
                           1199145600)
        assert s.Exposure == pytest.approx(
            ref().Exposure(mt.kRegular, 1167609600, 1199145600), rel=1e-12)
    finally:
        mt.EnergySpectrum.SharedHexagons = None
    gc.collect()
    assert ref() is None
