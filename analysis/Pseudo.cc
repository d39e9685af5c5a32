// The pseudo-experiments of the spectrum step.
#include "Pseudo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "ChildProcess.h"

namespace analysis {

unsigned PseudoSeed(unsigned seed, int i) {
  uint64_t z = (static_cast<uint64_t>(seed) << 32) | static_cast<uint32_t>(i);
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<unsigned>(z ^ (z >> 32));
}

namespace {

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "1 h 02 min", "3 min 05 s", "12 s".
std::string Duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
  else if (s >= 60)
    snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%ld s", s);
  return buf;
}

}  // namespace

Progress::Progress(const char* what, int total)
    : fWhat(what), fTotal(total), fTerminal(isatty(2) == 1), fStart(Now()) {}

void Progress::Update(int done) {
  if (fTotal <= 0) return;
  const int tenth = done * 10 / fTotal;
  if (!fTerminal && (tenth == fLastTenth || done == fTotal)) return;
  fLastTenth = tenth;
  const double elapsed = Now() - fStart;
  std::string left = "estimating the time left";
  if (done > 0)
    left = "about " + Duration(elapsed / done * (fTotal - done)) + " left";
  fprintf(stderr, "%s%s: %d/%d, %s%s", fTerminal ? "\r" : "", fWhat.c_str(),
          done, fTotal, left.c_str(), fTerminal ? "\033[K" : "\n");
  fflush(stderr);
}

void Progress::Finish() {
  if (fTotal <= 0) return;
  fprintf(stderr, "%s%s: %d/%d done in %s%s\n", fTerminal ? "\r" : "",
          fWhat.c_str(), fTotal, fTotal, Duration(Now() - fStart).c_str(),
          fTerminal ? "\033[K" : "");
}

void Share(int n, int k, int m, int& first, int& last) {
  first = static_cast<int>(static_cast<long long>(n) * k / m);
  last = static_cast<int>(static_cast<long long>(n) * (k + 1) / m);
}

