#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HexagonTools.h"
#include "IoMorvex.h"
#include "TestSupport.h"
#include "TuvoUtil.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteBz2File;
using testsupport::WriteFile;

namespace {

// GPS seconds after the last leap (2017-01-01), where UTC = GPS + kGPSEpoch
// - 18.
constexpr uint32_t kG0 = 1200000000u;
constexpr uint32_t Utc(uint32_t gps) { return gps + morvex::kGPSEpoch - 18u; }

std::string Regular(uint32_t gps, double count) {
  std::ostringstream s;
  s << gps << ' ' << count << " 0.5 7\n";
  return s.str();
}
std::string Infill(uint32_t gps, double count) {
  std::ostringstream s;
  s << gps << " 3 " << count << '\n';
  return s.str();
}

struct Period {
  long long start, end;
};
std::string BadPeriods(const std::vector<Period>& periods) {
  std::ostringstream s;
  int aux = 1;
  for (const Period& p : periods) {
    s << p.start << ' ' << aux << " 1 2 3 4 5 6 " << p.end << ' ' << aux + 1
      << " 6 5 4 3 2 1\n";
    aux += 2;
  }
  return s.str();
}

// Folders of one construction: bad periods, both archive folders and the
// scratch folder, all inside one temporary folder.
class HexagonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"bad/", "regular/", "infill/", "scratch/"})
      mkdir((root_ / sub).c_str(), 0755);
    gBadPeriodDir = root_ / "bad/";
    gHexagonDir = root_ / "regular/";
    gHexagonT3CorDir = root_ / "infill/";
    gScratchDir = root_ / "scratch/";
    WriteFile(gBadPeriodDir + "InfillBadPeriods_010808_300915.dat", "");
    WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat", "");
  }

  // Constructs, keeping what it printed.
  std::unique_ptr<HexagonData> Load() {
    testsupport::CaptureStdout();
    testsupport::CaptureStderr();
    auto data = std::make_unique<HexagonData>();
    err_ = testsupport::CapturedStderr();
    out_ = testsupport::CapturedStdout();
    return data;
  }

  testsupport::DirectorySettings restore_;  // the settings as they were
  TempDir root_;
  std::string out_, err_;
};

std::vector<uint32_t> Gps(const HexagonData& d, ENUMARRAY a) {
  return d._GPSTime[a];
}

