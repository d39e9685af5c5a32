// Helpers shared by the benchmark programs: a wall-clock timer, temporary
// folders, input files written as text or bzip2, and other programs started
// directly (no shell) to compare against.
//
// Every bench/*.cc is a program of its own, so the helpers are inline here.
// A helper that cannot do its work ends the program with status 1 and a line
// on standard error: a benchmark on broken inputs measures nothing.
#ifndef MORVEXTOOLS_BENCH_BENCHSUPPORT_H
#define MORVEXTOOLS_BENCH_BENCHSUPPORT_H

#include <bzlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "TempFolder.h"

extern char** environ;

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// Wall time in seconds from `since` to now.
inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Ends the benchmark with status 1 after `message` on standard error.
[[noreturn]] inline void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Writes the `size` bytes at `data` to `path`.
inline void WriteText(const std::string& path, const char* data,
                      std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot write " + path);
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) Fail("cannot write " + path);
}

// Writes `text` to `path` as is.
inline void WriteText(const std::string& path, const std::string& text) {
  WriteText(path, text.data(), text.size());
}

// Writes `text` to `path` compressed with libbz2 (one stream, 900 k blocks).
inline void WriteBz2(const std::string& path, const std::string& text) {
  // Room for at least the bound libbz2 documents for the compressed size:
  // 1 % more than the input plus 600 bytes.
  std::vector<char> out(text.size() + text.size() / 100 + 1024);
  unsigned int size = static_cast<unsigned int>(out.size());
  std::vector<char> in(text.begin(), text.end());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, in.data(),
                               static_cast<unsigned int>(in.size()), 9, 0,
                               0) != BZ_OK)
    Fail("cannot compress " + path);
  WriteText(path, out.data(), size);
}

// Removes a folder of MakeTempDir and everything below it (the library's
// own helper).
inline void RemoveTree(const std::string& folder) {
  morvex::RemoveTempFolder(folder);
}

// A fresh folder "$TMPDIR/<name>-XXXXXX" ("/tmp" without TMPDIR) holding the
// given subfolders. Returns its path ending with '/', like the library's
// folder settings; RemoveTree takes it away again.
inline std::string MakeTempDir(
    const std::string& name,
    std::initializer_list<const char*> subfolders = {}) {
  const std::string root = morvex::MakeTempFolder(name);
  if (root.empty()) Fail("cannot create a folder for " + name);
  for (const char* sub : subfolders)
    if (mkdir((root + sub).c_str(), 0700) != 0)
      Fail("cannot create " + root + sub);
  return root;
}

// Standard streams of a started program besides an open descriptor.
constexpr int kInherit = -1;  // the benchmark's own
constexpr int kDevNull = -2;  // /dev/null

// Starts the program `args[0]`, looked up in PATH, directly (no shell), with
// the arguments `args`, its standard input from `in` and its standard output
// to `out`, and the benchmark's environment in which every "NAME=value" of
// `settings` replaces NAME. Any other descriptor the benchmark has open stays
// open in the program unless it is close-on-exec: open the ends of a pipe
// between two programs with pipe2(..., O_CLOEXEC), or the reader never sees
// the end of its input. Returns the process id for Succeeded.
inline pid_t Start(const std::vector<std::string>& args, int in = kInherit,
                   int out = kInherit,
                   const std::vector<std::string>& settings = {}) {
  if (args.empty()) Fail("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[2][2] = {{STDIN_FILENO, in}, {STDOUT_FILENO, out}};
  for (const auto& stream : streams) {
    if (stream[1] == kDevNull)
      posix_spawn_file_actions_addopen(
          &actions, stream[0], "/dev/null",
          stream[0] == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    else if (stream[1] >= 0)
      posix_spawn_file_actions_adddup2(&actions, stream[1], stream[0]);
  }

  std::vector<std::string> argStrings(args);
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  std::vector<std::string> env(settings);
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& s : settings)
      replaced = replaced || std::strncmp(*e, s.c_str(), s.find('=') + 1) == 0;
    if (!replaced) env.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for a program from Start; true when it exited with status 0.
inline bool Succeeded(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) != pid)
    if (errno != EINTR)
      Fail(std::string("cannot wait for a program: ") + std::strerror(errno));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace benchsupport

#endif
