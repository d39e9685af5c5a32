// Command line, folder checks and library settings of morvex-analysis.
#include "Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "ChildProcess.h"
#include "Combined.h"
#include "CombinedSpectrum.h"
#include "Efficiency.h"
#include "EnergyTools.h"
#include "MorvexBuildInfo.h"
#include "RunFolder.h"
#include "TempFolder.h"
#include "WeatherTools.h"

namespace analysis {

namespace {

// The private scratch folder, removed at exit also when the library ends the
// process on a fatal condition.
std::string gPrivateScratch;

// A zenith cut below the array's largest angle is honoured by the reader
// (the events), the efficiency (extracted and averaged over the same
// range) and the spectrum (its exposure covers the same range). The steps
// that bin the full zenith range themselves cannot honour it: the
// attenuation curve spans cos^2 from 1 to that of the array's largest angle,
// the weather fit and the rate study use sec(theta) bins up to 60 degrees
// and coefficients averaged over them. Refusing the combination is better
// than a silently wrong result. Returns -1 to go on, else 2.
int CheckZenithCut(const Options& o, std::ostream& err) {
  const double max = kThetaMax[o.array];
  char buf[400];
  if (o.thetaCut < 0 || o.thetaCut > max) {
    snprintf(buf, sizeof buf,
             "morvex-analysis: --theta-cut %g lies outside 0 .. %g degrees, "
             "the %s array's zenith range\n",
             o.thetaCut, max, o.arrayName.c_str());
    err << buf;
    return 2;
  }
  if (o.thetaCut == 0 || o.thetaCut == max) return -1;
  std::string refused, honoured;
  for (const StepInfo& step : Steps()) {
    if (step.honoursZenithCut)
      honoured += std::string(honoured.empty() ? "" : " and ") + step.name;
    else if (o.Wanted(step.id))
      refused += std::string(refused.empty() ? "" : ", ") + step.name;
  }
  if (refused.empty()) return -1;
  snprintf(buf, sizeof buf,
           "morvex-analysis: --theta-cut %g (below the array's %g degrees) "
           "cannot be honoured by the step(s) %s, which bin the array's whole "
           "zenith range; leave them out with --steps (the cut works with "
           "%s)\n",
           o.thetaCut, max, refused.c_str(), honoured.c_str());
  err << buf;
  return 2;
}

// The absolute form of a path given relative to the working folder.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/' || path == "-") return path;
  std::vector<char> cwd(4096);
  if (!getcwd(cwd.data(), cwd.size())) return path;
  std::string dir(cwd.data());
  std::string rest = path;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  if (rest == ".") return dir;
  return WithSlash(dir) + rest;
}

// Configuration files may spell a key with underscores (theta_cut, as the
// Python module names it) as well as with dashes: both name the option
// --theta-cut, as the check of the file's keys below already assumes.
class DashedKeysConfig : public CLI::ConfigTOML {
 public:
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::vector<CLI::ConfigItem> read = CLI::ConfigTOML::from_config(input);
    for (CLI::ConfigItem& item : read)
      std::replace(item.name.begin(), item.name.end(), '_', '-');
    return read;
  }
};

// The configuration file's keys with their line numbers ("name = value",
// "[section]" headers, '#' and ';' comments). A key that names no option of
// the program is refused with the file, the line and the key; a file that
// cannot be read is refused with its reason. Returns -1 to go on, else 2.
int CheckConfigFile(const CLI::App& app, const std::string& path,
                    std::map<std::string, int>& lines, std::ostream& err) {
  std::ifstream in(path);
  if (!in) {
    err << "morvex-analysis: the configuration file " << path
        << " is not readable: " << strerror(errno) << "\n";
    return 2;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#' ||
        line[first] == ';' || line[first] == '[')
      continue;
    const size_t eq = line.find('=');
    std::string key = line.substr(
        first, eq == std::string::npos ? std::string::npos : eq - first);
    key.erase(key.find_last_not_of(" \t\r") + 1);
    if (eq == std::string::npos) {
      err << "morvex-analysis: " << path << ":" << n << ": key '" << key
          << "' has no value (name = value lines)\n";
      return 2;
    }
    std::string name = key;
    std::replace(name.begin(), name.end(), '_', '-');
    const CLI::Option* opt = nullptr;
    try {
      opt = app.get_option_no_throw("--" + name);
    } catch (const CLI::Error&) {
      opt = nullptr;
    }
    if (!opt || !opt->get_configurable()) {
      err << "morvex-analysis: " << path << ":" << n << ": unknown key '" << key
          << "'" << (opt ? " (not allowed in a configuration file)" : "")
          << "\n";
      return 2;
    }
    lines[name] = n;
  }
  return -1;
}

