#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EnergyTools.h"
#include "FileTools.h"
#include "GMFTools.h"
#include "IoMorvex.h"
#include "TestSupport.h"
#include "WeatherTools.h"

using testsupport::CapturedStderr;
using testsupport::CapturedStdout;
using testsupport::CaptureStderr;
using testsupport::CaptureStdout;

// ---------------------------------------------------------------------------
// Console messages and progress display
// ---------------------------------------------------------------------------

TEST(Message, LevelsChooseStreamAndPrefix) {
  CaptureStdout();
  CaptureStderr();
  Message(kPlain, "AnyName", "abc");
  Message(kInfo, "IoMorvex::IoMorvex", "%d selected events", 1234);
  Message(kWarning, "WeatherData::Index", "utc time %d too large!", 5);
  // Levels outside the enumeration, as a caller's int could give them.
  for (volatile int level : {7, -1})
    Message(static_cast<ENUMMESS>(level), "Nobody", "never printed");
  const std::string out = CapturedStdout();
  const std::string err = CapturedStderr();
  EXPECT_EQ(out,
            "\tabc\n"
            " -- info - IoMorvex::IoMorvex ---> 1234 selected events\n");
  EXPECT_EQ(err,
            " -- WARNING - WeatherData::Index ---> utc time 5 too large!\n");
}

// EXPECT_EXIT runs the block in a child process. If Message returned, the block would go on to
// exit(0), and the expected status 1 would fail. The pattern is anchored at both ends, so output
// after the fatal line fails too.
TEST(Message, FatalEndsTheProcessAfterItsLine) {
  EXPECT_EXIT(
      {
        Message(kFatal, "ZBrent", "Root must be bracketed");
        fprintf(stderr, "after the fatal message\n");
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "^ -- FATAL - ZBrent ---> Root must be bracketed\n$");
}

// What a handler received, one entry per call.
struct Received {
  int level;
  std::string source, text;
  // Lets EXPECT_EQ compare whole vectors of received messages, including their order.
  bool operator==(const Received& o) const {
    return level == o.level && source == o.source && text == o.text;
  }
};
std::vector<Received> gReceived;
// Matches the handler signature and copies both texts into strings, so an entry stays readable
// after the message call has returned. The list is global because a plain function pointer carries
// no state.
void Record(ENUMMESS level, const char* source, const char* text) {
  gReceived.push_back({static_cast<int>(level), source, text});
}

// Holds copies of the texts, so they are still valid in the catch block after the stack of the
// message call has been unwound.
struct FatalThrown {
  std::string source, text;
};
void ThrowOnFatal(const char* source, const char* text) {
  throw FatalThrown{source, text};
}
// Returns normally, to show that a fatal message ends the process even when its handler does not.
void ReturnOnFatal(const char*, const char*) {}

TEST(MessageHandler, ReceivesEveryLevelInsteadOfTheConsole) {
  gReceived.clear();
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(SetMessageHandler(Record), nullptr);
  Message(kPlain, "AnyName", "abc");
  Message(kInfo, "IoMorvex::IoMorvex", "%d selected events", 1234);
  Message(kWarning, "WeatherData::Index", "utc time %d too large!", 5);
  volatile int unknownLevel = 7;
  Message(static_cast<ENUMMESS>(unknownLevel), "Nobody", "never handled");
  const FatalHandler previousFatal = SetFatalHandler(ThrowOnFatal);
  EXPECT_EQ(previousFatal, nullptr);
  try {
    Message(kFatal, "ZBrent", "Root must be %s", "bracketed");
    ADD_FAILURE() << "a throwing fatal handler must unwind to here";
  } catch (const FatalThrown& e) {
    EXPECT_EQ(e.source, "ZBrent");
    EXPECT_EQ(e.text, "Root must be bracketed");
  }
  EXPECT_EQ(SetFatalHandler(nullptr), ThrowOnFatal);
  EXPECT_EQ(SetMessageHandler(nullptr), Record);
  Message(kInfo, "Back", "on the console");
  EXPECT_EQ(CapturedStderr(), "");
  EXPECT_EQ(CapturedStdout(), " -- info - Back ---> on the console\n");
  const std::vector<Received> expected = {
      {kPlain, "AnyName", "abc"},
      {kInfo, "IoMorvex::IoMorvex", "1234 selected events"},
      {kWarning, "WeatherData::Index", "utc time 5 too large!"},
      {kFatal, "ZBrent", "Root must be bracketed"}};
  EXPECT_EQ(gReceived, expected);
}

// The handler is installed inside the child process, so nothing has to be restored in the parent.
// The status is still 1, and the console line appears as it does without a handler.
TEST(MessageHandler, FatalHandlerThatReturnsStillEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        SetFatalHandler(ReturnOnFatal);
        Message(kFatal, "ZBrent", "Root must be bracketed");
        fprintf(stderr, "after the fatal message\n");
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "^ -- FATAL - ZBrent ---> Root must be bracketed\n$");
}

TEST(MessageRepeatLimit, CountsEachSourceAndFormatWhateverTheValues) {
  CaptureStdout();
  CaptureStderr();
  SetMessageRepeatLimit(2);
  for (int k = 0; k < 5; ++k) {
    // One format with varying values: one message.
    Message(kWarning, "WeatherData::Index", "utc time %d too large!", 7 + k);
    // The same format from another source, or at another level: others;
    // here with a value that does not change.
    Message(kWarning, "HexagonData::Index", "utc time %d too large!", 7);
    Message(kInfo, "WeatherData::Index", "utc time %d too large!", 7 + k);
  }
  // Another format of the same source is another message.
  Message(kWarning, "WeatherData::Index", "utc time %d too small!", 1);
  // A format that only passes its text through counts each text apart.
  for (const char* text : {"x", "y", "z", "z", "z"})
    Message(kWarning, "A::B", "%s: %s", text, "passed");
  FlushRepeatedMessages();
  // Counting starts afresh after a flush.
  Message(kWarning, "WeatherData::Index", "utc time %d too large!", 20);
  FlushRepeatedMessages();
  SetMessageRepeatLimit(0);
  for (int k = 0; k < 3; ++k) Message(kPlain, "", "unlimited %d", k);
  FlushRepeatedMessages();
  const std::string out = CapturedStdout();
  const std::string err = CapturedStderr();
  const std::string w = " -- WARNING - WeatherData::Index ---> ";
  const std::string h = " -- WARNING - HexagonData::Index ---> ";
  const std::string i = " -- info - WeatherData::Index ---> ";
  const std::string a = " -- WARNING - A::B ---> ";
  const std::string first_last =
      "... repeated 3 more times: first \"utc time 9 too large!\", last "
      "\"utc time 11 too large!\"\n";
  EXPECT_EQ(err, w + "utc time 7 too large!\n" + h + "utc time 7 too large!\n" +
                     w + "utc time 8 too large!\n" + h +
                     "utc time 7 too large!\n" + w + "utc time 1 too small!\n" +
                     a + "x: passed\n" + a + "y: passed\n" + a + "z: passed\n" +
                     a + "z: passed\n" + w + first_last + h +
                     "... repeated 3 more times: utc time 7 too large!\n" + a +
                     "... repeated 1 more times: z: passed\n" + w +
                     "utc time 20 too large!\n");
  EXPECT_EQ(out, i + "utc time 7 too large!\n" + i + "utc time 8 too large!\n" +
                     i + first_last +
                     "\tunlimited 0\n\tunlimited 1\n\tunlimited 2\n");
}

