/*
 * Gives the test programs their files, saved settings and minimiser calls. The two guards work
 * alike: the constructor copies the library's global settings, the destructor writes the copies
 * back, and nested guards must end in reverse order of their start. The seven directory settings
 * are reached through one shared table of pointers, which both guards index by position. The file
 * helpers report trouble as test failures or as an empty or zero result, so a test goes on after
 * them unless it checks. The minimiser helpers build on one another: the set-up silences first,
 * then declares the parameters, then sets the objective.
 */
#include "TestSupport.h"

#include <bzlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "CombinedSpectrum.h"
#include "Efficiency.h"
#include "EnergyTools.h"
#include "HexagonTools.h"
#include "MorvexCommon.h"
#include "Progress.h"
#include "TempFolder.h"
#include "WeatherTools.h"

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
// The position in this table is the only link between a saved string and its setting. A further
// directory needs the size 7 changed here, in the loops below, in DirectorySettings::fSaved and in
// Saved::directories.
std::string* const kDirectorySettings[7] = {
    &gEventListDir,    &gWeatherDir, &gBadPeriodDir, &gHexagonDir,
    &gHexagonT3CorDir, &gScratchDir, &gOutputDir};
}  // namespace

// The strings themselves are copied, so a test may assign or append to the settings without
// touching what was saved.
DirectorySettings::DirectorySettings() {
  for (int k = 0; k < 7; ++k) fSaved[k] = *kDirectorySettings[k];
}

DirectorySettings::~DirectorySettings() {
  for (int k = 0; k < 7; ++k) *kDirectorySettings[k] = fSaved[k];
}

// A constructor cannot use the ASSERT macros, which return from the function. The failure is
// recorded and the test goes on with an empty path.
TempDir::TempDir() : fPath(morvex::MakeTempFolder("morvex-test")) {
  if (fPath.empty()) ADD_FAILURE() << "cannot create a temporary folder";
}

// An empty path means no folder was made, so there is none to remove.
TempDir::~TempDir() {
  if (!fPath.empty()) morvex::RemoveTempFolder(fPath);
}

// Binary mode keeps line ends and NUL bytes as given, which compressed data needs. ASSERT_TRUE
// works only in a function returning void, and it leaves this function alone: the calling test
// continues.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string Bz2Compress(const std::string& text, int level) {
  // Room for text that does not shrink: libbz2 needs at most 1% and 600 bytes more than the input.
  // For 1000 bytes this gives 1020 + 1024 = 2044, and an empty text still gets 1024.
  unsigned int size =
      static_cast<unsigned int>(static_cast<double>(text.size()) * 1.02 + 1024);
  std::vector<char> out(size);
  // A string's data() is never null, also for the empty text (an empty
  // vector's would be, which libbz2 refuses).
  std::string in = text;
  // On entry `size` is the capacity of the buffer, on success the length of the compressed data.
  // The two zeros ask for no diagnostics and the default work factor.
  const int rc =
      BZ2_bzBuffToBuffCompress(out.data(), &size, in.data(),
                               static_cast<unsigned>(in.size()), level, 0, 0);
  // EXPECT and not ASSERT, because the function returns a value.
  EXPECT_EQ(rc, BZ_OK) << "bzip2 compression failed";
  // The length is passed explicitly: compressed data may hold NUL bytes, and the buffer is longer
  // than the result.
  return std::string(out.data(), size);
}

void WriteBz2File(const std::string& path, const std::string& text) {
  WriteFile(path, Bz2Compress(text, 9));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // For a missing or an empty file nothing is inserted and the result is "" in both cases;
  // FileExists tells them apart.
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // True for a folder too. stat follows symbolic links, so a link whose target is gone counts as
  // absent.
  return stat(path.c_str(), &st) == 0;
}

int CountEntries(const std::string& dir) {
  int n = 0;
  // A folder that cannot be opened counts 0, the same as an empty one. A subfolder counts as one
  // entry and is not searched.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ++n;
    }
    closedir(d);
  }
  return n;
}

