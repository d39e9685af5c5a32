// The summary model's judgement of fits: the chi^2 probability, the reasons
// that make an ok fit SUSPECT, the order of the statuses and the exit status
// of a run with suspect steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "MorvexCommon.h"
#include "Summary.h"

using namespace analysis;

namespace {

// Closed forms of Q(chi2, ndf): ndf = 2: exp(-x/2); ndf = 4:
// exp(-x/2) (1 + x/2); ndf = 1: erfc(sqrt(x/2)); ndf = 3:
// erfc(sqrt(x/2)) + sqrt(2x/pi) exp(-x/2). Relative tolerance 1e-10: the
// series and the continued fraction stop at 1e-16 per term.
TEST(ChiSquareProbability, AgreesWithClosedForms) {
  const double pi = morvex::kPi;
  struct Case {
    double x;
    int ndf;
    double q;
  };
  const Case cases[] = {
      {0.5, 2, std::exp(-0.25)},
      {30., 2, std::exp(-15.)},
      {3., 4, std::exp(-1.5) * 2.5},
      {80., 4, std::exp(-40.) * 41.},
      {0.1, 1, std::erfc(std::sqrt(0.05))},
      {9., 1, std::erfc(std::sqrt(4.5))},
      {2., 3, std::erfc(1.) + std::sqrt(4. / pi) * std::exp(-1.)},
      {60., 3,
       std::erfc(std::sqrt(30.)) + std::sqrt(120. / pi) * std::exp(-30.)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("chi2 " + std::to_string(c.x) + ", ndf " +
                 std::to_string(c.ndf));
    EXPECT_NEAR(ChiSquareProbability(c.x, c.ndf), c.q, 1e-10 * c.q);
  }
}

TEST(ChiSquareProbability, EdgesAndMeaninglessInput) {
  EXPECT_EQ(ChiSquareProbability(0., 5), 1.);
  EXPECT_EQ(ChiSquareProbability(INFINITY, 5), 0.);
  EXPECT_TRUE(std::isnan(ChiSquareProbability(1., 0)));
  EXPECT_TRUE(std::isnan(ChiSquareProbability(-1., 3)));
  EXPECT_TRUE(std::isnan(ChiSquareProbability(NAN, 3)));
  // The mean-efficiency fit of a demo run: 139 for 77 ndf is rare but not
  // below 1e-6; 250 for 77 is.
  EXPECT_GT(ChiSquareProbability(139., 77), 1e-6);
  EXPECT_LT(ChiSquareProbability(250., 77), 1e-6);
}

FitOutcome GoodFit() {
  FitOutcome f;
  f._Status = kFitOk;
  f._FMin = 10.;
  f._NPoints = 14;
  f._NFree = 4;
  f._NDF = 10;
  f._CovStatus = 3;
  f._AtLimit = {false, false, false, false};
  return f;
}

TEST(SuspectFits, EachReasonMakesAnOkFitSuspect) {
  struct Case {
    const char* what;
    void (*change)(FitOutcome&);
    const char* reason;  // a part of the reason's text; "" for none
  };
  const Case cases[] = {
      {"good fit", [](FitOutcome&) {}, ""},
      {"approximate covariance", [](FitOutcome& f) { f._CovStatus = 1; },
       "covariance approximate"},
      {"forced covariance", [](FitOutcome& f) { f._CovStatus = 2; },
       "covariance forced positive definite"},
      {"no covariance", [](FitOutcome& f) { f._CovStatus = 0; },
       "covariance none"},
      {"parameter at a limit", [](FitOutcome& f) { f._AtLimit[2] = true; },
       "parameter #2 at a limit"},
      {"second minimum close", [](FitOutcome& f) { f._NextMinimumDelta = 0.4; },
       "not unique"},
      {"second minimum far", [](FitOutcome& f) { f._NextMinimumDelta = 1.5; },
       ""},
      {"small chi2 probability", [](FitOutcome& f) { f._FMin = 60.; },
       "chi2 probability"},
      {"chi2 fit without degrees of freedom",
       [](FitOutcome& f) {
         f._NPoints = 4;
         f._NDF = 0;
       },
       "no degrees of freedom"},
      {"-lnL fit: no chi2 probability",
       [](FitOutcome& f) {
         f._FMin = 1e5;
         f._LogLikelihood = true;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FitOutcome f = GoodFit();
    c.change(f);
    const std::string note = SuspectNote(f);
    if (c.reason[0] == '\0') {
      EXPECT_EQ(note, "");
      EXPECT_EQ(StatusOf(f), Status::kOk);
    } else {
      EXPECT_NE(note.find(c.reason), std::string::npos) << note;
      EXPECT_EQ(StatusOf(f), Status::kSuspect);
    }
  }
}

TEST(SuspectFits, OnlyAnOkFitCanBeSuspect) {
  FitOutcome f = GoodFit();
  f._CovStatus = 1;
  f._Status = kFitFailed;
  EXPECT_TRUE(SuspectReasons(f).empty());
  EXPECT_EQ(StatusOf(f), Status::kFailed);
  f._Status = kFitNoData;
  EXPECT_EQ(StatusOf(f), Status::kNoData);
}

TEST(SuspectFits, RankBetweenOkAndFailedAndKeepTheExitStatus) {
  EXPECT_EQ(Worse(Status::kOk, Status::kSuspect), Status::kSuspect);
  EXPECT_EQ(Worse(Status::kSuspect, Status::kFailed), Status::kFailed);
  EXPECT_EQ(Worse(Status::kNoData, Status::kSuspect), Status::kNoData);
  EXPECT_STREQ(StatusName(Status::kSuspect), "SUSPECT");

  Summary s;
  s.Step("cic").run = true;
  StepRecord& spectrum = s.Step("spectrum");
  spectrum.run = true;
  spectrum.status = Status::kSuspect;
  EXPECT_TRUE(s.FailedSteps().empty());
  EXPECT_EQ(s.ExitStatus(), 0);
  s.Step("weather") = StepRecord{"weather", true, Status::kFailed, "x"};
  EXPECT_EQ(s.FailedSteps(), std::vector<std::string>{"weather"});
  EXPECT_EQ(s.ExitStatus(), 3);
}

}  // namespace

namespace {

// The pull of a parameter with a MINOS interval divides by the side that
// faces the injected value; without an interval found on both sides the
// row keeps its parabolic pull.
TEST(MinosPulls, UseTheSideFacingTheInjectedValue) {
  FitOutcome f = GoodFit();
  f._MinosLower = {-0.5, -0.2, -0.1, -1.};
  f._MinosUpper = {1.0, 0.4, 0.3, 2.};
  f._MinosStatus = {0, 0, 1, 0};
  struct Case {
    int k;
    double value, injected;
    bool minos;
    double pull;
  };
  const Case cases[] = {
      {0, 3.0, 2.0, true, 2.0},   // above: (3 - 2) / 0.5
      {0, 1.0, 2.0, true, -1.0},  // below: (1 - 2) / 1.0
      {1, 2.0, 2.2, true, -0.5},  // below: -0.2 / 0.4
      {2, 2.0, 1.0, false, 2.0},  // MINOS failed: parabolic error 0.5
      {7, 2.0, 1.0, false, 2.0},  // no such parameter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("parameter " + std::to_string(c.k));
    Row r = ValueRow("spectrum", "p", c.value, 0.5, "1");
    SetInjected(r, c.injected);
    EXPECT_EQ(SetMinos(r, f, c.k), c.minos);
    EXPECT_EQ(r.hasMinos, c.minos);
    EXPECT_NEAR(r.pull, c.pull, 1e-12);
  }
}

}  // namespace
