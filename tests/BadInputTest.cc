// Bad input the library meets that the tests of the tools do not show
// already: folders that are missing, empty files, numbers that are not
// numbers, zenith angles outside the tables, and output folders that cannot
// be written. docs/bad-input.md lists every bad input with its test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "HexagonTools.h"
#include "IoMorvex.h"
#include "OutputFiles.h"
#include "TestSupport.h"
#include "TuvoUtil.h"
#include "WeatherTools.h"

using testsupport::CapturedStderr;
using testsupport::CapturedStdout;
using testsupport::CaptureStderr;
using testsupport::CaptureStdout;
using testsupport::TempDir;
using testsupport::WriteBz2File;
using testsupport::WriteFile;

namespace {

constexpr unsigned kHour = 3600;
// 2008-05-01 00:00:00 UTC, before the rate-decay period of both arrays.
constexpr unsigned kT0 = 1209600000u;

struct Output {
  std::string out, err;
};

template <typename F>
Output Quietly(F f) {
  CaptureStdout();
  CaptureStderr();
  f();
  Output o;
  o.err = CapturedStderr();
  o.out = CapturedStdout();
  return o;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos;
       p += part.size())
    ++n;
  return n;
}

// Steady weather at the reference values, every 300 s over [from, to].
std::string SteadySeries(unsigned from, unsigned to) {
  std::ostringstream out;
  for (unsigned t = from; t <= to; t += 300)
    out << t << " 0 862 1.06 1.06 0 0 0 0\n";
  return out.str();
}

std::string FiveBinCoefficients() {
  std::string text = "862 1.06\n";
  for (int k = 0; k < 10; ++k) text += "-0.001 -0.5 -0.2\n";
  return text;
}

// The GPS second of a UTC second.
unsigned GpsOf(unsigned utc) { return morvex::UTCToGPS(utc); }

// Every input folder of the library and the output folder, in temporary
// folders pointed to by the directory settings while the object lives:
// weather files with steady weather around kT0, empty bad-period files,
// steady hexagon archives of both arrays.
class Site {
 public:
  Site() {
    for (const char* sub : {"lists/", "weather/", "bad/", "regular/", "infill/",
                            "scratch/", "out/"})
      mkdir((root_ / sub).c_str(), 0755);
    gEventListDir = root_ / "lists/";
    gWeatherDir = root_ / "weather/";
    gBadPeriodDir = root_ / "bad/";
    gHexagonDir = root_ / "regular/";
    gHexagonT3CorDir = root_ / "infill/";
    gScratchDir = root_ / "scratch/";
    gOutputDir = root_ / "out/";
    WriteFile(gWeatherDir + "WeatherCoeffs.dat", FiveBinCoefficients());
    WriteFile(gWeatherDir + "utctprh.dat",
              SteadySeries(kT0 - 4 * kHour, kT0 + 50 * kHour));
    WriteFile(gBadPeriodDir + "InfillBadPeriods_010808_300915.dat", "");
    WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat", "");
    std::ostringstream regular, infill;
    for (unsigned t = kT0 - 2 * kHour; t <= kT0 + 50 * kHour; t += 600) {
      regular << GpsOf(t) << " 100 0 0\n";
      infill << GpsOf(t) << " 0 100\n";
    }
    WriteBz2File(gHexagonDir + "HexagonsMn_1.bz2", regular.str());
    WriteBz2File(gHexagonT3CorDir + "Infill_HexagonsHr_1.bz2", infill.str());
  }
  std::string operator/(const std::string& name) const { return root_ / name; }

 private:
  testsupport::DirectorySettings restore_;  // the settings as they were
  TempDir root_;
};

// ---------------------------------------------------------------------------
// Event-list reader
// ---------------------------------------------------------------------------

// One list line of 48 columns that the reader selects with its settings
// below: zenith angle 30, time kT0 + 5 h, T5 gate open with column 42 = 6.
struct Line {
  std::vector<std::string> cols = std::vector<std::string>(48, "0");
  Line() {
    Set(0, "7").Set(2, "30").Set(3, "100").Set(7,
                                               std::to_string(kT0 + 5 * kHour));
    Set(11, "50").Set(12, "2").Set(21, "1").Set(42, "6").Set(47, "1");
  }
  Line& Set(int c, const std::string& text) {
    cols[c] = text;
    return *this;
  }
  std::string Text() const {
    std::string text;
    for (const std::string& c : cols) text += c + " ";
    return text + "\n";
  }
};