TEST(MessageRepeatLimit, SummaryOfCopiesThatDifferOnlyInTheMiddleNamesBoth) {
  // The first and last copies not printed read the same, one between them
  // does not: the summary must not claim that they all read the same.
  CaptureStderr();
  SetMessageRepeatLimit(1);
  for (int v : {0, 1, 2, 1}) Message(kWarning, "A::B", "value %d", v);
  SetMessageRepeatLimit(0);
  EXPECT_EQ(CapturedStderr(),
            " -- WARNING - A::B ---> value 0\n"
            " -- WARNING - A::B ---> ... repeated 3 more times: first "
            "\"value 1\", last \"value 1\"\n");
}

TEST(MessageRepeatLimit, SummaryOfLongTextsIsCutLikeAnyMessage) {
  const std::string a(1200, 'a'), b(1200, 'b');
  gReceived.clear();
  const MessageHandler previous = SetMessageHandler(Record);
  SetMessageRepeatLimit(1);
  for (const std::string* t : {&a, &a, &b})
    Message(kWarning, "A::B", "long %s", t->c_str());
  SetMessageRepeatLimit(0);
  SetMessageHandler(previous);
  ASSERT_EQ(gReceived.size(), 2u);
  const std::string& summary = gReceived[1].text;
  EXPECT_EQ(summary.size(), 1499u);
  EXPECT_EQ(summary.rfind("... repeated 2 more times: first \"long " + a, 0),
            0u);
}

// One of four equal warnings is printed and three are counted. Their summary has to come out
// before the fatal line, because the process ends there and the count would be lost.
TEST(MessageRepeatLimit, FatalMessageFlushesTheCountsFirst) {
  EXPECT_EXIT(
      {
        SetMessageRepeatLimit(1);
        for (int k = 0; k < 4; ++k) Message(kWarning, "A::B", "again");
        Message(kFatal, "A::B", "the end");
      },
      ::testing::ExitedWithCode(1),
      "^ -- WARNING - A::B ---> again\n"
      " -- WARNING - A::B ---> \\.\\.\\. repeated 3 more times: again\n"
      " -- FATAL - A::B ---> the end\n$");
}

// Messages sent from several threads at once are counted exactly once
// each: the repeat limit lets the first copies through and counts the rest.
std::mutex gThreadedMutex;
std::vector<std::string> gThreadedTexts;
void RecordThreaded(ENUMMESS, const char*, const char* text) {
  const std::lock_guard<std::mutex> lock(gThreadedMutex);
  gThreadedTexts.emplace_back(text);
}

TEST(MessageRepeatLimit, CountsMessagesFromSeveralThreadsExactly) {
  gThreadedTexts.clear();
  const MessageHandler previous = SetMessageHandler(RecordThreaded);
  SetMessageRepeatLimit(3);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([t] {
      for (int k = 0; k < kEach; ++k) {
        Message(kWarning, "A::B", "copy %d of thread %d", k, t);
        // A text-only format: one message per different text.
        Message(kWarning, "A::B", "%s", t % 2 ? "odd" : "even");
      }
    });
  for (std::thread& t : pool) t.join();
  SetMessageRepeatLimit(0);
  SetMessageHandler(previous);
  // 3 copies of each of the three messages, then their three summaries.
  ASSERT_EQ(gThreadedTexts.size(), 12u);
  long long counted = 0;
  for (size_t k = 9; k < 12; ++k) {
    long long n = 0;
    ASSERT_EQ(sscanf(gThreadedTexts[k].c_str(), "... repeated %lld more", &n),
              1)
        << gThreadedTexts[k];
    counted += n;
  }
  EXPECT_EQ(counted, 2LL * kThreads * kEach - 9);
}

TEST(Progress, ByDefaultWritesJustTheFinishedLineIntoAFile) {
  // The captured standard error is a file, not a terminal.
  CaptureStderr();
  StartCompt("reading %s file ", "x");
  PrintCompt(0, 100);
  PrintCompt(99, 100);
  EndCompt();
  StartCompt("loading");
  EndCompt();
  EXPECT_EQ(CapturedStderr(),
            " -- be patient... - reading x file 100%\n"
            " -- be patient... - loading    \n");
  {
    const testsupport::DrawnProgress drawn;
    CaptureStderr();
    StartCompt("reading %s file ", "x");
    PrintCompt(99, 100);
    EndCompt();
    EXPECT_EQ(CapturedStderr(),
              " -- be patient... - reading x file     \b\b\b\b100%\n");
  }
}

TEST(Progress, WarningInsideAQuietDisplayFollowsItsLineAsItStands) {
  // As a terminal shows it: the line up to the warning, the warning, and
  // no further updates of that display; the next display is whole again.
  CaptureStdout();
  CaptureStderr();
  StartCompt("unfolding ");
  PrintCompt(49, 100);
  Message(kInfo, "A::B", "on standard output");
  Message(kWarning, "A::B", "odd value");
  PrintCompt(99, 100);
  EndCompt();
  StartCompt("next ");
  PrintCompt(99, 100);
  EndCompt();
  EXPECT_EQ(CapturedStderr(),
            " -- be patient... - unfolding  49% -- WARNING - A::B ---> "
            "odd value\n\n"
            " -- be patient... - next 100%\n");
  EXPECT_EQ(CapturedStdout(), " -- info - A::B ---> on standard output\n");
}

TEST(Message, LongTextIsTruncatedAt1499Characters) {
  const std::string longText(5000, 'x');
  CaptureStdout();
  Message(kPlain, "", "%s", longText.c_str());
  const std::string out = CapturedStdout();
  EXPECT_EQ(out, "\t" + std::string(1499, 'x') + "\n");

  const testsupport::DrawnProgress drawn;
  CaptureStderr();
  StartCompt("%s", longText.c_str());
  const std::string err = CapturedStderr();
  EXPECT_EQ(err, " -- be patient... - " + std::string(1499, 'x') + "    ");
}

TEST(Progress, DisplayRunsFromZeroToHundred) {
  const testsupport::DrawnProgress drawn;
  CaptureStderr();
  StartCompt("reading %s file ", "x");
  PrintCompt(0, 100);
  PrintCompt(49, 100);
  PrintCompt(99, 100);
  EndCompt();
  const std::string err = CapturedStderr();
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
  const Case cases[] = {{0, 1, "100%"},
                        {0, 0, "100%"},
                        {5, 1, "100%"},
                        {500, 10, "100%"},
                        {-3, 10, "  0%"}};
  const testsupport::DrawnProgress drawn;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "i " << c.i << " n " << c.n);
    CaptureStderr();
    PrintCompt(c.i, c.n);
    EXPECT_EQ(CapturedStderr(), std::string("\b\b\b\b") + c.shown);
  }
}

// ---------------------------------------------------------------------------
// The event record
// ---------------------------------------------------------------------------

