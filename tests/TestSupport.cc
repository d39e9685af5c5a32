#include "TestSupport.h"

#include <bzlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "MorvexCommon.h"
#include "TempFolder.h"

// In the sanitizer build the sanitizers end a test with status 23 when they
// find something, also when the test is run without the Makefile's
// settings: a death test that expects the library's fatal status 1 can then
// tell a leak or an error found by them from the fatal end. The settings in
// the environment still come on top of these.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "exitcode=23"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=23"; }
#endif

namespace testsupport {

namespace {
std::string* const kDirectorySettings[7] = {
    &gEventListDir,    &gWeatherDir, &gBadPeriodDir, &gHexagonDir,
    &gHexagonT3CorDir, &gScratchDir, &gOutputDir};
}  // namespace

DirectorySettings::DirectorySettings() {
  for (int k = 0; k < 7; ++k) fSaved[k] = *kDirectorySettings[k];
}

DirectorySettings::~DirectorySettings() {
  for (int k = 0; k < 7; ++k) *kDirectorySettings[k] = fSaved[k];
}

TempDir::TempDir() : fPath(morvex::MakeTempFolder("morvex-test")) {
  if (fPath.empty()) ADD_FAILURE() << "cannot create a temporary folder";
}

TempDir::~TempDir() {
  if (!fPath.empty()) morvex::RemoveTempFolder(fPath);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string Bz2Compress(const std::string& text, int level) {
  unsigned int size =
      static_cast<unsigned int>(static_cast<double>(text.size()) * 1.02 + 1024);
  std::vector<char> out(size);
  // A string's data() is never null, also for the empty text (an empty
  // vector's would be, which libbz2 refuses).
  std::string in = text;
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, in.data(),
                                          static_cast<unsigned>(in.size()),
                                          level, 0, 0);
  EXPECT_EQ(rc, BZ_OK) << "bzip2 compression failed";
  return std::string(out.data(), size);
}

void WriteBz2File(const std::string& path, const std::string& text) {
  WriteFile(path, Bz2Compress(text, 9));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace testsupport
