// Trigger efficiency: the model, its extraction from the events and its
// output files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Efficiency.h"
#include "TH1F.h"
#include "TestSupport.h"

namespace {

using morvex::kPi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

MorvexEvent MakeEvent(double energy, double theta, uint64_t id = 0) {
  MorvexEvent e;
  e._Id = id;
  e._Energy = energy;
  e._Theta = theta;
  return e;
}

// EXPECT_FLOAT_EQ compares floats: the conversion written out.
float AsFloat(double x) { return static_cast<float>(x); }

double ThetaOfSin2(double s) { return std::asin(std::sqrt(s)) * 180. / kPi; }

// The 101 edges of the energy bins of Run, written out independently. The
// inputs are volatile so that the logarithm is the C library's at run time,
// as in the library, not the compiler's exactly rounded constant (they can
// differ in the last bit, which moves an event placed on an edge).
std::vector<double> EnergyEdges(ENUMARRAY array) {
  const volatile double emin = array == kInfill ? 0.01 : 0.1;
  const volatile double emax = array == kInfill ? 0.5 : 4.0;
  const double l = std::log10(emax / emin);
  std::vector<double> edges(101);
  for (int k = 0; k <= 100; ++k) edges[k] = emin * std::pow(10., (l * k) / 99);
  return edges;
}

int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Points gOutputDir at a fresh folder for the test and keeps the console
// output of Run (fit warnings and parameter lines) out of the test log.
class EfficiencyFiles : public ::testing::Test {
 protected:
  void SetUp() override { gOutputDir = dir.path(); }
  void TearDown() override { gOutputDir.clear(); }
  testsupport::TempDir dir;
};

// An isotropic sample seen by a flat array (uniform in sin^2(theta) up to
// sin^2(thetaMax)), with a power-law spectrum E^-3.3 between emin and emax,
// each event kept with the probability `eff(E)`. Fixed seed.
template <typename F>
std::vector<MorvexEvent> GenerateSample(size_t n, double emin, double emax,
                                        double smax, F eff, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> uni(0., 1.);
  const double a = std::pow(emin, -2.3), b = std::pow(emax, -2.3);
  std::vector<MorvexEvent> events;
  events.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double e = std::pow(a + uni(gen) * (b - a), -1 / 2.3);
    const double s = uni(gen) * smax;
    if (uni(gen) < eff(e)) events.push_back(MakeEvent(e, ThetaOfSin2(s), i));
  }
  return events;
}

// ---------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------

TEST(EfficiencyModel, ConstructionSetsTheArraysSettings) {
  struct Case {
    ENUMARRAY array;
    double par[3], err[3];
    int nbins;
    double fullMin, fullMax, delta, smax;
  };
  const Case cases[] = {
      {kInfill,
       {-0.11, 0.18, 19.0},
       {0, 0, 0},
       8,
       0.4,
       2.0,
       1.6,
       0.6710100716628343},
      {kRegular,
       {-0.93, 1.6643316977093239, 9.33},
       {0.03, 0.31622776601683794, 1.0},
       10,
       3.0,
       4.0,
       1.0,
       0.7499999999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array);
    Efficiency eff(c.array);
    EXPECT_EQ(eff._ArrayType, c.array);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(eff._MeanPar[j], c.par[j]);
      EXPECT_EQ(eff._ErrMeanPar[j], c.err[j]);
    }
    EXPECT_EQ(eff._NSinTheta2Bins, c.nbins);
    EXPECT_EQ(eff._EFullEffMin, c.fullMin);
    EXPECT_EQ(eff._EFullEffMax, c.fullMax);
    EXPECT_EQ(eff._DeltaEFullEff, c.delta);
    EXPECT_EQ(eff._SinTheta2Max, c.smax);
    EXPECT_EQ(eff._EMax[kInfill], 0.5);
    EXPECT_EQ(eff._EMax[kRegular], 4.0);
    EXPECT_EQ(eff._HSinTheta2, nullptr);
    EXPECT_EQ(eff._HMeanEff, nullptr);
    // The tables start at zero until a Run fills them.
    for (int k = 0; k < 100; ++k) {
      EXPECT_EQ(eff._EGrid[k], 0);
      for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(eff._Coeff[k][j], 0);
        EXPECT_EQ(eff._ErrCoeff[k][j], 0);
      }
    }
  }
}

TEST(EfficiencyModel, SetDeltaEFullEffSetsTheRange) {
  Efficiency eff(kRegular);
  eff.SetDeltaEFullEff(2.5, 3.5);
  EXPECT_EQ(eff._EFullEffMin, 2.5);
  EXPECT_EQ(eff._EFullEffMax, 3.5);
  EXPECT_EQ(eff._DeltaEFullEff, 1.0);
}

TEST(EfficiencyModelDeathTest, UnknownArrayIsFatal) {
  EXPECT_EXIT(EfficiencyData(static_cast<ENUMARRAY>(2)),
              ::testing::ExitedWithCode(1), "unknown array type: 2");
  EXPECT_EXIT(Efficiency(static_cast<ENUMARRAY>(-1)),
              ::testing::ExitedWithCode(1), "unknown array type: -1");
}

TEST(EfficiencyModel, MeanValueReferenceValues) {
  // Reference values given to 6 significant digits.
  struct Case {
    ENUMARRAY array;
    double energy, expected;
  };
  const Case cases[] = {{kInfill, 0.1, 0.487249},
                        {kInfill, 0.3, 0.988837},
                        {kRegular, 1, 0.478907},
                        {kRegular, 3, 0.992423}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.energy);
    Efficiency eff(c.array);
    EXPECT_NEAR(eff.MeanValue(c.energy, nullptr), c.expected, 5e-7);
    EXPECT_EQ(eff.MeanValue(c.energy), eff.MeanValue(c.energy, eff._MeanPar));
  }
  // Far above the turn-on exp(-u^2) underflows and the value is exactly 1.
  Efficiency eff(kRegular);
  EXPECT_EQ(eff.MeanValue(1000., nullptr), 1.0);
}

