// Helpers shared by the test files.
#ifndef MORVEXTOOLS_TESTS_TESTSUPPORT_H
#define MORVEXTOOLS_TESTS_TESTSUPPORT_H

#include <IoMorvex.h>
#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Saves the seven directory settings of the library when constructed and
// restores them when destroyed, so that a test can point them at its own
// folders without leaking into the next test.
class DirectorySettings {
 public:
  DirectorySettings();
  ~DirectorySettings();
  DirectorySettings(const DirectorySettings&) = delete;
  DirectorySettings& operator=(const DirectorySettings&) = delete;

 private:
  std::string fSaved[7];
};

// Capture of what the library prints on standard output or standard error:
// Capture... starts, Captured... stops and returns the text. The test
// framework's own capture sits behind these four functions only.
inline void CaptureStdout() { testing::internal::CaptureStdout(); }
inline void CaptureStderr() { testing::internal::CaptureStderr(); }
inline std::string CapturedStdout() {
  return testing::internal::GetCapturedStdout();
}
inline std::string CapturedStderr() {
  return testing::internal::GetCapturedStderr();
}

// Draws the library's progress display on any stream for the life of the
// object (by default a captured standard error, a file, gets only each
// display's finished line).
class DrawnProgress {
 public:
  DrawnProgress() { SetProgressTerminalOnly(false); }
  ~DrawnProgress() { SetProgressTerminalOnly(true); }
  DrawnProgress(const DrawnProgress&) = delete;
  DrawnProgress& operator=(const DrawnProgress&) = delete;
};

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes out of scope. path() ends with '/', like the
// library's directory settings.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return fPath; }
  // path() + name
  std::string operator/(const std::string& name) const { return fPath + name; }

 private:
  std::string fPath;
};

// Writes `text` to `path` as is.
void WriteFile(const std::string& path, const std::string& text);
// `text` compressed with libbz2 as one stream, with the block-size digit
// `level` (1: blocks of 100 kB, so a few hundred kB of text make several).
std::string Bz2Compress(const std::string& text, int level);
// Writes `text` to `path` compressed with libbz2 (one stream).
void WriteBz2File(const std::string& path, const std::string& text);
// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Number of entries in a folder, "." and ".." not counted.
int CountEntries(const std::string& dir);

}  // namespace testsupport

#endif
