// Hexagon data and exposure.
//
// Loading an array: every archive of the array's directory is decompressed
// in memory, the lines of all archives are put in the order of a numeric
// line sort (ascending leading number, equal numbers in whole-line byte
// order), and the sorted text is read as one stream of fields. Nothing is
// written to the scratch or the working directory.
#include "HexagonTools.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include "Bunzip2.h"
#include "Bunzip2Parallel.h"
#include "Directories.h"
#include "EventReaderSettings.h"
#include "FileNames.h"
#include "Messages.h"
#include "Progress.h"
#include "ProgressInternal.h"
#include "TextParsing.h"
#include "TimeSearch.h"
#include "TuvoUtil.h"

namespace {

constexpr const char* kConstructor = "HexagonData::HexagonData";

// Exposure: one sample per minute.
constexpr uint32_t kExposureStep = 60;
// The double nearest 1 / 31557600 (seconds to years of 365.25 days).
constexpr double kSecondToYear = 3.168808781402895e-8;
constexpr int kBadPeriodFields = 16;

// The files and record layout of one array.
struct ArrayLayout {
  const char* label;          // "infill" or "regular", as in the messages
  const char* badPeriodFile;  // in gBadPeriodDir
  const char* prefix;         // archive names begin with it
  const char* excluded;       // archive name left out, or nullptr
  int fields;                 // fields per archive record
  int countField;             // 0-based field holding the hexagon count
  double cellArea;            // km^2 per hexagon cell
};

const ArrayLayout kLayout[2] = {
    {"infill", "InfillBadPeriods_010808_300915.dat", "Infill_HexagonsHr_",
     nullptr, 3, 2, 0.4875},
    {"regular", "BadPeriods_010104_300915.dat", "HexagonsMn_",
     "HexagonsMn_2009_nocor.out.bz2", 4, 1, 1.95}};

const std::string& ArchiveDir(ENUMARRAY array) {
  return array == kInfill ? gHexagonT3CorDir : gHexagonDir;
}

// An array value other than kInfill and kRegular would index outside every
// per-array table.
void CheckArray(ENUMARRAY array, const char* source) {
  if (array != kInfill && array != kRegular)
    Message(kFatal, source, "array %d is neither infill (0) nor regular (1)",
            static_cast<int>(array));
}

// Reads the sorted lines as one stream of fields; line breaks separate
// fields like any other white space. In the merged text every line keeps
// its line end, so a field never runs into the end of the text there.
class FieldStream {
 public:
  FieldStream(const char* text, const std::vector<morvex::TextLine>& lines)
      : fText(text), fLines(lines) {}

  // Moves to the start of the next field; false at the end of the text.
  bool SkipSpace() {
    for (;;) {
      while (fP < fEnd && morvex::IsCSpace(*fP)) ++fP;
      if (fP < fEnd) return true;
      if (fNext == fLines.size()) return false;
      const morvex::TextLine& line = fLines[fNext++];
      fP = fText + line.offset;
      fEnd = fP + line.length + 1;  // with its line end
    }
  }
  // True when the last field read ends exactly at the end of the text.
  bool AtEndOfText() const { return fP == fEnd && fNext == fLines.size(); }
  // Index of the line being read, for the progress display.
  size_t LineIndex() const { return fNext == 0 ? 0 : fNext - 1; }

  const char*& Pos() { return fP; }
  const char* End() const { return fEnd; }

 private:
  const char* fText;
  const std::vector<morvex::TextLine>& fLines;
  size_t fNext = 0;
  const char* fP = nullptr;
  const char* fEnd = nullptr;
};

// Decompressed text of one archive, ready to be merged. A last line that
// does not end with white space is left out: its last field runs into the
// end of the archive, so the record is incomplete by the reading rule. A
// last line that ends with other white space gets a line end, so that it
// never joins the first line of the next archive.
void CloseArchiveText(std::string& text, size_t begin) {
  if (text.size() == begin) return;
  if (!morvex::IsCSpace(text.back())) {
    const size_t lastEnd = text.find_last_of('\n');
    text.resize(lastEnd == std::string::npos || lastEnd < begin ? begin
                                                                : lastEnd + 1);
  } else if (text.back() != '\n') {
    text.push_back('\n');
  }
}

// The most text one archive may hold: a month of samples every second
// takes about 60 MB. A larger archive (a decompression bomb, a wrong file)
// is skipped with a warning, as one that does not decompress.
constexpr size_t kMaxArchiveText = 64u << 20;

void WarnTooLarge(const std::string& path) {
  Message(kWarning, kConstructor,
          "archive %s holds more than %zu MB of text, skipped", path.c_str(),
          kMaxArchiveText >> 20);
}

// Names of the array's archives in the directory, in listing order: every
// name that begins with the prefix, except the excluded one.
std::vector<std::string> ListArchives(const std::string& dir,
                                      const ArrayLayout& layout) {
  DIR* listing = opendir(dir.c_str());
  if (!listing)
    Message(kFatal, kConstructor, "unable to open %s directory...",
            dir.c_str());
  std::vector<std::string> names;
  const size_t prefixLength = std::strlen(layout.prefix);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefixLength, layout.prefix) != 0) continue;
    if (layout.excluded && name == layout.excluded) continue;
    if (!morvex::IsPlainFileName(name)) continue;
    names.push_back(name);
  }
  closedir(listing);
  return names;
}