// A steep turn-on (large p2, as the mean-efficiency fit can reach where the
// curve hardly depends on p2) tends to 1 - y, y = 2 exp(-u^2); y^-p2 is far
// beyond the double range there, which must not turn the value into 1.
TEST(EfficiencyModel, MeanValueOfASteepTurnOn) {
  Efficiency eff(kInfill);
  const double u = 1.933;
  const double y = 2 * std::exp(-u * u);  // about 0.048
  for (double p2 : {250., 1000.}) {
    SCOPED_TRACE(p2);
    const double p[3] = {-0.05, 0.15, p2};
    // (1 + y^p2)^(-1/p2) is 1 to far better than 1e-12 here.
    EXPECT_NEAR(eff.MeanValue(-0.05 + u * 0.15, p), 1 - y, 1e-12);
  }
}

TEST(EfficiencyModel, MeanValueWithExplicitParametersIgnoresTheObjects) {
  Efficiency eff(kRegular);
  const double infill[3] = {-0.11, 0.18, 19.0};
  eff._MeanPar[1] = 100;  // a turn-on so wide that 0.1 EeV is near 0
  EXPECT_NEAR(eff.MeanValue(0.1, infill), 0.487249, 5e-7);
  EXPECT_LT(eff.MeanValue(0.1, nullptr), 1e-3);
}

// A hand-made grid 0.02, 0.04, ... 2.0 EeV with polynomials c0 + c1 s.
class EfficiencyValue : public ::testing::Test {
 protected:
  EfficiencyValue() : eff(kInfill) {
    for (int k = 0; k < 100; ++k) {
      eff._EGrid[k] = 0.02 * (k + 1);
      SetRow(k, 0.5, 0);
    }
  }
  void SetRow(int k, double c0, double c1) {
    eff._Coeff[k][0] = c0;
    eff._Coeff[k][1] = c1;
  }
  double Mid(int i) const { return 0.5 * (eff._EGrid[i] + eff._EGrid[i + 1]); }
  Efficiency eff;
};

TEST_F(EfficiencyValue, OutsideTheGrid) {
  for (double theta : {0., 30., 60., kNaN}) {
    SCOPED_TRACE(theta);
    EXPECT_EQ(eff.Value(0.0099, theta), 0);  // below kEMin of the infill
    EXPECT_EQ(eff.Value(eff._EGrid[99], theta), 1);
    EXPECT_EQ(eff.Value(50., theta), 1);
  }
  EXPECT_EQ(eff.Value(kNaN, 30.), 0);
}

TEST_F(EfficiencyValue, InterpolatesTheClampedPolynomials) {
  SetRow(10, 0.3, 0.4);  // 0.4 at s = 0.25 (30 degrees)
  SetRow(11, 0.5, 0.4);  // 0.6
  SetRow(20, 1.5, 0);    // above 1: clamped when it is the lower bin
  SetRow(21, 1.5, 0);    // ... but not when it is the upper one
  SetRow(30, -0.5, 0);   // below 0: clamped on both sides
  SetRow(31, -0.5, 0);
  SetRow(0, 0.2, 0);
  SetRow(1, 0.4, 0);
  struct Case {
    double energy, expected;
  };
  const Case cases[] = {
      {eff._EGrid[10], 0.4},
      {Mid(10), 0.5},
      {eff._EGrid[20], 1.0},
      {Mid(20), 1.25},
      {Mid(30), 0.0},
      // Between kEMin and the first grid energy: extrapolated from bins 0
      // and 1, 0.2 + (0.015 - 0.02) / 0.02 * 0.2.
      {0.015, 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.energy);
    EXPECT_NEAR(eff.Value(c.energy, 30.), c.expected, 1e-12);
  }
}

// ---------------------------------------------------------------------------
// The pieces of the extraction
// ---------------------------------------------------------------------------

TEST(EfficiencyExtraction, FillSinTheta2HistBoundsWeightsAndErrors) {
  Efficiency eff(kInfill);
  const double s3 = (2.5 / 8) * eff._SinTheta2Max;  // centre of bin 3
  const std::vector<MorvexEvent> events = {
      MakeEvent(0.18, 0.),               // bin 1, weight 2^gamma
      MakeEvent(0.18, 0.),               // bin 1
      MakeEvent(0.27, ThetaOfSin2(s3)),  // bin 3, weight 3^gamma
      MakeEvent(0.09, 0.),               // on the lower bound: excluded
      MakeEvent(0.3, 0.),                // on the upper bound: excluded
      MakeEvent(kNaN, 0.),
  };
  struct Case {
    double elow, gamma;
  };
  // The exponent switches from 2.95 to 3.3 strictly above 0.09 EeV.
  const Case cases[] = {{0.09, 2.95}, {0.0900001, 3.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elow);
    eff.FillSinTheta2Hist(events, c.elow, 0.3);
    const double w2 = float(std::pow(0.18 / 0.09, c.gamma));
    const double w3 = float(std::pow(0.27 / 0.09, c.gamma));
    EXPECT_DOUBLE_EQ(eff._HSinTheta2->GetBinContent(1), 2 * w2);
    EXPECT_FLOAT_EQ(AsFloat(eff._HSinTheta2->GetBinContent(3)), AsFloat(w3));
    EXPECT_EQ(eff._HRawSinTheta2->GetBinContent(1), 2);
    EXPECT_EQ(eff._HRawSinTheta2->GetBinContent(3), 1);
    EXPECT_FLOAT_EQ(AsFloat(eff._HErrSinTheta2->GetBinContent(1)),
                    AsFloat(1 / std::sqrt(2.)));
    EXPECT_EQ(eff._HErrSinTheta2->GetBinContent(3), 1);
    EXPECT_EQ(eff._HErrSinTheta2->GetBinContent(2), kInf);
    EXPECT_FLOAT_EQ(AsFloat(eff._MeanSinTheta2), AsFloat((2 * w2 + w3) / 8));
  }
  EXPECT_STREQ(eff._HSinTheta2->GetName(), "sin^2(theta) distribution");
  EXPECT_STREQ(eff._HRawSinTheta2->GetName(), "raw sin^2(theta) distribution");
  EXPECT_STREQ(eff._HErrSinTheta2->GetName(), "err sin^2(theta) distribution");
  EXPECT_STREQ(eff._HSinTheta2->GetTitle(), "sin^2(th) distribution");
}

