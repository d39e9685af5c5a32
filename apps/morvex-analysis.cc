// morvex-analysis: the analysis a physicist writes first. Reads one event
// list, builds the attenuation curve, extracts the trigger efficiency,
// builds and unfolds the energy spectrum with pseudo-experiments, fits the
// weather coefficients and studies the daily rate, writing every output file
// of the library. When the data folder holds a truth file (as written by
// morvex-simulate) the recovered values are printed against the injected
// ones, with their pulls.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "FileTools.h"
#include "IoMorvex.h"
#include "WeatherTools.h"

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The private scratch folder, removed at exit also when the library ends the
// process on a fatal condition.
std::string gPrivateScratch;
void RemovePrivateScratch() {
  if (!gPrivateScratch.empty()) morvex::RemoveTree(gPrivateScratch);
}

std::map<std::string, double> ReadTruth(const std::string& path) {
  std::map<std::string, double> truth;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    key.erase(key.find_last_not_of(' ') + 1);
    truth[key] = std::atof(line.c_str() + eq + 1);
  }
  return truth;
}

// One row of the summary: a recovered value, its uncertainty and, when the
// truth is known, the injected value and the pull.
struct Row {
  std::string name;
  double value, error;
  bool hasTruth;
  double truth;
  bool pull = true;  // false when the injected value is only a guide
};

void PrintSummary(FILE* out, const std::vector<Row>& rows) {
  fprintf(out, "%-34s %14s %12s %14s %8s\n", "quantity", "recovered",
          "uncertainty", "injected", "pull");
  fprintf(out, "%s\n", std::string(86, '-').c_str());
  for (const Row& r : rows) {
    if (r.hasTruth) {
      char pull[16] = "-";
      if (r.error > 0 && r.pull)
        snprintf(pull, sizeof pull, "%.2f", (r.value - r.truth) / r.error);
      fprintf(out, "%-34s %14.5g %12.3g %14.5g %8s\n", r.name.c_str(), r.value,
              r.error, r.truth, pull);
    } else {
      fprintf(out, "%-34s %14.5g %12.3g %14s %8s\n", r.name.c_str(), r.value,
              r.error, "-", "-");
    }
  }
}

// Everything the command line sets.
struct Options {
  std::string dataDir, outputDir = "morvex-output", scratchDir;
  std::string arrayName = "regular", listName;
  ENUMARRAY array = kRegular;
  int t5 = IoMorvex::T5;
  uint32_t utcStart = 0, utcEnd = 0;
  double thetaCut = 0.;
  bool weatherCorr = false, gmfCorr = false, energyDep = false, useC = false;
  int quality = IoMorvex::QualityWeatherData;
  double cicMinSize = 0.;
  std::vector<std::string> steps = {"cic", "efficiency", "spectrum", "weather",
                                    "rate"};
  int pseudo = 10;
  int runId = 1;
  unsigned seed = 1;
  double weatherEMin = 0., weatherEMax = 1000., rateEMin = 0., rateEMax = 1000.;

  bool Wanted(const char* step) const {
    for (const auto& s : steps)
      if (s == step) return true;
    return false;
  }
};

