// Pipe and wait mechanics shared by the program's child processes (the
// reader process, the step process and the pseudo-experiment workers).
#ifndef MORVEX_ANALYSIS_CHILDPROCESS_H
#define MORVEX_ANALYSIS_CHILDPROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace analysis {

// Writes all n bytes to fd (retrying after signals); false when the pipe
// refuses them.
bool WriteAll(int fd, const void* data, size_t n);
// Reads exactly n bytes from fd; false when the pipe ends or fails first.
bool ReadAll(int fd, void* data, size_t n);
// Reads fd until it ends and appends what came to `text`.
void ReadToEnd(int fd, std::string& text);
// Waits for the child `pid` (retrying after signals) and returns its
// wait status.
int WaitForChild(pid_t pid);

// Interruptions. A run keeps the list of its child processes and the path
// of its private scratch folder; after InstallInterruptCleanup, SIGINT,
// SIGTERM and SIGHUP end the children, remove the scratch folder and end
// the process by the same signal. A forked child calls InChildProcess
// first: the default handlers again, and nothing of the parent's to clean.
void RegisterChild(pid_t pid);
void UnregisterChild(pid_t pid);
void SetInterruptScratch(const std::string& folder);  // "" for none
void InstallInterruptCleanup();
void InChildProcess();

}  // namespace analysis

#endif
