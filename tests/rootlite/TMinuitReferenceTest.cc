// TMinuit against an independent implementation: every problem of
// tests/data/minuit_reference.txt (written with iminuit by
// scripts/reference/minuit_reference.py) is fitted the way the tools fit,
// and the outcome compared with iminuit's.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "MinuitProblems.h"
#include "TMinuit.h"

namespace {

using minuitproblems::Problem;

const std::vector<Problem>& Problems() {
  static const std::vector<Problem> problems = minuitproblems::ReadProblems(
      std::string(MORVEX_TEST_DATA_DIR) + "minuit_reference.txt");
  return problems;
}

const Problem& Find(const std::string& name) {
  for (const Problem& p : Problems()) {
    if (p.name == name) return p;
  }
  static const Problem none;
  ADD_FAILURE() << "no reference problem " << name;
  return none;
}

TEST(TMinuitReference, FixtureHoldsEveryProblem) {
  for (const char* name :
       {"polynomial", "attenuation", "spectrum", "spectrum_far", "poisson",
        "efficiency", "rosenbrock", "scaled_quadratic", "call_limit",
        "fallback"}) {
    const Problem& p = Find(name);
    EXPECT_EQ(p.start.size(), p.refValue.size()) << name;
    EXPECT_NE(minuitproblems::ObjectiveOf(p.name), nullptr) << name;
  }
}

// Both minimisers stop at EDM < 1e-4, i.e. within about 0.015 sigma of the
// true minimum each, so their minima agree to 0.05 sigma; the errors are
// HESSE's second differences, which agree to well under 2 %.
TEST(TMinuitReference, ConvergedProblemsAgreeWithIminuit) {
  for (const Problem& p : Problems()) {
    if (p.refStatus != 0) continue;
    SCOPED_TRACE(p.name);
    const minuitproblems::FitResult r = minuitproblems::Fit(p);
    EXPECT_EQ(r.ierflg, 0);
    EXPECT_EQ(r.status, TMinuit::kConverged);
    EXPECT_NEAR(r.fmin, p.refFval, 1e-3 * p.up);
    for (std::size_t i = 0; i < p.start.size(); ++i) {
      SCOPED_TRACE(i);
      if (p.step[i] <= 0.) {
        // A constant keeps its value and has no error.
        EXPECT_EQ(r.value[i], p.start[i]);
        EXPECT_EQ(r.error[i], 0.);
        continue;
      }
      EXPECT_NEAR(r.value[i], p.refValue[i], 0.05 * p.refError[i]);
      EXPECT_NEAR(r.error[i] / p.refError[i], 1., 0.02);
    }
  }
}

TEST(TMinuitReference, LinearLeastSquaresMatchesTheExactSolution) {
  const Problem& p = Find("polynomial");
  ASSERT_EQ(p.exactValue.size(), 3u);
  const minuitproblems::FitResult r = minuitproblems::Fit(p);
  ASSERT_EQ(r.ierflg, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.value[i], p.exactValue[i], 1e-3 * p.exactError[i]);
    // A quadratic objective: HESSE's differences are exact up to rounding.
    EXPECT_NEAR(r.error[i] / p.exactError[i], 1., 1e-4);
  }
}

// The chi-square of the mean efficiency is flat and lopsided in p2 (error
// about 130, rising steeply some 50 below the minimum). HESSE's steps must
// stay small against that scale: steps of about 20 measure a curvature 40 %
// above the minimum's and, through the central differences, a slope 1e-3
// where the true one is below 1e-5, whose EDM makes MIGRAD, and after
// SIMPLEX MIGRAD again, end abnormally at the minimum.
TEST(TMinuitReference, FlatLopsidedParameterConvergesWithItsLocalError) {
  const Problem& p = Find("efficiency");
  ASSERT_EQ(p.refValue.size(), 3u);
  ASSERT_EQ(p.command, "MINIMIZE");
  const minuitproblems::FitResult r = minuitproblems::Fit(p);
  EXPECT_EQ(r.ierflg, 0);
  EXPECT_EQ(r.status, TMinuit::kConverged);
  EXPECT_LE(r.fmin, p.refFval + 1e-4);
  EXPECT_NEAR(r.value[2], p.refValue[2], 0.05 * p.refError[2]);
  EXPECT_NEAR(r.error[2] / p.refError[2], 1., 0.02);
}

