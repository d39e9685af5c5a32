"""Messages routed to Python's logging, and back to the console."""
import logging

import pytest

import morvextools as mt


@pytest.fixture
def routed():
    mt.use_logging(True)
    yield
    mt.use_logging(False)


def test_info_warning_and_fatal_reach_logging(tree, routed, caplog, capfd):
    caplog.set_level(logging.INFO, logger="morvextools")
    hexagons = mt.HexagonData()
    hexagons.Index(mt.kRegular, 1000)  # before the first sample: a warning
    with pytest.raises(mt.FatalError):
        mt.read_events("no_such_list")
    records = [(r.levelno, r.getMessage()) for r in caplog.records
               if r.name == "morvextools"]
    assert (logging.INFO, "HexagonData::HexagonData: bad period files "
            "loaded") in records
    assert (logging.WARNING, "HexagonData::Index: utc time 1000 too "
            "small!") in records
    assert (logging.CRITICAL, "IoMorvex::IoMorvex: Archive file not "
            "found") in records
    assert records[-1][0] == logging.CRITICAL
    out, err = capfd.readouterr()
    assert "-- info -" not in out and "WARNING" not in err


def test_console_again_after_logging_is_off(tree, caplog, capfd):
    mt.use_logging(True)
    mt.use_logging(False)
    caplog.set_level(logging.INFO, logger="morvextools")
    mt.HexagonData().Index(mt.kRegular, 1000)
    assert not [r for r in caplog.records if r.name == "morvextools"]
    out, err = capfd.readouterr()
    assert "bad period files loaded" in out
    assert "utc time 1000 too small!" in err


def test_a_logger_of_ones_own(tree, caplog):
    mine = logging.getLogger("analysis.morvex")
    caplog.set_level(logging.WARNING, logger="analysis.morvex")
    mt.use_logging(True, logger=mine)
    try:
        mt.HexagonData().Index(mt.kRegular, 1000)
    finally:
        mt.use_logging(False)
    assert [r.levelno for r in caplog.records
            if r.name == "analysis.morvex"] == [logging.WARNING]


def test_settings_change_while_a_logged_call_runs(tree, routed, caplog):
    # The running call's messages need the GIL; a setter in another thread
    # must not hold it while it waits for the library lock.
    import threading
    caplog.set_level(logging.INFO, logger="morvextools")
    reader = threading.Thread(target=mt.read_events, args=("events_regular",))
    reader.start()
    changes = 0
    while reader.is_alive() or changes == 0:
        mt.QualityWeatherData = mt.QualityWeatherData
        mt.set_directories(output=mt.directories()["output"])
        changes += 1
    reader.join()
    assert any("selected events" in r.getMessage() for r in caplog.records)
