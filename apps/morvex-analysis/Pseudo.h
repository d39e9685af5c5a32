// The pseudo-experiments of the spectrum step.
#ifndef MORVEX_ANALYSIS_PSEUDO_H
#define MORVEX_ANALYSIS_PSEUDO_H

#include <cstdio>
#include <string>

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
// count and an estimate of the time left. On a terminal the line is
// rewritten in place; otherwise a line is written at every tenth of the
// loop, so logs stay readable.
class Progress {
 public:
  Progress(const char* what, int total);
  void Update(int done);
  void Finish();

 private:
  std::string fWhat;
  int fTotal;
  int fLastTenth = -1;
  bool fTerminal;
  double fStart;
};

// Runs the pseudo-experiments [0, o.pseudo) on a spectrum whose data build
// was saved, accumulating each into the spectrum's moments. Returns the
// number of pseudo-experiments with a failed fit.
int RunPseudoExperiments(const Options& o, EnergySpectrum& spectrum);

}  // namespace analysis

#endif
