// Weather data store and weather correction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "WeatherTools.h"

using testsupport::CapturedStderr;
using testsupport::CapturedStdout;
using testsupport::CaptureStderr;
using testsupport::CaptureStdout;

namespace {

// Marker that Pressure, Density, DailyDensity and CorrectSRef return when there is no usable
// weather, compared exactly in the tests. ObservedEnergy signals the same condition with -1
// instead.
constexpr double kInvalid = -99999.;

// Only the columns the tests vary. SeriesText fills the remaining ones with zeros.
struct Record {
  unsigned time;
  double p, rho, rhoDaily;
  int quality;
};

// One line of nine columns per record: time, 0, p, rho, rhoDaily, 0, 0, quality, 0. The order must
// match what the WeatherData constructor reads.
std::string SeriesText(const std::vector<Record>& records) {
  std::ostringstream out;
  // Seventeen significant digits bring a double back unchanged from text, so loaded values can be
  // compared with the numbers that made them.
  out.precision(17);
  for (const Record& r : records)
    out << r.time << " 0 " << r.p << ' ' << r.rho << ' ' << r.rhoDaily
        << " 0 0 " << r.quality << " 0\n";
  return out.str();
}

// Five bins per array, each triple distinct so that a wrong bin or array
// shows: alphaP = -(1 + a + 0.1 k) * 1e-3, alphaRho = -0.5 - 0.01 k - a,
// betaRho = -0.2 - 0.01 k - a.
std::string FiveBinCoeffs(double p0, double rho0) {
  std::ostringstream out;
  out.precision(17);
  out << p0 << ' ' << rho0 << '\n';
  // All five bins of array 0 come before those of array 1. For a = 1, k = 2 the line holds
  // -0.0022, -1.52 and -1.22.
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 5; ++k)
      out << -(1 + a + 0.1 * k) * 1e-3 << ' ' << -0.5 - 0.01 * k - a << ' '
          << -0.2 - 0.01 * k - a << '\n';
  return out.str();
}

// Weather files in a temporary gWeatherDir for the duration of a test.
class WeatherFiles : public ::testing::Test {
 protected:
  void SetUp() override { gWeatherDir = dir_.path(); }

  // Replaces both files. The constructor reads them, so call this before building the object that
  // should see the new contents.
  void Write(const std::string& coeffs, const std::string& series) {
    testsupport::WriteFile(dir_ / "WeatherCoeffs.dat", coeffs);
    testsupport::WriteFile(dir_ / "utctprh.dat", series);
  }

  testsupport::DirectorySettings restore_;  // the settings as they were
  testsupport::TempDir dir_;
};

// Hourly records t_j = 1e9 + 3600 j with distinct values per record.
std::vector<Record> HourlySeries(int n) {
  // Record j = 3, for example, has time 1000010800, p 853, rho 1.03 and rhoDaily 1.13. Quality 0
  // passes any maximum of 0 or more.
  std::vector<Record> records;
  for (int j = 0; j < n; ++j)
    records.push_back(
        {1000000000u + 3600u * j, 850. + j, 1.0 + 0.01 * j, 1.1 + 0.01 * j, 0});
  return records;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

TEST_F(WeatherFiles, LoadsCoefficientsPerArrayAndBinAndTheSeries) {
  Write(FiveBinCoeffs(860, 1.05), SeriesText(HourlySeries(4)));
  CaptureStdout();
  CaptureStderr();
  WeatherData w(5);
  const std::string out = CapturedStdout();
  const std::string err = CapturedStderr();
  EXPECT_EQ(out,
            " -- info - WeatherData::WeatherData ---> 4 weather data loaded\n");
  // The display ends at 100 %, one space after the file's name.
  EXPECT_EQ(err, " -- be patient... - reading file " + dir_.path() +
                     "utctprh.dat 100%\n");
  EXPECT_EQ(w._NBins, 5u);
  EXPECT_EQ(w._NRecords, 4u);
  EXPECT_DOUBLE_EQ(w._P0, 860);
  EXPECT_DOUBLE_EQ(w._Rho0, 1.05);
  for (int a = 0; a < 2; ++a) {
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(testing::Message() << "array " << a << " bin " << k);
      EXPECT_DOUBLE_EQ(w._AlphaP[a][k], -(1 + a + 0.1 * k) * 1e-3);
      EXPECT_DOUBLE_EQ(w._AlphaRho[a][k], -0.5 - 0.01 * k - a);
      EXPECT_DOUBLE_EQ(w._BetaRho[a][k], -0.2 - 0.01 * k - a);
      EXPECT_EQ(w._Decay[a][k], 1e-6);
      EXPECT_EQ(w._ErrAlphaP[a][k], 0);
      EXPECT_EQ(w._ErrDecay[a][k], 0);
    }
  }
  EXPECT_EQ(w._Time, (std::vector<unsigned>{1000000000u, 1000003600u,
                                            1000007200u, 1000010800u}));
  EXPECT_DOUBLE_EQ(w._P[3], 853);
  EXPECT_DOUBLE_EQ(w._Rho[3], 1.03);
  EXPECT_DOUBLE_EQ(w._RhoDaily[3], 1.13);
}

