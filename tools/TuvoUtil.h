// Time utilities for the hexagon time stamps.
//
// The hexagon archives stamp their samples in GPS seconds (since
// 1980-01-06 00:00:00 UTC), which run ahead of UTC by the leap seconds
// inserted since then.
#ifndef MORVEXTOOLS_TUVOUTIL_H
#define MORVEXTOOLS_TUVOUTIL_H

namespace kTuvoUtil {

// Number of leap seconds by which GPS time is ahead of UTC at the GPS second
// `gps`, from the published leap-second table: 0 before the first leap
// (1981-07-01), 18 since 2017-01-01. The leap second itself (23:59:60 UTC)
// already counts the new leap, so that it maps onto the UTC second 23:59:59.
// Negative GPS seconds lie before the first leap and give 0.
int Leap(int gps);

}  // namespace kTuvoUtil

#endif
