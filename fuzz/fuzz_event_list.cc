// A few event-list lines through IoMorvex: the column splitting, the
// conversions, the selection, the corrections and the energy.
//
// The first line of the input holds the reader's settings, one character
// each (a missing character counts as '0'; a digit stands for its value,
// any other character for its code, modulo the number of choices):
//   1  IoMorvex::T5: the digit (0, 4, 5, 6 known; the others warn for
//      every line)
//   2  IoMorvex::Array: infill, regular
//   3  zenith cut: 0 (kThetaMax, corrections), 30 (corrections),
//      70 (no corrections), 90 (no corrections), -10 (corrections)
//   4  energy assignment: bit 0 weather-corrected size, bit 1 geomagnetic,
//      bit 2 energy-dependent attenuation curve
//   5  time window: the default one, everything, one day in the weather
//      series
//   6  IoMorvex::QualityWeatherData: 10, 0, 100
//   7  the event-list folder: its own, or the scratch folder itself
// The rest is the decompressed list. It is compressed into the event-list
// folder and read with the public constructor. Every line is also converted
// here as the C library's atoi and atof do it (a column counts as a number
// when strtod or strtol read it up to white space) and selected by the
// documented rules of the reader, the T5 conditions from their table; the
// selected events must agree field by field, the lines not kept must agree
// reason by reason, and the scratch folder must be left as it was.
//
// Fatal paths kept out: with the energy-dependent attenuation curve
// the root finder stops the process when it cannot bracket or converge:
// for a size that is not finite, and for zenith angles beyond kThetaMax of
// the array; such inputs are not run (a finite size inside the
// table that stops it is a finding). The weather files are fixed and
// always present.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EnergyTools.h"
#include "FuzzSupport.h"
#include "GMFTools.h"
#include "IoMorvex.h"
#include "WeatherTools.h"

namespace {

using namespace fuzzsupport;

constexpr int kColumns = 48;
constexpr double kDegToRad = 0.017453292519943295;

std::string gListDir, gOwnScratch;
std::unique_ptr<WeatherCorrector> gWeather;

// An hourly weather series over 1199988000 .. 1200110400 with quality
// codes 0, 5, 20 and 200 and two records at the same second.
void WriteWeatherFiles(const std::string& dir) {
  WriteFile(dir + "WeatherCoeffs.dat",
            "862 1.06\n"
            "-0.001 -0.5 -0.2\n-0.0012 -0.45 -0.25\n-0.0014 -0.4 -0.3\n"
            "-0.0016 -0.35 -0.35\n-0.0018 -0.3 -0.4\n"
            "-0.00097 -0.82 -0.33\n-0.001 -0.8 -0.3\n-0.0011 -0.7 -0.28\n"
            "-0.0012 -0.6 -0.26\n-0.0013 -0.5 -0.24\n");
  std::string series;
  const int quality[] = {0, 0, 5, 0, 20, 0, 0, 200, 0, 5};
  for (int k = 0; k < 35; ++k) {
    const unsigned t = 1199988000u + 3600u * (k < 20 ? k : k - 1);
    char line[200];
    snprintf(line, sizeof line, "%u 0 %.1f %.4f %.4f 0 0 %d 0\n", t,
             860. + (k % 7), 1.05 + 0.002 * (k % 5), 1.055 + 0.001 * (k % 3),
             quality[k % 10]);
    series += line;
  }
  WriteFile(dir + "utctprh.dat", series);
}

struct Settings {
  int t5;
  ENUMARRAY array;
  double cut;
  bool useWeather, useGMF, useEnergyDependence;
  uint32_t start, end;
  int quality;
  bool listInScratch;
};

Settings ReadSettings(const std::string& line) {
  auto at = [&](size_t i) { return i < line.size() ? line[i] : '0'; };
  static const double kCut[] = {0., 30., 70., 90., -10.};
  static const uint32_t kStart[] = {1072911600u, 0u, 1200000000u};
  static const uint32_t kEnd[] = {1388530800u, 0xFFFFFFFFu, 1200086400u};
  static const int kQuality[] = {10, 0, 100};
  Settings s;
  s.t5 = Pick(at(0), 10);
  s.array = static_cast<ENUMARRAY>(Pick(at(1), 2));
  s.cut = kCut[Pick(at(2), 5)];
  const int sizes = Pick(at(3), 8);
  s.useWeather = sizes & 1;
  s.useGMF = sizes & 2;
  s.useEnergyDependence = sizes & 4;
  const int window = Pick(at(4), 3);
  s.start = kStart[window];
  s.end = kEnd[window];
  s.quality = kQuality[Pick(at(5), 3)];
  s.listInScratch = Pick(at(6), 2) == 1;
  return s;
}

// The columns of one line, split at spaces only.
std::vector<std::string> Split(const std::string& line, size_t& total) {
  std::vector<std::string> columns;
  size_t p = 0;
  total = 0;
  for (;;) {
    while (p < line.size() && line[p] == ' ') ++p;
    if (p == line.size()) break;
    const size_t q = std::min(line.find(' ', p), line.size());
    if (columns.size() < kColumns) columns.push_back(line.substr(p, q - p));
    ++total;
    p = q;
  }
  return columns;
}

// atoi as the C library has it: strtol, then the low 32 bits.
int32_t Atoi(const std::string& text) {
  const long v = strtol(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<unsigned long>(v)));
}
double Atof(const std::string& text) { return strtod(text.c_str(), nullptr); }

