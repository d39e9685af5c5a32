// morvex-analysis: the analysis a physicist writes first. Reads one event
// list, builds the attenuation curve, extracts the trigger efficiency,
// builds and unfolds the energy spectrum with pseudo-experiments, fits the
// weather coefficients and studies the daily rate, writing every output file
// of the library. When the data folder holds a truth file (as written by
// morvex-simulate) the recovered values are printed against the injected
// ones, with their pulls. The chain itself is the analysis layer
// (MorvexTools::Analysis); this program is its command line.
//
// Exit status (docs/programs.md has the full list): 0 when every requested
// step succeeded (or ended SUSPECT) and every output file was written
// completely; 2 before any work, for bad options or a bad configuration
// file, missing folders, an output folder that cannot be written or that
// another run holds, a zenith cut or weather window the steps cannot honour,
// partial files that are not this run's or a shard whose file exists; 3 when
// a step failed or had no data, or an output file is incomplete (the summary
// is still written); 1 when the event list or the shared inputs could not be
// read.
#include <string>

#include "ChildProcess.h"
#include "Options.h"
#include "Run.h"

int main(int argc, char** argv) {
  analysis::Options o;
  if (const int rc = analysis::ParseOptions(argc, argv, o); rc >= 0) return rc;
  std::string commandLine;
  for (int i = 0; i < argc; ++i) {
    if (i) commandLine += ' ';
    commandLine += argv[i];
  }
  // An interrupted run ends its workers and removes its private scratch
  // folder.
  analysis::InstallInterruptCleanup();
  return analysis::RunChain(o, commandLine).status;
}
