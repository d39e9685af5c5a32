// Internal text parsing shared by the readers of the library's input files:
// the column converters of the event-list reader and the number reading and
// line order of the hexagon loader. Not installed; not part of the public
// interface.
#ifndef MORVEXTOOLS_TEXTPARSING_H
#define MORVEXTOOLS_TEXTPARSING_H

#include <cstdint>

namespace morvex {

// White space as the C library's isspace sees it in the "C" locale.
inline bool IsCSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Event-list columns: the text [p, stop) of one column.
// ---------------------------------------------------------------------------

// Integer conversion as the C library's atoi does it: optional leading
// white space and sign, decimal digits up to the first other character, 0
// without digits. The value is formed as a 64-bit long (saturated at its
// limits) and its low 32 bits are the result.
//
// `readable` is set to false (and never to true) when the column is not a
// number as a whole: what follows the digits must be white space only, or
// the whole column must read as a floating-point number (so "1.0", "1e3",
// "nan" are readable, with atoi's value; "12abc", "yes", "4\t5" are not).
int32_t AtoiColumn(const char* p, const char* stop, bool& readable);

// Floating-point conversion as the C library's atof does it (0 when nothing
// converts). `readable` is set to false (and never to true) when the
// characters after the longest number that strtod reads are not all white
// space, or when no number is read at all.
double AtofColumn(const char* p, const char* stop, bool& readable);

}  // namespace morvex

#endif