namespace {
// Builds an event from the quantities that sorting can compare. The key is stored in the event
// itself, so events compared with each other should carry the same one.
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

// In each pair the other quantities are ordered the opposite way, so comparing the wrong field
// reverses the result. For key 1, S1000 is 1 against 2 while the rest are 9 against 1. Keys 0 and
// 7 compare the zenith angle.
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

// The first pair has equal angles but different sizes, so sizes are not used to break a tie. Every
// "less than" comparison with NaN is false, which leaves such an event unordered in both
// directions.
TEST(MorvexEvent, EqualAndNaNQuantitiesAreNotOrdered) {
  const MorvexEvent a = Event(30, 1, 1, 1, 1, 0), b = Event(30, 2, 2, 2, 2, 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  const MorvexEvent n = Event(NAN, 1, 1, 1, 1, 0);
  EXPECT_FALSE(n < a);
  EXPECT_FALSE(a < n);
}

// An event without usable weather carries -99999 here, which is below any real size and therefore
// sorts to the front.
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
  // remove_extent_t takes the element type of the array and remove_cv_t strips its const, so the
  // comparison is with plain int. A floating-point table would stop the compilation.
  static_assert(
      std::is_same_v<
          std::remove_cv_t<std::remove_extent_t<decltype(kMagIndexHexagons)>>,
          int>,
      "hexagon strides are integers");
  EXPECT_EQ(kMagIndexHexagons[kInfill], 10000);
  EXPECT_EQ(kMagIndexHexagons[kRegular], 1000000);
  // Holds only while nobody has left another folder in the global, which is why the Reader fixture
  // puts the saved value back after each test.
  EXPECT_EQ(gScratchDir, "/scratch/");
}

// ---------------------------------------------------------------------------
// Event-list reader
// ---------------------------------------------------------------------------

namespace {

constexpr unsigned kT0 = 1100000000u;  // start of the reader's time window
constexpr unsigned kHour = 3600;
constexpr int kColumns = 50;

// One event line of the list, realistic enough to be selected by default:
// flag set, T5 gate open with column 42 = 6, time inside the window, zenith
// angle 30.5 degrees.
struct Line {
  // The column texts in file order, counted from 0. Tests shorten this vector to make lines with
  // missing columns.
  std::vector<std::string> cols;
  Line() : cols(kColumns, "0") {
    Set(0, "1001").Set(2, "30.5").Set(3, "120.25");
    Set(7, std::to_string(kT0 + 5 * kHour + 100));
    Set(11, "45.5").Set(12, "3.25").Set(13, "0.5").Set(14, "0.75");
    Set(21, "1").Set(38, "2.5").Set(39, "17").Set(42, "6").Set(43, "1");
    Set(47, "1");
  }
  // Returns the line itself so that calls can be chained. The column is not checked against the
  // vector's size, so after shortening a line only the remaining columns may be set.
  Line& Set(int c, const std::string& text) {
    cols[c] = text;
    return *this;
  }
  Line& Id(int id) { return Set(0, std::to_string(id)); }
  // Joins the columns without a separator at either end and without a newline. Callers add the
  // newline, which lets them test a last line that has none.
  std::string Text(const std::string& separator = " ") const {
    std::string text;
    for (size_t c = 0; c < cols.size(); ++c)
      text += (c ? separator : "") + cols[c];
    return text;
  }
};

std::string ListText(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) text += line.Text() + "\n";
  return text;
}

// The size check comes first because the subtraction is unsigned and would wrap around for a text
// shorter than its expected end.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A set drops order and duplicates, so it suits tests that ask which events were kept, provided
// their lines have different identifiers.
std::set<uint64_t> Ids(const IoMorvex& reader) {
  std::set<uint64_t> ids;
  for (const MorvexEvent& e : reader._Events) ids.insert(e._Id);
  return ids;
}

// The bzip2 archive of a list of kBigListLines selected lines of a few
// megabytes that compress badly (random numbers in the unused columns),
// made once.
constexpr int kBigListLines = 30000;
const std::string& BigArchive() {
  // The function-local static runs the lambda on the first call only. The archive is returned as
  // bytes, because the temporary folder it was written to goes away when the lambda ends.
  static const std::string archive = [] {
    std::string text;
    unsigned state = 12345;
    for (int i = 0; i < kBigListLines; ++i) {
      Line line = Line().Id(i);
      for (int c : {4, 5, 6, 8, 9, 10, 15, 16, 17, 18, 19, 20}) {
        // A linear congruential step on unsigned numbers, whose wrap-around is well defined. With
        // the fixed start value the text is the same in every run, so the number of lines and
        // blocks does not vary.
        state = state * 1103515245u + 12345u;
        line.Set(c, std::to_string(state));
      }
      text += line.Text() + "\n";
    }
    testsupport::TempDir dir;
    testsupport::WriteBz2File(dir / "big.bz2", text);
    return testsupport::ReadFile(dir / "big.bz2");
  }();
  return archive;
}

}  // namespace

// Weather files, an event-list folder and a scratch folder in temporary
// directories; the reader's settings at their defaults, with a time window
// covered by the weather series.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    gEventListDir = lists_.path();
    gWeatherDir = weather_.path();
    gScratchDir = scratch_.path();
    IoMorvex::UseWeatherCorrections = false;
    IoMorvex::UseGMFCorrections = false;
    IoMorvex::UseCICEnergyDependence = false;
    IoMorvex::QualityWeatherData = 10;
    IoMorvex::Array = kRegular;
    IoMorvex::UTCStart = kT0;
    IoMorvex::UTCEnd = kT0 + 40 * kHour;
    IoMorvex::T5 = 6;
    WriteWeather(kNoHour);
  }

  // Hourly weather from kT0 - 4 h to kT0 + 48 h, slowly changing so that the
  // weather factor is not 1. The record starting at kT0 + 20 h has quality
  // code 50; the one starting at kT0 + `densityBadHour` h has 150.
  static constexpr int kNoHour = -1000;
  void WriteWeather(int densityBadHour) {
    std::ostringstream coeffs, series;
    coeffs << "860 1.0\n";
    for (int i = 0; i < 10; ++i) coeffs << "-0.001 -0.5 -0.2\n";
    series.precision(12);
    // The series starts four hours before the window because the density is looked up two hours
    // before the event: an event at kT0 needs the record at kT0 - 2 h.
    for (int j = -4; j <= 48; ++j) {
      const int quality = j == 20 ? 50 : j == densityBadHour ? 150 : 0;
      // For negative hours the product is a negative int that becomes unsigned in the sum. The
      // wrap-around cancels out: for j = -4 the result is 1100000000 - 14400 = 1099985600.
      series << kT0 + j * static_cast<int>(kHour) << " 0 " << 860 + 0.3 * j
             << ' ' << 1.0 + 0.002 * j << ' ' << 1.0 + 0.001 * j << " 0 0 "
             << quality << " 0\n";
    }
    testsupport::WriteFile(weather_ / "WeatherCoeffs.dat", coeffs.str());
    testsupport::WriteFile(weather_ / "utctprh.dat", series.str());
  }

  // Writes the archive `name`.bz2 with `text` and reads it.
  std::unique_ptr<IoMorvex> Read(const std::string& text, double thetaCut = 0,
                                 const std::string& name = "list") {
    if (text.empty())  // the empty stream, as the bzip2 program writes it
      testsupport::WriteFile(
          lists_ / (name + ".bz2"),
          std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14));
    else
      testsupport::WriteBz2File(lists_ / (name + ".bz2"), text);
    CaptureStdout();
    CaptureStderr();
    auto reader = std::make_unique<IoMorvex>(name, thetaCut);
    out_ = CapturedStdout();
    err_ = CapturedStderr();
    return reader;
  }

  // A weather corrector on the same files, built quietly.
  std::unique_ptr<WeatherCorrector> Weather() {
    return testsupport::MakeQuietly<WeatherCorrector>();
  }
  testsupport::TempDir lists_, weather_, scratch_;
  std::string out_, err_;
};

