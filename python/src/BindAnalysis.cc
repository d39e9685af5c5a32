// The analysis chain from Python: one run as morvex-analysis makes it,
// through the same layer (options, validation, steps, summaries).
#include <sstream>
#include <string>
#include <vector>

#include "Bindings.h"
#include "Options.h"
#include "Run.h"

namespace morvexpy {

// Binds one entry point that parses the arguments, runs the chain and hands back a three-element
// tuple in every case that does not raise.
void BindAnalysis(py::module_& m) {
  m.def(
      "_run_analysis",
      [](const std::vector<std::string>& args) {
        analysis::Options o;
        std::ostringstream out, err;
        const int rc = analysis::ParseArguments(args, o, out, err);
        // A negative code means the run goes on. Zero ends it here with status 0 and two empty
        // paths; a positive code becomes a ValueError carrying the text of err.
        if (rc >= 0) {
          if (rc == 0) return py::make_tuple(0, std::string(), std::string());
          throw py::value_error(err.str());
        }
        std::string commandLine = "morvextools.run_analysis";
        for (const std::string& a : args) commandLine += " " + a;
        analysis::RunOutcome outcome;
        // The outcome is declared outside the lambda and filled by reference, so the Python tuple
        // is built only after Call has returned.
        Call([&] { outcome = analysis::RunChain(o, commandLine); });
        return py::make_tuple(outcome.status, outcome.summaryJson,
                              outcome.partialFile);
      },
      py::arg("args"),
      "Runs the analysis chain with morvex-analysis's arguments; returns "
      "(exit status, path of the JSON summary, path of a shard's partial "
      "file).");
}

}  // namespace morvexpy
