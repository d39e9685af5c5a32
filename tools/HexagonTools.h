// Hexagon data and exposure.
//
// HexagonData holds, for each detector array, the time series of the
// array's active area (number of active elementary hexagon cells times the
// area of one cell, km^2) and the list of the array's bad periods. Both are
// loaded once by the constructor, from the bad-period files in gBadPeriodDir
// and the bzip2 hexagon archives in gHexagonT3CorDir (infill) and
// gHexagonDir (regular). From them the class tells whether a UTC second lies
// in a bad period, what the active area is at a UTC second, and what
// exposure (km^2 sr yr) an array accumulated over a window.
#ifndef MORVEXTOOLS_HEXAGONTOOLS_H
#define MORVEXTOOLS_HEXAGONTOOLS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MorvexCommon.h"
#include "MorvexExport.h"

// Why the loader refused a record of a hexagon archive. A refused record
// adds no sample; each counts once, for the first reason that applies:
//   kHexRejectTime   the GPS second is negative or beyond 2147483647 (the
//                    signed 32-bit range of the leap-second table; beyond
//                    it the UTC second would wrap into 1970)
//   kHexRejectCount  the hexagon count is negative or above
//                    HexagonData::MaxHexagonCount
enum ENUMHEXREJECT { kHexRejectTime = 0, kHexRejectCount, kNHexRejectReasons };

// A short name of a refusal reason ("GPS second out of range", ...);
// "unknown" outside 0 .. kNHexRejectReasons - 1.
MORVEX_EXPORT const char* HexRejectReasonName(int reason);

class MORVEX_EXPORT HexagonData {
 public:
  // Loads the bad periods of both arrays, then the archives of the infill
  // and of the regular array. Ends the process through a fatal message when
  // a bad-period file or an archive directory is missing. An archive that
  // does not decompress completely adds nothing and gives a warning naming
  // it; the other archives stay.
  HexagonData();
  // The same for one array only: its bad periods and its archives; the
  // other array stays without samples and bad periods, and its files are
  // not needed. Fatal for an array other than 0 and 1.
  explicit HexagonData(ENUMARRAY array);
  ~HexagonData();

  // How the archives are read. By default each archive is decompressed and
  // read on a thread of its own (IoMorvex::DecompressionThreads) straight
  // into its records, which are merged in time order; an array whose
  // archives hold anything but plain records is read through the merged,
  // sorted text of its archives instead. True reads every array through the
  // merged text (the same samples, more memory and time). An archive of
  // more than 64 MB of text is skipped with a warning. Running out of memory
  // is the fatal message "out of memory while loading the hexagon archives".
  static bool ReadThroughMergedText;

  // True when some bad period of the array has _BadStart <= utc <= _BadEnd.
  bool IsInBadPeriod(ENUMARRAY array, uint32_t utc) const;
  bool IsInGoodPeriod(ENUMARRAY array, uint32_t utc) const;

  // Index i of the sample interval holding utc: the lowest i with
  // t[i] <= utc <= t[i+1]. Before the first sample: warning
  // "utc time %d too small!" and 0; after the last: warning
  // "utc time %d too large!" and n-1. An array without samples gives a
  // warning and -1.
  int32_t Index(ENUMARRAY array, uint32_t utc) const;

  // Active area in km^2 at utc, interpolated linearly between samples
  // (not in the first interval, nor outside the series). An array without
  // samples gives a warning and 0.
  double NHexagons(ENUMARRAY array, uint32_t utc) const;

  // Exposure in km^2 sr yr over [utcStart, utcEnd], both ends included: the
  // active area sampled once per minute from utcStart, times 60 s, times
  // pi sin^2(kThetaMax), in years. 0 when utcStart > utcEnd.
  double Exposure(ENUMARRAY array, uint32_t utcStart, uint32_t utcEnd) const;

  // The calendar months (UTC, "YYYY-MM", in time order) that overlap
  // [utcStart, utcEnd] and hold no sample of the array: months whose
  // archive is missing, or was skipped because it did not decompress. The
  // exposure over such a month rests on the samples around it. Empty when
  // utcStart > utcEnd. The form without an array covers IoMorvex::Array.
  std::vector<std::string> MissingMonths(ENUMARRAY array, uint32_t utcStart,
                                         uint32_t utcEnd) const;
  std::vector<std::string> MissingMonths(uint32_t utcStart,
                                         uint32_t utcEnd) const;

  // Every member holds one entry per array, indexed by ENUMARRAY. They are
  // filled by the constructor and must not be changed afterwards: the
  // lookups keep indexes built from them.
  std::vector<uint32_t> _UTCTime[2];   // UTC second of each sample, ascending
  std::vector<uint32_t> _GPSTime[2];   // GPS second of each sample, as read
  std::vector<double> _HexArea[2];     // km^2; 0 inside a bad period
  uint32_t _NTimes[2];                 // number of samples
  std::vector<uint32_t> _BadStart[2];  // first UTC second of each bad period
  std::vector<uint32_t> _BadEnd[2];    // last UTC second (inclusive)
  std::vector<uint32_t> _BadStartAux[2];  // second field of each record
  std::vector<uint32_t> _BadEndAux[2];    // tenth field of each record
  uint32_t _NBadPeriods[2];               // number of bad periods
  // Records of the archives refused while loading, [array][ENUMHEXREJECT].
  // The first few refusals of an array are warned about one by one, naming
  // the archive and the line; one warning at the end gives the counts.
  uint64_t _NRejected[2][kNHexRejectReasons] = {};

  // Largest hexagon count a record may hold (default 1e6 cells, far more
  // than either array has): a larger one is no count but a damaged record.
  static double MaxHexagonCount;

  // An identity of this object's data that no other HexagonData of the
  // process has ever had, not even one constructed later at the same
  // address: what is computed from the data can be kept under it.
  uint64_t Generation() const { return _Generation; }

 private:
  void LoadBadPeriods(ENUMARRAY array);
  void LoadArchives(ENUMARRAY array);
  void BuildLookups(ENUMARRAY array);
  // Sample index for utc inside [t[0], t[n-1]] of an ascending grid, from
  // the lower bound of utc (first j with t[j] >= utc).
  int32_t IndexFromLowerBound(ENUMARRAY array, uint32_t utc) const;
  // The area rule of NHexagons for sample index i.
  double AreaAt(ENUMARRAY array, int32_t i, uint32_t utc) const;

  // Bad periods as sorted, disjoint [first, last] ranges.
  std::vector<std::pair<uint32_t, uint32_t>> _BadRanges[2];
  // Whether _UTCTime never decreases (always so for well-formed archives);
  // otherwise lookups follow the plain coarse-to-fine search.
  bool _Ascending[2];
  // Lower bound found by the last lookup: successive lookups in increasing
  // time start from it.
  mutable uint32_t _LastLowerBound[2];
  // A new value for every object constructed (a copy keeps its original's).
  static uint64_t NextGeneration();
  uint64_t _Generation = NextGeneration();
};

#endif
