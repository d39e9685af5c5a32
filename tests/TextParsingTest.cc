/*
 * Checks the library's text parsing against independent references: the C library for event-list
 * columns, an input stream for archive numbers, and the sort program for the order of lines. The
 * number tests walk tables of cases and pass each text as a begin and end pointer, so that a NUL
 * byte inside the range counts as content. Columns are judged whole, while archive fields are read
 * as a prefix and the pointer shows how far the parser went. The line tests cut a text into offset
 * and length records, sort those and join the lines again for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TextParsing.h"

namespace {

// ---------------------------------------------------------------------------
// Event-list columns
// ---------------------------------------------------------------------------

TEST(ColumnConverters, IntegersAsAtoiWithTheirReadability) {
  // Value and readability are separate results. "12abc" still gives 12 but is unreadable, while
  // "1e3" gives 1 and is readable because strtod would accept the whole text.
  struct Case {
    std::string text;
    int32_t value;  // atoi's, on this platform (64-bit long)
    bool readable;
  } cases[] = {
      {"17", 17, true},
      {"-17", -17, true},
      {"+17", 17, true},
      {"\t17\r", 17, true},
      {"4294967297", 1, true},             // the low 32 bits
      {"99999999999999999999", -1, true},  // saturated at INT64_MAX
      {"-99999999999999999999", 0, true},  // INT64_MIN
      {"1.0", 1, true},                    // a floating-point form
      {"1e3", 1, true},                    // atoi stops at the 'e'
      {"nan", 0, true},                    // a number for strtod
      {"0x10", 0, true},                   // hexadecimal: strtod reads it all
      {"12abc", 12, false},
      {"4\t5", 4, false},
      {"+", 0, false},
      {"-", 0, false},
      {"yes", 0, false},
      {std::string("7\0", 2), 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    // Starts true because the parser is expected to clear the flag on a bad column and otherwise
    // leave it alone; one flag can then serve several columns.
    bool readable = true;
    const char* p = c.text.data();
    EXPECT_EQ(morvex::AtoiColumn(p, p + c.text.size(), readable), c.value);
    EXPECT_EQ(readable, c.readable);
    // Against the C library where the text has no NUL byte.
    if (c.text.find('\0') == std::string::npos) {
      // strtol saturates at 64 bits and the casts keep the low 32: 4294967297 is 2^32 + 1 and
      // gives 1, while INT64_MAX ends in 32 one bits and gives -1.
      EXPECT_EQ(c.value, static_cast<int32_t>(static_cast<uint32_t>(
                             std::strtol(c.text.c_str(), nullptr, 10))));
    }
    // A readable column never makes an earlier unreadable one readable.
    bool already = false;
    morvex::AtoiColumn(p, p + c.text.size(), already);
    EXPECT_FALSE(already);
  }
}

TEST(ColumnConverters, RealsAsAtofWithTheirReadability) {
  // No expected value is listed, since the loop takes it from strtod.
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {"30.5", true},
      {"-7.25", true},
      {"+12.5", true},
      {".5", true},
      {"3e1", true},
      {"1e-400", true},
      {"1e400", true},
      {"0x1p4", true},
      {"-0X1P-2", true},
      {"inf", true},
      {"-nan", true},
      {" \t2.5\r\n", true},
      {"+12.5deg", false},
      {"2.5e", false},
      {"abc", false},
      {"1.5.2", false},
      {"45.5\t9", false},
      {"-", false},
      {std::string("2\0"
                   "5",
                   3),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    bool readable = true;
    const char* p = c.text.data();
    const double value = morvex::AtofColumn(p, p + c.text.size(), readable);
    EXPECT_EQ(readable, c.readable);
    // strtod stops at a NUL byte, so the last case has the reference 2 although the column is
    // unreadable. 1e400 gives infinity on both sides, which compares equal.
    const double reference = std::strtod(c.text.c_str(), nullptr);
    // A NaN is unequal even to itself, so EXPECT_EQ would fail here.
    if (std::isnan(reference)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_EQ(value, reference);
    }
  }
}

// ---------------------------------------------------------------------------
// Fields of the hexagon archives
// ---------------------------------------------------------------------------

TEST(ArchiveFields, NumbersAsAnInputStreamExtractsThem) {
  // Text after the number is no error: "12.5 x" succeeds with 4 characters taken. An exponent that
  // was begun must have digits, so "1e" fails as a whole and is not read as 1.
  struct Case {
    std::string text;
    bool ok;
    size_t taken;  // characters consumed when ok
  } doubles[] = {
      {"12.5 x", true, 4}, {"-3e2,", true, 4}, {"+.5", true, 3},
      {"7.", true, 2},     {"1e", false, 0},   {"1e+", false, 0},
      {".", false, 0},     {"-", false, 0},    {"1e400", false, 0},
      {"1e-400", true, 6}, {"5e3x", true, 3},  {"inf", false, 0},
  };
  for (const Case& c : doubles) {
    SCOPED_TRACE("double '" + c.text + "'");
    const char* p = c.text.data();
    double value = -1;
    EXPECT_EQ(morvex::ParseDouble(p, p + c.text.size(), &value), c.ok);
    // After a failure neither the pointer nor the value is checked for doubles.
    if (!c.ok) continue;
    EXPECT_EQ(static_cast<size_t>(p - c.text.data()), c.taken);
    // The same value and length as the stream in the "C" locale.
    std::istringstream in(c.text);
    double expected = 0;
    in >> expected;
    EXPECT_EQ(value, expected);
    const char* check = c.text.data();
    // A null destination is allowed: the number is still checked and the pointer moves just as
    // far, but nothing is stored.
    EXPECT_TRUE(morvex::ParseDouble(check, check + c.text.size(), nullptr));
    EXPECT_EQ(check, p);
  }

  // One text is read both as signed and as unsigned. The numbers are compared only where the
  // matching ok flag is true; the zeros elsewhere just fill the row. For unsigned, -2147483648
  // wraps to 2^32 - 2147483648 = 2147483648.
  struct IntCase {
    std::string text;
    bool okSigned, okUnsigned;
    int32_t s;
    uint32_t u;
  } integers[] = {
      {"2147483647", true, true, 2147483647, 2147483647u},
      {"2147483648", false, true, 0, 2147483648u},
      {"-2147483648", true, true, INT32_MIN, 2147483648u},
      {"4294967296", false, false, 0, 0},
      {"-1", true, true, -1, 4294967295u},  // the stream wraps
      {"+5x", true, true, 5, 5},
      {"x5", false, false, 0, 0},
      {"-", false, false, 0, 0},
  };
  for (const IntCase& c : integers) {
    SCOPED_TRACE("integer '" + c.text + "'");
    const char* p = c.text.data();
    int32_t s = 0;
    // The type of the last argument selects the range that is accepted, here 32 bits signed.
    EXPECT_EQ(morvex::ParseInteger(p, p + c.text.size(), s), c.okSigned);
    if (c.okSigned) {
      EXPECT_EQ(s, c.s);
    }
    // The first call may have moved the pointer, so the second starts again from the beginning.
    p = c.text.data();
    uint32_t u = 0;
    EXPECT_EQ(morvex::ParseInteger(p, p + c.text.size(), u), c.okUnsigned);
    if (c.okUnsigned) {
      EXPECT_EQ(u, c.u);
    }
  }

  // In 64 bits nothing wraps: a negative value stays negative, a value
  // beyond 32 bits is read, and one beyond 64 bits fails after taking its
  // digits.
  struct WideCase {
    std::string text;
    bool ok;
    int64_t value;
    size_t taken;
  } wide[] = {
      {"-1", true, -1, 2},
      {"4294967296 ", true, 4294967296LL, 10},
      {"9223372036854775807", true, INT64_MAX, 19},
      {"-9223372036854775808", true, INT64_MIN, 20},
      {"9223372036854775808", false, 0, 19},
      {"99999999999999999999999", false, 0, 23},
      {"+12x", true, 12, 3},
      {"-x", false, 0, 1},
  };
  for (const WideCase& c : wide) {
    SCOPED_TRACE("64-bit integer '" + c.text + "'");
    const char* p = c.text.data();
    int64_t v = 0;
    EXPECT_EQ(morvex::ParseInteger(p, p + c.text.size(), v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    // Checked for failures too: "-x" stops after the sign with 1 taken, and the 19 digits of
    // 9223372036854775808 are all consumed although the value does not fit.
    EXPECT_EQ(static_cast<size_t>(p - c.text.data()), c.taken);
  }
}

// ---------------------------------------------------------------------------
// Line order
// ---------------------------------------------------------------------------

std::vector<morvex::TextLine> LinesOf(const std::string& text) {
  std::vector<morvex::TextLine> lines;
  // The text must end with a newline. Otherwise find returns npos, nl + 1 wraps to 0 and the scan
  // starts over without end. "ab\nc\n" gives the lines (0, 2) and (3, 1) as offset and length.
  for (size_t p = 0; p < text.size();) {
    const size_t nl = text.find('\n', p);
    lines.push_back(morvex::MakeLine(text.data(), p, nl - p));
    p = nl + 1;
  }
  return lines;
}

// `text` must be the string the lines were cut from, since a line is located in it by its offset.
// Each line gets back the newline that LinesOf left out.
std::string TextOf(const std::vector<morvex::TextLine>& lines,
                   const std::string& text) {
  std::string out;
  for (const morvex::TextLine& l : lines)
    out += text.substr(l.offset, l.length) + "\n";
  return out;
}

// The fixture made with the sort program (scripts/reference/
// make_hexagon_sort_fixture.sh), in its own order, reversed and dealt
// into interleaved runs: the order never depends on where a line started.
TEST(LineOrder, ThatOfTheSortProgram) {
  // The macro is joined to the file name as adjacent literals, so it must be a string literal that
  // ends with a separator.
  const std::string input =
      testsupport::ReadFile(MORVEX_TEST_DATA_DIR "hexagon_sort_input.txt");
  const std::string expected =
      testsupport::ReadFile(MORVEX_TEST_DATA_DIR "hexagon_sort_expected.txt");
  // ReadFile gives "" for a missing file. Without this check two missing files would compare equal
  // and the test would pass with nothing sorted.
  ASSERT_FALSE(input.empty());
  std::vector<std::string> rows;
  std::istringstream in(input);
  for (std::string row; std::getline(in, row);) rows.push_back(row);

  std::vector<std::string> orders(3);
  orders[0] = input;
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) orders[1] += *r + "\n";
  // Takes every third row, from row 0, then 1, then 2: seven rows come out as 0 3 6 1 4 2 5.
  for (int k = 0; k < 3; ++k)
    for (size_t i = k; i < rows.size(); i += 3) orders[2] += rows[i] + "\n";
  for (const std::string& text : orders) {
    // Cut anew for each arrangement, because the offsets hold only for the text they came from.
    std::vector<morvex::TextLine> lines = LinesOf(text);
    morvex::SortLines(lines, text.data());
    EXPECT_EQ(TextOf(lines, text), expected);
  }
}

TEST(LineOrder, LongAndFractionalLeadingNumbers) {
  // Numbers past 18 digits and with fractions are compared digit by digit;
  // the expected order is the one `LC_ALL=C sort -n` gives.
  const std::string text =
      "1234567890123456789012 b\n"
      "-0.5 a\n"
      "1234567890123456789011 c\n"
      "0.25 d\n"
      "-00 e\n"
      "0.250 c\n"
      "-1234567890123456789012 f\n"
      "x g\n";
  std::vector<morvex::TextLine> lines = LinesOf(text);
  morvex::SortLines(lines, text.data());
  // "-00 e" and "x g" both count as 0, and the tie is settled by bytes, '-' before 'x'. 0.25 and
  // 0.250 are equal as well, and the space after 0.25 sorts before the extra '0', so d comes
  // before c. The two large positive numbers differ only in their 22nd digit, which is more than a
  // double can hold.
  EXPECT_EQ(TextOf(lines, text),
            "-1234567890123456789012 f\n"
            "-0.5 a\n"
            "-00 e\n"
            "x g\n"
            "0.25 d\n"
            "0.250 c\n"
            "1234567890123456789011 c\n"
            "1234567890123456789012 b\n");
}

}  // namespace
