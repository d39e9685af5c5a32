// Internal text parsing shared by the readers of the library's input files.
#include "TextParsing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace morvex {

namespace {

bool OnlySpace(const char* p, const char* stop) {
  while (p < stop && IsCSpace(*p)) ++p;
  return p == stop;
}

// strtod on a copy of [p, stop); `whole` tells whether a number was read
// and only white space follows it.
double StrtodColumn(const char* p, const char* stop, bool& whole) {
  const std::string text(p, stop);
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  whole = end != text.c_str() && OnlySpace(end, text.c_str() + text.size());
  return value;
}

// Integer field: optional sign, at least one digit. Out of range fails; a
// minus sign in front of an unsigned field wraps, as the stream does.
template <typename Int>
bool ParseIntegerField(const char*& p, const char* end, Int& value) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p == end || !IsDigit(*p)) return false;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; p < end && IsDigit(*p); ++p) {
    if (magnitude <= 0xFFFFFFFFull)
      magnitude = magnitude * 10 + (*p - '0');
    else
      overflow = true;
  }
  if (std::is_signed<Int>::value) {
    const uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
    if (overflow || magnitude > limit) return false;
    value = static_cast<Int>(negative ? -static_cast<int64_t>(magnitude)
                                      : static_cast<int64_t>(magnitude));
  } else {
    if (overflow || magnitude > 0xFFFFFFFFull) return false;
    const uint32_t m = static_cast<uint32_t>(magnitude);
    value = static_cast<Int>(negative ? 0u - m : m);
  }
  return true;
}

// ---------------------------------------------------------------------------
// TextLine order of a numeric line sort: by the leading number (blanks skipped,
// optional minus sign, digits, optional decimal point and digits; anything
// else counts as 0), then by the bytes of the whole line.
// ---------------------------------------------------------------------------

struct LeadingNumber {
  bool negative = false;
  const char* intBegin = nullptr;  // integer digits, leading zeros removed
  const char* intEnd = nullptr;
  const char* fracBegin = nullptr;  // fraction digits, trailing zeros removed
  const char* fracEnd = nullptr;
  bool IsZero() const { return intBegin == intEnd && fracBegin == fracEnd; }
};

LeadingNumber ParseLeadingNumber(const char* p, const char* end) {
  LeadingNumber n;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p < end && *p == '-') {
    n.negative = true;
    ++p;
  }
  while (p < end && *p == '0') ++p;
  n.intBegin = p;
  while (p < end && IsDigit(*p)) ++p;
  n.intEnd = p;
  n.fracBegin = n.fracEnd = p;
  if (p < end && *p == '.') {
    n.fracBegin = ++p;
    while (p < end && IsDigit(*p)) ++p;
    n.fracEnd = p;
    while (n.fracEnd > n.fracBegin && n.fracEnd[-1] == '0') --n.fracEnd;
  }
  return n;
}

// -1, 0 or 1 as a < b, a == b, a > b.
int CompareNumbers(const LeadingNumber& a, const LeadingNumber& b) {
  const int signA = a.IsZero() ? 0 : (a.negative ? -1 : 1);
  const int signB = b.IsZero() ? 0 : (b.negative ? -1 : 1);
  if (signA != signB) return signA < signB ? -1 : 1;
  if (signA == 0) return 0;
  int c = 0;
  const ptrdiff_t lenA = a.intEnd - a.intBegin, lenB = b.intEnd - b.intBegin;
  if (lenA != lenB) {
    c = lenA < lenB ? -1 : 1;
  } else {
    c = std::memcmp(a.intBegin, b.intBegin, lenA);
    if (c == 0) {
      const ptrdiff_t fa = a.fracEnd - a.fracBegin,
                      fb = b.fracEnd - b.fracBegin;
      c = std::memcmp(a.fracBegin, b.fracBegin, std::min(fa, fb));
      if (c == 0) c = fa < fb ? -1 : (fa > fb ? 1 : 0);
    }
    c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return signA < 0 ? -c : c;
}

class LineOrder {
 public:
  explicit LineOrder(const char* text) : fText(text) {}
  bool operator()(const TextLine& a, const TextLine& b) const {
    int c;
    if (a.simple && b.simple) {
      c = a.key < b.key ? -1 : (a.key > b.key ? 1 : 0);
    } else {
      const char* pa = fText + a.offset;
      const char* pb = fText + b.offset;
      c = CompareNumbers(ParseLeadingNumber(pa, pa + a.length),
                         ParseLeadingNumber(pb, pb + b.length));
    }
    if (c != 0) return c < 0;
    const int m = std::memcmp(fText + a.offset, fText + b.offset,
                              std::min(a.length, b.length));
    if (m != 0) return m < 0;
    return a.length < b.length;
  }

 private:
  const char* fText;
};

}  // namespace

