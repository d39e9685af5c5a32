// A program that defines a function with the name of one of the library's
// must not change what the library's own calls reach: here the program's
// Random always returns the upper end of its range, which would put every
// Monte-Carlo sample on the corner of the box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "MathTools.h"

double Random(double /*a*/, double b) { return b; }

namespace {

TEST(SymbolBinding, TheLibraryKeepsItsOwnRandomBeneathAProgramsDefinition) {
  // The program's own call reaches the program's definition ...
  EXPECT_EQ(Random(0., 1.), 1.);
  // ... while the library's integration still draws from its own uniform
  // generator: the integral of f(x) = x over [0, 1] is 1/2 (the program's
  // Random would give 0 or 1, all samples on the corner).
  std::srand(7);
  const int nPoints[1] = {2};
  const double ranges[2] = {0., 1.};
  const std::vector<double> table = {0., 1.};
  EXPECT_NEAR(IntegrateMC(1, nPoints, ranges, table, 1e-2), 0.5, 0.05);
}

}  // namespace
