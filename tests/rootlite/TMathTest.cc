// TMath::LnGamma and TString.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "MorvexCommon.h"
#include "TMath.h"
#include "TString.h"

namespace {

TEST(TMath, LnGammaIsLogOfAbsoluteGamma) {
  EXPECT_DOUBLE_EQ(TMath::LnGamma(1.), 0.);
  EXPECT_DOUBLE_EQ(TMath::LnGamma(5.), std::log(24.));
  EXPECT_DOUBLE_EQ(TMath::LnGamma(0.5), 0.5 * std::log(morvex::kPi));
  // Gamma(-0.5) = -2 sqrt(pi): the logarithm of its magnitude.
  EXPECT_DOUBLE_EQ(TMath::LnGamma(-0.5), std::log(2. * std::sqrt(morvex::kPi)));
  // Large counts, as in a Poisson likelihood: ln(170!) stays finite.
  EXPECT_NEAR(TMath::LnGamma(171.), 706.5730622457874, 1e-9);
  const double inf = std::numeric_limits<double>::infinity();
  for (double pole : {0., -1., -2., -10.}) {
    SCOPED_TRACE(pole);
    EXPECT_EQ(TMath::LnGamma(pole), inf);
  }
}

TEST(TString, HoldsTheNameItWasBuiltFrom) {
  const TString a("S38");
  EXPECT_STREQ(a.Data(), "S38");
  EXPECT_EQ(std::strcmp(static_cast<const char*>(a), "S38"), 0);
  const TString empty(static_cast<const char*>(nullptr));
  EXPECT_STREQ(empty.Data(), "");
}

}  // namespace