TEST_F(WeatherFiles, SingleBinUsesTheBuiltInTableAndIgnoresTheRest) {
  Write("860 1.05 9 9 9 9 9 9\n", SeriesText(HourlySeries(2)));
  const auto w = testsupport::MakeQuietly<WeatherData>(1);
  EXPECT_DOUBLE_EQ(w->_P0, 860);
  EXPECT_DOUBLE_EQ(w->_Rho0, 1.05);
  EXPECT_EQ(w->_AlphaP[0][0], -0.002);
  EXPECT_EQ(w->_AlphaRho[0][0], -0.277);
  EXPECT_EQ(w->_BetaRho[0][0], -0.194);
  EXPECT_EQ(w->_Decay[0][0], 7.75e-6);
  EXPECT_EQ(w->_AlphaP[1][0], -0.000971);
  EXPECT_EQ(w->_AlphaRho[1][0], -0.824);
  EXPECT_EQ(w->_BetaRho[1][0], -0.328);
  EXPECT_EQ(w->_Decay[1][0], 0.0382);
}

TEST_F(WeatherFiles, ReadingStopsAtAnUnreadableFieldAndKeepsAFinalRecord) {
  // The last complete record has no line end after it: it is still a record.
  Write(FiveBinCoeffs(860, 1),
        "100 0 850 1 1.1 0 0 0 0\n200 0 851 1 1.1 0 0 0 0");
  const auto full = testsupport::MakeQuietly<WeatherData>(5);
  EXPECT_EQ(full->_NRecords, 2u);
  EXPECT_DOUBLE_EQ(full->_P[1], 851);

  Write(FiveBinCoeffs(860, 1),
        "100 0 850 1 1.1 0 0 0 0\n200 0 x 1 1.1 0 0 0 0\n300 0 852 1 1.1 0 0 0 "
        "0\n");
  const auto cut = testsupport::MakeQuietly<WeatherData>(5);
  EXPECT_EQ(cut->_NRecords, 1u);
  EXPECT_EQ(cut->_Time.size(), 1u);
  EXPECT_EQ(cut->_Quality.size(), 1u);
}

TEST_F(WeatherFiles, MissingFileIsFatal) {
  testsupport::WriteFile(dir_ / "utctprh.dat", SeriesText(HourlySeries(2)));
  // EXPECT_EXIT runs the statement in a child process and matches its stderr against the pattern,
  // so the exit ends the child and the test goes on. Only the series exists at this point.
  EXPECT_EXIT(WeatherData(5), ::testing::ExitedWithCode(1),
              " -- FATAL - WeatherData::WeatherData ---> " + dir_.path() +
                  "WeatherCoeffs.dat file not found");
  // With the coefficients present and the series removed, loading gets past the first file and
  // stops at the second.
  testsupport::WriteFile(dir_ / "WeatherCoeffs.dat", FiveBinCoeffs(860, 1));
  std::remove((dir_ / "utctprh.dat").c_str());
  EXPECT_EXIT(WeatherData(5), ::testing::ExitedWithCode(1),
              dir_.path() + "utctprh.dat file not found");
}

TEST_F(WeatherFiles, SettersReplaceTheBinsOfOneArray) {
  Write(FiveBinCoeffs(860, 1), SeriesText(HourlySeries(2)));
  const auto w = testsupport::MakeQuietly<WeatherData>(5);
  const double values[5] = {1, 2, 3, 4, 5};
  w->SetAlphaP(1, values);
  w->SetAlphaRho(0, values);
  w->SetBetaRho(1, values);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(w->_AlphaP[1][k], k + 1);
    EXPECT_EQ(w->_AlphaRho[0][k], k + 1);
    EXPECT_EQ(w->_BetaRho[1][k], k + 1);
    EXPECT_DOUBLE_EQ(w->_AlphaP[0][k], -(1 + 0.1 * k) * 1e-3);  // untouched
  }
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

