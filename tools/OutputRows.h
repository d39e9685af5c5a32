// The rows of the library's text output files. Not installed; not part of
// the public interface.
#ifndef MORVEXTOOLS_OUTPUTROWS_H
#define MORVEXTOOLS_OUTPUTROWS_H

#include <ostream>

#include "MorvexCommon.h"

namespace morvex {

// Writes "run id: <id> - array: <infill|regular>" without a line end, so
// that callers can complete the line.
void WriteInfoStart(std::ostream& out, int runId, ENUMARRAY array);

// Writes the values with the stream's current formatting, separated by two
// spaces, and ends the row with a newline.
inline void WriteRow(std::ostream&) {}
template <typename T, typename... Rest>
void WriteRow(std::ostream& out, const T& first, const Rest&... rest) {
  out << first;
  ((out << "  " << rest), ...);
  out << '\n';
}

}  // namespace morvex

#endif
