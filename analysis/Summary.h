// The summary of one morvex-analysis run as data: the recovered quantities
// with their uncertainties, units, injected values, pulls and statuses; the
// outcome of every fit; the status of every step; the health of the inputs;
// and the run's settings. The text summary (WriteSummaryText) and any other
// rendering of a run (a JSON file, a report page) are written from this one
// model, so they always agree.
//
// Stability: the members below keep their names and meanings; new
// information comes as new members.
#ifndef MORVEX_ANALYSIS_SUMMARY_H
#define MORVEX_ANALYSIS_SUMMARY_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MorvexCommon.h"

namespace analysis {

// Status of a row and of a step.
//   kOk     - the quantity comes from a successful operation;
//   kFailed - its fit (or operation) ended abnormally: the value is the
//             minimiser's best point, not a result to trust;
//   kNoData - there was nothing to fit: the value is not a result at all;
//   kSuspect - its fit ended normally but is not to be trusted as it
//             stands: its covariance is not accurate, a parameter sits at
//             a limit, its chi^2 probability is below kSuspectProbability
//             (or a chi^2 fit has no degrees of freedom to judge it by), or
//             another minimum lies within one unit of the objective
//             (SuspectReasons). A run with suspect rows still exits with 0.
// (kSuspect comes last so that the values of the first three stay.)
enum class Status { kOk, kFailed, kNoData, kSuspect };

// "ok", "FAILED", "NO DATA" or "SUSPECT".
const char* StatusName(Status s);
// The row status of a fit outcome (a fit that did not run counts as no
// data; failed and no data map to themselves; an ok fit with a reason in
// SuspectReasons is suspect).
Status StatusOf(const FitOutcome& fit);
// The worse of two statuses: ok, then suspect, failed, no data.
Status Worse(Status a, Status b);

// A chi^2 fit whose probability lies below this is suspect.
constexpr double kSuspectProbability = 1e-6;
// Probability that a chi^2 variable of `ndf` degrees of freedom exceeds
// `chi2` (the regularised upper incomplete gamma function Q(ndf/2,
// chi2/2)); NaN for ndf < 1 or a chi2 that is negative or not a number.
double ChiSquareProbability(double chi2, int ndf);
// Why an ok fit is suspect, one phrase per reason ("covariance
// approximate", "chi2 probability 3.2e-09", ...); empty for a fit without
// doubt and for a fit that is not ok.
std::vector<std::string> SuspectReasons(const FitOutcome& fit);
// The reasons joined with "; ".
std::string SuspectNote(const FitOutcome& fit);
// "accurate", "approximate", "forced positive definite" or "none".
const char* CovarianceStatusName(int covStatus);

// One recovered quantity.
struct Row {
  std::string step;  // "input", "cic", "efficiency", "spectrum", "weather",
                     // "rate": the step that produced the row
  std::string name;  // what it is, e.g. "unfolded spectrum gamma2"
  std::string unit;  // never empty: "1" for a pure number, "events" for counts
  bool isCount = false;  // an integer count: value holds it exactly, no error
  bool hasValue = true;  // false: nothing was recovered (a step without data)
  double value = 0.;
  bool hasError = false;  // false: no uncertainty (counts, exposure)
  double error = 0.;
  bool hasInjected = false;  // the truth file gives the injected value
  double injected = 0.;
  bool hasPull = false;  // (value - injected) / error is meaningful
  double pull = 0.;
  // Why a known injected value is not used for a pull (empty otherwise),
  // e.g. "folded spectrum" for the raw-spectrum parameters.
  std::string pullNote;
  // What the injected column holds when it is not the simulator's value
  // itself (empty otherwise), e.g. the residual expected after a correction.
  std::string injectedNote;
  // The MINOS interval of a fitted parameter: value + minosLower (<= 0) to
  // value + minosUpper (>= 0). With it the pull divides by the side that
  // faces the injected value (SetMinos).
  bool hasMinos = false;
  double minosLower = 0., minosUpper = 0.;
  // The systematic uncertainty from the systematics step (the sum in
  // quadrature of its sources' shifts): value + systUp above, value -
  // systDown below (both >= 0).
  bool hasSystematic = false;
  double systUp = 0., systDown = 0.;
  Status status = Status::kOk;
};

// The outcome of one fit, named for the summary.
struct FitRecord {
  std::string step;  // as Row::step
  std::string name;  // e.g. "raw spectrum", "weather sec(theta) bin 2"
  FitOutcome outcome;
};

// The attenuation curve that set the events' energies: the cic step's
// fitted curve (when it ran and its fit is ok, unless --energy-curve
// built-in) or the reader's built-in one.
struct EnergyCurve {
  std::string source = "built-in";  // "fitted" or "built-in"
  // The built-in energy-dependent model (--energy-dependence): its
  // coefficients follow S38, a, b and c below are not used.
  bool energyDependent = false;
  double a = 0., b = 0., c = 0.;  // S = S38 (1 + a x + b x^2 + c x^3)
  bool hasErrors = false;         // the fitted curve's uncertainties below
  double errA = 0., errB = 0., errC = 0.;
  bool cFitted = false;  // c was a free parameter of the fit (--use-c)
  // The fitted curve's measured range: the largest zenith angle of its
  // bins with a cut value (degrees), and the events beyond it, whose
  // energies come from the curve's extrapolation (0 and 0 otherwise).
  double measuredThetaMax = 0.;
  long long eventsBeyond = 0;
  long long events = 0;  // the events the fitted curve gave energies
  // Why the built-in curve set the energies although the fitted one was
  // asked for (empty otherwise).
  std::string note;
};

// One step of the analysis chain.
struct StepRecord {
  std::string name;  // "cic", "efficiency", "spectrum", "weather", "rate"
  bool run = false;  // requested and started
  Status status = Status::kOk;
  std::string note;  // why the status is not ok (empty when ok)
};

// What the inputs held and what the reader kept.
struct InputHealth {
  long long linesRead = 0;  // lines of the event list
  long long selected = 0;   // events kept
  // Lines rejected by reason, in the reader's order: (reason name, count).
  std::vector<std::pair<std::string, long long>> rejected;
  bool haveReaderCounts = false;  // the reader reported the counts above

