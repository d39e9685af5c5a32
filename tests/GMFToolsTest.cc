#include <gtest/gtest.h>

#include "GMFTools.h"

namespace {

// Reference factors 1 + g for characteristic directions.
struct GMFCase {
  double theta, phi, factor;
};

TEST(GMFCorrector, ReferenceFactors) {
  const GMFCase cases[] = {
      {0., 0., 1.0028044482964755},  // vertical: any azimuth
      {0., 123., 1.0028044482964755},  {54.8, 87.4, 1.},  // along the field
      {60., 267.4, 1.024104164698601},                    // opposite azimuth
      {60., 87.4, 1.0002402713376706}, {40., 0., 1.0069394248228494},
  };
  GMFCorrector gmf;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "theta " << c.theta << " phi " << c.phi);
    // A few ulps: the factor goes through acos, pow and sin.
    EXPECT_NEAR(100. / gmf.CorrectSRef(c.theta, c.phi, 100.), c.factor, 1e-13);
  }
  EXPECT_NEAR(gmf.CorrectSRef(40., 0., 100.), 99.31083989247216, 1e-11);
}

TEST(GMFCorrector, EventFormUsesRawSizeAndIsRepeatable) {
  GMFCorrector gmf;
  MorvexEvent ev;
  ev._Theta = 40.;
  ev._Phi = 0.;
  ev._S1000 = 100.;
  ev._S1000W = 250.;  // a weather-corrected size must not be the input
  const double first = gmf.CorrectSRef(ev);
  EXPECT_EQ(first, ev._S1000G);
  EXPECT_EQ(gmf.CorrectSRef(ev), first);
  EXPECT_NEAR(ev._S1000G, 99.31083989247216, 1e-11);
  EXPECT_EQ(ev._S1000, 100.);
  EXPECT_EQ(ev._S1000W, 250.);
}

}  // namespace
