// The JSON rendering of the summary model, with the provenance of the run.
#include "SummaryJson.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "IoMorvex.h"
#include "MorvexBuildInfo.h"
#include "RunFolder.h"

namespace analysis {

namespace {

using Json = nlohmann::ordered_json;

// Wall-clock seconds with their fraction kept. Both gStartUTC and the end time taken in
// WriteSummaryJson come from here, so duration_s is the difference of two readings of the same
// clock.
double NowUTC() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The program's start: taken when the program is loaded, before main.
const double gStartUTC = NowUTC();

// "YYYY-MM-DDThh:mm:ss.sssZ" of a time in seconds since 1970.
std::string IsoTime(double utc) {
  // Rounding down rather than toward zero keeps the fraction in [0, 1) even for a time before
  // 1970. For example, 12.25 splits into second 12 and 250 ms.
  const double whole = std::floor(utc);
  const time_t t = static_cast<time_t>(whole);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[40];
  // The returned length, 19 for a four-digit year, is where the milliseconds are appended; the
  // rest of the buffer holds ".250Z" and its terminator with room to spare.
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  // The fraction is cut, not rounded: 0.9996 s gives 999, since 1000 would need a carry into the
  // seconds already formatted. The minimum covers a product that floating-point rounding lifts to
  // 1000.
  const int ms = std::min(999, static_cast<int>((utc - whole) * 1000.));
  snprintf(buf + n, sizeof buf - n, ".%03dZ", ms);
  return buf;
}

// A number, or null when it is not finite (JSON has no NaN).
Json Number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The regular files of a folder, sorted by name (none when it is missing).
std::vector<std::string> FilesIn(const std::string& dir) {
  // `dir` must end with a slash, because the entry names are appended to it directly. The result
  // holds full paths, and subfolders are neither listed nor entered.
  std::vector<std::string> names;
  // The smart pointer closes the folder on every way out; it does not call closedir for a null
  // handle, so a missing folder simply yields an empty list.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return names;
  while (const dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (IsRegularFile(dir + name)) names.push_back(dir + name);
  }
  // readdir promises no order, so without the sort the same inputs could be listed differently
  // from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Names of the variable parameters of the fits whose parameters are known
// by the fit's name; empty when the count does not match (a parameter was
// fixed), so that no name is attached to the wrong row of the matrix.
std::vector<std::string> ParameterNames(const std::string& fit,
                                        const std::string& array, int nFree) {
  // The names label the rows and columns of the covariance matrix, so each list must follow the
  // order of the fit's variable parameters. A fit name not listed here leaves the list empty. To
  // support a new fit, add its names here in that order.
  std::vector<std::string> names;
  if (fit == "attenuation curve") {
    names = {"S38", "a", "b", "c"};
  } else if (fit == "mean efficiency") {
    names = {"p0", "p1", "p2"};
  } else if (fit == "raw spectrum" || fit == "unfolded spectrum") {
    // The infill form has two parameters and the regular form six, so the same fit name needs the
    // array to pick its list.
    if (array == "infill")
      names = {"J0", "gamma1"};
    else
      names = {"J0", "gamma2", "delta_gamma", "E_s", "E_a", "gamma1"};
  } else if (fit.rfind("weather sec(theta) bin", 0) == 0) {
    // The minimiser fits the coefficients of the rate; the summary rows
    // hold them converted to shower-size coefficients.
    names = {"alpha_P_rate", "alpha_rho_rate", "beta_rho_rate", "decay"};
  } else if (fit == "daily rate") {
    names = {"norm", "amplitude", "exponent"};
  } else if (fit == "combined spectrum") {
    // The joint fit of both arrays: the regular form of the model and the
    // infill array's relative normalisation.
    names = {"J0",  "gamma2", "delta_gamma", "E_s",
             "E_a", "gamma1", "infill_norm"};
  }
  // The last parameter is a constant unless asked for: c of the attenuation
  // curve without UseC, the exponent of the daily rate.
  if ((fit == "attenuation curve" && nFree == 3) ||
      (fit == "daily rate" && nFree == 2))
    names.resize(static_cast<size_t>(nFree));
  // Dropping a name from the end is only right for the two fits handled above. A regular raw
  // spectrum with 5 free parameters still has 6 names here, and which one was fixed is unknown, so
  // all are dropped. An attenuation curve with 3 was already cut to S38, a, b and passes.
  if (static_cast<int>(names.size()) != nFree) names.clear();
  return names;
}

Json QuantityJson(const Row& r) {
  Json j;
  j["step"] = r.step;
  j["name"] = r.name;
  // A missing value is tested first, so that the default 0 of an empty row is not written as a
  // result. Counts go out as JSON integers and everything else as floating-point numbers, with
  // null for a value that is not finite.
  if (!r.hasValue)
    j["value"] = nullptr;
  else if (r.isCount)
    j["value"] = static_cast<long long>(std::llround(r.value));
  else
    j["value"] = Number(r.value);
  // Uncertainty, injected value and pull are present in every row, null when they do not apply.
  // The notes, the MINOS interval and the systematic uncertainty below are left out instead, so a
  // reader must test for those keys.
  j["uncertainty"] = r.hasError ? Number(r.error) : Json(nullptr);
  j["unit"] = r.unit;
  j["is_count"] = r.isCount;
  j["injected"] = r.hasInjected ? Number(r.injected) : Json(nullptr);
  j["pull"] = r.hasPull ? Number(r.pull) : Json(nullptr);
  if (!r.pullNote.empty()) j["pull_note"] = r.pullNote;
  if (!r.injectedNote.empty()) j["injected_note"] = r.injectedNote;
  if (r.hasMinos) {
    j["minos_lower"] = Number(r.minosLower);
    j["minos_upper"] = Number(r.minosUpper);
  }
  if (r.hasSystematic) {
    j["systematic_up"] = Number(r.systUp);
    j["systematic_down"] = Number(r.systDown);
  }
  j["status"] = StatusName(r.status);
  return j;
}

// The systematics step: its sources with their shifts, and the totals, per
// quantity in the order of `keys`.
Json SystematicsJson(const SystematicsRecord& rec) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null. Each
  // entry keeps its position, a non-finite one becoming null, so the index still matches `keys`.
  auto numbers = [](const std::vector<double>& v) {
    Json a = Json::array();
    for (double x : v) a.push_back(Number(x));
    return a;
  };
  Json j;
  j["keys"] = rec.keys;
  j["names"] = rec.names;
  j["energies_eev"] = numbers(rec.energies);
  j["nominal"] = numbers(rec.nominal);
  Json sources = Json::array();
  for (const SystematicSourceRecord& src : rec.sources) {
    Json s;
    s["name"] = src.name;
    s["size"] = Number(src.size);
    s["unit"] = src.unit;
    s["run"] = src.run;
    s["note"] = src.note;
    s["moves"] = src.moves;
    s["one_sided"] = src.oneSided;
    s["failed_fits"] = src.failedFits;
    // The nesting of the record is kept as it is, and a source without downward shifts gets an
    // empty array here rather than a missing key.
    Json up = Json::array(), down = Json::array();
    for (const std::vector<double>& v : src.shiftUp) up.push_back(numbers(v));
    for (const std::vector<double>& v : src.shiftDown)
      down.push_back(numbers(v));
    s["shifts_up"] = up;
    s["shifts_down"] = down;
    s["up"] = numbers(src.up);
    s["down"] = numbers(src.down);
    sources.push_back(s);
  }
  j["sources"] = sources;
  j["total_up"] = numbers(rec.totalUp);
  j["total_down"] = numbers(rec.totalDown);
  return j;
}

Json FitJson(const FitRecord& f, const std::string& array) {
  const FitOutcome& o = f.outcome;
  Json j;
  j["step"] = f.step;
  j["name"] = f.name;
  // Only a fit that ended normally goes through StatusOf, which can turn it into "SUSPECT". Any
  // other outcome keeps the more specific name that FitOutcome gives it.
  j["status"] = o._Status == kFitOk ? StatusName(StatusOf(o)) : o.StatusName();
  j["error_flag"] = o._ErrorFlag;
  j["edm"] = Number(o._EDM);
  // This tells a reader how to take "minimum": the same number means different things for the two
  // objectives, and only the chi^2 one gets a probability below.
  j["objective"] = o._LogLikelihood ? "-lnL" : "chi2";
  j["minimum"] = Number(o._FMin);
  j["points"] = o._NPoints;
  j["free_parameters"] = o._NFree;
  j["ndf"] = o._NDF;
  j["covariance_status"] = CovarianceStatusName(o._CovStatus);
  // An empty list means that the names could not be matched to the free parameters. The covariance
  // is still written in that case, with its rows unlabelled.
  const std::vector<std::string> names =
      ParameterNames(f.name, array, o._NFree);
  j["parameters"] = names;
  // A negative count is turned into 0 before the conversion, as it would otherwise wrap to a huge
  // unsigned size.
  const size_t n = o._NFree > 0 ? static_cast<size_t>(o._NFree) : 0;
  // The matrix is stored flat, row by row, and the size check keeps the index below within it.
  // With 3 free parameters it needs 9 entries, and row 1, column 2 is entry 5. A size that does
  // not fit gives null.
  if (n > 0 && o._Covariance.size() == n * n) {
    Json m = Json::array();
    for (size_t r = 0; r < n; ++r) {
      Json row = Json::array();
      for (size_t c = 0; c < n; ++c)
        row.push_back(Number(o._Covariance[r * n + c]));
      m.push_back(row);
    }
    j["covariance"] = m;
  } else {
    j["covariance"] = nullptr;
  }
  // The minimum of -ln L is not a chi^2 variable, so it has no such probability. For a chi^2 fit,
  // a minimum of 2 with 2 degrees of freedom gives exp(-1), about 0.368; fewer than 1 degree of
  // freedom gives NaN and so null.
  j["chi2_probability"] = o._LogLikelihood
                              ? Json(nullptr)
                              : Number(ChiSquareProbability(o._FMin, o._NDF));
  j["suspect_reasons"] = SuspectReasons(o);
  // The MINOS keys appear only when the outcome carries MINOS results.
  if (!o._MinosUpper.empty()) {
    j["minos_lower"] = Json::array();
    j["minos_upper"] = Json::array();
    for (size_t k = 0; k < o._MinosUpper.size(); ++k) {
      // A status of 0 counts as an interval found; an entry beyond the end of the status list
      // counts as not found. Such entries become null instead of being skipped, so index k means
      // the same parameter in both arrays: statuses 0, 1, 0 give number, null, number.
      const bool found = k < o._MinosStatus.size() && o._MinosStatus[k] == 0;
      j["minos_lower"].push_back(found && k < o._MinosLower.size()
                                     ? Number(o._MinosLower[k])
                                     : Json(nullptr));
      j["minos_upper"].push_back(found ? Number(o._MinosUpper[k])
                                       : Json(nullptr));
    }
  }
  return j;
}

// Called for both the run block and the provenance with the same curve, so the two copies agree.
Json EnergyCurveJson(const EnergyCurve& e) {
  Json j;
  j["source"] = e.source;
  j["energy_dependent"] = e.energyDependent;
  j["a"] = Number(e.a);
  j["b"] = Number(e.b);
  j["c"] = Number(e.c);
  // The order is a, b, c. When c was held constant its error is written as 0, which keeps the
  // array at three entries; "c_fitted" tells this 0 from a fitted error.
  j["errors"] = e.hasErrors ? Json::array({Number(e.errA), Number(e.errB),
                                           Number(e.cFitted ? e.errC : 0.)})
                            : Json(nullptr);
  j["c_fitted"] = e.cFitted;
  // Only a fitted curve has a measured range. Null keeps the default 0 from being read as an angle
  // of 0 degrees.
  j["measured_theta_max_deg"] =
      e.source == "fitted" ? Number(e.measuredThetaMax) : Json(nullptr);
  j["events_beyond_measured"] = e.eventsBeyond;
  j["note"] = e.note;
  return j;
}

Json HealthJson(const InputHealth& h) {
  Json j;
  j["lines_read"] = h.linesRead;
  j["selected"] = h.selected;
  // When this is false, the line, event and rejection counts were not reported by the reader, and
  // zeros among them are not measurements.
  j["reader_counts"] = h.haveReaderCounts;
  // An array of objects, rather than one object keyed by reason, keeps the reader's order.
  Json rej = Json::array();
  for (const auto& r : h.rejected)
    rej.push_back(Json{{"reason", r.first}, {"count", r.second}});
  j["rejected"] = rej;
  Json w;
  // With "checked" false the record times are omitted, since their default 0 would be formatted as
  // a date in 1970.
  w["checked"] = h.haveWeather;
  if (h.haveWeather) {
    w["first_record_utc"] = h.weatherFirst;
    w["first_record"] = FormatUTC(h.weatherFirst);
    w["last_record_utc"] = h.weatherLast;
    w["last_record"] = FormatUTC(h.weatherLast);
    w["missing_before_s"] = Number(h.weatherMissingBefore);
    w["missing_after_s"] = Number(h.weatherMissingAfter);
  }
  Json gaps = Json::array();
  for (const auto& g : h.weatherGaps)
    gaps.push_back(Json{{"from_utc", g.first},
                        {"to_utc", g.second},
                        {"from", FormatUTC(g.first)},
                        {"to", FormatUTC(g.second)}});
  w["gaps_over_a_day"] = gaps;
  j["weather"] = w;
  j["hexagons"] =
      Json{{"checked", h.haveHexagons}, {"missing_months", h.missingMonths}};
  j["bad_periods"] =
      Json{{"count", h.badPeriods}, {"seconds", Number(h.badSeconds)}};
  j["warnings"] = h.warnings;
  j["incomplete_files"] = h.incompleteFiles;
  return j;
}

// These are the options as held in `o`, whereas the run block shows what was applied. A zenith cut
// given as 0, for instance, stays 0 here but appears there as the array's maximum.
Json SettingsJson(const Options& o) {
  Json j;
  j["data_folder"] = o.dataDir;
  j["output_folder"] = o.outputDir;
  j["scratch_folder"] = o.scratchDir;
  j["array"] = o.arrayName;
  j["list"] = o.listName;
  j["t5"] = o.t5;
  j["utc_start"] = o.utcStart;
  j["utc_end"] = o.utcEnd;
  j["theta_cut_deg"] = Number(o.thetaCut);
  j["weather_corrections"] = o.weatherCorr;
  j["gmf_corrections"] = o.gmfCorr;
  j["energy_dependence"] = o.energyDep;
  j["use_c"] = o.useC;
  j["energy_curve"] = o.energyCurve;
  j["weather_quality"] = o.quality;
  j["cic_min_size_vem"] = Number(o.cicMinSize);
  j["steps"] = o.steps;
  j["pseudo_experiments"] = o.pseudo;
  j["sampler"] = SamplerName(o.sampler);
  j["run_id"] = o.runId;
  j["seed"] = o.seed;
  j["weather_emin_eev"] = Number(o.weatherEMin);
  j["weather_emax_eev"] = Number(o.weatherEMax);
  j["rate_emin_eev"] = Number(o.rateEMin);
  j["rate_emax_eev"] = Number(o.rateEMax);
  j["jobs_requested"] = o.jobs;  // --jobs, or the number of CPUs
  // Shard 2 of 8 is written as the string "2/8"; a run that was not split has 0 shards and gets
  // null.
  j["shard"] =
      o.shards > 0
          ? Json(std::to_string(o.shard) + "/" + std::to_string(o.shards))
          : Json(nullptr);
  j["merge"] = o.merge;
  j["quiet"] = o.quiet;
  j["syst_energy_scale"] = Number(o.systEnergyScale);
  j["syst_attenuation_sigma"] = Number(o.systAttenuation);
  j["syst_efficiency_sigma"] = Number(o.systEfficiency);
  j["syst_exposure"] = Number(o.systExposure);
  j["syst_objective"] = o.systObjective;
  return j;
}

// Reads the library's global settings at the moment of the call, not a copy saved earlier, so a
// change made to them during the run shows up here. Comparing them with SettingsJson shows whether
// the options reached the library.
Json LibrarySettingsJson() {
  Json j;
  j["IoMorvex::Array"] = IoMorvex::Array == kInfill ? "infill" : "regular";
  j["IoMorvex::T5"] = IoMorvex::T5;
  j["IoMorvex::UTCStart"] = IoMorvex::UTCStart;
  j["IoMorvex::UTCEnd"] = IoMorvex::UTCEnd;
  j["IoMorvex::QualityWeatherData"] = IoMorvex::QualityWeatherData;
  // The casts make these flags true or false in the JSON, whatever arithmetic type the library
  // keeps them in.
  j["IoMorvex::UseWeatherCorrections"] =
      static_cast<bool>(IoMorvex::UseWeatherCorrections);
  j["IoMorvex::UseGMFCorrections"] =
      static_cast<bool>(IoMorvex::UseGMFCorrections);
  j["IoMorvex::UseCICEnergyDependence"] =
      static_cast<bool>(IoMorvex::UseCICEnergyDependence);
  j["CICData::UseC"] = static_cast<bool>(CICData::UseC);
  j["EnergySpectrum::ZenithCut"] = Number(EnergySpectrum::ZenithCut);
  j["Efficiency::ZenithCut"] = Number(Efficiency::ZenithCut);
  j["EnergySpectrum::PoissonSampleSize"] =
      static_cast<bool>(EnergySpectrum::PoissonSampleSize);
  j["EnergySpectrum::Sampler"] = SamplerName(EnergySpectrum::Sampler);
  j["gEventListDir"] = gEventListDir;
  j["gWeatherDir"] = gWeatherDir;
  j["gBadPeriodDir"] = gBadPeriodDir;
  j["gHexagonDir"] = gHexagonDir;
  j["gHexagonT3CorDir"] = gHexagonT3CorDir;
  j["gScratchDir"] = gScratchDir;
  j["gOutputDir"] = gOutputDir;
  return j;
}

}  // namespace

// Size and hash are filled in only after the whole file has been read and hashed, so every failure
// returns the path with size -1 and an empty hash, never a partial result. An empty file is no
// failure: it has size 0 and a proper hash.
InputFile DescribeFile(const std::string& path) {
  InputFile f;
  f.path = path;
  std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(path.c_str(), "rb"), fclose);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                         EVP_MD_CTX_free);
  if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return f;
  std::vector<unsigned char> buf(1 << 16);
  long long size = 0;
  size_t n;
  // The size is summed from the same bytes that are hashed, so both describe the same content.
  while ((n = fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return f;
    size += static_cast<long long>(n);
  }
  // fread returns 0 at the end of the file and on an error alike. Without this test, a read that
  // broke off would be recorded as the hash of a shorter file.
  if (ferror(in.get())) return f;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return f;
  static const char kHex[] = "0123456789abcdef";
  f.sha256.reserve(2 * static_cast<size_t>(len));
  // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 32 bytes of SHA-256 thus
  // give 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    f.sha256 += kHex[md[i] >> 4];
    f.sha256 += kHex[md[i] & 15];
  }
  f.size = size;
  return f;
}

