#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

namespace analysis {

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void ReadToEnd(int fd, std::string& text) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// Waits for the child `pid` (retrying after signals) and returns its wait
// status.
int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// State the signal handler reads: fixed storage, written before the
// handlers are installed or with the signals blocked.
constexpr int kMaxChildren = 4096;
volatile pid_t gChildren[kMaxChildren];
char gScratch[4096] = "";
bool gInstalled = false;

// Removes the tree at `path` (length `len` in a buffer of `cap` bytes)
// with async-signal-safe calls only: open, getdents64, unlink and rmdir, no
// allocation (opendir and readdir allocate, and a signal may arrive inside
// malloc). A link is removed, never followed. Entries removed while a
// folder is read can shift the reading position, so a folder that is not
// empty after a pass is read again (a few passes at most).
void RemoveTreeAt(char* path, size_t len, size_t cap) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path);
    return;
  }
  for (int pass = 0; pass < 4; ++pass) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    alignas(8) char buf[4096];
    long got = 0;
    while ((got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
      for (long at = 0; at < got;) {
        // The kernel's record: inode, offset, record length, type, name.
        const char* rec = buf + at;
        unsigned short reclen = 0;
        memcpy(&reclen, rec + 16, sizeof reclen);
        const char* name = rec + 19;
        at += reclen;
        if (reclen == 0) break;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        const size_t n = strlen(name);
        if (len + 1 + n + 1 > cap) continue;
        path[len] = '/';
        memcpy(path + len + 1, name, n + 1);
        RemoveTreeAt(path, len + 1 + n, cap);
        path[len] = '\0';
      }
    }
    close(fd);
    if (rmdir(path) == 0 || errno != ENOTEMPTY) return;
  }
}

void OnInterrupt(int sig) {
  for (int k = 0; k < kMaxChildren; ++k)
    if (gChildren[k] > 0) kill(gChildren[k], SIGTERM);
  if (gScratch[0]) {
    static char path[sizeof gScratch];
    size_t len = strlen(gScratch);
    memcpy(path, gScratch, len + 1);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    RemoveTreeAt(path, len, sizeof path);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

sigset_t Blocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

void RegisterChild(pid_t pid) {
  for (int k = 0; k < kMaxChildren; ++k)
    if (gChildren[k] <= 0) {
      gChildren[k] = pid;
      return;
    }
}

void UnregisterChild(pid_t pid) {
  for (int k = 0; k < kMaxChildren; ++k)
    if (gChildren[k] == pid) gChildren[k] = 0;
}

// First in a forked child: the default handlers again, no children and no
// scratch folder of its own to clean.
void InChildProcess() {
  for (int k = 0; k < kMaxChildren; ++k) gChildren[k] = 0;
  gScratch[0] = '\0';
  if (gInstalled)
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
}

}  // namespace

void SetInterruptScratch(const std::string& folder) {
  const sigset_t set = Blocked();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  if (folder.size() < sizeof gScratch)
    memcpy(gScratch, folder.c_str(), folder.size() + 1);
  else
    gScratch[0] = '\0';
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void InstallInterruptCleanup() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // A worker that ended early must not end the run through its pipe.
  signal(SIGPIPE, SIG_IGN);
  gInstalled = true;
}

ChildProcess::~ChildProcess() {
  if (fPid > 0) {
    Terminate();
    Wait();
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : fPid(std::exchange(other.fPid, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (fPid > 0) {
      Terminate();
      Wait();
    }
    fPid = std::exchange(other.fPid, -1);
  }
  return *this;
}

bool ChildProcess::Start(const std::function<int()>& body) {
  if (fPid > 0) {
    errno = EBUSY;
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    InChildProcess();
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& e) {
      fprintf(stderr, "morvex-analysis: a child process: %s\n", e.what());
    } catch (...) {
      fprintf(stderr, "morvex-analysis: a child process failed\n");
    }
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  RegisterChild(pid);
  fPid = pid;
  return true;
}

void ChildProcess::Terminate() const {
  if (fPid > 0) kill(fPid, SIGTERM);
}

int ChildProcess::Wait() {
  if (fPid <= 0) return -1;
  const int status = WaitForChild(fPid);
  UnregisterChild(fPid);
  fPid = -1;
  return status;
}

}  // namespace analysis
