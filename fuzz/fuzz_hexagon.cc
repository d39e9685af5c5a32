// Bad-period files and hexagon archives through HexagonData, then its
// lookups and the exposure.
//
// Input: sections separated by lines "%%":
//   0  "InfillBadPeriods_010808_300915.dat"
//   1  "BadPeriods_010104_300915.dat"
//   2, 3  infill archives "Infill_HexagonsHr_A.out.bz2", "..._B.out.bz2"
//   4, 5  regular archives "HexagonsMn_A.out.bz2", "HexagonsMn_B.out.bz2"
//   6  the regular archive "HexagonsMn_2009_nocor.out.bz2", which is never
//      read
// The bad-period files and the archive folders are always there (a missing
// section makes an empty bad-period file or no archive), so that the fatal
// paths of the constructor are never taken. An archive section that begins
// with '!' is compressed and then cut short: the archive must be skipped;
// one that begins with '+' gets 1200 generated records (one a minute from
// GPS second 1000000000) in front of its text, so that the coarse passes
// of the search take part.
//
// The loaded series is compared with the rule it follows: the texts of the
// archives that decompress (an incomplete last line dropped), their lines
// in the order of a numeric line sort with whole-line byte order for equal
// numbers, read as one stream of fields by a C++ input stream. Index,
// NHexagons, IsInBadPeriod and Exposure are compared with their plain
// definitions, at times visited forwards, backwards and out of order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HexagonTools.h"
#include "TuvoUtil.h"

