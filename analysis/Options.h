// Command line, folder checks and library settings of morvex-analysis.
#ifndef MORVEX_ANALYSIS_OPTIONS_H
#define MORVEX_ANALYSIS_OPTIONS_H

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "EnergyTools.h"
#include "IoMorvex.h"
#include "MorvexCommon.h"
#include "StepTable.h"

namespace analysis {

// Everything the command line sets.
struct Options {
  std::string dataDir, outputDir = "morvex-output", scratchDir;
  std::string arrayName = "regular", listName;
  ENUMARRAY array = kRegular;
  int t5 = IoMorvex::T5;
  uint32_t utcStart = 0, utcEnd = 0;
  double thetaCut = 0.;
  bool weatherCorr = false, gmfCorr = false, energyDep = false, useC = false;
  // --energy-curve: "fitted" (the cic step's curve sets the energies when
  // the step runs and its fit is ok; the built-in curve otherwise) or
  // "built-in" (the reader's curve); `energyCurveGiven` when the command
  // line named it.
  std::string energyCurve = "fitted";
  bool energyCurveGiven = false;
  int quality = IoMorvex::QualityWeatherData;
  double cicMinSize = 0.;
  std::vector<std::string> steps = {"cic", "efficiency", "spectrum", "weather",
                                    "rate"};
  // Pseudo-experiments of the spectrum: the spectrum step warns below 50,
  // too few for the spread of the flux.
  int pseudo = 50;
  // --combined-infill-emin: lower end of the infill array's range in the
  // combined step's joint fit, EeV (0: every bin; CombinedSpectrum).
  double combinedInfillEmin = 0.;
  // --sampler: how the pseudo-experiments are drawn (EnergySpectrum::Sampler);
  // binned by default, the fastest, whose unfolded-flux errors agree with
  // the accept-reject ones (docs/samplers.md).
  ENUMSAMPLER sampler = kBinned;
  int runId = 1;
  unsigned seed = 1;
  double weatherEMin = 0., weatherEMax = 1000., rateEMin = 0., rateEMax = 1000.;
  // Worker processes for the pseudo-experiments (0: one per CPU).
  int jobs = 0;
  // --shard K/M: run share K (1 .. M) of the pseudo-experiments and write a
  // partial file; 0/0 when not a shard.
  int shard = 0, shards = 0;
  // --merge FILE...: partial files whose pseudo-experiments replace the
  // run's own.
  std::vector<std::string> merge;
  bool quiet = false;  // -q: no progress lines, only warnings and the end
  // --wait: wait for another run that holds the output folder instead of
  // refusing to start.
  bool waitForFolder = false;

  // The systematics step's sources, each with the size the user gives it
  // (none is built in): a source without a size is not run.
  //   --syst-energy-scale d: every energy times (1 + d) and (1 - d);
  //   --syst-attenuation n, --syst-efficiency n: the fitted parameters of the
  //     attenuation curve, of the mean efficiency, moved by n standard
  //     deviations along each eigenvector of their covariance, both ways;
  //   --syst-exposure e: the exposure times (1 + e) and (1 - e);
  //   --syst-objective: the objectives of the spectrum fits to compare with
  //     the chain's bin-average chi^2 ("bin-centre", "poisson").
  double systEnergyScale = 0., systAttenuation = 0., systEfficiency = 0.,
         systExposure = 0.;
  std::vector<std::string> systObjective;
  // Whether any source of the systematics step has a size.
  bool AnySystematicSource() const {
    return systEnergyScale > 0 || systAttenuation > 0 || systEfficiency > 0 ||
           systExposure > 0 || !systObjective.empty();
  }

  bool Wanted(const char* step) const {
    for (const auto& s : steps)
      if (s == step) return true;
    return false;
  }
  bool Wanted(StepId id) const { return Wanted(Step(id).name); }
};

// The injected values of truth.txt ("name = value" lines); empty without
// the file.
std::map<std::string, double> ReadTruth(const std::string& path);

// The option value that names a sampler ("accept-reject", "envelope",
// "binned").
const char* SamplerName(ENUMSAMPLER sampler);

// Parses the command line. Returns -1 to go on, else the exit status.
int ParseOptions(int argc, char** argv, Options& o);
// The same for a list of arguments (without the program's name), with the
// help and version text written to `out` and every refusal to `err`: the
// options' one validation, for the program and for callers of the chain
// that pass the program's long options (a configuration file included).
int ParseArguments(const std::vector<std::string>& args, Options& o,
                   std::ostream& out, std::ostream& err);

// Checks every folder and the time window before any work, takes the window
// from the truth file when the command line leaves it open, and makes the
// private scratch folder. Returns -1 to go on, else the exit status.
int PrepareFolders(Options& o, const std::map<std::string, double>& truth);

// The directory and class-level settings of the library.
void ApplySettings(const Options& o);

// Removes the private scratch folder (if one was made); safe to call twice.
void RemovePrivateScratch();

std::string WithSlash(std::string dir);

}  // namespace analysis

#endif
