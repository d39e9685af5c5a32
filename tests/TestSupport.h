// Helpers shared by the test files.
#ifndef MORVEXTOOLS_TESTS_TESTSUPPORT_H
#define MORVEXTOOLS_TESTS_TESTSUPPORT_H

#include <IoMorvex.h>
#include <TMinuit.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// ===========================================================================
// Class-level settings, quiet calls and the minimiser's set-up
// ===========================================================================

// Saves every class-level setting of the library when constructed and
// restores them when destroyed: the reader's selection, limits and shared
// weather (IoMorvex::...), the switches, cuts and shared objects of the
// tools (CICData::UseC, CICMaker::FitRepeatedEntry, Efficiency::ZenithCut,
// EnergySpectrum::Objective ... ExposureScale, HexagonData's reading and
// count limit, WeatherCoeffFitter's shared loads, EventRate's cache), the
// seven directory settings, and the message, fatal and progress handlers.
// Every test of a test program runs inside one (TestSettings.cc saves the
// settings before each test and restores them after it, whether or not an
// assertion failed), so a test sets what it needs and resets nothing. A
// new class-level setting of the library joins the list in TestSupport.cc.
class SettingsGuard {
 public:
  SettingsGuard();
  ~SettingsGuard();
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;
  // Leaves the settings as they are when the guard goes.
  void Dismiss() { fDismissed = true; }

 private:
  struct Saved;
  std::unique_ptr<Saved> fSaved;
  bool fDismissed = false;
};

// Calls f() with the library's standard output and standard error captured
// and dropped, and returns what f returns. The capture ends also when f
// leaves through a failed assertion.
template <typename F>
decltype(auto) Quietly(F&& f) {
  struct Capture {
    Capture() {
      CaptureStdout();
      CaptureStderr();
    }
    ~Capture() {
      CapturedStderr();
      CapturedStdout();
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
  } capture;
  return f();
}

// A T made from `args` with the library's output dropped (constructors that
// announce what they load).
template <typename T, typename... Args>
std::unique_ptr<T> MakeQuietly(Args&&... args) {
  return Quietly(
      [&] { return std::make_unique<T>(std::forward<Args>(args)...); });
}

// Runs one minimiser command with its arguments and returns its ierflg.
int MinuitCommand(TMinuit& minuit, const char* command,
                  std::vector<double> args = {});
// The tools' preamble: no printing (SET PRI -1), UP = up (SET ERR), no
// warnings (SET NOW).
void SilenceMinuit(TMinuit& minuit, double up = 1.);
// One parameter for SetUpMinuit (no limits when low == high == 0).
struct MinuitParameter {
  const char* name;
  double start;
  double step;
  double low = 0.;
  double high = 0.;
};
// The preamble, then the parameters declared in order from number 0 (each
// declaration is expected to succeed) and the objective set.
void SetUpMinuit(TMinuit& minuit, TMinuit::FCN fcn,
                 const std::vector<MinuitParameter>& parameters,
                 double up = 1.);
// Value and error of parameter i.
double MinuitValue(const TMinuit& minuit, int i);
double MinuitError(const TMinuit& minuit, int i);

}  // namespace testsupport

#endif