// The decimal search must give the first interval t[i] <= utc <= t[i+1], on
// a series long enough for every pass (more than a million records), with
// runs of equal times.
TEST_F(WeatherFiles, IndexMatchesTheFirstContainingInterval) {
  Write(FiveBinCoeffs(860, 1), SeriesText(HourlySeries(2)));
  const auto w = testsupport::MakeQuietly<WeatherData>(5);
  std::vector<unsigned> t;
  unsigned time = 500;
  srand(7);
  for (int j = 0; j < 2300000; ++j) {
    t.push_back(time);
    time += static_cast<unsigned>(rand() % 4) * 10;  // steps 0, 10, 20, 30
  }
  w->_Time = t;
  auto expected = [&](unsigned utc) {
    const size_t j = std::lower_bound(t.begin(), t.end(), utc) - t.begin();
    return j == 0 ? 0 : static_cast<int>(j - 1);
  };
  const unsigned last = t.back();
  std::vector<unsigned> probes = {t[0],      t[1],       t[5],
                                  t[999999], t[1000000], t[2000000],
                                  last,      last - 1,   t[0] + 5};
  for (int j = 0; j < 20000; ++j)
    probes.push_back(t[0] + static_cast<unsigned>(rand()) % (last - t[0]));
  for (unsigned utc : probes) {
    ASSERT_EQ(w->Index(utc), expected(utc)) << "utc " << utc;
  }
  EXPECT_EQ(w->Index(t[0] - 1), 0);
  CaptureStderr();
  EXPECT_EQ(w->Index(last + 1), 2299999);
  EXPECT_EQ(CapturedStderr(),
            " -- WARNING - WeatherData::Index ---> utc time " +
                std::to_string(last + 1) + " too large!\n");
}

TEST_F(WeatherFiles, CoverageFirstLastAndGaps) {
  // Records every hour, with a gap of a day and a half and one of 7200 s,
  // two records at the same time and a final gap of exactly a day.
  std::vector<Record> records = HourlySeries(3);
  const unsigned t0 = records[0].time;
  for (unsigned t :
       {t0 + 2 * 3600 + 129600, t0 + 2 * 3600 + 136800, t0 + 2 * 3600 + 136800,
        t0 + 2 * 3600 + 140400, t0 + 2 * 3600 + 226800})
    records.push_back({t, 860, 1, 1, 0});
  Write(FiveBinCoeffs(860, 1), SeriesText(records));
  const auto w = testsupport::MakeQuietly<WeatherData>(5);
  EXPECT_EQ(w->FirstUTC(), t0);
  EXPECT_EQ(w->LastUTC(), t0 + 2 * 3600 + 226800);
  using Gaps = std::vector<std::pair<unsigned, unsigned>>;
  const unsigned a = t0 + 7200;  // last record before the long gap
  struct Case {
    double minSeconds;
    Gaps gaps;
  } cases[] = {
      // More than a day: the gap of exactly 86400 s is not one.
      {86400, {{a, a + 129600}}},
      {86399, {{a, a + 129600}, {a + 140400, a + 226800}}},
      {3600,
       {{a, a + 129600}, {a + 129600, a + 136800}, {a + 140400, a + 226800}}},
      {1e12, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minSeconds);
    EXPECT_EQ(w->Gaps(c.minSeconds), c.gaps);
  }
  // Every interval, equal times included, is longer than -1 s.
  EXPECT_EQ(w->Gaps(-1).size(), records.size() - 1);

  // An empty series has no coverage at all.
  Write(FiveBinCoeffs(860, 1), "");
  const auto empty = testsupport::MakeQuietly<WeatherData>(5);
  EXPECT_EQ(empty->FirstUTC(), 0u);
  EXPECT_EQ(empty->LastUTC(), 0u);
  EXPECT_TRUE(empty->Gaps(0).empty());
}