// The systematics step rebuilds the spectrum under each source and shifts
// the spectrum step's rows: it needs that step, and at least one source with
// a size (none is built in). Returns -1 to go on, else 2.
int CheckSystematics(const Options& o, std::ostream& err) {
  if (!o.Wanted("systematics")) return -1;
  if (!o.Wanted("spectrum")) {
    err << "morvex-analysis: the systematics step needs the spectrum step\n";
    return 2;
  }
  if (!o.AnySystematicSource()) {
    err << "morvex-analysis: the systematics step has no source: give a size "
           "with --syst-energy-scale, --syst-attenuation, --syst-efficiency "
           "or --syst-exposure, or name --syst-objective (on the command "
           "line or in the --config file)\n";
    return 2;
  }
  return -1;
}

}  // namespace

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

void RemovePrivateScratch() {
  if (!gPrivateScratch.empty()) morvex::RemoveTempFolder(gPrivateScratch);
  gPrivateScratch.clear();
  SetInterruptScratch("");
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

const char* SamplerName(ENUMSAMPLER sampler) {
  switch (sampler) {
    case kEnvelope:
      return "envelope";
    case kBinned:
      return "binned";
    default:
      return "accept-reject";
  }
}

int ParseOptions(int argc, char** argv, Options& o) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseArguments(args, o, std::cout, std::cerr);
}

