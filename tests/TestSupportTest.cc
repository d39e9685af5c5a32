// The test programs' own machinery: the guard of the class-level settings,
// the listener that puts one around every test, the quiet calls.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "HexagonTools.h"
#include "Messages.h"
#include "Progress.h"
#include "TestSupport.h"
#include "WeatherTools.h"

extern char** environ;

namespace {

// Every setting the guard keeps, as text.
std::string Settings() {
  std::ostringstream s;
  s << IoMorvex::UseWeatherCorrections << IoMorvex::UseGMFCorrections
    << IoMorvex::UseCICEnergyDependence << ' ' << IoMorvex::QualityWeatherData
    << ' ' << IoMorvex::Array << ' ' << IoMorvex::UTCStart << ' '
    << IoMorvex::UTCEnd << ' ' << IoMorvex::T5 << ' ' << IoMorvex::ListColumns
    << ' ' << IoMorvex::SharedWeather << ' ' << IoMorvex::DecompressionThreads
    << ' ' << IoMorvex::MaxLineLength << ' ' << CICData::UseC
    << CICMaker::FitRepeatedEntry << ' ' << Efficiency::ZenithCut << ' '
    << EnergySpectrum::Objective << EnergySpectrum::RunMinos
    << EnergySpectrum::MultiStart << EnergySpectrum::PoissonSampleSize
    << EnergySpectrum::Sampler << ' ' << EnergySpectrum::ZenithCut << ' '
    << EnergySpectrum::SharedHexagons << ' ' << EnergySpectrum::ExposureScale
    << ' ' << HexagonData::ReadThroughMergedText << ' '
    << HexagonData::MaxHexagonCount << ' ' << WeatherCoeffFitter::SharedWeather
    << ' ' << WeatherCoeffFitter::SharedHexagons << ' '
    << EventRate::CacheEfficiencies << ' ' << gEventListDir << ' '
    << gWeatherDir << ' ' << gBadPeriodDir << ' ' << gHexagonDir << ' '
    << gHexagonT3CorDir << ' ' << gScratchDir << ' ' << gOutputDir;
  return s.str();
}

// Changes every setting of the list.
void ChangeEverySetting() {
  static const char kAny[] = "";
  IoMorvex::UseWeatherCorrections = !IoMorvex::UseWeatherCorrections;
  IoMorvex::UseGMFCorrections = !IoMorvex::UseGMFCorrections;
  IoMorvex::UseCICEnergyDependence = !IoMorvex::UseCICEnergyDependence;
  IoMorvex::QualityWeatherData += 7;
  IoMorvex::Array = IoMorvex::Array == kRegular ? kInfill : kRegular;
  IoMorvex::UTCStart += 1;
  IoMorvex::UTCEnd -= 1;
  IoMorvex::T5 = IoMorvex::T5 == 4 ? 5 : 4;
  IoMorvex::ListColumns += 3;
  IoMorvex::SharedWeather = reinterpret_cast<const WeatherCorrector*>(kAny);
  IoMorvex::DecompressionThreads += 2;
  IoMorvex::MaxLineLength += 5;
  CICData::UseC = !CICData::UseC;
  CICMaker::FitRepeatedEntry = !CICMaker::FitRepeatedEntry;
  Efficiency::ZenithCut += 11.;
  EnergySpectrum::Objective = EnergySpectrum::Objective == kBinnedPoisson
                                  ? kBinAverageChi2
                                  : kBinnedPoisson;
  EnergySpectrum::RunMinos = !EnergySpectrum::RunMinos;
  EnergySpectrum::MultiStart = !EnergySpectrum::MultiStart;
  EnergySpectrum::PoissonSampleSize = !EnergySpectrum::PoissonSampleSize;
  EnergySpectrum::Sampler =
      EnergySpectrum::Sampler == kBinned ? kEnvelope : kBinned;
  EnergySpectrum::ZenithCut += 13.;
  EnergySpectrum::SharedHexagons =
      reinterpret_cast<HexagonData*>(const_cast<char*>(kAny));
  EnergySpectrum::ExposureScale *= 2.;
  HexagonData::ReadThroughMergedText = !HexagonData::ReadThroughMergedText;
  HexagonData::MaxHexagonCount += 17.;
  WeatherCoeffFitter::SharedWeather =
      reinterpret_cast<const WeatherData*>(kAny);
  WeatherCoeffFitter::SharedHexagons =
      reinterpret_cast<HexagonData*>(const_cast<char*>(kAny));
  EventRate::CacheEfficiencies = !EventRate::CacheEfficiencies;
  for (std::string* dir :
       {&gEventListDir, &gWeatherDir, &gBadPeriodDir, &gHexagonDir,
        &gHexagonT3CorDir, &gScratchDir, &gOutputDir})
    *dir += "elsewhere/";
}

void Record(ENUMMESS, const char*, const char*) {}
void EndFatal(const char*, const char*) {}
void Interrupt() {}

TEST(SettingsGuard, RestoresEverySettingAndHandler) {
  const std::string before = Settings();
  {
    const testsupport::SettingsGuard guard;
    ChangeEverySetting();
    SetMessageHandler(Record);
    SetFatalHandler(EndFatal);
    SetProgressHandler(Interrupt);
    ASSERT_NE(Settings(), before);
  }
  EXPECT_EQ(Settings(), before);
  EXPECT_EQ(SetMessageHandler(nullptr), nullptr);
  EXPECT_EQ(SetFatalHandler(nullptr), nullptr);
  EXPECT_EQ(SetProgressHandler(nullptr), nullptr);
  // A guard inside a guard restores what stood at its own start.
  const testsupport::SettingsGuard outer;
  EnergySpectrum::PoissonSampleSize = true;
  {
    const testsupport::SettingsGuard inner;
    ChangeEverySetting();
  }
  EXPECT_TRUE(EnergySpectrum::PoissonSampleSize);
}

// The two tests that this program runs in a child of its own (below): the
// first changes every setting and fails, the second sees the settings as
// the child started with them.
std::string gChildStart;

class ChangesEverySettingAndFails : public testing::Test {
  void TestBody() override {
    gChildStart = Settings();
    ChangeEverySetting();
    SetMessageHandler(Record);
    ADD_FAILURE() << "failed on purpose, the settings changed";
  }
};

class SeesTheSettingsOfTheStart : public testing::Test {
  void TestBody() override {
    EXPECT_EQ(Settings(), gChildStart);
    EXPECT_EQ(SetMessageHandler(nullptr), nullptr);
  }
};

const char kChildVariable[] = "MORVEX_SETTINGS_LISTENER_CHILD";

// Registered only in the child, so that the suite does not list them.
const bool kChildTests = [] {
  if (!std::getenv(kChildVariable)) return false;
  testing::RegisterTest("SettingsChild", "ChangesEverySettingAndFails", nullptr,
                        nullptr, __FILE__, __LINE__, []() -> testing::Test* {
                          return new ChangesEverySettingAndFails;
                        });
  testing::RegisterTest("SettingsChild", "SeesTheSettingsOfTheStart", nullptr,
                        nullptr, __FILE__, __LINE__, []() -> testing::Test* {
                          return new SeesTheSettingsOfTheStart;
                        });
  return true;
}();

// Every test program restores the settings after each test, also after a
// failed one: the second test of the child passes.
TEST(SettingsListener, ATestThatFailsLeavesNoSettingForTheNext) {
  testsupport::TempDir dir;
  const std::string out = dir / "child.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string filter = "--gtest_filter=SettingsChild.*";
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  ASSERT_EQ(setenv(kChildVariable, "1", 1), 0);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  unsetenv(kChildVariable);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string text = testsupport::ReadFile(out);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;  // the first test failed
  EXPECT_NE(text.find("[  FAILED  ] SettingsChild.ChangesEverySettingAndFails"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[       OK ] SettingsChild.SeesTheSettingsOfTheStart"),
            std::string::npos)
      << text;
}

// The value of the call comes back, and the capture ends with the call (a
// capture still open would make the next one end the program).
TEST(Quietly, DropsTheOutputAndReturnsTheValue) {
  const int value = testsupport::Quietly([] {
    Message(kInfo, "Quietly", "dropped");
    Message(kWarning, "Quietly", "dropped too");
    return 42;
  });
  EXPECT_EQ(value, 42);
  testsupport::Quietly([] { Message(kInfo, "Quietly", "void call"); });
  testsupport::CaptureStdout();
  Message(kInfo, "Quietly", "after");
  EXPECT_EQ(testsupport::CapturedStdout(), " -- info - Quietly ---> after\n");
}

}  // namespace
