#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "TuvoUtil.h"

namespace {

// The GPS second of every leap second of the published table, its 23:59:60
// UTC (1981-07-01 ... 2017-01-01).
constexpr int kLeapSeconds[] = {
    46828800,  78364801,  109900802, 173059203,  252028804,  315187205,
    346723206, 393984007, 425520008, 457056009,  504489610,  551750411,
    599184012, 820108813, 914803214, 1025136015, 1119744016, 1167264017};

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
  // At every leap second the count steps from n - 1 to n.
  for (int n = 1; n <= 18; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(kTuvoUtil::Leap(kLeapSeconds[n - 1] - 1), n - 1);
    EXPECT_EQ(kTuvoUtil::Leap(kLeapSeconds[n - 1]), n);
  }
}

TEST(TuvoUtilConversion, UTCAndGPSSecondsAroundLeaps) {
  // UTC seconds from Python's calendar.timegm: the GPS epoch, 1981-07-01
  // and 2017-01-01 (first and last leap) and the second before each.
  struct Case {
    uint32_t utc, gps;
  };
  const Case cases[] = {{315964800u, 0u},           {362793599u, 46828799u},
                        {362793600u, 46828801u},    {1483228799u, 1167264016u},
                        {1483228800u, 1167264018u}, {1483228801u, 1167264019u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(morvex::UTCToGPS(c.utc), c.gps);
    EXPECT_EQ(morvex::GPSToUTC(c.gps), c.utc);
  }
  // A leap second itself shows as the UTC second before it.
  EXPECT_EQ(morvex::GPSToUTC(46828800u), 362793599u);
  EXPECT_EQ(morvex::GPSToUTC(1167264017u), 1483228799u);
  // Before the epoch and from 2^31 GPS seconds on no leap counts: the
  // unsigned arithmetic wraps both ways.
  EXPECT_EQ(morvex::UTCToGPS(0u), 0u - morvex::kGPSEpoch);
  EXPECT_EQ(morvex::GPSToUTC(0u - morvex::kGPSEpoch), 0u);
  EXPECT_EQ(morvex::GPSToUTC(2147483648u), 2147483648u + morvex::kGPSEpoch);
  // Every GPS second but the leap seconds comes back from its UTC second.
  for (const int leap : kLeapSeconds)
    for (int d = -40; d <= 40; ++d) {
      if (d == 0) continue;
      const uint32_t gps = static_cast<uint32_t>(leap + d);
      EXPECT_EQ(morvex::UTCToGPS(morvex::GPSToUTC(gps)), gps) << gps;
    }
}

}  // namespace
