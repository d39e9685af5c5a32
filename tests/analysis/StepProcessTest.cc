// The record a step process sends back: every field survives exactly.
#include "StepProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace analysis {
namespace {

// Fills one StepResults with values a text form easily loses, sends it through EncodeResults and
// DecodeResults, and compares the two sides. The encoded text is then cut at several lengths, and
// the decoder must reject each piece.
TEST(StepResults, EncodingRoundTripIsExact) {
  StepResults in;
  in.steps.push_back({"weather", true, Status::kFailed, "bin 2 \"failed\"\n"});
  Row row = ValueRow("weather", "alpha_P[0]", 1. / 3., 1e-300, "1/hPa");
  SetInjected(row, -0.1);
  in.rows.push_back(row);
  // Too large for 32 bits but below 2^53, so a double holds the count exactly.
  in.rows.push_back(CountRow("rate", "events", 123456789012LL));
  FitRecord fit{"weather", "weather sec(theta) bin 0", FitOutcome()};
  // A reference into fit, so the fields must be set before push_back copies it; it also serves as
  // the expected value further down.
  FitOutcome& o = fit.outcome;
  o._Status = kFitFailed;
  o._ErrorFlag = 4;
  o._EDM = std::numeric_limits<double>::quiet_NaN();
  o._FMin = -1234.5678901234567;
  o._LogLikelihood = true;
  o._NPoints = 100;
  o._NFree = 2;
  o._NDF = 98;
  o._CovStatus = 3;
  o._Covariance = {1., 0.25, 0.25, 2.};
  o._MinosUpper = {0.1, std::numeric_limits<double>::infinity()};
  o._MinosLower = {-0.1, -0.2};
  o._MinosStatus = {0, 2};
  o._AtLimit = {false, true};
  o._NextMinimumDelta = 0.75;
  in.fits.push_back(fit);
  in.warnings = {"a warning", ""};
  in.written = {"/out/weather_coeff_run1.dat"};
  in.incomplete = {"/out/rate_run1.dat"};
  in.consoleWarnings = 7;

  StepResults out;
  ASSERT_TRUE(DecodeResults(EncodeResults(in), out));
  // Comparing the encoded texts gets round NaN, which is unequal to itself, and covers fields not
  // compared one by one below.
  EXPECT_EQ(EncodeResults(out), EncodeResults(in));
  ASSERT_EQ(out.fits.size(), 1u);
  const FitOutcome& b = out.fits[0].outcome;
  EXPECT_EQ(b._Status, kFitFailed);
  EXPECT_TRUE(std::isnan(b._EDM));
  EXPECT_EQ(b._FMin, o._FMin);
  EXPECT_EQ(b._Covariance, o._Covariance);
  EXPECT_EQ(b._MinosUpper, o._MinosUpper);
  EXPECT_EQ(b._MinosLower, o._MinosLower);
  EXPECT_EQ(b._MinosStatus, o._MinosStatus);
  EXPECT_EQ(b._AtLimit, o._AtLimit);
  EXPECT_EQ(b._NextMinimumDelta, 0.75);
  EXPECT_EQ(out.rows[0].value, 1. / 3.);
  EXPECT_EQ(out.rows[1].value, 123456789012.);
  EXPECT_EQ(out.steps[0].note, in.steps[0].note);
  EXPECT_EQ(out.incomplete, in.incomplete);
  EXPECT_EQ(out.consoleWarnings, 7);

  // A record cut short is refused, wherever it is cut.
  const std::string text = EncodeResults(in);
  // The last length drops just four characters, so a loss at the very end has to be noticed too.
  for (size_t n : {size_t(0), size_t(10), text.size() / 2, text.size() - 4}) {
    StepResults cut;
    EXPECT_FALSE(DecodeResults(text.substr(0, n), cut)) << n;
  }
}

}  // namespace
}  // namespace analysis
