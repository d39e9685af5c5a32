// The command interface of TMinuit: command matching, settings, call limit
// and tolerance, constants, parameter numbers, silence, and the failure
// paths. The agreement with an independent minimiser is in
// TMinuitReferenceTest.cc.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TMinuit.h"
#include "TestSupport.h"

namespace {

// --- objectives
// ---------------------------------------------------------------

// ((x - 1) / 0.5)^2: H = 8, V = 2 H^-1 = 1/4, error sqrt(UP / 4).
void Parabola(int&, double*, double& f, double* p, int) {
  const double u = (p[0] - 1.) / 0.5;
  f = u * u;
}

// x^2: started at 0.01 with step 0.01, the seed's EDM is 4e-4.
void Square(int&, double*, double& f, double* p, int) { f = p[0] * p[0]; }

// A narrow curved valley (plus z^2) that MIGRAD needs over 1000 calls for,
// started at (-5, 1).
void NarrowValley(int&, double*, double& f, double* p, int) {
  const double a = p[1] - p[0] * p[0], b = 1. - p[0];
  f = 1e4 * a * a + b * b + p[2] * p[2];
}

void Rosenbrock(int&, double*, double& f, double* p, int) {
  const double a = p[1] - p[0] * p[0], b = 1. - p[0];
  f = 100. * a * a + b * b;
}

// x^T A x with A = [[4, 1], [1, 1]] around (2, -3): V = A^-1.
void Correlated(int&, double*, double& f, double* p, int) {
  const double u = p[0] - 2., v = p[1] + 3.;
  f = 4. * u * u + 2. * u * v + v * v;
}

// x^4 + y^2: flat in x at 0, so HESSE's step in x never settles; y is
// uncorrelated with x and its error is 1 whatever x's step.
void QuarticAndSquare(int&, double*, double& f, double* p, int) {
  const double x2 = p[0] * p[0];
  f = x2 * x2 + p[1] * p[1];
}

// 100 (x + y)^2 + 0.01 (x - y)^2 from (1, -1): the diagonal seed hides the
// flat direction, so the first EDM (3.2e-5) is already below 1e-4, while
// HESSE's (0.08) is far above 1e-3. V = 2 H^-1 has V_xx = V_yy = 25.0025.
void HiddenValley(int&, double*, double& f, double* p, int) {
  const double s = p[0] + p[1], d = p[0] - p[1];
  f = 100. * s * s + 0.01 * d * d;
}

// x - ln x + 3 (y - ln y) + (x - y)^2 / 2, minimum at (1, 1), NaN wherever
// x or y is negative. H = [[2, -1], [-1, 4]]: errors sqrt(8/7), sqrt(4/7).
int gNaNCalls = 0;
void LogBarrier(int&, double*, double& f, double* p, int) {
  f = p[0] - std::log(p[0]) + 3. * (p[1] - std::log(p[1])) +
      0.5 * (p[0] - p[1]) * (p[0] - p[1]);
  if (std::isnan(f)) ++gNaNCalls;
}

// Double well, concave at the start.
void DoubleWell(int&, double*, double& f, double* p, int) {
  const double x = p[0], y = p[1];
  f = x * x * x * x - 2. * x * x + (y - x) * (y - x);
}

void AlwaysNaN(int&, double*, double& f, double*, int) {
  f = std::numeric_limits<double>::quiet_NaN();
}

// Records what the minimiser hands to the objective.
struct CallLog {
  std::vector<int> npar, flag;
  std::vector<double> constant;
};
CallLog gLog;

// (p0 - p1)^2 + (p2 + p1)^2 with p1 declared constant.
void WithConstant(int& npar, double*, double& f, double* p, int flag) {
  gLog.npar.push_back(npar);
  gLog.flag.push_back(flag);
  gLog.constant.push_back(p[1]);
  f = (p[0] - p[1]) * (p[0] - p[1]) + (p[2] + p[1]) * (p[2] + p[1]);
}

// --- helpers ----------------------------------------------------------------

using testsupport::MinuitCommand;
using testsupport::MinuitError;
using testsupport::MinuitValue;
using testsupport::SetUpMinuit;
using testsupport::SilenceMinuit;

// --- tests ------------------------------------------------------------------

TEST(TMinuit, CommandsMatchOnTheirFirstThreeLetters) {
  struct Case {
    const char* command;
    int ierflg;
  };
  const Case cases[] = {
      {"MIGRAD", 0},   {"migrad", 0},  {"MIGxyz", 0},  {"MINIMIZE", 0},
      {"minimize", 0}, {"MIN", 0},     {"HESSE", 0},   {"hes", 0},
      {"SIMPLEX", 0},  {"MINOS", 0},   {"minos", 0},   {"FOO", 3},
      {"", 3},         {"SET PRI", 0}, {"set err", 0}, {"SET NOW", 0},
      {"SET XYZ", 0},  {"SET", 0},     {"MI", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TMinuit m(1);
    SetUpMinuit(m, Parabola, {{"x", 3., 0.1}});
    EXPECT_EQ(MinuitCommand(m, c.command, {1000., 1.}), c.ierflg);
  }
  TMinuit m(1);
  int ierflg = -1;
  m.mnexcm(nullptr, nullptr, 0, ierflg);
  EXPECT_EQ(ierflg, 3);
}

TEST(TMinuit, SetErrScalesTheParabolicErrors) {
  struct Case {
    double up;
    double error;
  };
  // SET ERR v <= 0 resets UP to 1.
  const Case cases[] = {
      {1., 0.5}, {4., 1.}, {0.25, 0.25}, {0., 0.5}, {-2., 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.up);
    TMinuit m(1);
    SetUpMinuit(m, Parabola, {{"x", 3., 0.1}}, c.up);
    ASSERT_EQ(MinuitCommand(m, "MIGRAD", {500., 1.}), 0);
    EXPECT_NEAR(MinuitValue(m, 0), 1., 1e-3);
    EXPECT_NEAR(MinuitError(m, 0), c.error, 1e-4 * c.error);
  }
}

TEST(TMinuit, DefaultCallLimitDependsOnTheVariableParameters) {
  struct Case {
    std::vector<double> args;
    bool zVariable;
    int limit;
  };
  // 200 + 100 npar + 5 npar^2 when the first argument is absent or <= 0
  // (as an integer); the constant z does not count.
  const Case cases[] = {
      {{}, false, 420},    {{0.}, false, 420}, {{-7., 1.}, false, 420},
      {{0.5}, false, 420}, {{}, true, 545},    {{60.}, true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TMinuit m(3);
    SetUpMinuit(
        m, NarrowValley,
        {{"x", -5., 0.1}, {"y", 1., 0.1}, {"z", 1., c.zVariable ? 0.1 : 0.}});
    EXPECT_EQ(MinuitCommand(m, "MIGRAD", c.args), 4);
    EXPECT_EQ(m.GetStatus(), TMinuit::kCallLimit);
    const int npar = c.zVariable ? 3 : 2;
    // Checked before each iteration: the last one may overshoot by a line
    // search and a gradient.
    EXPECT_GE(m.GetNumberOfCalls(), c.limit);
    EXPECT_LE(m.GetNumberOfCalls(), c.limit + 12 + 6 * npar);
  }
}

TEST(TMinuit, ToleranceIsUsedAsGivenAndDefaultsToATenthOfUp) {
  // The seed of x^2 from 0.01 has EDM 4e-4: MIGRAD stops there when
  // 1e-4 * tolerance exceeds it, and moves on to 0 otherwise.
  struct Case {
    double up;
    std::vector<double> args;
    bool stays;
  };
  const Case cases[] = {
      {1., {500., 10.}, true},   {1., {500., 1.}, false},
      {100., {500., 1.}, false},  // not multiplied by UP
      {100., {500.}, true},       // default 0.1 UP = 10
      {100., {500., -1.}, true}, {1., {500.}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.up);
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : 0.);
    TMinuit m(1);
    SetUpMinuit(m, Square, {{"x", 0.01, 0.01}}, c.up);
    EXPECT_EQ(MinuitCommand(m, "MIGRAD", c.args), 0);
    if (c.stays) {
      EXPECT_EQ(MinuitValue(m, 0), 0.01);
    } else {
      EXPECT_LT(std::fabs(MinuitValue(m, 0)), 1e-6);
    }
  }
}

TEST(TMinuit, ConstantsAreHandedToTheObjectiveButNeverVaried) {
  gLog = CallLog();
  TMinuit m(3);
  SetUpMinuit(m, WithConstant,
              {{"a", 0., 0.1}, {"c", 1.5, 0.}, {"b", 0., 0.1}});
  ASSERT_EQ(MinuitCommand(m, "MINIMIZE", {10000., 1.}), 0);
  ASSERT_FALSE(gLog.npar.empty());
  EXPECT_EQ(static_cast<int>(gLog.npar.size()), m.GetNumberOfCalls());
  for (std::size_t k = 0; k < gLog.npar.size(); ++k) {
    ASSERT_EQ(gLog.npar[k], 2);
    ASSERT_EQ(gLog.flag[k], 4);
    ASSERT_EQ(gLog.constant[k], 1.5);
  }
  double v = 0., e = 0.;
  EXPECT_EQ(m.GetParameter(0, v, e), 1);
  EXPECT_NEAR(v, 1.5, 1e-4);
  EXPECT_NEAR(e, 1., 1e-4);  // H = 2, V = 1
  EXPECT_EQ(m.GetParameter(1, v, e), 0);
  EXPECT_EQ(v, 1.5);
  EXPECT_EQ(e, 0.);
  EXPECT_EQ(m.GetParameter(2, v, e), 2);
  EXPECT_NEAR(v, -1.5, 1e-4);
  EXPECT_EQ(m.GetParameter(3, v, e), -1);
  EXPECT_EQ(m.GetParameter(-1, v, e), -1);
  EXPECT_EQ(m.GetParameter(99, v, e), -1);
}

TEST(TMinuit, ParametersBeforeAnyFitAndAfterRedefinition) {
  TMinuit m(2);
  SilenceMinuit(m);
  int ierflg = -1;
  m.mnparm(0, "x", 3., 0.2, 0., 0., ierflg);
  EXPECT_EQ(ierflg, 0);
  m.mnparm(1, "k", 7., -1., 0., 0., ierflg);  // a negative step: constant
  EXPECT_EQ(MinuitValue(m, 0), 3.);
  EXPECT_EQ(MinuitError(m, 0), 0.2);
  double v = 0., e = 0.;
  EXPECT_EQ(m.GetParameter(1, v, e), 0);
  EXPECT_EQ(e, 0.);
  m.SetFCN(Parabola);
  ASSERT_EQ(MinuitCommand(m, "MIGRAD", {}), 0);
  EXPECT_NEAR(MinuitError(m, 0), 0.5, 1e-4);
  // Declaring a parameter again clears the fit: its step is its error.
  m.mnparm(0, "x", -2., 0.3, 0., 0., ierflg);
  EXPECT_EQ(MinuitValue(m, 0), -2.);
  EXPECT_EQ(MinuitError(m, 0), 0.3);
  ASSERT_EQ(MinuitCommand(m, "MIGRAD", {}), 0);
  EXPECT_NEAR(MinuitValue(m, 0), 1., 1e-3);
}

TEST(TMinuit, MnparmRefusesLimitsAndNumbersBeyondTheRoom) {
  TMinuit m(3);  // room for max(3, 25) parameters
  struct Case {
    int k;
    double lo, hi;
    int ierflg;
  };
  const Case cases[] = {{0, 0., 0., 0},  {24, 0., 0., 0}, {25, 0., 0., 1},
                        {-1, 0., 0., 1}, {1, -1., 1., 1}, {1, 0., 5., 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    int ierflg = -1;
    m.mnparm(c.k, "p", 1., 0.1, c.lo, c.hi, ierflg);
    EXPECT_EQ(ierflg, c.ierflg);
  }
  double v = 0., e = 0.;
  EXPECT_EQ(m.GetParameter(1, v, e), -1);  // refused: still undefined
  EXPECT_EQ(m.GetParameter(24, v, e), 2);
}

TEST(TMinuit, SilentFitsPrintNothing) {
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  {
    TMinuit m(2);
    SilenceMinuit(m);
    int ierflg = -1;
    m.mnparm(0, "x", -1.2, 0.1, 0., 0., ierflg);
    m.mnparm(1, "y", 1., 0.1, 0., 0., ierflg);
    m.mnparm(2, "z", 1., 0.1, 1., 2., ierflg);  // refused
    m.SetFCN(Rosenbrock);
    MinuitCommand(m, "MINIMIZE", {10000., 1.});
    MinuitCommand(m, "MIGRAD", {30., 1.});  // call limit
    MinuitCommand(m, "HESSE", {});
    MinuitCommand(m, "SIMPLEX", {});
    MinuitCommand(m, "FOO", {});
    m.SetFCN(AlwaysNaN);
    MinuitCommand(m, "MINIMIZE", {10000., 1.});
  }
  EXPECT_EQ(testsupport::CapturedStdout(), "");
  EXPECT_EQ(testsupport::CapturedStderr(), "");
}

TEST(TMinuit, MinimizeStopsAtOnceWhenMigradRunsOutOfCalls) {
  int calls[2];
  const char* commands[2] = {"MIGRAD", "MINIMIZE"};
  for (int k = 0; k < 2; ++k) {
    TMinuit m(2);
    SetUpMinuit(m, Rosenbrock, {{"x", -1.2, 0.1}, {"y", 1., 0.1}});
    EXPECT_EQ(MinuitCommand(m, commands[k], {40., 1.}), 4);
    EXPECT_EQ(m.GetStatus(), TMinuit::kCallLimit);
    calls[k] = m.GetNumberOfCalls();
  }
  EXPECT_EQ(calls[0], calls[1]);  // no SIMPLEX after a call limit
}

TEST(TMinuit, HesseAloneGivesTheCovarianceOfAQuadratic) {
  TMinuit m(2);
  SetUpMinuit(m, Correlated, {{"u", 2., 0.5}, {"v", -3., 0.5}});
  EXPECT_EQ(MinuitCommand(m, "HESSE", {}), 0);
  // V = A^-1 = [[1, -1], [-1, 4]] / 3.
  EXPECT_NEAR(MinuitError(m, 0), std::sqrt(1. / 3.), 1e-6);
  EXPECT_NEAR(MinuitError(m, 1), std::sqrt(4. / 3.), 1e-6);
  EXPECT_EQ(MinuitValue(m, 0), 2.);
  EXPECT_EQ(MinuitValue(m, 1), -3.);
}

TEST(TMinuit, HesseOffDiagonalTermsUseTheDiagonalSteps) {
  // When x's step is still changing after HESSE's last cycle, the mixed
  // term must be formed with the step of the last evaluated pair, not with
  // the next one proposed: else a spurious x-y correlation appears.
  TMinuit m(2);
  SetUpMinuit(m, QuarticAndSquare, {{"x", 0., 1.}, {"y", 0., 1.}});
  EXPECT_EQ(MinuitCommand(m, "HESSE", {}), 0);
  EXPECT_NEAR(MinuitError(m, 1), 1., 1e-6);
  EXPECT_TRUE(std::isfinite(MinuitError(m, 0)));
  EXPECT_GT(MinuitError(m, 0), 1.);
}

TEST(TMinuit, StrategyOneChecksAConvergedMatrixWithHesse) {
  struct Case {
    double strategy;
    bool moves;
  };
  // Strategy 0 accepts the seed's EDM; strategies 1 and 2 run HESSE, whose
  // EDM sends MIGRAD on to the true minimum and gives the true errors.
  const Case cases[] = {{0., false}, {1., true}, {2., true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    TMinuit m(2);
    SilenceMinuit(m);
    MinuitCommand(m, "SET STR", {c.strategy});
    int ierflg = -1;
    m.mnparm(0, "x", 1., 0.1, 0., 0., ierflg);
    m.mnparm(1, "y", -1., 0.1, 0., 0., ierflg);
    m.SetFCN(HiddenValley);
    EXPECT_EQ(MinuitCommand(m, "MIGRAD", {500., 1.}), 0);
    if (c.moves) {
      EXPECT_NEAR(MinuitValue(m, 0), 0., 1e-6);
      EXPECT_NEAR(MinuitValue(m, 1), 0., 1e-6);
      EXPECT_NEAR(MinuitError(m, 0), std::sqrt(25.0025), 1e-4);
    } else {
      EXPECT_EQ(MinuitValue(m, 0), 1.);
      EXPECT_EQ(MinuitValue(m, 1), -1.);
    }
  }
}

TEST(TMinuit, UndefinedTrialPointsMakeMigradBackOff) {
  // From these starts the first Newton steps land where the objective is
  // NaN; the line search must retreat, and MIGRAD still converge.
  for (double x0 : {5., 20.}) {
    SCOPED_TRACE(x0);
    gNaNCalls = 0;
    TMinuit m(2);
    SetUpMinuit(m, LogBarrier, {{"x", x0, 0.1}, {"y", 2. * x0, 0.1}});
    EXPECT_EQ(MinuitCommand(m, "MIGRAD", {500., 1.}), 0);
    EXPECT_GT(gNaNCalls, 0);
    EXPECT_NEAR(MinuitValue(m, 0), 1., 1e-3);
    EXPECT_NEAR(MinuitValue(m, 1), 1., 1e-3);
    EXPECT_NEAR(MinuitError(m, 0), std::sqrt(8. / 7.),
                0.01 * std::sqrt(8. / 7.));
    EXPECT_NEAR(MinuitError(m, 1), std::sqrt(4. / 7.),
                0.01 * std::sqrt(4. / 7.));
  }
}

TEST(TMinuit, SimplexAloneApproachesTheMinimum) {
  TMinuit m(2);
  SetUpMinuit(m, Correlated, {{"u", 10., 1.}, {"v", 10., 1.}});
  EXPECT_EQ(MinuitCommand(m, "SIMPLEX", {1000., 0.001}), 0);
  EXPECT_LT(m.GetFmin(), 0.01);
  EXPECT_NEAR(MinuitValue(m, 0), 2., 0.2);
  EXPECT_NEAR(MinuitValue(m, 1), -3., 0.4);
  // Without a matrix the errors stay the error estimates.
  EXPECT_EQ(MinuitError(m, 0), 1.);
}

TEST(TMinuit, ConcaveStartReachesAMinimum) {
  TMinuit m(2);
  SetUpMinuit(m, DoubleWell, {{"x", 0.05, 0.1}, {"y", 0., 0.1}});
  EXPECT_EQ(MinuitCommand(m, "MIGRAD", {500., 1.}), 0);
  EXPECT_NEAR(m.GetFmin(), -1., 1e-4);
  EXPECT_NEAR(std::fabs(MinuitValue(m, 0)), 1., 1e-2);
  EXPECT_NEAR(MinuitValue(m, 1), MinuitValue(m, 0), 1e-2);
  EXPECT_TRUE(std::isfinite(MinuitError(m, 0)));
}

TEST(TMinuit, FailuresEndAbnormally) {
  {
    // An objective without any defined value.
    TMinuit m(1);
    SetUpMinuit(m, AlwaysNaN, {{"x", 1., 0.1}});
    EXPECT_EQ(MinuitCommand(m, "MIGRAD", {500., 1.}), 4);
    EXPECT_EQ(MinuitCommand(m, "MINIMIZE", {500., 1.}), 4);
    EXPECT_EQ(MinuitValue(m, 0), 1.);
    EXPECT_LE(m.GetNumberOfCalls(), 500 + 12 + 6);
  }
  {
    // No objective at all.
    TMinuit m(1);
    int ierflg = -1;
    m.mnparm(0, "x", 1., 0.1, 0., 0., ierflg);
    EXPECT_EQ(MinuitCommand(m, "MIGRAD", {}), 4);
    EXPECT_EQ(m.GetNumberOfCalls(), 0);
  }
}

TEST(TMinuit, OnlyConstantsNeedOneCall) {
  TMinuit m(1);
  SetUpMinuit(m, Parabola, {{"x", 2., 0.}});
  EXPECT_EQ(MinuitCommand(m, "MINIMIZE", {10000., 1.}), 0);
  EXPECT_EQ(m.GetNumberOfCalls(), 1);
  EXPECT_DOUBLE_EQ(m.GetFmin(), 4.);
  EXPECT_EQ(MinuitValue(m, 0), 2.);
}

}  // namespace

TEST(TMinuit, MnematAndMnstatReportTheCovarianceOfTheVariables) {
  // Correlated with a constant declared between its two variables: the
  // matrix leaves the constant out. V = A^-1 = [[1, -1], [-1, 4]] / 3, and
  // with UP = 2 every element doubles.
  TMinuit m(3);
  SilenceMinuit(m, 2.);
  int ierflg = -1;
  m.mnparm(0, "u", 0., 0.5, 0., 0., ierflg);
  m.mnparm(1, "k", 7., 0., 0., 0., ierflg);
  m.mnparm(2, "v", 0., 0.5, 0., 0., ierflg);
  m.SetFCN([](int&, double*, double& f, double* p, int) {
    const double u = p[0] - 2., v = p[2] + 3.;
    f = 4. * u * u + 2. * u * v + v * v;
  });
  double emat[4] = {-1., -1., -1., -1.};
  m.mnemat(emat, 2);  // no matrix yet: nothing written
  for (double e : emat) EXPECT_EQ(e, -1.);
  double fmin = -1., edm = -1., up = -1.;
  int npari = -1, nparx = -1, istat = -1;
  m.mnstat(fmin, edm, up, npari, nparx, istat);
  EXPECT_EQ(istat, 0);

  ASSERT_EQ(MinuitCommand(m, "MIGRAD", {}), 0);
  m.mnemat(emat, 2);
  const double expected[4] = {2. / 3., -2. / 3., -2. / 3., 8. / 3.};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(emat[k], expected[k], 1e-4) << k;
  EXPECT_NEAR(std::sqrt(emat[0]), MinuitError(m, 0), 1e-12);
  EXPECT_NEAR(std::sqrt(emat[3]), MinuitError(m, 2), 1e-12);
  double lead = -1.;
  m.mnemat(&lead, 1);  // a smaller array gets the leading block
  EXPECT_EQ(lead, emat[0]);

  m.mnstat(fmin, edm, up, npari, nparx, istat);
  EXPECT_NEAR(fmin, 0., 1e-8);
  EXPECT_LT(edm, 1e-4);
  EXPECT_EQ(up, 2.);
  EXPECT_EQ(npari, 2);
  EXPECT_EQ(nparx, 3);
  EXPECT_EQ(istat, 3);
}
