"""One result per tool through the module against the C++ result: the same
sequence on the same tree gives the same numbers, bit for bit."""
import numpy as np
import pytest

KEYS = ["events", "gmf", "weather", "tagger", "exposure", "cic",
        "cic_points", "efficiency", "spectrum_raw_param", "spectrum_param",
        "spectrum_flux", "spectrum_err", "weather_fit", "rate"]


@pytest.mark.parametrize("key", KEYS)
def test_tool_result_matches_cpp(reference, python_chain, key):
    assert key in reference and key in python_chain
    np.testing.assert_array_equal(python_chain[key], reference[key])


def test_events_match_cpp(reference, python_chain):
    assert len(reference["event"]) > 10000
    np.testing.assert_array_equal(np.array(python_chain["event"]),
                                  np.array(reference["event"]))
