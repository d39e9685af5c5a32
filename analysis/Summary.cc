// The summary model of a run and its text rendering.
#include "Summary.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace analysis {

// Fixed words for the status columns of the rows, fits and steps tables, which pad to eight
// characters; the longest here has seven. A value outside the enumerators falls out of the switch
// and gives "?".
const char* StatusName(Status s) {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kFailed:
      return "FAILED";
    case Status::kNoData:
      return "NO DATA";
    case Status::kSuspect:
      return "SUSPECT";
  }
  return "?";
}

// A fit that converged is not automatically ok: any entry from SuspectReasons lowers it to
// suspect. Every status other than kFitOk and kFitFailed counts as no data.
Status StatusOf(const FitOutcome& fit) {
  switch (fit._Status) {
    case kFitOk:
      return SuspectReasons(fit).empty() ? Status::kOk : Status::kSuspect;
    case kFitFailed:
      return Status::kFailed;
    default:
      return Status::kNoData;
  }
}

// The order of severity is ok, suspect, failed, no data, so combining kFailed with kNoData gives
// kNoData. The ranks are spelled out here and do not depend on the enumerators' order; a new
// status needs its own rank, or it ranks with no data.
Status Worse(Status a, Status b) {
  auto rank = [](Status s) {
    switch (s) {
      case Status::kOk:
        return 0;
      case Status::kSuspect:
        return 1;
      case Status::kFailed:
        return 2;
      case Status::kNoData:
        return 3;
    }
    return 3;
  };
  return rank(a) >= rank(b) ? a : b;
}

namespace {

// Regularised lower incomplete gamma P(s, x) by its series, for x < s + 1.
double GammaPSeries(double s, double x) {
  // The sum is 1/s + x/(s(s+1)) + x^2/(s(s+1)(s+2)) + ..., each term made from the one before. For
  // s = 1, x = 1 it is 1 + 1/2 + 1/6 + ... = 1.718, and the factor e^-1 in the return turns that
  // into P = 0.632.
  double term = 1. / s, sum = term;
  for (int n = 1; n < 100000; ++n) {
    term *= x / (s + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
  }
  // The prefactor x^s e^-x / Gamma(s) is formed as a sum of logarithms, because x^s and Gamma(s)
  // would each overflow for large s although their ratio is moderate.
  return sum * std::exp(-x + s * std::log(x) - std::lgamma(s));
}

// Regularised upper incomplete gamma Q(s, x) by its continued fraction
// (modified Lentz), for x >= s + 1.
double GammaQFraction(double s, double x) {
  constexpr double kTiny = 1e-300;
  // c starts huge in place of an infinite value, and h starts as the first convergent 1/b. For s =
  // 1, x = 5 this gives h = 1/5; the first numerator is then 0, delta is 1, and the result is 5
  // e^-5 / 5 = e^-5 = 0.0067.
  double b = x + 1. - s, c = 1. / kTiny, d = 1. / b, h = d;
  for (int n = 1; n < 100000; ++n) {
    const double an = -n * (n - s);
    b += 2.;
    d = an * d + b;
    // d is inverted below and c divides in the next pass, so a value near zero is replaced by
    // kTiny to keep both divisions finite.
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1. / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.) < 1e-16) break;
  }
  return std::exp(-x + s * std::log(x) - std::lgamma(s)) * h;
}

}  // namespace

// The upper tail probability Q(ndf/2, chi2/2): the chance of a chi2 at least this large. For
// example chi2 = 2 with ndf = 2 gives s = 1, x = 1, hence 1 - 0.632 = 0.368.
double ChiSquareProbability(double chi2, int ndf) {
  // Written as !(chi2 >= 0) so that a NaN is caught together with negative values; chi2 < 0 would
  // let it through.
  if (ndf < 1 || !(chi2 >= 0)) return std::numeric_limits<double>::quiet_NaN();
  if (chi2 == 0) return 1.;
  // An infinite chi2 has to be answered here, since the logarithm and the linear term in the
  // prefactor would combine to NaN.
  if (std::isinf(chi2)) return 0.;
  const double s = 0.5 * ndf, x = 0.5 * chi2;
  // Each expansion converges quickly only on its own side of x = s + 1. The continued fraction
  // also yields the small tail directly, where 1 - P would lose its digits to cancellation.
  return x < s + 1. ? 1. - GammaPSeries(s, x) : GammaQFraction(s, x);
}

