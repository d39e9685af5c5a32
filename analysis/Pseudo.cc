// The pseudo-experiments of the spectrum step.
#include "Pseudo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Identity.h"

namespace analysis {

// Distinct pairs of seed and index give distinct 64-bit values, and the mixing steps are
// one-to-one, so two pairs can share a result only through the final fold to 32 bits. The cast of
// `i` to uint32_t keeps a negative index from sign-extending over the seed's half.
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
  // Rounding comes before the choice of unit, so 59.6 s becomes 60 and prints as "1 min 00 s", not
  // "60 s". From an hour up the seconds are dropped: 3725 gives "1 h 02 min".
  const long s = std::lround(seconds);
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

// `fFinishedOnly` reads `fTerminal`, so `fTerminal` must stay declared before it in the class:
// members are initialised in declaration order.
Progress::Progress(const char* what, int total, bool finishedOnly)
    : fWhat(what),
      fTotal(total),
      fTerminal(isatty(2) == 1),
      fFinishedOnly(finishedOnly || !fTerminal),
      fStart(Now()) {}

void Progress::Update(int done) {
  if (fTotal <= 0 || fFinishedOnly) return;
  const double elapsed = Now() - fStart;
  std::string left = "estimating the time left";
  // Takes the average time per item so far for the rest: 10 of 50 done after 20 s gives 20 / 10 *
  // 40 = 80 s, "about 1 min 20 s left". Nothing done yet would divide by zero.
  if (done > 0)
    left = "about " + Duration(elapsed / done * (fTotal - done)) + " left";
  fprintf(stderr, "\r%s: %d/%d, %s\033[K", fWhat.c_str(), done, fTotal,
          left.c_str());
  fflush(stderr);
}

// Prints the total as the count done, so call it only once the whole loop has succeeded.
void Progress::Finish() {
  if (fTotal <= 0) return;
  fprintf(stderr, "%s%s: %d/%d done in %s%s\n", fTerminal ? "\r" : "",
          fWhat.c_str(), fTotal, fTotal, Duration(Now() - fStart).c_str(),
          fTerminal ? "\033[K" : "");
  fflush(stderr);
}

void Share(int n, int k, int m, int& first, int& last) {
  // The end of part k is the same expression as the start of part k + 1, so the parts meet without
  // gap or overlap: n = 10, m = 3 gives [0, 3), [3, 6), [6, 10). The product is widened to keep n
  // * k from overflowing an int; m must not be 0.
  first = static_cast<int>(static_cast<long long>(n) * k / m);
  last = static_cast<int>(static_cast<long long>(n) * (k + 1) / m);
}

PseudoLoop PseudoLoopOf(const Options& o) {
  PseudoLoop loop;
  loop.reseed = true;
  loop.seed = o.seed;
  loop.utcStart = o.utcStart;
  loop.utcEnd = o.utcEnd;
  return loop;
}

namespace {

// Switches the spectrum fits' MINOS and extra starts off for its lifetime.
class DataFitsOnly {
 public:
  // The two switches are static, so they act on every EnergySpectrum in the process until the
  // destructor puts the old values back, also when an exception leaves the loop.
  DataFitsOnly()
      : fMinos(EnergySpectrum::RunMinos),
        fMultiStart(EnergySpectrum::MultiStart) {
    EnergySpectrum::RunMinos = false;
    EnergySpectrum::MultiStart = false;
  }
  ~DataFitsOnly() {
    EnergySpectrum::RunMinos = fMinos;
    EnergySpectrum::MultiStart = fMultiStart;
  }
  DataFitsOnly(const DataFitsOnly&) = delete;
  DataFitsOnly& operator=(const DataFitsOnly&) = delete;