TEST_F(WeatherFiles, LookupsAfterTheLastRecordAreCounted) {
  Write(FiveBinCoeffs(860, 1), SeriesText(HourlySeries(3)));
  const auto w = testsupport::MakeQuietly<WeatherData>(5);
  const unsigned last = w->LastUTC();
  // The last record's values, a warning per lookup by default.
  CaptureStderr();
  for (unsigned k = 1; k <= 5; ++k) EXPECT_EQ(w->Pressure(last + k, 0), 852.);
  std::string err = CapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  EXPECT_EQ(w->_NLateLookups, 5u);
  EXPECT_EQ(w->Pressure(last, 0), 852.);  // not late
  EXPECT_EQ(w->_NLateLookups, 5u);

  // Under the message channel's repeat limit the warnings, each with its
  // own time, stop after the limit; the count goes on.
  SetMessageRepeatLimit(2);
  CaptureStderr();
  for (unsigned k = 1; k <= 10; ++k) w->DailyDensity(last + 3600 * k, 0);
  SetMessageRepeatLimit(0);  // flushes the counts
  err = CapturedStderr();
  EXPECT_EQ(w->_NLateLookups, 15u);
  auto late = [&](unsigned k) {
    return "utc time " + std::to_string(last + 3600 * k) + " too large!";
  };
  const std::string warning = " -- WARNING - WeatherData::Index ---> ";
  EXPECT_EQ(err, warning + late(1) + "\n" + warning + late(2) + "\n" + warning +
                     "... repeated 8 more times: first \"" + late(3) +
                     "\", last \"" + late(10) + "\"\n");
}

TEST_F(WeatherFiles, PressureAndDensityInterpolateBetweenInteriorRecords) {
  // t = 1e9 + 3600 j, P = 850 + j, rho = 1 + 0.01 j, rhoDaily = 1.1 + 0.01 j.
  Write(FiveBinCoeffs(860, 1), SeriesText(HourlySeries(5)));
  const auto w = testsupport::MakeQuietly<WeatherData>(5);
  const unsigned t0 = 1000000000u;
  struct Case {
    unsigned utc;
    double p, rho, rhoDaily;
  } cases[] = {
      {t0 - 100, 850, 1.0, 1.1},        // before the first record
      {t0, 850, 1.0, 1.1},              // first record
      {t0 + 1800, 850, 1.0, 1.1},       // first interval: no interpolation
      {t0 + 3600, 850, 1.0, 1.1},       // equal to t[1]: interval 0
      {t0 + 5400, 851.5, 1.015, 1.11},  // halfway in interval 1
      {t0 + 7200, 852, 1.02, 1.11},     // equal to t[2]: interval 1, w = 1
      {t0 + 7200 + 900, 852.25, 1.0225, 1.12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "utc " << c.utc);
    EXPECT_NEAR(w->Pressure(c.utc, 0), c.p, 1e-9);
    EXPECT_NEAR(w->Density(c.utc, 0), c.rho, 1e-12);
    EXPECT_NEAR(w->DailyDensity(c.utc, 0), c.rhoDaily, 1e-12);
  }
  // After the last record: the last values, with a warning at each lookup.
  CaptureStderr();
  EXPECT_DOUBLE_EQ(w->Pressure(t0 + 20000, 0), 854);
  EXPECT_DOUBLE_EQ(w->DailyDensity(t0 + 20000, 0), 1.14);
  EXPECT_EQ(
      CapturedStderr(),
      " -- WARNING - WeatherData::Index ---> utc time 1000020000 too large!\n"
      " -- WARNING - WeatherData::Index ---> utc time 1000020000 too large!\n");
}

TEST_F(WeatherFiles, RecordsAtTheSameTimeAreNotInterpolated) {
  Write(FiveBinCoeffs(860, 1),
        "100 0 850 1 1.1 0 0 0 0\n200 0 851 1 1.1 0 0 0 0\n"
        "200 0 851 1 1.1 0 0 0 0\n300 0 853 1 1.1 0 0 0 0\n");
  const auto w = testsupport::MakeQuietly<WeatherData>(5);
  ASSERT_EQ(w->_NRecords, 4u);  // an exact repetition is kept
  EXPECT_EQ(w->Index(200), 0);
  EXPECT_EQ(w->Index(250), 2);
  EXPECT_DOUBLE_EQ(w->Pressure(250, 0), 852);
  // A series of a single record: that record for any time before it.
  w->_Time.resize(1);
  EXPECT_DOUBLE_EQ(w->Pressure(50, 0), 850);
}