// Parses the command line. Returns -1 to go on, else the exit status.
int ParseOptions(int argc, char** argv, Options& o) {
  CLI::App app{
      "Runs the MorvexTools analysis chain on one event list and writes every "
      "output file."};
  app.add_option("-d,--data", o.dataDir,
                 "data folder: eventlists/, weather/, badperiods/, hexagons/, "
                 "hexagons_infill/ (and truth.txt)")
      ->required();
  app.add_option("-o,--output", o.outputDir,
                 "output folder (created if missing)")
      ->capture_default_str();
  app.add_option("--scratch", o.scratchDir,
                 "scratch folder (default: a private temporary folder, removed "
                 "at the end)");
  app.add_option("-a,--array", o.arrayName, "array: regular or infill")
      ->capture_default_str()
      ->check(CLI::IsMember({"regular", "infill"}));
  app.add_option("-l,--list", o.listName,
                 "event-list name (default: events_<array>)");
  app.add_option("--t5", o.t5, "T5 condition")
      ->capture_default_str()
      ->check(CLI::IsMember({0, 4, 5, 6}));
  app.add_option("--utc-start", o.utcStart,
                 "first UTC second (default: from truth.txt or the reader's)");
  app.add_option("--utc-end", o.utcEnd,
                 "last UTC second (default: from truth.txt or the reader's)");
  app.add_option("--theta-cut", o.thetaCut,
                 "zenith cut in degrees (0: the array's maximum)")
      ->capture_default_str();
  app.add_option("--quality", o.quality,
                 "highest accepted weather quality code")
      ->capture_default_str();
  app.add_flag("--weather-corrections", o.weatherCorr,
               "energy from the weather-corrected size");
  app.add_flag("--gmf-corrections", o.gmfCorr,
               "energy from the geomagnetic-corrected size");
  app.add_flag("--energy-dependence", o.energyDep,
               "energy-dependent attenuation curve");
  app.add_flag("--use-c", o.useC,
               "fit the cubic term of the attenuation curve");
  app.add_option("--cic-min-size", o.cicMinSize,
                 "minimum shower size for the attenuation curve, VEM "
                 "(default: 12 regular, 30 infill)");
  app.add_option("--steps", o.steps,
                 "steps to run: cic, efficiency, spectrum, weather, rate")
      ->delimiter(',')
      ->check(
          CLI::IsMember({"cic", "efficiency", "spectrum", "weather", "rate"}))
      ->capture_default_str();
  app.add_option("-n,--pseudo", o.pseudo,
                 "number of pseudo-experiments of the spectrum")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("--weather-emin", o.weatherEMin,
                 "lowest energy of the weather fit, EeV (default: 1.5 regular, "
                 "0.15 infill)");
  app.add_option("--weather-emax", o.weatherEMax,
                 "highest energy of the weather fit, EeV")
      ->capture_default_str();
  app.add_option(
      "--rate-emin", o.rateEMin,
      "lowest energy of the rate study, EeV (default: as the weather fit)");
  app.add_option("--rate-emax", o.rateEMax,
                 "highest energy of the rate study, EeV")
      ->capture_default_str();
  app.add_option("-r,--run-id", o.runId, "run identifier of the output files")
      ->capture_default_str();
  app.add_option("-s,--seed", o.seed, "seed of the random generator")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  o.array = o.arrayName == "infill" ? kInfill : kRegular;
  if (o.listName.empty()) o.listName = "events_" + o.arrayName;
  if (o.cicMinSize <= 0) o.cicMinSize = o.array == kRegular ? 12. : 30.;
  if (o.weatherEMin <= 0) o.weatherEMin = o.array == kRegular ? 1.5 : 0.15;
  if (o.rateEMin <= 0) o.rateEMin = o.weatherEMin;
  return -1;
}

