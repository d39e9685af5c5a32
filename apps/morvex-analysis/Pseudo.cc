// The pseudo-experiments of the spectrum step.
#include "Pseudo.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace analysis {

unsigned PseudoSeed(unsigned seed, int i) {
  // The seed fills the high half and i the low half, so different pairs enter the mixing as
  // different values: seed 1 and i 2 give 0x0000000100000002.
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
  // A steady clock keeps elapsed times right when the system time is changed during a run.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "1 h 02 min", "3 min 05 s", "12 s".
std::string Duration(double seconds) {
  // Rounding comes before the choice of format, so 59.6 s becomes 60 and prints as "1 min 00 s",
  // not "60 s".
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
  // Off a terminal, a line appears only when the tenth changes. fLastTenth starts at -1, so the
  // call with 0 done prints too; the last count is left to Finish.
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

int RunPseudoExperiments(const Options& o, EnergySpectrum& spectrum) {
  Progress progress("pseudo-experiments", o.pseudo);
  for (int i = 0; i < o.pseudo; ++i) {
    // Called before the work of item i, so i is the number already finished.
    progress.Update(i);
    // Must stay ahead of GenerateSample, or the sample would depend on the draws of earlier
    // iterations.
    srand(PseudoSeed(o.seed, i));
    std::vector<MorvexEvent> sample = spectrum.GenerateSample();
    spectrum.Reset();
    spectrum.BuildRawSpectrum(sample, o.utcStart, o.utcEnd, true);
    spectrum.Unfold(true);
    spectrum.Add(o.pseudo);
  }
  progress.Finish();
  return 0;
}

}  // namespace analysis