// The list is rebuilt from the options and from what is on disk at the time of the call. A path to
// merge is taken as given, not relative to the data folder, and one named twice is listed twice.
std::vector<std::string> InputFilesOf(const Options& o) {
  const std::string d = WithSlash(o.dataDir);
  std::vector<std::string> files;
  // A file that does not exist is skipped without a message.
  auto add = [&](const std::string& p) {
    if (IsRegularFile(p)) files.push_back(p);
  };
  add(d + "eventlists/" + o.listName + ".bz2");
  // Each name needs its closing slash for FilesIn. Sorting is per folder, so the folders stay in
  // this order.
  for (const char* sub :
       {"weather/", "badperiods/",
        o.array == kInfill ? "hexagons_infill/" : "hexagons/"})
    for (const std::string& p : FilesIn(d + sub)) files.push_back(p);
  add(d + "truth.txt");
  // Partial files of pseudo-experiments merged into the run.
  for (const std::string& p : o.merge) add(p);
  return files;
}

std::string SummaryJsonText(const Summary& s, const Options& o,
                            const std::vector<InputFile>& inputs,
                            double startUTC, double endUTC) {
  // ordered_json keeps keys in the order they are first assigned, so the order of the statements
  // here is the layout of the file.
  Json j;
  j["format"] = "morvex-analysis summary";
  j["format_version"] = 1;
  // Worked out from the summary as it stands now, so failed steps and incomplete files must be
  // recorded in it before the text is made.
  j["exit_status"] = s.ExitStatus();
  j["failed_steps"] = s.FailedSteps();

  const RunInfo& r = s.run;
  Json run;
  run["array"] = r.arrayName;
  run["list"] = r.listName;
  run["run_id"] = r.runId;
  run["utc_start"] = r.utcStart;
  run["utc_end"] = r.utcEnd;
  run["window_start"] = FormatUTC(r.utcStart);
  run["window_end"] = FormatUTC(r.utcEnd);
  run["zenith_cut_deg"] = Number(r.thetaCut);
  run["seed"] = r.seed;
  run["pseudo_experiments"] = r.pseudo;
  run["workers"] = r.jobs;
  run["poisson_sample_size"] = r.poissonSampleSize;
  run["steps"] = r.steps;
  run["energy_curve"] = EnergyCurveJson(r.energyCurve);
  j["run"] = run;

  Json steps = Json::array();
  for (const StepRecord& st : s.steps)
    steps.push_back(Json{{"name", st.name},
                         {"run", st.run},
                         {"status", StatusName(st.status)},
                         {"note", st.note}});
  j["steps"] = steps;

  Json rows = Json::array();
  for (const Row& row : s.rows) rows.push_back(QuantityJson(row));
  j["quantities"] = rows;

  Json fits = Json::array();
  for (const FitRecord& f : s.fits) fits.push_back(FitJson(f, r.arrayName));
  j["fits"] = fits;

  // The key is absent, not null, when the step did not run.
  if (s.systematics.run) j["systematics"] = SystematicsJson(s.systematics);

  j["input_health"] = HealthJson(s.health);
  j["output_files"] = s.outputFiles;

  Json p;
  p["program"] = "morvex-analysis";
  p["library_version"] = MORVEX_VERSION_STRING;
  p["git_commit"] = MORVEX_GIT_COMMIT;
  p["git_dirty"] = MORVEX_GIT_DIRTY != 0;
  p["command_line"] = r.commandLine;
  // getcwd fails when the path and its terminator do not fit in the buffer, and the folder is then
  // given as null.
  std::vector<char> cwd(4096);
  p["working_directory"] =
      getcwd(cwd.data(), cwd.size()) ? Json(cwd.data()) : Json(nullptr);
  p["seed"] = r.seed;
  p["workers"] = r.jobs;
  p["settings"] = SettingsJson(o);
  p["library_settings"] = LibrarySettingsJson();
  // The markers of an unreadable file, size -1 and an empty hash, become null, while a size of 0
  // stays a number.
  Json in = Json::array();
  for (const InputFile& f : inputs)
    in.push_back(
        Json{{"path", f.path},
             {"size", f.size >= 0 ? Json(f.size) : Json(nullptr)},
             {"sha256", f.sha256.empty() ? Json(nullptr) : Json(f.sha256)}});
  p["input_files"] = in;
  p["start_time"] = IsoTime(startUTC);
  p["end_time"] = IsoTime(endUTC);
  p["duration_s"] = Number(endUTC - startUTC);
  p["energy_curve"] = EnergyCurveJson(r.energyCurve);
  j["provenance"] = p;
  // dump throws when a string, such as a path, is not valid UTF-8; WriteSummaryJson catches that.
  return j.dump(2) + "\n";
}