TEST(EfficiencyExtraction, NormaliseScalesUnderflowAndBinsButNotOverflow) {
  Efficiency eff(kInfill);  // full-efficiency width 1.6
  eff.FillSinTheta2Hist({}, 1, 2);
  for (int b = 0; b <= 9; ++b) eff._HSinTheta2->SetBinContent(b, 2);
  eff._RefSinTheta2 = 4;
  eff.Normalise(0.1, 0.2);  // f = 1.6 / 0.1 / 4 = 4
  for (int b = 0; b <= 8; ++b)
    EXPECT_FLOAT_EQ(AsFloat(eff._HSinTheta2->GetBinContent(b)), AsFloat(8))
        << b;
  EXPECT_EQ(eff._HSinTheta2->GetBinContent(9), 2);
}

TEST(EfficiencyExtraction, ObjectivesSkipEmptyAndUnweightedBins) {
  Efficiency eff(kInfill);
  eff.FillSinTheta2Hist({}, 1, 2);
  // Bins 1 and 2 count; bin 3 has no content, bin 4 a zero error; bins
  // 5 ... 8 are empty (infinite error, zero content).
  const double y[4] = {2, 3, 0, 5}, e[4] = {0.5, 1, 1, 0};
  for (int i = 1; i <= 8; ++i) {
    eff._HSinTheta2->SetBinContent(i, i <= 4 ? y[i - 1] : 0);
    eff._HErrSinTheta2->SetBinContent(i, i <= 4 ? e[i - 1] : kInf);
  }
  double par[5] = {1, 0, 0, 0, 0};
  int npar = 5;
  double fval = -1;
  eff.FcnEffThFit(npar, nullptr, fval, par, 4);
  EXPECT_DOUBLE_EQ(fval, 4 + 4);  // ((2-1)/0.5)^2 + ((3-1)/1)^2

  // The mean-efficiency objective takes only bins with a positive error.
  Efficiency mean(kInfill);
  for (int k = 0; k < 100; ++k) mean._EGrid[k] = 0.01 * (k + 1);
  mean._HMeanEff = new TH1F("m", "m", 100, 0, 1);
  mean._HErrMeanEff = new TH1F("e", "e", 100, 0, 1);
  const double p[3] = {-0.11, 0.18, 19.0};
  double expected = 0;
  for (int i = 1; i <= 100; ++i) {
    const double err = i % 3 == 0 ? 0.1 : (i % 3 == 1 ? 0 : kInf);
    mean._HMeanEff->SetBinContent(i, 0.5);
    mean._HErrMeanEff->SetBinContent(i, err);
    if (i % 3 == 0) {
      // The error is stored as a float.
      const double d = (0.5 - mean.MeanValue(0.01 * i, p)) / double(0.1f);
      expected += d * d;
    }
  }
  double trial[3] = {-0.11, 0.18, 19.0};
  npar = 3;
  mean.FcnEffFit(npar, nullptr, fval, trial, 4);
  EXPECT_NEAR(fval, expected, 1e-9 * expected);
}

TEST(EfficiencyExtraction, FitSinTheta2HistRecoversAPolynomial) {
  Efficiency eff(kRegular);
  eff.FillSinTheta2Hist({}, 1, 2);
  const double c[5] = {0.9, 0.3, -0.8, 0.4, 0.2};
  for (int i = 1; i <= 10; ++i) {
    const double x = ((i - 0.5) * eff._SinTheta2Max) / 10;
    eff._HSinTheta2->SetBinContent(i, c[0] + c[1] * x + c[2] * x * x +
                                          c[3] * x * x * x +
                                          c[4] * x * x * x * x);
    eff._HErrSinTheta2->SetBinContent(i, 0.01);
  }
  eff.FitSinTheta2Hist(7);
  // Ten exact points (float contents) of a quartic: recovered to far
  // better than the fit errors, which are of order 0.01-1 here.
  for (int j = 0; j < 5; ++j) {
    EXPECT_NEAR(eff._Coeff[7][j], c[j], 1e-3) << j;
    EXPECT_GT(eff._ErrCoeff[7][j], 0) << j;
  }
  for (int j = 0; j < 5; ++j) EXPECT_EQ(eff._Coeff[6][j], 0);
}

// A fit that cannot converge warns and leaves the row of the bin as it was
// (an objective that is not a number: kFitFailed). An energy bin without
// events, where every sin^2(theta) bin would be skipped and the objective
// would be 0 whatever the coefficients, is not fitted at all (kFitNoData).
TEST(EfficiencyExtraction, FailedPolynomialFitKeepsTheRow) {
  struct Case {
    const char* name;
    double content, error;
    ENUMFITSTATUS status;
    const char* warning;
  };
  const Case cases[] = {
      {"not a number", kNaN, 1, kFitFailed,
       "minimize  failed during Minuit, errflag=4"},
      {"no events", 0, kInf, kFitNoData,
       "energy bin 4: no sin^2(theta) bin with events, the fit is not run "
       "and the coefficients stay"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Efficiency eff(kInfill);
    eff.FillSinTheta2Hist({}, 1, 2);
    for (int i = 1; i <= 8; ++i) {
      eff._HSinTheta2->SetBinContent(i, c.content);
      eff._HErrSinTheta2->SetBinContent(i, c.error);
    }
    for (int j = 0; j < 5; ++j) {
      eff._Coeff[4][j] = 0.1 * (j + 1);
      eff._ErrCoeff[4][j] = 0.01 * (j + 1);
    }
    testsupport::CaptureStderr();
    eff.FitSinTheta2Hist(4);
    const std::string err = testsupport::CapturedStderr();
    EXPECT_EQ(err,
              std::string(" -- WARNING - Efficiency::FitSinTheta2Hist ---> ") +
                  c.warning + "\n");
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(eff._Coeff[4][j], 0.1 * (j + 1));
      EXPECT_EQ(eff._ErrCoeff[4][j], 0.01 * (j + 1));
    }
    EXPECT_EQ(eff._FitTheta[4]._Status, c.status);
    EXPECT_EQ(eff._FitTheta[3]._Status, kFitNotRun);
  }
}

