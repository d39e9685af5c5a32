// The program's message and fatal handlers.
#include "Console.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "IoMorvex.h"
#include "OutputFiles.h"

namespace analysis {

namespace {

bool gQuiet = false;
bool gFatalEnds = false;

void (*gOpenedHook)(const std::string& path) = nullptr;

void AddOnce(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end())
    list.push_back(path);
}

// The library's record of its output files: each file is announced when it
// is opened and again when it is closed, whole or not.
std::map<std::string, bool>& OpenFiles() {
  static std::map<std::string, bool> open;
  return open;
}

void RecordOutputFile(const OutputFileRecord& record, void*) {
  ConsoleRecord& r = Console();
  bool& isOpen = OpenFiles()[record._Path];
  auto drop = [&](std::vector<std::string>& list) {
    list.erase(std::remove(list.begin(), list.end(), record._Path), list.end());
  };
  if (!isOpen) {  // opened
    isOpen = true;
    if (gOpenedHook) gOpenedHook(record._Path);
    return;
  }
  isOpen = false;  // closed, in its final state
  drop(r.written);
  drop(r.incomplete);
  (record._Complete ? r.written : r.incomplete).push_back(record._Path);
}

// How many numbers `text` holds when it is nothing but numbers separated by
// blanks (0 otherwise).
int BareNumbers(const char* text) {
  int n = 0;
  const char* p = text;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') return n;
    char* end = nullptr;
    strtod(p, &end);
    if (end == p || (*end != ' ' && *end != '\0')) return 0;
    ++n;
    p = end;
  }
}

// Some fit lines of the library are numbers alone: the two spectrum fits
// print each parameter as "value error", the rate fit prints its parameters
// and chi^2 at every call. The console names them, so that a log holds no
// number without its meaning; the numbers keep their text.
std::string Labelled(ENUMMESS level, const char* source, const char* text) {
  static std::string lastSource;
  static int next = 0;
  const bool raw = strcmp(source, "EnergySpectrum::BuildRawSpectrum") == 0;
  const bool unfold = strcmp(source, "EnergySpectrum::Unfold") == 0;
  if (level == kInfo && (raw || unfold) && BareNumbers(text) == 2) {
    if (lastSource != source) next = 0;
    lastSource = source;
    char a[32] = "", b[32] = "";
    sscanf(text, "%31s %31s", a, b);
    return std::string(raw ? "raw-spectrum" : "unfolding") +
           " fit parameter #" + std::to_string(next++) + ": " + a + " +/- " + b;
  }
  lastSource.clear();
  if (level == kPlain && source[0] == '\0' && BareNumbers(text) == 4) {
    char v[4][32] = {"", "", "", ""};
    sscanf(text, "%31s %31s %31s %31s", v[0], v[1], v[2], v[3]);
    return std::string("rate fit call: norm ") + v[0] + ", amp " + v[1] +
           ", exponent " + v[2] + ", chi2 " + v[3];
  }
  return text;
}

// The console line the library would print, then what the run learns.
void Handle(ENUMMESS level, const char* source, const char* text) {
  ConsoleRecord& r = Console();
  if (level == kWarning) ++r.warnings;
  switch (level) {
    case kPlain:
      if (gQuiet) return;
      fprintf(stdout, "\t%s\n", Labelled(level, source, text).c_str());
      fflush(stdout);
      return;
    case kInfo:
      if (gQuiet) return;
      fprintf(stdout, " -- info - %s ---> %s\n", source,
              Labelled(level, source, text).c_str());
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
  ClearOutputFiles();
  OpenFiles().clear();
  SetOutputFileCallback(RecordOutputFile, nullptr);
}

void SetOpenedFileHook(void (*hook)(const std::string& path)) {
  gOpenedHook = hook;
}

void CollectIncompleteFiles() {
  // A file still open (its writer never closed it) is not complete.
  ConsoleRecord& r = Console();
  for (auto& [path, isOpen] : OpenFiles())
    if (isOpen) AddOnce(r.incomplete, path);
}

void FatalEndsProcess(bool on) { gFatalEnds = on; }

}  // namespace analysis
