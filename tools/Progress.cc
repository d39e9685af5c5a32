// The one-line progress display.
#include "Progress.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ProgressInternal.h"

namespace {
// Room for 1499 characters and the terminating NUL, as a message.
constexpr size_t kProgressBufferSize = 1500;

// Progress display state for the terminal-only setting.
struct ProgressState {
  bool terminalOnly = true;    // the setting
  bool quiet = false;          // this display writes only its finished line
  bool pending = false;        // its line is not written yet
  std::string start;           // " -- be patient... - <text>"
  std::string shown = "    ";  // what the last update would show
};

ProgressState& Progress() {
  static ProgressState state;
  return state;
}

ProgressHandler sgProgressHandler = nullptr;

}  // namespace

namespace morvex {

int ShownPercent(int i, int n) {
  if (n <= 1) return 100;
  const double value = static_cast<double>(i) / (n - 1) * 100.;
  return value >= 100. ? 100 : value <= 0. ? 0 : static_cast<int>(value);
}

void WritePendingProgress() {
  ProgressState& state = Progress();
  if (!state.quiet || !state.pending) return;
  fprintf(stderr, "%s%s", state.start.c_str(), state.shown.c_str());
  state.pending = false;
}

}  // namespace morvex

void SetProgressTerminalOnly(bool on) { Progress().terminalOnly = on; }

ProgressHandler SetProgressHandler(ProgressHandler h) {
  const ProgressHandler previous = sgProgressHandler;
  sgProgressHandler = h;
  return previous;
}

void StartCompt(const char* format, ...) {
  char text[kProgressBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ProgressState& state = Progress();
  state.quiet = state.terminalOnly && !isatty(fileno(stderr));
  if (state.quiet) {
    state.start = std::string(" -- be patient... - ") + text;
    state.shown = "    ";
    state.pending = true;
    return;
  }
  fprintf(stderr, " -- be patient... - %s    ", text);
}

void PrintCompt(int i, int n) {
  if (sgProgressHandler) sgProgressHandler();
  const int percent = morvex::ShownPercent(i, n);
  ProgressState& state = Progress();
  if (state.quiet) {
    char shown[8];
    snprintf(shown, sizeof shown, "%3d%%", percent);
    state.shown = shown;
    return;
  }
  fprintf(stderr, "\b\b\b\b%3d%%", percent);
}

void EndCompt() {
  ProgressState& state = Progress();
  if (state.quiet) {
    morvex::WritePendingProgress();
    state.quiet = false;
  }
  fputc('\n', stderr);
  fflush(stderr);
}