// A mean-efficiency fit that cannot converge (points that are not numbers)
// warns, prints no parameters and keeps the parameters in force (here the
// built-in ones): kFitFailed. With fewer usable points (finite errors) than
// the three parameters the fit is not run: kFitNoData.
TEST(EfficiencyExtraction, FailedMeanEfficiencyFitKeepsTheParameters) {
  struct Case {
    const char* name;
    double content;
    int finite;  // bins with a finite error, the others +inf
    ENUMFITSTATUS status;
    const char* warning;
  };
  const Case cases[] = {
      {"not a number", kNaN, 100, kFitFailed,
       "minimize  failed during Minuit, errflag=4"},
      {"two points", 0.5, 2, kFitNoData,
       "2 mean-efficiency points for 3 parameters: the fit is not run and "
       "the parameters stay"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Efficiency eff(kRegular);
    for (int k = 0; k < 100; ++k) eff._EGrid[k] = 0.1 * (k + 1);
    eff._HMeanEff = new TH1F("m", "m", 100, 0, 1);
    eff._HErrMeanEff = new TH1F("e", "e", 100, 0, 1);
    for (int i = 1; i <= 100; ++i) {
      eff._HMeanEff->SetBinContent(i, c.content);
      eff._HErrMeanEff->SetBinContent(i, i <= c.finite ? 0.1 : kInf);
    }
    testsupport::CaptureStdout();
    testsupport::CaptureStderr();
    eff.FitEnergyHist();
    const std::string err = testsupport::CapturedStderr();
    EXPECT_EQ(testsupport::CapturedStdout(), "");
    EXPECT_EQ(err,
              std::string(" -- WARNING - Efficiency::FitEnergyHist ---> ") +
                  c.warning + "\n");
    const double par[3] = {-0.93, 1.6643316977093239, 9.33};
    const double errPar[3] = {0.03, 0.31622776601683794, 1.0};
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(eff._MeanPar[j], par[j]);
      EXPECT_EQ(eff._ErrMeanPar[j], errPar[j]);
    }
    EXPECT_EQ(eff._FitMean._Status, c.status);
    EXPECT_EQ(eff._FitMean._NPoints, c.finite);
  }
}

// Every mean-efficiency point is divided by the same reference: its
// relative uncertainty d moves all points together. On 100 exact points of
// the regular array's built-in curve with errors 0.004 and d = 3 %, the
// reference dominates the parameter errors by a factor 10-20. Reference
// values from scripts/reference/efficiency_reference_error.py (a plain
// least-squares fit; refits of the points scaled by 1 / (1 +- d), and the
// closed form to first order in d, which agrees to 2 %).
TEST(EfficiencyReference, ErrorsIncludeTheReference) {
  const double stat[3] = {0.00734193, 0.00631432, 0.17451};
  const double reference[3] = {0.145015, 0.146892, 1.60675};
  const double total[3] = {0.1452, 0.147028, 1.6162};
  const double truth[3] = {-0.93, std::sqrt(2.77), 9.33};
  for (double d : {0.03, 0.}) {
    SCOPED_TRACE(d);
    Efficiency eff(kRegular);
    const double l = std::log10(4.0 / 0.1);
    eff._HMeanEff = new TH1F("m", "m", 100, 0, 1);
    eff._HErrMeanEff = new TH1F("e", "e", 100, 0, 1);
    for (int k = 0; k < 100; ++k) {
      eff._EGrid[k] = 0.1 * std::pow(10., (l * (k + 0.5)) / 99);
      eff._HMeanEff->SetBinContent(k + 1, eff.MeanValue(eff._EGrid[k], truth));
      eff._HErrMeanEff->SetBinContent(k + 1, 0.004);
    }
    eff._RefSinTheta2 = 2.5;
    eff._ErrRefSinTheta2 = d * 2.5;
    testsupport::CaptureStdout();
    eff.FitEnergyHist();
    const std::string out = testsupport::CapturedStdout();
    ASSERT_TRUE(eff._FitMean.Ok());
    EXPECT_EQ(eff._FitMean._NPoints, 100);
    EXPECT_EQ(eff._FitMean._NDF, 97);
    for (int j = 0; j < 3; ++j) {
      SCOPED_TRACE(j);
      EXPECT_NEAR(eff._MeanPar[j], truth[j], 0.05 * stat[j]);
      const double e = eff._ErrMeanPar[j];
      const double r = eff._ErrMeanParRef[j];
      if (d == 0) {
        EXPECT_EQ(r, 0);
        EXPECT_NEAR(e / stat[j], 1, 0.03);
        continue;
      }
      EXPECT_NEAR(r / reference[j], 1, 0.02);
      EXPECT_NEAR(std::sqrt(e * e - r * r) / stat[j], 1, 0.05);
      EXPECT_NEAR(e / total[j], 1, 0.02);
      // The printed line carries the total error.
      char line[80];
      std::snprintf(line, sizeof line,
                    "efficiency parameter #%d: %.2e +/- %.2e", j,
                    eff._MeanPar[j], e);
      EXPECT_NE(out.find(line), std::string::npos) << out;
    }
  }
}

// The reference's uncertainty is sqrt(sum w^2) / n over its weighted events
// in the sin^2(theta) bins: two events of the full-efficiency range (one
// beyond the zenith range, one outside the energy range: not counted).
TEST(EfficiencyReference, UncertaintyOfTheReferenceFromItsWeights) {
  Efficiency eff(kRegular);
  const double w1 = std::pow(3.2 / 0.09, 3.3), w2 = std::pow(3.7 / 0.09, 3.3);
  const std::vector<MorvexEvent> events = {
      MakeEvent(3.2, 10), MakeEvent(3.7, 50), MakeEvent(3.5, 70),
      MakeEvent(2.0, 20)};
  testsupport::Quietly([&] { eff.Run(events, -1); });
  EXPECT_NEAR(eff._RefSinTheta2, (w1 + w2) / 10, 1e-6 * w1);
  EXPECT_NEAR(eff._ErrRefSinTheta2, std::hypot(w1, w2) / 10, 1e-6 * w1);
}

// ---------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------