TEST_F(Reader, SelectedEventCarriesItsColumnsCorrectionsAndEnergy) {
  const testsupport::DrawnProgress drawn;
  const std::string text = ListText({Line()});
  auto reader = Read(text);
  ASSERT_EQ(reader->_NEvents, 1);
  ASSERT_EQ(reader->_Events.size(), 1u);
  const MorvexEvent& e = reader->_Events[0];
  EXPECT_EQ(e._Id, 1001u);
  EXPECT_EQ(e._Theta, 30.5);
  EXPECT_EQ(e._Phi, 120.25);
  EXPECT_EQ(e._UTC, kT0 + 5 * kHour + 100);
  EXPECT_EQ(e._S1000, 45.5);
  EXPECT_EQ(e._ErrS1000, 3.25);
  EXPECT_EQ(e._Aux13, 0.5);
  EXPECT_EQ(e._Aux14, 0.75);
  EXPECT_EQ(e._Aux38, 2.5);
  EXPECT_EQ(e._Aux39, 17);
  EXPECT_EQ(e._IsT5, 1);
  EXPECT_EQ(e._Array, kRegular);

  EXPECT_EQ(e._S1000G, GMFCorrector().CorrectSRef(30.5, 120.25, 45.5));
  auto w = Weather();
  const double factor = w->CorrectSRef(30.5, 1, e._UTC, kRegular, 10);
  EXPECT_GT(std::fabs(factor - 1), 1e-3);
  EXPECT_EQ(e._S1000W, w->CorrectSRef(30.5, 45.5, e._UTC, kRegular, 10));
  // Both corrections: the weather factor applied to the geomagnetic size.
  EXPECT_EQ(e._S1000WG, w->CorrectSRef(30.5, e._S1000G, e._UTC, kRegular, 10));
  MorvexEvent expected = e;
  EnergyTagger(kRegular, false, false, false).SRefToEnergy(expected);
  EXPECT_GT(e._Energy, 0);
  EXPECT_EQ(e._Energy, expected._Energy);
  EXPECT_EQ(e._ErrEnergy, expected._ErrEnergy);

  EXPECT_EQ(out_.find(" -- info - IoMorvex::IoMorvex ---> b-unzipping " +
                      lists_.path() + "list.bz2 file in " + scratch_.path() +
                      " ...\n"),
            out_.find(" -- info - IoMorvex::IoMorvex"));
  EXPECT_TRUE(EndsWith(
      out_, "\n -- info - IoMorvex::IoMorvex ---> 1 selected events\n"))
      << out_;
  // The display names the archive it reads (nothing is written in the
  // scratch folder).
  EXPECT_NE(err_.find(" -- be patient... - reading " + lists_.path() +
                      "list.bz2 file     \b\b\b\b  0%\b\b\b\b100%\n"),
            std::string::npos)
      << err_;
  // No working file is made; the archive is untouched.
  EXPECT_EQ(testsupport::CountEntries(scratch_.path()), 0);
  std::string error;
  std::string unpacked;
  ASSERT_TRUE(morvex::Bunzip2Stream(
      lists_ / "list.bz2",
      [&](const char* d, size_t n) {
        unpacked.append(d, n);
        return true;
      },
      error));
  EXPECT_EQ(unpacked, text);
}

TEST_F(Reader, BothCorrectionsGiveTheEnergyOfTheDoublyCorrectedSize) {
  IoMorvex::UseWeatherCorrections = true;
  IoMorvex::UseGMFCorrections = true;
  auto reader = Read(ListText({Line()}));
  ASSERT_EQ(reader->_NEvents, 1);
  const MorvexEvent& e = reader->_Events[0];
  ASSERT_GT(e._S1000WG, 0);
  MorvexEvent expected = e;
  EnergyTagger(kRegular, true, true, false).SRefToEnergy(expected);
  EXPECT_GT(e._Energy, 0);
  EXPECT_EQ(e._Energy, expected._Energy);
  // The same event without corrections has to give another energy. Otherwise the equality above
  // would not show that the switches have any effect.
  MorvexEvent raw = e;
  EnergyTagger(kRegular, false, false, false).SRefToEnergy(raw);
  EXPECT_NE(e._Energy, raw._Energy);
}

// The cases sit at the edges of each condition. Condition 6 accepts 6 in column 42 but not 5.
// Condition 4 needs 4 there and 1 or 2 in column 43, while 0 and 3 fail. Condition 5 needs 5 and
// exactly 1. Condition 0 accepts a line even with the gate closed.
TEST_F(Reader, T5ConditionsAndTheirGate) {
  struct Case {
    int t5;
    const char* gate;
    const char* c42;
    const char* c43;
    bool selected;
  } cases[] = {
      {6, "1", "6", "0", true},  {6, "1", "5", "1", false},
      {6, "0", "9", "1", false},  // closed gate: both quantities count as -1
      {4, "1", "4", "2", true},  {4, "1", "4", "1", true},
      {4, "1", "3", "1", false}, {4, "1", "4", "0", false},
      {4, "1", "4", "3", false}, {4, "0", "9", "1", false},
      {5, "1", "5", "1", true},  {5, "1", "5", "2", false},
      {5, "1", "4", "1", false}, {0, "0", "0", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "T5 " << c.t5 << " gate " << c.gate
                                    << " 42 " << c.c42 << " 43 " << c.c43);
    IoMorvex::T5 = c.t5;
    auto reader =
        Read(ListText({Line().Set(21, c.gate).Set(42, c.c42).Set(43, c.c43)}));
    EXPECT_EQ(reader->_NEvents, c.selected ? 1 : 0);
    if (c.selected) {
      // The flag is set for every selected event, including one chosen by condition 0 with its
      // gate closed.
      EXPECT_EQ(reader->_Events[0]._IsT5, 1);
    }
  }
}

// The warning does not depend on the gate: the third line has it closed and still counts, giving
// three warnings for three lines. No line is selected under an unknown condition.
TEST_F(Reader, UnknownT5ConditionWarnsForEveryLine) {
  IoMorvex::T5 = 3;
  auto reader = Read(ListText({Line(), Line(), Line().Set(21, "0")}));
  EXPECT_EQ(reader->_NEvents, 0);
  size_t warnings = 0;
  // The loop's step moves one character past each match, so the next search finds the following
  // warning and not the same one again.
  for (size_t p = 0; (p = err_.find(" -- WARNING - IoMorvex::IoMorvex ---> T5 "
                                    "condition unknown\n",
                                    p)) != std::string::npos;
       ++p)
    ++warnings;
  EXPECT_EQ(warnings, 3u);
}

TEST_F(Reader, TimeWindowIncludesBothEnds) {
  // Gives each time its own identifier, so the result shows which of the boundary times were
  // accepted.
  auto at = [](int id, unsigned utc) {
    return Line().Id(id).Set(7, std::to_string(utc));
  };
  const unsigned start = IoMorvex::UTCStart, end = IoMorvex::UTCEnd;
  // Column 7 "-1" is 4294967295 as an unsigned time: after the window.
  auto reader =
      Read(ListText({at(1, start), at(2, end), at(3, start - 1), at(4, end + 1),
                     at(5, start + 1), Line().Id(6).Set(7, "-1")}));
  EXPECT_EQ(Ids(*reader), (std::set<uint64_t>{1, 2, 5}));
}

TEST_F(Reader, ZenithCutAndWhenTheCorrectionsRun) {
  // Event 9 lies in the weather record of quality 50: without usable
  // weather whenever the corrections run.
  std::vector<Line> lines;
  const char* thetas[] = {"10", "55", "59.9", "60",  "60.1",
                          "65", "70", "70.1", "nan", "-nan"};
  // The identifier is the position in the list of angles, so the expected sets below read as
  // indices: 3 is exactly 60 degrees, and 8 and 9 are the two NaN texts.
  for (int i = 0; i < 10; ++i) lines.push_back(Line().Id(i).Set(2, thetas[i]));
  lines.push_back(Line().Id(20).Set(7, std::to_string(kT0 + 20 * kHour + 10)));
  const std::string text = ListText(lines);

  // The cut includes its limit, so 60 stays and 60.1 goes. Event 20 passes the cut but is dropped,
  // because its weather quality of 50 is above the allowed 10.
  auto regular = Read(text, 0);  // 0 means 60 degrees, corrections on
  EXPECT_EQ(Ids(*regular), (std::set<uint64_t>{0, 1, 2, 3}));
  for (const MorvexEvent& e : regular->_Events) {
    EXPECT_NE(e._S1000G, 0);
    EXPECT_NE(e._S1000W, 0);
  }

  // Event 20 is kept here because its weather is never looked up. The corrected sizes stay at 0
  // and the energy comes from the uncorrected size. The NaN angles are left out even without
  // corrections.
  auto wide = Read(text, 70);  // beyond 60: no correction, nothing dropped
  EXPECT_EQ(Ids(*wide), (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 20}));
  for (const MorvexEvent& e : wide->_Events) {
    EXPECT_EQ(e._S1000G, 0);
    EXPECT_EQ(e._S1000W, 0);
    EXPECT_EQ(e._S1000WG, 0);
    EXPECT_GT(e._Energy, 0);
  }

  IoMorvex::Array = kInfill;
  auto infill = Read(text, 0);  // 55 degrees for the infill array
  // Array is a static setting, so it goes back to the regular array straight after the read; the
  // last reader below depends on that.
  IoMorvex::Array = kRegular;
  EXPECT_EQ(Ids(*infill), (std::set<uint64_t>{0, 1}));
  EXPECT_EQ(infill->_Events[0]._Array, kInfill);

  // A larger maximum quality code accepts event 20's weather.
  IoMorvex::QualityWeatherData = 50;
  auto accepting = Read(text, 0);
  EXPECT_EQ(Ids(*accepting), (std::set<uint64_t>{0, 1, 2, 3, 20}));
}

