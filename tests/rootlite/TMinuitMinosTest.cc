// MINOS of the minimiser against closed-form intervals: the crossings of a
// parabola, of a quadratic form (where MINOS equals the parabolic errors),
// of a function of ln x (asymmetric), a side that never rises by UP, the
// call budget, and a lower minimum met on the way. The agreement with an
// independent implementation is in TMinuitReferenceTest.cc.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "TMinuit.h"
#include "TestSupport.h"

namespace {

using testsupport::MinuitCommand;
using testsupport::SilenceMinuit;

// ((x - 1) / 0.5)^2: crossings at 1 +- 0.5 sqrt(UP).
void Parabola(int&, double*, double& f, double* p, int) {
  const double u = (p[0] - 1.) / 0.5;
  f = u * u;
}

// x^T A x with A = [[4, 1], [1, 1]] around (2, -3): V = 2 A^-1 / 2 = A^-1
// = [[1, -1], [-1, 4]] / 3, so the errors are sqrt(1/3) and sqrt(4/3) on
// both sides, and the correlation -1/2.
void Correlated(int&, double*, double& f, double* p, int) {
  const double u = p[0] - 2., v = p[1] + 3.;
  f = 4. * u * u + 2. * u * v + v * v;
}

// ((ln x - ln 2) / 0.1)^2 + ((y - x) / 0.3)^2: minimised over y the second
// term vanishes, so the interval of x is 2 exp(+-0.1 sqrt(UP)).
void LogParabola(int&, double*, double& f, double* p, int) {
  const double u = (std::log(p[0]) - std::log(2.)) / 0.1;
  const double v = (p[1] - p[0]) / 0.3;
  f = u * u + v * v;
}

// x^2 below 0; above, 0.5 (1 - exp(-2 x^2)), which never rises by 1.
void HalfBounded(int&, double*, double& f, double* p, int) {
  const double x = p[0];
  f = x < 0. ? x * x : 0.5 * (1. - std::exp(-2. * x * x));
}

// Tilted double well: a local minimum near x = 0.96 (f about 0.29), the
// global one near x = -1.04 (f about -0.31), a barrier of about 0.73 in
// between.
void TiltedWell(int&, double*, double& f, double* p, int) {
  const double x = p[0], y = p[1];
  f = (x * x - 1.) * (x * x - 1.) + 0.3 * x + (y - x) * (y - x);
}

// 4 (x - 1)^2 above 1; below, a plateau that never rises by 1 and, beyond
// x = -5, a slope without a bottom: lower than the minimum, but no minimum.
void PlateauThenSlope(int&, double*, double& f, double* p, int) {
  const double x = p[0];
  if (x >= 1.)
    f = 4. * (x - 1.) * (x - 1.);
  else if (x > -5.)
    f = 0.5 * (1. - std::exp(-2. * (x - 1.) * (x - 1.)));
  else
    f = 0.5 * (1. - std::exp(-72.)) + (x + 5.);
}

// The parabola of Parabola above 1; below, a plateau at 0.5 and, beyond
// x = -3, -infinity.
void ParabolaWithMinusInfinity(int&, double*, double& f, double* p, int) {
  const double u = (p[0] - 1.) / 0.5;
  f = p[0] < -3. ? -HUGE_VAL : (p[0] < 1. ? 0.5 * std::tanh(u * u) : u * u);
}

struct Problem {
  TMinuit::FCN fcn;
  double up;
  int n;  // parameters, started at start[0 .. n - 1]
  double start[2];
};

// Declares the parameters, minimises and runs MINOS with `args`.
int MigradThenMinos(TMinuit& m, const Problem& s, std::vector<double> args,
                    int* migrad = nullptr) {
  SilenceMinuit(m, s.up);
  int ierflg = 0;
  for (int k = 0; k < s.n; ++k)
    m.mnparm(k, "p", s.start[k], 0.1, 0., 0., ierflg);
  m.SetFCN(s.fcn);
  const int flag = MinuitCommand(m, "MIGRAD", {1000., 1.});
  if (migrad) *migrad = flag;
  return MinuitCommand(m, "MINOS", args);
}

TEST(TMinuitMinos, ClosedFormIntervals) {
  struct Case {
    const char* what;
    Problem problem;
    bool firstOnly;  // MINOS on parameter 1 only
    int parameter;
    double lo, hi;  // the interval
  };
  const double e1 = std::exp(0.1), e2 = std::exp(0.2);
  const Case cases[] = {
      {"parabola", {Parabola, 1., 1, {3., 0.}}, false, 0, 0.5, 1.5},
      {"parabola UP 4", {Parabola, 4., 1, {3., 0.}}, false, 0, 0., 2.},
      {"parabola UP 0.5",
       {Parabola, 0.5, 1, {3., 0.}},
       false,
       0,
       1. - 0.5 * std::sqrt(0.5),
       1. + 0.5 * std::sqrt(0.5)},
      {"quadratic x",
       {Correlated, 1., 2, {0., 0.}},
       false,
       0,
       2. - std::sqrt(1. / 3.),
       2. + std::sqrt(1. / 3.)},
      {"quadratic y",
       {Correlated, 1., 2, {0., 0.}},
       false,
       1,
       -3. - std::sqrt(4. / 3.),
       -3. + std::sqrt(4. / 3.)},
      {"ln x", {LogParabola, 1., 2, {1.5, 1.5}}, true, 0, 2. / e1, 2. * e1},
      {"ln x UP 4",
       {LogParabola, 4., 2, {1.5, 1.5}},
       true,
       0,
       2. / e2,
       2. * e2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMinuit m(2);
    EXPECT_EQ(MigradThenMinos(m, c.problem,
                              c.firstOnly ? std::vector<double>{0., 1.}
                                          : std::vector<double>{}),
              0);
    double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
    m.mnerrs(c.parameter, eplus, eminus, eparab, gcc);
    double value = 0., error = 0.;
    m.GetParameter(c.parameter, value, error);
    EXPECT_DOUBLE_EQ(eparab, error);
    // The errors are distances from the minimum MIGRAD found, which lies
    // within about 0.015 errors of the true one (EDM < 1e-4); the ends of
    // the interval are found to 1e-3 UP in the rise, about 5e-4 errors.
    EXPECT_NEAR(value + eplus, c.hi, 2e-3 * (c.hi - c.lo));
    EXPECT_NEAR(value + eminus, c.lo, 2e-3 * (c.hi - c.lo));
    EXPECT_NEAR(eplus - eminus, c.hi - c.lo, 2e-3 * (c.hi - c.lo));
    EXPECT_EQ(m.GetMinosStatus(c.parameter), 0);
  }
}

TEST(TMinuitMinos, ParametersNamedByTheirNumbersOnly) {
  TMinuit m(2);
  ASSERT_EQ(MigradThenMinos(m, {Correlated, 1., 2, {0., 0.}}, {0., 2.}), 0);
  double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
  m.mnerrs(0, eplus, eminus, eparab, gcc);
  EXPECT_EQ(eplus, 0.);
  EXPECT_EQ(eminus, 0.);
  EXPECT_EQ(m.GetMinosStatus(0), -1);
  EXPECT_NEAR(gcc, 0.5, 1e-3);  // |correlation| of two parameters
  m.mnerrs(1, eplus, eminus, eparab, gcc);
  EXPECT_NEAR(eplus, std::sqrt(4. / 3.), 2e-3);
  EXPECT_EQ(m.GetMinosStatus(1), 0);
  // Undefined numbers give zeros.
  m.mnerrs(7, eplus, eminus, eparab, gcc);
  EXPECT_EQ(eplus + eminus + eparab + gcc, 0.);
  EXPECT_EQ(m.GetMinosStatus(7), -1);
  // A new minimisation forgets the intervals of the old minimum.
  EXPECT_EQ(MinuitCommand(m, "MIGRAD", {1000., 1.}), 0);
  m.mnerrs(1, eplus, eminus, eparab, gcc);
  EXPECT_EQ(eplus, 0.);
  EXPECT_EQ(m.GetMinosStatus(1), -1);
}

TEST(TMinuitMinos, SidesNotFoundAreReported) {
  {
    SCOPED_TRACE("no crossing above");
    TMinuit m(1);
    EXPECT_EQ(MigradThenMinos(m, {HalfBounded, 1., 1, {-0.3, 0.}}, {}), 4);
    double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
    m.mnerrs(0, eplus, eminus, eparab, gcc);
    EXPECT_EQ(eplus, 0.);
    EXPECT_NEAR(eminus, -1., 2e-3);
    EXPECT_EQ(m.GetMinosStatus(0), 1);
    EXPECT_EQ(MinuitCommand(m, "HESSE", {}), 0);  // the fit state is usable
  }
  {
    // A profile always runs; this one needs more than one per side.
    SCOPED_TRACE("call budget");
    TMinuit m(2);
    EXPECT_EQ(MigradThenMinos(m, {LogParabola, 1., 2, {1.5, 1.5}}, {3.}), 4);
    for (int k = 0; k < 2; ++k) {
      double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
      m.mnerrs(k, eplus, eminus, eparab, gcc);
      EXPECT_EQ(m.GetMinosStatus(k), 3) << k;
      EXPECT_EQ(eplus, 0.) << k;
      EXPECT_EQ(eminus, 0.) << k;
      // The minimum is where MIGRAD left it.
      double value = 0., error = 0.;
      m.GetParameter(k, value, error);
      EXPECT_NEAR(value, 2., 1e-2) << k;
    }
  }
}

TEST(TMinuitMinos, LowerMinimumOnTheWayBecomesTheMinimum) {
  TMinuit m(2);
  int migrad = -1;
  EXPECT_EQ(MigradThenMinos(m, {TiltedWell, 1., 2, {1.2, 1.2}}, {}, &migrad),
            0);
  EXPECT_EQ(migrad, 0);
  double fmin = 0., edm = 0., up = 0.;
  int npari = 0, nparx = 0, istat = 0;
  m.mnstat(fmin, edm, up, npari, nparx, istat);
  EXPECT_LT(fmin, -0.3);
  double value = 0., error = 0.;
  m.GetParameter(0, value, error);
  EXPECT_LT(value, -1.);
  // The intervals are those of the new minimum, found on both sides.
  for (int k = 0; k < 2; ++k) {
    double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
    m.mnerrs(k, eplus, eminus, eparab, gcc);
    EXPECT_EQ(m.GetMinosStatus(k), 0) << k;
    EXPECT_GT(eplus, 0.) << k;
    EXPECT_LT(eminus, 0.) << k;
  }
}

// A lower value met on the way that MIGRAD cannot turn into a minimum (a
// slope without a bottom) or that is not finite must not become the
// minimum: the minimum stays where it was; from the slope, MINOS reports
// no interval below.
TEST(TMinuitMinos, LowerValuesWithoutAMinimumLeaveTheMinimum) {
  for (const TMinuit::FCN fcn : {PlateauThenSlope, ParabolaWithMinusInfinity}) {
    const bool slope = fcn == PlateauThenSlope;
    SCOPED_TRACE(slope ? "slope" : "-infinity");
    TMinuit m(1);
    int migrad = -1;
    const int flag = MigradThenMinos(m, {fcn, 1., 1, {1.3, 0.}}, {}, &migrad);
    EXPECT_EQ(migrad, 0);
    double fmin = 0., edm = 0., up = 0.;
    int npari = 0, nparx = 0, istat = 0;
    m.mnstat(fmin, edm, up, npari, nparx, istat);
    EXPECT_NEAR(fmin, 0., 1e-6);
    double value = 0., error = 0.;
    m.GetParameter(0, value, error);
    EXPECT_NEAR(value, 1., 1e-3);
    double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
    m.mnerrs(0, eplus, eminus, eparab, gcc);
    if (slope) {
      EXPECT_EQ(flag, 4);
      EXPECT_NE(m.GetMinosStatus(0), 0);
      EXPECT_EQ(eminus, 0.);
    } else {
      EXPECT_NEAR(eplus, 0.5, 1e-3);  // the parabola's side
    }
    EXPECT_EQ(MinuitCommand(m, "HESSE", {}), 0);  // the fit state is usable
  }
}

TEST(TMinuitMinos, WithoutAMinimumMigradRunsFirst) {
  TMinuit m(1);
  MinuitCommand(m, "SET PRI", {-1.});
  int ierflg = 0;
  m.mnparm(0, "x", 3., 0.1, 0., 0., ierflg);
  m.SetFCN(Parabola);
  EXPECT_EQ(MinuitCommand(m, "MINOS", {}), 0);
  double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
  m.mnerrs(0, eplus, eminus, eparab, gcc);
  EXPECT_NEAR(eplus, 0.5, 1e-3);
  EXPECT_NEAR(eminus, -0.5, 1e-3);
  double value = 0., error = 0.;
  m.GetParameter(0, value, error);
  EXPECT_NEAR(value, 1., 1e-3);
}

}  // namespace
