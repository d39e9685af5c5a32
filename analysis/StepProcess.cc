// The process of the steps that run beside the pseudo-experiments.
#include "StepProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ChildProcess.h"
#include "Console.h"
#include "IoMorvex.h"

namespace analysis {

// Carries what a group of steps added to the summary and console record from a forked child back
// to its parent. The child marks the ends of the lists, runs the steps, and encodes whatever lies
// past the marks as one text that goes through a pipe. The parent reads that text to its end,
// checks the child's exit status, and only then decodes it. ApplyResults appends the decoded parts
// to the parent's own lists. The encoder and decoder must handle the same fields in the same
// order, as the text carries no field names.
SummaryMark MarkSummary(const Summary& sum) {
  const ConsoleRecord& console = Console();
  SummaryMark m;
  m.rows = sum.rows.size();
  m.fits = sum.fits.size();
  m.warnings = sum.health.warnings.size();
  m.written = console.written.size();
  m.incomplete = console.incomplete.size();
  m.consoleWarnings = console.warnings;
  return m;
}

// The lists are cut by position, so the mark must come from the same summary and the lists may
// only have grown since. With 12 rows at the mark and 15 now, rows 12 to 14 are copied.
StepResults ResultsSince(const Summary& sum, const SummaryMark& mark,
                         const std::vector<std::string>& names) {
  const ConsoleRecord& console = Console();
  StepResults r;
  // Step records are found by name, since a step may update a record that stood there before the
  // mark. They come out in the order of `names`, and a name without a record adds nothing.
  for (const std::string& name : names)
    for (const StepRecord& s : sum.steps)
      if (s.name == name) r.steps.push_back(s);
  r.rows.assign(sum.rows.begin() + static_cast<std::ptrdiff_t>(mark.rows),
                sum.rows.end());
  r.fits.assign(sum.fits.begin() + static_cast<std::ptrdiff_t>(mark.fits),
                sum.fits.end());
  r.warnings.assign(
      sum.health.warnings.begin() + static_cast<std::ptrdiff_t>(mark.warnings),
      sum.health.warnings.end());
  r.written.assign(
      console.written.begin() + static_cast<std::ptrdiff_t>(mark.written),
      console.written.end());
  r.incomplete.assign(
      console.incomplete.begin() + static_cast<std::ptrdiff_t>(mark.incomplete),
      console.incomplete.end());
  // The console warnings are a running count, not a list, so the difference is taken: 5 at the
  // mark and 7 now gives 2.
  r.consoleWarnings = console.warnings - mark.consoleWarnings;
  return r;
}

// The step records are overwritten but everything else is appended, so a second call with the same
// results would double the rows, fits and warnings. The moment of the call fixes where the rows
// stand in the summary.
void ApplyResults(Summary& sum, const StepResults& r) {
  for (const StepRecord& s : r.steps) sum.Step(s.name) = s;
  sum.rows.insert(sum.rows.end(), r.rows.begin(), r.rows.end());
  sum.fits.insert(sum.fits.end(), r.fits.begin(), r.fits.end());
  sum.health.warnings.insert(sum.health.warnings.end(), r.warnings.begin(),
                             r.warnings.end());
  ConsoleRecord& console = Console();
  console.written.insert(console.written.end(), r.written.begin(),
                         r.written.end());
  console.incomplete.insert(console.incomplete.end(), r.incomplete.begin(),
                            r.incomplete.end());
  console.warnings += r.consoleWarnings;
}

// ---------------------------------------------------------------------------
// The text form: blank-separated items; an integer in decimal, a double as
// the hexadecimal form of its 64 bits (so NaN and its sign come back too), a
// string as its length, a colon and its bytes. A record starts with a
// version word and ends with "end".

namespace {

// Written as a bare item and read back with Word, so it may hold neither a blank nor a colon.
constexpr const char* kMagic = "morvex-steps-1";

class Writer {
 public:
  void Int(long long v) { Item(std::to_string(v)); }
  void Bool(bool v) { Int(v ? 1 : 0); }
  void Double(double v) {
    uint64_t bits = 0;
    memcpy(&bits, &v, sizeof bits);
    // 64 bits take at most 16 hexadecimal digits plus the terminator. Leading zeros are not
    // written: 1.0 becomes "3ff0000000000000" and 0.0 becomes "0".
    char buf[24];
    snprintf(buf, sizeof buf, "%" PRIx64, bits);
    Item(buf);
  }
  void String(const std::string& s) {
    // The length lets the bytes hold blanks, colons or line breaks: "a b" is written as "3:a b",
    // and an empty string as "0:".
    Item(std::to_string(s.size()) + ":" + s);
  }
  void Item(const std::string& s) {
    fText += s;
    fText += ' ';
  }
  std::string& Text() { return fText; }

