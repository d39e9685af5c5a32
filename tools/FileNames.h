// File names: whether a name stays inside a directory setting, and the
// names of the output files. Not installed; not part of the public
// interface.
#ifndef MORVEXTOOLS_FILENAMES_H
#define MORVEXTOOLS_FILENAMES_H

#include <string>

namespace morvex {

// True for a name that can be appended to a directory setting without
// leaving it: not empty, not "." or "..", and without '/'.
bool IsPlainFileName(const std::string& name);

// The output file name gOutputDir + prefix + run id + extension.
std::string OutputPath(const char* prefix, int runId, const char* extension);

}  // namespace morvex

#endif