// The decompressed text of all archives of an array and its lines in sorted
// order, with where each archive's text begins in it.
struct MergedText {
  std::string text;
  std::vector<morvex::TextLine> lines;
  std::vector<size_t> archiveBegin;  // ascending
  std::vector<std::string> archivePath;

  // The archive and the line number (from 1) of the line at `offset`.
  std::pair<const std::string*, size_t> Origin(size_t offset) const {
    const size_t k = static_cast<size_t>(
        std::upper_bound(archiveBegin.begin(), archiveBegin.end(), offset) -
        archiveBegin.begin());
    if (k == 0) return {nullptr, 0};
    const auto from = text.begin() + morvex::Offset(archiveBegin[k - 1]);
    const auto to = text.begin() + morvex::Offset(offset);
    return {&archivePath[k - 1],
            static_cast<size_t>(std::count(from, to, '\n')) + 1};
  }
};

// Most refused records warned about one by one, per array.
constexpr uint64_t kRejectMessages = 10;

// The reason for which a record is refused, or -1 when it is kept.
int RecordRejection(int64_t gps, double count) {
  if (gps < 0 || gps > 2147483647) return kHexRejectTime;
  if (!(count >= 0.) || !(count <= HexagonData::MaxHexagonCount))
    return kHexRejectCount;
  return -1;
}

// Warns about a refused record, naming its archive and line, while the
// array's refusals are few; counts it.
void RefuseRecord(const MergedText& merged, size_t line, const char* label,
                  int reason, int64_t gps, double count, uint64_t* counts) {
  uint64_t total = 0;
  for (int r = 0; r < kNHexRejectReasons; ++r) total += counts[r];
  ++counts[reason];
  if (total >= kRejectMessages) return;
  const auto origin =
      merged.Origin(line < merged.lines.size() ? merged.lines[line].offset : 0);
  const char* path = origin.first ? origin.first->c_str() : label;
  if (reason == kHexRejectTime)
    Message(kWarning, kConstructor,
            "%s line %zu: GPS second %lld outside 0 ... 2147483647, record "
            "refused",
            path, origin.second, static_cast<long long>(gps));
  else
    Message(kWarning, kConstructor,
            "%s line %zu: hexagon count %g outside 0 ... %g, record refused",
            path, origin.second, count, HexagonData::MaxHexagonCount);
}

// The one warning with the counts of an array's refused records.
void ReportRefused(const char* label, const uint64_t* counts) {
  uint64_t total = 0;
  for (int r = 0; r < kNHexRejectReasons; ++r) total += counts[r];
  if (total == 0) return;
  char text[256];
  int n = snprintf(text, sizeof text, "%llu %s-hexagon records refused",
                   static_cast<unsigned long long>(total), label);
  const char* separator = ": ";
  for (int r = 0;
       r < kNHexRejectReasons && n > 0 && static_cast<size_t>(n) < sizeof text;
       ++r) {
    if (counts[r] == 0) continue;
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s%llu %s",
                  separator, static_cast<unsigned long long>(counts[r]),
                  HexRejectReasonName(r));
    separator = ", ";
  }
  Message(kWarning, kConstructor, "%s%s", text,
          total > kRejectMessages ? " (the first ones named above)" : "");
}

MergedText MergeArchives(const std::string& dir, const ArrayLayout& layout) {
  MergedText merged;
  std::string& text = merged.text;
  for (const std::string& name : ListArchives(dir, layout)) {
    const std::string path = dir + name;
    const size_t begin = text.size();
    merged.archiveBegin.push_back(begin);
    merged.archivePath.push_back(path);
    std::string error;
    bool tooLarge = false;
    const bool ok = morvex::Bunzip2Stream(
        path,
        [&text, begin, &tooLarge](const char* data, size_t size) {
          tooLarge = text.size() - begin + size > kMaxArchiveText;
          if (!tooLarge) text.append(data, size);
          return !tooLarge;
        },
        error);
    if (tooLarge) {
      text.resize(begin);
      WarnTooLarge(path);
      continue;
    }
    if (!ok) {
      text.resize(begin);
      Message(kWarning, kConstructor,
              "archive %s does not decompress completely, skipped (%s)",
              path.c_str(), error.c_str());
      continue;
    }
    CloseArchiveText(text, begin);
    const char* base = text.data();
    for (size_t p = begin; p < text.size();) {
      const size_t length = text.find('\n', p) - p;
      merged.lines.push_back(morvex::MakeLine(base, p, length));
      p += length + 1;
    }
  }
  morvex::SortLines(merged.lines, text.data());
  return merged;
}