TEST_F(Reader, UnusableDensityDropsTheEvent) {
  // The density is taken 7200 s before the event: the record starting at
  // kT0 + 3 h for an event at kT0 + 5 h + 100 s.
  WriteWeather(3);
  // The lookup falls at 18100 - 7200 = 10900 s after kT0, inside the record from 10800 to 14400 s.
  // The event's own record at hour 5 is good, so the density alone causes the drop.
  auto reader = Read(ListText({Line()}));
  EXPECT_EQ(reader->_NEvents, 0);
  // The same record is fine for an event whose density lies elsewhere.
  auto later = Read(ListText({Line().Set(7, std::to_string(kT0 + 8 * kHour))}));
  EXPECT_EQ(later->_NEvents, 1);
}

TEST_F(Reader, TimeAfterTheLastWeatherRecordWarns) {
  // The window has to be widened from 40 to 100 hours, otherwise the event at hour 60 would be
  // rejected by its time before any weather was looked up.
  IoMorvex::UTCEnd = kT0 + 100 * kHour;
  const unsigned utc = kT0 + 60 * kHour;
  auto reader = Read(ListText({Line().Set(7, std::to_string(utc))}));
  EXPECT_EQ(reader->_NEvents, 1);  // the last record's weather
  EXPECT_NE(err_.find(" -- WARNING - WeatherData::Index ---> utc time " +
                      std::to_string(utc) + " too large!\n"),
            std::string::npos)
      << err_;
  // The density lookup at hour 58 also lies beyond the last record at hour 48, so one event gives
  // a second warning with its own time.
  EXPECT_NE(err_.find("utc time " + std::to_string(utc - 7200) + " too large!"),
            std::string::npos);
}