// The coarse-to-fine search as the lookups must answer (no warnings).
int32_t ReferenceIndex(const std::vector<uint32_t>& t, uint32_t utc, int mag) {
  const size_t n = t.size();
  if (utc < t[0]) return 0;
  if (utc > t[n - 1]) return static_cast<int32_t>(n - 1);
  size_t b = 0;
  for (int step = mag; step >= 10; step /= 10)
    while (b + step < n && t[b + step] < utc) b += step;
  for (size_t i = b; i + 1 < n; ++i)
    if (t[i] <= utc && utc <= t[i + 1]) return static_cast<int32_t>(i);
  return 0;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TEST_F(HexagonTest, LoadsBothArraysMergedSortedAndConverted) {
  const testsupport::DrawnProgress drawn;
  WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat",
            BadPeriods({{Utc(kG0 + 120), Utc(kG0 + 120)}}));
  // Archives out of order and one unsorted inside; the names decide only
  // which archives take part.
  WriteBz2File(gHexagonDir + "HexagonsMn_b.out.bz2",
               Regular(kG0 + 180, 4) + Regular(kG0 + 120, 3));
  WriteBz2File(gHexagonDir + "HexagonsMn_a.out.bz2",
               Regular(kG0, 1) + Regular(kG0 + 60, 2.5));
  WriteBz2File(gHexagonDir + "HexagonsMn_2009_nocor.out.bz2",
               Regular(kG0 + 30, 9));
  WriteBz2File(gHexagonDir + "HexagonsMn_2009_nocor.out.bz2.old",
               Regular(kG0 + 240, 5));
  WriteBz2File(gHexagonDir + "Other_HexagonsMn_x.bz2", Regular(kG0 + 90, 9));
  // Across the leap second of 2017-01-01: GPS 1167264017 is 23:59:60 UTC
  // and reads as 23:59:59, like the second before it.
  WriteBz2File(
      gHexagonT3CorDir + "Infill_HexagonsHr_2016.bz2",
      Infill(1167264016, 10) + Infill(1167264017, 11) + Infill(1167264018, 12));
  WriteBz2File(gHexagonT3CorDir + "HexagonsMn_c.bz2", Infill(1167264019, 1));
  const std::string archive = ReadFile(gHexagonDir + "HexagonsMn_a.out.bz2");

  const auto d = Load();
  EXPECT_EQ(Gps(*d, kRegular), (std::vector<uint32_t>{kG0, kG0 + 60, kG0 + 120,
                                                      kG0 + 180, kG0 + 240}));
  EXPECT_EQ(d->_UTCTime[kRegular],
            (std::vector<uint32_t>{Utc(kG0), Utc(kG0 + 60), Utc(kG0 + 120),
                                   Utc(kG0 + 180), Utc(kG0 + 240)}));
  // Count times 1.95 km^2; the sample in the bad period keeps its time.
  EXPECT_EQ(
      d->_HexArea[kRegular],
      (std::vector<double>{1 * 1.95, 2.5 * 1.95, 0., 4 * 1.95, 5 * 1.95}));
  EXPECT_EQ(d->_NTimes[kRegular], 5u);
  EXPECT_EQ(d->_UTCTime[kInfill],
            (std::vector<uint32_t>{1483228799, 1483228799, 1483228800}));
  EXPECT_EQ(d->_HexArea[kInfill],
            (std::vector<double>{10 * 0.4875, 11 * 0.4875, 12 * 0.4875}));
  EXPECT_EQ(d->_NTimes[kInfill], 3u);

  EXPECT_EQ(
      out_,
      " -- info - HexagonData::HexagonData ---> bad period files loaded\n"
      " -- info - HexagonData::HexagonData ---> 3 infill-hexagon data loaded\n"
      " -- info - HexagonData::HexagonData ---> 5 regular-hexagon data "
      "loaded\n");
  // The progress display names the archives it reads (no file is written
  // in the scratch folder), one space before the percentage.
  EXPECT_NE(err_.find(" -- be patient... - reading the infill-hexagon "
                      "archives in " +
                      gHexagonT3CorDir + "     \b\b\b\b  0%"),
            std::string::npos)
      << err_;
  EXPECT_NE(
      err_.find("reading the regular-hexagon archives in " + gHexagonDir + " "),
      std::string::npos);
  EXPECT_EQ(err_.find("file"), std::string::npos) << err_;
  EXPECT_EQ(err_.find("WARNING"), std::string::npos) << err_;

  // Nothing left behind, sources untouched.
  EXPECT_EQ(testsupport::CountEntries(gScratchDir), 0);
  EXPECT_FALSE(FileExists(".tmpHexFile"));
  EXPECT_EQ(testsupport::CountEntries(gHexagonDir), 5);
  EXPECT_EQ(ReadFile(gHexagonDir + "HexagonsMn_a.out.bz2"), archive);
}

// The line order against the sort program (fixture from
// scripts/reference/make_hexagon_sort_fixture.sh), read back as the stream
// of fields a C++ input stream sees.
TEST_F(HexagonTest, LineOrderIsThatOfANumericLineSort) {
  const std::string input =
      ReadFile(MORVEX_TEST_DATA_DIR "hexagon_sort_input.txt");
  const std::string sorted =
      ReadFile(MORVEX_TEST_DATA_DIR "hexagon_sort_expected.txt");
  ASSERT_FALSE(input.empty());
  // Lines dealt round-robin over three archives.
  std::string part[3];
  std::istringstream lines(input);
  int k = 0;
  for (std::string line; std::getline(lines, line); ++k)
    part[k % 3] += line + "\n";
  for (int i = 0; i < 3; ++i)
    WriteBz2File(gHexagonDir + "HexagonsMn_" + std::to_string(i) + ".bz2",
                 part[i]);
  // The signs make the times step back; the bad periods must hold anyway.
  WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat",
            BadPeriods({{Utc(kG0 + 500), Utc(kG0 + 500)},
                        {Utc(kG0 + 60), Utc(kG0 + 60)}}));

  // The record with a negative GPS second is refused.
  std::vector<uint32_t> gps;
  std::vector<double> area;
  std::istringstream in(sorted);
  for (;;) {
    long long g;
    double count, x, y;
    in >> g >> count >> x >> y;
    if (!in.good()) break;
    if (g < 0) continue;
    gps.push_back(static_cast<uint32_t>(g));
    area.push_back(g == kG0 + 500 || g == kG0 + 60 ? 0. : count * 1.95);
  }
  ASSERT_EQ(gps.size(), 17u);

  const auto d = Load();
  EXPECT_EQ(d->_GPSTime[kRegular], gps);
  EXPECT_EQ(d->_HexArea[kRegular], area);
  EXPECT_EQ(d->_NRejected[kRegular][kHexRejectTime], 1u);

  // The times step back here: lookups follow the coarse-to-fine search.
  const auto& t = d->_UTCTime[kRegular];
  ASSERT_FALSE(std::is_sorted(t.begin(), t.end()));
  testsupport::CaptureStderr();
  for (uint32_t u : t) {
    for (uint32_t v : {u - 1, u, u + 1}) {
      EXPECT_EQ(d->Index(kRegular, v),
                ReferenceIndex(t, v, kMagIndexHexagons[kRegular]))
          << "utc " << v;
    }
  }
  testsupport::CapturedStderr();
}