bool WriteSummaryJson(const Options& o, Summary& s) {
  // Run 7 writes summary_run7.json, so a repeat with the same run id and output folder replaces
  // the earlier file.
  const std::string path = WithSlash(o.outputDir) + "summary_run" +
                           std::to_string(o.runId) + ".json";
  // The inputs are hashed before the end time is taken, so the reported duration includes the
  // hashing.
  std::vector<InputFile> inputs;
  for (const std::string& f : InputFilesOf(o))
    inputs.push_back(DescribeFile(f));
  // The file lists itself among the run's outputs.
  s.outputFiles.push_back(path);
  // Stays false when rendering or writing throws, so an exception and a failed write share the
  // clean-up below.
  bool ok = false;
  try {
    const std::string text = SummaryJsonText(s, o, inputs, gStartUTC, NowUTC());
    std::string error;
    ok = ReplaceFileContents(path, text, error);
  } catch (const std::exception& e) {
    fprintf(stderr, "morvex-analysis: cannot render the JSON summary: %s\n",
            e.what());
  }
  // The path was added last and rendering takes the summary as const, so pop_back removes exactly
  // that entry. Recording the file as incomplete makes ExitStatus return 3, so the caller must ask
  // for the exit status after this call.
  if (!ok) {
    s.outputFiles.pop_back();
    s.health.incompleteFiles.push_back(path);
    fprintf(stderr, "morvex-analysis: the summary %s could not be written\n",
            path.c_str());
  }
  return ok;
}

}  // namespace analysis