 private:
  std::string fText;
};

class Reader {
 public:
  explicit Reader(const std::string& t) : fText(t) {}
  // Skips leading blanks and stops at a blank or a colon without consuming it, so that String can
  // check for the colon itself. It returns false at the end of the text and also where a colon
  // comes first.
  bool Word(std::string& w) {
    while (fPos < fText.size() && fText[fPos] == ' ') ++fPos;
    const size_t start = fPos;
    while (fPos < fText.size() && fText[fPos] != ' ' && fText[fPos] != ':')
      ++fPos;
    w = fText.substr(start, fPos - start);
    return !w.empty();
  }
  bool Int(long long& v) {
    std::string w;
    if (!Word(w)) return false;
    char* end = nullptr;
    errno = 0;
    v = strtoll(w.c_str(), &end, 10);
    // errno catches a value beyond the range of long long, and the end pointer catches a word with
    // anything but a number in it, such as "12x".
    return errno == 0 && *end == '\0';
  }
  template <typename T>
  bool Number(T& v) {
    long long x = 0;
    if (!Int(x)) return false;
    v = static_cast<T>(x);
    return true;
  }
  bool Bool(bool& v) {
    long long x = 0;
    if (!Int(x) || (x != 0 && x != 1)) return false;
    v = x == 1;
    return true;
  }
  bool Double(double& v) {
    std::string w;
    // More than 16 hexadecimal digits cannot come from 64 bits, so such a word is refused before
    // it is converted.
    if (!Word(w) || w.size() > 16) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long bits = strtoull(w.c_str(), &end, 16);
    if (errno != 0 || *end != '\0') return false;
    const uint64_t b = bits;
    memcpy(&v, &b, sizeof v);
    return true;
  }
  bool String(std::string& s) {
    std::string w;
    if (!Word(w) || fPos >= fText.size() || fText[fPos] != ':') return false;
    char* end = nullptr;
    const unsigned long long n = strtoull(w.c_str(), &end, 10);
    // fPos is at the colon here, so the right side is the number of bytes after it. Comparing with
    // that remainder avoids a sum that could overflow for a huge n. For "3:cic " fPos is 1 and 4
    // bytes remain, so 3 is accepted and fPos moves to 5, the closing blank.
    if (*end != '\0' || n > fText.size() - fPos - 1) return false;
    s = fText.substr(fPos + 1, n);
    fPos += 1 + n;
    return true;
  }