// Fields are taken as a C++ input stream takes them; each archive text is
// read back with std::istringstream by the reading rule (stop when a field
// cannot be read or the last field of a record touches the end).
TEST_F(HexagonTest, FieldsReadAsAnInputStreamReadsThem) {
  const char* texts[] = {
      "100 5 0 0\n200 12abc 0 0\n300 1 0 0\n",  // letters end the reading
      "100 5 0 0\n200 1e 0 0\n",                // exponent without digits
      "100 5 0 0\n200 1e999 0 0\n",             // out of range
      "100 1e-999 0 0\n200 +.5 -5. 1E2\n300 4e-320 0 0\n",
      "100 inf 0 0\n",
      "100 5 0 0\n4294967296 5 0 0\n",            // GPS beyond 32 bits
      "100 5 0 0 \n200\t6\v0\f0\r\n300 7 0 0\n",  // any white space
      "100 5\n160 6 0 0\n",                       // line breaks do not count
      "100 5 0 0\n200 6 0 0x1\n300 7 0 0\n",
      "100 5 0 0\n200 6 0 0",  // last field touches the end
      "100 5 0 0\n200 6 0 0 ",
      "100 5 0 0\n200 6 0",  // truncated last record
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TempDir archives;
    gHexagonDir = archives.path();
    WriteBz2File(gHexagonDir + "HexagonsMn_1.bz2", text);
    std::vector<uint32_t> gps;
    std::vector<double> area;
    std::istringstream in(text);
    for (;;) {
      uint32_t g;
      double count, x, y;
      in >> g >> count >> x >> y;
      if (!in.good()) break;
      gps.push_back(g);
      area.push_back(count * 1.95);
    }
    const auto d = Load();
    EXPECT_EQ(d->_GPSTime[kRegular], gps);
    EXPECT_EQ(d->_HexArea[kRegular], area);
  }
}

TEST_F(HexagonTest, BadArchivesAddNothingAndAreNamed) {
  std::string big;
  for (uint32_t i = 0; i < 3000; ++i) big += Regular(kG0 + 3600 + 60 * i, 7);
  WriteBz2File(gHexagonDir + "HexagonsMn_good.bz2", big);
  const std::string good = ReadFile(gHexagonDir + "HexagonsMn_good.bz2");
  WriteFile(gHexagonDir + "HexagonsMn_plain.bz2", Regular(kG0, 1));
  WriteFile(gHexagonDir + "HexagonsMn_cut.bz2",
            good.substr(0, good.size() / 2));
  WriteBz2File(gHexagonDir + "HexagonsMn_small.bz2", Regular(kG0 + 60, 2));
  // The last record has no line end: it is not read, in any position of
  // the listing.
  WriteBz2File(gHexagonDir + "HexagonsMn_open.bz2",
               Regular(kG0 + 120, 3) + "1200000180 4 0 0");

  const auto d = Load();
  ASSERT_EQ(d->_NTimes[kRegular], 3002u);
  EXPECT_EQ(d->_GPSTime[kRegular][0], kG0 + 60);
  EXPECT_EQ(d->_GPSTime[kRegular][1], kG0 + 120);
  EXPECT_EQ(d->_GPSTime[kRegular][2], kG0 + 3600);
  EXPECT_NE(err_.find(" -- WARNING - HexagonData::HexagonData ---> archive " +
                      gHexagonDir + "HexagonsMn_plain.bz2 does not decompress"),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("archive " + gHexagonDir +
                      "HexagonsMn_cut.bz2 does not decompress"),
            std::string::npos);
  EXPECT_EQ(testsupport::CountEntries(gScratchDir), 0);
}