TEST(TMinuitReference, CallLimitEndsMigradAbnormallyAtTheBestPoint) {
  const Problem& p = Find("call_limit");
  EXPECT_EQ(p.refStatus, 4);
  const minuitproblems::FitResult r = minuitproblems::Fit(p);
  EXPECT_EQ(r.ierflg, 4);
  EXPECT_EQ(r.status, TMinuit::kCallLimit);
  // Checked at the top of each iteration: one iteration may overshoot.
  EXPECT_GE(r.calls, p.maxCalls);
  EXPECT_LE(r.calls, p.maxCalls + 12 + 6 * 2);  // line search + gradient
  // The result is the best point reached, below the start value 24.2.
  EXPECT_LT(r.fmin, 24.2);
  int n = 0;
  double f = 0.;
  double x[2] = {r.value[0], r.value[1]};
  minuitproblems::Rosenbrock(n, nullptr, f, x, 4);
  EXPECT_DOUBLE_EQ(f, r.fmin);
}

TEST(TMinuitReference, MinimizeFallsBackOnSimplexWhenMigradFails) {
  const Problem& p = Find("fallback");
  // MIGRAD alone fails: the first derivative steps leave the region where
  // the objective is defined.
  Problem migradOnly = p;
  migradOnly.command = "MIGRAD";
  const minuitproblems::FitResult alone = minuitproblems::Fit(migradOnly);
  EXPECT_EQ(alone.ierflg, 4);
  EXPECT_EQ(alone.status, TMinuit::kNoImprovement);
  EXPECT_EQ(alone.value[0], p.start[0]);

  // MINIMIZE: SIMPLEX moves away from the edge, the second MIGRAD converges.
  const minuitproblems::FitResult r = minuitproblems::Fit(p);
  EXPECT_EQ(r.ierflg, p.refStatus);
  EXPECT_EQ(r.status, TMinuit::kConverged);
  EXPECT_GT(r.calls, alone.calls);
  for (std::size_t i = 0; i < p.start.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.value[i], p.refValue[i], 0.05 * p.refError[i]);
    EXPECT_NEAR(r.error[i] / p.refError[i], 1., 0.02);
  }
}

// MINOS against iminuit's (run with a tight tolerance) on the problems
// that carry it: the errors are distances from each minimiser's own
// minimum, which lie within about 0.015 errors of each other (EDM < 1e-4
// each); the crossings themselves are found to 1e-3 UP in the rise. The
// largest difference measured is 0.2 % of the error (the six-parameter
// spectrum); 0.5 % leaves room for both. The problems include asymmetric
// intervals (Rosenbrock's valley: +3.0 / -1.03 in y; the Poisson
// likelihood) and a constant (attenuation, d), which has none.
TEST(TMinuitReference, MinosAgreesWithIminuit) {
  int checked = 0;
  for (const Problem& p : Problems()) {
    if (p.refMinosUpper.empty()) continue;
    SCOPED_TRACE(p.name);
    ++checked;
    const minuitproblems::FitResult r = minuitproblems::Fit(p, true);
    ASSERT_EQ(r.ierflg, 0);
    EXPECT_EQ(r.minosFlag, 0);
    for (std::size_t i = 0; i < p.start.size(); ++i) {
      SCOPED_TRACE(i);
      if (p.step[i] <= 0.) {
        EXPECT_EQ(r.minosUpper[i], 0.);
        EXPECT_EQ(r.minosLower[i], 0.);
        EXPECT_EQ(r.minosStatus[i], -1);
        continue;
      }
      EXPECT_EQ(r.minosStatus[i], 0);
      EXPECT_NEAR(r.minosUpper[i], p.refMinosUpper[i],
                  5e-3 * p.refMinosUpper[i]);
      EXPECT_NEAR(r.minosLower[i], p.refMinosLower[i],
                  -5e-3 * p.refMinosLower[i]);
    }
  }
  EXPECT_EQ(checked, 6);
}

}  // namespace