int ParseArguments(const std::vector<std::string>& args, Options& o,
                   std::ostream& out, std::ostream& err) {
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
  auto* curveOpt =
      app.add_option("--energy-curve", o.energyCurve,
                     "attenuation curve of the energies: fitted (the cic "
                     "step's curve, when the step runs and its fit is ok) or "
                     "built-in")
          ->capture_default_str()
          ->check(CLI::IsMember({"fitted", "built-in"}));
  app.add_option("--combined-infill-emin", o.combinedInfillEmin,
                 "combined step: infill bins whose lower edge lies below "
                 "this energy (EeV) are left out of the joint fit and marked "
                 "in its table (0: every bin)")
      ->capture_default_str()
      ->check(CLI::Range(0., 1000.));
  app.add_option("--cic-min-size", o.cicMinSize,
                 "minimum shower size for the attenuation curve, VEM "
                 "(default: 12 for both arrays)");
  app.add_option("--steps", o.steps,
                 "steps to run: cic, efficiency, spectrum, weather, rate, "
                 "combined (both arrays' spectra and their joint fit), "
                 "systematics (the last two not run unless named)")
      ->delimiter(',')
      ->check(CLI::IsMember(StepNames()))
      ->capture_default_str();
  std::string sampler = SamplerName(o.sampler);
  app.add_option("--sampler", sampler,
                 "how the pseudo-experiments are drawn: accept-reject, "
                 "envelope or binned (the same distribution; see "
                 "docs/samplers.md)")
      ->check(CLI::IsMember({"accept-reject", "envelope", "binned"}))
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
  app.add_option("-j,--jobs", o.jobs,
                 "worker processes for the pseudo-experiments (default: the "
                 "number of CPUs); the outputs do not depend on it")
      ->check(CLI::Range(1, 4096));
  std::string shard;
  auto* shardOpt =
      app.add_option(
             "--shard", shard,
             "K/M: after the data analysis run the K-th of M equal shares of "
             "the "
             "pseudo-experiments and write the partial file "
             "pseudo_run<id>_<K>of<M>.txt into the output folder (for batch "
             "systems; combine the files with --merge)")
          ->configurable(false);
  app.add_option("--merge", o.merge,
                 "partial files of --shard runs: the data analysis is made "
                 "again, the pseudo-experiments come from the files, and the "
                 "run finishes as usual (final estimate, output files, "
                 "summary)")
      ->configurable(false)
      ->excludes(shardOpt)
      ->check(CLI::ExistingFile);
  // The systematics step's sources: sizes of the user's (0: not run).
  app.add_option("--syst-energy-scale", o.systEnergyScale,
                 "systematics step: relative uncertainty of the energy scale "
                 "(every energy times 1 +- d; 0: not run)")
      ->check(CLI::Range(0., 0.99));
  app.add_option("--syst-attenuation", o.systAttenuation,
                 "systematics step: standard deviations by which the fitted "
                 "attenuation curve moves along each eigenvector of its "
                 "covariance (0: not run)")
      ->check(CLI::Range(0., 100.));
  app.add_option("--syst-efficiency", o.systEfficiency,
                 "systematics step: standard deviations by which the "
                 "mean-efficiency parameters move along each eigenvector of "
                 "their covariance (0: not run)")
      ->check(CLI::Range(0., 100.));
  app.add_option("--syst-exposure", o.systExposure,
                 "systematics step: relative uncertainty of the exposure "
                 "(0: not run)")
      ->check(CLI::Range(0., 0.99));
  app.add_option("--syst-objective", o.systObjective,
                 "systematics step: objectives of the spectrum fits to compare "
                 "with the bin-average chi^2: bin-centre, poisson")
      ->delimiter(',')
      ->check(CLI::IsMember({"bin-centre", "poisson"}));
  app.set_version_flag("--version",
                       std::string("morvex-analysis ") + MORVEX_VERSION_STRING);
  CLI::Option* configOpt =
      app.set_config("--config", "",
                     "read options from a configuration file (TOML or INI: "
                     "name = value lines, as --write-config writes them); the "
                     "command line overrides it")
          ->type_name("FILE");
  app.config_formatter(std::make_shared<DashedKeysConfig>());
  // A misspelt name in a configuration file is refused as on the command
  // line, rather than left out silently.
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_flag("--wait", o.waitForFolder,
               "wait for another run that writes into the output folder "
               "(default: refuse to start)");
  std::string writeConfig;
  app.add_option(
         "--write-config", writeConfig,
         "write the options given (on the command line and in a --config "
         "file) into FILE (- for standard output) as a configuration "
         "file for --config, and stop")
      ->configurable(false);
  app.add_flag("-q,--quiet", o.quiet,
               "no info lines, no pseudo-experiment progress and no summary "
               "on standard output: only warnings, failures, the finished "
               "progress lines and the summary's location");
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  std::map<std::string, int> configLines;
  std::string configFile;
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (configOpt->count() > 0) configFile = configOpt->results().back();
    // A configuration file's keys are checked first, so that a refusal
    // names the file, the line and the key.
    if (!configFile.empty() &&
        CheckConfigFile(app, configFile, configLines, err) >= 0)
      return 2;
    std::string what = e.what();
    if (!configFile.empty() && e.get_exit_code() != 0) {
      for (const auto& [name, line] : configLines) {
        const std::string flag = "--" + name;
        const size_t at = what.find(flag);
        const bool onCommandLine =
            std::find_if(args.begin(), args.end(), [&](const std::string& a) {
              return a == flag ||
                     a.compare(0, flag.size() + 1, flag + "=") == 0;
            }) != args.end();
        if (at == std::string::npos || onCommandLine) continue;
        const char after =
            at + flag.size() < what.size() ? what[at + flag.size()] : ':';
        if (after != ':' && after != ' ' && after != ',') continue;
        err << "morvex-analysis: " << configFile << ":" << line << ": key '"
            << name << "': " << what << "\n";
        return 2;
      }
    }
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  for (ENUMSAMPLER k : {kAcceptReject, kEnvelope, kBinned})
    if (sampler == SamplerName(k)) o.sampler = k;
  if (configOpt->count() > 0) configFile = configOpt->results().back();
  if (!configFile.empty() &&
      CheckConfigFile(app, configFile, configLines, err) >= 0)
    return 2;
  if (!writeConfig.empty()) {
    // Paths are written absolute, so that the file serves from any folder.
    for (const char* name : {"--data", "--output", "--scratch"}) {
      CLI::Option* opt = app.get_option(name);
      if (opt->count() == 0) continue;
      std::vector<std::string> values = opt->results();
      opt->clear();
      for (std::string& v : values) opt->add_result(Absolute(v));
    }
    const std::string text = app.config_to_str(false, true);
    if (writeConfig == "-") {
      out << text << std::flush;
      return 0;
    }
    std::string error;
    if (!ReplaceFileContents(writeConfig, text, error)) {
      err << "morvex-analysis: cannot write " << writeConfig << ": " << error
          << "\n";
      return 2;
    }
    return 0;
  }
  // The run identifier names the output files; the library writes no
  // per-bin efficiency file for a negative one.
  if (o.runId < 0) {
    err << "morvex-analysis: --run-id takes 0 or more, not " << o.runId << "\n";
    return 2;
  }
  if (!shard.empty()) {
    char tail = 0;
    if (sscanf(shard.c_str(), "%d/%d%c", &o.shard, &o.shards, &tail) != 2 ||
        o.shards < 1 || o.shard < 1 || o.shard > o.shards) {
      err << "morvex-analysis: --shard takes K/M with 1 <= K <= M, not "
          << shard << "\n";
      return 2;
    }
  }
  o.energyCurveGiven = curveOpt->count() > 0;
  if (o.energyCurveGiven && o.energyCurve == "fitted" &&
      (!o.Wanted("cic") || o.energyDep)) {
    err << "morvex-analysis: --energy-curve fitted needs the cic step and "
           "the fixed curve (no --energy-dependence)\n";
    return 2;
  }
  o.array = o.arrayName == "infill" ? kInfill : kRegular;
  if (o.listName.empty()) o.listName = "events_" + o.arrayName;
  // 12 VEM for both arrays: the infill array's former 30 VEM left only a few
  // hundred inclined events above it, so the attenuation curve had two or
  // three bins and its fit was forced flat at the vertical.
  if (o.cicMinSize <= 0) o.cicMinSize = 12.;
  if (o.weatherEMin <= 0) o.weatherEMin = o.array == kRegular ? 1.5 : 0.15;
  if (o.rateEMin <= 0) o.rateEMin = o.weatherEMin;
  if (o.jobs <= 0) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = n > 0 ? static_cast<int>(n) : 1;
  }
  if ((o.shards > 0 || !o.merge.empty()) && !o.Wanted("spectrum")) {
    err << "morvex-analysis: --shard and --merge need the spectrum step\n";
    return 2;
  }
  if (const int rc = CheckSystematics(o, err); rc >= 0) return rc;
  return CheckZenithCut(o, err);
}

