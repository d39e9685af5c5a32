// Leap seconds between GPS time and UTC, and the conversions between the
// two.
#include "TuvoUtil.h"

#include <cstdint>

namespace kTuvoUtil {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// UTC dates (day 1 of the month, 00:00:00) from which one more leap second
// separates GPS time from UTC: the leap second was inserted as 23:59:60 of
// the day before.
struct LeapDate {
  int year, month;
};
constexpr LeapDate kLeapDates[] = {
    {1981, 7}, {1982, 7}, {1983, 7}, {1985, 7}, {1988, 1}, {1990, 1},
    {1991, 1}, {1992, 7}, {1993, 7}, {1994, 7}, {1996, 1}, {1997, 7},
    {1999, 1}, {2006, 1}, {2009, 1}, {2012, 7}, {2015, 7}, {2017, 1}};
constexpr int kNLeaps = sizeof kLeapDates / sizeof kLeapDates[0];

// GPS second of the n-th leap second (n from 1) itself: midnight of its date
// in GPS time is kGPSEpoch + n seconds later than in UTC, and the leap
// second is the GPS second just before that midnight.
constexpr int64_t LeapGPSSecond(int n) {
  const LeapDate& date = kLeapDates[n - 1];
  return DaysFromCivil(date.year, date.month, 1) * 86400 -
         int64_t{morvex::kGPSEpoch} + n - 1;
}

struct LeapTable {
  int64_t first[kNLeaps];
  constexpr LeapTable() : first() {
    for (int n = 1; n <= kNLeaps; ++n) first[n - 1] = LeapGPSSecond(n);
  }
};
constexpr LeapTable kTable;

static_assert(LeapGPSSecond(1) == 46828800, "first leap, 1981-07-01");
static_assert(LeapGPSSecond(kNLeaps) == 1167264017, "last leap, 2017-01-01");

}  // namespace

int Leap(int gps) {
  // Most time stamps are recent: scan from the latest leap backwards.
  int n = kNLeaps;
  while (n > 0 && gps < kTable.first[n - 1]) --n;
  return n;
}

}  // namespace kTuvoUtil

namespace morvex {

uint32_t GPSToUTC(uint32_t gps) {
  return gps + kGPSEpoch -
         static_cast<uint32_t>(kTuvoUtil::Leap(static_cast<int32_t>(gps)));
}

uint32_t UTCToGPS(uint32_t utc) {
  // gps = utc - kGPSEpoch + Leap(gps): from below, each pass takes the count
  // at the previous estimate, which rises towards the earliest solution and
  // stays there. The estimate starts at most 18 seconds short, and the
  // leaps lie months apart, so that three passes settle it.
  const uint32_t base = utc - kGPSEpoch;
  uint32_t gps = base;
  for (int pass = 0; pass < 3; ++pass)
    gps = base +
          static_cast<uint32_t>(kTuvoUtil::Leap(static_cast<int32_t>(gps)));
  return gps;
}

}  // namespace morvex
