// The program's message and fatal handlers.
#include "Console.h"

#include <cstdio>
#include <cstring>

#include "IoMorvex.h"

namespace analysis {

namespace {

bool gQuiet = false;
bool gFatalEnds = false;

// The path in "<...> output file PATH could not be written completely: ..."
// or "cannot open output file PATH: results are lost".
bool IncompletePath(const char* text, std::string& path) {
  static const char* const kPatterns[2][2] = {
      {"cannot open output file ", ": results are lost"},
      {"output file ", " could not be written completely"}};
  for (const auto& p : kPatterns) {
    const char* at = strstr(text, p[0]);
    if (!at) continue;
    at += strlen(p[0]);
    const char* end = strstr(at, p[1]);
    if (!end) continue;
    path.assign(at, static_cast<size_t>(end - at));
    return true;
  }
  return false;
}

// The console line the library would print, then what the run learns.
void Handle(ENUMMESS level, const char* source, const char* text) {
  ConsoleRecord& r = Console();
  static const char kWriting[] = "writing output file ";
  if (level == kInfo && strncmp(text, kWriting, sizeof kWriting - 1) == 0)
    r.written.emplace_back(text + sizeof kWriting - 1);
  std::string path;
  if (level == kWarning) {
    ++r.warnings;
    if (IncompletePath(text, path)) r.incomplete.push_back(path);
  }
  switch (level) {
    case kPlain:
      if (gQuiet) return;
      fprintf(stdout, "\t%s\n", text);
      fflush(stdout);
      return;
    case kInfo:
      if (gQuiet) return;
      fprintf(stdout, " -- info - %s ---> %s\n", source, text);
      fflush(stdout);
      return;
    case kWarning:
      fprintf(stderr, " -- WARNING - %s ---> %s\n", source, text);
      fflush(stderr);
      return;
    case kFatal:
      fprintf(stderr, " -- FATAL - %s ---> %s\n", source, text);
      fflush(stderr);
      return;
  }
}

void Fatal(const char* source, const char* text) {
  if (gFatalEnds) return;  // the library then ends the process (status 1)
  throw LibraryFatal(std::string(source) + ": " + text);
}

}  // namespace

ConsoleRecord& Console() {
  static ConsoleRecord record;
  return record;
}

void InstallConsole(bool quiet, int repeatLimit) {
  gQuiet = quiet;
  SetMessageHandler(Handle);
  SetFatalHandler(Fatal);
  SetMessageRepeatLimit(repeatLimit);
  SetProgressTerminalOnly(true);
}

void FatalEndsProcess(bool on) { gFatalEnds = on; }

}  // namespace analysis
