// Internal text parsing shared by the readers of the library's input files.
#include "TextParsing.h"

#include <charconv>
#include <cstdlib>
#include <string>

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

}  // namespace morvex