// Whether nothing but white space stands in `text` from `from` on (a NUL
// byte inside the column is not white space).
bool RestIsSpace(const std::string& text, size_t from) {
  for (size_t k = from; k < text.size(); ++k)
    if (!isspace(static_cast<unsigned char>(text[k]))) return false;
  return true;
}

// The documented rule for a number: a column is a number when strtod reads
// a number from it that only white space follows; an integer column is one
// also when strtol does.
bool IsRealNumber(const std::string& text) {
  char* end = nullptr;
  strtod(text.c_str(), &end);
  return end != text.c_str() &&
         RestIsSpace(text, static_cast<size_t>(end - text.c_str()));
}
bool IsIntegerNumber(const std::string& text) {
  char* end = nullptr;
  strtol(text.c_str(), &end, 10);
  return (end != text.c_str() &&
          RestIsSpace(text, static_cast<size_t>(end - text.c_str()))) ||
         IsRealNumber(text);
}

// The documented T5 table, written as the least value of column 42 that
// passes and the values of column 43 that pass (empty: any).
struct T5Row {
  int condition;
  long long least42;
  std::vector<int> allowed43;
};
const T5Row kT5Table[] = {
    {0, LLONG_MIN, {}}, {4, 4, {1, 2}}, {5, 5, {1}}, {6, 6, {}}};

bool PassesT5(int t5, int32_t q42, int32_t q43) {
  for (const T5Row& row : kT5Table) {
    if (row.condition != t5) continue;
    const bool allowed = row.allowed43.empty() ||
                         std::find(row.allowed43.begin(), row.allowed43.end(),
                                   q43) != row.allowed43.end();
    return q42 >= row.least42 && allowed;
  }
  return false;  // an unknown condition: never
}

// Whether the weather correction accepts the zenith angle (else fatal).
bool InWeatherTable(double theta) {
  const double bin = (1. / cos(theta * kDegToRad) - 1.) * 5;
  return bin > -1. && bin < 5.;
}

