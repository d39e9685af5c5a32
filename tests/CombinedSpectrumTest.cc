// The combined spectrum of both arrays: the model's bin averages, the joint
// fit with the infill array's relative normalisation, its refusals and the
// written table.
#include "CombinedSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// The injected flux of the simulator's regular array (J0 at the break).
const double kTruth[6] = {0.05, 2.65, 3.1, 40., 4.9, 3.29};

// Restores the spectrum fits' objective and MINOS setting.
class ObjectiveGuard {
 public:
  ObjectiveGuard()
      : fSaved(EnergySpectrum::Objective), fMinos(EnergySpectrum::RunMinos) {}
  ~ObjectiveGuard() {
    EnergySpectrum::Objective = fSaved;
    EnergySpectrum::RunMinos = fMinos;
  }
  ObjectiveGuard(const ObjectiveGuard&) = delete;
  ObjectiveGuard& operator=(const ObjectiveGuard&) = delete;

 private:
  ENUMSPECTRUMOBJECTIVE fSaved;
  bool fMinos;
};

// 20 bins of 0.1 in log10(E) from 10^logLow EeV, with the flux `norm` times
// the model (bin average or centre value) and a relative error `rel`; with
// `noise` each flux is moved by a normal deviate of its error (C library
// generator, Box-Muller).
SpectrumPoints Points(int array, double logLow, double norm, bool average,
                      double rel, bool noise = false) {
  SpectrumPoints s;
  s._Array = array;
  for (int i = 0; i < 20; ++i) {
    const double lo = std::pow(10., logLow + 0.1 * i);
    const double hi = std::pow(10., logLow + 0.1 * (i + 1));
    const double c = std::pow(10., logLow + 0.1 * (i + 0.5));
    const double m =
        norm * (average ? CombinedSpectrum::BinAverage(lo, hi, kTruth)
                        : CombinedSpectrum::FcnSpectrum(c, kTruth));
    double f = m;
    if (noise) {
      const double u1 = (std::rand() + 1.) / (RAND_MAX + 2.);
      const double u2 = std::rand() / (RAND_MAX + 1.);
      f += rel * m * std::sqrt(-2. * std::log(u1)) * std::cos(6.283185307 * u2);
    }
    s._Low.push_back(lo);
    s._High.push_back(hi);
    s._Centre.push_back(c);
    s._Flux.push_back(f);
    s._Error.push_back(rel * m);
  }
  return s;
}

TEST(CombinedSpectrum, BinAverageOfPowerLawsAgainstTheClosedForm) {
  // With E_s far above every bin the suppression factor is 1 to 1e-11, so
  // both branches are pure power laws with closed-form integrals
  // J0 Ea^g (hi^(1-g) - lo^(1-g)) / (1 - g); the bin holding the break is
  // the sum of its two sides.
  const double p[6] = {2., 2.7, 1., 1e12, 4.9, 3.3};
  auto integral = [&](double lo, double hi, double g) {
    return p[0] * std::pow(p[4], g) *
           (std::pow(hi, 1. - g) - std::pow(lo, 1. - g)) / (1. - g);
  };
  struct Case {
    const char* what;
    double lo, hi, expected;
  };
  const Case cases[] = {
      {"below the break", 1., 1.2589, integral(1., 1.2589, 3.3) / 0.2589},
      {"above the break", 10., 12.589, integral(10., 12.589, 2.7) / 2.589},
      {"holding the break", 4., 5.,
       (integral(4., 4.9, 3.3) + integral(4.9, 5., 2.7)) / 1.},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight Gauss-Legendre nodes per smooth piece of a 0.1-decade bin: a
    // relative error far below 1e-9.
    EXPECT_NEAR(CombinedSpectrum::BinAverage(c.lo, c.hi, p) / c.expected, 1.,
                1e-9);
  }
  // The model itself: continuous at the break.
  EXPECT_NEAR(CombinedSpectrum::FcnSpectrum(4.9, kTruth),
              CombinedSpectrum::FcnSpectrum(4.9 * (1 + 1e-12), kTruth), 1e-12);
  EXPECT_DOUBLE_EQ(CombinedSpectrum::FcnSpectrum(4.9, kTruth), kTruth[0]);
}

