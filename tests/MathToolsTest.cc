#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "MathTools.h"
#include "TestSupport.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Points at which the recording integrands were evaluated, in order, and the
// record they were handed.
std::vector<double> gCalls;
const Parameters* gSeenPar = nullptr;

double Cubic(double x, Parameters& p) {
  gCalls.push_back(x);
  gSeenPar = &p;
  return p._Par[0] * x * x * x;
}
double Inverse(double x, Parameters&) {
  gCalls.push_back(x);
  return 1 / x;
}
double Square(double x, Parameters&) { return x * x; }
double LineMinusTwo(double x, Parameters&) { return x - 2; }
double CosMinusX(double x, Parameters&) { return std::cos(x) - x; }
double NoRoot(double x, Parameters&) { return x * x + 1; }
// A jump across 0: with tol = 0 the relative term shrinks with |b| near the
// root at 0, so the bracket never becomes narrow enough.
double Jump(double x, Parameters&) { return x < 0 ? -1 : 1; }

// --- Integrate, LogIntegrate -------------------------------------------------

TEST(Integrate, SimpsonIsExactOnCubicsAndEvaluatesEndsFirst) {
  Parameters par;
  par._Par[0] = 1;
  gCalls.clear();
  EXPECT_EQ(Integrate(Cubic, 0, 2, par, 1), 4);
  EXPECT_EQ(gCalls, (std::vector<double>{0, 2, 1}));
  EXPECT_EQ(gSeenPar, &par);  // handed by reference, not copied

  par._Par[0] = 3;
  gCalls.clear();
  EXPECT_DOUBLE_EQ(Integrate(Cubic, -1, 3, par, 2), 3 * (81 - 1) / 4.);
  EXPECT_EQ(gCalls, (std::vector<double>{-1, 3, 0, 1, 2}));  // 2n + 1 points
}

// The rule LogIntegrate uses, evaluated by the caller, gives its value bit
// for bit, at the very points at which it calls the integrand.
TEST(LogIntegrate, RuleForCallersGivesTheSameValueBitForBit) {
  Parameters par;
  par._Par[0] = 0.37;
  struct Case {
    double a, b;
    int n;
  } cases[] = {{0.05, 1000., 20}, {1., std::exp(1.), 1}, {3e-4, 7.5, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    gCalls.clear();
    const double value = LogIntegrate(Cubic, c.a, c.b, par, c.n);
    const std::vector<double> calledAt = gCalls;
    std::vector<double> x, coeff;
    double h = 0;
    LogSimpsonRule(c.a, c.b, c.n, x, coeff, h);
    ASSERT_EQ(x.size(), 2u * c.n + 1);
    ASSERT_EQ(coeff.size(), x.size());
    // LogIntegrate calls f at a, at b, then at the interior points upwards.
    std::vector<double> ordered = {x.front(), x.back()};
    ordered.insert(ordered.end(), x.begin() + 1, x.end() - 1);
    EXPECT_EQ(calledAt, ordered);
    EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));
    EXPECT_NEAR(x.front(), c.a, 1e-15 * c.a);
    EXPECT_NEAR(x.back(), c.b, 1e-15 * c.b);
    EXPECT_DOUBLE_EQ(h, std::log(c.b / c.a) / (2 * c.n));
    const size_t last = x.size() - 1;
    double sum =
        coeff[0] * (x[0] * Cubic(x[0], par) + x[last] * Cubic(x[last], par));
    for (size_t k = 1; k < last; ++k) {
      EXPECT_EQ(coeff[k], k % 2 == 1 ? 2. : 1.) << k;
      sum += coeff[k] * (x[k] * Cubic(x[k], par));
    }
    EXPECT_EQ(coeff[0], 0.5);
    EXPECT_EQ(coeff[last], 0.5);
    EXPECT_EQ(2 * h * sum / 3, value);
  }
}