TEST_F(HexagonTest, DuplicateSecondsAcrossArchivesInLineOrder) {
  WriteBz2File(gHexagonDir + "HexagonsMn_1.bz2",
               Regular(kG0, 5) + Regular(kG0 + 60, 1));
  WriteBz2File(gHexagonDir + "HexagonsMn_2.bz2",
               Regular(kG0, 3) + Regular(kG0 + 60, 1));
  const auto d = Load();
  EXPECT_EQ(Gps(*d, kRegular),
            (std::vector<uint32_t>{kG0, kG0, kG0 + 60, kG0 + 60}));
  EXPECT_EQ(d->_HexArea[kRegular],
            (std::vector<double>{3 * 1.95, 5 * 1.95, 1.95, 1.95}));
}

TEST_F(HexagonTest, InterleavedArchivesMerge) {
  // Three long sorted archives whose times interleave, one of them twice.
  std::string text[3];
  std::vector<uint32_t> expected;
  for (uint32_t k = 0; k < 900; ++k) {
    text[k % 3] += Regular(kG0 + 60 * k, 1);
    expected.push_back(kG0 + 60 * k);
    if (k % 3 == 1) {
      text[2] += Regular(kG0 + 60 * k, 1);
      expected.push_back(kG0 + 60 * k);
    }
  }
  for (int i = 0; i < 3; ++i)
    WriteBz2File(gHexagonDir + "HexagonsMn_" + std::to_string(i) + ".bz2",
                 text[i]);
  const auto d = Load();
  EXPECT_EQ(Gps(*d, kRegular), expected);
}

TEST_F(HexagonTest, NoMatchingArchiveGivesNoSamples) {
  WriteBz2File(gHexagonDir + "HexagonsMn_2009_nocor.out.bz2", Regular(kG0, 1));
  const auto d = Load();
  EXPECT_EQ(d->_NTimes[kRegular], 0u);
  EXPECT_EQ(d->_NTimes[kInfill], 0u);
  EXPECT_NE(out_.find("---> 0 infill-hexagon data loaded\n"),
            std::string::npos);
  EXPECT_NE(out_.find("---> 0 regular-hexagon data loaded\n"),
            std::string::npos);

  // Lookups on an empty array: a warning and area 0.
  testsupport::CaptureStderr();
  EXPECT_EQ(d->Index(kRegular, 5), -1);
  EXPECT_EQ(d->NHexagons(kInfill, 5), 0.);
  EXPECT_EQ(d->Exposure(kRegular, 0, 600), 0.);
  EXPECT_EQ(d->Exposure(kRegular, 600, 0), 0.);
  EXPECT_EQ(
      testsupport::CapturedStderr(),
      " -- WARNING - HexagonData::Index ---> no regular-hexagon data loaded, "
      "utc time 5 has no sample\n"
      " -- WARNING - HexagonData::Index ---> no infill-hexagon data loaded, "
      "utc time 5 has no sample\n"
      " -- WARNING - HexagonData::Exposure ---> no regular-hexagon data "
      "loaded, "
      "exposure 0\n");
}

TEST_F(HexagonTest, MissingFilesAreFatal) {
  const std::string infillBad =
      gBadPeriodDir + "InfillBadPeriods_010808_300915.dat";
  const std::string regularBad = gBadPeriodDir + "BadPeriods_010104_300915.dat";
  std::remove(regularBad.c_str());
  EXPECT_EXIT(HexagonData(), ::testing::ExitedWithCode(1),
              " -- FATAL - HexagonData::HexagonData ---> " + regularBad +
                  " file not found");
  std::remove(infillBad.c_str());
  EXPECT_EXIT(HexagonData(), ::testing::ExitedWithCode(1),
              infillBad + " file not found");
  WriteFile(infillBad, "");
  WriteFile(regularBad, "");
  gHexagonDir = root_ / "nowhere/";
  EXPECT_EXIT(HexagonData(), ::testing::ExitedWithCode(1),
              " -- FATAL - HexagonData::HexagonData ---> unable to open " +
                  gHexagonDir + " directory...");
  gHexagonT3CorDir = root_ / "nowhere/";
  EXPECT_EXIT(HexagonData(), ::testing::ExitedWithCode(1),
              "unable to open " + gHexagonT3CorDir + " directory...");
}

