// The event list read in a process of its own: decompressing and reading a
// large list takes one core for a long while, during which the hexagon
// archives can load here. The process sends back the selected events (as
// they lie in memory, through a shared-memory file: the program and its
// child are the same build) and the reader's counts.
#ifndef MORVEX_ANALYSIS_READER_PROCESS_H
#define MORVEX_ANALYSIS_READER_PROCESS_H

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Health.h"
#include "IoMorvex.h"

namespace analysis {

class ReaderProcess {
 public:
  ReaderProcess() = default;
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;
  // Ends a process that was not collected.
  ~ReaderProcess();

  // Forks the process that reads the list `name` with the zenith cut
  // `thetaCut`, as IoMorvex(name, thetaCut) does. False when it could not
  // start (errno says why).
  bool Start(const std::string& name, double thetaCut);
  // Waits for the events and the counts. 0 when they came; 1 when the
  // reader met a fatal condition (its text in `error`); 2 when the process
  // could not deliver them (died, sent no whole record).
  int Collect(std::vector<MorvexEvent>& events, ReaderCounts& counts,
              std::string& error);
  bool Running() const { return fChild.Running(); }

 private:
  ChildProcess fChild;
  int fPipe = -1;
  int fMem = -1;  // shared-memory file of the events
};

}  // namespace analysis

#endif