namespace {

using namespace fuzzsupport;

struct Layout {
  int fields, countField;
  double cellArea;
};
const Layout kLayout[2] = {{3, 2, 0.4875}, {4, 1, 1.95}};

std::string gBadDir, gInfillDir, gRegularDir;

// ---------------------------------------------------------------------------
// The reading rule
// ---------------------------------------------------------------------------

struct BadPeriods {
  std::vector<uint32_t> start, end, startAux, endAux;
};

BadPeriods ReadBadPeriods(const std::string& text) {
  BadPeriods b;
  std::istringstream in(text);
  for (;;) {
    int32_t f[16];
    for (int32_t& v : f) in >> v;
    if (in.fail()) break;
    b.start.push_back(static_cast<uint32_t>(f[0]));
    b.startAux.push_back(static_cast<uint32_t>(f[1]));
    b.end.push_back(static_cast<uint32_t>(f[8]));
    b.endAux.push_back(static_cast<uint32_t>(f[9]));
  }
  return b;
}

bool InBad(const BadPeriods& b, uint32_t utc) {
  for (size_t k = 0; k < b.start.size(); ++k)
    if (b.start[k] <= utc && utc <= b.end[k]) return true;
  return false;
}

// The leading number of a line as a numeric sort sees it: blanks, an
// optional minus, digits, an optional point and digits.
struct Key {
  int sign;              // -1, 0, 1
  std::string whole;     // without leading zeros
  std::string fraction;  // without trailing zeros
};

Key LeadingKey(const std::string& line) {
  size_t p = line.find_first_not_of(" \t");
  if (p == std::string::npos) p = line.size();
  bool negative = false;
  if (p < line.size() && line[p] == '-') negative = true, ++p;
  std::string whole, fraction;
  while (p < line.size() && isdigit(static_cast<unsigned char>(line[p])))
    whole += line[p++];
  if (p < line.size() && line[p] == '.') {
    ++p;
    while (p < line.size() && isdigit(static_cast<unsigned char>(line[p])))
      fraction += line[p++];
  }
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  fraction.erase(fraction.find_last_not_of('0') + 1);
  const bool zero = whole.empty() && fraction.empty();
  return {zero ? 0 : negative ? -1 : 1, whole, fraction};
}

// <0, 0, >0 for the magnitudes.
int CompareMagnitude(const Key& a, const Key& b) {
  if (a.whole.size() != b.whole.size())
    return a.whole.size() < b.whole.size() ? -1 : 1;
  if (const int c = a.whole.compare(b.whole)) return c;
  return a.fraction.compare(b.fraction);
}

struct SortLine {
  Key key;
  std::string text;
};

bool LineLess(const SortLine& a, const SortLine& b) {
  if (a.key.sign != b.key.sign) return a.key.sign < b.key.sign;
  if (a.key.sign != 0) {
    const int c = CompareMagnitude(a.key, b.key);
    if (c != 0) return a.key.sign > 0 ? c < 0 : c > 0;
  }
  return a.text < b.text;  // whole-line byte order
}

struct Series {
  std::vector<uint32_t> utc, gps;
  std::vector<double> area;
};

Series ReadSeries(const std::vector<std::string>& texts, int array,
                  const BadPeriods& bad) {
  std::vector<SortLine> lines;
  for (std::string text : texts) {
    if (text.empty()) continue;
    if (!strchr(" \t\n\v\f\r", text.back()) || text.back() == '\0') {
      const size_t lastEnd = text.find_last_of('\n');
      text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    } else if (text.back() != '\n') {
      text.push_back('\n');
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back({LeadingKey(line), line});
  }
  std::stable_sort(lines.begin(), lines.end(), LineLess);
  std::string merged;
  for (const SortLine& line : lines) merged += line.text + '\n';
  Note("array %d, sorted text:\n%s", array, merged.c_str());

  const Layout& layout = kLayout[array];
  Series s;
  std::istringstream in(merged);
  for (;;) {
    long long wide = 0;  // a negative or too large GPS second is refused
    double field = 0, count = 0;
    in >> wide;
    for (int f = 1; f < layout.fields; ++f) {
      in >> field;
      if (f == layout.countField) count = field;
    }
    if (!in.good()) break;
    if (wide < 0 || wide > 2147483647LL || !(count >= 0.) ||
        !(count <= HexagonData::MaxHexagonCount))
      continue;
    const uint32_t gps = static_cast<uint32_t>(wide);
    const uint32_t utc = morvex::GPSToUTC(gps);
    s.utc.push_back(utc);
    s.gps.push_back(gps);
    s.area.push_back(InBad(bad, utc) ? 0. : count * layout.cellArea);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The lookups
// ---------------------------------------------------------------------------

int32_t ReferenceIndex(const std::vector<uint32_t>& t, int array,
                       uint32_t utc) {
  const size_t n = t.size();
  if (n == 0) return -1;
  if (utc < t[0]) return 0;
  if (utc > t[n - 1]) return static_cast<int32_t>(n - 1);
  size_t b = 0;
  for (int step = kMagIndexHexagons[array]; step >= 10; step /= 10)
    while (b + step < n && t[b + step] < utc) b += step;
  for (size_t i = b; i + 1 < n; ++i)
    if (t[i] <= utc && utc <= t[i + 1]) return static_cast<int32_t>(i);
  return 0;
}

double ReferenceArea(const Series& s, int array, uint32_t utc) {
  const int32_t i = ReferenceIndex(s.utc, array, utc);
  if (i < 0) return 0.;
  const size_t k = static_cast<size_t>(i), n = s.utc.size();
  if (k == 0 || k >= n - 1 || s.utc[k + 1] == s.utc[k]) return s.area[k];
  const double x = static_cast<double>(utc - s.utc[k]) /
                   static_cast<double>(s.utc[k + 1] - s.utc[k]);
  return s.area[k + 1] * x + (1 - x) * s.area[k];
}

double ReferenceExposure(const Series& s, int array, uint32_t first,
                         uint32_t last) {
  double sum = 0.;
  for (uint64_t t = first; t <= last; t += 60)
    sum = sum + ReferenceArea(s, array, static_cast<uint32_t>(t)) * 60;
  const double sinTheta = std::sin(kThetaMax[array] * 0.017453292519943295);
  return sinTheta * sinTheta * morvex::kPi * sum * 3.168808781402895e-8;
}

void CheckArray(const HexagonData& h, ENUMARRAY a, const BadPeriods& bad,
                const Series& s) {
  FUZZ_CHECK(h._NBadPeriods[a] == bad.start.size(),
             "array %d: %u bad periods, expected %zu", a, h._NBadPeriods[a],
             bad.start.size());
  FUZZ_CHECK(h._BadStart[a] == bad.start && h._BadEnd[a] == bad.end &&
                 h._BadStartAux[a] == bad.startAux &&
                 h._BadEndAux[a] == bad.endAux,
             "array %d: bad periods differ", a);
  FUZZ_CHECK(h._NTimes[a] == s.utc.size(), "array %d: %u samples, expected %zu",
             a, h._NTimes[a], s.utc.size());
  FUZZ_CHECK(h._GPSTime[a] == s.gps, "array %d: GPS seconds differ", a);
  FUZZ_CHECK(h._UTCTime[a] == s.utc, "array %d: UTC seconds differ", a);
  FUZZ_CHECK(h._HexArea[a].size() == s.area.size(), "array %d", a);
  for (size_t k = 0; k < s.area.size(); ++k)
    FUZZ_CHECK(Same(h._HexArea[a][k], s.area[k]),
               "array %d: area %zu is %.17g, expected %.17g", a, k,
               h._HexArea[a][k], s.area[k]);

  // Times to visit: the ends of the range, around every bad period and
  // sample, then the same backwards and in a scattered order.
  std::vector<uint32_t> times = {0u, 1u, 0xFFFFFFFFu};
  for (size_t k = 0; k < bad.start.size() && k < 32; ++k)
    for (uint32_t t : {bad.start[k], bad.end[k]})
      times.insert(times.end(), {t - 1, t, t + 1});
  for (size_t k = 0; k < s.utc.size() && k < 256; ++k) {
    const uint32_t t = s.utc[k];
    times.insert(times.end(), {t - 1, t, t + 1, t + 29});
  }
  std::sort(times.begin(), times.end());
  std::vector<uint32_t> visits = times;
  visits.insert(visits.end(), times.rbegin(), times.rend());
  for (size_t k = 0; k < times.size(); ++k)
    visits.push_back(times[(k * 7919) % times.size()]);

  for (uint32_t utc : visits) {
    FUZZ_CHECK(h.IsInBadPeriod(a, utc) == InBad(bad, utc),
               "array %d: IsInBadPeriod(%u)", a, utc);
    FUZZ_CHECK(h.IsInGoodPeriod(a, utc) != InBad(bad, utc),
               "array %d: IsInGoodPeriod(%u)", a, utc);
    const int32_t index = h.Index(a, utc);
    FUZZ_CHECK(index == ReferenceIndex(s.utc, a, utc),
               "array %d: Index(%u) = %d, expected %d", a, utc, index,
               ReferenceIndex(s.utc, a, utc));
    const double area = h.NHexagons(a, utc);
    FUZZ_CHECK(Same(area, ReferenceArea(s, a, utc)),
               "array %d: NHexagons(%u) = %.17g, expected %.17g", a, utc, area,
               ReferenceArea(s, a, utc));
  }

  // Exposure windows: before, across and after the series, one second,
  // an empty window and the top of the 32-bit range.
  std::vector<std::pair<uint32_t, uint32_t>> windows = {
      {0xFFFFFFFFu - 200, 0xFFFFFFFFu}, {100, 99}, {0, 0}};
  if (!s.utc.empty()) {
    const uint32_t first = s.utc.front(), last = s.utc.back();
    windows.insert(
        windows.end(),
        {{first - 125, first + 36000},
         {last - 3000, last + 250},
         {first + 17, first + 17},
         {first + 30, last < first + 30 + 86400 ? last : first + 30 + 86400}});
  }
  for (const auto& w : windows) {
    if (w.second >= w.first && w.second - w.first > 200000) continue;
    const double got = h.Exposure(a, w.first, w.second);
    const double expected = ReferenceExposure(s, a, w.first, w.second);
    FUZZ_CHECK(Same(got, expected) ||
                   std::fabs(got - expected) <= 1e-12 * std::fabs(expected),
               "array %d: Exposure(%u, %u) = %.17g, expected %.17g", a, w.first,
               w.second, got, expected);
  }
}

// The text of an archive section; `cut` tells whether it is cut short.
std::string ArchiveText(const std::string& section, int array, bool& cut) {
  cut = !section.empty() && section[0] == '!';
  if (section.empty() || section[0] != '+')
    return cut ? section.substr(1) : section;
  std::string text;
  char record[80];
  for (uint32_t k = 0; k < 1200; ++k) {
    if (array == 0)
      snprintf(record, sizeof record, "%u 0 %u\n", 1000000000u + 60 * k,
               40 + k % 13);
    else
      snprintf(record, sizeof record, "%u %u 0 0\n", 1000000000u + 60 * k,
               1400 + k % 17);
    text += record;
  }
  return text + section.substr(1);
}

void WriteArchive(const std::string& path, const std::string& text, bool cut) {
  std::string data = Compress(text);
  if (cut) data.resize(data.size() / 2);
  WriteFile(path, data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize("fuzz_hexagon");
  gBadDir = Folder("bad");
  gInfillDir = Folder("infill");
  gRegularDir = Folder("regular");
  gBadPeriodDir = gBadDir;
  gHexagonT3CorDir = gInfillDir;
  gHexagonDir = gRegularDir;
  gScratchDir = Folder("scratch");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> sections = Sections(data, size);
  auto section = [&](size_t k) {
    return k < sections.size() ? sections[k] : std::string();
  };
  ClearFolder(gInfillDir);
  ClearFolder(gRegularDir);
  WriteFile(gBadDir + "InfillBadPeriods_010808_300915.dat", section(0));
  WriteFile(gBadDir + "BadPeriods_010104_300915.dat", section(1));
  const char* const names[] = {"",
                               "",
                               "Infill_HexagonsHr_A.out.bz2",
                               "Infill_HexagonsHr_B.out.bz2",
                               "HexagonsMn_A.out.bz2",
                               "HexagonsMn_B.out.bz2",
                               "HexagonsMn_2009_nocor.out.bz2"};
  std::vector<std::string> texts[2];
  for (size_t k = 2; k < 7 && k < sections.size(); ++k) {
    const int array = k < 4 ? 0 : 1;
    bool cut = false;
    const std::string text = ArchiveText(sections[k], array, cut);
    WriteArchive((array == 0 ? gInfillDir : gRegularDir) + names[k], text, cut);
    if (k < 6 && !cut) texts[array].push_back(text);
  }

  const BadPeriods bad[2] = {ReadBadPeriods(section(0)),
                             ReadBadPeriods(section(1))};
  const HexagonData h;
  for (int a = 0; a < 2; ++a) {
    const Series s = ReadSeries(texts[a], a, bad[a]);
    Note("array %d: %zu bad periods, %zu samples", a, bad[a].start.size(),
         s.utc.size());
    CheckArray(h, static_cast<ENUMARRAY>(a), bad[a], s);
  }
  FUZZ_CHECK(CountEntries(gScratchDir) == 0,
             "the constructor left files in the scratch folder");
  FUZZ_CHECK(!FileExists(".tmpHexFile"), "the constructor left .tmpHexFile");
  return 0;
}