// ---------------------------------------------------------------------------
// Bad periods
// ---------------------------------------------------------------------------

TEST_F(HexagonTest, BadPeriodsInclusiveUnsortedOverlapping) {
  // File order, overlapping, one empty (end before start), a negative field
  // stored as unsigned, and a last record without line end.
  WriteFile(
      gBadPeriodDir + "BadPeriods_010104_300915.dat",
      BadPeriods({{500, 600}, {100, 200}, {150, 250}, {900, 800}, {-1, -1}}) +
          "1000 0 0 0 0 0 0 0 1010 0 0 0 0 0 0 0");
  WriteFile(
      gBadPeriodDir + "InfillBadPeriods_010808_300915.dat",
      BadPeriods({{40, 50}}) + "1 2 3\n");  // an incomplete record ends it
  const auto d = Load();
  EXPECT_EQ(d->_NBadPeriods[kRegular], 6u);
  EXPECT_EQ(d->_BadStart[kRegular],
            (std::vector<uint32_t>{500, 100, 150, 900, 4294967295u, 1000}));
  EXPECT_EQ(d->_BadEnd[kRegular][3], 800u);
  EXPECT_EQ(d->_BadStartAux[kRegular][1], 3u);
  EXPECT_EQ(d->_BadEndAux[kRegular][1], 4u);
  EXPECT_EQ(d->_NBadPeriods[kInfill], 1u);

  struct Case {
    ENUMARRAY array;
    uint32_t utc;
    bool bad;
  };
  const Case cases[] = {
      {kRegular, 99, false},          {kRegular, 100, true},
      {kRegular, 200, true},          {kRegular, 250, true},
      {kRegular, 251, false},         {kRegular, 499, false},
      {kRegular, 500, true},          {kRegular, 600, true},
      {kRegular, 601, false},         {kRegular, 850, false},
      {kRegular, 1010, true},         {kRegular, 4294967295u, true},
      {kRegular, 4294967294u, false}, {kInfill, 45, true},
      {kInfill, 150, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(d->IsInBadPeriod(c.array, c.utc), c.bad);
    EXPECT_EQ(d->IsInGoodPeriod(c.array, c.utc), !c.bad);
  }
}

// ---------------------------------------------------------------------------
// Lookups and exposure
// ---------------------------------------------------------------------------

class LookupTest : public HexagonTest {
 protected:
  // Regular samples with areas k * 1.95 at GPS kG0 + 60 k for k = 0..12,
  // then irregularly spaced up to k = n-1; a repeated time at k = 5 and a
  // bad period over k = 8.
  void Build(int n) {
    std::string text;
    for (int k = 0; k < n; ++k)
      text += Regular(kG0 + 60 * k + (k > 12 ? k * k % 37 : 0), k);
    text += Regular(kG0 + 300, 50);
    WriteBz2File(gHexagonDir + "HexagonsMn_x.bz2", text);
    WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat",
              BadPeriods({{Utc(kG0 + 480) - 5, Utc(kG0 + 480) + 5}}));
    data_ = Load();
  }
  std::unique_ptr<HexagonData> data_;
};

TEST_F(LookupTest, AreaAtSamplesBetweenThemAndOutside) {
  Build(12);
  const HexagonData& d = *data_;
  const double a = 1.95;
  const uint32_t t0 = Utc(kG0);
  struct Case {
    uint32_t utc;
    int32_t index;
    double area;
  };
  const Case cases[] = {
      {t0, 0, 0.},  // t[0] and the whole first interval: a[0]
      {t0 + 30, 0, 0.},
      {t0 + 60, 0, 0.},
      {t0 + 120, 1, 2 * a},   // t[k], k >= 2: a[k]
      {t0 + 90, 1, 1.5 * a},  // halfway: the mean
      {t0 + 100, 1, a * 2 * (40. / 60) + (1 - 40. / 60) * a},
      {t0 + 300, 4, 5 * a},  // two samples at one time: the first
      {t0 + 330, 6, 6 * a * 0.5 + 0.5 * 50 * a},  // after the repeated time
      {t0 + 450, 8, 3.5 * a},  // toward the bad sample: area 0
      {t0 + 480, 8, 0.},
      {t0 + 510, 9, 4.5 * a},
      {t0 + 660, 11, 11 * a},  // last sample
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc - t0);
    EXPECT_EQ(d.Index(kRegular, c.utc), c.index);
    EXPECT_DOUBLE_EQ(d.NHexagons(kRegular, c.utc), c.area);
  }

  testsupport::CaptureStderr();
  EXPECT_EQ(d.Index(kRegular, t0 - 1), 0);
  EXPECT_EQ(d.NHexagons(kRegular, t0 - 1), 0.);
  EXPECT_EQ(d.Index(kRegular, t0 + 661), 12);
  EXPECT_EQ(d.NHexagons(kRegular, t0 + 661), 11 * a);
  const std::string small = " -- WARNING - HexagonData::Index ---> utc time " +
                            std::to_string(t0 - 1) + " too small!\n";
  const std::string large = " -- WARNING - HexagonData::Index ---> utc time " +
                            std::to_string(t0 + 661) + " too large!\n";
  EXPECT_EQ(testsupport::CapturedStderr(), small + small + large + large);
}