// Checks every folder and the time window before any work, takes the window
// from the truth file when the command line leaves it open, and makes the
// private scratch folder. Returns -1 to go on, else the exit status.
int PrepareFolders(Options& o, const std::map<std::string, double>& truth) {
  o.dataDir = WithSlash(o.dataDir);
  if (!IsDirectory(o.dataDir)) {
    fprintf(stderr, "morvex-analysis: data folder %s not found\n",
            o.dataDir.c_str());
    return 2;
  }
  for (const char* sub :
       {"eventlists", "weather", "badperiods", "hexagons", "hexagons_infill"}) {
    if (!IsDirectory(o.dataDir + sub)) {
      fprintf(stderr, "morvex-analysis: data folder %s has no %s/ folder\n",
              o.dataDir.c_str(), sub);
      return 2;
    }
  }
  o.outputDir = WithSlash(o.outputDir);
  if (!IsDirectory(o.outputDir) && mkdir(o.outputDir.c_str(), 0755) != 0) {
    fprintf(stderr, "morvex-analysis: cannot create output folder %s: %s\n",
            o.outputDir.c_str(), strerror(errno));
    return 2;
  }
  auto fromTruth = [&](const char* key, uint32_t fallback) {
    const auto it = truth.find(key);
    return it != truth.end() ? static_cast<uint32_t>(it->second) : fallback;
  };
  if (o.utcStart == 0) o.utcStart = fromTruth("utc_start", IoMorvex::UTCStart);
  if (o.utcEnd == 0) o.utcEnd = fromTruth("utc_end", IoMorvex::UTCEnd);
  if (o.utcEnd <= o.utcStart) {
    fprintf(stderr,
            "morvex-analysis: the UTC window must end after it starts\n");
    return 2;
  }
  if (o.scratchDir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/morvex-scratch-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      fprintf(stderr, "morvex-analysis: cannot create a scratch folder: %s\n",
              strerror(errno));
      return 2;
    }
    gPrivateScratch = WithSlash(buf.data());
    atexit(RemovePrivateScratch);
    o.scratchDir = buf.data();
  } else if (!IsDirectory(o.scratchDir)) {
    fprintf(stderr, "morvex-analysis: scratch folder %s not found\n",
            o.scratchDir.c_str());
    return 2;
  }
  o.scratchDir = WithSlash(o.scratchDir);
  return -1;
}

// The directory and class-level settings of the library.
void ApplySettings(const Options& o) {
  gEventListDir = o.dataDir + "eventlists/";
  gWeatherDir = o.dataDir + "weather/";
  gBadPeriodDir = o.dataDir + "badperiods/";
  gHexagonDir = o.dataDir + "hexagons/";
  gHexagonT3CorDir = o.dataDir + "hexagons_infill/";
  gScratchDir = o.scratchDir;
  gOutputDir = o.outputDir;
  IoMorvex::Array = o.array;
  IoMorvex::T5 = o.t5;
  IoMorvex::UTCStart = o.utcStart;
  IoMorvex::UTCEnd = o.utcEnd;
  IoMorvex::QualityWeatherData = o.quality;
  IoMorvex::UseWeatherCorrections = o.weatherCorr;
  IoMorvex::UseGMFCorrections = o.gmfCorr;
  IoMorvex::UseCICEnergyDependence = o.energyDep;
  CICData::UseC = o.useC;
}

// The rows of the summary, with the injected values of the array when the
// data folder has a truth file.
class Summary {
 public:
  Summary(const std::map<std::string, double>& truth,
          const std::string& arrayName)
      : fTruth(truth), fPrefix(arrayName + ".") {}

  // Injected value of `key` (without the array prefix), if any.
  bool Truth(const std::string& key, double& value) const {
    const auto it = fTruth.find(fPrefix + key);
    if (it == fTruth.end()) return false;
    value = it->second;
    return true;
  }
  // A row compared with the injected value of `key` ("" for none).
  Row& Add(const std::string& name, double value, double error,
           const std::string& key) {
    double t = 0.;
    const bool has = !key.empty() && Truth(key, t);
    fRows.push_back({name, value, error, has, t});
    return fRows.back();
  }
  void Add(const Row& row) { fRows.push_back(row); }
  const std::vector<Row>& Rows() const { return fRows; }

 private:
  const std::map<std::string, double>& fTruth;
  std::string fPrefix;
  std::vector<Row> fRows;
};