int OpenPartialFile(const std::string& path) {
  return open(path.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool WritePartialFile(int fd, const std::string& path,
                      const std::string& scratch,
                      const std::vector<PseudoExperiment>& records) {
  // The library writes by path; it writes into a private folder, and the
  // bytes are then copied into the file that was created exclusively.
  std::string dirPattern = scratch + "morvex-partial-XXXXXX";
  std::vector<char> dir(dirPattern.begin(), dirPattern.end());
  dir.push_back('\0');
  bool ok = mkdtemp(dir.data()) != nullptr;
  const std::string temp = std::string(dir.data()) + "/records.txt";
  ok = ok && WritePseudoExperiments(temp, records);
  if (ok) {
    const int in = open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = in >= 0;
    char buf[65536];
    while (ok) {
      const ssize_t n = read(in, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        ok = errno == EINTR;
        continue;
      }
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += w;
      }
    }
    if (in >= 0) close(in);
  }
  ok &= fsync(fd) == 0 || errno == EINVAL;
  ok &= close(fd) == 0;
  if (dir[0]) {
    unlink(temp.c_str());
    rmdir(dir.data());
  }
  if (!ok)
    fprintf(stderr,
            "morvex-analysis: the partial file %s could not be written "
            "completely\n",
            path.c_str());
  return ok;
}

bool ReadPartialFiles(const std::vector<std::string>& paths, int n,
                      std::vector<PseudoExperiment>& records,
                      std::string& error) {
  records.clear();
  for (const std::string& p : paths) {
    if (!ReadPseudoExperiments(p, records)) {
      error = "cannot read the partial file " + p;
      return false;
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const PseudoExperiment& a, const PseudoExperiment& b) {
                     return a._Index < b._Index;
                   });
  int missing = 0, extra = 0;
  size_t k = 0;
  for (int i = 0; i < n; ++i) {
    while (k < records.size() && records[k]._Index < i) ++extra, ++k;
    if (k < records.size() && records[k]._Index == i) {
      ++k;
      while (k < records.size() && records[k]._Index == i) ++extra, ++k;
    } else {
      ++missing;
    }
  }
  extra += static_cast<int>(records.size() - k);
  if (missing == 0 && extra == 0) return true;
  char buf[200];
  snprintf(buf, sizeof buf,
           "the partial files do not hold each of the %d pseudo-experiments "
           "exactly once: %d missing, %d duplicated or beyond --pseudo",
           n, missing, extra);
  error = buf;
  return false;
}

std::vector<PseudoExperiment> RunPseudoRange(const Options& o,
                                             EnergySpectrum& spectrum,
                                             int first, int last,
                                             void (*tick)(void*), void* arg) {
  std::vector<PseudoExperiment> records;
  records.reserve(static_cast<size_t>(std::max(0, last - first)));
  for (int i = first; i < last; ++i) {
    std::copy(std::begin(spectrum._SavedRawParam),
              std::end(spectrum._SavedRawParam),
              std::begin(spectrum._RawParam));
    std::copy(std::begin(spectrum._SavedParam), std::end(spectrum._SavedParam),
              std::begin(spectrum._Param));
    srand(PseudoSeed(o.seed, i));
    std::vector<MorvexEvent> sample = spectrum.GenerateSample();
    spectrum.Reset();
    spectrum.BuildRawSpectrum(sample, o.utcStart, o.utcEnd, true);
    spectrum.Unfold(true);
    records.push_back(spectrum.CurrentPseudoExperiment(i));
    if (tick) tick(arg);
  }
  return records;
}

namespace {

// A worker process: runs its share, writes its partial file, reports one
// byte per finished pseudo-experiment on `pipeFd`. Never returns.
[[noreturn]] void Worker(const Options& o, EnergySpectrum& spectrum, int first,
                         int last, int fd, const std::string& path,
                         const std::string& scratch, int pipeFd) {
  int status = 1;
  try {
    auto tick = [](void* a) {
      const char byte = 1;
      while (write(*static_cast<int*>(a), &byte, 1) < 0 && errno == EINTR) {
      }
    };
    std::vector<PseudoExperiment> records =
        RunPseudoRange(o, spectrum, first, last, tick, &pipeFd);
    status = WritePartialFile(fd, path, scratch, records) ? 0 : 1;
  } catch (const std::exception& e) {
    fprintf(stderr,
            "morvex-analysis: worker for pseudo-experiments %d..%d: %s\n",
            first, last - 1, e.what());
  }
  fflush(stdout);
  fflush(stderr);
  _exit(status);  // no exit handlers: the scratch folder is the parent's
}

}  // namespace

bool RunPseudoExperiments(const Options& o, EnergySpectrum& spectrum,
                          std::vector<PseudoExperiment>& records,
                          std::string& error) {
  Progress progress("pseudo-experiments", o.quiet ? 0 : o.pseudo);
  int done = 0;
  progress.Update(0);
  // One worker process or many: the same partial files either way.
  const int jobs = std::max(1, std::min(o.jobs, o.pseudo));

  // The partial files live in a private folder of the scratch folder.
  std::string dirPattern = o.scratchDir + "morvex-workers-XXXXXX";
  std::vector<char> dirBuf(dirPattern.begin(), dirPattern.end());
  dirBuf.push_back('\0');
  if (!mkdtemp(dirBuf.data())) {
    error = std::string("cannot create a folder for the workers: ") +
            strerror(errno);
    return false;
  }
  const std::string dir = std::string(dirBuf.data()) + "/";
  struct Job {
    pid_t pid = -1;
    int pipe = -1;
    std::string path;
  };
  std::vector<Job> work(static_cast<size_t>(jobs));
  fflush(stdout);
  fflush(stderr);
  bool ok = true;
  for (int w = 0; w < jobs && ok; ++w) {
    Job& job = work[static_cast<size_t>(w)];
    int first = 0, last = 0;
    Share(o.pseudo, w, jobs, first, last);
    job.path = dir + "pseudo_" + std::to_string(w) + ".txt";
    const int fd = OpenPartialFile(job.path);
    int fds[2];
    if (fd < 0 || pipe(fds) != 0) {
      error = std::string("cannot prepare a worker: ") + strerror(errno);
      if (fd >= 0) close(fd);
      ok = false;
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      for (const Job& other : work)
        if (other.pipe >= 0) close(other.pipe);
      Worker(o, spectrum, first, last, fd, job.path, dir, fds[1]);
    }
    close(fd);
    close(fds[1]);
    if (pid < 0) {
      error = std::string("cannot start a worker: ") + strerror(errno);
      close(fds[0]);
      ok = false;
      break;
    }
    job.pid = pid;
    job.pipe = fds[0];
  }

  // Progress: one byte per finished pseudo-experiment from every worker.
  for (;;) {
    std::vector<pollfd> polls;
    for (const Job& job : work)
      if (job.pipe >= 0) polls.push_back({job.pipe, POLLIN, 0});
    if (polls.empty()) break;
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : polls) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[256];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        done += static_cast<int>(n);
        progress.Update(done);
      } else if (n == 0 || errno != EINTR) {
        for (Job& job : work)
          if (job.pipe == p.fd) {
            close(job.pipe);
            job.pipe = -1;
          }
      }
    }
  }
  for (Job& job : work) {
    if (job.pid < 0) continue;
    const int status = WaitForChild(job.pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (error.empty()) error = "a pseudo-experiment worker failed";
      ok = false;
    }
  }
  if (ok) {
    progress.Finish();
    std::vector<std::string> paths;
    for (const Job& job : work) paths.push_back(job.path);
    ok = ReadPartialFiles(paths, o.pseudo, records, error);
  }
  for (const Job& job : work) unlink(job.path.c_str());
  rmdir(dir.c_str());
  return ok;
}

int ApplyPseudoExperiments(const Options& o, EnergySpectrum& spectrum,
                           const std::vector<PseudoExperiment>& records) {
  int failed = 0;
  for (const PseudoExperiment& pe : records) {
    spectrum.AddPseudoExperiment(pe, o.pseudo);
    if (!pe._RawFitOk || !pe._UnfoldOk) ++failed;
  }
  return failed;
}

}  // namespace analysis
