// The machine-readable summary of a morvex-analysis run: summary_run<id>.json
// next to the text summary, written from the same summary model. It holds
// every recovered quantity (value, uncertainty, unit, injected value, pull,
// status), every fit (status, chi^2 or -ln L, degrees of freedom, covariance
// of the variable parameters), the steps, the input health, and the
// provenance of the run: library version, the git commit of the build, the
// command line, every setting, each input file with its size and SHA-256,
// and the start and end time. docs/summary.schema.json describes it.
#ifndef MORVEX_ANALYSIS_SUMMARYJSON_H
#define MORVEX_ANALYSIS_SUMMARYJSON_H

#include <string>
#include <vector>

#include "Options.h"
#include "Summary.h"

namespace analysis {

// One input file of the run, as the provenance lists it.
struct InputFile {
  std::string path;
  long long size = -1;  // bytes; -1 when the file cannot be read
  std::string sha256;   // lower-case hex; empty when the file cannot be read
};

// Size and SHA-256 of a file, read in blocks (never whole into memory).
InputFile DescribeFile(const std::string& path);

// The files a run with these options reads from its data folder: the event
// list, the weather files, the bad periods, every hexagon archive and the
// truth file (those that exist), then the partial files of pseudo-
// experiments merged into the run, in that order.
std::vector<std::string> InputFilesOf(const Options& o);

// The JSON text of the summary. `inputs` are the provenance's input files;
// `startUTC` and `endUTC` the run's start and end (seconds since 1970, with
// fractions).
std::string SummaryJsonText(const Summary& s, const Options& o,
                            const std::vector<InputFile>& inputs,
                            double startUTC, double endUTC);

// Writes <output folder>/summary_run<id>.json for the finished run: hashes
// the inputs, takes the end time now (the start time is the program's
// start). On success the path is added to s.outputFiles; on failure to
// s.health.incompleteFiles, with a message on standard error. Returns true
// when the file was written completely.
bool WriteSummaryJson(const Options& o, Summary& s);

}  // namespace analysis

#endif
