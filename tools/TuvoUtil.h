// Time utilities for the hexagon time stamps.
//
// The hexagon archives stamp their samples in GPS seconds (since
// 1980-01-06 00:00:00 UTC), which run ahead of UTC by the leap seconds
// inserted since then.
#ifndef MORVEXTOOLS_TUVOUTIL_H
#define MORVEXTOOLS_TUVOUTIL_H

#include <cstdint>

#include "MorvexExport.h"

namespace kTuvoUtil {

// Number of leap seconds by which GPS time is ahead of UTC at the GPS second
// `gps`, from the published leap-second table: 0 before the first leap
// (1981-07-01), 18 since 2017-01-01. The leap second itself (23:59:60 UTC)
// already counts the new leap, so that it maps onto the UTC second 23:59:59.
// Negative GPS seconds lie before the first leap and give 0.
MORVEX_EXPORT int Leap(int gps);

}  // namespace kTuvoUtil

namespace morvex {

// UTC second (since 1970-01-01 00:00:00 UTC) of the GPS epoch,
// 1980-01-06 00:00:00 UTC.
constexpr uint32_t kGPSEpoch = 315964800u;

// The UTC second of the GPS second `gps`: gps + kGPSEpoch - Leap(gps), in
// unsigned 32-bit arithmetic, with `gps` passed to Leap as a signed 32-bit
// integer (so the GPS seconds from 2^31 on count no leap). A leap second
// (23:59:60 UTC) gives the UTC second 23:59:59 before it.
MORVEX_EXPORT uint32_t GPSToUTC(uint32_t gps);

// The GPS second of the UTC second `utc`, the inverse of GPSToUTC: the
// earliest GPS second that GPSToUTC maps onto `utc` (for the UTC second
// 23:59:59 before a leap, the GPS second of 23:59:59, not that of the leap
// second after it).
MORVEX_EXPORT uint32_t UTCToGPS(uint32_t utc);

}  // namespace morvex

#endif
