// The chain's console: every line of the library still reaches it (as the
// library prints it, the fit lines made of numbers alone named:
// "raw-spectrum fit parameter #k: ...", "rate fit call: norm ..."), a fatal
// condition ends the step under way, and the run's record of the output
// files written and of those not written completely comes from the
// library's record of its output files (OutputFiles.h), not from the
// messages.
#ifndef MORVEX_ANALYSIS_CONSOLE_H
#define MORVEX_ANALYSIS_CONSOLE_H

#include <stdexcept>
#include <string>
#include <vector>

namespace analysis {

// Thrown by the fatal handler after the library printed a fatal message:
// the step under way ends, the run goes on with the next one.
struct LibraryFatal : std::runtime_error {
  explicit LibraryFatal(const std::string& what) : std::runtime_error(what) {}
};

// What the messages told the run.
struct ConsoleRecord {
  std::vector<std::string> written;     // complete and in place, in order
  std::vector<std::string> incomplete;  // not written completely / not opened
  long long warnings = 0;
};

// Installs the message and fatal handlers, the library's repeat limit (a
// message of one source and format at most `repeatLimit` times, whatever
// its values; the rest counted in one "... repeated" line) and the
// terminal-only progress display. `quiet` drops the info and plain lines
// (warnings stay).
void InstallConsole(bool quiet, int repeatLimit);
// The record so far (the handlers fill it).
ConsoleRecord& Console();
// Called with each output file's path when the library opens it (before a
// line is written), e.g. to list the run's files while it runs.
void SetOpenedFileHook(void (*hook)(const std::string& path));
// Adds the files that were opened and never closed to the record's
// incomplete list.
void CollectIncompleteFiles();
// Fatal messages end the process as the library does by default (exit 1),
// for the parts of the run that cannot go on without their result.
void FatalEndsProcess(bool on);

}  // namespace analysis

#endif
