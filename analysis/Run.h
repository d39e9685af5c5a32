// One run of the analysis chain, as morvex-analysis and the Python module
// make it: the options (parsed and validated by ParseArguments) in, the
// output files and the summaries written, an exit status out.
//
// Exit status: 0 when every requested step succeeded and every output file
// was written completely; 2 for bad options, missing folders, an output
// folder that cannot be written or that another run holds, or partial files
// that are not this run's (before any work); 3 when a step failed or had no
// data, or an output file is incomplete (the summary is still written); 1
// when the inputs or the event list could not be read.
#ifndef MORVEX_ANALYSIS_RUN_H
#define MORVEX_ANALYSIS_RUN_H

#include <string>

#include "Options.h"

namespace analysis {

struct RunOutcome {
  int status = 0;
  // The summaries written ("" when none): summary_run<id>.txt and .json.
  std::string summaryText, summaryJson;
  // A shard's partial file ("" for a run that is not a shard).
  std::string partialFile;
};

// Runs the chain. `commandLine` goes into the summary's provenance. The
// console handlers of the chain are installed for the run and the previous
// ones put back at its end; the library's settings stay as the run set
// them.
RunOutcome RunChain(Options& o, const std::string& commandLine);

}  // namespace analysis

#endif