  // Weather series (only when a step or the reader used it).
  bool haveWeather = false;
  uint32_t weatherFirst = 0, weatherLast = 0;  // first and last record, UTC
  // Gaps of more than a day inside the analysis window: (from, to) UTC.
  std::vector<std::pair<uint32_t, uint32_t>> weatherGaps;
  // Seconds of the window before the first / after the last record.
  double weatherMissingBefore = 0., weatherMissingAfter = 0.;

  // Hexagon archives: months of the window without an archive ("YYYY-MM").
  bool haveHexagons = false;
  std::vector<std::string> missingMonths;
  // Bad periods of the array overlapping the window: count and seconds.
  long long badPeriods = 0;
  double badSeconds = 0.;

  // Warnings that are not tied to a row, in the order they were found
  // (e.g. "the window reaches 3.2 days past the weather series").
  std::vector<std::string> warnings;
  // Output files the library could not write completely.
  std::vector<std::string> incompleteFiles;
};

// How the run was made.
struct RunInfo {
  std::string arrayName;  // "regular" or "infill"
  std::string listName;
  std::string dataDir, outputDir;
  uint32_t utcStart = 0, utcEnd = 0;
  double thetaCut = 0.;  // degrees applied (the array's maximum when 0 given)
  unsigned seed = 1;
  int pseudo = 0;                  // pseudo-experiments of the spectrum
  int jobs = 0;                    // worker processes that ran them (0: none)
  bool poissonSampleSize = false;  // pseudo-experiment sizes drawn from Poisson
  std::string sampler;             // how they are drawn (--sampler)
  int runId = 1;
  std::vector<std::string> steps;  // requested steps, in run order
  std::string commandLine;
  EnergyCurve energyCurve;  // the curve that set the energies
};

// One source of the systematics step.
struct SystematicSourceRecord {
  std::string name;  // "energy scale", "attenuation curve", "efficiency",
                     // "exposure", "objective bin-centre", "objective poisson"
  double size = 0.;  // as the user gave it (0 for an objective)
  std::string unit;  // "relative", "sigma" or "" (an objective)
  bool run = false;  // false: not run, `note` says why
  std::string note;  // why it did not run, or which of its variations failed
  // Its variations: one per eigenvector (attenuation curve, efficiency),
  // otherwise one; each moved both ways, but an objective has one side.
  int moves = 0;
  bool oneSided = false;
  int failedFits = 0;  // variations whose spectrum fit failed
  // Per quantity: the signed shift of each move (up, down; down empty for a
  // one-sided source), and the source's upward and downward uncertainty
  // (the sum in quadrature over its moves, both >= 0).
  std::vector<std::vector<double>> shiftUp, shiftDown;
  std::vector<double> up, down;
};

// The systematics step's results: the quantities it shifts (the unfolded
// and the raw spectrum parameters, then the unfolded flux of every bin),
// their nominal values, every source, and the totals.
struct SystematicsRecord {
  bool run = false;
  std::vector<std::string> keys;   // "unfolded.p0", "raw.p0", "flux.b01", ...
  std::vector<std::string> names;  // the quantity as the rows name it
  std::vector<double> energies;    // EeV: bin centre of a flux, 0 otherwise
  std::vector<double> nominal;
  std::vector<SystematicSourceRecord> sources;
  std::vector<double> totalUp, totalDown;  // both >= 0
};

// The whole summary.
struct Summary {
  RunInfo run;
  InputHealth health;
  std::vector<StepRecord> steps;
  std::vector<Row> rows;
  std::vector<FitRecord> fits;
  // The output files the run wrote completely (paths): the steps' in the
  // order they were completed (a step process's when it reported back),
  // then the text and the JSON summary.
  std::vector<std::string> outputFiles;
  // The systematics step (run false when it did not run).
  SystematicsRecord systematics;