// ---------------------------------------------------------------------------
// The records path: each archive is decompressed and read on a thread of its
// own, straight into (GPS second, hexagon count) records, and the records
// of all archives are put in time order, merged in the order of their months.
// This holds only the records, never the text. It gives what the merged
// text gives as long as every line is a plain record (exactly the fields of
// the layout, a GPS second of decimal digits, a count in the usual range)
// and no two records of the same second differ: the line sort then orders
// the records by their GPS second, and the field stream reads one record per
// line. For anything else (a malformed line, which ends the field stream,
// records the text's byte order would order, a count or time out of the
// usual range, which the merged-text reading checks) the array is read
// through the merged text instead.
// ---------------------------------------------------------------------------

// The hexagon counts the records path takes; others go through the merged
// text.
constexpr double kPlainCountLimit = 1e5;
// Longer lines are not plain records.
constexpr size_t kMaxRecordLine = 4096;

struct ArchiveRecords {
  std::vector<uint32_t> gps;
  std::vector<double> count;
  bool ok = true;         // decompressed completely
  bool tooLarge = false;  // over kMaxArchiveText
  bool plain = true;      // every line a plain record
  bool ascending = true;  // GPS seconds never decrease
  std::string error;
};

// Reads one line (without its newline) as a plain record. False when it is
// not one; a blank line is one without a record.
bool ParsePlainRecord(const char* p, const char* end, const ArrayLayout& layout,
                      ArchiveRecords& out) {
  while (p < end && morvex::IsCSpace(*p)) ++p;
  if (p == end) return true;
  const char* q = p;
  uint64_t gps = 0;
  while (q < end && morvex::IsDigit(*q) && q - p <= 10) {
    gps = gps * 10 + static_cast<uint64_t>(*q - '0');
    ++q;
  }
  if (q == p || q - p > 10 || gps > 2147483647u ||
      (q < end && !morvex::IsCSpace(*q)))
    return false;
  double count = 0.;
  for (int f = 1; f < layout.fields; ++f) {
    while (q < end && morvex::IsCSpace(*q)) ++q;
    if (q == end) return false;
    if (!morvex::ParseDouble(q, end, f == layout.countField ? &count : nullptr))
      return false;
    if (q < end && !morvex::IsCSpace(*q)) return false;
  }
  while (q < end && morvex::IsCSpace(*q)) ++q;
  if (q != end) return false;  // more fields than a record has
  // A count the merged-text reading would refuse goes there, to be named.
  if (!(count >= 0. && count <= kPlainCountLimit &&
        count <= HexagonData::MaxHexagonCount))
    return false;
  const uint32_t value = static_cast<uint32_t>(gps);
  if (!out.gps.empty() && value < out.gps.back()) out.ascending = false;
  out.gps.push_back(value);
  out.count.push_back(count);
  return true;
}

// Decompresses one archive into its records, line by line. Stops early
// (leaving `plain` false) at the first line that is not a plain record, or
// when `stop` is set by another archive's.
void ReadArchiveRecords(const std::string& path, const ArrayLayout& layout,
                        const std::atomic<bool>& stop, ArchiveRecords& out) {
  std::string carry;
  size_t total = 0;
  const bool ok = morvex::Bunzip2Stream(
      path,
      [&](const char* data, size_t size) {
        total += size;
        if (total > kMaxArchiveText) {
          out.tooLarge = true;
          return false;
        }
        const char* p = data;
        const char* end = data + size;
        while (p < end) {
          const char* newline = static_cast<const char*>(
              memchr(p, '\n', static_cast<size_t>(end - p)));
          const char* lineEnd = newline ? newline : end;
          if (carry.size() + static_cast<size_t>(lineEnd - p) >
              kMaxRecordLine) {
            out.plain = false;
            return false;
          }
          if (!newline) {
            carry.append(p, end);
            break;
          }
          bool plain;
          if (carry.empty()) {
            plain = ParsePlainRecord(p, newline, layout, out);
          } else {
            carry.append(p, newline);
            plain = ParsePlainRecord(carry.data(), carry.data() + carry.size(),
                                     layout, out);
            carry.clear();
          }
          if (!plain || stop.load(std::memory_order_relaxed)) {
            out.plain = false;
            return false;
          }
          p = newline + 1;
        }
        return true;
      },
      out.error);
  if (!out.plain) return;
  if (!ok) {
    // Nothing of an archive that does not decompress completely is kept.
    out.ok = false;
    out.gps.clear();
    out.count.clear();
    return;
  }
  // A last line without newline: a record when it ends with white space,
  // else cut short, and left out as the field stream leaves it.
  if (!carry.empty() && morvex::IsCSpace(carry.back()) &&
      !ParsePlainRecord(carry.data(), carry.data() + carry.size(), layout, out))
    out.plain = false;
  // The records stay until all archives are read: without the room that
  // growing them left.
  out.gps.shrink_to_fit();
  out.count.shrink_to_fit();
}