 private:
  const bool fMinos, fMultiStart;
};

}  // namespace

std::vector<PseudoExperiment> RunPseudoRange(const PseudoLoop& loop,
                                             EnergySpectrum& spectrum,
                                             int first, int last,
                                             void (*tick)(void*), void* arg) {
  std::vector<PseudoExperiment> records;
  // A reversed range counts as empty; without the clamp its negative size would become a huge
  // size_t.
  records.reserve(static_cast<size_t>(std::max(0, last - first)));
  const bool saved = spectrum._SavedSpectrum != nullptr;
  // A pseudo-experiment's record is its flux and its fitted values: the
  // MINOS intervals and the extra starts serve the data's fits, and would
  // only multiply the cost of each pseudo-experiment.
  const DataFitsOnly dataFitsOnly;
  for (int i = first; i < last; ++i) {
    if (saved) {
      std::copy(std::begin(spectrum._SavedRawParam),
                std::end(spectrum._SavedRawParam),
                std::begin(spectrum._RawParam));
      std::copy(std::begin(spectrum._SavedParam),
                std::end(spectrum._SavedParam), std::begin(spectrum._Param));
    }
    // Must stay directly before the draw: any use of rand() in between would shift the sequence of
    // this pseudo-experiment.
    if (loop.reseed) srand(PseudoSeed(loop.seed, i));
    std::vector<MorvexEvent> sample = spectrum.GenerateSample();
    spectrum.Reset();
    spectrum.BuildRawSpectrum(sample, loop.utcStart, loop.utcEnd, true);
    spectrum.Unfold(true);
    records.push_back(spectrum.CurrentPseudoExperiment(i));
    if (tick) tick(arg);
  }
  return records;
}

namespace {

// A worker process: reads the index of its next pseudo-experiment from
// `in` (-1: no more), runs it and sends its record (length, then the
// record's line) on `out`. Returns the worker's exit status.
int Worker(const PseudoLoop& loop, EnergySpectrum& spectrum, int in, int out) {
  int status = 0;
  try {
    for (;;) {
      int32_t index = -1;
      // A closed command pipe ends the worker just as -1 does, with status 0.
      if (!ReadAll(in, &index, sizeof index) || index < 0) break;
      const std::vector<PseudoExperiment> one =
          RunPseudoRange(loop, spectrum, index, index + 1, nullptr, nullptr);
      const std::string line = FormatRecord(one.front());
      const uint32_t n = static_cast<uint32_t>(line.size());
      if (!WriteAll(out, &n, sizeof n) || !WriteAll(out, line.data(), n)) {
        status = 1;
        break;
      }
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "morvex-analysis: pseudo-experiment worker: %s\n",
            e.what());
    status = 1;
  }
  // The copies the repeat limit held back are counted before the worker
  // ends, not lost with it.
  FlushRepeatedMessages();
  return status;
}

struct Job {
  ChildProcess process;
  int command = -1;     // indices to the worker
  int result = -1;      // records from the worker
  std::string pending;  // bytes of a record not yet whole
  bool busy = false;
};

// Hands the next index to `job` (or -1 when none is left).
bool HandOut(Job& job, int& next, int n) {
  // `next` stops at n: with n = 3 the calls send 0, 1, 2 and then -1 each time, which leaves the
  // job idle.
  const int32_t index = next < n ? next++ : -1;
  job.busy = index >= 0;
  return WriteAll(job.command, &index, sizeof index);
}

// Takes the whole records out of the bytes received; false for a record
// that does not parse.
bool TakeRecords(Job& job, std::vector<PseudoExperiment>& records, int& done,
                 std::string& error) {
  // One read may bring part of a record or several. A line of 100 bytes needs 104 in `pending`;
  // with fewer, the bytes wait there for the next read.
  for (;;) {
    uint32_t n = 0;
    if (job.pending.size() < sizeof n) return true;
    memcpy(&n, job.pending.data(), sizeof n);
    if (job.pending.size() < sizeof n + n) return true;
    const std::string line = job.pending.substr(sizeof n, n);
    job.pending.erase(0, sizeof n + n);
    PseudoExperiment pe;
    std::string field;
    if (!ParseRecordLine(line, pe, field, false)) {
      error = "a worker sent a record that does not parse (" + field + ")";
      return false;
    }
    records.push_back(pe);
    ++done;
    job.busy = false;
  }
}

}  // namespace

bool RunPseudoExperiments(const Options& o, EnergySpectrum& spectrum,
                          std::vector<PseudoExperiment>& records,
                          std::string& error) {
  records.clear();
  const int n = o.pseudo;
  Progress progress("pseudo-experiments", n, o.quiet);
  progress.Update(0);
  // Never more workers than pseudo-experiments: 8 jobs for n = 3 start 3. At least one starts even
  // for n = 0, and it is sent -1 at once.
  const int jobs = std::max(1, std::min(o.jobs, n));
  const PseudoLoop loop = PseudoLoopOf(o);
  std::vector<Job> work(static_cast<size_t>(jobs));
  // Output still buffered here would be copied into each worker and could be printed again from
  // there.
  fflush(stdout);
  fflush(stderr);
  bool ok = true;
  for (int w = 0; w < jobs && ok; ++w) {
    Job& job = work[static_cast<size_t>(w)];
    int cmd[2], res[2];
    if (pipe2(cmd, O_CLOEXEC) != 0) {
      error = std::string("cannot prepare a worker: ") + strerror(errno);
      ok = false;
      break;
    }
    if (pipe2(res, O_CLOEXEC) != 0) {
      error = std::string("cannot prepare a worker: ") + strerror(errno);
      close(cmd[0]);
      close(cmd[1]);
      ok = false;
      break;
    }
    const bool started = job.process.Start([&] {
      // A worker inherits the parent's pipe ends for the workers started before it. If it kept
      // their command ends open, those workers would not see end of file when the parent closes
      // its own.
      for (const Job& other : work) {
        if (other.command >= 0) close(other.command);
        if (other.result >= 0) close(other.result);
      }
      close(cmd[1]);
      close(res[0]);
      return Worker(loop, spectrum, cmd[0], res[1]);
    });
    // The close calls below may overwrite errno.
    const int saved = errno;
    // With the parent's copy of the write end gone, a read of the results returns 0 once the
    // worker exits.
    close(cmd[0]);
    close(res[1]);
    if (!started) {
      error = std::string("cannot start a worker: ") + strerror(saved);
      close(cmd[1]);
      close(res[0]);
      ok = false;
      break;
    }
    job.command = cmd[1];
    job.result = res[0];
  }
  // Each worker gets one pseudo-experiment at a time: a slow one never
  // holds a share that the others could have run.
  int next = 0, done = 0;
  for (Job& job : work)
    if (ok && job.process.Running() && !HandOut(job, next, n)) ok = false;
  while (ok) {
    std::vector<pollfd> polls;
    for (const Job& job : work)
      if (job.result >= 0) polls.push_back({job.result, POLLIN, 0});
    if (polls.empty()) break;
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      error = std::string("cannot wait for the workers: ") + strerror(errno);
      ok = false;
      break;
    }
    for (const pollfd& p : polls) {
      // A worker that exits with nothing left to read may raise only POLLHUP; the read below then
      // returns 0 and retires the job.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Job* job = nullptr;
      for (Job& j : work)
        if (j.result == p.fd) job = &j;
      char buf[65536];
      const ssize_t got = read(p.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file is normal for an idle worker, but a failure while an index is out or a record
      // is incomplete.
      if (got <= 0) {
        close(job->result);
        job->result = -1;
        if (job->busy || !job->pending.empty()) {
          error = "a pseudo-experiment worker failed";
          ok = false;
        }
        continue;
      }
      job->pending.append(buf, static_cast<size_t>(got));
      const int before = done;
      if (!TakeRecords(*job, records, done, error)) {
        ok = false;
        break;
      }
      // Only a completed record earns the next index; part of one leaves `done` unchanged.
      if (done != before) {
        progress.Update(done);
        if (!job->busy && !HandOut(*job, next, n)) {
          error = "a pseudo-experiment worker stopped taking work";
          ok = false;
          break;
        }
      }
    }
  }
  for (Job& job : work) {
    if (job.command >= 0) close(job.command);
    if (job.result >= 0) close(job.result);
    if (!job.process.Running()) continue;
    // After a failure the other workers may be deep in a fit, so they are ended rather than waited
    // for.
    if (!ok) job.process.Terminate();
    const int status = job.process.Wait();
    // The test of `ok` keeps the first error from being replaced by a later one.
    if (ok && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      error = "a pseudo-experiment worker failed";
      ok = false;
    }
  }
  if (ok && done != n) {
    error = "the workers ran " + std::to_string(done) + " of " +
            std::to_string(n) + " pseudo-experiments";
    ok = false;
  }
  if (!ok) return false;
  progress.Finish();
  // Records arrive in order of completion. Sorting fixes the order in which they are later summed,
  // and floating-point sums depend on it.
  std::sort(records.begin(), records.end(),
            [](const PseudoExperiment& a, const PseudoExperiment& b) {
              return a._Index < b._Index;
            });
  return true;
}

int ApplyPseudoExperiments(int n, EnergySpectrum& spectrum,
                           const std::vector<PseudoExperiment>& records) {
  int failed = 0;
  for (const PseudoExperiment& pe : records) {
    spectrum.AddPseudoExperiment(pe, n);
    // A pseudo-experiment with both fits failed counts once, and its record is added all the same.
    if (!pe._RawFitOk || !pe._UnfoldOk) ++failed;
  }
  return failed;
}

}  // namespace analysis
