#include "IoMorvex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "FileTools.h"
#include "TestSupport.h"

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// ---------------------------------------------------------------------------
// Console messages and progress display
// ---------------------------------------------------------------------------

TEST(Message, LevelsChooseStreamAndPrefix) {
  CaptureStdout();
  CaptureStderr();
  Message(kPlain, "AnyName", "abc");
  Message(kInfo, "IoMorvex::IoMorvex", "%d selected events", 1234);
  Message(kWarning, "WeatherData::Index", "utc time %d too large!", 5);
  Message(static_cast<ENUMMESS>(7), "Nobody", "never printed");
  Message(static_cast<ENUMMESS>(-1), "Nobody", "never printed");
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(out,
            "\tabc\n"
            " -- info - IoMorvex::IoMorvex ---> 1234 selected events\n");
  EXPECT_EQ(err, " -- WARNING - WeatherData::Index ---> utc time 5 too large!\n");
}

TEST(Message, FatalEndsTheProcessAfterItsLine) {
  EXPECT_EXIT(
      {
        Message(kFatal, "ZBrent", "Root must be bracketed");
        fprintf(stderr, "after the fatal message\n");
        exit(0);
      },
      ::testing::ExitedWithCode(1), "^ -- FATAL - ZBrent ---> Root must be bracketed\n$");
}

TEST(Message, LongTextIsTruncatedAt1499Characters) {
  const std::string longText(5000, 'x');
  CaptureStdout();
  Message(kPlain, "", "%s", longText.c_str());
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out, "\t" + std::string(1499, 'x') + "\n");

  CaptureStderr();
  StartCompt("%s", longText.c_str());
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err, " -- be patient... - " + std::string(1499, 'x') + "    ");
}

TEST(Progress, DisplayRunsFromZeroToHundred) {
  CaptureStderr();
  StartCompt("reading %s file ", "x");
  PrintCompt(0, 100);
  PrintCompt(49, 100);
  PrintCompt(99, 100);
  EndCompt();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err,
            " -- be patient... - reading x file     "
            "\b\b\b\b  0%\b\b\b\b 49%\b\b\b\b100%\n");
}

TEST(Progress, DegenerateCountsStayInFourColumns) {
  struct Case {
    int i, n;
    const char* shown;
  };
  // A list of one item (or none) is complete; out-of-range indices are
  // clamped so the display never grows past the four characters it steps
  // back over.
  const Case cases[] = {{0, 1, "100%"}, {0, 0, "100%"}, {5, 1, "100%"},
                        {500, 10, "100%"}, {-3, 10, "  0%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "i " << c.i << " n " << c.n);
    CaptureStderr();
    PrintCompt(c.i, c.n);
    EXPECT_EQ(GetCapturedStderr(), std::string("\b\b\b\b") + c.shown);
  }
}

// ---------------------------------------------------------------------------
// The event record
// ---------------------------------------------------------------------------

namespace {
MorvexEvent Event(double theta, double s1000, double s1000w, double s1000g,
                  double s1000wg, int key) {
  MorvexEvent ev;
  ev._Theta = theta;
  ev._S1000 = s1000;
  ev._S1000W = s1000w;
  ev._S1000G = s1000g;
  ev._S1000WG = s1000wg;
  ev._SortKey = key;
  return ev;
}
}  // namespace

TEST(MorvexEvent, DefaultConstructorZeroesTheReaderFields) {
  MorvexEvent ev;
  EXPECT_EQ(ev._Id, 0u);
  EXPECT_EQ(ev._Theta, 0.);
  EXPECT_EQ(ev._Phi, 0.);
  EXPECT_EQ(ev._Aux13, 0.);
  EXPECT_EQ(ev._Aux14, 0.);
  EXPECT_EQ(ev._Energy, 0.);
  EXPECT_EQ(ev._S1000, 0.);
  EXPECT_EQ(ev._S1000W, 0.);
  EXPECT_EQ(ev._S1000G, 0.);
  EXPECT_EQ(ev._S1000WG, 0.);
  EXPECT_EQ(ev._Aux39, 0);
  EXPECT_EQ(ev._UTC, 0u);
  EXPECT_EQ(ev._IsT5, 0);
}

TEST(MorvexEvent, SortKeySelectsTheComparedQuantity) {
  // a is smaller than b in exactly the quantity the key names.
  struct Case {
    int key;
    MorvexEvent a, b;
  };
  const Case cases[] = {
      {1, Event(9, 1, 9, 9, 9, 1), Event(1, 2, 1, 1, 1, 1)},
      {2, Event(9, 9, 1, 9, 9, 2), Event(1, 1, 2, 1, 1, 2)},
      {3, Event(9, 9, 9, 1, 9, 3), Event(1, 1, 1, 2, 1, 3)},
      {4, Event(9, 9, 9, 9, 1, 4), Event(1, 1, 1, 1, 2, 4)},
      {0, Event(1, 9, 9, 9, 9, 0), Event(2, 1, 1, 1, 1, 0)},
      {7, Event(1, 9, 9, 9, 9, 7), Event(2, 1, 1, 1, 1, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key);
    EXPECT_TRUE(c.a < c.b);
    EXPECT_FALSE(c.b < c.a);
  }
}

TEST(MorvexEvent, EqualAndNaNQuantitiesAreNotOrdered) {
  const MorvexEvent a = Event(30, 1, 1, 1, 1, 0), b = Event(30, 2, 2, 2, 2, 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  const MorvexEvent n = Event(NAN, 1, 1, 1, 1, 0);
  EXPECT_FALSE(n < a);
  EXPECT_FALSE(a < n);
}

TEST(MorvexEvent, SortingByWeatherSizePutsMissingWeatherFirst) {
  std::vector<MorvexEvent> events = {Event(0, 0, 50, 0, 0, 2),
                                     Event(0, 0, -99999, 0, 0, 2),
                                     Event(0, 0, 10, 0, 0, 2)};
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events[0]._S1000W, -99999.);
  EXPECT_EQ(events[1]._S1000W, 10.);
  EXPECT_EQ(events[2]._S1000W, 50.);
}

TEST(PerArrayConstants, Tables) {
  EXPECT_EQ(kThetaMax[kInfill], 55.);
  EXPECT_EQ(kThetaMax[kRegular], 60.);
  EXPECT_EQ(kEMin[kInfill], 0.01);
  EXPECT_EQ(kEMin[kRegular], 0.1);
  EXPECT_EQ(kCICRefAngle[kInfill], 35.);
  EXPECT_EQ(kCICRefAngle[kRegular], 38.);
  EXPECT_EQ(kAFD[kRegular], 0.1942);
  EXPECT_EQ(kBFD[kInfill], 1.017);
  static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<decltype(kMagIndexHexagons)>>, int>,
                "hexagon strides are integers");
  EXPECT_EQ(kMagIndexHexagons[kInfill], 10000);
  EXPECT_EQ(kMagIndexHexagons[kRegular], 1000000);
  EXPECT_EQ(gScratchDir, "/scratch/");
}

// ---------------------------------------------------------------------------
// Event-list reader
// ---------------------------------------------------------------------------