void RunAttenuationCurve(const Options& o, std::vector<MorvexEvent>& events,
                         Summary& sum) {
  CICMaker cic(o.array, o.weatherCorr, o.gmfCorr);
  cic.Run(events, o.cicMinSize);
  cic.Dump(o.runId);
  sum.Add("attenuation curve S38 [VEM]", cic._S38, cic._ErrS38, "");
  sum.Add("attenuation curve a", cic._A, cic._ErrA, "cic.a");
  sum.Add("attenuation curve b", cic._B, cic._ErrB, "cic.b");
  if (o.useC) sum.Add("attenuation curve c", cic._C, cic._ErrC, "cic.c");
}

void RunEfficiency(const Options& o, std::vector<MorvexEvent>& events,
                   Summary& sum) {
  Efficiency eff(o.array);
  eff.Run(events, o.runId);
  eff.Dump(o.runId);
  // The injected trigger curve acts on the true energy, the extraction sees
  // reconstructed energies: the injected values are a guide, not a target,
  // so no pull is shown.
  for (int j = 0; j < 3; ++j) {
    const std::string k = std::to_string(j);
    sum.Add("mean efficiency p" + k, eff._MeanPar[j], eff._ErrMeanPar[j],
            "efficiency.p" + k)
        .pull = false;
  }
}

// Spectrum rows: the exposure, the raw-fit parameters, the index above the
// break, and the unfolded flux against the injected one at a few bin
// centres (the unfolded parameters are less telling: several shapes of the
// suppression describe the same curve).
void SummariseSpectrum(const Options& o, EnergySpectrum& spectrum,
                       Summary& sum) {
  static const char* kRegularNames[6] = {
      "J0 at the break",           "gamma2 (above the break)",
      "delta gamma (suppression)", "E_s [EeV]",
      "E_a (break) [EeV]",         "gamma1 (below the break)"};
  static const char* kInfillNames[2] = {"J0 at 4.82 EeV", "gamma1"};
  const int npar = o.array == kRegular ? 6 : 2;
  sum.Add("exposure [km^2 sr yr]", spectrum._Exposure, 0., "exposure");
  for (int j = 0; j < npar; ++j) {
    const std::string name =
        std::string("raw spectrum ") +
        (o.array == kRegular ? kRegularNames[j] : kInfillNames[j]);
    sum.Add(name, spectrum._SavedRawParam[j], spectrum._SavedErrRawParam[j],
            "spectrum.p" + std::to_string(j));
  }
  if (o.array == kRegular) {
    // The model is symmetric under (gamma2, dgamma) -> (gamma2 + dgamma,
    // -dgamma); a fit that ends with dgamma < 0 describes the same curve with
    // a spectral index of gamma2 + dgamma between break and suppression (its
    // uncertainty then needs the covariance, not kept).
    const double g2 = spectrum._SavedRawParam[1],
                 dg = spectrum._SavedRawParam[2];
    const bool mirrored = dg < 0;
    sum.Add("raw spectrum index above the break", mirrored ? g2 + dg : g2,
            mirrored ? 0. : spectrum._SavedErrRawParam[1], "spectrum.p1");
  }
  double injected[6] = {0, 0, 0, 0, 0, 0};
  bool haveTruth = true;
  for (int j = 0; j < npar; ++j)
    haveTruth &= sum.Truth("spectrum.p" + std::to_string(j), injected[j]);
  for (int bin : {2, 6, 11, 16}) {
    const double ec = spectrum._BinCenters[bin];
    char name[64];
    snprintf(name, sizeof name, "unfolded flux at %.3g EeV", ec);
    sum.Add({name, spectrum._Spectrum->GetBinContent(bin),
             spectrum._ErrSpectrum->GetBinContent(bin), haveTruth,
             haveTruth ? spectrum.FcnSpectrum(ec, injected) : 0.});
  }
}