TEST(CombinedSpectrum, NoiselessFixtureGivesBackTheModelAndTheNormalisation) {
  // Points made from the model itself, in the form each objective compares:
  // the fit, started away from the truth, ends on it with a chi-square of 0.
  ObjectiveGuard guard;
  EnergySpectrum::RunMinos = true;
  const struct {
    ENUMSPECTRUMOBJECTIVE objective;
    bool average;
  } objectives[] = {
      {kBinCentreChi2, false}, {kBinAverageChi2, true}, {kBinnedPoisson, true}};
  const double start[6] = {0.04, 2.8, 2.5, 30., 5.5, 3.2};
  for (const auto& o : objectives) {
    for (double norm : {1., 1.05}) {
      SCOPED_TRACE(testing::Message()
                   << "objective " << o.objective << ", norm " << norm);
      EnergySpectrum::Objective = o.objective;
      CombinedSpectrum fit;
      fit.Fit(Points(kInfill, -0.5, norm, o.average, 0.03),
              Points(kRegular, 0.5, 1., o.average, 0.03), start);
      ASSERT_EQ(fit._Fit._Status, kFitOk);
      EXPECT_EQ(fit._BinAverage, o.average);
      EXPECT_EQ(fit._Fit._NPoints, 40);
      EXPECT_EQ(fit._Fit._NDF, 33);
      EXPECT_LT(fit._Fit._FMin, 1e-3);
      EXPECT_NEAR(fit._Param[6], norm, 1e-3);
      EXPECT_NEAR(fit._Param[0] / kTruth[0], 1., 2e-3);
      for (int k = 1; k < 6; ++k)
        EXPECT_NEAR(fit._Param[k] / kTruth[k], 1., 2e-2) << "parameter " << k;
      // MINOS ran on all seven parameters and found both sides.
      ASSERT_EQ(fit._Fit._MinosStatus.size(), 7u);
      EXPECT_EQ(fit._Fit._MinosStatus[6], 0);
      EXPECT_GT(fit._Fit._MinosUpper[6], 0.);
      EXPECT_LT(fit._Fit._MinosLower[6], 0.);
    }
  }
}

TEST(CombinedSpectrum, NormalisationErrorCoversTheScatterOfNoisyFixtures) {
  // 3 % errors on every point: over 40 noisy fixtures the normalisation's
  // pulls have a mean near 0 and a spread near 1 (bounds of about four
  // standard errors of 40 pulls).
  ObjectiveGuard guard;
  EnergySpectrum::Objective = kBinAverageChi2;
  EnergySpectrum::RunMinos = false;
  std::srand(11);
  std::vector<double> pulls;
  for (int k = 0; k < 40; ++k) {
    CombinedSpectrum fit;
    fit.Fit(Points(kInfill, -0.5, 1.05, true, 0.03, true),
            Points(kRegular, 0.5, 1., true, 0.03, true), kTruth);
    ASSERT_EQ(fit._Fit._Status, kFitOk);
    pulls.push_back((fit._Param[6] - 1.05) / fit._ErrParam[6]);
  }
  const double n = static_cast<double>(pulls.size());
  double mean = 0., sd = 0.;
  for (double p : pulls) mean += p / n;
  for (double p : pulls) sd += (p - mean) * (p - mean) / (n - 1);
  sd = std::sqrt(sd);
  EXPECT_LT(std::fabs(mean), 0.65);
  EXPECT_GT(sd, 0.55);
  EXPECT_LT(sd, 1.45);
}