// The flag is column 47, so a line needs 48 columns to be usable, and the last two of the usual 50
// may be missing. Whitespace such as a tab or carriage return around a number is accepted, but not
// inside it.
TEST_F(Reader, ColumnsAreSplitAtSpacesOnly) {
  const Line plain;
  // 47 columns, one of them holding a tab: a tab does not separate, so the
  // flag column is missing.
  Line short47;
  short47.cols.resize(47);
  short47.Set(46, "1\t1");
  Line tabbed;
  // The tab in column 5 does no harm because the reader does not use that column. In the flag
  // column it comes before the number and is skipped.
  tabbed.Set(5, "4\t5").Set(47, "\t1").Set(49, "0\t");
  Line tabInNumber;
  tabInNumber.Set(11, "45.5\t9");
  struct Case {
    const char* what;
    std::string text;
    bool selected;
  } cases[] = {
      {"single spaces", plain.Text(), true},
      {"runs of spaces, leading and trailing",
       "   " + plain.Text("    ") + "  ", true},
      {"tabs inside columns, around numbers", tabbed.Text(), true},
      {"tab inside a number", tabInNumber.Text(), false},
      {"47 columns", short47.Text(), false},
      {"48 columns",
       [] {
         Line l;
         l.cols.resize(48);
         return l.Text();
       }(),
       true},
      {"carriage return at the end", plain.Text() + "\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = Read(c.text + "\n");
    ASSERT_EQ(reader->_NEvents, c.selected ? 1 : 0);
    if (c.selected) {
      EXPECT_EQ(reader->_Events[0]._S1000, 45.5);
      EXPECT_EQ(reader->_Events[0]._Theta, 30.5);
    }
  }
}

// Integer columns read a decimal text up to its integer part: "0.9" in the flag column gives 0 and
// fails as a flag, "1e3" as a time gives 1 and lies before the window. The identifier 4294967297
// is 2^32 + 1 and comes out as 1, so it passes through 32 bits.
TEST_F(Reader, ColumnTextConvertsLikeAtoiAndAtofWhenItIsANumber) {
  // A column that is a number as a whole converts as atoi and atof do it;
  // one with anything else in it makes the line unreadable.
  constexpr int kKept = -1;
  // In the last case the text is written as two literals, because a hexadecimal escape takes in
  // every hex digit that follows and would swallow the 6.
  struct Case {
    int column;
    const char* text;
    int reason;    // kKept, or why the line is not kept
    double value;  // of the field that the column fills
  } cases[] = {
      {47, "yes", kSkipNumber, 0},
      {47, "+2x", kSkipNumber, 0},
      {47, "0.9", kSkipFlag, 0},
      {47, "1.0", kKept, 0},
      {2, "abc", kSkipNumber, 0},
      {2, "3e1", kKept, 30},
      {2, "+12.5deg", kSkipNumber, 0},
      {2, "0x1p4", kKept, 16},
      {2, ".5", kKept, 0.5},
      {11, "-7.25", kKept, -7.25},
      {0, "-1", kKept, 18446744073709551615.},
      {0, "12abc", kSkipNumber, 0},
      {0, "4294967297", kKept, 1},
      {39, "-17", kKept, -17},
      {2, "1e-400", kKept, 0},
      {7, "1e3", kSkipWindow, 0},
      {39, "1.5e1", kKept, 1},
      {12, "-", kSkipNumber, 0},
      {13, "2.5e", kSkipNumber, 0},
      {43, "1\x01", kSkipNumber, 0},
      {42,
       "\xff"
       "6",
       kSkipNumber, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "column " << c.column << " '" << c.text << "'");
    const bool selected = c.reason == kKept;
    // The cut of 70 degrees switches the corrections off, so unusual angles or sizes are not
    // dropped for lack of weather and only the conversion decides.
    auto reader = Read(ListText({Line().Set(c.column, c.text)}), 70);
    ASSERT_EQ(reader->_NEvents, selected ? 1 : 0);
    if (!selected) {
      // Checks the reason as well as the rejection, since a line refused for the wrong reason
      // would also give no event.
      EXPECT_EQ(reader->_NSkipped[c.reason], 1);
      continue;
    }
    const MorvexEvent& e = reader->_Events[0];
    switch (c.column) {
      case 0:
        EXPECT_EQ(static_cast<double>(e._Id), c.value);
        break;
      case 2:
        EXPECT_EQ(e._Theta, c.value);
        break;
      case 11:
        EXPECT_EQ(e._S1000, c.value);
        break;
      case 39:
        EXPECT_EQ(e._Aux39, c.value);
        break;
      // A kept flag column fills no field that could be compared, so being selected is the whole
      // check.
      default:
        break;
    }
  }
  // The table compares identifiers as double, where 2^64 - 1 rounds to 2^64 and neighbouring
  // values look the same. This repeats the case in exact integers: -1 is extended to 64 set bits.
  auto reader = Read(ListText({Line().Set(0, "-1")}), 70);
  ASSERT_EQ(reader->_NEvents, 1);
  EXPECT_EQ(reader->_Events[0]._Id, UINT64_MAX);
}

TEST_F(Reader, LinesNotKeptAreCountedByReasonInOneMessage) {
  const std::string full = Line().Text();
  const std::vector<std::string> lines = {
      Line().Id(1).Text(),
      full.substr(0, full.size() / 2),                // cut short
      "",                                             // blank
      Line().Set(11, "45.5\t9").Text(),               // a tab in a number
      Line().Set(3, "120\x07\x1b.25").Text(),         // bytes in a number
      Line().Set(47, "0").Text(),                     // flag
      Line().Set(42, "3").Text(),                     // T5
      Line().Set(7, std::to_string(kT0 - 1)).Text(),  // time window
      Line().Set(2, "65").Text(),                     // zenith cut
      Line().Set(7, std::to_string(kT0 + 20 * kHour + 10)).Text(),  // weather
      Line().Set(2, "-61").Text(),     // no weather bin
      Line().Set(11, "-45.5").Text(),  // a negative shower size
      Line().Id(2).Text(),
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  auto reader = Read(text);
  EXPECT_EQ(reader->_NLines, 13);
  EXPECT_EQ(reader->_NEvents, 2);
  EXPECT_EQ(Ids(*reader), (std::set<uint64_t>{1, 2}));
  const long long expected[kNSkipReasons] = {2, 2, 1, 1, 1, 1, 1, 1, 0, 0, 1};
  for (int r = 0; r < kNSkipReasons; ++r) {
    SCOPED_TRACE(SkipReasonName(r));
    EXPECT_EQ(reader->_NSkipped[r], expected[r]);
  }
  EXPECT_NE(err_.find(" -- WARNING - IoMorvex::IoMorvex ---> 13 lines read, 2 "
                      "selected, 11 not kept: 2 too few columns, 2 unreadable "
                      "number, 1 flag not set, 1 T5 condition, 1 outside the "
                      "time window, 1 above the zenith cut, 1 no usable "
                      "weather, 1 outside the weather table, 1 negative "
                      "shower size (malformed lines)\n"),
            std::string::npos)
      << err_;

  // Without malformed lines the counts are information.
  auto clean = Read(ListText({Line(), Line().Set(47, "0")}));
  EXPECT_EQ(clean->_NLines, 2);
  EXPECT_TRUE(EndsWith(out_,
                       " -- info - IoMorvex::IoMorvex ---> 2 lines read, 1 "
                       "selected, 1 not kept: 1 flag not set\n -- info - "
                       "IoMorvex::IoMorvex ---> 1 selected events\n"))
      << out_;
  EXPECT_EQ(err_.find("WARNING"), std::string::npos) << err_;
  EXPECT_STREQ(SkipReasonName(kNSkipReasons), "unknown");
  EXPECT_STREQ(SkipReasonName(-1), "unknown");
}

// A list without events still finishes its progress line with 100% and reports its count. A last
// line without a newline is read like any other.
TEST_F(Reader, EmptyListsAndLinesWithoutEvents) {
  struct Case {
    const char* what;
    std::string text;
    int selected;
  } cases[] = {
      {"empty list", "", 0},
      {"blank lines", "\n\n   \n", 0},
      {"last line without newline", "\n" + Line().Text(), 1},
      {"single line without newline", Line().Text(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = Read(c.text);
    EXPECT_EQ(reader->_NEvents, c.selected);
    const std::string last = " -- info - IoMorvex::IoMorvex ---> " +
                             std::to_string(c.selected) + " selected events\n";
    EXPECT_TRUE(EndsWith(out_, last)) << out_;
    EXPECT_NE(err_.find("100%\n"), std::string::npos) << err_;
    EXPECT_EQ(testsupport::CountEntries(scratch_.path()), 0);
  }
}

TEST_F(Reader, ProgressFollowsTheArchiveFromZeroToHundred) {
  const testsupport::DrawnProgress drawn;
  // The list is read as it is decompressed, so the display follows the
  // part of the archive read: it starts at 0 with the first line, rises,
  // shows each percentage once and ends at 100.
  // The list's display only (the weather series' comes before it).
  auto shownPercentages = [](const std::string& err) {
    std::vector<int> shown;
    for (size_t p = err.find("list.bz2 file");
         p != std::string::npos &&
         (p = err.find("\b\b\b\b", p)) != std::string::npos;
         p += 4)
      shown.push_back(std::atoi(err.substr(p + 4, 3).c_str()));
    return shown;
  };
  {
    auto reader = Read(ListText({Line(), Line(), Line()}));
    EXPECT_EQ(shownPercentages(err_), (std::vector<int>{0, 100})) << err_;
  }
  // A list of a few megabytes of text that compresses badly: several
  // blocks of text, each made after more of the archive was read.
  testsupport::WriteFile(lists_ / "list.bz2", BigArchive());
  CaptureStdout();
  CaptureStderr();
  auto reader = std::make_unique<IoMorvex>("list", 0);
  out_ = CapturedStdout();
  err_ = CapturedStderr();
  EXPECT_EQ(reader->_NEvents, kBigListLines);
  const std::vector<int> shown = shownPercentages(err_);
  ASSERT_GT(shown.size(), 2u) << err_;
  EXPECT_EQ(shown.front(), 0);
  EXPECT_EQ(shown.back(), 100);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
}

TEST_F(Reader, ThrowingFatalHandlerLeavesTheReaderWhileItDecompresses) {
  // With the energy-dependent attenuation curve a zenith angle beyond the
  // array's table stops the root finder at the first line, while the rest
  // of the list (a second bzip2 stream of a few megabytes) is still being
  // decompressed. The handler's exception leaves the reader; the
  // decompression stops, and the next reader works.
  IoMorvex::UseCICEnergyDependence = true;
  {
    testsupport::TempDir dir;
    testsupport::WriteBz2File(dir / "first.bz2",
                              Line().Set(2, "65").Text() + "\n");
    testsupport::WriteFile(
        lists_ / "list.bz2",
        testsupport::ReadFile(dir / "first.bz2") + BigArchive());
  }
  SetFatalHandler(ThrowOnFatal);
  CaptureStdout();
  CaptureStderr();
  std::string thrown;
  try {
    IoMorvex reader("list", 70);
  } catch (const FatalThrown& e) {
    thrown = e.text;
  }
  SetFatalHandler(nullptr);
  CapturedStdout();
  const std::string err = CapturedStderr();
  EXPECT_NE(thrown.find("bracketed"), std::string::npos) << err;
  IoMorvex::UseCICEnergyDependence = false;
  auto again = Read(ListText({Line()}));
  EXPECT_EQ(again->_NEvents, 1);
}

TEST_F(Reader, SharedWeatherIsUsedInsteadOfTheFiles) {
  const std::string text =
      ListText({Line(), Line().Id(2).Set(7, std::to_string(kT0 + 9 * kHour))});
  IoMorvex::UseWeatherCorrections = true;
  auto own = Read(text);
  auto weather = Weather();
  // Without the files a reader of its own would end the job.
  std::remove((weather_ / "utctprh.dat").c_str());
  std::remove((weather_ / "WeatherCoeffs.dat").c_str());
  IoMorvex::SharedWeather = weather.get();
  auto shared = Read(text);
  ASSERT_EQ(shared->_NEvents, 2);
  ASSERT_EQ(own->_NEvents, 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(shared->_Events[k]._S1000W, own->_Events[k]._S1000W);
    EXPECT_EQ(shared->_Events[k]._Energy, own->_Events[k]._Energy);
  }
  EXPECT_EQ(out_.find("weather data loaded"), std::string::npos) << out_;
}

// The names cover the empty one, the two special folder entries, and relative and absolute paths.
// The anchored pattern allows no other message, so a missing weather file cannot have been what
// ended the process.
TEST_F(Reader, ListNameMustBeAPlainFileName) {
  // No weather files at all: the name is refused before anything is read.
  std::remove((weather_ / "utctprh.dat").c_str());
  std::remove((weather_ / "WeatherCoeffs.dat").c_str());
  testsupport::WriteBz2File(lists_ / "list.bz2", ListText({Line()}));
  for (const char* name : {"", ".", "..", "sub/list", "../list", "/list"}) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(IoMorvex(name, 0), ::testing::ExitedWithCode(1),
                std::string("^ -- FATAL - IoMorvex::IoMorvex ---> event list "
                            "name \"") +
                    name + "\" is not a plain file name\n$");
  }
  EXPECT_EQ(testsupport::CountEntries(scratch_.path()), 0);
}

TEST_F(Reader, UnreadableArchiveIsFatalAndLeavesNoWorkingFile) {
  // Builds an intact archive in a folder of its own and keeps its bytes, from which the damaged
  // versions are cut.
  const std::string good = [] {
    testsupport::TempDir d;
    testsupport::WriteBz2File(d / "x.bz2", ListText({Line(), Line()}));
    return testsupport::ReadFile(d / "x.bz2");
  }();
  // This text becomes part of a regular expression, so the dot of the file name is escaped.
  const std::string decompress =
      "cannot decompress " + lists_.path() + "list\\.bz2: ";
  struct Case {
    const char* what;
    std::string content;       // archive bytes; "-" for no archive
    std::string archiveNamed;  // how the warning names the archive
    const char* cause;         // regular expression of the warning's cause
  } cases[] = {
      {"missing archive", "-", "", "list\\.bz2: No such file or directory"},
      {"truncated archive", good.substr(0, good.size() - 10), decompress,
       "bzip2 error: unexpected end of file \\(truncated archive\\)"},
      {"corrupt archive",
       good.substr(0, 30) + std::string(40, 'x') + good.substr(70), decompress,
       "bzip2 error: data integrity error"},
      {"not bzip2", "plain text\n", decompress,
       "bzip2 error: not a bzip2 archive"},
  };
  // The reader runs in a child process, so the parent can check afterwards that the scratch folder
  // is empty and the archive still has the bytes it was given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the archive of the previous case. The missing-archive case relies on this, as it
    // writes none.
    std::remove((lists_ / "list.bz2").c_str());
    if (c.content != "-")
      testsupport::WriteFile(lists_ / "list.bz2", c.content);
    // The warning names the archive and the cause.
    EXPECT_EXIT(IoMorvex("list", 0), ::testing::ExitedWithCode(1),
                std::string(" -- WARNING - IoMorvex::IoMorvex ---> [^\n]*") +
                    c.archiveNamed + "[^\n]*" + c.cause +
                    "[^\n]*\n -- FATAL - IoMorvex::IoMorvex ---> Archive file "
                    "not found\n$");
    EXPECT_EQ(testsupport::CountEntries(scratch_.path()), 0);
    if (c.content != "-") {
      EXPECT_EQ(testsupport::ReadFile(lists_ / "list.bz2"), c.content);
    }
  }
}

TEST_F(Reader, MissingScratchDirectoryIsNotNeeded) {
  // The list is decompressed in memory; the scratch folder only names the
  // list in the messages.
  testsupport::WriteBz2File(lists_ / "list.bz2", ListText({Line()}));
  gScratchDir = scratch_ / "absent/";
  CaptureStdout();
  CaptureStderr();
  IoMorvex reader("list", 0);
  CapturedStdout();
  const std::string err = CapturedStderr();
  EXPECT_EQ(reader._NEvents, 1);
  EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  EXPECT_FALSE(testsupport::FileExists(scratch_ / "absent"));
}

TEST_F(Reader, ArchiveInTheScratchDirectoryIsLeftAsItIs) {
  gEventListDir = scratch_.path();
  const std::string text = ListText({Line(), Line().Id(7)});
  testsupport::WriteBz2File(scratch_ / "list.bz2", text);
  const std::string archive = testsupport::ReadFile(scratch_ / "list.bz2");
  const auto reader = testsupport::MakeQuietly<IoMorvex>("list", 0);
  EXPECT_EQ(reader->_NEvents, 2);
  EXPECT_EQ(testsupport::CountEntries(scratch_.path()), 1);
  EXPECT_EQ(testsupport::ReadFile(scratch_ / "list.bz2"), archive);
}

// ---------------------------------------------------------------------------
// Decompression threads and bounded lines
// ---------------------------------------------------------------------------

namespace {

std::string Compress(const std::string& text, int level) {
  return testsupport::Bz2Compress(text, level);
}

// Appends bits to a byte string, most significant first.
struct Bits {
  std::string bytes;
  int free = 0;
  void Put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (free == 0) {
        bytes.push_back('\0');
        free = 8;
      }
      --free;
      if ((v >> i) & 1)
        bytes.back() = static_cast<char>(bytes.back() | (1 << free));
    }
  }
  static int Get(const std::string& s, uint64_t bit) {
    return (static_cast<unsigned char>(s[bit / 8]) >> (7 - bit % 8)) & 1;
  }
};

// A bzip2 stream whose text is `copies` times `text`: `text` is compressed
// once (it must fit one block), and its block is repeated, so that a text
// of gigabytes is made in a fraction of a second.
std::string RepeatedBlockStream(const std::string& text, int copies) {
  const std::string one = Compress(text, 9);
  // The end mark of the one-block stream: 48 bits, its CRC, 0..7 bits pad.
  const uint64_t total = 8 * static_cast<uint64_t>(one.size());
  uint64_t end = 0;
  for (uint64_t pad = 0; pad < 8 && end == 0; ++pad) {
    uint64_t at = total - 80 - pad, v = 0;
    for (int i = 0; i < 48; ++i)
      v = (v << 1) |
          static_cast<uint64_t>(Bits::Get(one, at + static_cast<uint64_t>(i)));
    if (v == 0x177245385090ull) end = at;
  }
  EXPECT_NE(end, 0u);
  uint32_t crc = 0;
  for (int i = 0; i < 32; ++i)
    crc = (crc << 1) | static_cast<uint32_t>(
                           Bits::Get(one, 32 + 48 + static_cast<uint64_t>(i)));
  Bits out;
  out.bytes = one.substr(0, 4);  // "BZh9"
  uint32_t combined = 0;
  for (int c = 0; c < copies; ++c) {
    for (uint64_t b = 32; b < end; ++b)
      out.Put(static_cast<uint64_t>(Bits::Get(one, b)), 1);
    combined = ((combined << 1) | (combined >> 31)) ^ crc;
  }
  out.Put(0x177245385090ull, 48);
  out.Put(combined, 32);
  return out.bytes;
}

bool AddressSpaceLimitWorks() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  return true;
}

