// One full spectrum chain on a regular-array sample of 100,000 events over
// ten years of exposure:
//   non-quiet build, unfold, save, 20 pseudo-experiments (sample, reset,
//   quiet build, quiet unfold, add), final estimate, dump.
// Prints the time of every stage and two checks:
//  - a pseudo-experiment costs at most 1.5 x its GenerateSample alone;
//  - the exposure of a window already computed is not computed again: the
//    quiet builds take the first build's exposure bit for bit, at no cost
//    (the cost of one computation is shown for comparison).
// The hexagon data (hourly samples of a constant area), the sample (drawn
// from a known spectrum times the built-in efficiency with a fixed seed) and
// the output files live in a temporary folder removed at the end.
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

namespace {

using benchsupport::Clock;
using benchsupport::Seconds;

constexpr uint32_t kG0 = 1200000000u;  // GPS second, after the last leap
constexpr uint32_t kUTC0 = kG0 + 315964800u - 18u;
constexpr uint32_t kYear = 31557600u;
constexpr int kEvents = 100000;
constexpr int kPseudo = 20;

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

}  // namespace

int main() {
  const std::string root = benchsupport::MakeTempDir(
      "morvex-spectrum-bench",
      {"bad/", "regular/", "infill/", "scratch/", "out/"});
  gBadPeriodDir = root + "bad/";
  gHexagonDir = root + "regular/";
  gHexagonT3CorDir = root + "infill/";
  gScratchDir = root + "scratch/";
  gOutputDir = root + "out/";

  // The injected spectrum and the area that makes ten years of it expect
  // kEvents events.
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  const uint32_t start = kUTC0 + 86400u, end = start + 10u * kYear;
  double cells;
  std::vector<MorvexEvent> data(kEvents);
  {
    EnergySpectrum probe(kRegular);
    Efficiency eff(kRegular);
    const double lo = probe._EMin[kRegular], hi = probe._EMax[kRegular];
    const double perExposure = FoldedIntegral(probe, truth, eff, lo, hi);
    const double s2 = std::pow(std::sin(60. * 0.017453292519943295), 2);
    const double acceptance = s2 * 3.141592653589793;
    cells = kEvents / perExposure / (1.95 * acceptance * 10.);

    std::mt19937 gen(2024u);
    auto uniform = [&gen]() { return (gen() + 0.5) / 4294967296.; };
    const double ulo = std::log(lo), uhi = std::log(hi);
    double top = 0.;
    for (int k = 0; k <= 2000; ++k) {
      const double e = std::exp(ulo + (uhi - ulo) * k / 2000.);
      top = std::max(
          top, probe.FcnSpectrum(e, truth) * eff.MeanValue(e, nullptr) * e);
    }
    top *= 1.1;
    for (int n = 0; n < kEvents;) {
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
  double tSample = 0., tReset = 0., tQuietBuild = 0., tQuietUnfold = 0.,
         tAdd = 0.;
  bool sameExposure = true;
  int failedUnfolds = 0;
  for (int k = 0; k < kPseudo; ++k) {
    t = Clock::now();
    std::vector<MorvexEvent> sample = s.GenerateSample();
    tSample += Seconds(t);
    t = Clock::now();
    s.Reset();
    tReset += Seconds(t);
    t = Clock::now();
    s.BuildRawSpectrum(sample, start, end, true);
    tQuietBuild += Seconds(t);
    sameExposure = sameExposure && s._Exposure == exposure;
    t = Clock::now();
    s.Unfold(true);
    tQuietUnfold += Seconds(t);
    failedUnfolds += s._Spectrum == nullptr;
    t = Clock::now();
    s.Add(kPseudo);
    tAdd += Seconds(t);
  }

  t = Clock::now();
  s.FinalEstimate();
  const double tFinal = Seconds(t);
  t = Clock::now();
  s.Dump(1);
  const double tDump = Seconds(t);

  const double perSample = tSample / kPseudo;
  const double perPseudo =
      (tSample + tReset + tQuietBuild + tQuietUnfold + tAdd) / kPseudo;
  const double ratio = perPseudo / perSample;
  printf(
      "\nspectrum chain, regular array, %d events, ten years, %d "
      "pseudo-experiments\n",
      kEvents, kPseudo);
  printf("  non-quiet build (hexagon load, exposure, fit)  %9.3f s\n", tBuild);
  printf("  unfold                                          %9.3f s\n",
         tUnfold);
  printf("  save                                            %9.6f s\n", tSave);
  printf("  pseudo-experiments, per experiment:\n");
  printf("    GenerateSample                                %9.3f s\n",
         perSample);
  printf("    Reset                                         %9.6f s\n",
         tReset / kPseudo);
  printf("    quiet build                                   %9.3f s\n",
         tQuietBuild / kPseudo);
  printf("    quiet unfold                                  %9.3f s\n",
         tQuietUnfold / kPseudo);
  printf("    Add                                           %9.6f s\n",
         tAdd / kPseudo);
  printf("    whole experiment                              %9.3f s\n",
         perPseudo);
  printf("  final estimate                                  %9.6f s\n", tFinal);
  printf("  dump                                            %9.6f s\n", tDump);
  printf("  one exposure computation (ten years, per minute) %8.3f s\n",
         tExposure);
  printf("pseudo-experiment / GenerateSample: %.3f (target <= 1.5) %s\n", ratio,
         ratio <= 1.5 ? "ok" : "MISSED");
  printf(
      "exposure of the quiet builds equal to the first one bit for bit: "
      "%s; equal to a fresh computation: %s\n",
      sameExposure ? "yes" : "NO",
      exposure == exposureReference ? "yes" : "NO");
  if (failedUnfolds > 0)
    printf("unfolding failed in %d pseudo-experiments\n", failedUnfolds);

  benchsupport::RemoveTree(root);
  return ratio <= 1.5 && sameExposure ? 0 : 1;
}