TEST(CombinedSpectrum, TooLittleDataLeavesTheParameters) {
  const SpectrumPoints regular = Points(kRegular, 0.5, 1., true, 0.03);
  struct Case {
    const char* what;
    SpectrumPoints infill, regular;
  };
  SpectrumPoints emptyInfill = Points(kInfill, -0.5, 1., true, 0.03);
  for (double& f : emptyInfill._Flux) f = 0.;  // bins without events
  SpectrumPoints fewRegular = regular, fewInfill = emptyInfill;
  fewInfill._Flux[0] = 1.;
  for (size_t k = 3; k < fewRegular._Flux.size(); ++k)
    fewRegular._Error[k] = 0.;
  const Case cases[] = {
      {"no infill point", emptyInfill, regular},
      {"four points for seven parameters", fewInfill, fewRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CombinedSpectrum fit;
    testsupport::CaptureStdout();
    testsupport::CaptureStderr();
    fit.Fit(c.infill, c.regular, kTruth);
    const std::string said =
        testsupport::CapturedStdout() + testsupport::CapturedStderr();
    EXPECT_EQ(fit._Fit._Status, kFitNoData);
    EXPECT_NE(said.find("the fit is not run"), std::string::npos) << said;
    EXPECT_EQ(fit._Param[0], 0.);
    EXPECT_EQ(fit._Param[6], 1.);
  }
}

TEST(CombinedSpectrumDeathTest, ColumnsOfDifferentLengthsAreFatal) {
  SpectrumPoints broken = Points(kInfill, -0.5, 1., true, 0.03);
  broken._Error.pop_back();
  EXPECT_EXIT(
      {
        CombinedSpectrum fit;
        fit.Fit(broken, Points(kRegular, 0.5, 1., true, 0.03), kTruth);
      },
      testing::ExitedWithCode(1), "columns of different lengths");
  EXPECT_EXIT(
      {
        EnergySpectrum s(kRegular);
        UnfoldedPoints(s);
      },
      testing::ExitedWithCode(1), "no unfolded spectrum");
}

std::vector<std::vector<double>> ReadTable(const std::string& path) {
  std::vector<std::vector<double>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<double> row;
    double v = 0.;
    while (fields >> v) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

TEST(CombinedSpectrum, DumpWritesBothArraysInOrderOfEnergy) {
  testsupport::TempDir dir;
  testsupport::DirectorySettings settings;
  gOutputDir = dir.path();
  ObjectiveGuard guard;
  EnergySpectrum::Objective = kBinAverageChi2;
  CombinedSpectrum fit;
  SpectrumPoints infill = Points(kInfill, -0.5, 1.05, true, 0.03);
  infill._Flux[19] = 0.;  // an empty top bin: written, not fitted
  infill._Error[19] = 0.;
  testsupport::CaptureStdout();
  fit.Fit(infill, Points(kRegular, 0.5, 1., true, 0.03), kTruth);
  ASSERT_TRUE(fit.Dump(7));
  testsupport::CapturedStdout();
  const auto dat = ReadTable(dir / "combined_spectrum_7.dat");
  ASSERT_EQ(dat.size(), 40u);
  int infillRows = 0;
  for (size_t k = 0; k < dat.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(dat[k].size(), 8u);
    if (k > 0) {
      EXPECT_GE(dat[k][0], dat[k - 1][0] * (1 - 1e-5));
      // At a shared centre the infill bin comes first.
      if (std::fabs(dat[k][0] / dat[k - 1][0] - 1) < 1e-5) {
        EXPECT_EQ(dat[k - 1][1], static_cast<double>(kInfill));
      }
    }
    const bool isInfill = dat[k][1] == static_cast<double>(kInfill);
    infillRows += isInfill;
    // Column 5: the flux on the regular array's scale.
    if (dat[k][2] > 0) {
      EXPECT_NEAR(dat[k][4] / dat[k][2], isInfill ? 1. / fit._Param[6] : 1.,
                  1e-5);
    }
    // Column 7, the model on that scale, matches it (noiseless points).
    if (dat[k][7] == 1) {
      EXPECT_NEAR(dat[k][6] / dat[k][4], 1., 1e-3);
    }
  }
  EXPECT_EQ(infillRows, 20);
  EXPECT_NEAR(dat.front()[0] / (1e18 * infill._Centre[0]), 1., 1e-5);
  // Ten infill bins below the regular range, then ten shared centres with
  // the infill bin first: the empty top infill bin is row 28, not fitted.
  EXPECT_EQ(dat[28][1], static_cast<double>(kInfill));
  EXPECT_NEAR(dat[28][0] / (1e18 * infill._Centre[19]), 1., 1e-5);
  EXPECT_EQ(dat[28][7], 0.);
  EXPECT_EQ(fit._Fit._NPoints, 39);
  const auto param = ReadTable(dir / "combined_spectrum_7.param");
  ASSERT_EQ(param.size(), 301u);
  EXPECT_NEAR(param.front()[0] / (1e18 * std::pow(10., -0.5)), 1., 1e-5);
  EXPECT_NEAR(param.back()[0] / (1e18 * std::pow(10., 2.5)), 1., 1e-5);
  for (const auto& r : param) EXPECT_NEAR(r[2] / r[1], fit._Param[6], 1e-5);
}

TEST(CombinedSpectrum, InfillBinsBelowTheFitRangeAreLeftOutAndMarked) {
  // The infill array's three lowest bins read 6 % low (a bias near its
  // threshold): fitted, they tilt gamma1 and pull the normalisation; with
  // the fit range starting at 0.6 EeV (lower edges 0.32, 0.40, 0.50 below
  // it, 0.63 above) the fit ends on the truth again and the table keeps
  // the three bins, marked as not fitted.
  testsupport::TempDir dir;
  testsupport::DirectorySettings settings;
  gOutputDir = dir.path();
  ObjectiveGuard guard;
  const double savedMin = CombinedSpectrum::InfillMinEnergy;
  EnergySpectrum::Objective = kBinAverageChi2;
  SpectrumPoints infill = Points(kInfill, -0.5, 1.05, true, 0.01);
  for (size_t k = 0; k < 3; ++k) infill._Flux[k] *= 0.94;
  const SpectrumPoints regular = Points(kRegular, 0.5, 1., true, 0.03);
  const struct {
    double emin;
    int points;
    bool onTruth;
  } cases[] = {{0., 40, false}, {0.6, 37, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fit range from " << c.emin << " EeV");
    CombinedSpectrum::InfillMinEnergy = c.emin;
    CombinedSpectrum fit;
    testsupport::CaptureStdout();
    fit.Fit(infill, regular, kTruth);
    ASSERT_TRUE(fit.Dump(3));
    testsupport::CapturedStdout();
    ASSERT_EQ(fit._Fit._Status, kFitOk);
    EXPECT_EQ(fit._Fit._NPoints, c.points);
    EXPECT_DOUBLE_EQ(fit._InfillMinEnergy, c.emin);
    const double normShift = std::fabs(fit._Param[6] - 1.05);
    const double g1Shift = std::fabs(fit._Param[5] - kTruth[5]);
    if (c.onTruth) {
      EXPECT_LT(normShift, 1e-3);
      EXPECT_LT(g1Shift, 1e-3);
      EXPECT_LT(fit._Fit._FMin, 1e-3);
    } else {
      EXPECT_GT(normShift, 2e-3);
      EXPECT_GT(g1Shift, 5e-3);
    }
    // The table lists every bin; the infill ones below the range carry 0
    // in the last column.
    const auto dat = ReadTable(dir / "combined_spectrum_3.dat");
    ASSERT_EQ(dat.size(), 40u);
    int notFitted = 0;
    for (const auto& r : dat) notFitted += r[7] == 0. ? 1 : 0;
    EXPECT_EQ(notFitted, 40 - c.points);
    for (size_t k = 0; k < 3; ++k)
      EXPECT_EQ(dat[k][7], c.emin > 0. ? 0. : 1.) << "row " << k;
  }
  // A range above every infill bin leaves no infill point: not run.
  CombinedSpectrum::InfillMinEnergy = 100.;
  CombinedSpectrum none;
  testsupport::CaptureStderr();
  none.Fit(infill, regular, kTruth);
  const std::string warning = testsupport::CapturedStderr();
  EXPECT_EQ(none._Fit._Status, kFitNoData);
  EXPECT_NE(warning.find("no infill point"), std::string::npos);
  CombinedSpectrum::InfillMinEnergy = savedMin;
}

}  // namespace