// Reads the archives on the decompression threads. Returns false as soon as
// one of them is not made of plain records.
bool ReadAllRecords(const std::string& dir,
                    const std::vector<std::string>& names,
                    const ArrayLayout& layout,
                    std::vector<ArchiveRecords>& records) {
  records.assign(names.size(), ArchiveRecords());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> outOfMemory{false};
  auto work = [&] {
    for (size_t k; !stop && (k = next++) < names.size();) {
      try {
        ReadArchiveRecords(dir + names[k], layout, stop, records[k]);
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
        records[k].plain = false;
      }
      if (!records[k].plain) stop = true;
    }
  };
  const size_t threads = std::min<size_t>(
      morvex::ResolveThreads(EventReaderSettings::DecompressionThreads),
      names.size());
  {
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    try {
      work();
    } catch (...) {
      stop = true;
      for (std::thread& t : pool) t.join();
      throw;
    }
    for (std::thread& t : pool) t.join();
  }
  if (outOfMemory) throw std::bad_alloc();
  return !stop;
}

// The records of all archives in time order: (archive, first record, end)
// runs. False when two records of the same second differ, so that the
// text's byte order would decide between them.
struct RecordRun {
  size_t archive, begin, end;
};

bool OrderRecords(std::vector<ArchiveRecords>& records,
                  std::vector<std::pair<uint32_t, double>>& sorted,
                  std::vector<RecordRun>& runs) {
  // Months in the order of their first record.
  std::vector<size_t> order;
  for (size_t k = 0; k < records.size(); ++k)
    if (!records[k].gps.empty()) order.push_back(k);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return records[a].gps.front() < records[b].gps.front();
  });
  bool inOrder = true;
  for (size_t i = 0; i < order.size() && inOrder; ++i) {
    const ArchiveRecords& r = records[order[i]];
    inOrder = r.ascending &&
              (i == 0 || records[order[i - 1]].gps.back() <= r.gps.front());
  }
  auto sameSecondDiffers = [](uint32_t g1, double c1, uint32_t g2, double c2) {
    return g1 == g2 && !(c1 == c2);
  };
  if (inOrder) {
    for (size_t i = 0; i < order.size(); ++i) {
      const ArchiveRecords& r = records[order[i]];
      for (size_t j = 1; j < r.gps.size(); ++j)
        if (sameSecondDiffers(r.gps[j - 1], r.count[j - 1], r.gps[j],
                              r.count[j]))
          return false;
      if (i > 0) {
        const ArchiveRecords& p = records[order[i - 1]];
        if (sameSecondDiffers(p.gps.back(), p.count.back(), r.gps.front(),
                              r.count.front()))
          return false;
      }
      runs.push_back({order[i], 0, r.gps.size()});
    }
    return true;
  }
  // Months that overlap: all records sorted by their second.
  for (const size_t k : order)
    for (size_t j = 0; j < records[k].gps.size(); ++j)
      sorted.emplace_back(records[k].gps[j], records[k].count[j]);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t j = 1; j < sorted.size(); ++j)
    if (sameSecondDiffers(sorted[j - 1].first, sorted[j - 1].second,
                          sorted[j].first, sorted[j].second))
      return false;
  return true;
}

// Drives the progress display over the lines being read.
class ProgressSteps {
 public:
  explicit ProgressSteps(size_t lines)
      : fN(static_cast<int>(std::min<size_t>(lines, 0x7FFFFFFF))) {}
  void Show(size_t line) {
    if (fN == 0) return;
    fDisplay.Show(static_cast<int>(std::min<size_t>(line, fN - 1)), fN);
  }

 private:
  int fN;
  morvex::PercentDisplay fDisplay;
};

// Whether utc lies in one of the sorted, disjoint ranges. `r` carries the
// position of the previous call, so that increasing times walk forward.
inline bool InRanges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                     uint32_t utc, size_t& r) {
  if (r > 0 && r <= ranges.size() && ranges[r - 1].second >= utc) {
    r = std::lower_bound(
            ranges.begin(), ranges.end(), utc,
            [](const auto& range, uint32_t u) { return range.second < u; }) -
        ranges.begin();
  }
  while (r < ranges.size() && ranges[r].second < utc) ++r;
  return r < ranges.size() && ranges[r].first <= utc;
}

