/*
 * Makes uniquely named folders with mkdtemp and deletes them through RemoveTree.
 */
#include "TempFolder.h"

#include <cstdlib>
#include <vector>

#include "FileSystem.h"

namespace morvex {

std::string MakeTempFolder(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  const std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  return std::string(buf.data()) + "/";
}

void RemoveTempFolder(const std::string& folder) { RemoveTree(folder); }

}  // namespace morvex