// The remembered position must never change an answer: every second of the
// grid and around it, forward, backward and in jumps, against the plain
// search.
TEST_F(LookupTest, IndexAgreesWithThePlainSearchInAnyOrder) {
  Build(2500);
  const HexagonData& d = *data_;
  const auto& t = d._UTCTime[kRegular];
  std::vector<uint32_t> times;
  for (uint32_t u = t.front(); u <= t.back(); u += 7) times.push_back(u);
  for (size_t k = 0; k < t.size(); ++k) {
    times.push_back(t[k]);
    times.push_back(t[k] + 1);
    times.push_back(t[k] - 1);
  }
  std::vector<uint32_t> order = times;
  for (auto it = times.rbegin(); it != times.rend(); ++it) order.push_back(*it);
  srand(7);
  for (int k = 0; k < 20000; ++k) order.push_back(times[rand() % times.size()]);
  for (uint32_t u : order) {
    if (u < t.front() || u > t.back()) continue;
    ASSERT_EQ(d.Index(kRegular, u),
              ReferenceIndex(t, u, kMagIndexHexagons[kRegular]))
        << "utc " << u;
  }
}

TEST_F(LookupTest, ExposureSumsMinuteLookups) {
  Build(200);
  const HexagonData& d = *data_;
  const uint32_t t0 = Utc(kG0);
  // The sum by the definition: one lookup per minute from the start.
  auto reference = [&](uint32_t start, uint32_t end) {
    double s = 0;
    for (uint64_t u = start; u <= end; u += 60)
      s = s + d.NHexagons(kRegular, static_cast<uint32_t>(u)) * 60;
    return std::sin(60 * 0.017453292519943295) *
           std::sin(60 * 0.017453292519943295) * morvex::kPi * s *
           3.168808781402895e-8;
  };
  struct Window {
    uint32_t start, end;
  };
  const Window windows[] = {{t0, t0 + 199 * 60},
                            {t0 + 17, t0 + 5000},
                            {t0 + 61, t0 + 61},
                            {t0 + 3000, t0 + 3001}};
  for (const Window& w : windows) {
    SCOPED_TRACE(w.start - t0);
    EXPECT_EQ(d.Exposure(kRegular, w.start, w.end), reference(w.start, w.end));
  }
  EXPECT_EQ(d.Exposure(kRegular, t0 + 100, t0 + 99), 0.);
  // One sample: a * 60 * pi sin^2(60 deg) / 31557600 with the factor pi sin^2
  // given to 17 digits; the bound allows a few units in the last place.
  EXPECT_NEAR(d.Exposure(kRegular, t0 + 120, t0 + 120),
              2 * 1.95 * 60 * 2.3561944901923444 / 31557600, 1e-20);

  // Windows reaching outside the series warn on every lookup outside it.
  testsupport::CaptureStderr();
  const double outside = d.Exposure(kRegular, t0 - 120, t0 + 199 * 60 + 60);
  const std::string err = testsupport::CapturedStderr();
  testsupport::CaptureStderr();
  EXPECT_EQ(outside, reference(t0 - 120, t0 + 199 * 60 + 60));
  testsupport::CapturedStderr();
  EXPECT_EQ(err,
            " -- WARNING - HexagonData::Index ---> utc time " +
                std::to_string(t0 - 120) +
                " too small!\n -- WARNING - HexagonData::Index ---> utc time " +
                std::to_string(t0 - 60) +
                " too small!\n -- WARNING - HexagonData::Index ---> utc time " +
                std::to_string(t0 + 200 * 60) + " too large!\n");
  // A window ending at the top of the 32-bit range ends.
  testsupport::CaptureStderr();
  EXPECT_GT(d.Exposure(kRegular, 4294967295u - 100, 4294967295u), 0.);
  testsupport::CapturedStderr();
}