int32_t AtoiColumn(const char* p, const char* stop, bool& readable) {
  const char* const column = p;
  while (p < stop && IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) negative = *p++ == '-';
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t value = 0;
  bool saturated = false;
  const char* const digits = p;
  for (; p < stop && IsDigit(*p); ++p) {
    if (saturated) continue;
    if (value > kLimit / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > kLimit) saturated = true;
  }
  if (p == digits || !OnlySpace(p, stop)) {
    bool whole = false;
    StrtodColumn(column, stop, whole);
    if (!whole) readable = false;
  }
  int64_t result;
  if (negative)
    result =
        saturated || value == kLimit ? INT64_MIN : -static_cast<int64_t>(value);
  else
    result =
        saturated || value == kLimit ? INT64_MAX : static_cast<int64_t>(value);
  return static_cast<int32_t>(static_cast<uint32_t>(result));
}

// The common decimal forms go through std::from_chars; signs '+',
// hexadecimal forms, out-of-range values and columns with something after
// the number take strtod on a copy.
double AtofColumn(const char* p, const char* stop, bool& readable) {
  while (p < stop && IsCSpace(*p)) ++p;
  const char* digits = p < stop && *p == '-' ? p + 1 : p;
  const bool hex = stop - digits >= 2 && digits[0] == '0' &&
                   (digits[1] == 'x' || digits[1] == 'X');
  if (!hex) {
    double value = 0;
    const std::from_chars_result r = std::from_chars(p, stop, value);
    if (r.ec == std::errc() && (r.ptr == stop || OnlySpace(r.ptr, stop)))
      return value;
  }
  bool whole = false;
  const double value = StrtodColumn(p, stop, whole);
  if (!whole) readable = false;
  return value;
}

// ---------------------------------------------------------------------------
// Fields of the hexagon archives
// ---------------------------------------------------------------------------

bool ParseInteger(const char*& p, const char* end, int32_t& value) {
  return ParseIntegerField(p, end, value);
}
bool ParseInteger(const char*& p, const char* end, uint32_t& value) {
  return ParseIntegerField(p, end, value);
}
bool ParseInteger(const char*& p, const char* end, int64_t& value) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p == end || !IsDigit(*p)) return false;
  // The magnitude stops growing once it passes 2^63; the digits are still
  // taken, as the stream takes them before it fails.
  constexpr uint64_t kLimit = 0x8000000000000000ull;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; p < end && IsDigit(*p); ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (!overflow && magnitude <= (kLimit - digit) / 10)
      magnitude = magnitude * 10 + digit;
    else
      overflow = true;
  }
  if (overflow || magnitude > (negative ? kLimit : kLimit - 1)) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude)
                   : static_cast<int64_t>(magnitude);
  return true;
}