// The events the reader must keep, the number of lines and the lines not
// kept by reason; false when an event would reach a fatal path.
bool Expected(const std::string& list, const Settings& s,
              std::vector<MorvexEvent>& events, long long& lines,
              long long (&skipped)[kNSkipReasons]) {
  const double cut = s.cut == 0 ? kThetaMax[s.array] : s.cut;
  const bool correct = cut <= kThetaMax[s.array];
  const GMFCorrector gmf;
  EnergyTagger tagger(s.array, s.useWeather, s.useGMF, s.useEnergyDependence);
  lines = 0;
  for (long long& n : skipped) n = 0;
  size_t begin = 0;
  while (begin < list.size()) {
    size_t end = list.find('\n', begin);
    if (end == std::string::npos) end = list.size();
    size_t total = 0;  // every column, also those after the 48 used
    const std::vector<std::string> c =
        Split(list.substr(begin, end - begin), total);
    begin = end + 1;
    ++lines;
    bool numbers = true;
    const auto has = [&](int k) { return static_cast<size_t>(k) < c.size(); };
    const auto integer = [&](int k) {
      if (!has(k)) return 0;
      numbers = numbers && IsIntegerNumber(c[k]);
      return Atoi(c[k]);
    };
    const auto real = [&](int k, double& field) {
      if (!has(k)) return;
      numbers = numbers && IsRealNumber(c[k]);
      field = Atof(c[k]);
    };
    MorvexEvent e;
    e._Array = s.array;
    if (has(0)) e._Id = static_cast<uint64_t>(static_cast<int64_t>(integer(0)));
    real(2, e._Theta);
    real(3, e._Phi);
    if (has(7)) e._UTC = static_cast<uint32_t>(integer(7));
    real(11, e._S1000);
    real(12, e._ErrS1000);
    real(13, e._Aux13);
    real(14, e._Aux14);
    const int32_t gate = integer(21);
    real(38, e._Aux38);
    if (has(39)) e._Aux39 = integer(39);
    const int32_t q42 = gate != 0 && has(42) ? integer(42) : -1;
    const int32_t q43 = gate != 0 && has(43) ? integer(43) : -1;
    const int32_t flag = integer(47);
    e._IsT5 = PassesT5(s.t5, q42, q43) ? 1 : 0;
    int reason = -1;
    if (!has(47))
      reason = kSkipColumns;
    else if (IoMorvex::ListColumns > 0 &&
             total > static_cast<size_t>(IoMorvex::ListColumns))
      reason = kSkipExtraColumns;
    else if (!numbers)
      reason = kSkipNumber;
    else if (flag == 0)
      reason = kSkipFlag;
    else if (e._IsT5 != 1)
      reason = kSkipT5;
    else if (e._UTC < s.start || e._UTC > s.end)
      reason = kSkipWindow;
    else if (!(e._Theta <= cut))
      reason = kSkipZenith;
    else if (correct && !InWeatherTable(e._Theta))
      reason = kSkipWeatherTable;
    if (reason >= 0) {
      ++skipped[reason];
      continue;
    }
    if (correct) {
      gmf.CorrectSRef(e);
      // A negative shower size is refused as such once the weather is
      // usable; without usable weather the weather is named.
      const double factor =
          gWeather->CorrectSRef(e._Theta, 1., e._UTC, e._Array, s.quality);
      if (factor != WeatherData::kInvalid && e._S1000 < 0) {
        ++skipped[kSkipNegativeSize];
        continue;
      }
      e._S1000W = gWeather->CorrectSRef(e._Theta, e._S1000, e._UTC, e._Array,
                                        s.quality);
      if (e._S1000W < 0) {
        ++skipped[kSkipWeatherQuality];
        continue;
      }
      e._S1000WG = gWeather->CorrectSRef(e._Theta, e._S1000G, e._UTC, e._Array,
                                         s.quality);
    }
    if (s.useEnergyDependence) {
      const double size = s.useWeather ? (s.useGMF ? e._S1000WG : e._S1000W)
                                       : (s.useGMF ? e._S1000G : e._S1000);
      if (!std::isfinite(size) || !(std::fabs(e._Theta) <= kThetaMax[s.array]))
        return false;
    }
    tagger.SRefToEnergy(e);
    events.push_back(e);
  }
  return true;
}