// Run fills each energy bin from the events of that bin only, instead of a
// pass over every event per bin: every histogram must still hold the same
// events, in list order. Compared with the bin-by-bin definition through
// FillSinTheta2Hist, bit for bit, on an unsorted sample with energies on the
// bin edges, for both arrays (the infill grid crosses the exponent switch at
// 0.09 EeV).
TEST(EfficiencyRun, BinsMatchAFullPassPerBin) {
  for (ENUMARRAY array : {kInfill, kRegular}) {
    SCOPED_TRACE(array);
    const std::vector<double> edges = EnergyEdges(array);
    Efficiency probe(array);
    const double emin = edges[0];
    auto flat = [](double) { return 1.0; };
    std::vector<MorvexEvent> events =
        GenerateSample(20000, emin, probe._EFullEffMax * 1.1,
                       probe._SinTheta2Max, flat, 7 + array);
    for (int k = 0; k <= 100; k += 9) events.push_back(MakeEvent(edges[k], 20));
    events.push_back(MakeEvent(probe._EFullEffMin, 10));
    events.push_back(MakeEvent(probe._EFullEffMax, 10));
    events.push_back(MakeEvent(kNaN, 10));
    events.push_back(MakeEvent(-1, 10));

    Efficiency fast(array);
    testsupport::CaptureStdout();
    testsupport::CaptureStderr();
    fast.Run(events, -1);
    const double ref = fast._RefSinTheta2;

    Efficiency slow(array);
    slow.FillSinTheta2Hist(events, slow._EFullEffMin, slow._EFullEffMax);
    EXPECT_EQ(slow._MeanSinTheta2, ref);
    slow._RefSinTheta2 = ref;
    const int n = slow._NSinTheta2Bins;
    for (int k = 0; k < 100; ++k) {
      slow.FillSinTheta2Hist(events, edges[k], edges[k + 1]);
      slow.Normalise(edges[k], edges[k + 1]);
      slow.FitSinTheta2Hist(k);
      double m = 0, count = 0;
      for (int i = 1; i <= n; ++i) {
        m += slow._HSinTheta2->GetBinContent(i) / n;
        count += slow._HRawSinTheta2->GetBinContent(i);
      }
      ASSERT_EQ(fast._HMeanEff->GetBinContent(k + 1), float(m)) << k;
      ASSERT_EQ(fast._HErrMeanEff->GetBinContent(k + 1),
                float(std::sqrt(1 / count)))
          << k;
      if (m >= 0.005) {
        for (int j = 0; j < 5; ++j)
          ASSERT_EQ(fast._Coeff[k][j], slow._Coeff[k][j]) << k;
      }
    }
    testsupport::CapturedStdout();
    testsupport::CapturedStderr();
    for (int k = 0; k < 100; ++k)
      EXPECT_NEAR(fast._EGrid[k], std::sqrt(edges[k] * edges[k + 1]),
                  1e-14 * fast._EGrid[k]);
  }
}

TEST(EfficiencyRun, EventsOnEdgesCountInNoBin) {
  const std::vector<double> edges = EnergyEdges(kRegular);
  Efficiency eff(kRegular);
  const double w = float(std::pow(3.5 / 0.09, 3.3));
  const std::vector<MorvexEvent> events = {
      MakeEvent(3.0, 10),
      MakeEvent(4.0, 10),        // ends of the reference range
      MakeEvent(3.5, 0),         // the reference
      MakeEvent(edges[20], 10),  // edge of bins 19 and 20
      MakeEvent(0.5 * (edges[40] + edges[41]), 10),
      MakeEvent(edges[41], 10),
  };
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  eff.Run(events, -1);
  testsupport::CapturedStdout();
  const std::string err = testsupport::CapturedStderr();
  EXPECT_FLOAT_EQ(AsFloat(eff._RefSinTheta2), AsFloat(w / 10));
  // Bins 40, 91, 95 and 98 have events (the last three from the reference
  // range): the 96 others are not fitted, and one warning lists them
  // instead of a failed minimisation per bin.
  EXPECT_EQ(err,
            " -- WARNING - Efficiency::Run ---> 96 of the 100 energy bins have "
            "no events in the zenith range (bins 0-39, 41-90, 92-94, 96-97, "
            "99): their sin^2(theta) fits are not run\n");
  ASSERT_EQ(eff._FitTheta.size(), 100u);
  for (int k = 0; k < 100; ++k) {
    const bool filled = k == 40 || k == 91 || k == 95 || k == 98;
    EXPECT_EQ(eff._FitTheta[k]._Status, filled ? kFitOk : kFitNoData) << k;
  }
  EXPECT_EQ(eff._FitTheta[40]._NPoints, 1);
  EXPECT_EQ(eff._FitMean._NPoints, 4);
  EXPECT_EQ(eff._HErrMeanEff->GetBinContent(20), kInf);  // bin 19: empty
  EXPECT_EQ(eff._HErrMeanEff->GetBinContent(21), kInf);  // bin 20: empty
  EXPECT_EQ(eff._HErrMeanEff->GetBinContent(41), 1);     // bin 40: one event
  EXPECT_EQ(eff._HErrMeanEff->GetBinContent(42), kInf);  // bin 41: empty
  EXPECT_EQ(eff._HMeanEff->GetBinContent(20), 0);
  EXPECT_GT(eff._HMeanEff->GetBinContent(41), 0);
  // The mean-efficiency axes carry the 101 edges of the energy bins.
  EXPECT_EQ(eff._HMeanEff->GetNbinsX(), 100);
  EXPECT_DOUBLE_EQ(eff._HMeanEff->GetBinLowEdge(1), edges[0]);
  EXPECT_DOUBLE_EQ(eff._HMeanEff->GetBinUpEdge(100), edges[100]);
  EXPECT_STREQ(eff._HMeanEff->GetName(), "mean efficiency distribution");
  EXPECT_STREQ(eff._HErrMeanEff->GetName(), "err efficiency");
}

TEST(EfficiencyRun, LowEfficiencyBinsEndWithZeroCoefficients) {
  Efficiency eff(kRegular);
  auto flat = [](double) { return 1.0; };
  std::vector<MorvexEvent> events =
      GenerateSample(20000, 0.1, 4.4, eff._SinTheta2Max, flat, 3);
  // Thin out the bins below 0.3 EeV to far under 0.5 % of full efficiency.
  std::vector<MorvexEvent> kept;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i]._Energy > 0.3 || i % 1000 == 0) kept.push_back(events[i]);
  for (int k = 0; k < 100; ++k)
    for (int j = 0; j < 5; ++j) eff._Coeff[k][j] = 7;
  testsupport::Quietly([&] { eff.Run(kept, -1); });
  int zeroed = 0;
  for (int k = 0; k < 100; ++k) {
    SCOPED_TRACE(k);
    const double m = eff._HMeanEff->GetBinContent(k + 1);
    bool allZero = true;
    for (int j = 0; j < 5; ++j) allZero = allZero && eff._Coeff[k][j] == 0;
    EXPECT_EQ(allZero, m < 0.005);
    if (allZero) {
      ++zeroed;
      EXPECT_EQ(eff.Value(eff._EGrid[k], 30.), 0);
    }
  }
  EXPECT_GT(zeroed, 10);
}

