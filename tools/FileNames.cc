// File names: plain names and output paths.
#include "FileNames.h"

#include "Directories.h"

namespace morvex {

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

std::string OutputPath(const char* prefix, int runId, const char* extension) {
  return gOutputDir + prefix + std::to_string(runId) + extension;
}

}  // namespace morvex