// Floating-point field: [sign] digits [. digits] [e|E [sign] digits], the
// exponent only after a digit. The characters taken must form a number
// (a lone sign or point, or an exponent without digits, fails), and a value
// beyond the range of double fails. When `value` is null the field is only
// checked.
bool ParseDouble(const char*& p, const char* end, double* value) {
  const char* start = p;
  if (p < end && (*p == '-' || *p == '+')) ++p;
  int digits = 0;
  for (; p < end && IsDigit(*p); ++p) ++digits;
  if (p < end && *p == '.') {
    ++p;
    for (; p < end && IsDigit(*p); ++p) ++digits;
  }
  bool exponent = false;
  int exponentDigits = 0;
  if (digits > 0 && p < end && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p < end && (*p == '-' || *p == '+')) ++p;
    for (; p < end && IsDigit(*p); ++p) ++exponentDigits;
  }
  if (digits == 0 || (exponent && exponentDigits == 0)) return false;
  // Without an exponent a few hundred digits cannot leave the range.
  if (!value && !exponent && digits < 300) return true;

  const char* first = *start == '+' ? start + 1 : start;
  double v = 0.;
  const std::from_chars_result r = std::from_chars(first, p, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value (0 or a subnormal), overflow
    // fails: decide with strtod.
    const std::string copy(first, p);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
  } else if (r.ec != std::errc() || r.ptr != p) {
    return false;
  }
  if (value) *value = v;
  return true;
}

TextLine MakeLine(const char* text, size_t offset, size_t length) {
  TextLine line{0, offset, static_cast<uint32_t>(length), false};
  const LeadingNumber n =
      ParseLeadingNumber(text + offset, text + offset + length);
  if (n.intEnd - n.intBegin <= 18 && n.fracBegin == n.fracEnd) {
    int64_t v = 0;
    for (const char* p = n.intBegin; p < n.intEnd; ++p) v = v * 10 + (*p - '0');
    line.key = n.negative ? -v : v;
    line.simple = true;
  }
  return line;
}

// Puts the lines in sorted order. The archives are normally sorted each, so
// the lines form a few ascending runs: runs that do not overlap are only
// reordered, others are merged pairwise.
void SortLines(std::vector<TextLine>& lines, const char* text) {
  const LineOrder less(text);
  std::vector<std::pair<size_t, size_t>> runs;  // [begin, end)
  size_t begin = 0;
  for (size_t i = 1; i <= lines.size(); ++i) {
    if (i == lines.size() || less(lines[i], lines[i - 1])) {
      runs.emplace_back(begin, i);
      begin = i;
    }
  }
  if (runs.size() <= 1) return;
  if (runs.size() > lines.size() / 8) {  // far from sorted
    std::sort(lines.begin(), lines.end(), less);
    return;
  }
  std::stable_sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
    return less(lines[a.first], lines[b.first]);
  });
  std::vector<TextLine> sorted;
  sorted.reserve(lines.size());
  for (const auto& run : runs) {
    sorted.insert(sorted.end(), lines.begin() + Offset(run.first),
                  lines.begin() + Offset(run.second));
  }
  // Boundaries of the runs in their new order; when no two of them overlap
  // (archives of separate months), the new order is sorted.
  std::vector<size_t> bounds{0};
  for (const auto& run : runs)
    bounds.push_back(bounds.back() + run.second - run.first);
  bool ordered = true;
  for (size_t k = 1; k + 1 < bounds.size() && ordered; ++k)
    ordered = !less(sorted[bounds[k]], sorted[bounds[k] - 1]);
  if (ordered) {
    lines.swap(sorted);
    return;
  }
  std::vector<TextLine> buffer(sorted.size());
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    size_t k = 0;
    for (; k + 2 < bounds.size(); k += 2) {
      const auto a = sorted.begin() + Offset(bounds[k]);
      const auto m = sorted.begin() + Offset(bounds[k + 1]);
      const auto b = sorted.begin() + Offset(bounds[k + 2]);
      const auto out = buffer.begin() + Offset(bounds[k]);
      if (less(*m, *(m - 1))) {
        std::merge(a, m, m, b, out, less);
      } else {
        std::copy(a, b, out);
      }
      merged.push_back(bounds[k + 2]);
    }
    if (k + 1 < bounds.size()) {  // an odd run left over
      std::copy(sorted.begin() + Offset(bounds[k]),
                sorted.begin() + Offset(bounds[k + 1]),
                buffer.begin() + Offset(bounds[k]));
      merged.push_back(bounds[k + 1]);
    }
    sorted.swap(buffer);
    bounds.swap(merged);
  }
  lines.swap(sorted);
}

}  // namespace morvex
