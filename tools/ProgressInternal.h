// The progress display's helpers for the library's own loops and for the
// message channel. Not installed; not part of the public interface.
#ifndef MORVEXTOOLS_PROGRESSINTERNAL_H
#define MORVEXTOOLS_PROGRESSINTERNAL_H

#include "Progress.h"

namespace morvex {

// The percentage that PrintCompt shows for item i of n: i / (n - 1) * 100
// truncated, clamped to 0..100; 100 for n <= 1.
int ShownPercent(int i, int n);

// Redraws the progress display only when the percentage it shows changes:
// the display is the same as with one PrintCompt per item, at a fraction of
// the writes.
class PercentDisplay {
 public:
  void Show(int i, int n) {
    const int percent = ShownPercent(i, n);
    if (percent == fShown) return;
    PrintCompt(i, n);
    fShown = percent;
  }

 private:
  int fShown = -1;
};

// A line written to standard error inside a quiet display (see
// SetProgressTerminalOnly) comes after the display's line as a terminal
// would show it at that moment (as if drawn); later updates of that display
// then write nothing. The message channel calls this before each line it
// writes to standard error.
void WritePendingProgress();

}  // namespace morvex

#endif