// Records that would be read wrongly are refused and counted by reason:
// a time of -1 read unsigned would stand for the year 2106, a quality code
// of -1 would pass every filter; a time before the record before would
// break the lookups; a record at the time of the one before with other
// values contradicts it (the first one stays).
TEST_F(WeatherFiles, RecordsOutOfRangeOutOfOrderOrConflictingAreRefused) {
  Write(FiveBinCoeffs(860, 1),
        "100 0 850 1 1.1 0 0 0 0\n"
        "-1 0 850 1 1.1 0 0 0 0\n"          // record 2: negative time
        "4294967296 0 850 1 1.1 0 0 0 0\n"  // 3: beyond 32 bits
        "200 0 851 1 1.1 0 0 -1 0\n"        // 4: negative quality code
        "200 0 851 1 1.1 0 0 0 0\n"
        "200 0 851 1 1.1 0 0 0 0\n"           // an exact repetition: kept
        "200 0 860 1 1.1 0 0 0 0\n"           // 7: conflicting pressure
        "200 0 851 1 1.1 0 0 3 0\n"           // 8: conflicting quality
        "150 0 851 1 1.1 0 0 0 0\n"           // 9: earlier than the one before
        "4294967295 0 852 1 1.1 0 0 0 0\n");  // the last second: kept
  CaptureStdout();
  CaptureStderr();
  WeatherData w(5);
  const std::string out = CapturedStdout();
  const std::string err = CapturedStderr();
  EXPECT_EQ(w._Time, (std::vector<unsigned>{100, 200, 200, 4294967295u}));
  EXPECT_EQ(w._NRecords, 4u);
  EXPECT_EQ(w._Quality, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(w._NOutOfRange, 3u);
  EXPECT_EQ(w._NConflicting, 2u);
  EXPECT_EQ(w._NOutOfOrder, 1u);
  const std::string path = dir_.path() + "utctprh.dat";
  for (const std::string& line :
       {"3 records of " + path +
            " with a negative or out-of-range time or quality code refused "
            "(the first is record 2)",
        "2 records of " + path +
            " at the time of the record before but with other values refused "
            "(the first is record 7)",
        "1 records of " + path +
            " with a time earlier than the record before refused (the first "
            "is record 9)"}) {
    EXPECT_NE(
        err.find(" -- WARNING - WeatherData::WeatherData ---> " + line + "\n"),
        std::string::npos)
        << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;  // + progress

  // A series read with other times shares its counts.
  CaptureStdout();
  WeatherData copy(5, &w);
  CapturedStdout();
  EXPECT_EQ(copy._NOutOfRange, 3u);
}

// A lookup inside a gap of more than a day between two records warns once
// per gap and object, naming the gap; every such lookup is counted. A gap
// of exactly a day, a time on a record and a time after the last record
// are not gap lookups.
TEST_F(WeatherFiles, LookupsInsideAGapOfMoreThanADayWarnOncePerGap) {
  const unsigned t0 = 1000000000u;
  std::vector<Record> records = {
      {t0, 850, 1, 1.1, 0},
      {t0 + 3600, 851, 1, 1.1, 0},
      {t0 + 3600 + 86400, 852, 1, 1.1, 0},
      {t0 + 3600 + 86400 + 180 * 86400, 853, 1, 1.1, 0},
      {t0 + 3600 + 86400 + 180 * 86400 + 86401, 854, 1, 1.1, 0}};
  Write(FiveBinCoeffs(860, 1), SeriesText(records));
  const auto w = testsupport::MakeQuietly<WeatherCorrector>();
  const unsigned a = records[2].time, b = records[3].time, c = records[4].time;
  CaptureStderr();
  EXPECT_NE(w->Pressure(t0 + 7200, 0), kInvalid);  // inside exactly a day
  EXPECT_EQ(w->Pressure(a, 0), 852.);              // on a record
  EXPECT_EQ(w->_NGapLookups, 0u);
  EXPECT_EQ(CapturedStderr(), "");

  CaptureStderr();
  w->Pressure(a + 1, 0);
  w->Density(a + 86400 * 90, 100);
  w->DailyDensity(b - 1, 100);
  w->CorrectSRef(30, 100, a + 86400 * 10, kRegular, 100);  // three lookups
  w->Pressure(b + 100, 0);
  w->Pressure(c + 5, 0);  // after the last record: the late warning only
  const std::string err = CapturedStderr();
  EXPECT_EQ(w->_NGapLookups, 7u);
  EXPECT_EQ(w->_NLateLookups, 1u);
  const std::string first =
      " -- WARNING - WeatherData::Index ---> no weather record from UTC " +
      std::to_string(a) + " to UTC " + std::to_string(b) +
      " (180.0 days): values at UTC " + std::to_string(a + 1) +
      " are taken across the gap\n";
  const std::string second =
      " -- WARNING - WeatherData::Index ---> no "
      "weather record from UTC " +
      std::to_string(b) + " to UTC " + std::to_string(c) +
      " (1.0 days): values at UTC " + std::to_string(b + 100) +
      " are taken across the gap\n";
  EXPECT_EQ(err, first + second +
                     " -- WARNING - WeatherData::Index ---> utc time " +
                     std::to_string(c + 5) + " too large!\n");

  // Before the first record: up to a day silently, beyond a day warned
  // once, the first record's values either way.
  CaptureStderr();
  EXPECT_EQ(w->Pressure(t0 - 86400, 0), 850.);
  EXPECT_EQ(w->_NGapLookups, 7u);
  EXPECT_EQ(w->Pressure(t0 - 86400 * 3, 0), 850.);
  EXPECT_EQ(w->DailyDensity(t0 - 86400 * 2, 100), 1.1);
  EXPECT_EQ(w->_NGapLookups, 9u);
  EXPECT_EQ(CapturedStderr(),
            " -- WARNING - WeatherData::Index ---> no weather record before "
            "UTC " +
                std::to_string(t0) + ": values at UTC " +
                std::to_string(t0 - 86400 * 3) +
                " (3.0 days earlier) are those of the first record\n");
}

TEST_F(WeatherFiles, QualityFilterTestsTheRecordFound) {
  std::vector<Record> records = HourlySeries(4);
  records[1].quality = 5;
  Write(FiveBinCoeffs(860, 1), SeriesText(records));
  const auto w = testsupport::MakeQuietly<WeatherData>(5);
  const unsigned inRecord1 = 1000000000u + 3600 + 1800;  // interval 1
  for (int q : {5, 10, 100}) {
    EXPECT_NEAR(w->Pressure(inRecord1, q), 851.5, 1e-9);
    EXPECT_NEAR(w->Density(inRecord1, q), 1.015, 1e-12);
    EXPECT_NEAR(w->DailyDensity(inRecord1, q), 1.11, 1e-12);
  }
  for (int q : {0, 4, -1}) {
    EXPECT_EQ(w->Pressure(inRecord1, q), kInvalid);
    EXPECT_EQ(w->Density(inRecord1, q), kInvalid);
    EXPECT_EQ(w->DailyDensity(inRecord1, q), kInvalid);
  }
  // Interval 0 ends at record 1: only record 0's code counts there.
  EXPECT_DOUBLE_EQ(w->Pressure(1000000000u + 3600, 0), 850);
}

TEST_F(WeatherFiles, EmptySeriesWarnsAndEveryLookupIsInvalid) {
  Write(FiveBinCoeffs(860, 1), "");
  CaptureStdout();
  CaptureStderr();
  WeatherCorrector w;
  const std::string out = CapturedStdout();
  const std::string err = CapturedStderr();
  EXPECT_EQ(out,
            " -- info - WeatherData::WeatherData ---> 0 weather data loaded\n");
  EXPECT_NE(err.find(" -- WARNING - WeatherData::WeatherData ---> no weather "
                     "record was loaded from " +
                     dir_.path() + "utctprh.dat\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(w._NRecords, 0u);
  EXPECT_EQ(w.Index(1000), -1);
  EXPECT_EQ(w.Pressure(1000, 100), kInvalid);
  EXPECT_EQ(w.Density(1000, 100), kInvalid);
  EXPECT_EQ(w.DailyDensity(1000, 100), kInvalid);
  EXPECT_EQ(w.CorrectSRef(30, 100, 1000, kRegular, 100), kInvalid);
  EXPECT_EQ(w.ObservedEnergy(kRegular, 1, 1000), -1);
}

// ---------------------------------------------------------------------------
// Weather correction
// ---------------------------------------------------------------------------

namespace {

// Hourly records t_j = kT0 + 3600 j. An event at t_4 sees P = P[4] (interval
// 3, w = 1, quality of record 3), rho_d = rhoDaily[3] and, 7200 s earlier,
// rho = rho[2] (interval 1, w = 1, quality of record 1).
constexpr unsigned kT0 = 1000000000u;
constexpr unsigned kEventTime = kT0 + 4 * 3600;

std::vector<Record> CorrectionSeries() {
  std::vector<Record> r = HourlySeries(7);
  // The three changes make every term of the factor count. For bin 0 of array 0 they are +0.005,
  // +0.005 and -0.004, which gives 1.006.
  r[4].p = 865;          // P - P0 = 5
  r[3].rhoDaily = 1.01;  // rho_d - rho0 = 0.01
  r[2].rho = 0.99;       // rho - rho_d = -0.02
  return r;
}

}  // namespace

class WeatherCorrection : public WeatherFiles {
 protected:
  void Load(const std::vector<Record>& records) {
    Write(FiveBinCoeffs(860, 1.0), SeriesText(records));
    testsupport::Quietly(
        [&] { corrector_ = std::make_unique<WeatherCorrector>(); });
  }
  // Weather factor of the series above for array a and bin k.
  double Factor(int a, int k) const {
    const double alphaP = -(1 + a + 0.1 * k) * 1e-3;
    const double alphaRho = -0.5 - 0.01 * k - a;
    const double betaRho = -0.2 - 0.01 * k - a;
    return 1 - alphaP * 5 - alphaRho * 0.01 - betaRho * (-0.02);
  }
  std::unique_ptr<WeatherCorrector> corrector_;
};

TEST_F(WeatherCorrection, FactorOfTheBinAndArrayMultipliesTheSize) {
  Load(CorrectionSeries());
  const WeatherCorrector& w = *corrector_;
  EXPECT_EQ(w._NBins, 5u);
  // alphaP = -0.001, alphaRho = -0.5, betaRho = -0.2: factor 1.006.
  EXPECT_NEAR(w.CorrectSRef(0, 100, kEventTime, kInfill, 10), 100.6, 1e-12);
  // The bins fit equal steps of 0.2 in sec(theta) from 1 to 2. 30 degrees gives 1.155, bin 0; 35
  // gives 1.221, bin 1; 45 gives 1.414, bin 2. At 60 degrees the secant is 2, the upper edge,
  // which still belongs to bin 4.
  struct Case {
    double theta;
    int bin;
  } cases[] = {{0, 0},  {30, 0}, {35, 1},   {45, 2},
               {50, 2}, {55, 3}, {59.9, 4}, {60, 4}};
  for (const Case& c : cases) {
    // The enumerators serve as array subscripts: kInfill is 0 and kRegular is 1.
    for (ENUMARRAY a : {kInfill, kRegular}) {
      SCOPED_TRACE(testing::Message() << "theta " << c.theta << " array " << a);
      EXPECT_NEAR(w.CorrectSRef(c.theta, 80, kEventTime, a, 10),
                  80 * Factor(a, c.bin), 1e-11);
    }
  }
  // The overload for events takes angle, size, time and array from the event and stores its result
  // in _S1000W only. The input size and the other sizes must stay as they were.
  MorvexEvent event;
  event._Theta = 45;
  event._S1000 = 50;
  event._S1000G = 7;
  event._UTC = kEventTime;
  event._Array = kRegular;
  MorvexEvent before = event;
  w.CorrectSRef(event, 10);
  EXPECT_NEAR(event._S1000W, 50 * Factor(1, 2), 1e-11);
  EXPECT_EQ(event._S1000G, before._S1000G);
  EXPECT_EQ(event._S1000WG, before._S1000WG);
  EXPECT_EQ(event._S1000, before._S1000);
}

TEST_F(WeatherCorrection, ReferenceWeatherLeavesTheSizeUnchanged) {
  // With pressure and both densities at their references, all three differences vanish and the
  // factor is 1 whatever the coefficients are.
  std::vector<Record> r = HourlySeries(7);
  for (Record& x : r) {
    x.p = 860;
    x.rho = x.rhoDaily = 1.0;
  }
  Load(r);
  EXPECT_DOUBLE_EQ(corrector_->CorrectSRef(40, 123.5, kEventTime, kRegular, 0),
                   123.5);
  EXPECT_DOUBLE_EQ(corrector_->ObservedEnergy(kRegular, 3.5, kEventTime), 3.5);
}

TEST_F(WeatherCorrection, UnusablePressureOrDensityGivesTheMarker) {
  // Record 3 decides on pressure and daily density, record 1 on the density 7200 s earlier. The
  // maximum passed in applies to pressure alone, while both densities accept codes up to a fixed
  // 100. Record 4 supplies the pressure value, but its own code is not tested.
  struct Case {
    const char* what;
    int record;          // record whose quality code is raised
    int quality;         // its code
    int maxQuality;      // passed to CorrectSRef
    bool correctUsable;  // CorrectSRef gives a size
    bool energyUsable;   // ObservedEnergy (pressure maximum 10) gives a value
  } cases[] = {
      {"pressure refused", 3, 11, 10, false, false},
      {"pressure at the maximum", 3, 10, 10, true, true},
      {"density 7200 s before refused", 1, 101, 10, false, false},
      {"density at 100", 1, 100, 10, true, true},
      {"daily density refused, pressure accepted", 3, 101, 200, false, false},
      {"daily density at 100", 3, 100, 200, true, false},
      {"record after the pressure interval", 4, 1000, 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Record> r = CorrectionSeries();
    r[c.record].quality = c.quality;
    Load(r);
    const double s =
        corrector_->CorrectSRef(0, 100, kEventTime, kInfill, c.maxQuality);
    // The energy is divided by the factor that multiplies the size, so 2 becomes 2 / 1.006. With
    // code 100 on record 3 it is refused even where CorrectSRef, given a maximum of 200, accepts
    // the record.
    const double e = corrector_->ObservedEnergy(kInfill, 2, kEventTime);
    if (c.correctUsable)
      EXPECT_NEAR(s, 100.6, 1e-12);
    else
      EXPECT_EQ(s, kInvalid);
    if (c.energyUsable)
      EXPECT_NEAR(e, 2 / 1.006, 1e-12);
    else
      EXPECT_EQ(e, -1);
  }
}

TEST_F(WeatherCorrection, ObservedEnergyUsesBinZeroAndPressureQuality10) {
  std::vector<Record> r = CorrectionSeries();
  r[3].quality = 20;
  Load(r);
  // Code 20 exceeds the pressure maximum of 10 that ObservedEnergy applies by itself; the caller
  // has no argument to raise it.
  EXPECT_EQ(corrector_->ObservedEnergy(kRegular, 10, kEventTime), -1);
  // The correction itself accepts the record with a larger maximum.
  EXPECT_NEAR(corrector_->CorrectSRef(45, 10, kEventTime, kRegular, 20),
              10 * Factor(1, 2), 1e-12);

  Load(CorrectionSeries());
  // ObservedEnergy takes no zenith angle and uses bin 0. For the regular array the factor is 1 +
  // 0.01 + 0.015 - 0.024 = 1.001.
  EXPECT_NEAR(corrector_->ObservedEnergy(kRegular, 10, kEventTime),
              10 / Factor(1, 0), 1e-12);
  EXPECT_NEAR(corrector_->ObservedEnergy(kInfill, 10, kEventTime), 10 / 1.006,
              1e-12);
}

TEST_F(WeatherCorrection, ZenithAngleAboveTheTableIsFatal) {
  Load(CorrectionSeries());
  // An angle outside the table ends the program, unlike unusable weather, which gives the marker.
  // Here 1 / cos(61 degrees) = 2.062665 lies above the limit of 2.
  EXPECT_EXIT(corrector_->CorrectSRef(61, 100, kEventTime, kRegular, 10),
              ::testing::ExitedWithCode(1),
              "^ -- FATAL -  WeatherCorrector::CorrectSRef ---> error with "
              "sec\\(theta\\): 2\\.062665\n$");
  // Comparisons with NaN are false, so the range check has to be one that NaN fails; otherwise it
  // would go on to choose a bin.
  EXPECT_EXIT(corrector_->CorrectSRef(NAN, 100, kEventTime, kRegular, 10),
              ::testing::ExitedWithCode(1), "error with sec\\(theta\\): nan");
  // Beyond 90 degrees the secant is negative, so the lower end of the range needs checking as
  // well.
  EXPECT_EXIT(corrector_->CorrectSRef(120, 100, kEventTime, kRegular, 10),
              ::testing::ExitedWithCode(1),
              "error with sec\\(theta\\): -2\\.0");
}

TEST_F(WeatherCorrection, UnknownArrayOrBinCountIsFatal) {
  Load(CorrectionSeries());
  // The contents do not matter, since the array number is refused before any value is stored.
  const double values[5] = {0, 0, 0, 0, 0};
  EXPECT_EXIT(corrector_->SetAlphaP(2, values), ::testing::ExitedWithCode(1),
              "^ -- FATAL - WeatherData::SetAlphaP ---> unknown array 2\n$");
  EXPECT_EXIT(corrector_->SetBetaRho(-1, values), ::testing::ExitedWithCode(1),
              "WeatherData::SetBetaRho ---> unknown array -1");
  // The cast produces a value outside the enumerators, which the compiler accepts and only a check
  // at run time can catch.
  EXPECT_EXIT(corrector_->CorrectSRef(30, 100, kEventTime,
                                      static_cast<ENUMARRAY>(2), 10),
              ::testing::ExitedWithCode(1),
              " WeatherCorrector::CorrectSRef ---> unknown array 2");
  EXPECT_EXIT(
      corrector_->ObservedEnergy(static_cast<ENUMARRAY>(5), 1, kEventTime),
      ::testing::ExitedWithCode(1),
      "WeatherCorrector::ObservedEnergy ---> unknown array 5");
  // The message shows -3 as given, so the bin count has to be checked as a signed number, before
  // it becomes the unsigned _NBins.
  EXPECT_EXIT(WeatherData(-3), ::testing::ExitedWithCode(1),
              "^ -- FATAL - WeatherData::WeatherData ---> number of "
              "sec\\(theta\\) bins -3 not valid\n$");
}
