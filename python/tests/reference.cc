// The C++ side of the Python module's comparisons: runs the reader and one
// operation of each tool on a data tree, in a fixed order, and prints every
// result as "key value value ..." lines with 17 significant digits. The
// pytest suite runs the same sequence through the module and compares.
//
// Usage: morvex-python-reference DATA-TREE SCRATCH-FOLDER OUTPUT-FOLDER
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "GMFTools.h"
#include "HexagonTools.h"
#include "IoMorvex.h"
#include "WeatherTools.h"

namespace {

void Print(const char* key, const std::vector<double>& values) {
  printf("%s", key);
  for (double v : values) printf(" %.17g", v);
  printf("\n");
}

std::vector<double> Range(const double* v, int first, int last) {
  return std::vector<double>(v + first, v + last + 1);
}

std::vector<double> Contents(const TH1F* h) {
  std::vector<double> c;
  for (int b = 1; b <= h->GetNbinsX(); ++b) c.push_back(h->GetBinContent(b));
  return c;
}

// Status, error flag, objective, EDM, degrees of freedom, covariance
// status, whether the objective is -ln L, data points, variable parameters
// and the covariance matrix of a fit.
void PrintFit(const char* key, const FitOutcome& f) {
  std::vector<double> v = {static_cast<double>(f._Status),
                           static_cast<double>(f._ErrorFlag),
                           f._FMin,
                           f._EDM,
                           static_cast<double>(f._NDF),
                           static_cast<double>(f._CovStatus),
                           f._LogLikelihood ? 1. : 0.,
                           static_cast<double>(f._NPoints),
                           static_cast<double>(f._NFree)};
  for (int i = 0; i < f._NFree; ++i)
    for (int j = 0; j < f._NFree; ++j) v.push_back(f.Cov(i, j));
  Print(key, v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DATA-TREE SCRATCH OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string data = std::string(argv[1]) + "/";
  gEventListDir = data + "eventlists/";
  gWeatherDir = data + "weather/";
  gBadPeriodDir = data + "badperiods/";
  gHexagonDir = data + "hexagons/";
  gHexagonT3CorDir = data + "hexagons_infill/";
  gScratchDir = std::string(argv[2]) + "/";
  gOutputDir = std::string(argv[3]) + "/";
  // The window of the simulated tree (tests/python: the same constants).
  const unsigned start = 1167609600u, end = 1199145600u;
  IoMorvex::Array = kRegular;
  IoMorvex::UTCStart = start;
  IoMorvex::UTCEnd = end;
  CICData::UseC = true;

  IoMorvex reader("events_regular", 0.);
  const std::vector<MorvexEvent>& events = reader._Events;
  printf("events %zu\n", events.size());
  std::vector<double> counts = {static_cast<double>(reader._NLines)};
  for (long long n : reader._NSkipped) counts.push_back(static_cast<double>(n));
  Print("read_counts", counts);
  // Every member the reader sets (_CosTheta2 and _SortKey are left to the
  // tools that use them).
  for (const MorvexEvent& e : events)
    Print("event",
          {static_cast<double>(e._Id), e._Theta, e._Phi, e._Aux13, e._Aux14,
           e._Aux38, e._Energy, e._S1000, e._S1000W, e._S1000G, e._S1000WG,
           e._ErrEnergy, e._ErrS1000, static_cast<double>(e._Aux39),
           static_cast<double>(e._UTC), static_cast<double>(e._IsT5),
           static_cast<double>(e._Array)});

  GMFCorrector gmf;
  Print("gmf",
        {gmf.CorrectSRef(40., 10., 100.), gmf.CorrectSRef(10., 250., 30.)});

  WeatherCorrector weather;
  Print("weather",
        {static_cast<double>(weather._NRecords), weather._P0, weather._Rho0,
         weather.Pressure(start + 86400, 10),
         weather.CorrectSRef(30., 50., start + 86400, kRegular, 10)});
  Print("weather_coverage", {static_cast<double>(weather.FirstUTC()),
                             static_cast<double>(weather.LastUTC()),
                             static_cast<double>(weather.Gaps(3600.).size())});

  CICData curve(kInfill);
  Print("cic_data",
        {curve._A, curve._B, curve._C,
         CICValue(kInfill, 20., curve._A, curve._B, curve._C, 0.6)});

  std::vector<MorvexEvent> tagged = events;
  EnergyTagger tagger(kRegular, true, true, false);
  tagger.SRefToEnergy(tagged);
  std::vector<double> energies;
  for (size_t i = 0; i < tagged.size() && i < 50; ++i)
    energies.push_back(tagged[i]._Energy);
  Print("tagger", energies);

  HexagonData hexagons;
  // A window one month wider on each side than the tree's archives.
  Print("missing_months",
        {static_cast<double>(
            hexagons.MissingMonths(kRegular, start - 2678400u, end + 2678400u)
                .size())});
  Print("exposure", {hexagons.Exposure(kRegular, start, end),
                     hexagons.NHexagons(kRegular, start + 3600)});

  std::vector<MorvexEvent> sorted = events;
  CICMaker cic(kRegular, false, false);
  cic._NCut = 100;  // enough bins on the small tree for the four parameters
  cic.Run(sorted, 10.);
  Print("cic", {cic._S38, cic._A, cic._B, cic._C, cic._ErrA, cic._ErrB});
  Print("cic_points", CICMaker::_CIC);
  PrintFit("cic_fit", cic._Fit);

  Efficiency eff(kRegular);
  eff.Run(events, -1);
  Print("efficiency", Range(eff._MeanPar, 0, 2));
  PrintFit("efficiency_fit", eff._FitMean);

  std::vector<MorvexEvent> copy = events;
  EnergySpectrum spectrum(kRegular);
  spectrum.BuildRawSpectrum(copy, start, end, false);
  spectrum.Unfold(false);
  spectrum.Save();
  srand(5);
  const int n = 2;
  for (int i = 0; i < n; ++i) {
    std::vector<MorvexEvent> sample = spectrum.GenerateSample();
    spectrum.Reset();
    spectrum.BuildRawSpectrum(sample, start, end, true);
    spectrum.Unfold(true);
    spectrum.Add(n);
  }
  spectrum.FinalEstimate();
  Print("spectrum_raw_param", Range(spectrum._SavedRawParam, 0, 5));
  Print("spectrum_param", Range(spectrum._SavedParam, 0, 5));
  Print("spectrum_flux", Contents(spectrum._Spectrum));
  Print("spectrum_err", Contents(spectrum._ErrSpectrum));
  PrintFit("spectrum_raw_fit", spectrum._SavedRawFit);
  PrintFit("spectrum_unfold_fit", spectrum._SavedUnfoldFit);

  WeatherCoeffFitter fitter(kRegular, start, end, 1.5, events, 5, 1000., true);
  fflush(stdout);  // the fit silences standard output for a while
  fitter.Run();
  Print("weather_fit", Range(fitter._AlphaP[kRegular], 0, 4));
  PrintFit("weather_fit_bin0", fitter._Fit[kRegular][0]);

  EventRate rate(kRegular, start, end, 1.5, events, 1000., true);
  rate.Compute();
  std::vector<MorvexEvent> rateEvents = events;
  rate.Fit(rateEvents, 0);
  Print("rate", Range(rate._Param, 0, 1));
  PrintFit("rate_fit", rate._RateFit);
  return 0;
}
