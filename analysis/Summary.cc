// The summary model of a run and its text rendering.
#include "Summary.h"

#include <cmath>
#include <ctime>

namespace analysis {

const char* StatusName(Status s) {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kFailed:
      return "FAILED";
    case Status::kNoData:
      return "NO DATA";
  }
  return "?";
}

Status StatusOf(const FitOutcome& fit) {
  switch (fit._Status) {
    case kFitOk:
      return Status::kOk;
    case kFitFailed:
      return Status::kFailed;
    default:
      return Status::kNoData;
  }
}

Status Worse(Status a, Status b) {
  auto rank = [](Status s) {
    return s == Status::kOk ? 0 : s == Status::kFailed ? 1 : 2;
  };
  return rank(a) >= rank(b) ? a : b;
}

StepRecord& Summary::Step(const std::string& name) {
  for (StepRecord& s : steps)
    if (s.name == name) return s;
  steps.push_back(StepRecord{name, false, Status::kOk, ""});
  return steps.back();
}

std::vector<std::string> Summary::FailedSteps() const {
  std::vector<std::string> failed;
  for (const StepRecord& s : steps)
    if (s.run && s.status != Status::kOk) failed.push_back(s.name);
  return failed;
}

int Summary::ExitStatus() const {
  return FailedSteps().empty() && health.incompleteFiles.empty() ? 0 : 3;
}

bool Truth::Get(const std::string& key, double& value) const {
  return GetGlobal(fPrefix + key, value);
}

bool Truth::GetGlobal(const std::string& key, double& value) const {
  const auto it = fValues.find(key);
  if (it == fValues.end()) return false;
  value = it->second;
  return true;
}

Row ValueRow(const std::string& step, const std::string& name, double value,
             double error, const std::string& unit) {
  Row r;
  r.step = step;
  r.name = name;
  r.unit = unit.empty() ? "1" : unit;
  r.value = value;
  r.hasError = true;
  r.error = error;
  return r;
}

Row CountRow(const std::string& step, const std::string& name,
             long long count) {
  Row r;
  r.step = step;
  r.name = name;
  r.unit = "events";
  r.isCount = true;
  r.value = static_cast<double>(count);
  return r;
}

void SetInjected(Row& row, double injected, bool pull,
                 const std::string& note) {
  row.hasInjected = true;
  row.injected = injected;
  row.pullNote = note;
  row.hasPull = pull && row.hasValue && row.hasError && row.error > 0 &&
                std::isfinite(row.value) && std::isfinite(row.error);
  row.pull = row.hasPull ? (row.value - injected) / row.error : 0.;
}

