"""Events as numpy arrays, the settings, and read_events against the C++
reader."""
import pathlib

import numpy as np
import pytest

import morvextools as mt

FIELDS = ["Id", "Theta", "CosTheta2", "Phi", "Aux13", "Aux14", "Aux38",
          "Energy", "S1000", "S1000W", "S1000G", "S1000WG", "ErrEnergy",
          "ErrS1000", "Aux39", "UTC", "IsT5", "Array", "SortKey"]


def test_event_fields_are_the_members():
    assert list(mt.event_dtype.names) == FIELDS
    kinds = {name: mt.event_dtype[name].kind for name in FIELDS}
    assert kinds["Id"] == "u" and kinds["UTC"] == "u"
    assert kinds["Aux39"] == "i" and kinds["Array"] == "i"
    assert kinds["Theta"] == "f" and kinds["S1000WG"] == "f"


def test_read_events_matches_cpp_reader(tree, reference):
    events = mt.read_events("events_regular")
    assert events.dtype == mt.event_dtype
    set_fields = [n for n in FIELDS if n not in ("CosTheta2", "SortKey")]
    mine = np.column_stack([events[n].astype(float) for n in set_fields])
    np.testing.assert_array_equal(mine, np.array(reference["event"]))
    assert mt.last_read_counts()["selected"] == len(events)


def test_read_events_keywords_apply_to_one_call(tree):
    before = mt.T5
    loose = mt.read_events("events_regular", t5=0)
    assert mt.T5 == before
    strict = mt.read_events("events_regular", T5=6)
    assert len(loose) >= len(strict) > 0
    inner = mt.read_events("events_regular", theta_cut=30.)
    assert inner["Theta"].max() <= 30. < strict["Theta"].max()
    with pytest.raises(TypeError):
        mt.read_events("events_regular", no_such_setting=1)


def test_reader_settings_as_module_attributes():
    saved = mt.Array, mt.QualityWeatherData, mt.UseGMFCorrections
    try:
        mt.Array = "infill"
        assert mt.Array == mt.kInfill
        mt.QualityWeatherData = 3
        mt.UseGMFCorrections = True
        assert (mt.QualityWeatherData, mt.UseGMFCorrections) == (3, True)
        with pytest.raises(ValueError):
            mt.Array = "southern"
    finally:
        mt.Array, mt.QualityWeatherData, mt.UseGMFCorrections = saved


def test_set_directories_adds_the_slash(tmp_path):
    saved = mt.directories()
    try:
        mt.set_directories(weather=tmp_path, output=str(tmp_path) + "/",
                           event_list="lists")
        d = mt.directories()
        assert d["weather"] == str(tmp_path) + "/"
        assert d["output"] == str(tmp_path) + "/"
        assert d["event_list"] == "lists/"
        with pytest.raises(TypeError):
            mt.set_directories(nonsense="x")
    finally:
        mt.set_directories(**saved)
    with pytest.raises(FileNotFoundError):
        mt.use_data_tree(pathlib.Path(tmp_path) / "missing")


def test_tools_take_other_structured_arrays(tree):
    events = mt.read_events("events_regular")[:500]
    # Fields in another order, one extra field: converted by name.
    reordered = np.zeros(len(events), dtype=[("Extra", "f4")] +
                         [(n, events.dtype[n]) for n in reversed(FIELDS)])
    for n in FIELDS:
        reordered[n] = events[n]
    np.testing.assert_array_equal(mt.to_events(reordered), events)
    gmf = mt.GMFCorrector()
    s = gmf.CorrectSRef(reordered)
    np.testing.assert_array_equal(s, gmf.CorrectSRef(events["Theta"],
                                                     events["Phi"],
                                                     events["S1000"]))
    np.testing.assert_array_equal(reordered["S1000G"], s)  # in place
    with pytest.raises(ValueError, match="Theta"):
        mt.to_events(np.zeros(3, dtype=[("Id", "u8")]))
    with pytest.raises(TypeError):
        mt.to_events(np.zeros(3))


def test_cic_maker_sorts_the_callers_events(tree):
    events = mt.read_events("events_regular")
    cic = mt.CICMaker(mt.kRegular)
    cic.Run(events, 10.)
    assert np.all(np.diff(events["Theta"]) >= 0)
    assert len(cic.CIC) == cic.NBins >= 2


def test_calls_from_several_threads_run_one_at_a_time(tree):
    import logging
    import threading
    import time

    # The library's messages come from inside its calls: a handler that
    # records which thread each message came from, and lingers on a
    # thread's first message (the GIL released), shows whether a second
    # call ran meanwhile. With the lock, the messages of one call form one
    # block; without it, the other threads' calls start during the pause.
    order = []

    class Recorder(logging.Handler):
        def emit(self, record):
            me = threading.get_ident()
            first = me not in order
            order.append(me)
            if first:
                time.sleep(0.05)

    logger = logging.getLogger("morvextools.test.one_at_a_time")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(Recorder())
    results = []

    def read():
        results.append(mt.read_events("events_regular"))

    threads = [threading.Thread(target=read) for _ in range(3)]
    mt.use_logging(logger=logger)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        mt.use_logging(False)
    blocks = [t for i, t in enumerate(order) if i == 0 or order[i - 1] != t]
    assert len(set(blocks)) == 3 and len(order) > 3
    assert len(blocks) == 3, blocks
    assert len(results) == 3
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_reading_a_list_lets_other_threads_run(tree):
    import threading
    import time
    span = []

    def read():
        t0 = time.monotonic()
        mt.read_events("events_regular")
        span.extend([t0, time.monotonic()])

    ticks = []
    reader = threading.Thread(target=read)
    reader.start()
    while reader.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.001)
    reader.join()
    inside = [t for t in ticks if span[0] < t < span[1]]
    # With the GIL held for the whole read this loop would stand still.
    assert len(inside) >= 5, (len(inside), span[1] - span[0])