TEST_F(HexagonTest, AnArrayOtherThanInfillAndRegularIsFatal) {
  const auto d = Load();
  EXPECT_EXIT(d->NHexagons(static_cast<ENUMARRAY>(2), 0),
              ::testing::ExitedWithCode(1),
              "HexagonData::NHexagons ---> array 2 is neither infill");
}

}  // namespace

// ---------------------------------------------------------------------------
// Coverage
// ---------------------------------------------------------------------------

TEST_F(HexagonTest, MissingMonthsAreThoseWithoutASample) {
  // UTC starts of the months of 2018 (computed with Python's
  // calendar.timegm), after the last leap second: GPS = UTC - kGPSEpoch + 18.
  const uint32_t feb = 1517443200u, mar = 1519862400u, apr = 1522540800u,
                 may = 1525132800u, jun = 1527811200u, jul = 1530403200u;
  auto gps = [](uint32_t utc) { return utc - morvex::kGPSEpoch + 18u; };
  // Monthly archives of February, March and May, one sample a day; the
  // April archive is missing, the June one does not decompress.
  for (const auto& m : std::vector<std::pair<uint32_t, uint32_t>>{
           {feb, mar}, {mar, apr}, {may, jun}}) {
    std::string text;
    for (uint32_t t = m.first; t < m.second; t += 86400)
      text += Regular(gps(t), 100);
    WriteBz2File(gHexagonDir + "HexagonsMn_" + std::to_string(m.first) + ".bz2",
                 text);
  }
  WriteFile(gHexagonDir + "HexagonsMn_june.bz2", "not bzip2");
  // The infill array: one sample on the last second of March.
  WriteBz2File(gHexagonT3CorDir + "Infill_HexagonsHr_2018.bz2",
               Infill(gps(apr - 1), 10));
  auto data = Load();
  using Months = std::vector<std::string>;
  EXPECT_EQ(data->MissingMonths(kRegular, feb + 10 * 86400, jun + 4 * 86400),
            (Months{"2018-04", "2018-06"}));
  // Both ends belong to the window: its last second is the first of July.
  EXPECT_EQ(data->MissingMonths(kRegular, mar - 1, jul),
            (Months{"2018-04", "2018-06", "2018-07"}));
  EXPECT_EQ(data->MissingMonths(kRegular, mar, apr - 1), Months{});
  EXPECT_EQ(data->MissingMonths(kRegular, jun, mar), Months{});
  EXPECT_EQ(data->MissingMonths(kInfill, feb, may),
            (Months{"2018-02", "2018-04", "2018-05"}));
  const ENUMARRAY saved = IoMorvex::Array;
  IoMorvex::Array = kInfill;
  EXPECT_EQ(data->MissingMonths(mar, mar), Months{});
  IoMorvex::Array = saved;
  EXPECT_EQ(data->MissingMonths(mar, apr), Months{"2018-04"});
}

// ---------------------------------------------------------------------------
// Records path against the merged text
// ---------------------------------------------------------------------------

namespace {

std::string Months(uint32_t first, int records, double count) {
  std::string text;
  for (int i = 0; i < records; ++i)
    text += Regular(first + 60u * static_cast<uint32_t>(i), count);
  return text;
}

}  // namespace

