// Attenuation-curve model (CICData, CICValue) and energy assignment
// (EnergyTagger, RootSRef).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "EnergyTools.h"

namespace {

using morvex::kPi;

double Cos2(double thetaDeg) {
  const double c = std::cos(thetaDeg * kPi / 180.);
  return c * c;
}

// x = cos^2(theta) - cos^2(theta_ref) of the array.
double X(ENUMARRAY array, double thetaDeg) {
  return Cos2(thetaDeg) - Cos2(kCICRefAngle[array]);
}

double Cubic(double a, double b, double c, double x) {
  return 1. + a * x + b * x * x + c * x * x * x;
}

// ---------------------------------------------------------------------------
// CICData and CICValue
// ---------------------------------------------------------------------------

using CICDataTest = ::testing::Test;

TEST_F(CICDataTest, DefaultsPerArrayAndUseC) {
  struct Case {
    ENUMARRAY array;
    bool useC;
    double a, b, c;
  };
  const Case cases[] = {
      {kInfill, false, 1.56, -1.0, 0.},
      {kInfill, true, 1.56, -1.0, 0.},
      {kRegular, false, 1.08, -1.26, -0.69},
      {kRegular, true, 1.08, -1.26, 0.},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "array " << c.array << " UseC " << c.useC);
    CICData::UseC = c.useC;
    CICData data(c.array);
    EXPECT_EQ(data._Array, c.array);
    EXPECT_EQ(data._A, c.a);
    EXPECT_EQ(data._B, c.b);
    EXPECT_EQ(data._C, c.c);
    EXPECT_EQ(data._ErrA, 0.);
    EXPECT_EQ(data._ErrB, 0.);
    EXPECT_EQ(data._ErrC, 0.);
  }
}

TEST_F(CICDataTest, UseCIsReadAtConstruction) {
  CICData before(kRegular);
  CICData::UseC = true;
  CICData after(kRegular);
  EXPECT_EQ(before._C, -0.69);
  EXPECT_EQ(after._C, 0.);
}

TEST(CICDataDeathTest, UnknownArrayIsFatal) {
  EXPECT_EXIT(CICData(static_cast<ENUMARRAY>(2)), ::testing::ExitedWithCode(1),
              "^ -- FATAL - CICData::CICData ---> unknown array\\.\\.\\. 2\n$");
  EXPECT_EXIT(EnergyTagger(static_cast<ENUMARRAY>(-1), false, false, false),
              ::testing::ExitedWithCode(1), "unknown array\\.\\.\\. -1");
}

TEST(CICValue, ReferenceAngleAndVerticalShower) {
  // At the reference angle x = 0: the curve is s38 whatever the coefficients.
  for (double a : {0., 1.08, -3.}) {
    EXPECT_EQ(CICValue(kRegular, 50., a, -1.26, 7., Cos2(38.)), 50.);
  }
  // Vertical infill shower: x = 1 - cos^2(35 deg) = 0.328990...
  EXPECT_NEAR(CICValue(kInfill, 1., 1.56, -1.0, 0., 1.), 1.4050, 5e-5);
  const double x = 1. - Cos2(35.);
  EXPECT_NEAR(CICValue(kInfill, 2., 1.56, -1.0, 0.5, 1.),
              2. * Cubic(1.56, -1.0, 0.5, x), 1e-14);
  // The last argument is cos^2(theta), not an angle: cos^2 = 0.25 is 60 deg.
  EXPECT_NEAR(CICValue(kRegular, 1., 1., 0., 0., 0.25), 1. + 0.25 - Cos2(38.),
              1e-15);
}

// ---------------------------------------------------------------------------
// EnergyTagger and RootSRef
// ---------------------------------------------------------------------------

// S38 back from an energy: E = A S38^B.
double S38OfEnergy(ENUMARRAY array, double energy) {
  return std::pow(energy / kAFD[array], 1. / kBFD[array]);
}

MorvexEvent Event(double theta) {
  MorvexEvent e;
  e._Theta = theta;
  e._S1000 = 100.;
  e._S1000W = 110.;
  e._S1000G = 120.;
  e._S1000WG = 130.;
  e._ErrS1000 = 7.;
  return e;
}

using EnergyTaggerTest = ::testing::Test;

TEST_F(EnergyTaggerTest, EverySelectorPicksItsSizeAndCurve) {
  // Fixed curve: the tagger's CICData coefficients. Energy-dependent curve:
  // infill 1.61, -1.19, -1.65; regular 1.05, -1.47 (S38 of at least 15 VEM),
  // -0.85. The root finder's tolerance is 0.01 VEM.
  const double sizes[4] = {100., 110., 120., 130.};
  struct Fixed {
    ENUMARRAY array;
    double theta, a, b, c;
  };
  const Fixed fixed[] = {{kInfill, 20., 1.56, -1.0, 0.},
                         {kRegular, 50., 1.08, -1.26, -0.69}};
  const double energyDependent[2][3] = {{1.61, -1.19, -1.65},
                                        {1.05, -1.47, -0.85}};
  for (const Fixed& f : fixed) {
    const double x = X(f.array, f.theta);
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE(::testing::Message()
                   << "array " << f.array << " selector " << k);
      EnergyTagger tagger(f.array, k & 1, k & 2, k & 4);
      MorvexEvent e = Event(f.theta);
      tagger.SRefToEnergy(e);
      const double size = sizes[k & 3];
      const double s38 = S38OfEnergy(f.array, e._Energy);
      if (k < 4) {
        EXPECT_NEAR(s38, size / Cubic(f.a, f.b, f.c, x), 1e-9);
      } else {
        const double* p = energyDependent[f.array];
        EXPECT_NEAR(s38, size / Cubic(p[0], p[1], p[2], x), 0.01);
        // ... and not the fixed curve.
        EXPECT_GT(std::fabs(s38 - size / Cubic(f.a, f.b, f.c, x)), 0.1);
      }
      // The uncertainty always comes from the raw size and its error.
      EXPECT_NEAR(e._ErrEnergy / e._Energy, kBFD[f.array] * 7. / 100., 1e-14);
    }
  }
}

