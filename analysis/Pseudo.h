// The pseudo-experiments of the spectrum step.
#ifndef MORVEX_ANALYSIS_PSEUDO_H
#define MORVEX_ANALYSIS_PSEUDO_H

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

// The share of pseudo-experiments [first, last) of part k (0 .. m - 1) of m
// equal parts of n.
void Share(int n, int k, int m, int& first, int& last);

// Partial files: the records of a range of pseudo-experiments in the
// library's text format. OpenPartialFile creates `path` exclusively
// (O_EXCL, never following a link, mode 0600) and returns its descriptor,
// or -1 with the reason in errno. WritePartialFile writes the records into
// that descriptor through a private temporary file in `scratch` and closes
// it; false (with a message) when the file is incomplete.
int OpenPartialFile(const std::string& path);
bool WritePartialFile(int fd, const std::string& path,
                      const std::string& scratch,
                      const std::vector<PseudoExperiment>& records);
// Reads the partial files and checks that together they hold each of the
// pseudo-experiments 0 .. n - 1 exactly once; the records come back in
// index order. False, with the reason in `error`, otherwise.
bool ReadPartialFiles(const std::vector<std::string>& paths, int n,
                      std::vector<PseudoExperiment>& records,
                      std::string& error);

// Runs pseudo-experiments [first, last) on a spectrum whose data build was
// saved and returns their records (the spectrum's moments are not touched).
// Before each one the fitted parameters are set back to those of the data,
// so that a pseudo-experiment starts from the same state whichever process
// runs it and whatever ran before it. `tick` (may be null) is called after
// each one.
std::vector<PseudoExperiment> RunPseudoRange(const Options& o,
                                             EnergySpectrum& spectrum,
                                             int first, int last,
                                             void (*tick)(void*), void* arg);

// Runs all o.pseudo pseudo-experiments in o.jobs worker processes (in this
// process for one job), each worker writing its records to a partial file
// in a private folder of the scratch folder, and returns all records in
// index order. False when a worker failed (`error` says which).
bool RunPseudoExperiments(const Options& o, EnergySpectrum& spectrum,
                          std::vector<PseudoExperiment>& records,
                          std::string& error);

// Adds the records, in index order, to the spectrum's moments; returns the
// number of pseudo-experiments with a failed fit.
int ApplyPseudoExperiments(const Options& o, EnergySpectrum& spectrum,
                           const std::vector<PseudoExperiment>& records);

}  // namespace analysis

#endif