// The documented sequence: build and unfold the data, save, pseudo-
// experiments, final estimate, dump.
void RunSpectrum(const Options& o, std::vector<MorvexEvent>& events,
                 Summary& sum) {
  EnergySpectrum spectrum(o.array);
  spectrum.BuildRawSpectrum(events, o.utcStart, o.utcEnd, false);
  spectrum.Unfold(false);
  spectrum.Save();
  for (int i = 0; i < o.pseudo; ++i) {
    std::vector<MorvexEvent> sample = spectrum.GenerateSample();
    spectrum.Reset();
    spectrum.BuildRawSpectrum(sample, o.utcStart, o.utcEnd, true);
    spectrum.Unfold(true);
    spectrum.Add(o.pseudo);
  }
  spectrum.FinalEstimate();
  spectrum.Dump(o.runId);
  SummariseSpectrum(o, spectrum, sum);
}

void RunWeatherFit(const Options& o, const std::vector<MorvexEvent>& events,
                   Summary& sum) {
  WeatherCoeffFitter fitter(o.array, o.utcStart, o.utcEnd, o.weatherEMin,
                            events, 5, o.weatherEMax, true);
  fitter.Run();
  fitter.Dump(o.runId);
  const ENUMARRAY a = o.array;
  for (unsigned k = 0; k < fitter._NBins; ++k) {
    // A bin beyond the array's zenith range holds no event: nothing was
    // fitted there.
    unsigned long long counted = 0;
    for (unsigned n : fitter._Counts[k]) counted += n;
    if (counted == 0) continue;
    const std::string b = std::to_string(k);
    sum.Add("alpha_P[" + b + "] [1/hPa]", fitter._AlphaP[a][k],
            fitter._ErrAlphaP[a][k], "weather.alpha_p" + b);
    sum.Add("alpha_rho[" + b + "] [m^3/kg]", fitter._AlphaRho[a][k],
            fitter._ErrAlphaRho[a][k], "weather.alpha_rho" + b);
    sum.Add("beta_rho[" + b + "] [m^3/kg]", fitter._BetaRho[a][k],
            fitter._ErrBetaRho[a][k], "weather.beta_rho" + b);
  }
}

void RunRateStudy(const Options& o, std::vector<MorvexEvent>& events,
                  Summary& sum) {
  EventRate rate(o.array, o.utcStart, o.utcEnd, o.rateEMin, events, o.rateEMax,
                 true);
  rate.Compute();
  rate.Fit(events, 0);
  rate.Dump(o.runId);
  sum.Add("daily rate norm", rate._Param[0], rate._ErrParam[0], "");
  sum.Add("daily rate weather amplitude", rate._Param[1], rate._ErrParam[1],
          "");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = ParseOptions(argc, argv, o); rc >= 0) return rc;
  o.dataDir = WithSlash(o.dataDir);
  const std::map<std::string, double> truth =
      ReadTruth(o.dataDir + "truth.txt");
  if (const int rc = PrepareFolders(o, truth); rc >= 0) return rc;
  srand(o.seed);
  ApplySettings(o);

  Summary sum(truth, o.arrayName);
  IoMorvex reader(o.listName, o.thetaCut);
  std::vector<MorvexEvent>& events = reader._Events;
  sum.Add("selected events", reader._NEvents, 0., "");
  if (o.Wanted("cic")) RunAttenuationCurve(o, events, sum);
  if (o.Wanted("efficiency")) RunEfficiency(o, events, sum);
  if (o.Wanted("spectrum")) RunSpectrum(o, events, sum);
  if (o.Wanted("weather")) RunWeatherFit(o, events, sum);
  if (o.Wanted("rate")) RunRateStudy(o, events, sum);

  RemovePrivateScratch();
  gPrivateScratch.clear();
  printf("\n");
  PrintSummary(stdout, sum.Rows());
  const std::string summaryPath =
      o.outputDir + "summary_run" + std::to_string(o.runId) + ".txt";
  if (FILE* f = fopen(summaryPath.c_str(), "w")) {
    PrintSummary(f, sum.Rows());
    fclose(f);
  }
  printf("\noutput files in %s (summary in %s)\n", o.outputDir.c_str(),
         summaryPath.c_str());
  return 0;
}