TEST(LogIntegrate, PointsEquallySpacedInLogX) {
  Parameters par;
  for (int n : {1, 7}) {
    SCOPED_TRACE(n);
    gCalls.clear();
    // x * (1/x) is constant: exact up to rounding.
    EXPECT_NEAR(LogIntegrate(Inverse, 1, std::exp(1.), par, n), 1, 1e-14);
    ASSERT_EQ(gCalls.size(), 2u * n + 1);
    EXPECT_NEAR(gCalls[0], 1, 1e-15);
    EXPECT_NEAR(gCalls[1], std::exp(1.), 1e-14);
    for (int i = 1; i < 2 * n; ++i)
      EXPECT_NEAR(gCalls[i + 1], std::exp(i * 0.5 / n), 1e-14);
  }
  // A power law over two decades: the Simpson error at n = 100 is about 0.04.
  EXPECT_NEAR(LogIntegrate(Square, 1, 100, par, 100), (1e6 - 1) / 3, 0.1);
}

// --- ZBrent ------------------------------------------------------------------

TEST(ZBrent, FindsRootsAndAcceptsZeroAtAnEnd) {
  Parameters par;
  EXPECT_NEAR(ZBrent(LineMinusTwo, 0, 5, 1e-6, par), 2, 1e-6);
  EXPECT_EQ(ZBrent(LineMinusTwo, 2, 5, 1e-6, par), 2);   // f(x1) = 0
  EXPECT_EQ(ZBrent(LineMinusTwo, -3, 2, 1e-6, par), 2);  // f(x2) = 0
  // With a tiny absolute tolerance the relative term 6e-8 |x| sets the
  // accuracy.
  EXPECT_NEAR(ZBrent(CosMinusX, 0, 1, 1e-12, par), 0.7390851332151607, 1e-7);
  EXPECT_NEAR(ZBrent(CosMinusX, 1, 0, 1e-12, par), 0.7390851332151607, 1e-7);
}

double CubicRoot(double x, Parameters&) {
  gCalls.push_back(x);
  return x * x * x - 2 * x - 5;
}
double ExpMinusTen(double x, Parameters&) {
  gCalls.push_back(x);
  return std::exp(x) - 10;
}

// The points of Brent's method as given, step by step in double precision
// (worked out independently of this code,
// scripts/reference/zbrent_sequence.py): the cubic goes through a secant step,
// inverse quadratic steps and ends with the minimal step tol1 = 6e-8 |b| + tol
// / 2; the exponential also takes bisection steps. Any change of a constant, a
// test or the order of evaluation moves these points.
TEST(ZBrent, EvaluatesTheGivenSequenceOfPoints) {
  struct Case {
    Integrand f;
    double x1, x2, tol;
    std::vector<double> points;
    double root;
  };
  const Case cases[] = {
      {CubicRoot,
       2,
       3,
       1e-10,
       {2, 3, 2.0588235294117645, 2.0956589322913497, 2.094528891117347,
        2.0945514674640098, 2.0945515931870977},
       2.0945514674640098},
      {ExpMinusTen,
       0,
       5,
       1e-9,
       {0, 5, 0.3052644707836904, 2.6526322353918452, 1.8860473462920497,
        2.2297598960119482, 2.3062150918330904, 2.3024513940403644,
        2.302584850471936, 2.302585092994085},
       2.302585092994085},
  };
  Parameters par;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points.size());
    gCalls.clear();
    const double root = ZBrent(c.f, c.x1, c.x2, c.tol, par);
    EXPECT_EQ(gCalls, c.points);
    // The best estimate b, which need not be the last point evaluated.
    EXPECT_EQ(root, c.root);
  }
}

TEST(ZBrentDeathTest, FatalPaths) {
  Parameters par;
  EXPECT_EXIT(ZBrent(NoRoot, -1, 1, 1e-6, par), ::testing::ExitedWithCode(1),
              " -- FATAL - ZBrent ---> Root must be bracketed");
  EXPECT_EXIT(ZBrent(Jump, -1, 3, 0, par), ::testing::ExitedWithCode(1),
              " -- FATAL - ZBrent ---> Maximum number of iterations exceeded");
}