const char* CovarianceStatusName(int covStatus) {
  switch (covStatus) {
    case 1:
      return "approximate";
    case 2:
      return "forced positive definite";
    case 3:
      return "accurate";
    default:
      return "none";
  }
}

// Lists every reason to doubt a converged fit, in a fixed order. An empty list means either no
// doubt or a fit that did not end ok, so callers that need the difference must look at the status,
// as StatusOf does.
std::vector<std::string> SuspectReasons(const FitOutcome& fit) {
  std::vector<std::string> why;
  if (fit._Status != kFitOk) return why;
  if (fit._CovStatus != 3)
    why.push_back(std::string("covariance ") +
                  CovarianceStatusName(fit._CovStatus));
  // The number in the text is the zero-based index into _AtLimit.
  for (size_t k = 0; k < fit._AtLimit.size(); ++k)
    if (fit._AtLimit[k])
      why.push_back("variable parameter #" + std::to_string(k) + " at a limit");
  // Only a distance from 0 up to but not including 1 is reported; a negative value adds no reason.
  if (fit._NextMinimumDelta >= 0 && fit._NextMinimumDelta < 1) {
    char buf[96];
    snprintf(buf, sizeof buf,
             "another minimum %.3g above the best: the minimum is not unique",
             fit._NextMinimumDelta);
    why.push_back(buf);
  }
  // With no degrees of freedom a chi2 says nothing about the quality of the fit, so the
  // probability test below cannot run and this reason takes its place. Likelihood fits skip both
  // tests, because their minimum is not a chi2.
  if (!fit._LogLikelihood && fit._NDF <= 0 && fit._NFree > 0) {
    char buf[96];
    snprintf(buf, sizeof buf,
             "no degrees of freedom (%d points for %d parameters)",
             fit._NPoints, fit._NFree);
    why.push_back(buf);
  }
  if (!fit._LogLikelihood && fit._NDF > 0) {
    const double p = ChiSquareProbability(fit._FMin, fit._NDF);
    // A NaN probability, as from a negative or NaN minimum, compares false and adds no reason; an
    // infinite minimum gives probability 0.
    if (p < kSuspectProbability) {
      char buf[96];
      snprintf(buf, sizeof buf, "chi2 probability %.2g (chi2 %.4g for %d ndf)",
               p, fit._FMin, fit._NDF);
      why.push_back(buf);
    }
  }
  return why;
}

std::string SuspectNote(const FitOutcome& fit) {
  std::string note;
  for (const std::string& w : SuspectReasons(fit))
    note += (note.empty() ? "" : "; ") + w;
  return note;
}

// Finds the record by name or appends a new one with run false and status ok. Looking up a step
// therefore does not make it count: WriteSteps and FailedSteps pass over it until run is set.
StepRecord& Summary::Step(const std::string& name) {
  for (StepRecord& s : steps)
    if (s.name == name) return s;
  steps.push_back(StepRecord{name, false, Status::kOk, ""});
  return steps.back();
}

// A step that ran without data counts as failed here, while a suspect one does not, so a doubtful
// fit alone leaves the exit status at 0.
std::vector<std::string> Summary::FailedSteps() const {
  std::vector<std::string> failed;
  for (const StepRecord& s : steps)
    if (s.run && s.status != Status::kOk && s.status != Status::kSuspect)
      failed.push_back(s.name);
  return failed;
}

