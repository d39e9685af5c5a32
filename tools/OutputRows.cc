// The rows of the library's text output files.
#include "OutputRows.h"

namespace morvex {

void WriteInfoStart(std::ostream& out, int runId, ENUMARRAY array) {
  out << "run id: " << runId
      << " - array: " << (array == kRegular ? "regular" : "infill");
}

}  // namespace morvex