TEST_F(HexagonTest, RecordsAndMergedTextGiveTheSameSamples) {
  // Archive sets the records path takes (plain records in any month order,
  // months that overlap, equal records of one second) and those it must
  // leave to the merged text (a malformed line ends the field stream there,
  // records of one second that the line order decides, a count out of the
  // usual range): the samples and the messages are those of the merged
  // text, on one thread or several.
  struct Case {
    const char* what;
    std::vector<std::string> archives;  // regular archives, listing order
  } cases[] = {
      {"months in and out of listing order",
       {Months(kG0 + 600000, 500, 7), Months(kG0, 500, 5),
        Months(kG0 + 30000, 20, 6)}},
      {"overlapping months", {Months(kG0, 300, 4), Months(kG0 + 30, 300, 2)}},
      {"an archive out of order",
       {Regular(kG0 + 60, 1) + Regular(kG0, 2) + "\n \n"}},
      {"equal records of one second",
       {Months(kG0, 5, 3), Months(kG0 + 240, 5, 3)}},
      {"one second, two counts", {Months(kG0, 5, 3), Regular(kG0 + 60, 4)}},
      {"a malformed line",
       {Months(kG0, 50, 1) + "1200009999 x 0 0\n", Months(kG0 + 9000, 5, 2)}},
      {"a line with an extra field",
       {Months(kG0, 5, 1) + "1200005000 1 2 3 4\n"}},
      {"a negative count", {Months(kG0, 5, -1)}},
      {"a last line without line end",
       {Months(kG0, 5, 1) + "1200000900 4 0 0",
        Months(kG0 + 999, 3, 1) + "1200001900 4 0 0 \t"}},
      {"a signed time", {Months(kG0, 5, 1) + "+1200000900 4 0 0\n"}},
      {"an archive that does not decompress", {Months(kG0, 5, 1), "not bzip2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name :
         {"HexagonsMn_0.bz2", "HexagonsMn_1.bz2", "HexagonsMn_2.bz2"})
      std::remove((gHexagonDir + name).c_str());
    for (size_t k = 0; k < c.archives.size(); ++k) {
      const std::string path =
          gHexagonDir + "HexagonsMn_" + std::to_string(k) + ".bz2";
      if (c.archives[k] == "not bzip2")
        WriteFile(path, c.archives[k]);
      else
        WriteBz2File(path, c.archives[k]);
    }
    WriteBz2File(gHexagonT3CorDir + "Infill_HexagonsHr_1.bz2",
                 Infill(kG0, 2) + Infill(kG0 + 3600, 3));
    HexagonData::ReadThroughMergedText = true;
    const auto merged = Load();
    const std::string mergedErr = err_, mergedOut = out_;
    HexagonData::ReadThroughMergedText = false;
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      IoMorvex::DecompressionThreads = threads;
      const auto records = Load();
      for (ENUMARRAY a : {kInfill, kRegular}) {
        EXPECT_EQ(records->_NTimes[a], merged->_NTimes[a]);
        EXPECT_EQ(records->_GPSTime[a], merged->_GPSTime[a]);
        EXPECT_EQ(records->_UTCTime[a], merged->_UTCTime[a]);
        EXPECT_EQ(records->_HexArea[a], merged->_HexArea[a]);
      }
      EXPECT_EQ(err_, mergedErr);
      EXPECT_EQ(out_, mergedOut);
    }
  }
}

TEST_F(HexagonTest, AnArchiveOfEndlessBlankLinesIsSkippedInBoundedMemory) {
  // 100 MB of newlines in about a hundred bytes: more text than an archive
  // may hold, so it is skipped with a warning (as one that does not
  // decompress), without holding its text, under an address-space limit.
  WriteBz2File(gHexagonDir + "HexagonsMn_bomb.bz2",
               std::string(100u << 20, '\n'));
  EXPECT_LT(ReadFile(gHexagonDir + "HexagonsMn_bomb.bz2").size(), 200u);
  WriteBz2File(gHexagonDir + "HexagonsMn_good.bz2", Months(kG0, 10, 2));
#if defined(__SANITIZE_ADDRESS__)
  const bool limit = false;
#else
  const bool limit = true;
#endif
  for (bool throughText : {false, true}) {
    SCOPED_TRACE(throughText);
    HexagonData::ReadThroughMergedText = throughText;
    IoMorvex::DecompressionThreads = 2;
    EXPECT_EXIT(
        {
          if (limit) {
            FILE* f = fopen("/proc/self/statm", "r");
            unsigned long long pages = 0;
            if (!f || fscanf(f, "%llu", &pages) != 1) exit(3);
            fclose(f);
            rlimit rl;
            rl.rlim_cur = rl.rlim_max =
                pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) +
                (400ull << 20);
            setrlimit(RLIMIT_AS, &rl);
          }
          HexagonData d;
          exit(d._NTimes[kRegular] == 10 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0),
        "archive [^\n]*HexagonsMn_bomb\\.bz2 holds more than 64 MB of text, "
        "skipped");
  }
}
