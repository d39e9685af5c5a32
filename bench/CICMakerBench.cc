// CICMaker::Run on 1,000,000 isotropic events: total time and its split into
// the zenith sort, the binning with the cut search, and the fit.
//
// The split:
//   sort   - std::sort of the same vector by zenith angle, as Run does it;
//   fit    - CICMaker::Fit, Run's last step, repeated on the points Run
//            left in the static vectors;
//   binning and cut search - the rest of Run (working list, cos^2, bins,
//            cut search, uncertainties).
// Each figure is the best of a few repetitions.
//
// Usage: CICMakerBench [number of events]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "EnergyTools.h"

namespace {

using benchsupport::Clock;
using benchsupport::Seconds;

using morvex::kPi;

// Isotropic flux on a flat array (uniform in cos^2 theta up to 60 deg), a
// power law in S38 with integral index 2 above 10 VEM, attenuated with the
// regular array's default curve; relative size uncertainty from about 10 %
// for large showers to 25 % near threshold.
std::vector<MorvexEvent> Sample(int n) {
  std::mt19937_64 gen(20240611);
  auto uniform = [&gen]() {
    return (static_cast<double>(gen() >> 11) + 0.5) * 0x1.0p-53;
  };
  const double cref = std::pow(std::cos(38. * kPi / 180.), 2);
  std::vector<MorvexEvent> events(n);
  for (MorvexEvent& e : events) {
    const double cos2 = 0.25 + 0.75 * uniform();
    const double x = cos2 - cref;
    const double s38 = 10. / std::sqrt(uniform());
    const double size = s38 * (1. + 1.08 * x - 1.26 * x * x - 0.69 * x * x * x);
    e._Theta = std::acos(std::sqrt(cos2)) * 180. / kPi;
    e._Phi = 360. * uniform();
    e._S1000 = size;
    e._S1000W = e._S1000G = e._S1000WG = size;
    e._ErrS1000 = size * (0.08 + 0.5 / std::sqrt(size));
    e._SortKey = 1;
  }
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int repeats = 3;
  const double minSize = 5.;
  const std::vector<MorvexEvent> sample = Sample(n);

  double best[3] = {1e300, 1e300, 1e300};  // sort, run, fit
  unsigned nBins = 0;
  for (int r = 0; r < repeats; ++r) {
    std::vector<MorvexEvent> events = sample;
    for (MorvexEvent& e : events) e._SortKey = 0;
    Clock::time_point t0 = Clock::now();
    std::sort(events.begin(), events.end(),
              [](const MorvexEvent& a, const MorvexEvent& b) {
                return a._Theta < b._Theta;
              });
    best[0] = std::min(best[0], Seconds(t0));

    events = sample;
    CICMaker maker(kRegular, false, false);
    t0 = Clock::now();
    maker.Run(events, minSize);
    best[1] = std::min(best[1], Seconds(t0));
    nBins = maker._NBins;

    t0 = Clock::now();
    maker.Fit();
    best[2] = std::min(best[2], Seconds(t0));
  }

  const double binning = best[1] - best[0] - best[2];
  std::printf("\nCICMaker::Run on %d events (%u bins), best of %d:\n", n, nBins,
              repeats);
  std::printf("  total                    %8.3f s\n", best[1]);
  std::printf("  sort by zenith angle     %8.3f s  (%4.1f %%)\n", best[0],
              100. * best[0] / best[1]);
  std::printf("  binning and cut search   %8.3f s  (%4.1f %%)\n", binning,
              100. * binning / best[1]);
  std::printf("  fit                      %8.3f s  (%4.1f %%)\n", best[2],
              100. * best[2] / best[1]);
  return 0;
}