int PrepareFolders(Options& o, const std::map<std::string, double>& truth) {
  o.dataDir = WithSlash(o.dataDir);
  if (!IsDirectory(o.dataDir)) {
    fprintf(stderr, "morvex-analysis: data folder %s not found\n",
            o.dataDir.c_str());
    return 2;
  }
  // The hexagon archives of the analysed array only.
  const char* hexagons = o.array == kInfill ? "hexagons_infill" : "hexagons";
  for (const char* sub : {"eventlists", "weather", "badperiods", hexagons}) {
    if (!IsDirectory(o.dataDir + sub)) {
      fprintf(stderr, "morvex-analysis: data folder %s has no %s/ folder\n",
              o.dataDir.c_str(), sub);
      return 2;
    }
  }
  // The combined spectrum reads both arrays' event lists and archives.
  if (o.Wanted(StepId::kCombined)) {
    const std::string missing = CombinedInputsMissing(o);
    if (!missing.empty()) {
      fprintf(stderr,
              "morvex-analysis: the combined step needs both arrays' data: "
              "data folder %s has no %s\n",
              o.dataDir.c_str(), missing.c_str());
      return 2;
    }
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
  if (!o.scratchDir.empty() && !IsDirectory(o.scratchDir)) {
    fprintf(stderr, "morvex-analysis: scratch folder %s not found\n",
            o.scratchDir.c_str());
    return 2;
  }
  o.outputDir = WithSlash(o.outputDir);
  if (!IsDirectory(o.outputDir) && mkdir(o.outputDir.c_str(), 0755) != 0) {
    fprintf(stderr, "morvex-analysis: cannot create output folder %s: %s\n",
            o.outputDir.c_str(), strerror(errno));
    return 2;
  }
  // The output folder must take files: one is created and removed before any
  // work, so that a run never ends with outputs that were not written.
  {
    const std::string probe = o.outputDir + ".morvex-write-test-" +
                              std::to_string(static_cast<long>(getpid()));
    const int fd =
        open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && write(fd, "x", 1) == 1;
    const int err = errno;
    if (fd >= 0) {
      ok &= close(fd) == 0;
      unlink(probe.c_str());
    }
    if (!ok) {
      fprintf(stderr,
              "morvex-analysis: cannot write into the output folder %s: %s\n",
              o.outputDir.c_str(), strerror(err));
      return 2;
    }
  }
  if (o.scratchDir.empty()) {
    const std::string folder = morvex::MakeTempFolder("morvex-scratch");
    if (folder.empty()) {
      fprintf(stderr, "morvex-analysis: cannot create a scratch folder: %s\n",
              strerror(errno));
      return 2;
    }
    gPrivateScratch = folder;
    SetInterruptScratch(gPrivateScratch);
    static bool atExit = false;  // once for every run of the process
    if (!atExit) atexit([] { RemovePrivateScratch(); });
    atExit = true;
    o.scratchDir = folder;
  }
  o.scratchDir = WithSlash(o.scratchDir);
  return -1;
}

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
  IoMorvex::DecompressionThreads = static_cast<unsigned>(std::max(o.jobs, 0));
  // The reader's energies come from the built-in curve with its cubic term;
  // --use-c only frees c in the attenuation-curve fit, whose step sets
  // UseC for it.
  CICData::UseC = false;
  // The attenuation-curve fit counts each measured bin once (not the repeat
  // of bin 1 above cos^2 = 1), so its errors are those of the bins measured.
  CICMaker::FitRepeatedEntry = false;
  // The spectrum fits compare each bin's flux with the model averaged over
  // the bin (smooth in the break and the suppression, no bias from the
  // spectrum's curvature across a bin), and report MINOS intervals.
  EnergySpectrum::Objective = kBinAverageChi2;
  EnergySpectrum::RunMinos = true;
  // The six-parameter fits of the data also start from a grid along E_s and
  // delta gamma and keep the lowest minimum (a second one within 1 of it
  // makes the fit suspect); the pseudo-experiments keep the single start.
  EnergySpectrum::MultiStart = true;
  // The zenith cut of the exposure and of the efficiency: the same range as
  // the reader's (0 keeps the array's largest angle).
  Efficiency::ZenithCut = o.thetaCut;
  EnergySpectrum::ZenithCut = o.thetaCut;
  // Pseudo-experiment samples of a Poisson size around the data's count, so
  // that every bin fluctuates as the data's does.
  EnergySpectrum::PoissonSampleSize = true;
  EnergySpectrum::Sampler = o.sampler;
  CombinedSpectrum::InfillMinEnergy = o.combinedInfillEmin;
}

}  // namespace analysis