// Returns 3 when a step failed or an output file is incomplete, even if every step itself ended
// ok; otherwise 0.
int Summary::ExitStatus() const {
  return FailedSteps().empty() && health.incompleteFiles.empty() ? 0 : 3;
}

// Looks the key up under this object's prefix, whereas GetGlobal takes the key as given. Both
// leave value untouched when they return false, so a caller's default survives.
bool Truth::Get(const std::string& key, double& value) const {
  return GetGlobal(fPrefix + key, value);
}

bool Truth::GetGlobal(const std::string& key, double& value) const {
  const auto it = fValues.find(key);
  if (it == fValues.end()) return false;
  value = it->second;
  return true;
}

// An empty unit is stored as "1", marking a dimensionless quantity. The row carries an error from
// the start, which SetInjected needs for a pull.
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
  // The count is held as a double, exact up to 2^53, and WriteRows turns it back into an integer
  // for printing.
  r.value = static_cast<double>(count);
  return r;
}

// Call this before SetMinos, which only refines a pull that already exists; a later call would put
// the symmetric error back. A value of 1.2 +- 0.1 with 1.0 injected gets the pull 2.
void SetInjected(Row& row, double injected, bool pull,
                 const std::string& note) {
  row.hasInjected = true;
  row.injected = injected;
  // WriteRows lists every row with a non-empty pullNote under "no pull", so the note belongs to
  // rows for which no pull is wanted.
  row.pullNote = note;
  // A zero, negative or non-finite error gives no pull, which also keeps the division below
  // defined.
  row.hasPull = pull && row.hasValue && row.hasError && row.error > 0 &&
                std::isfinite(row.value) && std::isfinite(row.error);
  row.pull = row.hasPull ? (row.value - injected) / row.error : 0.;
}