 private:
  // Only a reference is kept: the text must outlive the reader.
  const std::string& fText;
  size_t fPos = 0;
};

void PutStatus(Writer& w, Status s) { w.Int(static_cast<int>(s)); }
bool GetStatus(Reader& r, Status& s) {
  long long v = 0;
  // The range is checked before the cast, so a Status value above 3 would be refused until this
  // bound is raised.
  if (!r.Int(v) || v < 0 || v > 3) return false;
  s = static_cast<Status>(v);
  return true;
}

void PutStrings(Writer& w, const std::vector<std::string>& v) {
  w.Int(static_cast<long long>(v.size()));
  for (const std::string& s : v) w.String(s);
}
// The count comes first and sizes the vector. On false, `v` may be left partly filled.
bool GetStrings(Reader& r, std::vector<std::string>& v) {
  long long n = 0;
  if (!r.Int(n) || n < 0) return false;
  v.resize(static_cast<size_t>(n));
  for (std::string& s : v)
    if (!r.String(s)) return false;
  return true;
}

}  // namespace

// Each list is preceded by its size, which is how the reader knows where it stops. A field added
// here must be added at the same place in DecodeResults.
std::string EncodeResults(const StepResults& res) {
  Writer w;
  w.Item(kMagic);
  w.Int(static_cast<long long>(res.steps.size()));
  for (const StepRecord& s : res.steps) {
    w.String(s.name);
    w.Bool(s.run);
    PutStatus(w, s.status);
    w.String(s.note);
  }
  w.Int(static_cast<long long>(res.rows.size()));
  for (const Row& r : res.rows) {
    w.String(r.step);
    w.String(r.name);
    w.String(r.unit);
    w.Bool(r.isCount);
    w.Bool(r.hasValue);
    w.Double(r.value);
    w.Bool(r.hasError);
    w.Double(r.error);
    w.Bool(r.hasInjected);
    w.Double(r.injected);
    w.Bool(r.hasPull);
    w.Double(r.pull);
    w.String(r.pullNote);
    PutStatus(w, r.status);
  }
  w.Int(static_cast<long long>(res.fits.size()));
  for (const FitRecord& f : res.fits) {
    w.String(f.step);
    w.String(f.name);
    const FitOutcome& o = f.outcome;
    w.Int(static_cast<int>(o._Status));
    w.Int(o._ErrorFlag);
    w.Double(o._EDM);
    w.Double(o._FMin);
    w.Bool(o._LogLikelihood);
    w.Int(o._NPoints);
    w.Int(o._NFree);
    w.Int(o._NDF);
    w.Int(o._CovStatus);
    w.Int(static_cast<long long>(o._Covariance.size()));
    for (double v : o._Covariance) w.Double(v);
    for (const std::vector<double>* v : {&o._MinosUpper, &o._MinosLower}) {
      w.Int(static_cast<long long>(v->size()));
      for (double x : *v) w.Double(x);
    }
    w.Int(static_cast<long long>(o._MinosStatus.size()));
    for (int x : o._MinosStatus) w.Int(x);
    w.Int(static_cast<long long>(o._AtLimit.size()));
    for (bool x : o._AtLimit) w.Bool(x);
    w.Double(o._NextMinimumDelta);
  }
  PutStrings(w, res.warnings);
  PutStrings(w, res.written);
  PutStrings(w, res.incomplete);
  w.Int(res.consoleWarnings);
  w.Item("end");
  return w.Text();
}

// Reads straight into `res`, so after a false return it may be partly filled and must not be used.
bool DecodeResults(const std::string& text, StepResults& res) {
  Reader r(text);
  std::string word;
  if (!r.Word(word) || word != kMagic) return false;
  long long n = 0;
  if (!r.Int(n) || n < 0) return false;
  res.steps.resize(static_cast<size_t>(n));
  for (StepRecord& s : res.steps)
    if (!r.String(s.name) || !r.Bool(s.run) || !GetStatus(r, s.status) ||
        !r.String(s.note))
      return false;
  if (!r.Int(n) || n < 0) return false;
  res.rows.resize(static_cast<size_t>(n));
  for (Row& x : res.rows)
    if (!r.String(x.step) || !r.String(x.name) || !r.String(x.unit) ||
        !r.Bool(x.isCount) || !r.Bool(x.hasValue) || !r.Double(x.value) ||
        !r.Bool(x.hasError) || !r.Double(x.error) || !r.Bool(x.hasInjected) ||
        !r.Double(x.injected) || !r.Bool(x.hasPull) || !r.Double(x.pull) ||
        !r.String(x.pullNote) || !GetStatus(r, x.status))
      return false;
  if (!r.Int(n) || n < 0) return false;
  res.fits.resize(static_cast<size_t>(n));
  for (FitRecord& f : res.fits) {
    FitOutcome& o = f.outcome;
    long long status = 0, size = 0;
    if (!r.String(f.step) || !r.String(f.name) || !r.Int(status) ||
        status < kFitNotRun || status > kFitNoData || !r.Number(o._ErrorFlag) ||
        !r.Double(o._EDM) || !r.Double(o._FMin) || !r.Bool(o._LogLikelihood) ||
        !r.Number(o._NPoints) || !r.Number(o._NFree) || !r.Number(o._NDF) ||
        !r.Number(o._CovStatus) || !r.Int(size) || size < 0)
      return false;
    o._Status = static_cast<ENUMFITSTATUS>(status);
    o._Covariance.resize(static_cast<size_t>(size));
    for (double& v : o._Covariance)
      if (!r.Double(v)) return false;
    for (std::vector<double>* v : {&o._MinosUpper, &o._MinosLower}) {
      if (!r.Int(size) || size < 0) return false;
      v->resize(static_cast<size_t>(size));
      for (double& x : *v)
        if (!r.Double(x)) return false;
    }
    if (!r.Int(size) || size < 0) return false;
    o._MinosStatus.resize(static_cast<size_t>(size));
    for (int& x : o._MinosStatus)
      if (!r.Number(x)) return false;
    if (!r.Int(size) || size < 0) return false;
    o._AtLimit.resize(static_cast<size_t>(size));
    for (size_t k = 0; k < o._AtLimit.size(); ++k) {
      // Read through a local because Reader::Bool needs a bool&, which an element of a
      // std::vector<bool> cannot give.
      bool b = false;
      if (!r.Bool(b)) return false;
      o._AtLimit[k] = b;
    }
    if (!r.Double(o._NextMinimumDelta)) return false;
  }
  if (!GetStrings(r, res.warnings) || !GetStrings(r, res.written) ||
      !GetStrings(r, res.incomplete) || !r.Int(res.consoleWarnings))
    return false;
  // The closing word shows that the text was not cut short, and the last Word must fail so that
  // nothing follows it. The blank written after "end" is skipped and does no harm.
  return r.Word(word) && word == "end" && !r.Word(word);
}

// ---------------------------------------------------------------------------

StepProcess::~StepProcess() {
  // Closed before the wait: a child blocked on a full pipe would otherwise never finish, and the
  // wait would hang. After Collect fPipe is -1 and nothing is closed twice.
  if (fPipe >= 0) close(fPipe);
  // A process that was not collected ends by itself: its results meet the
  // closed pipe.
  fChild.Wait();
}

bool StepProcess::Start(Summary& sum, const std::vector<std::string>& names,
                        const std::function<void()>& steps) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool started = fChild.Start([&] {
    // The child drops its copy of the read end. While it held one, a write after the parent had
    // closed its end would not fail, and could block for good.
    close(fds[0]);
    // Failure is the starting value, so an exception from the steps or the encoding leaves a
    // nonzero status, which Collect reports as an error.
    int status = 1;
    try {
      // Taken in the child before the steps run, so what the parent had already recorded at the
      // fork is not sent back.
      const SummaryMark mark = MarkSummary(sum);
      steps();
      const std::string text = EncodeResults(ResultsSince(sum, mark, names));
      status = WriteAll(fds[1], text.data(), text.size()) ? 0 : 1;
    } catch (const std::exception& e) {
      fprintf(stderr, "morvex-analysis: the step process: %s\n", e.what());
    }
    FlushRepeatedMessages();
    return status;
  });
  // The parent must give up its write end, or its own copy would keep the pipe open and ReadToEnd
  // would never see the end.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return false;
  }
  fPipe = fds[0];
  return true;
}

bool StepProcess::Collect(StepResults& results, std::string& error) {
  if (!fChild.Running()) {
    error = "the step process did not start";
    return false;
  }
  std::string text;
  // Read before waiting: results larger than the pipe's buffer keep the child blocked in its write
  // until they are read, so waiting first could lock both processes.
  ReadToEnd(fPipe, text);
  close(fPipe);
  // Tells the destructor that the descriptor is already closed.
  fPipe = -1;
  const int status = fChild.Wait();
  // The exit status is judged before the text, so results from a child that was killed or reported
  // failure are dropped without decoding. A child ended by signal 9 gives "the step process ended
  // by signal 9".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = WIFSIGNALED(status) ? "the step process ended by signal " +
                                      std::to_string(WTERMSIG(status))
                                : "the step process failed";
    return false;
  }
  if (!DecodeResults(text, results)) {
    error = "the step process sent no complete results";
    return false;
  }
  return true;
}

}  // namespace analysis
