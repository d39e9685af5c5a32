// morvex-analysis: the analysis a physicist writes first. Reads one event
// list, builds the attenuation curve, extracts the trigger efficiency,
// builds and unfolds the energy spectrum with pseudo-experiments, fits the
// weather coefficients and studies the daily rate, writing every output file
// of the library. When the data folder holds a truth file (as written by
// morvex-simulate) the recovered values are printed against the injected
// ones, with their pulls.
#include <dirent.h>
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

// Removes a folder made by this program, with the files left in it.
void RemoveScratch(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((dir + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// The private scratch folder, removed at exit also when the library ends the
// process on a fatal condition.
std::string gPrivateScratch;
void RemovePrivateScratch() {
  if (!gPrivateScratch.empty()) RemoveScratch(gPrivateScratch);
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
  fprintf(out, "%-34s %14s %12s %14s %8s\n", "quantity", "recovered", "uncertainty",
          "injected", "pull");
  fprintf(out, "%s\n", std::string(86, '-').c_str());
  for (const Row& r : rows) {
    if (r.hasTruth) {
      char pull[16] = "-";
      if (r.error > 0 && r.pull) snprintf(pull, sizeof pull, "%.2f", (r.value - r.truth) / r.error);
      fprintf(out, "%-34s %14.5g %12.3g %14.5g %8s\n", r.name.c_str(), r.value, r.error,
              r.truth, pull);
    } else {
      fprintf(out, "%-34s %14.5g %12.3g %14s %8s\n", r.name.c_str(), r.value, r.error, "-",
              "-");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs the MorvexTools analysis chain on one event list and writes every "
      "output file."};
  std::string dataDir, outputDir = "morvex-output", scratchDir, arrayName = "regular";
  std::string listName;
  int t5 = IoMorvex::T5;
  uint32_t utcStart = 0, utcEnd = 0;
  double thetaCut = 0.;
  bool weatherCorr = false, gmfCorr = false, energyDep = false, useC = false;
  int quality = IoMorvex::QualityWeatherData;
  double cicMinSize = 0.;
  std::vector<std::string> steps = {"cic", "efficiency", "spectrum", "weather", "rate"};
  int pseudo = 10;
  int runId = 1;
  unsigned seed = 1;
  double weatherEMin = 0., weatherEMax = 1000., rateEMin = 0., rateEMax = 1000.;

  app.add_option("-d,--data", dataDir,
                 "data folder: eventlists/, weather/, badperiods/, hexagons/, "
                 "hexagons_infill/ (and truth.txt)")
      ->required();
  app.add_option("-o,--output", outputDir, "output folder (created if missing)")
      ->capture_default_str();
  app.add_option("--scratch", scratchDir,
                 "scratch folder (default: a private temporary folder, removed at the end)");
  app.add_option("-a,--array", arrayName, "array: regular or infill")
      ->capture_default_str()
      ->check(CLI::IsMember({"regular", "infill"}));
  app.add_option("-l,--list", listName, "event-list name (default: events_<array>)");
  app.add_option("--t5", t5, "T5 condition")->capture_default_str()->check(CLI::IsMember({0, 4, 5, 6}));
  app.add_option("--utc-start", utcStart, "first UTC second (default: from truth.txt or the reader's)");
  app.add_option("--utc-end", utcEnd, "last UTC second (default: from truth.txt or the reader's)");
  app.add_option("--theta-cut", thetaCut, "zenith cut in degrees (0: the array's maximum)")
      ->capture_default_str();
  app.add_option("--quality", quality, "highest accepted weather quality code")->capture_default_str();
  app.add_flag("--weather-corrections", weatherCorr, "energy from the weather-corrected size");
  app.add_flag("--gmf-corrections", gmfCorr, "energy from the geomagnetic-corrected size");
  app.add_flag("--energy-dependence", energyDep, "energy-dependent attenuation curve");
  app.add_flag("--use-c", useC, "fit the cubic term of the attenuation curve");
  app.add_option("--cic-min-size", cicMinSize,
                 "minimum shower size for the attenuation curve, VEM (default: 12 regular, 30 infill)");
  app.add_option("--steps", steps, "steps to run: cic, efficiency, spectrum, weather, rate")
      ->delimiter(',')
      ->check(CLI::IsMember({"cic", "efficiency", "spectrum", "weather", "rate"}))
      ->capture_default_str();
  app.add_option("-n,--pseudo", pseudo, "number of pseudo-experiments of the spectrum")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("--weather-emin", weatherEMin,
                 "lowest energy of the weather fit, EeV (default: 1.5 regular, 0.15 infill)");
  app.add_option("--weather-emax", weatherEMax, "highest energy of the weather fit, EeV")
      ->capture_default_str();
  app.add_option("--rate-emin", rateEMin,
                 "lowest energy of the rate study, EeV (default: as the weather fit)");
  app.add_option("--rate-emax", rateEMax, "highest energy of the rate study, EeV")
      ->capture_default_str();
  app.add_option("-r,--run-id", runId, "run identifier of the output files")->capture_default_str();
  app.add_option("-s,--seed", seed, "seed of the random generator")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  // Check every folder before any work.
  dataDir = WithSlash(dataDir);
  if (!IsDirectory(dataDir)) {
    fprintf(stderr, "morvex-analysis: data folder %s not found\n", dataDir.c_str());
    return 2;
  }
  for (const char* sub : {"eventlists", "weather", "badperiods", "hexagons", "hexagons_infill"}) {
    if (!IsDirectory(dataDir + sub)) {
      fprintf(stderr, "morvex-analysis: data folder %s has no %s/ folder\n", dataDir.c_str(), sub);
      return 2;
    }
  }
  outputDir = WithSlash(outputDir);
  if (!IsDirectory(outputDir) && mkdir(outputDir.c_str(), 0755) != 0) {
    fprintf(stderr, "morvex-analysis: cannot create output folder %s: %s\n", outputDir.c_str(),
            strerror(errno));
    return 2;
  }

  const ENUMARRAY array = arrayName == "infill" ? kInfill : kRegular;
  if (listName.empty()) listName = "events_" + arrayName;
  const std::map<std::string, double> truth = ReadTruth(dataDir + "truth.txt");
  auto truthOf = [&](const std::string& key, bool& found) {
    const auto it = truth.find(arrayName + "." + key);
    found = it != truth.end();
    return found ? it->second : 0.;
  };
  if (utcStart == 0) {
    const auto it = truth.find("utc_start");
    utcStart = it != truth.end() ? static_cast<uint32_t>(it->second) : IoMorvex::UTCStart;
  }
  if (utcEnd == 0) {
    const auto it = truth.find("utc_end");
    utcEnd = it != truth.end() ? static_cast<uint32_t>(it->second) : IoMorvex::UTCEnd;
  }
  if (utcEnd <= utcStart) {
    fprintf(stderr, "morvex-analysis: the UTC window must end after it starts\n");
    return 2;
  }
  bool ownScratch = false;
  if (scratchDir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvex-scratch-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      fprintf(stderr, "morvex-analysis: cannot create a scratch folder: %s\n", strerror(errno));
      return 2;
    }
    scratchDir = buf.data();
    ownScratch = true;
    gPrivateScratch = WithSlash(scratchDir);
    atexit(RemovePrivateScratch);
  } else if (!IsDirectory(scratchDir)) {
    fprintf(stderr, "morvex-analysis: scratch folder %s not found\n", scratchDir.c_str());
    return 2;
  }
  scratchDir = WithSlash(scratchDir);
  if (cicMinSize <= 0) cicMinSize = array == kRegular ? 12. : 30.;
  if (weatherEMin <= 0) weatherEMin = array == kRegular ? 1.5 : 0.15;
  if (rateEMin <= 0) rateEMin = weatherEMin;
  auto wanted = [&](const char* step) {
    for (const auto& s : steps)
      if (s == step) return true;
    return false;
  };
  srand(seed);

  // Settings of the library.
  gEventListDir = dataDir + "eventlists/";
  gWeatherDir = dataDir + "weather/";
  gBadPeriodDir = dataDir + "badperiods/";
  gHexagonDir = dataDir + "hexagons/";
  gHexagonT3CorDir = dataDir + "hexagons_infill/";
  gScratchDir = scratchDir;
  gOutputDir = outputDir;
  IoMorvex::Array = array;
  IoMorvex::T5 = t5;
  IoMorvex::UTCStart = utcStart;
  IoMorvex::UTCEnd = utcEnd;
  IoMorvex::QualityWeatherData = quality;
  IoMorvex::UseWeatherCorrections = weatherCorr;
  IoMorvex::UseGMFCorrections = gmfCorr;
  IoMorvex::UseCICEnergyDependence = energyDep;
  CICData::UseC = useC;

  std::vector<Row> rows;
  bool found = false;
  auto add = [&](const std::string& name, double value, double error, const std::string& key) {
    const double t = key.empty() ? 0. : truthOf(key, found);
    rows.push_back({name, value, error, !key.empty() && found, t});
  };

  IoMorvex reader(listName, thetaCut);
  std::vector<MorvexEvent>& events = reader._Events;
  rows.push_back({"selected events", static_cast<double>(reader._NEvents), 0., false, 0.});

  if (wanted("cic")) {
    CICMaker cic(array, weatherCorr, gmfCorr);
    cic.Run(events, cicMinSize);
    cic.Dump(runId);
    add("attenuation curve S38 [VEM]", cic._S38, cic._ErrS38, "");
    add("attenuation curve a", cic._A, cic._ErrA, "cic.a");
    add("attenuation curve b", cic._B, cic._ErrB, "cic.b");
    if (useC) add("attenuation curve c", cic._C, cic._ErrC, "cic.c");
  }

  if (wanted("efficiency")) {
    Efficiency eff(array);
    eff.Run(events, runId);
    eff.Dump(runId);
    // The injected trigger curve acts on the true energy, the extraction
    // sees reconstructed energies: the injected values are a guide, not a
    // target, so no pull is shown.
    for (int j = 0; j < 3; ++j) {
      add("mean efficiency p" + std::to_string(j), eff._MeanPar[j], eff._ErrMeanPar[j],
          "efficiency.p" + std::to_string(j));
      rows.back().pull = false;
    }
  }

  if (wanted("spectrum")) {
    EnergySpectrum spectrum(array);
    spectrum.BuildRawSpectrum(events, utcStart, utcEnd, false);
    spectrum.Unfold(false);
    spectrum.Save();
    for (int i = 0; i < pseudo; ++i) {
      std::vector<MorvexEvent> sample = spectrum.GenerateSample();
      spectrum.Reset();
      spectrum.BuildRawSpectrum(sample, utcStart, utcEnd, true);
      spectrum.Unfold(true);
      spectrum.Add(pseudo);
    }
    spectrum.FinalEstimate();
    spectrum.Dump(runId);
    static const char* kRegularNames[6] = {"J0 at the break", "gamma2 (above the break)",
                                           "delta gamma (suppression)", "E_s [EeV]",
                                           "E_a (break) [EeV]", "gamma1 (below the break)"};
    static const char* kInfillNames[2] = {"J0 at 4.82 EeV", "gamma1"};
    const int npar = array == kRegular ? 6 : 2;
    add("exposure [km^2 sr yr]", spectrum._Exposure, 0., "exposure");
    for (int j = 0; j < npar; ++j) {
      const std::string name = std::string("raw spectrum ") +
                               (array == kRegular ? kRegularNames[j] : kInfillNames[j]);
      add(name, spectrum._SavedRawParam[j], spectrum._SavedErrRawParam[j],
          "spectrum.p" + std::to_string(j));
    }
    if (array == kRegular) {
      // The model is symmetric under (gamma2, dgamma) -> (gamma2 + dgamma,
      // -dgamma); a fit that ends with dgamma < 0 describes the same curve
      // with a spectral index of gamma2 + dgamma between break and
      // suppression (its uncertainty then needs the covariance, not kept).
      const double g2 = spectrum._SavedRawParam[1], dg = spectrum._SavedRawParam[2];
      const bool mirrored = dg < 0;
      add("raw spectrum index above the break", mirrored ? g2 + dg : g2,
          mirrored ? 0. : spectrum._SavedErrRawParam[1], "spectrum.p1");
    }
    // The unfolded flux against the injected one at a few bin centres (the
    // parameters of the unfolded model are less telling: several shapes of
    // the suppression describe the same curve).
    double injected[6] = {0, 0, 0, 0, 0, 0};
    bool haveTruth = true;
    for (int j = 0; j < npar; ++j)
      injected[j] = truthOf("spectrum.p" + std::to_string(j), found), haveTruth &= found;
    for (int bin : {2, 6, 11, 16}) {
      const double ec = spectrum._BinCenters[bin];
      char name[64];
      snprintf(name, sizeof name, "unfolded flux at %.3g EeV", ec);
      rows.push_back({name, spectrum._Spectrum->GetBinContent(bin),
                      spectrum._ErrSpectrum->GetBinContent(bin), haveTruth,
                      haveTruth ? spectrum.FcnSpectrum(ec, injected) : 0.});
    }
  }

  if (wanted("weather")) {
    WeatherCoeffFitter fitter(array, utcStart, utcEnd, weatherEMin, events, 5, weatherEMax, true);
    fitter.Run();
    fitter.Dump(runId);
    for (unsigned k = 0; k < fitter._NBins; ++k) {
      const std::string b = std::to_string(k);
      add("alpha_P[" + b + "] [1/hPa]", fitter._AlphaP[array][k], fitter._ErrAlphaP[array][k],
          "weather.alpha_p" + b);
      add("alpha_rho[" + b + "] [m^3/kg]", fitter._AlphaRho[array][k],
          fitter._ErrAlphaRho[array][k], "weather.alpha_rho" + b);
      add("beta_rho[" + b + "] [m^3/kg]", fitter._BetaRho[array][k],
          fitter._ErrBetaRho[array][k], "weather.beta_rho" + b);
    }
  }

  if (wanted("rate")) {
    EventRate rate(array, utcStart, utcEnd, rateEMin, events, rateEMax, true);
    rate.Compute();
    rate.Fit(events, 0);
    rate.Dump(runId);
    add("daily rate norm", rate._Param[0], rate._ErrParam[0], "");
    add("daily rate weather amplitude", rate._Param[1], rate._ErrParam[1], "");
  }

  if (ownScratch) {
    RemoveScratch(scratchDir);
    gPrivateScratch.clear();
  }
  printf("\n");
  PrintSummary(stdout, rows);
  const std::string summaryPath = outputDir + "summary_run" + std::to_string(runId) + ".txt";
  if (FILE* f = fopen(summaryPath.c_str(), "w")) {
    PrintSummary(f, rows);
    fclose(f);
  }
  printf("\noutput files in %s (summary in %s)\n", outputDir.c_str(), summaryPath.c_str());
  return 0;
}