TEST(EfficiencyRun, NoReferenceEventsKeepsTheParameters) {
  Efficiency eff(kInfill);
  eff._Coeff[5][0] = 0.7;
  // Events below and exactly at the ends of the full-efficiency range, and
  // one inside it but beyond the zenith range.
  const std::vector<MorvexEvent> events = {
      MakeEvent(0.2, 10), MakeEvent(0.4, 10), MakeEvent(2.0, 10),
      MakeEvent(1.0, 70)};
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  eff.Run(events, -1);
  const std::string err = testsupport::CapturedStderr();
  const std::string out = testsupport::CapturedStdout();
  EXPECT_NE(err.find("WARNING - Efficiency::Run"), std::string::npos) << err;
  EXPECT_NE(err.find("no event strictly inside the full-efficiency range"),
            std::string::npos)
      << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(eff._MeanPar[0], -0.11);
  EXPECT_EQ(eff._MeanPar[1], 0.18);
  EXPECT_EQ(eff._MeanPar[2], 19.0);
  EXPECT_EQ(eff._Coeff[5][0], 0.7);
  // The parameters in force are the built-in ones, not results.
  EXPECT_EQ(eff._FitMean._Status, kFitNoData);
  ASSERT_EQ(eff._FitTheta.size(), 100u);
  for (const FitOutcome& outcome : eff._FitTheta)
    EXPECT_EQ(outcome._Status, kFitNoData);

  // The same for an empty event list.
  Efficiency none(kRegular);
  testsupport::CaptureStderr();
  none.Run({}, -1);
  testsupport::CapturedStderr();
  EXPECT_EQ(none._FitMean._Status, kFitNoData);
  EXPECT_STREQ(none._FitMean.StatusName(), "NO DATA");
  EXPECT_EQ(none._FitTheta[0]._Status, kFitNoData);
  EXPECT_NEAR(eff.MeanValue(0.1), 0.487249, 5e-7);
}

// A known efficiency curve (independent of the zenith angle) folded into an
// isotropic E^-3.3 sample: the mean-efficiency fit and the tabulated
// polynomials give it back within the statistical uncertainties.
TEST(EfficiencyRun, RecoversAKnownEfficiency) {
  const double truth[3] = {-0.05, 0.15, 19.0};
  Efficiency model(kInfill);
  auto eff = [&](double e) { return model.MeanValue(e, truth); };
  // From the lowest energy-bin edge above 0.09 EeV: every bin with events
  // is filled over its whole width and weighted with the exponent 3.3 of
  // the sample.
  const double first = EnergyEdges(kInfill)[56];
  ASSERT_GT(first, 0.09);
  const std::vector<MorvexEvent> events =
      GenerateSample(400000, first, 2.0, model._SinTheta2Max, eff, 11);

  Efficiency fitted(kInfill);
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  fitted.Run(events, -1);
  const std::string out = testsupport::CapturedStdout();
  testsupport::CapturedStderr();
  EXPECT_NE(out.find("\tefficiency parameter #0: "), std::string::npos) << out;
  EXPECT_NE(out.find("\tefficiency parameter #2: "), std::string::npos) << out;

  // Energy bins of about 4 % width hold some 1000 events near 0.45 EeV and
  // many more below; the weighted reference has an effective size of some
  // 2000 events (2.2 % relative error), common to every bin. The mean
  // efficiency of each filled bin must be within 4 sigma of the truth, and
  // the fitted curve within 0.05 absolute over the turn-on (where a shift of
  // the common reference moves the fitted turn-on sideways; over 40 seeds
  // the largest deviation was 0.041).
  auto sigma = [](double relErr, double value) {
    return std::hypot(relErr * value, 0.025);
  };
  for (double e = 0.1; e <= 0.5; e += 0.02) {
    SCOPED_TRACE(e);
    EXPECT_NEAR(fitted.MeanValue(e), model.MeanValue(e, truth), 0.05);
  }
  int checked = 0;
  for (int k = 0; k < 100; ++k) {
    const double e = fitted._EGrid[k];
    const double m = fitted._HMeanEff->GetBinContent(k + 1);
    const double err = fitted._HErrMeanEff->GetBinContent(k + 1);
    if (!(e > first && e < 0.5)) continue;
    SCOPED_TRACE(k);
    ++checked;
    const double expected = model.MeanValue(e, truth);
    EXPECT_NEAR(m, expected, 4 * sigma(err, expected));
    // The zenith-dependent form at the grid energy, averaged over sin^2:
    // the same curve (each single angle is noisier, the polynomial having
    // five parameters for eight bins).
    double mean = 0;
    for (int i = 0; i < 50; ++i)
      mean +=
          fitted.Value(e, ThetaOfSin2((i + 0.5) / 50 * fitted._SinTheta2Max));
    EXPECT_NEAR(mean / 50, expected, 4 * sigma(err, expected));
  }
  EXPECT_GT(checked, 35);
}

