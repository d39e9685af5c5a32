// Standard output sent away around work whose own output must not
// reach the terminal (the minimiser's lines during a fit).
#ifndef MORVEXTOOLS_STDOUTTOOLS_H
#define MORVEXTOOLS_STDOUTTOOLS_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace morvex {

// Standard output sent to /dev/null for the lifetime of the object (or up to
// Restore). The descriptor is redirected rather than closed, so that a file
// opened meanwhile can never receive descriptor 1 and with it stray output.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::cout.flush();
    fflush(stdout);
    fSaved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fSaved < 0) return;
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0 || dup2(sink, STDOUT_FILENO) < 0) {
      if (sink >= 0) close(sink);
      close(fSaved);
      fSaved = -1;
      return;
    }
    close(sink);
  }
  ~SilencedStdout() { Restore(); }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

  void Restore() {
    if (fSaved < 0) return;
    // What the silenced work left in the buffers still goes to /dev/null.
    std::cout.flush();
    fflush(stdout);
    dup2(fSaved, STDOUT_FILENO);
    close(fSaved);
    fSaved = -1;
    clearerr(stdout);
  }

 private:
  int fSaved = -1;
};

}  // namespace morvex

#endif