// --- Random, VMin, VMax ------------------------------------------------------

TEST(Random, FormulaAndRange) {
  std::srand(12345);
  const int r = std::rand();
  std::srand(12345);
  EXPECT_EQ(Random(1, 3), 1 + 2. * r / 2147483648.);
  EXPECT_EQ(Random(2.5, 2.5), 2.5);
  for (int k = 0; k < 100000; ++k) {
    const double u = Random(0, 1);
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    const double v = Random(-2, 3);
    ASSERT_GE(v, -2);
    ASSERT_LT(v, 3);
  }
  // The largest value rand can give still stays below the upper end.
  EXPECT_LT(static_cast<double>(RAND_MAX) / 2147483648., 1);
}

TEST(VMinVMax, ElementsEmptyAndNaN) {
  struct Case {
    std::vector<double> v;
    double min, max;
  };
  const Case cases[] = {
      {{3, -1, 2}, -1, 3},    {{}, 1e100, -1e100},     {{kNaN, 2, 5}, 2, 5},
      {{4, kNaN, -7}, -7, 4}, {{kNaN}, 1e100, -1e100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.size());
    EXPECT_EQ(VMin(c.v), c.min);
    EXPECT_EQ(VMax(c.v), c.max);
  }
}

// --- Interpol ----------------------------------------------------------------

TEST(Interpol, OneDimensionValueAndSign) {
  const int n[] = {3};
  const double r[] = {0, 2};
  const double x[] = {1.5};
  double sign = 0;
  EXPECT_DOUBLE_EQ(Interpol(1, n, r, x, {0, 10, 20}, sign), 15);
  EXPECT_EQ(sign, 1);
  EXPECT_DOUBLE_EQ(Interpol(1, n, r, x, {0, -10, -20}, sign), 15);
  EXPECT_EQ(sign, -1);
}

TEST(Interpol, TwoAndThreeDimensions) {
  const int n2[] = {2, 2};
  const double r2[] = {0, 1, 0, 1};
  const double x2[] = {0.5, 0.5};
  double sign = 0;
  EXPECT_DOUBLE_EQ(Interpol(2, n2, r2, x2, {0, 1, 2, 3}, sign), 1.5);

  // Table element k at grid point (i0, i1, i2) with k = i0 + 2 i1 + 6 i2.
  const int n3[] = {2, 3, 2};
  const double r3[] = {0, 1, 0, 2, 0, 1};
  std::vector<double> t3(12);
  for (int k = 0; k < 12; ++k) t3[k] = k;
  const double corner[] = {1, 2, 1};  // the last grid point
  EXPECT_DOUBLE_EQ(Interpol(3, n3, r3, corner, t3, sign), 11);
  const double node[] = {1, 1, 0};
  EXPECT_DOUBLE_EQ(Interpol(3, n3, r3, node, t3, sign), 3);

  // Trilinear interpolation reproduces a linear function anywhere.
  const int n[] = {4, 3, 5};
  const double r[] = {-1, 2, 0, 4, 10, 12};
  auto f = [](double a, double b, double c) {
    return 1 + 2 * a - 3 * b + 0.5 * c;
  };
  std::vector<double> t;
  for (int k = 0; k < 5; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 4; ++i) t.push_back(f(-1 + i, 2. * j, 10 + 0.5 * k));
  const double points[][3] = {{0.3, 1.7, 10.2}, {1.9, 3.9, 11.9}, {-1, 0, 10}};
  for (const auto& p : points) {
    SCOPED_TRACE(p[0]);
    const double v = Interpol(3, n, r, p, t, sign);
    EXPECT_NEAR(sign * v, f(p[0], p[1], p[2]), 1e-12);
  }
}