// The zenith range of the extraction: the array's kThetaMax unless a cut
// below it is set; Run re-reads the setting.
TEST(EfficiencyZenithCut, RangeOfTheSinSquaredAxes) {
  const double s40 = std::pow(std::sin(40 * kPi / 180), 2);
  const double s55 = std::pow(std::sin(55 * kPi / 180), 2);
  struct Case {
    double cut, smax;
  };
  const Case cases[] = {{0, s55}, {-5, s55}, {55, s55}, {70, s55}, {40, s40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    Efficiency::ZenithCut = c.cut;
    Efficiency eff(kInfill);
    EXPECT_DOUBLE_EQ(eff._SinTheta2Max, c.smax);
    Efficiency::ZenithCut = 0;
    testsupport::CaptureStderr();
    eff.Run({}, -1);
    testsupport::CapturedStderr();
    EXPECT_DOUBLE_EQ(eff._SinTheta2Max, s55);
  }
}

// An efficiency 1 - sin^2(theta) below the full-efficiency range (1 inside
// it), events up to 55 degrees: the mean efficiency is the average over the
// zenith range of the extraction, 1 - smax / 2, that is 0.66 over the full
// range and 0.79 with a 40 degree cut (the events beyond it are left out,
// the reference included); the two differ by far more than the tolerance.
TEST(EfficiencyZenithCut, EfficiencyOverTheSelectedRange) {
  const std::vector<double> edges = EnergyEdges(kInfill);
  const double s55 = std::pow(std::sin(55 * kPi / 180), 2);
  const double s40 = std::pow(std::sin(40 * kPi / 180), 2);
  std::mt19937_64 gen(17);
  std::uniform_real_distribution<double> uni(0., 1.);
  const double a = std::pow(edges[56], -2.3), b = std::pow(2.0, -2.3);
  std::vector<MorvexEvent> events;
  for (int i = 0; i < 400000; ++i) {
    const double e = std::pow(a + uni(gen) * (b - a), -1 / 2.3);
    const double s = uni(gen) * s55;
    if (e > 0.4 || uni(gen) < 1 - s)
      events.push_back(MakeEvent(e, ThetaOfSin2(s), static_cast<uint64_t>(i)));
  }
  for (double cut : {0., 40.}) {
    SCOPED_TRACE(cut);
    Efficiency::ZenithCut = cut;
    Efficiency eff(kInfill);
    testsupport::Quietly([&] { eff.Run(events, -1); });
    double sum = 0;
    int filled = 0;
    for (int k = 57; k < 100 && edges[k + 1] < 0.4; ++k) {
      sum += eff._HMeanEff->GetBinContent(k + 1);
      ++filled;
    }
    ASSERT_GT(filled, 20);
    // Common to every bin: the reference's relative uncertainty (2-3 %
    // here, its weights growing as E^3.3), far above the bins' own.
    const double d = eff._ErrRefSinTheta2 / eff._RefSinTheta2;
    EXPECT_GT(d, 0.01);
    EXPECT_LT(d, 0.1);
    const double expected = 1 - (cut > 0 ? s40 : s55) / 2;
    EXPECT_NEAR(sum / filled, expected, 3 * d * expected + 0.01) << d;
  }
}

// The fits work on the object that runs them, even when another object was
// constructed (or destroyed) since.
TEST(EfficiencyRun, FitsUseTheRunningObject) {
  const double truth[3] = {-0.05, 0.15, 19.0};
  Efficiency model(kInfill);
  auto eff = [&](double e) { return model.MeanValue(e, truth); };
  const std::vector<MorvexEvent> events =
      GenerateSample(100000, 0.1, 2.0, model._SinTheta2Max, eff, 5);
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  Efficiency alone(kInfill);
  alone.Run(events, -1);
  Efficiency first(kInfill);
  { Efficiency later(kRegular); }
  Efficiency other(kRegular);
  first.Run(events, -1);
  testsupport::CapturedStdout();
  testsupport::CapturedStderr();
  for (int j = 0; j < 3; ++j) EXPECT_EQ(first._MeanPar[j], alone._MeanPar[j]);
  for (int k = 0; k < 100; ++k)
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(first._Coeff[k][j], alone._Coeff[k][j]);
  EXPECT_EQ(other._MeanPar[0], -0.93);
}

// ---------------------------------------------------------------------------
// Matching against a second list
// ---------------------------------------------------------------------------

TEST(EfficiencyExtraction, ExtractFromInfillArrayCountsMatches) {
  Efficiency eff(kInfill);
  const double lo1 = std::pow(10., -0.5 + 0.05);  // lower edge of bin 1
  // Bin 0 [0.316, 0.355): ids 1, 2, 2, 5; id 2 twice in the reference and
  // three times in the searched list. Bin 1: id 6 on its lower edge and
  // id 9, larger than every searched id.
  const std::vector<MorvexEvent> reference = {
      MakeEvent(0.32, 0, 1), MakeEvent(0.33, 0, 2), MakeEvent(0.34, 0, 2),
      MakeEvent(0.35, 0, 5), MakeEvent(lo1, 0, 6),  MakeEvent(0.37, 0, 9)};
  const std::vector<MorvexEvent> searched = {
      MakeEvent(1, 0, 2), MakeEvent(1, 0, 2), MakeEvent(1, 0, 2),
      MakeEvent(1, 0, 3), MakeEvent(1, 0, 5), MakeEvent(1, 0, 6)};
  testsupport::CaptureStdout();
  eff.ExtractFromInfillArray(reference, searched);
  const std::string out = testsupport::CapturedStdout();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 30u) << out;
  EXPECT_EQ(lines[0], "\t3.16e-01 3.55e-01 7.50e-01 2.17e-01 4 3 4 6 6");
  EXPECT_EQ(lines[1], "\t3.55e-01 3.98e-01 5.00e-01 3.54e-01 2 1 2 6 6");
  // A bin without reference events has no ratio.
  EXPECT_EQ(lines[2].rfind("\t3.98e-01 4.47e-01 "), 0u) << lines[2];
  EXPECT_NE(lines[2].find("nan"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" 0 0 0 6 6"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[29].rfind("\t8.91e+00 1.00e+01 "), 0u) << lines[29];
}

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

TEST_F(EfficiencyFiles, EnergyBinFileMatchesTheReference) {
  // Expected file from scripts/reference/efficiency_dump.py.
  Efficiency eff(kInfill);
  eff.FillSinTheta2Hist({}, 1, 2);
  const double content[8] = {0.5, 0.75, 1, 1.25, 0, 0.25, 1.5, 2};
  const double error[8] = {1, 0.5, 0.25, 0.125, kInf, 0.5, 0.25, 1};
  for (int i = 1; i <= 8; ++i) {
    eff._HSinTheta2->SetBinContent(i, content[i - 1]);
    eff._HErrSinTheta2->SetBinContent(i, error[i - 1]);
  }
  eff._EGrid[3] = 0.0123;
  const double c[5] = {0.5, 1, -1, 0.5, 0.25};
  for (int j = 0; j < 5; ++j) eff._Coeff[3][j] = c[j];
  testsupport::CaptureStdout();
  eff.Dump(3, 5);
  const std::string out = testsupport::CapturedStdout();
  EXPECT_EQ(out, " -- info - Efficiency::Dump ---> writing output file " +
                     dir.path() + "efficiency_5_3.dat\n");
  EXPECT_EQ(testsupport::ReadFile(dir / "efficiency_5_3.dat"),
            testsupport::ReadFile(std::string(MORVEX_TEST_DATA_DIR) +
                                  "efficiency_dump_infill_3.txt"));
  EXPECT_EQ(testsupport::ReadFile(dir / "extract_efficiency5.info"),
            "run id: 5 - array: infill\n");
  EXPECT_EQ(testsupport::CountEntries(dir.path()), 2);
}

// A small run of each array: per-bin files with 100 (infill) or 101
// (regular) curve lines, written only for a run id >= 0; the summary with a
// zero error for empty bins and the fitted curve.
TEST_F(EfficiencyFiles, RunAndSummaryFiles) {
  struct Case {
    ENUMARRAY array;
    int curveLines;
    const char* name;
  };
  const Case cases[] = {{kInfill, 100, "infill"}, {kRegular, 101, "regular"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir out;
    gOutputDir = out.path();
    Efficiency eff(c.array);
    auto flat = [](double) { return 1.0; };
    const std::vector<MorvexEvent> events =
        GenerateSample(20000, eff._EFullEffMin * 0.5, eff._EFullEffMax,
                       eff._SinTheta2Max, flat, 1);
    testsupport::CaptureStdout();
    testsupport::CaptureStderr();
    eff.Run(events, -1);
    EXPECT_EQ(testsupport::CountEntries(out.path()), 0);
    eff.Run(events, 0);
    const std::string console = testsupport::CapturedStdout();
    testsupport::CapturedStderr();
    EXPECT_EQ(testsupport::CountEntries(out.path()), 101);
    EXPECT_NE(console.find("writing output file " + out.path() +
                           "efficiency_0_99.dat\n"),
              std::string::npos);
    const std::string bin = testsupport::ReadFile(out / "efficiency_0_42.dat");
    const int n = eff._NSinTheta2Bins;
    EXPECT_EQ(CountLines(bin), 1 + n + c.curveLines);
    EXPECT_EQ(testsupport::ReadFile(out / "extract_efficiency0.info"),
              std::string("run id: 0 - array: ") + c.name + "\n");

    testsupport::CaptureStdout();
    eff.Dump(-1);
    EXPECT_EQ(testsupport::CapturedStdout(),
              " -- info - Efficiency::Dump ---> writing output file " +
                  out.path() + "efficiency_-1.dat\n");
    EXPECT_EQ(testsupport::ReadFile(out / "extract_efficiency-1.info"),
              std::string("run id: -1 - array: ") + c.name + "\n");
    const std::string summary =
        testsupport::ReadFile(out / "efficiency_-1.dat");
    ASSERT_EQ(CountLines(summary), 100);
    EXPECT_EQ(summary.find("inf"), std::string::npos);
    // Line k: grid energy, mean, its error (0 for an empty bin), curve.
    size_t pos = 0;
    int empty = 0;
    for (int k = 0; k < 100; ++k) {
      const size_t end = summary.find('\n', pos);
      const std::string line = summary.substr(pos, end - pos);
      pos = end + 1;
      double e, m, err, curve;
      ASSERT_EQ(
          std::sscanf(line.c_str(), "%lf  %lf  %lf  %lf", &e, &m, &err, &curve),
          4)
          << line;
      EXPECT_NEAR(e, eff._EGrid[k], 1e-5 * e);
      EXPECT_NEAR(m, eff._HMeanEff->GetBinContent(k + 1), 1e-5 * m);
      EXPECT_NEAR(curve, eff.MeanValue(eff._EGrid[k]), 1e-5);
      if (m == 0) {
        ++empty;
        EXPECT_EQ(err, 0) << line;
      } else {
        EXPECT_NEAR(err, eff._HErrMeanEff->GetBinContent(k + 1), 1e-5 * err);
      }
    }
    EXPECT_GT(empty, 0);
  }
}

TEST_F(EfficiencyFiles, LowEfficiencyBinFileShowsTheFittedPolynomial) {
  Efficiency eff(kRegular);
  auto flat = [](double) { return 1.0; };
  std::vector<MorvexEvent> events =
      GenerateSample(50000, 0.1, 4.4, eff._SinTheta2Max, flat, 3);
  std::vector<MorvexEvent> kept;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i]._Energy > 0.3 || i % 500 == 0) kept.push_back(events[i]);
  testsupport::Quietly([&] { eff.Run(kept, 1); });
  // A zeroed bin whose events were enough for a polynomial.
  int checked = 0;
  for (int k = 0; k < 100 && checked == 0; ++k) {
    const double m = eff._HMeanEff->GetBinContent(k + 1);
    if (!(m > 0 && m < 0.005)) continue;
    const std::string text = testsupport::ReadFile(
        dir / ("efficiency_1_" + std::to_string(k) + ".dat"));
    const size_t first = text.find('\n') + 1;
    const std::string row = text.substr(first, text.find('\n', first) - first);
    double theta, s, y, e, p;
    ASSERT_EQ(std::sscanf(row.c_str(), "%lf  %lf  %lf  %lf  %lf", &theta, &s,
                          &y, &e, &p),
              5);
    if (p == 0) continue;  // that fit did not move
    ++checked;
    for (int j = 0; j < 5; ++j) EXPECT_EQ(eff._Coeff[k][j], 0);
  }
  EXPECT_EQ(checked, 1);
}

TEST_F(EfficiencyFiles, SummaryBeforeAnyRunWritesNothing) {
  Efficiency eff(kInfill);
  testsupport::CaptureStderr();
  eff.Dump(3);
  const std::string err = testsupport::CapturedStderr();
  EXPECT_NE(err.find("WARNING - Efficiency::Dump"), std::string::npos) << err;
  EXPECT_EQ(testsupport::CountEntries(dir.path()), 0);
}

}  // namespace