// Takes over the asymmetric interval of parameter k. On false the row is unchanged and keeps its
// symmetric pull; that happens for an index out of range, a non-zero MINOS status, or sides that
// are not finite with lower < 0 < upper.
bool SetMinos(Row& row, const FitOutcome& fit, int k) {
  const size_t i = static_cast<size_t>(k);
  if (k < 0 || i >= fit._MinosUpper.size() || i >= fit._MinosLower.size() ||
      i >= fit._MinosStatus.size() || fit._MinosStatus[i] != 0)
    return false;
  const double lo = fit._MinosLower[i], up = fit._MinosUpper[i];
  if (!(lo < 0) || !(up > 0) || !std::isfinite(lo) || !std::isfinite(up))
    return false;
  row.hasMinos = true;
  row.minosLower = lo;
  row.minosUpper = up;
  if (row.hasPull) {
    const double d = row.value - row.injected;
    // A value above the injected one is judged by its lower error, one below by its upper error.
    // With value 1.2, injected 1.0 and lower side -0.2 the pull is 0.2 / 0.2 = 1.
    row.pull = d / (d > 0 ? -lo : up);
  }
  return true;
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

// The systematic column of a row: "+up/-down" ("-" without one).
std::string SystematicCell(const Row& r) {
  // systDown is printed behind a literal minus sign, so it is expected as a positive size, unlike
  // minosLower, which carries its own sign.
  if (!r.hasValue || !r.hasSystematic) return "-";
  char buf[48];
  snprintf(buf, sizeof buf, "+%.3g/-%.3g", r.systUp, r.systDown);
  return buf;
}

void WriteRows(FILE* out, const std::vector<Row>& rows) {
  // A systematic column beside the statistical one only when the
  // systematics step gave one to some row: the table is otherwise the same.
  bool systematic = false;
  for (const Row& r : rows) systematic |= r.hasSystematic;
  if (systematic)
    fprintf(out, "%-44s %14s %12s %19s %14s %8s  %-8s %s\n", "quantity",
            "recovered", "uncertainty", "systematic", "injected", "pull",
            "status", "unit");
  else
    fprintf(out, "%-44s %14s %12s %14s %8s  %-8s %s\n", "quantity", "recovered",
            "uncertainty", "injected", "pull", "status", "unit");
  // The rule grows by 20 characters with the systematic column: its width of 19 plus the
  // separating space. The header and row formats must change together with it.
  fprintf(out, "%s\n", std::string(systematic ? 138 : 118, '-').c_str());
  for (const Row& r : rows) {
    // Each cell starts as "-" and is overwritten only when the row has that quantity, so absent
    // numbers stay visible and the columns stay aligned.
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
    if (systematic)
      fprintf(out, "%-44s %14s %12s %19s %14s %8s  %-8s %s\n", r.name.c_str(),
              value, error, SystematicCell(r).c_str(), injected, pull,
              StatusName(r.status), r.unit.c_str());
    else
      fprintf(out, "%-44s %14s %12s %14s %8s  %-8s %s\n", r.name.c_str(), value,
              error, injected, pull, StatusName(r.status), r.unit.c_str());
  }
  // Why a known injected value gives no pull, and what an injected value
  // stands for when it is not the simulator's own: each note once, with the
  // rows it applies to.
  auto grouped = [&rows](std::string Row::*member) {
    // A list searched linearly keeps the notes in the order in which the rows first use them. Rows
    // sharing a note are joined, so the same text on rows A and B prints once, after "A, B".
    std::vector<std::pair<std::string, std::string>> notes;
    for (const Row& r : rows) {
      const std::string& note = r.*member;
      if (note.empty()) continue;
      auto it = notes.begin();
      while (it != notes.end() && it->first != note) ++it;
      if (it == notes.end())
        notes.emplace_back(note, r.name);
      else
        it->second += ", " + r.name;
    }
    return notes;
  };
  const auto noPull = grouped(&Row::pullNote);
  if (!noPull.empty()) fprintf(out, "\nno pull:\n");
  for (const auto& [note, names] : noPull)
    fprintf(out, "  %s: %s\n", names.c_str(), note.c_str());
  // Set by the first row with an interval, so the heading appears once, and not at all when there
  // is none.
  bool minos = false;
  for (const Row& r : rows) {
    if (!r.hasMinos) continue;
    if (!minos)
      fprintf(out,
              "\nMINOS intervals (the pulls use the side "
              "facing the injected value):\n");
    minos = true;
    fprintf(out, "  %-44s %+.3g / %+.3g\n", r.name.c_str(), r.minosLower,
            r.minosUpper);
  }
  const auto injected = grouped(&Row::injectedNote);
  if (!injected.empty()) fprintf(out, "\ninjected:\n");
  for (const auto& [note, names] : injected)
    fprintf(out, "  %s: %s\n", names.c_str(), note.c_str());
}

// The covariance status in the fits table: a word of at most 8 letters.
const char* CovarianceShort(int covStatus) {
  switch (covStatus) {
    case 1:
      return "approx";
    case 2:
      return "forced";
    case 3:
      return "accurate";
    default:
      return "none";
  }
}

void WriteFits(FILE* out, const std::vector<FitRecord>& fits) {
  // Without fits the heading is left out as well.
  if (fits.empty()) return;
  fprintf(out, "\nfits\n");
  fprintf(out, "%-34s %-8s %6s %10s %14s %-7s %6s %6s  %s\n", "fit", "status",
          "flag", "EDM", "minimum", "of", "points", "ndf", "cov");
  for (const FitRecord& f : fits) {
    const FitOutcome& o = f.outcome;
    fprintf(out, "%-34s %-8s %6d %10.3g %14.6g %-7s %6d %6d  %s\n",
            f.name.c_str(), StatusName(StatusOf(o)), o._ErrorFlag, o._EDM,
            o._FMin, o._LogLikelihood ? "-lnL" : "chi2", o._NPoints, o._NDF,
            CovarianceShort(o._CovStatus));
  }
  for (const FitRecord& f : fits)
    if (StatusOf(f.outcome) == Status::kSuspect)
      fprintf(out, "  %s: SUSPECT: %s\n", f.name.c_str(),
              SuspectNote(f.outcome).c_str());
  for (const FitRecord& f : fits)
    if (f.name == "unfolded spectrum") {
      // The record is recognised by its exact name, so renaming the fit where it is recorded would
      // silently drop this explanation.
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
    // Continuation lines, such as the individual weather gaps, pass an empty label and so land in
    // the value column.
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
    // The number of missing months comes first, followed by their names; with none missing the
    // line reads just 0.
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

// The systematics step's sources: size, moves, and why one did not run.
void WriteSystematicSources(FILE* out, const Summary& s) {
  const SystematicsRecord& rec = s.systematics;
  if (!rec.run) return;
  fprintf(out, "\nsystematic sources (their shifts in systematics_run%d.dat)\n",
          s.run.runId);
  for (const SystematicSourceRecord& src : rec.sources) {
    char size[64] = "";
    if (!src.unit.empty())
      snprintf(size, sizeof size, "+-%g %s", src.size, src.unit.c_str());
    // The temporary strings behind the c_str() calls live until the end of the whole fprintf
    // statement. Moving one of these pointers into a variable beforehand would leave it dangling.
    fprintf(
        out, "  %-22s %-16s %s%s\n", src.name.c_str(), size,
        src.run ? (std::to_string(src.moves) + " move(s)").c_str() : "not run",
        src.note.empty() ? "" : (": " + src.note).c_str());
  }
}

void WriteSteps(FILE* out, const Summary& s) {
  fprintf(out, "\nsteps\n");
  for (const StepRecord& st : s.steps) {
    // Records that exist only because Step was asked for them are left out.
    if (!st.run) continue;
    fprintf(out, "  %-11s %-8s %s\n", st.name.c_str(), StatusName(st.status),
            st.note.c_str());
  }
}

}  // namespace

// Builds one line with as much detail as the curve record offers: no parameters for the
// energy-dependent model, bare values without errors, or values with errors and the extrapolated
// share. The note is appended in all three cases.
std::string EnergyCurveLine(const EnergyCurve& e) {
  std::string line = "energies from the " + e.source + " attenuation curve";
  char buf[200];
  if (e.energyDependent) {
    line += " (energy-dependent model)";
  } else if (!e.hasErrors) {
    snprintf(buf, sizeof buf, ": a = %.5g, b = %.5g, c = %.5g", e.a, e.b, e.c);
    line += buf;
  } else {
    // The text ends in a comma because c follows separately, either with its error or marked as
    // held when it was not fitted.
    snprintf(buf, sizeof buf, ": a = %.5g +- %.3g, b = %.5g +- %.3g, ", e.a,
             e.errA, e.b, e.errB);
    line += buf;
    if (e.cFitted)
      snprintf(buf, sizeof buf, "c = %.5g +- %.3g", e.c, e.errC);
    else
      snprintf(buf, sizeof buf, "c = %.5g (held)", e.c);
    line += buf;
    // The test also protects the division. With 1200 of 10000 events beyond the measured angle the
    // line reports 12.0 %.
    if (e.events > 0) {
      snprintf(buf, sizeof buf,
               "; measured up to %.1f deg, %.1f %% of the events beyond it "
               "(extrapolated)",
               e.measuredThetaMax,
               100. * static_cast<double>(e.eventsBeyond) /
                   static_cast<double>(e.events));
      line += buf;
    }
  }
  if (!e.note.empty()) line += " (" + e.note + ")";
  return line;
}

// The rows come first and the input health last. The stream is only written to here; opening and
// closing it, and checking it for write errors, is left to the caller.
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
  fprintf(out, "%s\n", EnergyCurveLine(r.energyCurve).c_str());
  fprintf(out, "\n");
  WriteRows(out, s.rows);
  WriteFits(out, s.fits);
  WriteSteps(out, s);
  WriteSystematicSources(out, s);
  WriteHealth(out, s);
}

}  // namespace analysis