// Loads the samples of an array through the records path; false, with
// nothing loaded, when the array must be read through the merged text.
bool LoadRecords(const std::string& dir, const ArrayLayout& layout,
                 const std::vector<std::pair<uint32_t, uint32_t>>& badRanges,
                 std::vector<uint32_t>& utcTime, std::vector<uint32_t>& gpsTime,
                 std::vector<double>& hexArea) {
  const std::vector<std::string> names = ListArchives(dir, layout);
  std::vector<ArchiveRecords> records;
  if (!ReadAllRecords(dir, names, layout, records)) return false;
  std::vector<std::pair<uint32_t, double>> sorted;
  std::vector<RecordRun> runs;
  if (!OrderRecords(records, sorted, runs)) return false;

  // The archives that add nothing, in listing order, as the merged text
  // reports them.
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string path = dir + names[k];
    if (records[k].tooLarge)
      WarnTooLarge(path);
    else if (!records[k].ok)
      Message(kWarning, kConstructor,
              "archive %s does not decompress completely, skipped (%s)",
              path.c_str(), records[k].error.c_str());
  }

  size_t total = sorted.size();
  for (const RecordRun& run : runs) total += run.end - run.begin;
  StartCompt("reading the %s-hexagon archives in %s ", layout.label,
             dir.c_str());
  ProgressSteps progress(total);
  utcTime.clear();
  gpsTime.clear();
  hexArea.clear();
  utcTime.reserve(total);
  gpsTime.reserve(total);
  hexArea.reserve(total);
  size_t badHint = 0;
  auto add = [&](uint32_t gps, double count) {
    const uint32_t utc = morvex::GPSToUTC(gps);
    double area = count * layout.cellArea;
    if (InRanges(badRanges, utc, badHint)) area = 0.;
    utcTime.push_back(utc);
    gpsTime.push_back(gps);
    hexArea.push_back(area);
    progress.Show(utcTime.size() - 1);
  };
  size_t copied = 0;
  for (const RecordRun& run : runs) {
    ArchiveRecords& r = records[run.archive];
    for (size_t j = run.begin; j < run.end; ++j) add(r.gps[j], r.count[j]);
    // Each month's records go as soon as they are copied, and their memory
    // goes back to the system every few months: the copy does not need room
    // for both.
    std::vector<uint32_t>().swap(r.gps);
    std::vector<double>().swap(r.count);
    if (++copied % 8 == 0) malloc_trim(0);
  }
  for (const auto& record : sorted) add(record.first, record.second);
  EndCompt();
  return true;
}

