// Objective calls of our MIGRAD / MINIMIZE against iminuit (Minuit2) on the
// reference problems of tests/data/minuit_reference.txt, with the ratio, the
// largest deviation of the minimum in units of the reference errors and the
// largest relative deviation of the errors. Also times one fit per problem.
//
// Usage: MinuitBench [fixture path]
#include <cmath>
#include <cstdio>
#include <string>

#include "../tests/rootlite/MinuitProblems.h"
#include "BenchSupport.h"

namespace {

std::string DefaultFixture() {
  std::string here = __FILE__;
  const std::size_t slash = here.find_last_of('/');
  here = slash == std::string::npos ? "." : here.substr(0, slash);
  return here + "/../tests/data/minuit_reference.txt";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : DefaultFixture();
  const auto problems = minuitproblems::ReadProblems(path);
  if (problems.empty()) {
    std::fprintf(stderr, "cannot read reference problems from %s\n",
                 path.c_str());
    return 1;
  }
  std::printf("%-17s %6s %6s %7s %6s %9s %9s %10s\n", "problem", "ours",
              "iminuit", "ratio", "ierflg", "dmin/sig", "derr/err", "us/fit");
  double worstSmooth = 0.;
  for (const auto& p : problems) {
    const benchsupport::Clock::time_point t0 = benchsupport::Clock::now();
    int reps = 0;
    minuitproblems::FitResult r;
    do {
      r = minuitproblems::Fit(p);
      ++reps;
    } while (benchsupport::Seconds(t0) < 0.05);
    const double us = 1e6 * benchsupport::Seconds(t0) / reps;
    double dmin = 0., derr = 0.;
    for (std::size_t i = 0; i < p.refValue.size(); ++i) {
      if (p.refError[i] <= 0.) continue;
      dmin = std::fmax(dmin,
                       std::fabs(r.value[i] - p.refValue[i]) / p.refError[i]);
      derr = std::fmax(derr, std::fabs(r.error[i] / p.refError[i] - 1.));
    }
    const double ratio = static_cast<double>(r.calls) / p.refCalls;
    if (p.smooth) worstSmooth = std::fmax(worstSmooth, ratio);
    std::printf("%-17s %6d %6d %7.2f %6d %9.3g %9.3g %10.1f%s\n",
                p.name.c_str(), r.calls, p.refCalls, ratio, r.ierflg, dmin,
                derr, us, p.smooth ? "" : "  (not smooth)");
  }
  std::printf("largest call ratio on the smooth problems: %.2f (target 1.30)\n",
              worstSmooth);
  return 0;
}
