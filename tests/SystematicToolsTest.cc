// Tests of the systematic variations of the spectrum: the eigenvector moves
// of a covariance, the sums in quadrature, and the spectrum's data analysis
// under a moved energy scale and exposure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EnergyTools.h"
#include "SystematicTools.h"
#include "TestSupport.h"
#include "TuvoUtil.h"

using testsupport::TempDir;
using testsupport::WriteBz2File;
using testsupport::WriteFile;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sum over the moves of m m^T.
std::vector<double> OuterSum(const std::vector<std::vector<double>>& moves,
                             int n) {
  std::vector<double> c(static_cast<size_t>(n * n), 0.);
  for (const std::vector<double>& m : moves)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        c[static_cast<size_t>(i * n + j)] +=
            m[static_cast<size_t>(i)] * m[static_cast<size_t>(j)];
  return c;
}

double Norm(const std::vector<double>& v) {
  double s = 0.;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

TEST(CovarianceMoves, ReproduceTheCovarianceInDescendingOrder) {
  struct Case {
    const char* what;
    int n;
    std::vector<double> cov;
    size_t moves;
  };
  const Case cases[] = {
      {"one parameter", 1, {0.04}, 1},
      {"uncorrelated", 2, {4., 0., 0., 1e-6}, 2},
      {"strongly correlated", 2, {1., 0.999, 0.999, 1.}, 2},
      // An attenuation curve's (a, b, c): scales of 1e-2 and correlations
      // of -0.9 and 0.8.
      {"three parameters",
       3,
       {1e-4, -1.8e-4, 1.2e-4, -1.8e-4, 4e-4, -2.2e-4, 1.2e-4, -2.2e-4,
        2.25e-4},
       3},
      // A fully correlated pair has one direction without spread.
      {"singular", 2, {1., 2., 2., 4.}, 1},
      {"nothing varies", 2, {0., 0., 0., 0.}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<double>> moves;
    std::string why;
    ASSERT_TRUE(CovarianceMoves(c.cov, c.n, moves, &why)) << why;
    ASSERT_EQ(moves.size(), c.moves);
    const std::vector<double> sum = OuterSum(moves, c.n);
    double scale = 0.;
    for (double x : c.cov) scale = std::max(scale, std::fabs(x));
    for (size_t k = 0; k < sum.size(); ++k)
      EXPECT_NEAR(sum[k], c.cov[k], 1e-12 * scale + 1e-300) << "entry " << k;
    for (size_t k = 1; k < moves.size(); ++k)
      EXPECT_GE(Norm(moves[k - 1]), Norm(moves[k]));
    // The moves are orthogonal: each is one eigenvector.
    for (size_t k = 1; k < moves.size(); ++k) {
      double dot = 0.;
      for (int i = 0; i < c.n; ++i)
        dot +=
            moves[0][static_cast<size_t>(i)] * moves[k][static_cast<size_t>(i)];
      EXPECT_NEAR(dot, 0., 1e-12 * scale);
    }
    // The direction of each move does not depend on the solver: its
    // largest component is positive.
    for (const std::vector<double>& m : moves) {
      size_t lead = 0;
      for (size_t i = 1; i < m.size(); ++i)
        if (std::fabs(m[i]) > std::fabs(m[lead])) lead = i;
      EXPECT_GT(m[lead], 0.);
    }
  }
}

TEST(CovarianceMoves, RefusesMatricesThatAreNoCovariance) {
  struct Case {
    int n;
    std::vector<double> cov;
    const char* why;
  };
  const Case cases[] = {
      {2, {1., 0., 0.}, "not 2 x 2"},
      {0, {}, "not 0 x 0"},
      {2, {1., 0.5, 0.4, 1.}, "not symmetric"},
      {2, {1., 2., 2., 1.}, "not positive semi-definite"},
      {2, {1., kNaN, kNaN, 1.}, "not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::vector<double>> moves = {{1.}};
    std::string why;
    EXPECT_FALSE(CovarianceMoves(c.cov, c.n, moves, &why));
    EXPECT_TRUE(moves.empty());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(QuadratureTotals, EachSourceAddsItsLargestShiftOnEachSide) {
  const std::vector<SystematicShift> shifts = {
      {{3., -1., 2.}, {-4., -2., 1.}},  // both ways; one way twice (q 1, 2)
      {{0., 2., kNaN}, {}},             // one-sided; an unknown shift
      {{1.}, {1.}},                     // shorter than the quantities
  };
  std::vector<double> up, down;
  QuadratureTotals(shifts, 3, up, down);
  ASSERT_EQ(up.size(), 3u);
  EXPECT_DOUBLE_EQ(up[0], std::sqrt(9. + 0. + 1.));
  EXPECT_DOUBLE_EQ(down[0], 4.);
  EXPECT_DOUBLE_EQ(up[1], 2.);
  EXPECT_DOUBLE_EQ(down[1], 2.);
  EXPECT_DOUBLE_EQ(up[2], 2.);
  EXPECT_DOUBLE_EQ(down[2], 0.);
}

// ---------------------------------------------------------------------------
// The data analysis under a variation, on a regular array of constant area.

constexpr uint32_t kG0 = 1200000000u;
constexpr uint32_t Utc(uint32_t gps) { return gps + morvex::kGPSEpoch - 18u; }
constexpr uint32_t kDay = 86400u;
constexpr uint32_t kStart = Utc(kG0) + kDay;
constexpr uint32_t kEnd = kStart + 60u * kDay;

TempDir* volatile keptFolder = nullptr;

class ArrayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    for (const char* sub : {"bad/", "regular/", "infill/", "out/"})
      mkdir((*root_ / sub).c_str(), 0755);
    gBadPeriodDir = *root_ / "bad/";
    gHexagonDir = *root_ / "regular/";
    gHexagonT3CorDir = *root_ / "infill/";
    gOutputDir = *root_ / "out/";
    const std::string bad = std::to_string(Utc(kG0) - 1000) +
                            " 1 0 0 0 0 0 0 " + std::to_string(Utc(kG0) - 500) +
                            " 2 0 0 0 0 0 0\n";
    WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat", bad);
    WriteFile(gBadPeriodDir + "InfillBadPeriods_010808_300915.dat", bad);
    std::ostringstream regular;
    for (uint32_t t = 0; t <= 70u * kDay; t += 3600u)
      regular << kG0 + t << " 3000 0 0\n";
    WriteBz2File(gHexagonDir + "HexagonsMn_test.out.bz2", regular.str());
  }
  void TearDown() override { root_.reset(); }
  ~ArrayEnvironment() override { keptFolder = root_.release(); }

 private:
  std::unique_ptr<TempDir> root_;
};

::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new ArrayEnvironment);

// A pure power law E^-gamma on [lo, hi] as n events at its quantiles
// (i + 1/2) / n: the count in any interval is its expectation to within one
// event, so flux ratios follow the closed form without sampling noise.
std::vector<MorvexEvent> PowerLawQuantiles(double gamma, double lo, double hi,
                                           int n) {
  const double g = 1. - gamma;
  const double flo = std::pow(lo, g), fhi = std::pow(hi, g);
  std::vector<MorvexEvent> events(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double u = (i + 0.5) / n;
    events[static_cast<size_t>(i)]._Energy =
        std::pow(flo + u * (fhi - flo), 1. / g);
    events[static_cast<size_t>(i)]._Theta = 30.;
  }
  return events;
}

// Scaling every energy by k moves the flux of a power law E^-gamma by
// k^(gamma - 1) in every bin: N(>E) of the scaled events is N(>E/k).
TEST(AnalyseSpectrum, EnergyScaleMovesAPowerLawFluxByTheClosedForm) {
  const double gamma = 2.7, delta = 0.14;
  // Wide enough that both scaled samples fill every bin of 3.2 .. 316 EeV.
  const std::vector<MorvexEvent> events =
      PowerLawQuantiles(gamma, 2., 500., 300000);
  const SpectrumResult nominal =
      AnalyseSpectrum(kRegular, events, kStart, kEnd, SpectrumVariation());
  ASSERT_EQ(nominal.rawFlux.size(), 20u);
  for (double sign : {+1., -1.}) {
    SCOPED_TRACE(sign > 0 ? "up" : "down");
    SpectrumVariation v;
    v.energyScale = 1. + sign * delta;
    const SpectrumResult moved =
        AnalyseSpectrum(kRegular, events, kStart, kEnd, v);
    const double expected = std::pow(v.energyScale, gamma - 1.);
    const double dE = std::pow(10., 0.1) - 1.;  // bin width over lower edge
    int checked = 0;
    for (size_t b = 0; b < nominal.rawFlux.size(); ++b) {
      // Counts from the flux: the bins with 1000 events or more, where one
      // event is 0.1 %.
      const double lower = std::pow(10., 0.5 + 0.1 * static_cast<double>(b));
      const double n = nominal.rawFlux[b] * nominal.exposure * lower * dE;
      if (n < 1000.) continue;
      ++checked;
      EXPECT_NEAR(moved.rawFlux[b] / nominal.rawFlux[b], expected,
                  2.5e-3 * expected)
          << "bin " << b + 1;
    }
    EXPECT_GE(checked, 8);
  }
}

TEST(AnalyseSpectrum, ExposureAndEfficiencyVariationsAndSettingsRestored) {
  const std::vector<MorvexEvent> events =
      PowerLawQuantiles(2.7, 3., 400., 20000);
  const ENUMSPECTRUMOBJECTIVE objective = EnergySpectrum::Objective;
  const SpectrumResult nominal =
      AnalyseSpectrum(kRegular, events, kStart, kEnd, SpectrumVariation());
  SpectrumVariation v;
  v.exposureScale = 1.25;
  v.meanEfficiency = {nominal.meanEfficiency[0] + 0.1,
                      nominal.meanEfficiency[1], nominal.meanEfficiency[2]};
  v.setObjective = true;
  v.objective = kBinnedPoisson;
  const SpectrumResult moved =
      AnalyseSpectrum(kRegular, events, kStart, kEnd, v);
  EXPECT_DOUBLE_EQ(moved.exposure, 1.25 * nominal.exposure);
  // (The flux histograms hold single-precision numbers.)
  for (size_t b = 0; b < nominal.rawFlux.size(); ++b)
    EXPECT_NEAR(moved.rawFlux[b], nominal.rawFlux[b] / 1.25,
                1e-6 * nominal.rawFlux[b]);
  EXPECT_EQ(moved.meanEfficiency, v.meanEfficiency);
  EXPECT_EQ(moved.events, nominal.events);
  // The library's settings are as they were.
  EXPECT_EQ(EnergySpectrum::ExposureScale, 1.);
  EXPECT_EQ(EnergySpectrum::Objective, objective);
}

TEST(AnalyseSpectrumDeathTest, RefusesAPartialSetOfEfficiencyParameters) {
  SpectrumVariation v;
  v.meanEfficiency = {-0.9, 1.6};
  EXPECT_EXIT(AnalyseSpectrum(kRegular, PowerLawQuantiles(2.7, 3., 400., 100),
                              kStart, kEnd, v),
              ::testing::ExitedWithCode(1),
              "2 mean-efficiency parameters given: the efficiency model has 3");
}

}  // namespace