std::string FormatUTC(uint32_t utc) {
  const time_t t = static_cast<time_t>(utc);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

namespace {

void WriteRows(FILE* out, const std::vector<Row>& rows) {
  fprintf(out, "%-44s %14s %12s %14s %8s  %-8s %s\n", "quantity", "recovered",
          "uncertainty", "injected", "pull", "status", "unit");
  fprintf(out, "%s\n", std::string(118, '-').c_str());
  for (const Row& r : rows) {
    char value[32] = "-", error[32] = "-", injected[32] = "-", pull[32] = "-";
    if (!r.hasValue)
      ;
    else if (r.isCount)
      snprintf(value, sizeof value, "%lld", static_cast<long long>(r.value));
    else
      snprintf(value, sizeof value, "%.5g", r.value);
    if (r.hasValue && r.hasError)
      snprintf(error, sizeof error, "%.3g", r.error);
    if (r.hasInjected) {
      if (r.isCount)
        snprintf(injected, sizeof injected, "%lld",
                 static_cast<long long>(r.injected));
      else
        snprintf(injected, sizeof injected, "%.5g", r.injected);
    }
    if (r.hasPull) snprintf(pull, sizeof pull, "%.2f", r.pull);
    fprintf(out, "%-44s %14s %12s %14s %8s  %-8s %s\n", r.name.c_str(), value,
            error, injected, pull, StatusName(r.status), r.unit.c_str());
  }
  // Why a known injected value gives no pull: each reason once, with the
  // rows it applies to.
  std::vector<std::pair<std::string, std::string>> notes;
  for (const Row& r : rows) {
    if (r.pullNote.empty()) continue;
    auto it = notes.begin();
    while (it != notes.end() && it->first != r.pullNote) ++it;
    if (it == notes.end())
      notes.emplace_back(r.pullNote, r.name);
    else
      it->second += ", " + r.name;
  }
  if (!notes.empty()) fprintf(out, "\nno pull:\n");
  for (const auto& [note, names] : notes)
    fprintf(out, "  %s: %s\n", names.c_str(), note.c_str());
}

void WriteFits(FILE* out, const std::vector<FitRecord>& fits) {
  if (fits.empty()) return;
  fprintf(out, "\nfits\n");
  fprintf(out, "%-34s %-8s %6s %10s %14s %-7s %6s %6s\n", "fit", "status",
          "flag", "EDM", "minimum", "of", "points", "ndf");
  for (const FitRecord& f : fits) {
    const FitOutcome& o = f.outcome;
    fprintf(out, "%-34s %-8s %6d %10.3g %14.6g %-7s %6d %6d\n", f.name.c_str(),
            StatusName(StatusOf(o)), o._ErrorFlag, o._EDM, o._FMin,
            o._LogLikelihood ? "-lnL" : "chi2", o._NPoints, o._NDF);
  }
  for (const FitRecord& f : fits)
    if (f.name == "unfolded spectrum") {
      fprintf(out,
              "  unfolded spectrum: its chi2 compares the folded unfolded "
              "model with the raw-fit model, not with the data points, and is "
              "small when the unfolding closes\n");
      break;
    }
}

void WriteHealth(FILE* out, const Summary& s) {
  const InputHealth& h = s.health;
  // One "label  value" line, the values in one column.
  auto line = [out](const std::string& label, const std::string& value) {
    fprintf(out, "  %-40s %s\n", label.c_str(), value.c_str());
  };
  fprintf(out, "\ninput health\n");
  if (h.haveReaderCounts) line("lines read", std::to_string(h.linesRead));
  line("events selected", std::to_string(h.selected));
  for (const auto& [reason, n] : h.rejected)
    line("rejected: " + reason, std::to_string(n));
  char buf[160];
  if (h.haveWeather) {
    line("weather series", FormatUTC(h.weatherFirst) + " .. " +
                               FormatUTC(h.weatherLast) + " UTC");
    if (h.weatherMissingBefore > 0) {
      snprintf(buf, sizeof buf, "%.2f days", h.weatherMissingBefore / 86400.);
      line("window before the series", buf);
    }
    if (h.weatherMissingAfter > 0) {
      snprintf(buf, sizeof buf, "%.2f days", h.weatherMissingAfter / 86400.);
      line("window after the series", buf);
    }
    line("weather gaps over a day", std::to_string(h.weatherGaps.size()));
    for (const auto& [from, to] : h.weatherGaps) {
      snprintf(buf, sizeof buf, "%s .. %s (%.2f days)", FormatUTC(from).c_str(),
               FormatUTC(to).c_str(), (to - from) / 86400.);
      line("", buf);
    }
  }
  if (h.haveHexagons) {
    std::string months = std::to_string(h.missingMonths.size());
    for (const std::string& m : h.missingMonths) months += " " + m;
    line("hexagon months missing", months);
    snprintf(buf, sizeof buf, "%lld (%.2f days)", h.badPeriods,
             h.badSeconds / 86400.);
    line("bad periods in the window", buf);
  }
  for (const std::string& f : h.incompleteFiles)
    line("output file not written completely", f);
  for (const std::string& w : h.warnings) line("warning", w);
}

void WriteSteps(FILE* out, const Summary& s) {
  fprintf(out, "\nsteps\n");
  for (const StepRecord& st : s.steps) {
    if (!st.run) continue;
    fprintf(out, "  %-11s %-8s %s\n", st.name.c_str(), StatusName(st.status),
            st.note.c_str());
  }
}

}  // namespace

void WriteSummaryText(FILE* out, const Summary& s) {
  const RunInfo& r = s.run;
  fprintf(out, "morvex-analysis summary, run %d: array %s, list %s\n", r.runId,
          r.arrayName.c_str(), r.listName.c_str());
  fprintf(out, "window %s .. %s UTC, zenith cut %.4g deg, seed %u\n",
          FormatUTC(r.utcStart).c_str(), FormatUTC(r.utcEnd).c_str(),
          r.thetaCut, r.seed);
  if (r.pseudo > 0)
    fprintf(out, "%d pseudo-experiments, %s sample size, %s sampler\n",
            r.pseudo, r.poissonSampleSize ? "Poisson" : "fixed",
            r.sampler.c_str());
  fprintf(out, "\n");
  WriteRows(out, s.rows);
  WriteFits(out, s.fits);
  WriteSteps(out, s);
  WriteHealth(out, s);
}

}  // namespace analysis
