"""Arrays in and out of the module: a tool that changes the caller's events
in place refuses a read-only array, every array a property returns is a
read-only snapshot, and __all__ names every public name."""
import types

import numpy as np
import pytest

import morvextools as mt

from conftest import UTC_END, UTC_START


def read_only(events):
    frozen = events.copy()
    frozen.flags.writeable = False
    return frozen


IN_PLACE = [
    ("CICMaker.Run", lambda ev: mt.CICMaker(mt.kRegular).Run(ev, 10.)),
    ("EnergyTagger.SRefToEnergy",
     lambda ev: mt.EnergyTagger(mt.kRegular).SRefToEnergy(ev)),
    ("GMFCorrector.CorrectSRef", lambda ev: mt.GMFCorrector().CorrectSRef(ev)),
    ("WeatherCorrector.CorrectSRef",
     lambda ev: mt.WeatherCorrector().CorrectSRef(ev, 10)),
]


@pytest.mark.parametrize("tool, call", IN_PLACE, ids=[t for t, _ in IN_PLACE])
def test_an_in_place_tool_refuses_a_read_only_array(tree, tool, call):
    events = mt.read_events("events_regular")
    # Not in the sorted order, and the fields the tools fill cleared.
    events = events[np.argsort(-events["Theta"])]
    for field in ("Energy", "S1000G", "S1000W"):
        events[field] = 0.
    # The event type itself, a read-only view of a writeable array, and
    # another structured type (converted by name) are refused alike.
    other = np.zeros(len(events), dtype=[("Extra", "f4")] +
                     [(n, events.dtype[n]) for n in events.dtype.names])
    for n in events.dtype.names:
        other[n] = events[n]
    view = events[:]
    view.flags.writeable = False
    for frozen in (read_only(events), view, read_only(other)):
        with pytest.raises(ValueError, match=rf"^{tool} .* in place, but the "
                           r"events array is read-only: .*events\.copy\(\)"):
            call(frozen)
    # A writeable copy is changed (the path the message points to).
    changed = events.copy()
    call(changed)
    assert not np.array_equal(changed, events)


def test_a_refused_run_leaves_the_curve_unbuilt(tree):
    events = read_only(mt.read_events("events_regular"))
    cic = mt.CICMaker(mt.kRegular)
    with pytest.raises(ValueError, match="CICMaker.Run sorts the events"):
        cic.Run(events, 10.)
    assert cic.FitOutcome.Status == mt.kFitNotRun
    cic.Run(events.copy(), 10.)
    assert cic.FitOutcome.Status != mt.kFitNotRun


@pytest.fixture(scope="module")
def tool_objects(tree):
    """One object of every class of the module, each with its results."""
    events = mt.read_events("events_regular")
    cic = mt.CICMaker(mt.kRegular)
    cic.Run(events.copy(), 10.)
    eff = mt.Efficiency(mt.kRegular)
    eff.Run(events)
    spectrum = mt.EnergySpectrum(mt.kRegular)
    spectrum.BuildRawSpectrum(events, UTC_START, UTC_END)
    spectrum.Unfold()
    spectrum.Save()
    fitter = mt.WeatherCoeffFitter(mt.kRegular, UTC_START, UTC_END, 1.5,
                                   events, 5, 1000.)
    fitter.Run()
    rate = mt.EventRate(mt.kRegular, UTC_START, UTC_END, 1.5, events, 1000.)
    rate.Compute()
    return [cic, cic.FitOutcome, mt.CICData(mt.kInfill),
            mt.EnergyTagger(mt.kRegular), eff, mt.EfficiencyData(mt.kRegular),
            spectrum, spectrum.CurrentPseudoExperiment(0), fitter, rate,
            mt.WeatherData(5), mt.WeatherCorrector(), mt.HexagonData(),
            mt.GMFCorrector()]


def property_values(obj):
    """(name, value) of every property of the object's class."""
    names = {n for cls in type(obj).__mro__ for n, v in vars(cls).items()
             if isinstance(v, property)}
    return [(name, getattr(obj, name)) for name in sorted(names)]


def test_every_array_property_is_a_read_only_snapshot(tool_objects):
    classes = {getattr(mt, n) for n in mt.__all__
               if isinstance(getattr(mt, n), type)
               and not issubclass(getattr(mt, n), BaseException)}
    assert classes == {type(obj) for obj in tool_objects}
    seen, writeable = set(), []
    for obj in tool_objects:
        for name, value in property_values(obj):
            where = f"{type(obj).__name__}.{name}"
            # Containers are tuples (of arrays, of fit outcomes), which
            # refuse a write as the arrays do.
            if isinstance(value, (list, dict, set)):
                writeable.append(where)
            parts = [value]
            while parts:
                part = parts.pop()
                if isinstance(part, tuple):
                    parts.extend(part)
                elif isinstance(part, np.ndarray):
                    seen.add(name)
                    if part.flags.writeable:
                        writeable.append(where)
    assert writeable == []
    assert {"CIC", "Covariance", "RawParam", "Spectrum", "AlphaP", "Counts",
            "HexArea", "EGrid", "RawFlux", "Observed"} <= seen


def test_a_write_into_a_result_raises_and_the_object_keeps_its_value(
        tool_objects):
    spectrum = next(o for o in tool_objects
                    if isinstance(o, mt.EnergySpectrum))
    before = spectrum.RawParam
    with pytest.raises(ValueError, match="read-only"):
        spectrum.RawParam[0] = 1.
    contents, _ = spectrum.RawSpectrum
    with pytest.raises(ValueError, match="read-only"):
        contents[:] = 0.
    np.testing.assert_array_equal(spectrum.RawParam, before)
    # A writeable copy is the caller's; a settable member takes a whole array.
    mine = spectrum.RawParam.copy()
    mine[0] = 1.
    record = spectrum.CurrentPseudoExperiment(0)
    record.RawFlux = np.arange(len(record.RawFlux), dtype=float)
    np.testing.assert_array_equal(record.RawFlux,
                                  np.arange(len(record.RawFlux)))
    # A method's result is a fresh array of the caller's.
    sizes = mt.GMFCorrector().CorrectSRef([40., 10.], [10., 250.],
                                          [100., 30.])
    assert sizes.flags.writeable


def test_all_names_every_public_name():
    public = {n for n, v in vars(mt).items()
              if not n.startswith("_") and not isinstance(v, types.ModuleType)}
    assert len(mt.__all__) == len(set(mt.__all__))
    assert set(mt.__all__) ^ public == set()
    # Every public name of the compiled part is the package's too.
    compiled = {n for n in vars(mt._core) if not n.startswith("_")}
    assert compiled - set(mt.__all__) == set()
    # The settings are module attributes, not names to import.
    assert set(mt.READER_SETTINGS + ("SharedWeather",)) & set(mt.__all__) == \
        set()
    names = {}
    exec("from morvextools import *", names)  # noqa: S102
    assert set(names) - {"__builtins__"} == set(mt.__all__)