  // The step record of `name`, made on first use.
  StepRecord& Step(const std::string& name);
  // Names of the steps whose status is neither ok nor suspect, in run
  // order.
  std::vector<std::string> FailedSteps() const;
  // Exit status of the run: 0 when every step is ok (or suspect) and every
  // output file complete, 3 otherwise.
  int ExitStatus() const;
};

// Fills the injected value (key of truth.txt, "" for none) and the pull of
// a row. `pull` false keeps the injected value as a guide only, with `note`.
class Truth {
 public:
  Truth(const std::map<std::string, double>& values, const std::string& prefix)
      : fValues(values), fPrefix(prefix) {}
  // Injected value of `key` (without the array prefix), if any.
  bool Get(const std::string& key, double& value) const;
  // Injected value of a key with no array prefix (e.g. "utc_start").
  bool GetGlobal(const std::string& key, double& value) const;
  bool Empty() const { return fValues.empty(); }

 private:
  const std::map<std::string, double>& fValues;
  std::string fPrefix;
};

// Row builders. A value row with an uncertainty; a count row; pulls are
// computed when the injected value is known, the error positive and `pull`
// true.
Row ValueRow(const std::string& step, const std::string& name, double value,
             double error, const std::string& unit);
Row CountRow(const std::string& step, const std::string& name, long long count);
// Gives a row the MINOS interval of variable parameter `k` of `fit` when
// MINOS found both sides, and computes the pull with the side facing the
// injected value: (value - injected) / |lower| when the value lies above it,
// / upper otherwise. Returns false (the row unchanged) without an interval.
bool SetMinos(Row& row, const FitOutcome& fit, int k);
void SetInjected(Row& row, double injected, bool pull = true,
                 const std::string& note = "");

// Writes the text summary: the table of rows with their status column, the
// fits, the steps and the input-health section.
void WriteSummaryText(FILE* out, const Summary& s);

// "energies from the fitted attenuation curve: a = ..., b = ..., c = ..."
// (with the note, when there is one): the summary's line on the curve.
std::string EnergyCurveLine(const EnergyCurve& e);

// "YYYY-MM-DD hh:mm:ss" of a UTC second.
std::string FormatUTC(uint32_t utc);

}  // namespace analysis

#endif
