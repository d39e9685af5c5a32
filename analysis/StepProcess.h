// Steps that run beside the pseudo-experiments: the weather-coefficient fit
// and the rate study read the events and the shared inputs but nothing the
// spectrum makes, so with more than one job they run in a process of their
// own while the spectrum step runs here. The process sends back what the
// steps added to the summary and what the messages told the run (files
// written, files incomplete, warnings); the run takes it over where the
// steps would have added it in a run of one process, so the summary and
// every output file are the same.
#ifndef MORVEX_ANALYSIS_STEP_PROCESS_H
#define MORVEX_ANALYSIS_STEP_PROCESS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Summary.h"

namespace analysis {

// Where the summary and the console record stand: what came after it is
// what a group of steps added.
struct SummaryMark {
  size_t rows = 0, fits = 0, warnings = 0, written = 0, incomplete = 0;
  long long consoleWarnings = 0;
};
SummaryMark MarkSummary(const Summary& sum);

// What a group of steps added to the summary and to the console record.
struct StepResults {
  std::vector<StepRecord> steps;  // the records of the group's steps
  std::vector<Row> rows;
  std::vector<FitRecord> fits;
  std::vector<std::string> warnings;  // of the input-health section
  std::vector<std::string> written, incomplete;
  long long consoleWarnings = 0;
};
// The additions since `mark`, with the records of the steps `names` (those
// that ran).
StepResults ResultsSince(const Summary& sum, const SummaryMark& mark,
                         const std::vector<std::string>& names);
// Adds the results to the summary and to the console record, as the steps
// would have added them here.
void ApplyResults(Summary& sum, const StepResults& results);

// The text form the process sends (exact: doubles by their bits), and its
// reading; false for a text that is not one whole record.
std::string EncodeResults(const StepResults& results);
bool DecodeResults(const std::string& text, StepResults& results);

// One process running a group of steps. Start forks it: the child runs
// `steps` (which fills the child's copy of the summary), sends the results
// of `names` and ends. Collect waits for it and returns its results; false
// (with the reason in `error`) when it could not start, died or sent no
// whole record: the caller then runs the steps itself.
class StepProcess {
 public:
  StepProcess() = default;
  StepProcess(const StepProcess&) = delete;
  StepProcess& operator=(const StepProcess&) = delete;
  ~StepProcess();

  bool Start(Summary& sum, const std::vector<std::string>& names,
             const std::function<void()>& steps);
  bool Collect(StepResults& results, std::string& error);
  bool Running() const { return fChild.Running(); }

 private:
  ChildProcess fChild;
  int fPipe = -1;
};

}  // namespace analysis

#endif