// The size of the address space the process uses now, in bytes.
unsigned long long AddressSpaceInUse() {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (f) {
    if (fscanf(f, "%llu", &pages) != 1) pages = 0;
    fclose(f);
  }
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Limits the address space of the process to what it uses now and `extra`.
void LimitAddressSpace(unsigned long long extra) {
  rlimit rl;
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(AddressSpaceInUse() + extra);
  setrlimit(RLIMIT_AS, &rl);
}

}  // namespace

TEST_F(Reader, AnyNumberOfThreadsGivesTheSameEventsCountsAndMessages) {
  // Dozens of 100 kB blocks. Every kind of line: kept, malformed, skipped
  // for each reason, and lines whose weather lookup warns (times after the
  // last record), which the caller's thread must print in list order.
  IoMorvex::UTCEnd = kT0 + 100 * kHour;
  IoMorvex::UseWeatherCorrections = true;
  std::string text;
  unsigned state = 99;
  for (int i = 0; i < 24000; ++i) {
    Line line = Line().Id(i);
    state = state * 1103515245u + 12345u;
    line.Set(4, std::to_string(state)).Set(5, std::to_string(state >> 7));
    line.Set(7, std::to_string(kT0 + 3 * kHour + (state >> 8) % (30 * kHour)));
    switch (i % 11) {
      case 1:
        line.Set(7, std::to_string(kT0 + 60 * kHour + i));
        break;
      case 2:
        line.Set(11, "-45.5");
        break;
      case 3:
        line.Set(47, "0");
        break;
      case 5:
        line.Set(11, "4x");
        break;
      case 7:
        line.Set(2, "-61");
        break;
      case 9:
        line.Set(7, std::to_string(kT0 + 20 * kHour + 5));
        break;
      case 10:
        line.Set(7, std::to_string(kT0 - 5));
        break;
      case 6:
        line.Set(42, "2");
        break;
      case 8:
        line.Set(2, "62");
        break;
      default:
        break;
    }
    if (i % 13 == 4)
      text += line.Text().substr(0, 40) + "\n";
    else if (i % 17 == 2)
      text += line.Text() + " 1 2 3\n";  // more columns than the format
    else
      text += line.Text() + "\n";
  }
  text += Line().Id(99999).Text();  // a last line without newline
  testsupport::WriteFile(lists_ / "list.bz2", Compress(text, 1));

  std::string out1, err1;
  std::vector<MorvexEvent> events1;
  long long skipped1[kNSkipReasons];
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    IoMorvex::DecompressionThreads = threads;
    CaptureStdout();
    CaptureStderr();
    IoMorvex reader("list", 0);
    const std::string out = CapturedStdout(), err = CapturedStderr();
    ASSERT_GT(reader._NEvents, 5000);
    EXPECT_EQ(reader._NLines, 24001);
    if (threads == 1) {
      out1 = out;
      err1 = err;
      events1 = reader._Events;
      std::copy(reader._NSkipped, reader._NSkipped + kNSkipReasons, skipped1);
      for (int r = 0; r < kNSkipReasons; ++r)
        if (r != kSkipLength) {
          EXPECT_GT(skipped1[r], 0) << SkipReasonName(r);
        }
      EXPECT_EQ(reader._Events.back()._Id, 99999u);
      continue;
    }
    EXPECT_EQ(out, out1);
    EXPECT_EQ(err, err1);
    for (int r = 0; r < kNSkipReasons; ++r)
      EXPECT_EQ(reader._NSkipped[r], skipped1[r]);
    ASSERT_EQ(reader._Events.size(), events1.size());
    for (size_t k = 0; k < events1.size(); ++k) {
      const MorvexEvent &a = reader._Events[k], &b = events1[k];
      ASSERT_EQ(a._Id, b._Id);
      EXPECT_EQ(a._UTC, b._UTC);
      EXPECT_EQ(a._S1000G, b._S1000G);
      EXPECT_EQ(a._S1000W, b._S1000W);
      EXPECT_EQ(a._S1000WG, b._S1000WG);
      EXPECT_EQ(a._Energy, b._Energy);
      EXPECT_EQ(a._ErrEnergy, b._ErrEnergy);
    }
  }
  // The late lookups warn in list order, in the caller's thread.
  const size_t first = err1.find(
      "utc time " + std::to_string(kT0 + 60 * kHour + 1) + " too large!");
  const size_t second = err1.find(
      "utc time " + std::to_string(kT0 + 60 * kHour + 12) + " too large!");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(Reader, DamagedManyBlockArchiveEndsAlikeOnAnyNumberOfThreads) {
  std::string text;
  for (int i = 0; i < 8000; ++i)
    text += Line().Id(i).Set(4, std::to_string(i * 7919u)).Text() + "\n";
  const std::string good = Compress(text, 1);
  std::string corrupt = good;
  corrupt[good.size() / 2] ^= 0x04;
  const struct {
    const char* what;
    std::string archive;
    const char* cause;
  } cases[] = {
      {"corrupt", corrupt, "data integrity error \\(corrupt archive\\)"},
      {"truncated", good.substr(0, good.size() * 3 / 4),
       "unexpected end of file \\(truncated archive\\)"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(lists_ / "list.bz2", c.archive);
    for (unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(threads));
      IoMorvex::DecompressionThreads = threads;
      EXPECT_EXIT(IoMorvex("list", 0), ::testing::ExitedWithCode(1),
                  std::string(" -- WARNING - IoMorvex::IoMorvex ---> cannot "
                              "decompress [^\n]*list\\.bz2: bzip2 error: ") +
                      c.cause +
                      "\n -- FATAL - IoMorvex::IoMorvex ---> Archive file "
                      "not found\n$");
    }
  }
}

