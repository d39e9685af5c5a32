// The pseudo-experiments of the spectrum step.
#ifndef MORVEX_ANALYSIS_PSEUDO_H
#define MORVEX_ANALYSIS_PSEUDO_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "EnergyTools.h"
#include "Options.h"

namespace analysis {

// Seed of pseudo-experiment i of a run with seed `seed`: the 64-bit value
// seed * 2^32 + i passed through the SplitMix64 finaliser (xor-shift 30,
// multiply 0xbf58476d1ce4e5b9, xor-shift 27, multiply 0x94d049bb133111eb,
// xor-shift 31) after adding 0x9e3779b97f4a7c15, folded to 32 bits by xor of
// its halves. Each pseudo-experiment calls srand with it before its first
// draw, so its draws do not depend on which process runs it or on what ran
// before it.
unsigned PseudoSeed(unsigned seed, int i);

// One progress line on standard error for a loop of `total` items: the
// count and an estimate of the time left, rewritten in place on a terminal.
// When standard error is not a terminal, or `finishedOnly` is set (a quiet
// run), only the finished line is written, so logs stay short.
class Progress {
 public:
  Progress(const char* what, int total, bool finishedOnly = false);
  void Update(int done);
  void Finish();

 private:
  std::string fWhat;
  int fTotal;
  bool fTerminal;
  bool fFinishedOnly;
  double fStart;
};

// The share of pseudo-experiments [first, last) of part k (0 .. m - 1) of m
// equal parts of n.
void Share(int n, int k, int m, int& first, int& last);

// How the pseudo-experiments of a spectrum are drawn: the run's seed and
// window. With `reseed` each pseudo-experiment i calls srand(PseudoSeed(
// seed, i)) before its first draw; without, the draws go on from the
// generator's state.
struct PseudoLoop {
  bool reseed = true;
  unsigned seed = 1;
  uint32_t utcStart = 0, utcEnd = 0;
};
PseudoLoop PseudoLoopOf(const Options& o);

// The one pseudo-experiment loop, used by the serial run, the workers, the
// shards and the Python module: runs pseudo-experiments [first, last) on a
// spectrum built from the data and returns their records (the spectrum's
// moments are not touched). On a spectrum whose data build was saved, the
// fitted parameters are set back to those of the data before each one, so
// that a pseudo-experiment starts from the same state whichever process
// runs it and whatever ran before it. `tick` (may be null) is called after
// each one.
std::vector<PseudoExperiment> RunPseudoRange(const PseudoLoop& loop,
                                             EnergySpectrum& spectrum,
                                             int first, int last,
                                             void (*tick)(void*), void* arg);

// Runs all o.pseudo pseudo-experiments in o.jobs worker processes, handed
// to them one at a time (each is seeded by its index, so which worker runs
// which does not matter), and returns all records in index order. False
// when a worker failed (`error` says which).
bool RunPseudoExperiments(const Options& o, EnergySpectrum& spectrum,
                          std::vector<PseudoExperiment>& records,
                          std::string& error);

// Adds the records, in index order, to the spectrum's moments, each with
// weight 1/n; returns the number of pseudo-experiments with a failed fit.
int ApplyPseudoExperiments(int n, EnergySpectrum& spectrum,
                           const std::vector<PseudoExperiment>& records);

}  // namespace analysis

#endif