TEST(Interpol, ClampsOutsideTheGridBox) {
  const int n[] = {3};
  const double r[] = {0, 2};
  const std::vector<double> t = {0, 10, 20};
  struct Case {
    double x, value;
  };
  const Case cases[] = {{-1, 0}, {0, 0},      {2, 20},
                        {5, 20}, {1e300, 20}, {-1e300, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    double sign = 0;
    EXPECT_DOUBLE_EQ(Interpol(1, n, r, &c.x, t, sign), c.value);
    EXPECT_EQ(sign, 1);
  }
  double sign = 0;
  EXPECT_TRUE(std::isnan(Interpol(1, n, r, &kNaN, t, sign)));
  EXPECT_EQ(sign, 1);

  // Each coordinate is clamped on its own.
  const int n2[] = {2, 2};
  const double r2[] = {0, 1, 0, 1};
  const double x2[] = {-3, 0.5};
  EXPECT_DOUBLE_EQ(Interpol(2, n2, r2, x2, {0, 1, 2, 3}, sign), 1);
  const double nan2[] = {0.5, kNaN};
  EXPECT_TRUE(std::isnan(Interpol(2, n2, r2, nan2, {0, 1, 2, 3}, sign)));
}

TEST(Interpol, UnsupportedDimensionOrTableWarnsAndGivesZero) {
  const int n[] = {2, 2, 2, 2};
  const double r[] = {0, 1, 0, 1, 0, 1, 0, 1};
  const double x[] = {0.5, 0.5, 0.5, 0.5};
  const std::vector<double> t(16, 1.);
  double sign = -1;
  testsupport::CaptureStderr();
  EXPECT_EQ(Interpol(4, n, r, x, t, sign), 0);
  EXPECT_EQ(testsupport::CapturedStderr(),
            " -- WARNING - Interpol ---> nDim 4 not implemented...\n");
  EXPECT_EQ(sign, 1);

  sign = -1;
  testsupport::CaptureStderr();
  EXPECT_EQ(Interpol(2, n, r, x, {-1, -1, -1}, sign),
            0);  // 3 values for 4 points
  EXPECT_EQ(
      testsupport::CapturedStderr(),
      " -- WARNING - Interpol ---> table of 3 values does not fit the grid\n");
  EXPECT_EQ(sign, 1);
}

// --- IntegrateMC, LogIntegrateMC ---------------------------------------------

// Number of rand values drawn since srand(seed), found by replaying the
// sequence up to the next value the generator gives.
long DrawsSince(unsigned seed) {
  const int next = std::rand();
  std::srand(seed);
  long count = 0;
  while (std::rand() != next && count < 100000000) ++count;
  return count;
}

TEST(IntegrateMC, PrintsTableExtremesAndEstimatesTheIntegral) {
  const int n[] = {2};
  const double r[] = {0, 1};
  std::srand(1);
  testsupport::CaptureStdout();
  const double estimate = IntegrateMC(1, n, r, {0, 1}, 0.01);
  EXPECT_EQ(testsupport::CapturedStdout(), "\t0.00e+00  1.00e+00\n");
  // At least 10 000 samples: a binomial spread of 0.005, four sigma allowed.
  EXPECT_NEAR(estimate, 0.5, 0.02);

  testsupport::CaptureStdout();
  std::srand(1);
  EXPECT_EQ(IntegrateMC(1, n, r, {0, 1}, 0.01),
            estimate);  // same seed, same result
  testsupport::CapturedStdout();
}

TEST(IntegrateMC, SignedTables) {
  struct Case {
    const char* what;
    int nDim;
    std::vector<int> n;
    std::vector<double> ranges, table;
    double integral;
  };
  const Case cases[] = {
      {"mixed sign, larger positive", 1, {2}, {0, 1}, {-1, 3}, 1},
      {"mixed sign, larger negative", 1, {3}, {0, 2}, {-3, 1, 0}, -0.5},
      {"negative, largest value 0", 1, {2}, {0, 1}, {0, -1}, -0.5},
      {"plane in 2-D", 2, {2, 2}, {0, 1, 0, 2}, {0, 1, 1, 2}, 2},
      {"linear in 3-D",
       3,
       {2, 2, 2},
       {0, 1, 0, 1, 0, 1},
       {0, 1, 1, 2, 1, 2, 2, 3},
       1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::srand(3);
    testsupport::CaptureStdout();
    const double estimate =
        IntegrateMC(c.nDim, c.n.data(), c.ranges.data(), c.table, 0.01);
    testsupport::CapturedStdout();
    // A 1 % precision stops at 1e4 to 1e6 samples: spread about 1 % of the
    // scale; without the signed-table handling the mixed cases are off by
    // a third and the negative ones stop after 1000 samples.
    EXPECT_NEAR(estimate, c.integral, 0.03 * std::fabs(c.integral) + 0.01);
  }
}

// The stopping test compares the change with |F|: a negative estimate must
// not stop the refinement after the first pass of 1000 samples (2000 draws).
TEST(IntegrateMC, NegativeIntegralRefinesBeyondFirstPass) {
  const int n[] = {2};
  const double r[] = {0, 1};
  std::srand(9);
  testsupport::CaptureStdout();
  IntegrateMC(1, n, r, {0, -1}, 0.01);
  testsupport::CapturedStdout();
  EXPECT_GE(DrawsSince(9), 2 * 11000);
}

TEST(IntegrateMC, MismatchedTableWarnsWithoutSampling) {
  const int n[] = {3};
  const double r[] = {0, 1};
  std::srand(4);
  testsupport::CaptureStderr();
  EXPECT_EQ(IntegrateMC(1, n, r, {0, 1}, 0.01), 0);
  EXPECT_EQ(testsupport::CapturedStderr(),
            " -- WARNING - IntegrateMC ---> table of 2 values does not fit the "
            "grid\n");
  EXPECT_EQ(DrawsSince(4), 0);
}

TEST(LogIntegrateMC, IntegratesTheTableOverTheOriginalBox) {
  // f(x) = x - 1 on [1, 10]: the integral is 40.5.
  const int n[] = {50};
  double r[] = {1, 10};
  std::vector<double> t;
  for (int j = 0; j < 50; ++j) t.push_back(9. * j / 49);
  std::srand(6);
  testsupport::CaptureStdout();
  const double estimate = LogIntegrateMC(1, n, r, t, 0.01);
  testsupport::CapturedStdout();
  EXPECT_DOUBLE_EQ(r[0], 0);
  EXPECT_DOUBLE_EQ(r[1], std::log(10.));
  // Resampling on a 50-point log grid biases by under 0.1; the sampling
  // spread at the sample sizes a 1 % precision reaches is a few tenths.
  EXPECT_NEAR(estimate, 40.5, 1.0);

  // Two dimensions: f = (x - 1) y on [1, 4] x [2, 3], held exactly by the
  // bilinear table; the Jacobian is x y. The integral is 4.5 * 2.5 = 11.25.
  const int n2[] = {30, 30};
  double r2[] = {1, 4, 2, 3};
  std::vector<double> t2;
  for (int j = 0; j < 30; ++j)
    for (int i = 0; i < 30; ++i) t2.push_back(3. * i / 29 * (2 + j / 29.));
  std::srand(7);
  testsupport::CaptureStdout();
  const double e2 = LogIntegrateMC(2, n2, r2, t2, 0.01);
  testsupport::CapturedStdout();
  EXPECT_DOUBLE_EQ(r2[0], 0);
  EXPECT_DOUBLE_EQ(r2[1], std::log(4.));
  EXPECT_DOUBLE_EQ(r2[2], std::log(2.));
  EXPECT_DOUBLE_EQ(r2[3], std::log(3.));
  // Resampling bias well under 1 %, sampling spread about 1 %.
  EXPECT_NEAR(e2, 11.25, 0.3);
}

}  // namespace
