// The spectrum chain on regular-array samples over ten years of exposure:
//  1. A full chain on 100,000 events: non-quiet build, unfold, save, 20
//     pseudo-experiments (sample, reset, quiet build, quiet unfold, add),
//     final estimate, dump, with the time of every stage. The exposure of a
//     window already computed is not computed again: the quiet builds take
//     the first build's exposure bit for bit, at no cost (the cost of one
//     computation is shown for comparison).
//  2. GenerateSample on that spectrum against the same number of Random
//     calls alone (target <= 2); the trials are counted by replaying the
//     plain accept-reject form, which must give the same sample.
//  3. A whole pseudo-experiment on a sample of about 3,000 events against
//     its GenerateSample (target <= 1.5).
// The hexagon data (hourly samples of a constant area), the samples (drawn
// from a known spectrum times the built-in efficiency with a fixed seed) and
// the output files live in a temporary folder removed at the end. The exit
// status is 1 when a check of identity fails; the targets are printed.
//
// Usage: EnergyFluxBench [events [pseudo-experiments]]   (defaults 100000
//        and 20; the small data set of the third part stays as it is)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Efficiency.h"
#include "EnergyTools.h"
#include "HexagonTools.h"
#include "TuvoUtil.h"

namespace {

using benchsupport::Clock;
using benchsupport::Seconds;

constexpr uint32_t kG0 = 1200000000u;  // GPS second, after the last leap
constexpr uint32_t kUTC0 = kG0 + morvex::kGPSEpoch - 18u;
constexpr uint32_t kYear = 31557600u;
// Events and pseudo-experiments of the full chain: 100000 and 20, or the
// first two arguments (a smaller quick run).
int gEvents = 100000;
int gPseudo = 20;
constexpr int kSmallEvents = 3000;
constexpr int kSmallPseudo = 20;

// Integral of model times efficiency over [lo, hi] (Simpson in ln E).
double FoldedIntegral(EnergySpectrum& s, double* p, const Efficiency& eff,
                      double lo, double hi) {
  const int n = 20000;
  const double h = (std::log(hi) - std::log(lo)) / n;
  double sum = 0.;
  for (int k = 0; k <= n; ++k) {
    const double e = std::exp(std::log(lo) + k * h);
    const double w = (k == 0 || k == n) ? 1. : (k % 2 ? 4. : 2.);
    sum += w * e * s.FcnSpectrum(e, p) * eff.MeanValue(e, nullptr);
  }
  return sum * h / 3.;
}

// Times of the stages of the pseudo-experiments, summed over them.
struct PseudoTimes {
  double sample = 0., reset = 0., build = 0., unfold = 0., add = 0.;
  bool sameExposure = true;
  int failedUnfolds = 0;
  double Whole() const { return sample + reset + build + unfold + add; }
};

PseudoTimes RunPseudoExperiments(EnergySpectrum& s, uint32_t start,
                                 uint32_t end, int n) {
  PseudoTimes times;
  const double exposure = s._Exposure;
  for (int k = 0; k < n; ++k) {
    Clock::time_point t = Clock::now();
    std::vector<MorvexEvent> sample = s.GenerateSample();
    times.sample += Seconds(t);
    t = Clock::now();
    s.Reset();
    times.reset += Seconds(t);
    t = Clock::now();
    s.BuildRawSpectrum(sample, start, end, true);
    times.build += Seconds(t);
    times.sameExposure = times.sameExposure && s._Exposure == exposure;
    t = Clock::now();
    s.Unfold(true);
    times.unfold += Seconds(t);
    times.failedUnfolds += s._Spectrum == nullptr;
    t = Clock::now();
    s.Add(n);
    times.add += Seconds(t);
  }
  return times;
}

void PrintPseudoTimes(const PseudoTimes& t, int n) {
  printf("  pseudo-experiments, per experiment:\n");
  printf("    GenerateSample                                %9.4f s\n",
         t.sample / n);
  printf("    Reset                                         %9.6f s\n",
         t.reset / n);
  printf("    quiet build                                   %9.4f s\n",
         t.build / n);
  printf("    quiet unfold                                  %9.4f s\n",
         t.unfold / n);
  printf("    Add                                           %9.6f s\n",
         t.add / n);
  printf("    whole experiment                              %9.4f s\n",
         t.Whole() / n);
}

// The plain accept-reject form of the sampler; counts its trials.
std::vector<double> PlainSample(EnergySpectrum& s, int n, long long& trials) {
  const double lo = s._EMin[kRegular], hi = s._EMax[kRegular];
  const double jlo = s.FcnSpectrum(lo, s._SavedRawParam);
  const double jhi = s.FcnSpectrum(hi, s._SavedRawParam);
  std::vector<double> energies;
  trials = 0;
  while (static_cast<int>(energies.size()) < n) {
    const double e = Random(lo, hi);
    const double u = Random(jlo, jhi);
    ++trials;
    if (s.FcnSpectrum(e, s._SavedRawParam) *
            s._Efficiency->MeanValue(e, nullptr) >=
        u)
      energies.push_back(e);
  }
  return energies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gEvents = std::max(1000, atoi(argv[1]));
  if (argc > 2) gPseudo = std::max(1, atoi(argv[2]));
  const std::string root = benchsupport::MakeTempDir(
      "morvex-spectrum-bench",
      {"bad/", "regular/", "infill/", "scratch/", "out/"});
  gBadPeriodDir = root + "bad/";
  gHexagonDir = root + "regular/";
  gHexagonT3CorDir = root + "infill/";
  gScratchDir = root + "scratch/";
  gOutputDir = root + "out/";

  // The injected spectrum and the area that makes ten years of it expect
  // gEvents events.
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  const uint32_t start = kUTC0 + 86400u, end = start + 10u * kYear;
  double cells;
  std::vector<MorvexEvent> data(gEvents);
  {
    EnergySpectrum probe(kRegular);
    Efficiency eff(kRegular);
    const double lo = probe._EMin[kRegular], hi = probe._EMax[kRegular];
    const double perExposure = FoldedIntegral(probe, truth, eff, lo, hi);
    const double s2 = std::pow(std::sin(60. * 0.017453292519943295), 2);
    const double acceptance = s2 * morvex::kPi;
    cells = gEvents / perExposure / (1.95 * acceptance * 10.);

    std::mt19937 gen(2024u);
    auto uniform = [&gen]() {
      return (static_cast<double>(gen()) + 0.5) / 4294967296.;
    };
    const double ulo = std::log(lo), uhi = std::log(hi);
    double top = 0.;
    for (int k = 0; k <= 2000; ++k) {
      const double e = std::exp(ulo + (uhi - ulo) * k / 2000.);
      top = std::max(
          top, probe.FcnSpectrum(e, truth) * eff.MeanValue(e, nullptr) * e);
    }
    top *= 1.1;
    for (int n = 0; n < gEvents;) {
      const double e = std::exp(ulo + (uhi - ulo) * uniform());
      if (uniform() * top <=
          probe.FcnSpectrum(e, truth) * eff.MeanValue(e, nullptr) * e)
        data[n++]._Energy = e;
    }
  }

  // Hourly samples of a constant area over ten years and a day.
  {
    std::string regular, infill;
    char line[64];
    for (uint32_t t = 0; t <= 10u * kYear + 2u * 86400u; t += 3600u) {
      snprintf(line, sizeof line, "%u %.6f 0 0\n", kG0 + t, cells);
      regular += line;
      snprintf(line, sizeof line, "%u 0 100\n", kG0 + t);
      infill += line;
    }
    benchsupport::WriteBz2(gHexagonDir + "HexagonsMn_bench.out.bz2", regular);
    benchsupport::WriteBz2(gHexagonT3CorDir + "Infill_HexagonsHr_bench.bz2",
                           infill);
    benchsupport::WriteText(
        gBadPeriodDir + "InfillBadPeriods_010808_300915.dat", "");
    benchsupport::WriteText(gBadPeriodDir + "BadPeriods_010104_300915.dat", "");
  }

  // Cost of one exposure computation, on an instance of its own.
  double tExposure, exposureReference;
  {
    HexagonData hex;
    const Clock::time_point t = Clock::now();
    exposureReference = hex.Exposure(kRegular, start, end);
    tExposure = Seconds(t);
  }

  EnergySpectrum s(kRegular);
  Clock::time_point t = Clock::now();
  s.BuildRawSpectrum(data, start, end, false);
  const double tBuild = Seconds(t);
  const double exposure = s._Exposure;

  t = Clock::now();
  s.Unfold(false);
  const double tUnfold = Seconds(t);
  if (s._Spectrum == nullptr) {
    fprintf(stderr, "the unfolding of the data failed\n");
    benchsupport::RemoveTree(root);
    return 1;
  }

  t = Clock::now();
  s.Save();
  const double tSave = Seconds(t);

  srand(1u);
  const PseudoTimes full = RunPseudoExperiments(s, start, end, gPseudo);
  const bool sameExposure = full.sameExposure && s._Exposure == exposure;

  t = Clock::now();
  s.FinalEstimate();
  const double tFinal = Seconds(t);
  t = Clock::now();
  s.Dump(1);
  const double tDump = Seconds(t);

  printf(
      "\nspectrum chain, regular array, %d events, ten years, %d "
      "pseudo-experiments\n",
      gEvents, gPseudo);
  printf("  non-quiet build (hexagon load, exposure, fit)  %9.3f s\n", tBuild);
  printf("  unfold                                          %9.3f s\n",
         tUnfold);
  printf("  save                                            %9.6f s\n", tSave);
  PrintPseudoTimes(full, gPseudo);
  printf("  final estimate                                  %9.6f s\n", tFinal);
  printf("  dump                                            %9.6f s\n", tDump);
  printf("  one exposure computation (ten years, per minute) %8.3f s\n",
         tExposure);
  printf(
      "exposure of the quiet builds equal to the first one bit for bit: "
      "%s; equal to a fresh computation: %s\n",
      sameExposure ? "yes" : "NO",
      exposure == exposureReference ? "yes" : "NO");

  // 2. The sampler against its random numbers alone.
  srand(5u);
  t = Clock::now();
  const std::vector<MorvexEvent> sample = s.GenerateSample();
  const double tSample = Seconds(t);
  srand(5u);
  long long trials = 0;
  const std::vector<double> plain = PlainSample(s, s._NEvents, trials);
  bool sameSample = plain.size() == sample.size();
  for (size_t k = 0; sameSample && k < plain.size(); ++k)
    sameSample = plain[k] == sample[k]._Energy;
  srand(5u);
  t = Clock::now();
  double sink = 0.;
  for (long long k = 0; k < trials; ++k) {
    sink += Random(1., 2.);
    sink += Random(2., 1.);
  }
  const double tRandom = Seconds(t);
  const double sampleRatio = tSample / tRandom;
  printf(
      "\nGenerateSample of %d events: %lld trials, %.3f s; the same %lld "
      "Random calls alone: %.3f s (checksum %.3g)\n",
      s._NEvents, trials, tSample, 2 * trials, tRandom, sink);
  printf("GenerateSample / Random calls: %.3f (target <= 2) %s\n", sampleRatio,
         sampleRatio <= 2. ? "ok" : "MISSED");
  printf("same sample as the plain accept-reject form: %s\n",
         sameSample ? "yes" : "NO");

  // 3. A pseudo-experiment on a small sample against its GenerateSample.
  const uint32_t smallEnd =
      start + static_cast<uint32_t>(10. * kYear * kSmallEvents / gEvents);
  std::vector<MorvexEvent> small(data.begin(), data.begin() + kSmallEvents);
  EnergySpectrum few(kRegular);
  few.BuildRawSpectrum(small, start, smallEnd, false);
  few.Unfold(false);
  if (few._Spectrum == nullptr) {
    fprintf(stderr, "the unfolding of the small data set failed\n");
    benchsupport::RemoveTree(root);
    return 1;
  }
  few.Save();
  srand(2u);
  const PseudoTimes small20 =
      RunPseudoExperiments(few, start, smallEnd, kSmallPseudo);
  const int failedSmall = small20.failedUnfolds;
  const double smallRatio = small20.Whole() / small20.sample;
  printf(
      "\nsmall data set: %d events in the spectrum range, %d "
      "pseudo-experiments\n",
      few._NEvents, kSmallPseudo);
  PrintPseudoTimes(small20, kSmallPseudo);
  printf("pseudo-experiment / GenerateSample: %.3f (target <= 1.5) %s\n",
         smallRatio, smallRatio <= 1.5 ? "ok" : "MISSED");
  if (full.failedUnfolds + failedSmall > 0)
    printf("unfolding failed in %d pseudo-experiments\n",
           full.failedUnfolds + failedSmall);

  benchsupport::RemoveTree(root);
  return sameExposure && sameSample ? 0 : 1;
}
