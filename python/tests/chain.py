"""The sequence of reference.cc through the morvextools module, printed in
the same format. Usage: chain.py DATA-TREE SCRATCH OUTPUT"""
import sys

import numpy as np

import morvextools as mt

UTC_START, UTC_END = 1167609600, 1199145600


def show(key, values):
    values = np.atleast_1d(np.asarray(values, dtype=float))
    print(key, " ".join(repr(float(v)) for v in values))


def show_fit(key, f):
    show(key, [f.Status, f.ErrorFlag, f.FMin, f.EDM, f.NDF, f.CovStatus,
               f.LogLikelihood, f.NPoints, f.NFree]
         + list(f.Covariance.ravel()))


def main(tree, scratch, output):
    mt.use_data_tree(tree, scratch=scratch, output=output)
    mt.CICData.UseC = True
    events = mt.read_events("events_regular", array=mt.kRegular,
                            utc_start=UTC_START, utc_end=UTC_END)
    print("events", len(events))
    counts = mt.last_read_counts()
    show("read_counts", [counts["lines"]] + list(counts["skipped"].values()))
    # The reader leaves CosTheta2 and SortKey unset (the module shows 0).
    fields = [n for n in mt.event_dtype.names
              if n not in ("CosTheta2", "SortKey")]
    for row in np.column_stack([events[n].astype(float) for n in fields]):
        show("event", row)

    gmf = mt.GMFCorrector()
    show("gmf", gmf.CorrectSRef([40., 10.], [10., 250.], [100., 30.]))

    weather = mt.WeatherCorrector()
    t = UTC_START + 86400
    show("weather", [weather.NRecords, weather.P0, weather.Rho0,
                     weather.Pressure(t, 10),
                     weather.CorrectSRef(30., 50., t, mt.kRegular, 10)])
    show("weather_coverage", [weather.FirstUTC(), weather.LastUTC(),
                              len(weather.Gaps(3600.))])

    curve = mt.CICData(mt.kInfill)
    show("cic_data", [curve.A, curve.B, curve.C,
                      mt.CICValue(mt.kInfill, 20., curve.A, curve.B, curve.C,
                                  0.6)])

    tagger = mt.EnergyTagger(mt.kRegular, True, True, False)
    show("tagger", tagger.SRefToEnergy(events.copy())[:50])

    hexagons = mt.HexagonData()
    missing = hexagons.MissingMonths(mt.kRegular, UTC_START - 2678400,
                                     UTC_END + 2678400)
    assert all(len(m) == 7 and m[4] == "-" for m in missing)
    show("missing_months", [len(missing)])
    show("exposure", [hexagons.Exposure(mt.kRegular, UTC_START, UTC_END),
                      hexagons.NHexagons(mt.kRegular, UTC_START + 3600)])

    cic = mt.CICMaker(mt.kRegular)
    cic.NCut = 100
    cic.Run(events.copy(), 10.)
    show("cic", [cic.S38, cic.A, cic.B, cic.C, cic.ErrA, cic.ErrB])
    show("cic_points", cic.CIC)
    show_fit("cic_fit", cic.FitOutcome)

    eff = mt.Efficiency(mt.kRegular)
    eff.Run(events)
    show("efficiency", eff.MeanPar)
    show_fit("efficiency_fit", eff.FitMeanOutcome)

    spectrum = mt.EnergySpectrum(mt.kRegular)
    spectrum.BuildRawSpectrum(events, UTC_START, UTC_END)
    spectrum.Unfold()
    spectrum.Save()
    mt.seed(5)
    spectrum.PseudoExperiments(2, UTC_START, UTC_END)
    spectrum.FinalEstimate()
    show("spectrum_raw_param", spectrum.SavedRawParam[:6])
    show("spectrum_param", spectrum.SavedParam[:6])
    show("spectrum_flux", spectrum.Spectrum[0])
    show("spectrum_err", spectrum.ErrSpectrum[0])
    show_fit("spectrum_raw_fit", spectrum.SavedRawFitOutcome)
    show_fit("spectrum_unfold_fit", spectrum.SavedUnfoldFitOutcome)

    sys.stdout.flush()  # the fit silences standard output for a while
    fitter = mt.WeatherCoeffFitter(mt.kRegular, UTC_START, UTC_END, 1.5,
                                   events, 5, 1000., True)
    fitter.Run()
    show("weather_fit", fitter.AlphaP[mt.kRegular])
    show_fit("weather_fit_bin0", fitter.FitOutcome[mt.kRegular][0])

    rate = mt.EventRate(mt.kRegular, UTC_START, UTC_END, 1.5, events, 1000.)
    rate.Compute()
    rate.Fit(events)
    show("rate", rate.Param[:2])
    show_fit("rate_fit", rate.RateFitOutcome)


if __name__ == "__main__":
    main(*sys.argv[1:4])