// The exposure sum over the minutes utc, utc + 60, ... <= last, all inside
// [t[0], t[n-1]] of an ascending grid, continuing `sum`. Each minute takes
// the area that NHexagons gives: the sample interval i is one before the
// lower bound j of the minute (or 0), which only moves forward. Kept out of
// line, so that the sum stays in a register.
__attribute__((noinline)) double SumInside(const uint32_t* time,
                                           const double* area, size_t n,
                                           uint64_t utc, uint64_t last,
                                           double sum) {
  size_t j =
      std::lower_bound(time, time + n, static_cast<uint32_t>(utc)) - time;
  // On a regular grid the position inside the interval repeats from one
  // minute to the next: its fraction is computed once per change.
  uint32_t lastOffset = 0, lastSpan = 0;
  double x = 0.;
  for (; utc <= last; utc += kExposureStep) {
    while (time[j] < utc) ++j;
    double value;
    const size_t i = j == 0 ? 0 : j - 1;
    if (i == 0 || i + 1 >= n || time[i + 1] == time[i]) {
      value = area[i];
    } else {
      const uint32_t offset = static_cast<uint32_t>(utc) - time[i];
      const uint32_t span = time[i + 1] - time[i];
      if (offset != lastOffset || span != lastSpan) {
        x = static_cast<double>(offset) / static_cast<double>(span);
        lastOffset = offset;
        lastSpan = span;
      }
      value = area[i + 1] * x + (1 - x) * area[i];
    }
    sum = sum + value * kExposureStep;
  }
  return sum;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

bool HexagonData::ReadThroughMergedText = false;

const char* HexRejectReasonName(int reason) {
  switch (reason) {
    case kHexRejectTime:
      return "GPS second out of range";
    case kHexRejectCount:
      return "hexagon count out of range";
    default:
      return "unknown";
  }
}

double HexagonData::MaxHexagonCount = 1e6;

uint64_t HexagonData::NextGeneration() {
  // Generations handed out so far in the process.
  static std::atomic<uint64_t> generations{0};
  return ++generations;
}

HexagonData::HexagonData()
    : _NTimes{0, 0},
      _NBadPeriods{0, 0},
      _Ascending{true, true},
      _LastLowerBound{0, 0} {
  LoadBadPeriods(kInfill);
  LoadBadPeriods(kRegular);
  Message(kInfo, kConstructor, "bad period files loaded");
  LoadArchives(kInfill);
  LoadArchives(kRegular);
}

HexagonData::HexagonData(ENUMARRAY array)
    : _NTimes{0, 0},
      _NBadPeriods{0, 0},
      _Ascending{true, true},
      _LastLowerBound{0, 0} {
  CheckArray(array, kConstructor);
  LoadBadPeriods(array);
  Message(kInfo, kConstructor, "bad period file loaded");
  LoadArchives(array);
}

HexagonData::~HexagonData() {}

void HexagonData::LoadBadPeriods(ENUMARRAY array) {
  const std::string path = gBadPeriodDir + kLayout[array].badPeriodFile;
  std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
  if (!in) Message(kFatal, kConstructor, "%s file not found", path.c_str());
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  const char* p = text.data();
  const char* end = p + text.size();
  // A record counts when all its 16 fields are read.
  for (;;) {
    int32_t field[kBadPeriodFields];
    int k = 0;
    for (; k < kBadPeriodFields; ++k) {
      while (p < end && morvex::IsCSpace(*p)) ++p;
      if (!morvex::ParseInteger(p, end, field[k])) break;
    }
    if (k < kBadPeriodFields) break;
    _BadStart[array].push_back(static_cast<uint32_t>(field[0]));
    _BadStartAux[array].push_back(static_cast<uint32_t>(field[1]));
    _BadEnd[array].push_back(static_cast<uint32_t>(field[8]));
    _BadEndAux[array].push_back(static_cast<uint32_t>(field[9]));
  }
  _NBadPeriods[array] = static_cast<uint32_t>(_BadStart[array].size());

  // The same periods as sorted, disjoint ranges for the lookups. A period
  // whose end lies before its start holds no second.
  auto& ranges = _BadRanges[array];
  ranges.clear();
  for (size_t k = 0; k < _BadStart[array].size(); ++k) {
    if (_BadStart[array][k] <= _BadEnd[array][k])
      ranges.emplace_back(_BadStart[array][k], _BadEnd[array][k]);
  }
  std::sort(ranges.begin(), ranges.end());
  size_t kept = 0;
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (kept > 0 && ranges[k].first <= ranges[kept - 1].second) {
      ranges[kept - 1].second =
          std::max(ranges[kept - 1].second, ranges[k].second);
    } else {
      ranges[kept++] = ranges[k];
    }
  }
  ranges.resize(kept);
}

// An allocation failure anywhere in the loading is the library's fatal end.
void HexagonData::LoadArchives(ENUMARRAY array) try {
  const ArrayLayout& layout = kLayout[array];
  if (!ReadThroughMergedText &&
      LoadRecords(ArchiveDir(array), layout, _BadRanges[array], _UTCTime[array],
                  _GPSTime[array], _HexArea[array])) {
    _NTimes[array] = static_cast<uint32_t>(_UTCTime[array].size());
    BuildLookups(array);
    Message(kInfo, kConstructor, "%d %s-hexagon data loaded",
            static_cast<int>(_NTimes[array]), layout.label);
    return;
  }
  const MergedText merged = MergeArchives(ArchiveDir(array), layout);

  StartCompt("reading the %s-hexagon archives in %s ", layout.label,
             ArchiveDir(array).c_str());
  ProgressSteps progress(merged.lines.size());
  auto& utcTime = _UTCTime[array];
  auto& gpsTime = _GPSTime[array];
  auto& hexArea = _HexArea[array];
  utcTime.clear();
  gpsTime.clear();
  hexArea.clear();
  utcTime.reserve(merged.lines.size());
  gpsTime.reserve(merged.lines.size());
  hexArea.reserve(merged.lines.size());

  FieldStream stream(merged.text.data(), merged.lines);
  size_t badHint = 0;
  for (;;) {
    int64_t gpsField = 0;  // wide, so that a negative or too large one shows
    double count = 0.;
    bool complete = true;
    for (int f = 0; f < layout.fields && complete; ++f) {
      if (!stream.SkipSpace()) {
        complete = false;
      } else if (f == 0) {
        complete = morvex::ParseInteger(stream.Pos(), stream.End(), gpsField);
      } else {
        complete =
            morvex::ParseDouble(stream.Pos(), stream.End(),
                                f == layout.countField ? &count : nullptr);
      }
    }
    if (!complete || stream.AtEndOfText()) break;
    const int refused = RecordRejection(gpsField, count);
    if (refused >= 0) {
      RefuseRecord(merged, stream.LineIndex(), layout.label, refused, gpsField,
                   count, _NRejected[array]);
      continue;
    }
    const uint32_t gps = static_cast<uint32_t>(gpsField);

    const uint32_t utc = morvex::GPSToUTC(gps);
    double area = count * layout.cellArea;
    if (InRanges(_BadRanges[array], utc, badHint)) area = 0.;
    utcTime.push_back(utc);
    gpsTime.push_back(gps);
    hexArea.push_back(area);
    progress.Show(stream.LineIndex());
  }
  EndCompt();
  _NTimes[array] = static_cast<uint32_t>(utcTime.size());
  ReportRefused(layout.label, _NRejected[array]);
  BuildLookups(array);
  Message(kInfo, kConstructor, "%d %s-hexagon data loaded",
          static_cast<int>(_NTimes[array]), layout.label);
} catch (const std::bad_alloc&) {
  Message(kFatal, kConstructor,
          "out of memory while loading the hexagon archives");
}