class BadInputReader : public ::testing::Test {
 protected:
  void SetUp() override {
    IoMorvex::Array = kRegular;
    IoMorvex::T5 = 6;
    IoMorvex::UTCStart = kT0;
    IoMorvex::UTCEnd = kT0 + 40 * kHour;
    IoMorvex::QualityWeatherData = 10;
    IoMorvex::UseWeatherCorrections = false;
    IoMorvex::UseGMFCorrections = false;
    IoMorvex::UseCICEnergyDependence = false;
  }
  std::unique_ptr<IoMorvex> Read(const std::string& text, double cut) {
    WriteBz2File(gEventListDir + "list.bz2", text);
    std::unique_ptr<IoMorvex> reader;
    output_ =
        Quietly([&] { reader = std::make_unique<IoMorvex>("list", cut); });
    return reader;
  }
  Site site_;
  Output output_;
};

TEST_F(BadInputReader, MissingListFolderAndEmptyArchiveAreFatal) {
  // An event-list folder that does not exist: the archive cannot be
  // opened, and the warning names it.
  WriteBz2File(gEventListDir + "list.bz2", Line().Text());
  {
    const testsupport::DirectorySettings restore;
    gEventListDir = site_ / "absent/";
    EXPECT_EXIT(
        IoMorvex("list", 0), ::testing::ExitedWithCode(1),
        " -- WARNING - IoMorvex::IoMorvex ---> [^\n]*absent/list\\.bz2: "
        "No such file or "
        "directory\n -- FATAL - IoMorvex::IoMorvex ---> Archive file not "
        "found\n$");
  }

  // An archive of no bytes at all is no bzip2 stream.
  WriteFile(gEventListDir + "list.bz2", "");
  EXPECT_EXIT(IoMorvex("list", 0), ::testing::ExitedWithCode(1),
              "cannot decompress [^\n]*list\\.bz2: [^\n]*unexpected end of "
              "file \\(truncated "
              "archive\\)\n -- FATAL - IoMorvex::IoMorvex ---> Archive file "
              "not found\n$");
  EXPECT_EQ(testsupport::CountEntries(gScratchDir), 0);
}