// ===========================================================================
// Class-level settings, quiet calls and the minimiser's set-up
// ===========================================================================

struct SettingsGuard::Saved {
  // The reader.
  bool useWeatherCorrections = IoMorvex::UseWeatherCorrections;
  bool useGMFCorrections = IoMorvex::UseGMFCorrections;
  bool useCICEnergyDependence = IoMorvex::UseCICEnergyDependence;
  int qualityWeatherData = IoMorvex::QualityWeatherData;
  ENUMARRAY array = IoMorvex::Array;
  uint32_t utcStart = IoMorvex::UTCStart;
  uint32_t utcEnd = IoMorvex::UTCEnd;
  int t5 = IoMorvex::T5;
  int listColumns = IoMorvex::ListColumns;
  // Only the address is kept, as for the other shared objects below: the guard neither copies nor
  // owns what it points to.
  const WeatherCorrector* readerWeather = IoMorvex::SharedWeather;
  unsigned decompressionThreads = IoMorvex::DecompressionThreads;
  long maxLineLength = IoMorvex::MaxLineLength;
  // The attenuation curve and the efficiency.
  bool useC = CICData::UseC;
  bool fitRepeatedEntry = CICMaker::FitRepeatedEntry;
  double efficiencyZenithCut = Efficiency::ZenithCut;
  // The spectrum.
  ENUMSPECTRUMOBJECTIVE objective = EnergySpectrum::Objective;
  bool runMinos = EnergySpectrum::RunMinos;
  bool multiStart = EnergySpectrum::MultiStart;
  bool poissonSampleSize = EnergySpectrum::PoissonSampleSize;
  ENUMSAMPLER sampler = EnergySpectrum::Sampler;
  double spectrumZenithCut = EnergySpectrum::ZenithCut;
  HexagonData* spectrumHexagons = EnergySpectrum::SharedHexagons;
  double exposureScale = EnergySpectrum::ExposureScale;
  double combinedInfillMin = CombinedSpectrum::InfillMinEnergy;
  // The hexagon data.
  bool readThroughMergedText = HexagonData::ReadThroughMergedText;
  double maxHexagonCount = HexagonData::MaxHexagonCount;
  // The weather studies.
  const WeatherData* fitterWeather = WeatherCoeffFitter::SharedWeather;
  HexagonData* fitterHexagons = WeatherCoeffFitter::SharedHexagons;
  bool cacheEfficiencies = EventRate::CacheEfficiencies;
  // The directory settings.
  std::string directories[7] = {*kDirectorySettings[0], *kDirectorySettings[1],
                                *kDirectorySettings[2], *kDirectorySettings[3],
                                *kDirectorySettings[4], *kDirectorySettings[5],
                                *kDirectorySettings[6]};
  // The handlers (each set back at once: reading one means setting it).
  MessageHandler messageHandler = SetMessageHandler(nullptr);
  // Each Set...Handler call returns the handler it replaces, so installing null is the way to read
  // the current one.
  FatalHandler fatalHandler = SetFatalHandler(nullptr);
  ProgressHandler progressHandler = SetProgressHandler(nullptr);
  // Exists only for its initialiser, which puts the three handlers back. Members are initialised
  // in the order of declaration, so it must stay below the three it uses; without it the handlers
  // would stay unset while the guard lives.
  bool handlersBack =
      (SetMessageHandler(messageHandler), SetFatalHandler(fatalHandler),
       SetProgressHandler(progressHandler), true);