void HexagonData::BuildLookups(ENUMARRAY array) {
  const auto& t = _UTCTime[array];
  _Ascending[array] = std::is_sorted(t.begin(), t.end());
  _LastLowerBound[array] = 0;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

bool HexagonData::IsInBadPeriod(ENUMARRAY array, uint32_t utc) const {
  CheckArray(array, "HexagonData::IsInBadPeriod");
  const auto& ranges = _BadRanges[array];
  const auto r = std::lower_bound(
      ranges.begin(), ranges.end(), utc,
      [](const auto& range, uint32_t u) { return range.second < u; });
  return r != ranges.end() && r->first <= utc;
}

bool HexagonData::IsInGoodPeriod(ENUMARRAY array, uint32_t utc) const {
  return !IsInBadPeriod(array, utc);
}

int32_t HexagonData::Index(ENUMARRAY array, uint32_t utc) const {
  static const char* const kSource = "HexagonData::Index";
  CheckArray(array, kSource);
  const auto& t = _UTCTime[array];
  const size_t n = std::min<size_t>(_NTimes[array], t.size());
  if (n == 0) {
    Message(kWarning, kSource,
            "no %s-hexagon data loaded, utc time %d has no sample",
            kLayout[array].label, static_cast<int>(utc));
    return -1;
  }
  if (utc < t[0]) {
    Message(kWarning, kSource, "utc time %d too small!", static_cast<int>(utc));
    return 0;
  }
  if (utc > t[n - 1]) {
    Message(kWarning, kSource, "utc time %d too large!", static_cast<int>(utc));
    return static_cast<int32_t>(n - 1);
  }
  if (_Ascending[array]) return IndexFromLowerBound(array, utc);

  // Coarse-to-fine search, strides kMagIndexHexagons, /10, ... down to 10.
  return static_cast<int32_t>(morvex::CoarseToFineIndex(
      t.data(), n, utc, static_cast<size_t>(kMagIndexHexagons[array])));
}

// On an ascending grid the coarse-to-fine search ends on the lowest i with
// t[i] <= utc <= t[i+1], which is one before the lower bound j of utc (or 0
// when t[0] == utc). The lower bound of the previous lookup is tried first.
int32_t HexagonData::IndexFromLowerBound(ENUMARRAY array, uint32_t utc) const {
  const auto& t = _UTCTime[array];
  const size_t n = std::min<size_t>(_NTimes[array], t.size());
  size_t j = _LastLowerBound[array];
  if (j >= n) j = 0;
  if (t[j] < utc) {
    // Forward: a few steps, then a binary search in what is left.
    const size_t limit = std::min(n, j + 8);
    while (j < limit && t[j] < utc) ++j;
    if (j == limit && t[j - 1] < utc)
      j = static_cast<size_t>(std::lower_bound(t.begin() + morvex::Offset(j),
                                               t.begin() + morvex::Offset(n),
                                               utc) -
                              t.begin());
  } else if (j > 0 && t[j - 1] >= utc) {
    j = static_cast<size_t>(
        std::lower_bound(t.begin(), t.begin() + morvex::Offset(j), utc) -
        t.begin());
  }
  _LastLowerBound[array] = static_cast<uint32_t>(j);
  return static_cast<int32_t>(j == 0 ? 0 : j - 1);
}

double HexagonData::AreaAt(ENUMARRAY array, int32_t i, uint32_t utc) const {
  const auto& t = _UTCTime[array];
  const auto& a = _HexArea[array];
  const size_t n = std::min<size_t>(_NTimes[array], t.size());
  const size_t k = static_cast<size_t>(i);
  if (k == 0 || k + 1 >= n) return a[k];
  if (t[k + 1] == t[k]) return a[k];
  const double x =
      static_cast<double>(utc - t[k]) / static_cast<double>(t[k + 1] - t[k]);
  return a[k + 1] * x + (1 - x) * a[k];
}

double HexagonData::NHexagons(ENUMARRAY array, uint32_t utc) const {
  CheckArray(array, "HexagonData::NHexagons");
  const int32_t i = Index(array, utc);
  if (i < 0) return 0.;
  return AreaAt(array, i, utc);
}

double HexagonData::Exposure(ENUMARRAY array, uint32_t utcStart,
                             uint32_t utcEnd) const {
  static const char* const kSource = "HexagonData::Exposure";
  CheckArray(array, kSource);
  const auto& t = _UTCTime[array];
  const size_t n = std::min<size_t>(_NTimes[array], t.size());
  // The window is walked in 64 bits, so that a window ending near the top
  // of the 32-bit range ends too.
  uint64_t utc = utcStart;
  const uint64_t end = utcEnd;
  double sum = 0.;
  if (utc <= end && n == 0) {
    Message(kWarning, kSource, "no %s-hexagon data loaded, exposure 0",
            kLayout[array].label);
  } else if (!_Ascending[array]) {
    for (; utc <= end; utc += kExposureStep)
      sum = sum + NHexagons(array, static_cast<uint32_t>(utc)) * kExposureStep;
  } else if (utc <= end) {
    // Before the series: warned lookups of the first sample.
    for (; utc <= end && utc < t[0]; utc += kExposureStep)
      sum = sum + NHexagons(array, static_cast<uint32_t>(utc)) * kExposureStep;
    // Inside the series: the lower bound only moves forward.
    if (utc <= end && utc <= t[n - 1]) {
      const uint64_t last = std::min<uint64_t>(end, t[n - 1]);
      sum = SumInside(t.data(), _HexArea[array].data(), n, utc, last, sum);
      utc += (last - utc) / kExposureStep * kExposureStep + kExposureStep;
    }
    // After the series: warned lookups of the last sample.
    for (; utc <= end; utc += kExposureStep)
      sum = sum + NHexagons(array, static_cast<uint32_t>(utc)) * kExposureStep;
  }
  const double s = std::sin(kThetaMax[array] * morvex::kDegToRad);
  return s * s * morvex::kPi * sum * kSecondToYear;
}

// ---------------------------------------------------------------------------
// Coverage
// ---------------------------------------------------------------------------

std::vector<std::string> HexagonData::MissingMonths(ENUMARRAY array,
                                                    uint32_t utcStart,
                                                    uint32_t utcEnd) const {
  CheckArray(array, "HexagonData::MissingMonths");
  std::vector<std::string> missing;
  if (utcStart > utcEnd) return missing;
  const auto& t = _UTCTime[array];
  const size_t n = std::min<size_t>(_NTimes[array], t.size());
  const auto end = t.begin() + morvex::Offset(n);
  // Whether some sample lies in [from, to).
  auto anySample = [&](int64_t from, int64_t to) {
    if (_Ascending[array]) {
      const auto j = std::lower_bound(
          t.begin(), end, from,
          [](uint32_t a, int64_t b) { return static_cast<int64_t>(a) < b; });
      return j != end && static_cast<int64_t>(*j) < to;
    }
    return std::any_of(t.begin(), end,
                       [&](uint32_t u) { return u >= from && u < to; });
  };
  const time_t start = static_cast<time_t>(utcStart);
  std::tm month{};
  gmtime_r(&start, &month);
  int year = month.tm_year + 1900, mon = month.tm_mon;  // mon 0..11
  for (;;) {
    std::tm first{};
    first.tm_year = year - 1900;
    first.tm_mon = mon;
    first.tm_mday = 1;
    const int64_t from = static_cast<int64_t>(timegm(&first));
    if (from > static_cast<int64_t>(utcEnd)) break;
    if (++mon == 12) {
      mon = 0;
      ++year;
    }
    std::tm next{};
    next.tm_year = year - 1900;
    next.tm_mon = mon;
    next.tm_mday = 1;
    const int64_t to = static_cast<int64_t>(timegm(&next));
    if (!anySample(from, to)) {
      char name[32];
      snprintf(name, sizeof name, "%04d-%02d", first.tm_year + 1900,
               first.tm_mon + 1);
      missing.push_back(name);
    }
  }
  return missing;
}

std::vector<std::string> HexagonData::MissingMonths(uint32_t utcStart,
                                                    uint32_t utcEnd) const {
  return MissingMonths(EventReaderSettings::Array, utcStart, utcEnd);
}