TEST_F(BadInputReader, LinksAtTheFormerWorkingFileNamesAreLeftAlone) {
  // Someone who can write into a shared scratch folder plants links at the
  // names under which the list was once copied and decompressed, pointing at
  // files of the person running the analysis. The reader makes no working
  // file: it reads the list, and neither the linked files nor the links
  // change.
  const std::string victim = site_ / "victim_archive";
  const std::string victimList = site_ / "victim_list";
  WriteFile(victim, "a file of the user\n");
  WriteFile(victimList, "another file of the user\n");
  ASSERT_EQ(symlink(victim.c_str(), (gScratchDir + "list.bz2").c_str()), 0);
  ASSERT_EQ(symlink(victimList.c_str(), (gScratchDir + "list").c_str()), 0);
  // A dangling link would make the file it points at.
  ASSERT_EQ(symlink((site_ / "made_through_a_link").c_str(),
                    (gScratchDir + "list.tmp").c_str()),
            0);
  auto reader = Read(Line().Text() + Line().Set(0, "8").Text(), 0);
  EXPECT_EQ(reader->_NEvents, 2);
  EXPECT_EQ(output_.err.find("WARNING"), std::string::npos) << output_.err;
  EXPECT_EQ(testsupport::ReadFile(victim), "a file of the user\n");
  EXPECT_EQ(testsupport::ReadFile(victimList), "another file of the user\n");
  EXPECT_FALSE(testsupport::FileExists(site_ / "made_through_a_link"));
  for (const char* name : {"list.bz2", "list", "list.tmp"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(lstat((gScratchDir + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(testsupport::CountEntries(gScratchDir), 3);
}

// A line with more columns than the list format has (50) is malformed: two
// lines that lost the line end between them are not one event, nor is a
// whole list whose lines end in NUL bytes. Lines of 48 to 50 columns are
// read.
TEST_F(BadInputReader, LinesWithMoreColumnsThanTheFormatAreMalformed) {
  auto columns = [](int n) {
    Line line;
    line.cols.resize(static_cast<size_t>(n), "0");
    return line.Text();
  };
  std::string joined = Line().Text();
  joined.pop_back();  // the line end lost
  joined += Line().Set(0, "8").Text();
  std::string nul;
  for (int k = 0; k < 3; ++k) {
    std::string line = Line().Text();
    line.back() = '\0';
    nul += line;
  }
  struct Case {
    const char* what;
    std::string text;
    int listColumns;
    long long lines, selected, tooMany;
  } cases[] = {
      {"48 and 50 columns", columns(48) + columns(50), 50, 2, 2, 0},
      {"51 columns", columns(51) + columns(50), 50, 2, 1, 1},
      {"two lines joined", joined, 50, 1, 0, 1},
      {"NUL instead of newline", nul, 50, 1, 0, 1},
      {"no limit: the joined lines read as one", joined, 0, 1, 1, 0},
      {"a wider format", columns(60), 60, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IoMorvex::ListColumns = c.listColumns;
    auto reader = Read(c.text, 0);
    EXPECT_EQ(reader->_NLines, c.lines);
    EXPECT_EQ(reader->_NEvents, c.selected);
    EXPECT_EQ(reader->_NSkipped[kSkipExtraColumns], c.tooMany);
    EXPECT_EQ(
        Contains(output_.err, " -- WARNING - IoMorvex::IoMorvex ---> " +
                                  std::to_string(c.lines) + " lines read, " +
                                  std::to_string(c.selected) + " selected, " +
                                  std::to_string(c.tooMany) +
                                  " not kept: " + std::to_string(c.tooMany) +
                                  " too many columns (malformed lines)\n"),
        c.tooMany > 0)
        << output_.err;
  }
}

TEST_F(BadInputReader, NotANumberAndInfiniteColumns) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int column;
    const char* text;
    double cut;     // 0: kThetaMax with corrections; 70: without
    bool selected;  // and, when selected, what _Energy is
    bool nanEnergy;
  } cases[] = {
      {2, "nan", 0, false, false},    // NaN fails the zenith cut
      {2, "inf", 70, false, false},   // above every cut
      {2, "-inf", 70, true, true},    // below every cut; cos(-inf) is NaN
      {11, "nan", 0, true, true},     // a NaN size is kept, with NaN energy
      {11, "inf", 0, true, false},    // an infinite size gives infinite energy
      {11, "-inf", 0, false, false},  // its weather-corrected size is < 0
      {11, "-inf", 70, true, true},   // no correction: the energy of -inf
      {7, "inf", 0, false, false},    // atoi of "inf" is 0: outside the window
      {47, "nan", 0, false, false},   // atoi of "nan" is 0: flag not set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "column " << c.column << " " << c.text << " cut " << c.cut);
    auto reader = Read(Line().Set(c.column, c.text).Text(), c.cut);
    ASSERT_EQ(reader->_NEvents, c.selected ? 1 : 0);
    EXPECT_TRUE(Contains(output_.out, "---> " + std::to_string(c.selected) +
                                          " selected events\n"));
    if (!c.selected) continue;
    const double energy = reader->_Events[0]._Energy;
    if (c.nanEnergy)
      EXPECT_TRUE(std::isnan(energy)) << energy;
    else
      EXPECT_EQ(energy, inf);
  }
}

TEST_F(BadInputReader, NegativeZenithAngleBeyondTheWeatherTableIsDropped) {
  // A negative angle passes every zenith cut. Down to -60 degrees the
  // weather correction takes it as its absolute value (the geomagnetic one
  // as the direction it gives); below, or at minus infinity, the weather
  // table has no bin for it: such a line is dropped and counted, with one
  // warning, instead of ending the whole job.
  auto reader = Read(Line().Set(2, "-30").Text(), 0);
  ASSERT_EQ(reader->_NEvents, 1);
  auto positive = Read(Line().Set(2, "30").Text(), 0);
  EXPECT_EQ(reader->_Events[0]._S1000W, positive->_Events[0]._S1000W);

  WriteBz2File(gEventListDir + "list.bz2", Line().Set(2, "-61").Text() +
                                               Line().Set(2, "-inf").Text() +
                                               Line().Set(2, "30").Text());
  testsupport::CaptureStderr();
  IoMorvex kept("list", 0);
  const std::string err = testsupport::CapturedStderr();
  EXPECT_EQ(kept._NEvents, 1);
  EXPECT_EQ(kept._Events[0]._Theta, 30.);
  EXPECT_NE(
      err.find(" -- WARNING - IoMorvex::IoMorvex ---> 2 events with a zenith "
               "angle outside the weather table were dropped\n"),
      std::string::npos)
      << err;
  EXPECT_FALSE(testsupport::FileExists(gScratchDir + "list"));
}

TEST_F(BadInputReader, EnergyDependentCurveCarriesNonFiniteSizes) {
  // With the energy-dependent attenuation curve the energy comes from a
  // root finder. A size that is not finite has no root: it is carried
  // through (NaN energy for NaN, infinite for +inf) as with the fixed
  // curve, instead of ending the job. Beyond kThetaMax (a zenith cut above
  // it) the root is not bracketed, which stays the root finder's fatal.
  IoMorvex::UseCICEnergyDependence = true;
  auto odd =
      Read(Line().Set(11, "nan").Text() + Line().Set(11, "inf").Text(), 0);
  ASSERT_EQ(odd->_NEvents, 2);
  EXPECT_TRUE(std::isnan(odd->_Events[0]._Energy));
  EXPECT_EQ(odd->_Events[1]._Energy, INFINITY);

  WriteBz2File(gEventListDir + "list.bz2",
               Line().Set(2, "70").Set(11, "50").Text());
  EXPECT_EXIT(IoMorvex("list", 80), ::testing::ExitedWithCode(1),
              " -- FATAL - ZBrent ---> Root must be bracketed\n$");
  // Finite sizes inside the table are solved.
  auto reader = Read(Line().Set(11, "3e4").Text() + Line().Set(11, "0").Text() +
                         Line().Set(2, "59.9").Set(11, "0.02").Text(),
                     0);
  EXPECT_EQ(reader->_NEvents, 3);
}

// ---------------------------------------------------------------------------
// Weather files
// ---------------------------------------------------------------------------

TEST(BadInputWeather, MissingWeatherFolderIsFatal) {
  Site site;
  gWeatherDir = site / "absent/";
  EXPECT_EXIT(WeatherCorrector(), ::testing::ExitedWithCode(1),
              "^ -- FATAL - WeatherData::WeatherData ---> " + gWeatherDir +
                  "WeatherCoeffs.dat file not found\n$");
}

TEST(BadInputWeather, EmptyCoefficientFileGivesZeroes) {
  // Numbers missing from the coefficient file are not detected: the
  // reference values and coefficients are 0 and the factor is 1.
  Site site;
  WriteFile(gWeatherDir + "WeatherCoeffs.dat", "");
  std::unique_ptr<WeatherCorrector> w;
  const Output o = Quietly([&] { w = std::make_unique<WeatherCorrector>(); });
  EXPECT_EQ(o.err.find("WARNING"), std::string::npos) << o.err;
  EXPECT_EQ(w->_P0, 0.);
  EXPECT_EQ(w->_Rho0, 0.);
  for (int a = 0; a < 2; ++a)
    for (unsigned k = 0; k < 5; ++k) {
      EXPECT_EQ(w->_AlphaP[a][k], 0.);
      EXPECT_EQ(w->_BetaRho[a][k], 0.);
    }
  EXPECT_EQ(w->CorrectSRef(30, 50, kT0, kRegular, 10), 50.);
}

TEST(BadInputWeather, NotANumberOrAnInfinityEndsTheSeries) {
  // The series is read with a C++ input stream, which reads neither "nan"
  // nor "inf": the reading stops at that record, without a message, and
  // the records before it stay.
  Site site;
  for (const char* value : {"nan", "inf", "-inf", "1e999"}) {
    SCOPED_TRACE(value);
    WriteFile(gWeatherDir + "utctprh.dat",
              "100 0 850 1 1 0 0 0 0\n200 0 " + std::string(value) +
                  " 1 1 0 0 0 0\n300 0 852 1 1 0 0 0 0\n");
    std::unique_ptr<WeatherData> w;
    const Output o = Quietly([&] { w = std::make_unique<WeatherData>(5); });
    EXPECT_EQ(w->_NRecords, 1u);
    EXPECT_TRUE(Contains(o.out, "---> 1 weather data loaded\n")) << o.out;
    EXPECT_EQ(o.err.find("WARNING"), std::string::npos) << o.err;
  }
}

// ---------------------------------------------------------------------------
// Bad periods and hexagon archives
// ---------------------------------------------------------------------------

TEST(BadInputHexagon, EmptyFilesAndArchives) {
  Site site;
  // Empty bad-period files: no bad period. An archive of no bytes: skipped
  // with a warning naming it. An archive of an empty text: nothing, quietly.
  WriteFile(gHexagonDir + "HexagonsMn_empty_file.bz2", "");
  WriteBz2File(gHexagonT3CorDir + "Infill_HexagonsHr_empty_text.bz2", "");
  std::unique_ptr<HexagonData> h;
  const Output o = Quietly([&] { h = std::make_unique<HexagonData>(); });
  EXPECT_EQ(h->_NBadPeriods[kInfill], 0u);
  EXPECT_EQ(h->_NBadPeriods[kRegular], 0u);
  EXPECT_TRUE(h->IsInGoodPeriod(kRegular, kT0));
  EXPECT_EQ(h->_NTimes[kRegular], 313u);
  EXPECT_EQ(h->_NTimes[kInfill], 313u);
  EXPECT_EQ(Count(o.err, "WARNING"), 1) << o.err;
  EXPECT_TRUE(Contains(
      o.err, " -- WARNING - HexagonData::HexagonData ---> archive " +
                 gHexagonDir +
                 "HexagonsMn_empty_file.bz2 does not decompress completely, "
                 "skipped ("))
      << o.err;
}

TEST(BadInputHexagon, UnreadableBadPeriodFieldEndsTheFile) {
  // Like a short record, a field that is not a decimal integer (or does
  // not fit 32 bits) ends the reading of the file without a message; the
  // records before it stay.
  Site site;
  const std::string good = "10 0 0 0 0 0 0 0 20 0 0 0 0 0 0 0\n";
  for (const char* field : {"x", "nan", "1.5", "2147483648", "-2147483649"}) {
    SCOPED_TRACE(field);
    WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat",
              good + "30 0 0 " + field + " 0 0 0 0 40 0 0 0 0 0 0 0\n" + good);
    std::unique_ptr<HexagonData> h;
    const Output o = Quietly([&] { h = std::make_unique<HexagonData>(); });
    EXPECT_EQ(h->_NBadPeriods[kRegular], 1u);
    EXPECT_EQ(o.err.find("WARNING"), std::string::npos) << o.err;
  }
}

TEST(BadInputHexagon, MissingScratchFolderIsNotNeeded) {
  // The archives are decompressed and merged in memory.
  Site site;
  gScratchDir = site / "absent/";
  std::unique_ptr<HexagonData> h;
  const Output o = Quietly([&] { h = std::make_unique<HexagonData>(); });
  EXPECT_EQ(h->_NTimes[kRegular], 313u);
  EXPECT_EQ(o.err.find("WARNING"), std::string::npos) << o.err;
}

// Records that cannot be true are refused, each named with its archive and
// line while they are few, and counted by reason: a negative count (an
// archive negated would lower the exposure), an absurd one (1e300 would
// swamp it), and GPS seconds outside the signed 32-bit range of the leap
// table (which would wrap into a window ending in 1970).
TEST(BadInputHexagon, RecordsOutOfRangeAreRefusedNamingArchiveAndLine) {
  Site site;
  const unsigned g = GpsOf(kT0 + 60);
  const std::string name = gHexagonDir + "HexagonsMn_2.bz2";
  WriteBz2File(name, std::to_string(g) + " 100 0 0\n" +           // kept
                         std::to_string(g + 1) + " -100 0 0\n" +  // line 2
                         std::to_string(g + 2) + " 1e300 0 0\n" +
                         "-5 100 0 0\n"
                         "4294967296 100 0 0\n"
                         "3000000000 100 0 0\n" +
                         std::to_string(g + 3) + " 1e6 0 0\n");  // the limit
  std::string infill;  // a negated archive: 12 records, the first 10 named
  for (unsigned k = 0; k < 12; ++k)
    infill += std::to_string(g + 10 * k) + " 0 -100\n";
  WriteBz2File(gHexagonT3CorDir + "Infill_HexagonsHr_2.bz2", infill);
  std::unique_ptr<HexagonData> h;
  const Output o = Quietly([&] { h = std::make_unique<HexagonData>(); });

  EXPECT_EQ(h->_NTimes[kRegular], 313u + 2);
  EXPECT_EQ(h->_NRejected[kRegular][kHexRejectTime], 3u);
  EXPECT_EQ(h->_NRejected[kRegular][kHexRejectCount], 2u);
  EXPECT_EQ(h->_NTimes[kInfill], 313u);
  EXPECT_EQ(h->_NRejected[kInfill][kHexRejectCount], 12u);
  for (const std::string& line : {
           name + " line 2: hexagon count -100 outside 0 ... 1e+06, record "
                  "refused",
           name + " line 3: hexagon count 1e+300 outside 0 ... 1e+06, record "
                  "refused",
           name + " line 4: GPS second -5 outside 0 ... 2147483647, record "
                  "refused",
           name + " line 5: GPS second 4294967296 outside 0 ... 2147483647, "
                  "record refused",
           name + " line 6: GPS second 3000000000 outside 0 ... 2147483647, "
                  "record refused",
           std::string("5 regular-hexagon records refused: 3 GPS second out "
                       "of range, 2 hexagon count out of range"),
           std::string("12 infill-hexagon records refused: 12 hexagon count "
                       "out of range (the first ones named above)"),
       }) {
    EXPECT_TRUE(Contains(
        o.err, " -- WARNING - HexagonData::HexagonData ---> " + line + "\n"))
        << line << "\n"
        << o.err;
  }
  EXPECT_EQ(Count(o.err, "Infill_HexagonsHr_2.bz2 line "), 10) << o.err;
  EXPECT_EQ(Count(o.err, "WARNING"), 5 + 1 + 10 + 1) << o.err;
  // The exposure rests on the kept samples only.
  EXPECT_GT(h->Exposure(kInfill, kT0, kT0 + kHour), 0.);
}

// The spectrum's exposure cache must not take a new HexagonData for the
// one that stood at the same address before: it knows the data by their
// generation.
TEST(BadInputHexagon, ExposureCacheTellsANewObjectAtAnOldAddressApart) {
  Site site;
  std::vector<MorvexEvent> events(3000);
  for (size_t k = 0; k < events.size(); ++k) {
    const double u =
        (static_cast<double>(k) + 0.5) / static_cast<double>(events.size());
    const double a = std::pow(3.2, -2.3), b = std::pow(300., -2.3);
    events[k]._Energy = std::pow(a + u * (b - a), -1 / 2.3);
  }
  alignas(HexagonData) unsigned char storage[sizeof(HexagonData)];
  HexagonData* first = nullptr;
  Quietly([&] { first = new (storage) HexagonData(); });
  EnergySpectrum::SharedHexagons = first;
  EnergySpectrum spectrum(kRegular);
  Quietly(
      [&] { spectrum.BuildRawSpectrum(events, kT0, kT0 + 24 * kHour, false); });
  const double full = spectrum._Exposure;
  ASSERT_GT(full, 0.);
  const uint64_t generation = first->Generation();
  first->~HexagonData();

  // Half the cells, in a new object at the same place.
  std::ostringstream half;
  for (unsigned t = kT0 - 2 * kHour; t <= kT0 + 50 * kHour; t += 600)
    half << GpsOf(t) << " 50 0 0\n";
  WriteBz2File(gHexagonDir + "HexagonsMn_1.bz2", half.str());
  HexagonData* second = nullptr;
  Quietly([&] { second = new (storage) HexagonData(); });
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_NE(second->Generation(), generation);
  EnergySpectrum::SharedHexagons = second;
  Quietly(
      [&] { spectrum.BuildRawSpectrum(events, kT0, kT0 + 24 * kHour, false); });
  EXPECT_DOUBLE_EQ(spectrum._Exposure, full / 2);
  EnergySpectrum::SharedHexagons = nullptr;
  second->~HexagonData();
}

// ---------------------------------------------------------------------------
// Events outside the angular tables of the builders
// ---------------------------------------------------------------------------

TEST(BadInputEfficiency, AnglesOutsideTheTableCountInNoBin) {
  // Zenith angles whose sin^2 lies beyond the table, and angles that are
  // not numbers, fall outside bins 1 ... n without a message; a negative
  // angle counts as its absolute value.
  const double inf = std::numeric_limits<double>::infinity();
  Efficiency eff(kInfill);
  std::vector<MorvexEvent> events;
  for (double theta : {70., 90., 180., -inf, inf, std::nan(""), -30.}) {
    MorvexEvent e;
    e._Theta = theta;
    e._Energy = 0.2;
    events.push_back(e);
  }
  eff.FillSinTheta2Hist(events, 0.1, 0.3);
  const int n = eff._NSinTheta2Bins;
  double counted = 0;
  for (int i = 1; i <= n; ++i) counted += eff._HRawSinTheta2->GetBinContent(i);
  EXPECT_EQ(counted, 2.);  // 180 degrees has sin^2 0; -30 counts as 30
  const int bin30 = 1 + static_cast<int>(0.25 / eff._SinTheta2Max * n);
  EXPECT_EQ(eff._HRawSinTheta2->GetBinContent(bin30), 1.);
  EXPECT_EQ(eff._HRawSinTheta2->GetBinContent(1), 1.);
}

// ---------------------------------------------------------------------------
// Output folder that cannot be written
// ---------------------------------------------------------------------------

// Events of the regular array in the site's window: one every 40 s over
// 30 hours, energies 0.5 to 2 EeV, zenith angles 0 to 55 degrees.
std::vector<MorvexEvent> StudyEvents() {
  std::vector<MorvexEvent> events;
  for (unsigned k = 0; k < 30 * kHour / 40; ++k) {
    MorvexEvent e;
    e._UTC = kT0 + 40 * k;
    e._Theta = 55. * ((k * 7919) % 1000) / 1000.;
    e._Energy = 0.5 + 1.5 * ((k * 104729) % 1000) / 1000.;
    e._Array = kRegular;
    events.push_back(e);
  }
  return events;
}

// Energies over the efficiency range of the array, zenith angles with
// sin^2 spread evenly up to the array's maximum.
std::vector<MorvexEvent> EfficiencyEvents(const Efficiency& model) {
  std::vector<MorvexEvent> events;
  const double lo = std::log(model._EFullEffMin * 0.3),
               hi = std::log(model._EFullEffMax);
  for (int k = 0; k < 4000; ++k) {
    MorvexEvent e;
    e._Energy = std::exp(lo + (hi - lo) * ((k * 7919) % 4000) / 4000.);
    e._Theta = std::asin(std::sqrt(model._SinTheta2Max * ((k * 104729) % 997) /
                                   997.)) *
               180. / morvex::kPi;
    e._Array = model._ArrayType;
    events.push_back(e);
  }
  return events;
}

// One object of every tool that writes files, each ready to Dump, over a
// small site; each case names the files its Dump writes.
struct DumpCase {
  const char* source;
  std::function<void()> dump;
  std::vector<std::string> files;
};

class EveryTool {
 public:
  EveryTool()
      : binModel_(kInfill),
        summaryModel_(kRegular),
        maker_(kRegular, false, false),
        spectrum_(kRegular) {
    const std::vector<MorvexEvent> studyEvents = StudyEvents();
    binModel_.FillSinTheta2Hist({}, 1, 2);
    const std::vector<MorvexEvent> effEvents = EfficiencyEvents(summaryModel_);
    Quietly([&] { summaryModel_.Run(effEvents, -1); });
    Quietly([&] {
      fitter_ = std::make_unique<WeatherCoeffFitter>(
          kRegular, kT0, kT0 + 30 * kHour, 0.5, studyEvents, 5, 2.0, true);
      rate_ = std::make_unique<EventRate>(kRegular, kT0, kT0 + 30 * kHour, 0.5,
                                          studyEvents, 2.0, true);
      rate_->Compute();
    });
    // A regular spectrum over the site's window: energies spread as E^-3.3
    // from 3.2 to 300 EeV.
    std::vector<MorvexEvent> spectrumEvents(3000);
    for (size_t k = 0; k < spectrumEvents.size(); ++k) {
      const double u = (static_cast<double>(k) + 0.5) /
                       static_cast<double>(spectrumEvents.size());
      const double a = std::pow(3.2, -2.3), b = std::pow(300., -2.3);
      spectrumEvents[k]._Energy = std::pow(a + u * (b - a), -1 / 2.3);
    }
    Quietly([&] {
      spectrum_.BuildRawSpectrum(spectrumEvents, kT0, kT0 + 48 * kHour, false);
      spectrum_.Unfold(false);
    });
    if (spectrum_._Spectrum) spectrum_.Save();
  }

  bool Ready() const { return spectrum_._Spectrum != nullptr; }

  std::vector<DumpCase> Cases() {
    return {
        {"CICMaker::Dump",
         [&] { maker_.Dump(3); },
         {"build_cic_run3.info", "cic_3.dat"}},
        {"Efficiency::Dump",
         [&] { binModel_.Dump(2, 5); },
         {"extract_efficiency5.info", "efficiency_5_2.dat"}},
        {"Efficiency::Dump",
         [&] { summaryModel_.Dump(6); },
         {"extract_efficiency6.info", "efficiency_6.dat"}},
        {"WeatherCoeffFitter::Dump",
         [&] { fitter_->Dump(4); },
         {"fit_weather_coeff_run4.info", "weather_coeff_run4.dat",
          "rate_run4.dat", "diurne_rate_run4.dat"}},
        {"EventRate::Dump",
         [&] { rate_->Dump(4); },
         {"rate_study_run_4.info", "event_rate_run_4.dat"}},
        {"EnergySpectrum::Dump",
         [&] { spectrum_.Dump(8); },
         {"energy_spectrum_8.info", "energy_spectrum_8.dat",
          "energy_spectrum_8.param"}},
        {"WritePseudoExperiments",
         [&] {
           PseudoExperiment pe;
           pe._Index = 0;
           pe._RawFlux = {1., 2.};
           WritePseudoExperiments(gOutputDir + "pseudo_0.txt", {pe});
         },
         {"pseudo_0.txt"}},
    };
  }

 private:
  Efficiency binModel_;
  Efficiency summaryModel_;
  std::unique_ptr<WeatherCoeffFitter> fitter_;
  std::unique_ptr<EventRate> rate_;
  CICMaker maker_;
  EnergySpectrum spectrum_;
};

// Every Dump announces or writes each file through the same opening step,
// which warns once per file that cannot be opened and goes on: the other
// files, the console lines and the object are as with a writable folder.
TEST(BadInputOutput, EveryDumpWarnsForEachFileItCannotOpen) {
  Site site;
  EveryTool tools;
  ASSERT_TRUE(tools.Ready());
  for (const DumpCase& c : tools.Cases()) {
    if (std::string(c.source) == "WritePseudoExperiments") continue;
    SCOPED_TRACE(c.source + (" " + c.files[0]));
    gOutputDir = site / "out/";
    const Output written = Quietly(c.dump);
    for (const std::string& file : c.files)
      EXPECT_TRUE(testsupport::FileExists(gOutputDir + file)) << file;
    EXPECT_EQ(written.err.find("WARNING"), std::string::npos) << written.err;

    gOutputDir = site / "absent/";
    const Output lost = Quietly(c.dump);
    EXPECT_EQ(Count(lost.err, " -- WARNING - "),
              static_cast<int>(c.files.size()))
        << lost.err;
    for (const std::string& file : c.files)
      EXPECT_TRUE(Contains(lost.err, std::string(" -- WARNING - ") + c.source +
                                         " ---> cannot open output file " +
                                         gOutputDir + file +
                                         ": results are lost\n"))
          << lost.err;
    // The console lines other than the warnings are those of a good Dump.
    EXPECT_EQ(lost.out, [&] {
      std::string out = written.out;
      for (size_t p; (p = out.find(site / "out/")) != std::string::npos;)
        out.replace(p, (site / "out/").size(), gOutputDir);
      return out;
    }());
    EXPECT_FALSE(testsupport::FileExists(gOutputDir));
  }
}

// A link planted at each name a Dump writes, to a file of the user's or to
// nowhere, is replaced by the new file: the target keeps its content, no
// dangling target is created. Afterwards the record of written files lists
// exactly the files in the folder, each complete, with its writer.
TEST(BadInputOutput, EveryDumpReplacesLinksAndRecordsItsFiles) {
  Site site;
  EveryTool tools;
  ASSERT_TRUE(tools.Ready());
  WriteFile(site / "precious", "the user's file\n");
  int folder = 0;
  for (const DumpCase& c : tools.Cases()) {
    SCOPED_TRACE(c.source + (" " + c.files[0]));
    gOutputDir = site / ("links" + std::to_string(folder++) + "/");
    ASSERT_EQ(mkdir(gOutputDir.c_str(), 0755), 0);
    for (size_t k = 0; k < c.files.size(); ++k) {
      const std::string target = k % 2 ? site / "nowhere" : site / "precious";
      ASSERT_EQ(symlink(target.c_str(), (gOutputDir + c.files[k]).c_str()), 0);
    }
    ClearOutputFiles();
    const Output o = Quietly(c.dump);
    EXPECT_EQ(o.err.find("WARNING"), std::string::npos) << o.err;

    std::vector<std::string> inFolder, recorded;
    for (const auto& entry : std::filesystem::directory_iterator(gOutputDir)) {
      EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink())
          << entry.path();
      inFolder.push_back(entry.path().string());
    }
    for (const OutputFileRecord& r : OutputFilesWritten()) {
      recorded.push_back(r._Path);
      EXPECT_TRUE(r._Complete) << r._Path;
      EXPECT_EQ(r._Writer, c.source) << r._Path;
    }
    std::sort(inFolder.begin(), inFolder.end());
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, inFolder);
    EXPECT_EQ(inFolder.size(), c.files.size());
  }
  ClearOutputFiles();
  EXPECT_EQ(testsupport::ReadFile(site / "precious"), "the user's file\n");
  EXPECT_FALSE(testsupport::FileExists(site / "nowhere"));
}

#if defined(__SANITIZE_ADDRESS__)
// Allocates a block and forgets it: a leak for the leak checker at exit.
__attribute__((noinline)) void LoseABlock() {
  char* volatile block = new char[4096];
  block[0] = 1;
  block = nullptr;
}
#endif

// In the sanitizer build a finding of the sanitizers ends the process with
// its own status, 23, never with the library's fatal status 1: a leak at
// exit is told apart from a fatal end.
TEST(SanitizerBuild, FindingsHaveAnExitStatusOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EXIT(
      {
        LoseABlock();
        std::exit(0);
      },
      ::testing::ExitedWithCode(23), "");
  EXPECT_EXIT(Message(kFatal, "Test::Fatal", "the library's end"),
              ::testing::ExitedWithCode(1), "the library's end");
#else
  GTEST_SKIP() << "not a sanitizer build";
#endif
}

}  // namespace
