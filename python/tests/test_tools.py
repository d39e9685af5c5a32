"""One result per tool through the module against the C++ result: the same
sequence on the same tree gives the same numbers, bit for bit."""
import numpy as np
import pytest

KEYS = ["events", "read_counts", "gmf", "weather", "weather_coverage",
        "cic_data", "tagger", "missing_months", "exposure", "cic", "cic_points", "efficiency",
        "spectrum_raw_param", "spectrum_param", "spectrum_flux",
        "spectrum_err", "weather_fit", "rate"]
# Fit outcomes: status, error flag, objective, EDM, NDF, covariance status,
# -ln L or not, data points, variable parameters, covariance matrix.
FITS = ["cic_fit", "efficiency_fit", "spectrum_raw_fit",
        "spectrum_unfold_fit", "weather_fit_bin0", "rate_fit"]


@pytest.mark.parametrize("key", KEYS)
def test_tool_result_matches_cpp(reference, python_chain, key):
    assert key in reference and key in python_chain
    np.testing.assert_array_equal(python_chain[key], reference[key])


def test_events_match_cpp(reference, python_chain):
    assert len(reference["event"]) > 10000
    np.testing.assert_array_equal(np.array(python_chain["event"]),
                                  np.array(reference["event"]))


@pytest.mark.parametrize("key", FITS)
def test_fit_outcomes_match_cpp_and_are_results(reference, python_chain, key):
    import morvextools as mt
    mine = python_chain[key]
    np.testing.assert_array_equal(mine, reference[key])
    # The module's record is one of a fit that ran on data, its members
    # consistent with each other.
    status, _, fmin, _, ndf, _, log_l, points, free = mine[:9]
    cov = np.array(mine[9:])
    assert status in (mt.kFitOk, mt.kFitFailed)
    assert free > 0 and cov.size == free * free
    assert ndf == points - free and log_l in (0, 1) and np.isfinite(fmin)
    cov = cov.reshape(int(free), int(free))
    assert np.all(np.diag(cov) >= 0)
    np.testing.assert_allclose(cov, cov.T, rtol=1e-9, atol=1e-15)


def test_pseudo_experiment_records_round_trip(tree, tmp_path):
    import morvextools as mt
    s = mt.EnergySpectrum(mt.kRegular)
    start, end = 1167609600, 1199145600
    s.BuildRawSpectrum(mt.read_events("events_regular"), start, end)
    s.Unfold()
    s.Save()
    mt.seed(3)
    sample = s.GenerateSample()
    assert sample.dtype == mt.event_dtype and len(sample) == s.NEvents
    s.Reset()
    s.BuildRawSpectrum(sample, start, end, True)
    s.Unfold(True)
    record = s.CurrentPseudoExperiment(0)
    assert len(record.RawFlux) == s.NBins
    path = str(tmp_path / "pseudo.txt")
    assert mt.WritePseudoExperiments(path, [record])
    back = mt.ReadPseudoExperiments(path)
    assert len(back) == 1
    np.testing.assert_array_equal(back[0].RawFlux, record.RawFlux)
    np.testing.assert_array_equal(back[0].Flux, record.Flux)
    assert mt.ReadPseudoExperiments(str(tmp_path / "missing.txt")) is None
    s.AddPseudoExperiment(back[0], 1)
    assert s.NPseudo == 1


def test_shared_weather_and_hexagons_give_the_same_results(tree):
    import gc
    import morvextools as mt
    start, end = 1167609600, 1199145600
    own = mt.read_events("events_regular")
    fitter = mt.WeatherCoeffFitter(mt.kRegular, start, end, 1.5, own)
    fitter.Run()
    weather, hexagons = mt.WeatherCorrector(), mt.HexagonData()
    mt.SharedWeather = weather
    mt.WeatherCoeffFitter.SharedWeather = weather
    mt.WeatherCoeffFitter.SharedHexagons = hexagons
    del weather, hexagons
    gc.collect()
    try:
        shared = mt.read_events("events_regular")
        again = mt.WeatherCoeffFitter(mt.kRegular, start, end, 1.5, shared)
        again.Run()
    finally:
        mt.SharedWeather = None
        mt.WeatherCoeffFitter.SharedWeather = None
        mt.WeatherCoeffFitter.SharedHexagons = None
    np.testing.assert_array_equal(shared, own)
    np.testing.assert_array_equal(again.AlphaP, fitter.AlphaP)
    np.testing.assert_array_equal(again.Counts, fitter.Counts)
    assert again.FitOutcome[mt.kRegular][0].Ok


def test_minos_intervals_bracket_the_parabolic_errors(tree):
    import morvextools as mt
    start, end = 1167609600, 1199145600
    events = mt.read_events("events_regular")
    plain = mt.EnergySpectrum(mt.kRegular)
    plain.BuildRawSpectrum(events, start, end)
    outcome = plain.RawFitOutcome
    # Without the setting the fit records no intervals and one start.
    assert outcome.Ok and outcome.MinosUpper.size == 0
    assert outcome.MinosLower.size == 0 and outcome.MinosStatus.size == 0
    assert outcome.NextMinimumDelta == -1.
    assert outcome.AtLimit.dtype == bool
    assert outcome.AtLimit.size == outcome.NFree
    assert mt.EnergySpectrum.RunMinos is False
    mt.EnergySpectrum.RunMinos = True
    try:
        s = mt.EnergySpectrum(mt.kRegular)
        s.BuildRawSpectrum(events, start, end)
        s.Unfold()
    finally:
        mt.EnergySpectrum.RunMinos = False
    for fit in (s.RawFitOutcome, s.UnfoldFitOutcome):
        assert fit.Ok
        upper, lower, status = fit.MinosUpper, fit.MinosLower, fit.MinosStatus
        assert upper.size == lower.size == status.size == fit.NFree
        assert not fit.AtLimit.any()
        # The small tree leaves the high-energy parameters loosely bound:
        # a side MINOS did not find (status bit 1 upper, 2 lower) is 0.
        assert set(status) <= {0, 1, 2, 3} and np.any(status == 0)
        up_found, low_found = status & 1 == 0, status & 2 == 0
        assert np.all(upper[up_found] > 0) and np.all(upper[~up_found] == 0)
        assert np.all(lower[low_found] < 0) and np.all(lower[~low_found] == 0)
        # Where both sides were found the interval may be asymmetric but
        # keeps the scale of the parabolic one.
        both = status == 0
        parabolic = np.sqrt(np.diag(fit.Covariance))[both]
        ratio = (upper[both] - lower[both]) / (2 * parabolic)
        assert np.all((ratio > 0.5) & (ratio < 3.)), ratio
        for array in (upper, lower, status, fit.AtLimit):
            with pytest.raises(ValueError, match="read-only"):
                array[0] = 0
    # Several starts find a second, distinct minimum on this tree.
    mt.EnergySpectrum.MultiStart = True
    try:
        several = mt.EnergySpectrum(mt.kRegular)
        several.BuildRawSpectrum(events, start, end)
    finally:
        mt.EnergySpectrum.MultiStart = False
    assert several.RawFitOutcome.NextMinimumDelta > 0
