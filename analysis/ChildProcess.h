// The program's child processes (the reader process, the step process and
// the pseudo-experiment workers): the one class that forks and waits for
// them, and the pipe mechanics they share.
#ifndef MORVEX_ANALYSIS_CHILDPROCESS_H
#define MORVEX_ANALYSIS_CHILDPROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace analysis {

// Writes all n bytes to fd (retrying after signals); false when the pipe
// refuses them.
bool WriteAll(int fd, const void* data, size_t n);
// Reads exactly n bytes from fd; false when the pipe ends or fails first.
bool ReadAll(int fd, void* data, size_t n);
// Reads fd until it ends and appends what came to `text`.
void ReadToEnd(int fd, std::string& text);

// Interruptions. A run keeps the list of its child processes (those of
// ChildProcess) and the path of its private scratch folder; after
// InstallInterruptCleanup, SIGINT, SIGTERM and SIGHUP end the children,
// remove the scratch folder and end the process by the same signal. A
// forked child has the default handlers again, and nothing of the parent's
// to clean.
void SetInterruptScratch(const std::string& folder);  // "" for none
void InstallInterruptCleanup();

// A forked child process of the run. Start flushes the standard streams and
// forks; the child runs `body` and ends with its return value as the exit
// status (1 after an exception, whose text goes to standard error), the
// standard streams flushed, without the exit handlers: the scratch folder
// and the other clean-up are the parent's. From Start to Wait the child is
// on the interrupt list. A child not waited for is ended (SIGTERM) and
// waited for when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False (errno says why) when the process could not be forked, or when
  // this object already has a child.
  bool Start(const std::function<int()>& body);
  bool Running() const { return fPid > 0; }
  // Sends SIGTERM to a running child.
  void Terminate() const;
  // Waits for the child (retrying after signals), takes it off the
  // interrupt list and returns its wait status; -1 without a child.
  int Wait();

 private:
  pid_t fPid = -1;
};

}  // namespace analysis

#endif
