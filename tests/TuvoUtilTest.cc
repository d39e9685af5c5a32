#include <gtest/gtest.h>

#include <climits>

#include "TuvoUtil.h"

namespace {

TEST(TuvoUtilLeap, BothSidesOfLeapInstants) {
  // GPS seconds of the leap seconds as published (23:59:60 UTC of the day
  // before the date), where the count steps up.
  struct Case {
    int gps, leap;
  };
  const Case cases[] = {
      {INT_MIN, 0},     {-1, 0},          {0, 0},           {46828799, 0},
      {46828800, 1},    {78364800, 1},    {78364801, 2},    {252028803, 4},
      {252028804, 5},   {599184011, 12},  {599184012, 13},  {820108812, 13},
      {820108813, 14},  {914803213, 14},  {914803214, 15},  {1119744015, 16},
      {1119744016, 17}, {1167264016, 17}, {1167264017, 18}, {INT_MAX, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gps);
    EXPECT_EQ(kTuvoUtil::Leap(c.gps), c.leap);
  }
  // Every leap second of the published table, as the GPS second of its
  // 23:59:60 (1981-07-01 ... 2017-01-01): the count steps from n - 1 to n.
  const int leapSeconds[] = {
      46828800,  78364801,  109900802, 173059203,  252028804,  315187205,
      346723206, 393984007, 425520008, 457056009,  504489610,  551750411,
      599184012, 820108813, 914803214, 1025136015, 1119744016, 1167264017};
  for (int n = 1; n <= 18; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(kTuvoUtil::Leap(leapSeconds[n - 1] - 1), n - 1);
    EXPECT_EQ(kTuvoUtil::Leap(leapSeconds[n - 1]), n);
  }
}

}  // namespace