TEST_F(EnergyTaggerTest, ReferenceAngleGivesTheCalibrationOfTheRawSize) {
  for (ENUMARRAY array : {kInfill, kRegular}) {
    EnergyTagger tagger(array, false, false, false);
    MorvexEvent e = Event(kCICRefAngle[array]);
    tagger.SRefToEnergy(e);
    EXPECT_DOUBLE_EQ(e._Energy, kAFD[array] * std::pow(100., kBFD[array]));
  }
}

TEST_F(EnergyTaggerTest, RegularReferenceSizeFollowsTheRuleInForce) {
  // b' = RootSRef / s38 - (1 + a' + c') at x = 1 with S = 0.
  Parameters p;
  p._Par[0] = 0.;
  p._Par[1] = 1.;
  p._Array = kRegular;
  const double below = -0.15 - 0.66 * std::log10(15.);
  const double above = -1.47;
  const struct {
    double s38, b;
  } cases[] = {
      {1., below}, {14.99, below}, {15., above}, {50., above}, {1e4, above}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s38);
    EXPECT_NEAR(RootSRef(c.s38, p) / c.s38 - (1. + 1.05 - 0.85), c.b, 1e-12);
  }
  // RootSRef returns the predicted size minus the measured one.
  p._Par[0] = 40.;
  p._Par[1] = 0.;
  EXPECT_EQ(RootSRef(50., p), 10.);
  p._Array = kInfill;
  p._Par[1] = 0.2;
  EXPECT_NEAR(RootSRef(50., p), 50. * Cubic(1.61, -1.19, -1.65, 0.2) - 40.,
              1e-12);
}

TEST_F(EnergyTaggerTest, RegularRootBelowAndAroundFifteenVEM) {
  const double x = X(kRegular, 60.);
  const double bBelow = -0.15 - 0.66 * std::log10(15.);
  EnergyTagger tagger(kRegular, false, false, true);
  // A small shower: S38 below 15 VEM, found with the lower b'.
  MorvexEvent small = Event(60.);
  small._S1000 = 3.;
  tagger.SRefToEnergy(small);
  EXPECT_NEAR(S38OfEnergy(kRegular, small._Energy),
              3. / Cubic(1.05, bBelow, -0.85, x), 0.01);
  // Since b' steps down at 15 VEM, a size between 15 P'(above) and
  // 15 P'(below) has two roots, one on each side of 15 VEM; the tagger
  // returns one of them.
  const double pBelow = Cubic(1.05, bBelow, -0.85, x);
  const double pAbove = Cubic(1.05, -1.47, -0.85, x);
  ASSERT_GT(pBelow, pAbove);
  MorvexEvent twoRoots = Event(60.);
  twoRoots._S1000 = 0.5 * 15. * (pBelow + pAbove);
  tagger.SRefToEnergy(twoRoots);
  const double s38 = S38OfEnergy(kRegular, twoRoots._Energy);
  const double lower = twoRoots._S1000 / pBelow;
  const double upper = twoRoots._S1000 / pAbove;
  EXPECT_LT(lower, 15.);
  EXPECT_GT(upper, 15.);
  EXPECT_TRUE(std::fabs(s38 - lower) < 0.01 || std::fabs(s38 - upper) < 0.01)
      << s38;
}

TEST_F(EnergyTaggerTest, ZeroAndNegativeSizes) {
  for (int k : {3, 7}) {
    SCOPED_TRACE(k);
    EnergyTagger tagger(kRegular, k & 1, k & 2, k & 4);
    MorvexEvent zero = Event(30.);
    zero._S1000WG = 0.;
    tagger.SRefToEnergy(zero);
    EXPECT_EQ(zero._Energy, 0.);
    EXPECT_EQ(zero._ErrEnergy, 0.);
  }
  for (int k : {1, 5}) {
    SCOPED_TRACE(k);
    EnergyTagger tagger(kInfill, k & 1, k & 2, k & 4);
    MorvexEvent missing = Event(30.);
    missing._S1000W = -99999.;  // no weather correction
    tagger.SRefToEnergy(missing);
    EXPECT_TRUE(std::isnan(missing._Energy));
  }
}

TEST_F(EnergyTaggerTest, VectorFormTagsEveryEvent) {
  EnergyTagger tagger(kRegular, false, true, false);
  std::vector<MorvexEvent> events = {Event(10.), Event(45.), Event(59.)};
  events[1]._S1000G = 500.;
  tagger.SRefToEnergy(events);
  for (const MorvexEvent& e : events) {
    MorvexEvent single = e;
    tagger.SRefToEnergy(single);
    EXPECT_GT(e._Energy, 0.);
    EXPECT_EQ(e._Energy, single._Energy);
  }
  EXPECT_GT(events[1]._Energy, 3. * events[0]._Energy);
}

}  // namespace