  // Writes back every saved member. A setting added above needs its line here as well, or it would
  // be saved and never restored.
  void Restore() const {
    IoMorvex::UseWeatherCorrections = useWeatherCorrections;
    IoMorvex::UseGMFCorrections = useGMFCorrections;
    IoMorvex::UseCICEnergyDependence = useCICEnergyDependence;
    IoMorvex::QualityWeatherData = qualityWeatherData;
    IoMorvex::Array = array;
    IoMorvex::UTCStart = utcStart;
    IoMorvex::UTCEnd = utcEnd;
    IoMorvex::T5 = t5;
    IoMorvex::ListColumns = listColumns;
    IoMorvex::SharedWeather = readerWeather;
    IoMorvex::DecompressionThreads = decompressionThreads;
    IoMorvex::MaxLineLength = maxLineLength;
    CICData::UseC = useC;
    CICMaker::FitRepeatedEntry = fitRepeatedEntry;
    Efficiency::ZenithCut = efficiencyZenithCut;
    EnergySpectrum::Objective = objective;
    EnergySpectrum::RunMinos = runMinos;
    EnergySpectrum::MultiStart = multiStart;
    EnergySpectrum::PoissonSampleSize = poissonSampleSize;
    EnergySpectrum::Sampler = sampler;
    EnergySpectrum::ZenithCut = spectrumZenithCut;
    EnergySpectrum::SharedHexagons = spectrumHexagons;
    EnergySpectrum::ExposureScale = exposureScale;
    CombinedSpectrum::InfillMinEnergy = combinedInfillMin;
    HexagonData::ReadThroughMergedText = readThroughMergedText;
    HexagonData::MaxHexagonCount = maxHexagonCount;
    WeatherCoeffFitter::SharedWeather = fitterWeather;
    WeatherCoeffFitter::SharedHexagons = fitterHexagons;
    EventRate::CacheEfficiencies = cacheEfficiencies;
    for (int k = 0; k < 7; ++k) *kDirectorySettings[k] = directories[k];
    SetMessageHandler(messageHandler);
    SetFatalHandler(fatalHandler);
    SetProgressHandler(progressHandler);
  }
};

// Creating Saved is what takes the copies, through its member initialisers. Constructor and
// destructor are defined here because the header only declares Saved, and unique_ptr needs the
// full type to delete it.
SettingsGuard::SettingsGuard() : fSaved(std::make_unique<Saved>()) {}

SettingsGuard::~SettingsGuard() {
  if (!fDismissed) fSaved->Restore();
}

int MinuitCommand(TMinuit& minuit, const char* command,
                  std::vector<double> args) {
  // mnexcm reports through this reference. The arguments come in by value because it takes a
  // pointer to non-const doubles.
  int ierflg = -1;
  minuit.mnexcm(command, args.empty() ? nullptr : args.data(),
                static_cast<int>(args.size()), ierflg);
  return ierflg;
}

void SilenceMinuit(TMinuit& minuit, double up) {
  // Printing goes off first, so that the commands after it are already quiet. UP is the rise of
  // the objective that defines one error: 1 for a chi-square, 0.5 for a negative log-likelihood.
  MinuitCommand(minuit, "SET PRI", {-1.});
  MinuitCommand(minuit, "SET ERR", {up});
  MinuitCommand(minuit, "SET NOW", {-1.});
}

// A parameter's number is its position in the vector, and the same number serves MinuitValue and
// MinuitError. No minimisation is started here; the caller does that, for example with
// MinuitCommand.
void SetUpMinuit(TMinuit& minuit, TMinuit::FCN fcn,
                 const std::vector<MinuitParameter>& parameters, double up) {
  SilenceMinuit(minuit, up);
  for (size_t k = 0; k < parameters.size(); ++k) {
    const MinuitParameter& p = parameters[k];
    int ierflg = -1;
    minuit.mnparm(static_cast<int>(k), p.name, p.start, p.step, p.low, p.high,
                  ierflg);
    // The loop goes on after a refused parameter, so one run names all the bad ones.
    EXPECT_EQ(ierflg, 0) << "parameter " << k << " (" << p.name << ")";
  }
  minuit.SetFCN(fcn);
}

double MinuitValue(const TMinuit& minuit, int i) {
  double value = 0., error = 0.;
  minuit.GetParameter(i, value, error);
  return value;
}

double MinuitError(const TMinuit& minuit, int i) {
  double value = 0., error = 0.;
  minuit.GetParameter(i, value, error);
  // The error depends on the UP in force: for a parabolic minimum it grows with the square root,
  // so UP = 4 doubles the error found with UP = 1.
  return error;
}

}  // namespace testsupport
