// Internal text parsing shared by the readers of the library's input files:
// the column converters of the event-list reader and the number reading and
// line order of the hexagon loader. Not installed; not part of the public
// interface.
#ifndef MORVEXTOOLS_TEXTPARSING_H
#define MORVEXTOOLS_TEXTPARSING_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvex {

// White space as the C library's isspace sees it in the "C" locale.
inline bool IsCSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// An index as an offset of a container's iterator (its difference type).
inline std::ptrdiff_t Offset(size_t i) {
  return static_cast<std::ptrdiff_t>(i);
}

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

// ---------------------------------------------------------------------------
// Fields of the hexagon archives, read as a C++ input stream in the "C"
// locale extracts numbers: the caller skips the white space before a field,
// the longest prefix that can form the number is taken and `p` is left
// right after it.
// ---------------------------------------------------------------------------

// Integer field: optional sign, at least one digit. Out of range fails; a
// minus sign in front of an unsigned field wraps, as the stream does.
bool ParseInteger(const char*& p, const char* end, int32_t& value);
bool ParseInteger(const char*& p, const char* end, uint32_t& value);
// The same in 64 bits, without wrapping: a minus sign gives a negative
// value, so that a caller can refuse it (and a value beyond 32 bits)
// instead of reading it wrapped.
bool ParseInteger(const char*& p, const char* end, int64_t& value);

// Floating-point field: [sign] digits [. digits] [e|E [sign] digits], the
// exponent only after a digit. The characters taken must form a number
// (a lone sign or point, or an exponent without digits, fails), and a value
// beyond the range of double fails. When `value` is null the field is only
// checked.
bool ParseDouble(const char*& p, const char* end, double* value);

// ---------------------------------------------------------------------------
// Line order of a numeric line sort: by the leading number (blanks skipped,
// optional minus sign, digits, optional decimal point and digits; anything
// else counts as 0), then by the bytes of the whole line.
// ---------------------------------------------------------------------------

// One line of a text, without its line end.
struct TextLine {
  int64_t key;    // the leading number, when `simple`
  size_t offset;  // into the merged text
  uint32_t length;
  bool simple;  // the leading number is an integer of at most 18 digits
};

// The line of `length` bytes at `offset` in `text`, without its line end.
TextLine MakeLine(const char* text, size_t offset, size_t length);

// Puts the lines of `text` in the order of a numeric line sort.
void SortLines(std::vector<TextLine>& lines, const char* text);

}  // namespace morvex

#endif
