// Efficiency::Run on 1,000,000 events of each array, against the filling by
// one pass over every event per energy bin that Run avoids.
//
// Figures, each the best of a few repetitions:
//   Run            - the whole extraction (reference, 100 energy bins with
//                    their polynomial fits, the mean-efficiency fit);
//   101 passes     - FillSinTheta2Hist over all events for the reference and
//                    for each of the 100 energy bins, nothing else: the cost
//                    of the selection Run would have with a pass per bin.
//
// Usage: EfficiencyBench [number of events]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "Efficiency.h"

namespace {

using benchsupport::Clock;
using benchsupport::Seconds;

using morvex::kPi;

// Isotropic flux on a flat array (uniform in sin^2 theta up to kThetaMax),
// E^-3.3 from kEMin to 1.2 times the top of the full-efficiency range, with
// a mean efficiency rising over the lowest decade. Events in list order of
// generation, so unsorted in energy.
std::vector<MorvexEvent> Sample(ENUMARRAY array, int n) {
  std::mt19937_64 gen(20240612 + array);
  auto uniform = [&gen]() {
    return (static_cast<double>(gen() >> 11) + 0.5) * 0x1.0p-53;
  };
  const Efficiency model(array);
  const double emin = kEMin[array], emax = 1.2 * model._EFullEffMax;
  const double a = std::pow(emin, -2.3), b = std::pow(emax, -2.3);
  const double smax = model._SinTheta2Max;
  std::vector<MorvexEvent> events;
  events.reserve(n);
  while (static_cast<int>(events.size()) < n) {
    const double e = std::pow(a + uniform() * (b - a), -1 / 2.3);
    const double s = uniform() * smax;
    // Kept with the efficiency, but at least one in ten (the regular array
    // is nearly blind at its lowest energies).
    if (uniform() > std::max(model.MeanValue(e), 0.1)) continue;
    MorvexEvent event;
    event._Id = events.size();
    event._Energy = e;
    event._Theta = std::asin(std::sqrt(s)) * 180. / kPi;
    events.push_back(event);
  }
  return events;
}

void Measure(ENUMARRAY array, int n, int repeats) {
  const std::vector<MorvexEvent> events = Sample(array, n);
  double run = 1e300, passes = 1e300;
  for (int r = 0; r < repeats; ++r) {
    Efficiency eff(array);
    Clock::time_point t0 = Clock::now();
    eff.Run(events, -1);
    run = std::min(run, Seconds(t0));

    const double emin = kEMin[array], emax = eff._EMax[array];
    const double l = std::log10(emax / emin);
    t0 = Clock::now();
    eff.FillSinTheta2Hist(events, eff._EFullEffMin, eff._EFullEffMax);
    for (int k = 0; k < 100; ++k)
      eff.FillSinTheta2Hist(events, emin * std::pow(10., (l * k) / 99),
                            emin * std::pow(10., (l * (k + 1)) / 99));
    passes = std::min(passes, Seconds(t0));
  }
  std::printf("\nEfficiency::Run, %s array, %d events, best of %d:\n",
              array == kInfill ? "infill" : "regular", n, repeats);
  std::printf("  Run                           %8.3f s\n", run);
  std::printf("  101 passes of filling alone   %8.3f s  (%.1f x Run)\n", passes,
              passes / run);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  Measure(kInfill, n, 3);
  Measure(kRegular, n, 3);
  return 0;
}