TEST_F(Reader, LinesOverTheLimitAreCountedAndSkipped) {
  struct Case {
    const char* what;
    long limit;
    std::string longLine;
  } cases[] = {
      {"inside a piece of text", 1000,
       Line().Set(4, std::string(5000, '7')).Text()},
      // Over several pieces of decompressed text.
      {"over several pieces", 1048576,
       Line().Set(4, std::string(3u << 20, '7')).Text()},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(threads));
      IoMorvex::MaxLineLength = c.limit;
      IoMorvex::DecompressionThreads = threads;
      // The last line, without newline, is too long as well.
      auto reader = Read(Line().Id(1).Text() + "\n" + c.longLine + "\n" +
                         Line().Id(2).Text() + "\n" + c.longLine);
      EXPECT_EQ(reader->_NLines, 4);
      EXPECT_EQ(reader->_NSkipped[kSkipLength], 2);
      EXPECT_EQ(Ids(*reader), (std::set<uint64_t>{1, 2}));
      EXPECT_NE(err_.find("4 lines read, 2 selected, 2 not kept: 2 longer "
                          "than the line limit (malformed lines)"),
                std::string::npos)
          << err_;
    }
  }
}

TEST_F(Reader, AGigabyteLineIsReadInBoundedMemory) {
  // A 2 GB line without newline, from a list of a few kilobytes, under an
  // address-space limit far below the line: it is counted, not held.
  if (!AddressSpaceLimitWorks())
    GTEST_SKIP() << "an address-space limit cannot work with the sanitizers";
  const std::string archive =
      RepeatedBlockStream(std::string(40u << 20, '\0'), 54);
  EXPECT_LT(archive.size(), 4000u);
  testsupport::WriteFile(lists_ / "list.bz2", archive);
  IoMorvex::DecompressionThreads = 2;
  EXPECT_EXIT(
      {
        LimitAddressSpace(1ull << 30);
        IoMorvex reader("list", 0);
        exit(reader._NLines == 1 && reader._NSkipped[kSkipLength] == 1 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0),
      "1 lines read, 0 selected, 1 not kept: 1 longer than the line limit "
      "\\(malformed lines\\)");
}

TEST_F(Reader, RunningOutOfMemoryIsTheLibrarysFatalEnd) {
  // A limit too tight for the reader's buffers: the allocation failure
  // ends the reader with its fatal message, not with an uncaught exception.
  if (!AddressSpaceLimitWorks())
    GTEST_SKIP() << "an address-space limit cannot work with the sanitizers";
  testsupport::WriteFile(lists_ / "list.bz2",
                         Compress(ListText({Line(), Line()}), 9));
  IoMorvex::DecompressionThreads = 1;
  IoMorvex::MaxLineLength = 0;  // no limit: the line's text is held
  testsupport::WriteFile(lists_ / "list.bz2",
                         RepeatedBlockStream(std::string(40u << 20, 'x'), 30));
  EXPECT_EXIT(
      {
        LimitAddressSpace(300ull << 20);
        IoMorvex reader("list", 0);
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      " -- FATAL - IoMorvex::IoMorvex ---> out of memory while reading "
      "[^\n]*list\\.bz2\n$");
}