void Compare(const MorvexEvent& a, const MorvexEvent& b, size_t k) {
  FUZZ_CHECK(a._Id == b._Id, "event %zu: id %llu, expected %llu", k,
             static_cast<unsigned long long>(a._Id),
             static_cast<unsigned long long>(b._Id));
  FUZZ_CHECK(a._UTC == b._UTC, "event %zu: utc %u, expected %u", k, a._UTC,
             b._UTC);
  FUZZ_CHECK(a._Aux39 == b._Aux39, "event %zu: column 39 %d, expected %d", k,
             a._Aux39, b._Aux39);
  FUZZ_CHECK(a._IsT5 == 1 && a._Array == b._Array, "event %zu", k);
  const struct {
    const char* name;
    double got, expected;
  } fields[] = {{"theta", a._Theta, b._Theta},
                {"phi", a._Phi, b._Phi},
                {"S1000", a._S1000, b._S1000},
                {"error of S1000", a._ErrS1000, b._ErrS1000},
                {"column 13", a._Aux13, b._Aux13},
                {"column 14", a._Aux14, b._Aux14},
                {"column 38", a._Aux38, b._Aux38},
                {"S1000G", a._S1000G, b._S1000G},
                {"S1000W", a._S1000W, b._S1000W},
                {"S1000WG", a._S1000WG, b._S1000WG},
                {"energy", a._Energy, b._Energy},
                {"error of the energy", a._ErrEnergy, b._ErrEnergy}};
  for (const auto& f : fields)
    FUZZ_CHECK(Same(f.got, f.expected), "event %zu: %s %.17g, expected %.17g",
               k, f.name, f.got, f.expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize("fuzz_event_list");
  gWeatherDir = Folder("weather");
  gListDir = Folder("lists");
  gOwnScratch = Folder("scratch");
  WriteWeatherFiles(gWeatherDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const Settings s = ReadSettings(input.substr(0, newline));
  const std::string list =
      newline == std::string::npos ? std::string() : input.substr(newline + 1);

  // Built at the first input, when libFuzzer has silenced the console.
  if (!gWeather) gWeather.reset(new WeatherCorrector);
  std::vector<MorvexEvent> expected;
  long long lines = 0;
  long long skipped[kNSkipReasons];
  if (!Expected(list, s, expected, lines, skipped)) {
    Note("an event would reach a fatal path: input not run");
    return 0;
  }
  Note("%zu events expected", expected.size());

  IoMorvex::T5 = s.t5;
  IoMorvex::Array = s.array;
  IoMorvex::UseWeatherCorrections = s.useWeather;
  IoMorvex::UseGMFCorrections = s.useGMF;
  IoMorvex::UseCICEnergyDependence = s.useEnergyDependence;
  IoMorvex::UTCStart = s.start;
  IoMorvex::UTCEnd = s.end;
  IoMorvex::QualityWeatherData = s.quality;
  gScratchDir = gOwnScratch;
  gEventListDir = s.listInScratch ? gOwnScratch : gListDir;
  ClearFolder(gListDir);
  ClearFolder(gOwnScratch);
  const std::string archive = gEventListDir + "list.bz2";
  const std::string compressed = Compress(list);
  WriteFile(archive, compressed);

  const IoMorvex reader("list", s.cut);

  FUZZ_CHECK(reader._NEvents == static_cast<int>(reader._Events.size()),
             "%d events counted, %zu kept", reader._NEvents,
             reader._Events.size());
  FUZZ_CHECK(reader._Events.size() == expected.size(),
             "%zu events selected, %zu expected", reader._Events.size(),
             expected.size());
  for (size_t k = 0; k < expected.size(); ++k)
    Compare(reader._Events[k], expected[k], k);
  FUZZ_CHECK(reader._NLines == lines, "%lld lines counted, %lld expected",
             reader._NLines, lines);
  for (int r = 0; r < kNSkipReasons; ++r)
    FUZZ_CHECK(reader._NSkipped[r] == skipped[r],
               "%lld lines not kept for %s, %lld expected", reader._NSkipped[r],
               SkipReasonName(r), skipped[r]);

  FUZZ_CHECK(ReadFile(archive) == compressed, "the archive was changed");
  // The list is decompressed in memory: the scratch folder holds what it
  // held before, the archive when the list lies there, else nothing.
  FUZZ_CHECK(CountEntries(gOwnScratch) == (s.listInScratch ? 1 : 0),
             "the reader left %d entries in the scratch folder",
             CountEntries(gOwnScratch));
  return 0;
}
