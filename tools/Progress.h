// The one-line progress display on standard error.
#ifndef MORVEXTOOLS_PROGRESS_H
#define MORVEXTOOLS_PROGRESS_H

#include "MorvexExport.h"

// When on and standard error is not a terminal (a log file, a pipe), the
// progress display writes no backspace updates: StartCompt and PrintCompt
// write nothing, and EndCompt writes the finished line as a terminal would
// show it (" -- be patient... - <text>" and the last percentage). A warning
// written in between comes after the line as it stands then. On by
// default; off draws the display on any stream. Read by StartCompt.
MORVEX_EXPORT void SetProgressTerminalOnly(bool on);

// Called by every PrintCompt, whether or not the display is drawn, so that
// a caller running the library for an interactive session can look there
// for an interruption. Like a fatal handler, it may throw an exception to
// abandon the operation. Null (the default): nothing is called. Returns
// the previous handler.
typedef void (*ProgressHandler)();
MORVEX_EXPORT ProgressHandler SetProgressHandler(ProgressHandler h);

// One-line progress display on standard error: StartCompt once, PrintCompt
// any number of times, EndCompt once. Nothing else may be written to
// standard error in between, since the display steps back over its own last
// four characters.
MORVEX_EXPORT void StartCompt(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Shows i / (n - 1) as a percentage, right-aligned in three columns. For
// n <= 1 (a list of at most one item) it shows 100 %; the percentage is
// clamped to 0..100 so that it always fits the four characters it replaces.
MORVEX_EXPORT void PrintCompt(int i, int n);
MORVEX_EXPORT void EndCompt();

#endif
