// Tests of the energy spectrum: binning, model, raw flux and fit,
// unfolding, pseudo-experiments and output files.
//
// The raw spectrum keeps one HexagonData, loaded by the first
// BuildRawSpectrum from the directory settings in force (and again only when
// they change). A global environment therefore writes the bad-period files
// and hexagon archives once, before any test runs, and every test uses the
// same exposure data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "EnergyToolsFluxInternal.h"
#include "HexagonTools.h"
#include "MathTools.h"
#include "ScopedSetting.h"
#include "TMinuit.h"
#include "TestSupport.h"
#include "TuvoUtil.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteBz2File;
using testsupport::WriteFile;

namespace {

// GPS seconds after the last leap second, where UTC = GPS + kGPSEpoch - 18.
constexpr uint32_t kG0 = 1200000000u;
constexpr uint32_t Utc(uint32_t gps) { return gps + morvex::kGPSEpoch - 18u; }
constexpr uint32_t kDay = 86400u;

// Constant active areas: 3000 regular cells (5850 km^2) and 25 infill
// cells (12.1875 km^2), hourly samples over 150 days. Over the 120-day
// window a flux with J0 at the fits' start value 0.33 then gives about
// 10000 regular and 3000 infill events in the spectrum ranges, near the
// fixed start values of the fits.
constexpr double kRegularCells = 3000.;
constexpr double kInfillCells = 25.;
constexpr uint32_t kStart = Utc(kG0) + kDay;
constexpr uint32_t kEnd = kStart + 120u * kDay;

// Windows used only by tests of the exposure cache.
constexpr uint32_t kShortStart = kStart + 3u * kDay;
constexpr uint32_t kShortEnd = kShortStart + kDay;

// The folder of the environment when a death test's child ends.
TempDir* volatile keptFolder = nullptr;

class SpectrumEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    for (const char* sub : {"bad/", "regular/", "infill/", "scratch/", "out/"})
      mkdir((*root_ / sub).c_str(), 0755);
    gBadPeriodDir = *root_ / "bad/";
    gHexagonDir = *root_ / "regular/";
    gHexagonT3CorDir = *root_ / "infill/";
    gScratchDir = *root_ / "scratch/";
    gOutputDir = *root_ / "out/";
    // One bad period each, long before the windows.
    const std::string bad = std::to_string(Utc(kG0) - 1000) +
                            " 1 0 0 0 0 0 0 " + std::to_string(Utc(kG0) - 500) +
                            " 2 0 0 0 0 0 0\n";
    WriteFile(gBadPeriodDir + "InfillBadPeriods_010808_300915.dat", bad);
    WriteFile(gBadPeriodDir + "BadPeriods_010104_300915.dat", bad);
    std::ostringstream regular, infill;
    for (uint32_t t = 0; t <= 150u * kDay; t += 3600u) {
      regular << kG0 + t << ' ' << kRegularCells << " 0 0\n";
      infill << kG0 + t << " 0 " << kInfillCells << '\n';
    }
    WriteBz2File(gHexagonDir + "HexagonsMn_test.out.bz2", regular.str());
    WriteBz2File(gHexagonT3CorDir + "Infill_HexagonsHr_test.bz2", infill.str());
  }
  void TearDown() override { root_.reset(); }
  // A death test's child ends through exit(), which destroys gtest's
  // environments: the folders belong to the parent, so only TearDown (run
  // by the parent alone) removes them. The object stays reachable, so that
  // the leak checker of the sanitizer build sees no leak in the child.
  ~SpectrumEnvironment() override { keptFolder = root_.release(); }

 private:
  std::unique_ptr<TempDir> root_;
};

::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new SpectrumEnvironment);

// Exposure of a window from the closed form of a constant area: one sample
// per minute, 60 s each, times pi sin^2(theta_max), in years.
double ClosedFormExposure(ENUMARRAY a, uint32_t start, uint32_t end) {
  const double area =
      a == kRegular ? kRegularCells * 1.95 : kInfillCells * 0.4875;
  const double samples = (end - start) / 60 + 1;
  const double s = std::sin(kThetaMax[a] * 0.017453292519943295);
  return s * s * morvex::kPi * (samples * area * 60.) * 3.168808781402895e-8;
}

// Energies drawn from density(E) on [lo, hi] by accept-reject in ln E
// (independent of the library's sampler and of rand).
template <typename Density>
std::vector<double> DrawEnergies(Density density, double lo, double hi,
                                 size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  auto uniform = [&gen]() {
    return (static_cast<double>(gen()) + 0.5) / 4294967296.;
  };
  const double ulo = std::log(lo), uhi = std::log(hi);
  double top = 0.;
  for (int k = 0; k <= 2000; ++k) {
    const double e = std::exp(ulo + (uhi - ulo) * k / 2000.);
    top = std::max(top, density(e) * e);
  }
  top *= 1.1;
  std::vector<double> energies;
  energies.reserve(n);
  while (energies.size() < n) {
    const double e = std::exp(ulo + (uhi - ulo) * uniform());
    if (uniform() * top <= density(e) * e) energies.push_back(e);
  }
  return energies;
}

std::vector<MorvexEvent> Events(const std::vector<double>& energies) {
  std::vector<MorvexEvent> events(energies.size());
  for (size_t i = 0; i < energies.size(); ++i) events[i]._Energy = energies[i];
  return events;
}

// Integral of the model times the array's built-in mean efficiency over
// [lo, hi], by Simpson's rule in ln E on a fine grid.
double FoldedIntegral(EnergySpectrum& s, double* p, double lo, double hi) {
  Efficiency eff(static_cast<ENUMARRAY>(s._Array));
  const int n = 20000;
  const double h = (std::log(hi) - std::log(lo)) / n;
  double sum = 0.;
  for (int k = 0; k <= n; ++k) {
    const double e = std::exp(std::log(lo) + k * h);
    const double w = (k == 0 || k == n) ? 1. : (k % 2 ? 4. : 2.);
    sum += w * e * s.FcnSpectrum(e, p) * eff.MeanValue(e, nullptr);
  }
  return sum * h / 3.;
}

// A regular-array sample of the window [kStart, end] drawn from the model
// `truth` times the built-in efficiency, as many events as it predicts.
std::vector<MorvexEvent> RegularSample(EnergySpectrum& s, double* truth,
                                       uint32_t end, unsigned seed) {
  const double lo = s._EMin[kRegular], hi = s._EMax[kRegular];
  Efficiency eff(kRegular);
  const size_t n = static_cast<size_t>(
      std::lround(ClosedFormExposure(kRegular, kStart, end) *
                  FoldedIntegral(s, truth, lo, hi)));
  return Events(DrawEnergies(
      [&](double e) {
        return s.FcnSpectrum(e, truth) * eff.MeanValue(e, nullptr);
      },
      lo, hi, n, seed));
}

std::vector<double> Contents(const TH1F* h, int nbins) {
  std::vector<double> v;
  for (int i = 1; i <= nbins; ++i) v.push_back(h->GetBinContent(i));
  return v;
}

int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

struct Captured {
  std::string out, err;
};

template <typename F>
Captured Capture(F f) {
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  f();
  Captured c;
  c.err = testsupport::CapturedStderr();
  c.out = testsupport::CapturedStdout();
  return c;
}

// ---------------------------------------------------------------------------
// Binning, model, resolution
// ---------------------------------------------------------------------------

TEST(EnergySpectrumBinning, TwentyLogBinsPerArray) {
  struct Case {
    ENUMARRAY array;
    double logMin, eMin, eMax;
  };
  const Case cases[] = {
      {kInfill, -0.5, 0.31622776601683794, std::pow(10., 1.5)},
      {kRegular, 0.5, 3.1622776601683795, std::pow(10., 2.5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array);
    EnergySpectrum s(c.array);
    EXPECT_EQ(s._NBins, 20);
    EXPECT_EQ(s._EMin[c.array], c.eMin);
    EXPECT_EQ(s._EMax[c.array], c.eMax);
    EXPECT_DOUBLE_EQ(s._BinEdges[0], c.eMin);
    EXPECT_DOUBLE_EQ(s._BinEdges[20], c.eMax);
    EXPECT_DOUBLE_EQ(s._BinEdges[10], 10. * c.eMin);  // ten bins per decade
    for (int i = 1; i <= 20; ++i) {
      EXPECT_LT(s._BinEdges[i - 1], s._BinEdges[i]);
      EXPECT_NEAR(s._BinEdges[i] / s._BinEdges[i - 1], std::pow(10., 0.1),
                  1e-14);
      // Logarithmic centre.
      EXPECT_NEAR(
          s._BinCenters[i] / std::sqrt(s._BinEdges[i - 1] * s._BinEdges[i]), 1.,
          1e-14);
    }
    EXPECT_DOUBLE_EQ(s._BinCenters[1], std::pow(10., c.logMin + 0.05));
    EXPECT_EQ(s._NEvents, 0);
    EXPECT_EQ(s._Efficiency, nullptr);
    EXPECT_EQ(s._RawSpectrum, nullptr);
  }
}

TEST(EnergySpectrumModel, InfillBranchesAndFixedShape) {
  EnergySpectrum s(kInfill);
  double p[2] = {0.7, 3.2};
  EXPECT_DOUBLE_EQ(s.FcnSpectrum(4.82, p), 0.7);
  EXPECT_DOUBLE_EQ(s.FcnSpectrum(1.0, p), 0.7 * std::pow(1. / 4.82, -3.2));
  const double e = 20.;
  EXPECT_DOUBLE_EQ(s.FcnSpectrum(e, p),
                   0.7 * std::pow(e / 4.82, -2.6) *
                       (1. + std::pow(4.82 / 42.09, 3.14)) /
                       (1. + std::pow(e / 42.09, 3.14)));
}

TEST(EnergySpectrumModel, RegularParametersAndBreak) {
  EnergySpectrum s(kRegular);
  double p[6] = {0.4, 2.7, 3.0, 40., 5., 3.3};
  // E = Ea takes the lower branch, exactly J0; both branches meet there.
  EXPECT_EQ(s.FcnSpectrum(5., p), 0.4);
  EXPECT_NEAR(s.FcnSpectrum(5. * (1 + 1e-12), p), 0.4, 1e-9);
  EXPECT_DOUBLE_EQ(s.FcnSpectrum(4., p), 0.4 * std::pow(0.8, -3.3));
  EXPECT_DOUBLE_EQ(s.FcnSpectrum(80., p), 0.4 * std::pow(16., -2.7) *
                                              (1. + std::pow(0.125, 3.)) /
                                              (1. + std::pow(2., 3.)));
  // The suppression halves the power law near Es for a steep cutoff.
  p[2] = 50.;
  EXPECT_NEAR(s.FcnSpectrum(40., p) / (0.4 * std::pow(8., -2.7)), 0.5, 1e-9);
}

TEST(EnergySpectrumModel, SDResolutionReferenceValues) {
  struct Case {
    ENUMARRAY array;
    double energy, resolution;
  };
  // Values to the four digits given for the resolution model.
  const Case cases[] = {{kInfill, 1., 0.1633},   {kInfill, 0.316, 0.1957},
                        {kInfill, 10., 0.1233},  {kRegular, 3.16, 0.1813},
                        {kRegular, 10., 0.1411}, {kRegular, 100., 0.1228}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.array << " " << c.energy);
    EnergySpectrum s(c.array);
    EXPECT_NEAR(s.SDResolution(c.energy), c.resolution, 6e-5);
  }
  // Lowest infill bin: the lower folding bound Ec - 3 sc stays above kEMin.
  EnergySpectrum infill(kInfill);
  const double ec = infill._BinCenters[1];
  EXPECT_NEAR(ec, std::pow(10., -0.45), 1e-15);
  EXPECT_NEAR(ec - 3. * infill.SDResolution(ec) * ec, 0.15, 0.01);
}

TEST(EnergySpectrumDeathTest, UnknownArrayIsFatal) {
  EXPECT_EXIT(EnergySpectrum(static_cast<ENUMARRAY>(2)),
              ::testing::ExitedWithCode(1),
              "EnergySpectrum::EnergySpectrum ---> unknown array type: 2");
  EnergySpectrum s(kRegular);
  s._Array = 7;
  double p[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EXIT(s.FcnSpectrum(1., p), ::testing::ExitedWithCode(1),
              "EnergySpectrum::FcnSpectrum ---> unknown array type: 7");
  EXPECT_EXIT(s.SDResolution(1.), ::testing::ExitedWithCode(1),
              "EnergySpectrum::SDResolution ---> unknown array type: 7");
}

// ---------------------------------------------------------------------------
// Preconditions
// ---------------------------------------------------------------------------

TEST(EnergySpectrumDeathTest, StepsOutOfOrderNameTheMissingStep) {
  std::vector<MorvexEvent> none;
  EnergySpectrum s(kRegular);
  EXPECT_EXIT(s.BuildRawSpectrum(none, kStart, kEnd, true),
              ::testing::ExitedWithCode(1),
              "BuildRawSpectrum ---> no efficiency model: a non-quiet "
              "BuildRawSpectrum must come first");
  EXPECT_EXIT(s.Unfold(true), ::testing::ExitedWithCode(1),
              "Unfold ---> no efficiency model");
  EXPECT_EXIT(s.Save(), ::testing::ExitedWithCode(1),
              "Save ---> no raw spectrum to save: call BuildRawSpectrum first");
  EXPECT_EXIT(s.GenerateSample(), ::testing::ExitedWithCode(1),
              "GenerateSample ---> no efficiency model");
  EXPECT_EXIT(s.Add(1), ::testing::ExitedWithCode(1),
              "Add ---> no raw spectrum to add: call BuildRawSpectrum first");
  EXPECT_EXIT(s.FinalEstimate(), ::testing::ExitedWithCode(1),
              "FinalEstimate ---> error: energy spectrum has't been saved "
              "previously...");
  EXPECT_EXIT(s.Dump(1), ::testing::ExitedWithCode(1),
              "Dump ---> no efficiency model");
}

TEST(EnergySpectrumDeathTest, LaterStepsNameTheMissingStep) {
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events = RegularSample(s, truth, end, 3u);
  Capture([&] { s.BuildRawSpectrum(events, kStart, end, false); });
  EXPECT_EXIT(s.Save(), ::testing::ExitedWithCode(1),
              "Save ---> no unfolded spectrum to save: call Unfold first");
  EXPECT_EXIT(s.Dump(1), ::testing::ExitedWithCode(1),
              "Dump ---> no unfolded spectrum: call Unfold first");
  EXPECT_EXIT(s.GenerateSample(), ::testing::ExitedWithCode(1),
              "GenerateSample ---> no saved raw-fit model to draw from: call "
              "Save first");
  Capture([&] { s.Unfold(true); });
  ASSERT_NE(s._Spectrum, nullptr);
  EXPECT_EXIT(s.Dump(1), ::testing::ExitedWithCode(1),
              "Dump ---> no saved models to write: call Save first");
  s.Save();
  EXPECT_EXIT(s.FinalEstimate(), ::testing::ExitedWithCode(1),
              "FinalEstimate ---> no pseudo-experiment has been added: call "
              "Add first");
  // After a Reset the working histograms are gone: Add names the build.
  s.Reset();
  EXPECT_EXIT(s.Add(1), ::testing::ExitedWithCode(1),
              "Add ---> no raw spectrum to add: call BuildRawSpectrum first");
  EXPECT_EXIT(s.Unfold(true), ::testing::ExitedWithCode(1),
              "Unfold ---> no raw spectrum: call BuildRawSpectrum first");
}

// A window without exposure (here hexagon data without an active cell)
// leaves a raw flux without value: every later step names the exposure,
// not a missing call.
TEST(EnergySpectrumDeathTest, AWindowWithoutExposureIsNamedAsTheCause) {
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events = RegularSample(s, truth, end, 3u);
  TempDir other;
  mkdir((other / "regular/").c_str(), 0755);
  std::ostringstream none;
  for (uint32_t t = 0; t <= 150u * kDay; t += 3600u)
    none << kG0 + t << " 0 0 0\n";
  WriteBz2File(other / "regular/HexagonsMn_test.out.bz2", none.str());
  const testsupport::DirectorySettings restore;
  gHexagonDir = other / "regular/";
  std::unique_ptr<HexagonData> empty;
  Capture([&] { empty = std::make_unique<HexagonData>(); });
  EnergySpectrum::SharedHexagons = empty.get();
  const Captured build =
      Capture([&] { s.BuildRawSpectrum(events, kStart, end, false); });
  EnergySpectrum::SharedHexagons = nullptr;
  ASSERT_EQ(s._Exposure, 0.);
  EXPECT_NE(build.err.find("BuildRawSpectrum ---> raw fit not run: the "
                           "exposure of the window is 0 km^2.yr.sr\n"),
            std::string::npos)
      << build.err;
  EXPECT_EQ(s._RawFit._Status, kFitNoData);
  const Captured unfold = Capture([&] { s.Unfold(true); });
  EXPECT_EQ(unfold.err,
            " -- WARNING - EnergySpectrum::Unfold ---> unfolding not run: the "
            "exposure of the window is 0 km^2.yr.sr\n");
  EXPECT_EXIT(s.Save(), ::testing::ExitedWithCode(1),
              "Save ---> no unfolded spectrum to save: the exposure of the "
              "window is 0 km\\^2.yr.sr, so there is no flux to unfold");
  EXPECT_EXIT(s.Dump(1), ::testing::ExitedWithCode(1),
              "Dump ---> no unfolded spectrum: the exposure of the window is "
              "0 km\\^2.yr.sr");
}

// ---------------------------------------------------------------------------
// Raw spectrum on a hand-filled list
// ---------------------------------------------------------------------------

TEST(EnergySpectrumRaw, FluxErrorsAndEventCount) {
  EnergySpectrum s(kRegular);
  // Bin 1 gets three events, bin 4 one, the others none; E = _EMax is counted
  // in _NEvents but falls in the histogram's overflow bin; below _EMin neither.
  const double eMax = s._EMax[kRegular];
  std::vector<MorvexEvent> events =
      Events({3.3, 3.5, 3.9, 7.0, eMax, 3.0, 500.});
  const Captured first = Capture(
      [&] { s.BuildRawSpectrum(events, kShortStart, kShortEnd, false); });

  const double x = ClosedFormExposure(kRegular, kShortStart, kShortEnd);
  EXPECT_NEAR(s._Exposure, x, 1e-12 * x);
  EXPECT_EQ(s._NEvents, 5);
  EXPECT_EQ(s._LogEHist->GetBinContent(21), 2.);  // E = _EMax and 500 EeV
  EXPECT_EQ(s._LogEHist->GetBinContent(0), 1.);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const double n = i == 1 ? 3. : i == 4 ? 1. : 0.;
    const double dE = s._BinEdges[i] - s._BinEdges[i - 1];
    EXPECT_EQ(s._LogEHist->GetBinContent(i), n);
    EXPECT_FLOAT_EQ(float(s._RawSpectrum->GetBinContent(i)),
                    float(n / (x * dE)));
    EXPECT_FLOAT_EQ(float(s._RawErrSpectrum->GetBinContent(i)),
                    float(std::sqrt(n) / (dE * x)));
  }
  char line[200];
  std::snprintf(line, sizeof line,
                " -- info - EnergySpectrum::BuildRawSpectrum ---> exposure: "
                "%.1f km^2.yr.sr\n",
                x);
  EXPECT_NE(first.out.find(line), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("---> number of events in the full efficiency "
                           "range: 5\n"),
            std::string::npos);
  std::snprintf(
      line, sizeof line,
      "---> E[eV]=%.2e J[eV^-1.km^-2.yr^-1.sr^-1]= (%.2e +/- %.2e)\n",
      1e18 * s._BinCenters[1],
      1e-18 * 3. / (x * (s._BinEdges[1] - s._BinEdges[0])),
      1e-18 * std::sqrt(3.) / (x * (s._BinEdges[1] - s._BinEdges[0])));
  EXPECT_NE(first.out.find(line), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("---> raw energy spectrum built!\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("---> efficiency estimated!\n"), std::string::npos);
  ASSERT_NE(s._Efficiency, nullptr);

  // Two filled bins for six parameters: neither fit is run, both say so,
  // the parameters stay and the unfolding creates no histogram.
  // (The first build of the process also shows the hexagon loading.)
  EXPECT_NE(first.err.find(" -- WARNING - EnergySpectrum::BuildRawSpectrum "
                           "---> raw fit not run: 2 bins hold events, 6 "
                           "parameters\n"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(s._RawFit._Status, kFitNoData);
  EXPECT_EQ(s._RawFit._NPoints, 2);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(s._RawParam[k], 0.) << k;
  const Captured unfold = Capture([&] { s.Unfold(false); });
  EXPECT_EQ(unfold.err,
            " -- WARNING - EnergySpectrum::Unfold ---> unfolding not run: the "
            "raw fit had too little data\n");
  EXPECT_EQ(s._UnfoldFit._Status, kFitNoData);
  EXPECT_EQ(s._Spectrum, nullptr);

  // A second non-quiet build counts the same events again; a quiet build
  // counts nothing, prints nothing on standard output and keeps the
  // efficiency model.
  s.Reset();
  Capture([&] { s.BuildRawSpectrum(events, kShortStart, kShortEnd, false); });
  EXPECT_EQ(s._NEvents, 10);
  const Efficiency* eff = s._Efficiency;
  s.Reset();
  const Captured quiet = Capture(
      [&] { s.BuildRawSpectrum(events, kShortStart, kShortEnd, true); });
  EXPECT_EQ(s._NEvents, 10);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(s._Efficiency, eff);
}

TEST(EnergySpectrumRaw, ExposureOfAWindowIsKeptBitForBit) {
  std::unique_ptr<HexagonData> hexp;
  Capture([&] { hexp = std::make_unique<HexagonData>(); });
  const HexagonData& hex = *hexp;
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events = Events({4., 5., 6.});
  Capture([&] { s.BuildRawSpectrum(events, kShortStart, kShortEnd, false); });
  const double first = s._Exposure;
  EXPECT_EQ(first, hex.Exposure(kRegular, kShortStart, kShortEnd));
  s.Reset();
  Capture([&] { s.BuildRawSpectrum(events, kShortStart, kShortEnd, true); });
  EXPECT_EQ(s._Exposure, first);
  // Another window has its own exposure.
  s.Reset();
  Capture(
      [&] { s.BuildRawSpectrum(events, kShortStart, kShortEnd + 60, true); });
  EXPECT_EQ(s._Exposure, hex.Exposure(kRegular, kShortStart, kShortEnd + 60));
  EXPECT_GT(s._Exposure, first);
}

// The exposure follows the zenith cut (acceptance pi sin^2 of the cut), and
// the caller's hexagon data or the directory settings in force: an
// exposure computed from other data is never reused.
TEST(EnergySpectrumRaw, ExposureFollowsZenithCutAndHexagonSource) {
  std::vector<MorvexEvent> events = Events({4., 5., 6.});
  auto exposure = [&](ENUMARRAY a) {
    EnergySpectrum s(a);
    Capture([&] { s.BuildRawSpectrum(events, kShortStart, kShortEnd, false); });
    return s._Exposure;
  };
  const double full[2] = {exposure(kInfill), exposure(kRegular)};
  struct Case {
    ENUMARRAY array;
    double cut, factor;
  };
  const double s40 = std::sin(40. * 0.017453292519943295);
  const double s60 = std::sin(60. * 0.017453292519943295);
  const double s55 = std::sin(55. * 0.017453292519943295);
  const Case cases[] = {{kRegular, 40., s40 * s40 / (s60 * s60)},
                        {kInfill, 40., s40 * s40 / (s55 * s55)},
                        {kRegular, 60., 1.},
                        {kInfill, 70., 1.},
                        {kRegular, -5., 1.},
                        {kRegular, 0., 1.}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.array << " " << c.cut);
    EnergySpectrum::ZenithCut = c.cut;
    const double x = exposure(c.array);
    EnergySpectrum::ZenithCut = 0.;
    if (c.factor == 1.)
      EXPECT_EQ(x, full[c.array]);
    else
      EXPECT_NEAR(x, full[c.array] * c.factor, 1e-13 * x);
  }
  EXPECT_EQ(exposure(kRegular), full[kRegular]);

  // A caller's hexagon data with twice the regular area.
  TempDir other;
  mkdir((other / "regular/").c_str(), 0755);
  std::ostringstream regular;
  for (uint32_t t = 0; t <= 150u * kDay; t += 3600u)
    regular << kG0 + t << ' ' << 2. * kRegularCells << " 0 0\n";
  WriteBz2File(other / "regular/HexagonsMn_test.out.bz2", regular.str());
  const testsupport::DirectorySettings restore;
  const std::string savedDir = gHexagonDir;
  gHexagonDir = other / "regular/";
  std::unique_ptr<HexagonData> shared;
  Capture([&] { shared = std::make_unique<HexagonData>(); });
  gHexagonDir = savedDir;
  EnergySpectrum::SharedHexagons = shared.get();
  const double doubled = exposure(kRegular);
  EnergySpectrum::SharedHexagons = nullptr;
  EXPECT_NEAR(doubled, 2. * full[kRegular], 1e-12 * doubled);
  EXPECT_EQ(exposure(kRegular), full[kRegular]);
  // The directory settings changed: the spectrum loads the data again.
  gHexagonDir = other / "regular/";
  const double reloaded = exposure(kRegular);
  gHexagonDir = savedDir;
  EXPECT_EQ(reloaded, doubled);
  EXPECT_EQ(exposure(kRegular), full[kRegular]);
}

// A Minuit failure in either fit keeps what an earlier fit left: the raw
// build is otherwise complete, the unfolding creates no histogram and does
// not close its progress display. An efficiency model that is not a number
// makes every objective value NaN, so both minimisations end abnormally.
TEST(EnergySpectrumFits, FailedFitsKeepEarlierResults) {
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events = RegularSample(s, truth, end, 5u);
  Capture([&] {
    s.BuildRawSpectrum(events, kStart, end, false);
    s.Unfold(true);
  });
  ASSERT_NE(s._Spectrum, nullptr);
  double rawParam[6], param[6];
  std::copy(s._RawParam, s._RawParam + 6, rawParam);
  std::copy(s._Param, s._Param + 6, param);
  const TH1F* spectrum = s._Spectrum;
  const TH1F* errSpectrum = s._ErrSpectrum;
  const std::vector<double> unfolded = Contents(s._Spectrum, 20);

  s._Efficiency->_MeanPar[0] = std::numeric_limits<double>::quiet_NaN();
  const std::string warning = "minimize  failed during Minuit, errflag=4\n";
  const Captured unfold = Capture([&] { s.Unfold(false); });
  EXPECT_EQ(unfold.out, "");
  EXPECT_EQ(unfold.err,
            " -- be patient... - unfolding procedure      -- "
            "WARNING - EnergySpectrum::Unfold ---> " +
                warning);
  EXPECT_EQ(s._Spectrum, spectrum);
  EXPECT_EQ(s._ErrSpectrum, errSpectrum);
  EXPECT_EQ(Contents(s._Spectrum, 20), unfolded);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(s._Param[k], param[k]) << k;

  // Quiet or not, a failed raw fit is reported.
  s.Reset();
  const Captured build =
      Capture([&] { s.BuildRawSpectrum(events, kStart, end, true); });
  EXPECT_EQ(build.out, "");
  EXPECT_EQ(build.err,
            " -- WARNING - EnergySpectrum::BuildRawSpectrum ---> " + warning);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(s._RawParam[k], rawParam[k]) << k;
  ASSERT_NE(s._RawSpectrum, nullptr);
  EXPECT_GT(s._RawSpectrum->GetBinContent(1), 0.);
}

// Regression: the six-parameter model is the same under (g2, dg) ->
// (g2 + dg, -dg), and a fit could end in the mirrored form (dg < 0). On
// this sample (a weak suppression) the raw fit from the fixed start ends
// with dg < 0; it is reported in the form with dg > 0, with errors that
// match its covariance.
TEST(EnergySpectrumFits, SixParameterFitsEndInTheCanonicalForm) {
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 1.0, 40., 5., 3.3};
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events = RegularSample(s, truth, end, 4u);
  Capture([&] {
    s.BuildRawSpectrum(events, kStart, end, false);
    s.Unfold(true);
  });
  struct Fit {
    const char* name;
    const double* value;
    const double* error;
    const FitOutcome* outcome;
  };
  const Fit fits[] = {{"raw", s._RawParam, s._ErrRawParam, &s._RawFit},
                      {"unfolding", s._Param, s._ErrParam, &s._UnfoldFit}};
  for (const Fit& f : fits) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(f.outcome->_Status, kFitOk);
    EXPECT_GT(f.value[2], 0.);
    ASSERT_EQ(f.outcome->_NFree, 6);
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(f.error[k], std::sqrt(f.outcome->Cov(k, k)),
                  1e-9 * f.error[k])
          << k;
  }
  // The objective at the reported point is the fit's minimum, and the same
  // at its mirror image.
  int npar = 6;
  double p[6], atFit, atMirror;
  std::copy(s._RawParam, s._RawParam + 6, p);
  s.FcnRawSpectrumFit(npar, nullptr, atFit, p, 4);
  EXPECT_NEAR(atFit, s._RawFit._FMin, 1e-9 * atFit);
  p[1] += p[2];
  p[2] = -p[2];
  s.FcnRawSpectrumFit(npar, nullptr, atMirror, p, 4);
  EXPECT_NEAR(atMirror, atFit, 1e-9 * atFit);
}

// Sets the form of the fits' node model for one scope.
class LogPowerFits {
 public:
  explicit LogPowerFits(bool on) : fPrevious(morvex::flux::gLogPowerFits) {
    morvex::flux::gLogPowerFits = on;
  }
  ~LogPowerFits() { morvex::flux::gLogPowerFits = fPrevious; }

 private:
  bool fPrevious;
};

// The objective of a reference fit run by the test itself: the documented
// sums of the integrands, through LogIntegrate.
EnergySpectrum* gReference = nullptr;

void ReferenceRawFcn(int& /*npar*/, double* /*grad*/, double& result, double* p,
                     int /*flag*/) {
  EnergySpectrum& s = *gReference;
  Parameters record;
  record._Array = static_cast<ENUMARRAY>(s._Array);
  record._Par[0] = s._Exposure;
  for (int k = 0; k < 6; ++k) record._Par[k + 1] = p[k];
  result = 0.;
  for (int i = 1; i <= s._NBins; ++i) {
    const double dE = s._BinEdges[i] - s._BinEdges[i - 1];
    const double m = s._Efficiency->MeanValue(s._BinCenters[i], nullptr) *
                     s.FcnSpectrum(s._BinCenters[i], p);
    const double nexp = LogIntegrate(intgrd_nexp, s._BinEdges[i - 1],
                                     s._BinEdges[i], record, 20);
    if (!(nexp >= 0.) || !std::isfinite(m)) {
      result = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double sigma = std::sqrt(nexp) / (dE * s._Exposure);
    if (sigma > 0.)
      result += std::pow((s._RawSpectrum->GetBinContent(i) - m) / sigma, 2);
  }
}

void ReferenceUnfoldFcn(int& /*npar*/, double* /*grad*/, double& result,
                        double* p, int /*flag*/) {
  EnergySpectrum& s = *gReference;
  Parameters record;
  record._Array = static_cast<ENUMARRAY>(s._Array);
  for (int k = 0; k < 6; ++k) record._Par[k + 1] = p[k];
  result = 0.;
  for (int i = 1; i <= s._NBins; ++i) {
    const double ec = s._BinCenters[i];
    const double dE = s._BinEdges[i] - s._BinEdges[i - 1];
    const double m =
        s._Efficiency->MeanValue(ec, nullptr) * s.FcnSpectrum(ec, s._RawParam);
    record._Par[0] = ec;
    const double sc = s.SDResolution(ec) * ec;
    const double f =
        LogIntegrate(intgrd_unfoldfit, std::max(kEMin[s._Array], ec - 3. * sc),
                     ec + 3. * sc, record, 50);
    const double sigma = f > 0. ? std::sqrt(f / (dE * s._Exposure))
                                : s._RawErrSpectrum->GetBinContent(i);
    if (sigma > 0.) result += std::pow((m - f) / sigma, 2);
  }
}

// The fit as documented: silent Minuit, c0 ... c5 from the fixed starts
// with step 0.01, MINIMIZE (10000, 1).
void ReferenceFit(TMinuit::FCN fcn, double* value, double* error) {
  static const char* const kNames[6] = {"c0", "c1", "c2", "c3", "c4", "c5"};
  static const double kStarts[6] = {0.33, 3.29, 3.0, 42.0, 4.82, 3.31};
  TMinuit minuit(6);
  std::vector<testsupport::MinuitParameter> parameters;
  for (int k = 0; k < 6; ++k)
    parameters.push_back({kNames[k], kStarts[k], 0.01});
  testsupport::SetUpMinuit(minuit, fcn, parameters);
  ASSERT_EQ(testsupport::MinuitCommand(minuit, "MINIMIZE", {10000., 1.}), 0);
  for (int k = 0; k < 6; ++k) minuit.GetParameter(k, value[k], error[k]);
}

// The fits tabulate what does not depend on the trial parameters and keep
// the powers of the model between calls. With pow (the default) they must
// end where the fits of the documented objectives end, bit for bit. With
// the powers from the log-energies the objectives differ in their last
// digits (see ObjectivesEqualTheSumsOfTheIntegrands), which changes the
// minimiser's path, not where it ends: the values agree within a small
// fraction of their errors (MINIMIZE with tolerance 1 stops within about
// 0.06 errors of the minimum). The raw errors agree closely; the errors of
// the unfolding, from the nearly flat objective of a fit to a smooth
// target, are the minimiser's estimate after a few steps and follow its
// path (they differ by up to 40% here), so only their scale is checked.
TEST(EnergySpectrumFits, TabulatedObjectivesFitLikeTheIntegrands) {
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  for (const bool logPowers : {false, true}) {
    SCOPED_TRACE(logPowers ? "log powers" : "pow");
    const LogPowerFits form(logPowers);
    EnergySpectrum s(kRegular);
    std::vector<MorvexEvent> events = RegularSample(s, truth, end, 1u);
    Capture([&] { s.BuildRawSpectrum(events, kStart, end, false); });
    ASSERT_EQ(s._RawFit._Status, kFitOk);
    ASSERT_GT(s._RawParam[2], 0.);  // no mirrored solution on this sample
    gReference = &s;
    double value[6], error[6];
    ReferenceFit(ReferenceRawFcn, value, error);
    for (int k = 0; k < 6; ++k) {
      if (!logPowers) {
        EXPECT_EQ(s._RawParam[k], value[k]) << k;
        EXPECT_EQ(s._ErrRawParam[k], error[k]) << k;
      } else {
        EXPECT_NEAR(s._RawParam[k], value[k], 0.01 * error[k]) << k;
        EXPECT_NEAR(s._ErrRawParam[k], error[k], 1e-3 * error[k]) << k;
      }
    }
    Capture([&] { s.Unfold(true); });
    ASSERT_EQ(s._UnfoldFit._Status, kFitOk);
    ASSERT_GT(s._Param[2], 0.);
    ReferenceFit(ReferenceUnfoldFcn, value, error);
    gReference = nullptr;
    for (int k = 0; k < 6; ++k) {
      if (!logPowers) {
        EXPECT_EQ(s._Param[k], value[k]) << k;
        EXPECT_EQ(s._ErrParam[k], error[k]) << k;
      } else {
        EXPECT_NEAR(s._Param[k], value[k], 0.1 * error[k]) << k;
        EXPECT_GT(s._ErrParam[k], 0.5 * error[k]) << k;
        EXPECT_LT(s._ErrParam[k], 2. * error[k]) << k;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The whole chain on a regular sample from a known spectrum
// ---------------------------------------------------------------------------

// Draws the expected number of events of the window from the model with
// `truth` times the built-in regular efficiency, then runs build,
// unfolding, Save, two pseudo-experiments, FinalEstimate and Dump, keeping
// what each step left.
class RegularChain : public ::testing::Test {
 protected:
  static constexpr int kRunId = 42;

  struct Trial {
    size_t size = 0;
    double eLow = 0., eHigh = 0.;
    bool resetReleased = false;
    Captured build, unfold;
    double exposure = 0.;
    int nEvents = 0;
    std::vector<double> raw, unfoldedFlux;
    bool unfolded = false;
  };

  static void SetUpTestSuite() {
    s = new EnergySpectrum(kRegular);
    const double lo = s->_EMin[kRegular], hi = s->_EMax[kRegular];
    exposure = ClosedFormExposure(kRegular, kStart, kEnd);
    expected = static_cast<int>(
        std::lround(exposure * FoldedIntegral(*s, truth, lo, hi)));
    Efficiency eff(kRegular);
    events = Events(DrawEnergies(
        [&](double e) {
          return s->FcnSpectrum(e, truth) * eff.MeanValue(e, nullptr);
        },
        lo, hi, expected, 2024u));

    build = Capture([] { s->BuildRawSpectrum(events, kStart, kEnd, false); });
    for (int k = 0; k < 6; ++k) {
      rawParam[k] = s->_RawParam[k];
      errRawParam[k] = s->_ErrRawParam[k];
    }
    rawFlux = Contents(s->_RawSpectrum, 20);
    rawErr = Contents(s->_RawErrSpectrum, 20);
    nEvents = s->_NEvents;
    unfold = Capture([] { s->Unfold(false); });
    if (s->_Spectrum == nullptr) return;
    spectrum = Contents(s->_Spectrum, 20);
    errSpectrum = Contents(s->_ErrSpectrum, 20);
    for (int k = 0; k < 6; ++k) param[k] = s->_Param[k];
    s->Save();

    srand(12345u);
    for (Trial& pe : pseudo) {
      const std::vector<MorvexEvent> sample = s->GenerateSample();
      if (pe.size == 0 && &pe == &pseudo[0]) firstSample = sample;
      pe.size = sample.size();
      pe.eLow = 1e300;
      pe.eHigh = -1e300;
      for (const MorvexEvent& e : sample) {
        pe.eLow = std::min(pe.eLow, e._Energy);
        pe.eHigh = std::max(pe.eHigh, e._Energy);
      }
      s->Reset();
      pe.resetReleased =
          s->_LogEHist == nullptr && s->_RawSpectrum == nullptr &&
          s->_RawErrSpectrum == nullptr && s->_Spectrum == nullptr &&
          s->_ErrSpectrum == nullptr && s->_SavedSpectrum != nullptr;
      std::vector<MorvexEvent> copy = sample;
      pe.build =
          Capture([&] { s->BuildRawSpectrum(copy, kStart, kEnd, true); });
      pe.exposure = s->_Exposure;
      pe.nEvents = s->_NEvents;
      pe.raw = Contents(s->_RawSpectrum, 20);
      pe.unfold = Capture([] { s->Unfold(true); });
      pe.unfolded = s->_Spectrum != nullptr;
      if (pe.unfolded) pe.unfoldedFlux = Contents(s->_Spectrum, 20);
      s->Add(2);
    }
    s->FinalEstimate();
    dump = Capture([] { s->Dump(kRunId); });
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
    events.clear();
    firstSample.clear();
  }

  void SetUp() override {
    ASSERT_NE(s->_SavedSpectrum, nullptr)
        << build.out << build.err << unfold.err;
  }

  static EnergySpectrum* s;
  static double truth[6], rawParam[6], errRawParam[6], param[6];
  static double exposure;
  static int expected, nEvents;
  static std::vector<MorvexEvent> events, firstSample;
  static std::vector<double> rawFlux, rawErr, spectrum, errSpectrum;
  static Captured build, unfold, dump;
  static Trial pseudo[2];
};

EnergySpectrum* RegularChain::s = nullptr;
double RegularChain::truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
double RegularChain::rawParam[6], RegularChain::errRawParam[6],
    RegularChain::param[6];
double RegularChain::exposure = 0.;
int RegularChain::expected = 0, RegularChain::nEvents = 0;
std::vector<MorvexEvent> RegularChain::events, RegularChain::firstSample;
std::vector<double> RegularChain::rawFlux, RegularChain::rawErr,
    RegularChain::spectrum, RegularChain::errSpectrum;
Captured RegularChain::build, RegularChain::unfold, RegularChain::dump;
RegularChain::Trial RegularChain::pseudo[2];

TEST_F(RegularChain, RawFitRecoversTheInjectedSpectrum) {
  EXPECT_GT(expected, 9000);
  EXPECT_EQ(nEvents, expected);
  EXPECT_NEAR(s->_Exposure, exposure, 1e-12 * exposure);
  EXPECT_EQ(build.err.find("WARNING"), std::string::npos) << build.err;
  const char* names[6] = {"J0", "gamma2", "dgamma", "Es", "Ea", "gamma1"};
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_GT(errRawParam[k], 0.);
    // Three standard deviations; J0 also carries the ~1 % by which the mean
    // flux of a bin exceeds the flux at its centre for an E^-3.3 spectrum.
    const double bias = k == 0 ? 0.012 * truth[0] : 0.;
    EXPECT_NEAR(rawParam[k], truth[k], 3. * errRawParam[k] + bias);
    char line[64];
    std::snprintf(line, sizeof line, "---> %.2e %.2e\n", rawParam[k],
                  errRawParam[k]);
    EXPECT_NE(build.out.find(line), std::string::npos);
  }
}

// Regression: a trial point with a flux below 0 or a negative suppression
// energy used to have all its bins skipped, i.e. a chi-square of 0, so a
// fit started a factor of a few away from the data settled there.
TEST_F(RegularChain, RawObjectiveRejectsUnphysicalTrialPoints) {
  for (const bool logPowers : {false, true}) {
    const LogPowerFits form(logPowers);
    SCOPED_TRACE(logPowers ? "log powers" : "pow");
    int npar = 6;
    double result = -1.;
    double p[6];
    std::copy(rawParam, rawParam + 6, p);
    s->FcnRawSpectrumFit(npar, nullptr, result, p, 4);
    EXPECT_TRUE(std::isfinite(result));
    EXPECT_GT(result, 0.);
    for (int k : {0, 3}) {  // J0 < 0, Es < 0
      SCOPED_TRACE(k);
      std::copy(rawParam, rawParam + 6, p);
      p[k] = -p[k];
      s->FcnRawSpectrumFit(npar, nullptr, result, p, 4);
      EXPECT_TRUE(std::isnan(result)) << result;
    }
  }
}

// The objectives tabulate what does not depend on the trial parameters;
// their values must stay those of the documented sums of the integrands
// within 1e-12 relative. With pow (the default) they are equal bit for
// bit. With the powers from the log-energies (exp instead of pow,
// geometric steps along each integral's nodes, weighted sums) they differ
// by rounding only: measured below 1e-13, the largest at the unfolding
// minimum, where the terms (target - fold) / sigma nearly vanish and so
// carry the relative rounding of the fold magnified.
TEST_F(RegularChain, ObjectivesEqualTheSumsOfTheIntegrands) {
  auto rawReference = [&](double* p) {
    Parameters record;
    record._Array = kRegular;
    record._Par[0] = s->_Exposure;
    for (int k = 0; k < 6; ++k) record._Par[k + 1] = p[k];
    double chi2 = 0.;
    for (int i = 1; i <= 20; ++i) {
      const double dE = s->_BinEdges[i] - s->_BinEdges[i - 1];
      const double m = s->_Efficiency->MeanValue(s->_BinCenters[i], nullptr) *
                       s->FcnSpectrum(s->_BinCenters[i], p);
      const double nexp = LogIntegrate(intgrd_nexp, s->_BinEdges[i - 1],
                                       s->_BinEdges[i], record, 20);
      const double sigma = std::sqrt(nexp) / (dE * s->_Exposure);
      if (sigma > 0.)
        chi2 += std::pow((s->_RawSpectrum->GetBinContent(i) - m) / sigma, 2);
    }
    return chi2;
  };
  auto unfoldReference = [&](double* p) {
    Parameters record;
    record._Array = kRegular;
    for (int k = 0; k < 6; ++k) record._Par[k + 1] = p[k];
    double chi2 = 0.;
    for (int i = 1; i <= 20; ++i) {
      const double ec = s->_BinCenters[i];
      const double dE = s->_BinEdges[i] - s->_BinEdges[i - 1];
      const double m = s->_Efficiency->MeanValue(ec, nullptr) *
                       s->FcnSpectrum(ec, s->_RawParam);
      record._Par[0] = ec;
      const double sc = s->SDResolution(ec) * ec;
      const double f =
          LogIntegrate(intgrd_unfoldfit, std::max(0.1, ec - 3. * sc),
                       ec + 3. * sc, record, 50);
      const double sigma = f > 0. ? std::sqrt(f / (dE * s->_Exposure))
                                  : s->_RawErrSpectrum->GetBinContent(i);
      if (sigma > 0.) chi2 += std::pow((m - f) / sigma, 2);
    }
    return chi2;
  };
  double points[3][6];
  std::copy(rawParam, rawParam + 6, points[0]);
  std::copy(param, param + 6, points[1]);
  const double other[6] = {0.5, 3.1, 1.5, 25., 7., 2.9};
  std::copy(other, other + 6, points[2]);
  for (const bool logPowers : {false, true}) {
    const LogPowerFits form(logPowers);
    for (double* p : points) {
      SCOPED_TRACE(testing::Message()
                   << (logPowers ? "log powers " : "pow ") << p[0]);
      int npar = 6;
      double raw = 0., folded = 0.;
      s->FcnRawSpectrumFit(npar, nullptr, raw, p, 4);
      s->FcnUnfoldFit(npar, nullptr, folded, p, 4);
      const double rawRef = rawReference(p), foldedRef = unfoldReference(p);
      EXPECT_NEAR(raw, rawRef, 1e-12 * rawRef);
      EXPECT_NEAR(folded, foldedRef, 1e-12 * foldedRef);
      if (!logPowers) {
        EXPECT_EQ(raw, rawRef);
        EXPECT_EQ(folded, foldedRef);
      }
    }
  }
}

TEST_F(RegularChain, UnfoldingScalesTheRawFluxByTheModelRatio) {
  EXPECT_EQ(unfold.err, " -- be patient... - unfolding procedure 100%\n");
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const double ec = s->_BinCenters[i];
    const double r = s->FcnSpectrum(ec, param) / s->FcnSpectrum(ec, rawParam);
    EXPECT_FLOAT_EQ(float(spectrum[i - 1]), float(r * rawFlux[i - 1]));
    EXPECT_EQ(errSpectrum[i - 1], 0.);
    // Upward migration of a steep spectrum makes the true flux lower.
    if (ec < 30.) {
      EXPECT_LT(r, 1.);
      EXPECT_GT(r, 0.8);
    }
    char line[160];
    std::snprintf(
        line, sizeof line,
        "---> E[eV]=%.2e  ratio=%.2e  J[eV^-1.km^-2.yr^-1.sr^-1]=%.2e\n",
        1e18 * ec, r, 1e-18 * double(float(r * rawFlux[i - 1])));
    EXPECT_NE(unfold.out.find(line), std::string::npos) << line;
  }
  // The unfolding fit ends below its objective at the raw parameters, and
  // at the raw parameters (ratio 1) the folded model misses the target.
  int npar = 6;
  double atFit, atRaw;
  s->FcnUnfoldFit(npar, nullptr, atFit, param, 0);
  s->FcnUnfoldFit(npar, nullptr, atRaw, rawParam, 0);
  EXPECT_LT(atFit, atRaw);
}

TEST_F(RegularChain, PseudoExperimentsDrawFromTheSavedModel) {
  for (const Trial& pe : pseudo) {
    EXPECT_EQ(pe.size, size_t(nEvents));
    EXPECT_GE(pe.eLow, s->_EMin[kRegular]);
    EXPECT_LE(pe.eHigh, s->_EMax[kRegular]);
    EXPECT_TRUE(pe.resetReleased);
    // Quiet steps print nothing, count nothing and reuse the exposure.
    EXPECT_EQ(pe.build.out + pe.build.err, "");
    EXPECT_EQ(pe.unfold.out + pe.unfold.err, "");
    EXPECT_TRUE(pe.unfolded);
    EXPECT_EQ(pe.nEvents, nEvents);
    EXPECT_EQ(pe.exposure, s->_Exposure);
  }
  // The sample follows the saved model times the efficiency: the share of
  // the first decade against its expectation, within four binomial sigmas.
  const double lo = s->_EMin[kRegular], hi = s->_EMax[kRegular];
  const double p = FoldedIntegral(*s, s->_SavedRawParam, lo, 10. * lo) /
                   FoldedIntegral(*s, s->_SavedRawParam, lo, hi);
  int below = 0;
  for (const MorvexEvent& e : firstSample) below += e._Energy < 10. * lo;
  EXPECT_NEAR(below, p * nEvents, 4. * std::sqrt(nEvents * p * (1 - p)));
  // The same seed draws the same sequence: a shorter sample is the start of
  // the first one.
  const int saved = s->_NEvents;
  s->_NEvents = 1000;
  srand(12345u);
  const std::vector<MorvexEvent> again = s->GenerateSample();
  s->_NEvents = saved;
  ASSERT_EQ(again.size(), 1000u);
  for (size_t k = 0; k < again.size(); ++k)
    ASSERT_EQ(again[k]._Energy, firstSample[k]._Energy) << k;
}

TEST_F(RegularChain, SampleDrawsEnergyThenThresholdFromRand) {
  // Energy uniform in [EMin, EMax], then a threshold uniform between the
  // model at EMin and at EMax: the first acceptance of that sequence.
  const double lo = s->_EMin[kRegular], hi = s->_EMax[kRegular];
  const double jlo = s->FcnSpectrum(lo, s->_SavedRawParam);
  const double jhi = s->FcnSpectrum(hi, s->_SavedRawParam);
  srand(99u);
  double accepted = 0.;
  for (;;) {
    const double e = Random(lo, hi);
    const double u = Random(jlo, jhi);
    if (s->FcnSpectrum(e, s->_SavedRawParam) *
            s->_Efficiency->MeanValue(e, nullptr) >=
        u) {
      accepted = e;
      break;
    }
  }
  const int saved = s->_NEvents;
  s->_NEvents = 1;
  srand(99u);
  const std::vector<MorvexEvent> one = s->GenerateSample();
  s->_NEvents = 0;
  const std::vector<MorvexEvent> none = s->GenerateSample();
  s->_NEvents = saved;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]._Energy, accepted);
  EXPECT_TRUE(none.empty());
}

TEST_F(RegularChain, PoissonSampleSizeAroundTheDataCount) {
  // Off (the default): the data's count, and no random draw for it.
  srand(7u);
  const int first = rand();
  srand(7u);
  EXPECT_EQ(s->SampleSize(), nEvents);
  EXPECT_EQ(rand(), first);

  const int saved = s->_NEvents;
  EnergySpectrum::PoissonSampleSize = true;
  // Mean and variance of the drawn sizes for a small count and for a count
  // past the switch of method, within five standard errors (the variance's
  // standard error is about sqrt(2 / N) of it for a Poisson count).
  for (int mean : {0, 4, 300}) {
    SCOPED_TRACE(mean);
    s->_NEvents = mean;
    srand(11u);
    const int n = 4000;
    double sum = 0., sum2 = 0.;
    for (int k = 0; k < n; ++k) {
      const double x = s->SampleSize();
      ASSERT_GE(x, 0.);
      sum += x;
      sum2 += x * x;
    }
    const double m = sum / n, v = sum2 / n - m * m;
    EXPECT_NEAR(m, mean, 5. * std::sqrt(mean / double(n)) + 1e-12);
    EXPECT_NEAR(v, mean, 5. * std::sqrt(2. / n) * mean + 1e-12);
  }
  // The sample has the drawn size: the size is drawn first, from the same
  // generator.
  s->_NEvents = 50;
  srand(3u);
  const int size = s->SampleSize();
  srand(3u);
  const std::vector<MorvexEvent> sample = s->GenerateSample();
  s->_NEvents = saved;
  EXPECT_EQ(static_cast<int>(sample.size()), size);
  EXPECT_NE(size, 0);
}

// The plain accept-reject form of the sampler, trial by trial, for the
// spectrum's saved raw-fit model.
std::vector<double> PlainSample(EnergySpectrum& s, int n) {
  const int a = s._Array;
  const double jlo = s.FcnSpectrum(s._EMin[a], s._SavedRawParam);
  const double jhi = s.FcnSpectrum(s._EMax[a], s._SavedRawParam);
  std::vector<double> energies;
  while (static_cast<int>(energies.size()) < n) {
    const double e = Random(s._EMin[a], s._EMax[a]);
    const double u = Random(jlo, jhi);
    if (s.FcnSpectrum(e, s._SavedRawParam) *
            s._Efficiency->MeanValue(e, nullptr) >=
        u)
      energies.push_back(e);
  }
  return energies;
}

// The sampler rejects most trials against an envelope of the model; it
// must accept the same events from the same draws as the plain form, and
// leave the generator in the same state.
void ExpectSameSampleAsPlainForm(EnergySpectrum& s, int n, unsigned seed) {
  const int saved = s._NEvents;
  s._NEvents = n;
  srand(seed);
  const std::vector<double> plain = PlainSample(s, n);
  const int next = rand();
  srand(seed);
  const std::vector<MorvexEvent> sample = s.GenerateSample();
  s._NEvents = saved;
  EXPECT_EQ(rand(), next);
  ASSERT_EQ(sample.size(), plain.size());
  for (size_t k = 0; k < plain.size(); ++k)
    ASSERT_EQ(sample[k]._Energy, plain[k]) << k;
}

TEST_F(RegularChain, SampleEqualsThePlainAcceptReject) {
  ExpectSameSampleAsPlainForm(*s, 3000, 31u);
  // A model with the break at the lower end of the range, a steep rise
  // below it and a sharp suppression inside the range.
  double saved[10];
  std::copy(s->_SavedRawParam, s->_SavedRawParam + 10, saved);
  const double shapes[][6] = {{0.33, 2.7, 3.0, 40., 3.1622776601683795, -1.},
                              {0.33, 2.7, 30., 20., 100., 3.3},
                              {0.33, -1., -3., 40., 5., 3.3}};
  for (const auto& p : shapes) {
    SCOPED_TRACE(p[4]);
    std::copy(p, p + 6, s->_SavedRawParam);
    ExpectSameSampleAsPlainForm(*s, 300, 8u);
  }
  std::copy(saved, saved + 10, s->_SavedRawParam);
}

TEST_F(RegularChain, FinalEstimateRestoresDataAndSetsSpread) {
  EXPECT_EQ(Contents(s->_RawSpectrum, 20), rawFlux);
  EXPECT_EQ(Contents(s->_RawErrSpectrum, 20), rawErr);
  EXPECT_EQ(Contents(s->_Spectrum, 20), spectrum);
  ASSERT_TRUE(pseudo[0].unfolded && pseudo[1].unfolded);
  EXPECT_EQ(s->_NPseudo, 2);
  EXPECT_EQ(s->_NPseudoUnfolded, 2);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    // The raw moments keep the raw flux, the unfolded ones the unfolded
    // flux, each as float sums of x / n and x^2 / n.
    const double x1 = pseudo[0].raw[i - 1], x2 = pseudo[1].raw[i - 1];
    EXPECT_EQ(s->_FirstMoment->GetBinContent(i), float(float(x1 / 2) + x2 / 2));
    EXPECT_EQ(s->_SecondMoment->GetBinContent(i),
              float(float(x1 * x1 / 2) + x2 * x2 / 2));
    const double y1 = pseudo[0].unfoldedFlux[i - 1];
    const double y2 = pseudo[1].unfoldedFlux[i - 1];
    const float m1 = float(float(y1 / 2) + y2 / 2);
    const float m2 = float(float(y1 * y1 / 2) + y2 * y2 / 2);
    EXPECT_EQ(s->_FirstMomentUnfolded->GetBinContent(i), m1);
    EXPECT_EQ(s->_SecondMomentUnfolded->GetBinContent(i), m2);
    // Regression: the unfolded flux used to get the spread of the raw flux,
    // which leaves out the spread of the unfolding ratio. Two samples: the
    // standard deviation of the unfolded flux is half their difference.
    // Equal samples give 0, or NaN when float rounding makes the difference
    // of the moments slightly negative.
    const double err = s->_ErrSpectrum->GetBinContent(i);
    EXPECT_EQ(err, float(std::sqrt(double(m2) - double(m1) * double(m1))));
    if (y1 == y2)
      EXPECT_TRUE(err == 0. || std::isnan(err)) << err;
    else
      EXPECT_NEAR(err, std::fabs(y1 - y2) / 2, 1e-3 * (y1 + y2));
  }
  // The parameter arrays keep the last sample's fit; the saved copies the
  // data's, fit outcomes included.
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(s->_SavedRawParam[k], rawParam[k]);
    EXPECT_EQ(s->_SavedParam[k], param[k]);
  }
  EXPECT_EQ(s->_SavedRawFit._Status, kFitOk);
  EXPECT_EQ(s->_SavedUnfoldFit._Status, kFitOk);
  // The raw fit's data points are the bins holding events.
  EXPECT_EQ(s->_SavedRawFit._NPoints,
            std::count_if(rawFlux.begin(), rawFlux.end(),
                          [](double x) { return x > 0.; }));
  EXPECT_EQ(s->_SavedRawFit._NFree, 6);
}

TEST_F(RegularChain, DumpWritesThreeFilesAndTheChiSquares) {
  const std::string base = gOutputDir + "energy_spectrum_42";
  EXPECT_EQ(ReadFile(base + ".info"), "run id: 42 - array: regular\n");

  std::ostringstream dat;
  double chi2Raw = 0., chi2Unf = 0.;
  int nRaw = 0, nUnf = 0;
  for (int i = 1; i <= 20; ++i) {
    const double ec = s->_BinCenters[i];
    const double c3 = 1e-18 * s->_RawSpectrum->GetBinContent(i);
    const double c4 = 1e-18 * s->_RawErrSpectrum->GetBinContent(i);
    const double c5 = 1e-18 * s->_Spectrum->GetBinContent(i);
    const double c6 = 1e-18 * s->_ErrSpectrum->GetBinContent(i);
    dat << 1e18 * ec << "  " << s->_Efficiency->MeanValue(ec, nullptr) << "  "
        << c3 << "  " << c4 << "  " << c5 << "  " << c6 << '\n';
    if (c3 > 0) {
      ++nRaw;
      chi2Raw += std::pow(
          (c3 - 1e-18 * s->FcnSpectrum(ec, s->_SavedRawParam)) / c4, 2);
    }
    if (c5 > 0) {
      ++nUnf;
      chi2Unf +=
          std::pow((c5 - 1e-18 * s->FcnSpectrum(ec, s->_SavedParam)) / c6, 2);
    }
  }
  EXPECT_EQ(ReadFile(base + ".dat"), dat.str());

  const std::string paramText = ReadFile(base + ".param");
  EXPECT_EQ(CountLines(paramText), 201);
  std::ostringstream first;
  first << 1e18 * std::pow(10., 0.5) << "  "
        << 1e-18 * s->FcnSpectrum(std::pow(10., 0.5), s->_SavedRawParam) << "  "
        << 1e-18 * s->FcnSpectrum(std::pow(10., 0.5), s->_SavedParam) << '\n';
  EXPECT_EQ(paramText.substr(0, paramText.find('\n') + 1), first.str());
  EXPECT_EQ(
      paramText.substr(paramText.rfind('\n', paramText.size() - 2) + 1, 6),
      "3.1622");

  char lines[600];
  std::snprintf(
      lines, sizeof lines,
      " -- info - EnergySpectrum::Dump ---> writing output file %s.dat\n"
      "\traw spectrum chi2: %.2e for %d dof\n"
      "\tunfolded spectrum chi2: %.2e for %d dof\n"
      " -- info - EnergySpectrum::Dump ---> writing output file %s.param\n",
      base.c_str(), chi2Raw, nRaw - 6, chi2Unf, nUnf - 6, base.c_str());
  EXPECT_EQ(dump.out, lines);
  EXPECT_EQ(dump.err, "");
  EXPECT_GE(nRaw, 15);
  // The raw line's degrees of freedom are the raw fit's.
  EXPECT_EQ(nRaw - 6, s->_SavedRawFit._NDF);
}

// ---------------------------------------------------------------------------
// Pseudo-experiment records: run elsewhere, merged here
// ---------------------------------------------------------------------------

// Values a record must carry exactly, awkward ones included.
TEST(PseudoExperimentRecords, WriteAndReadRoundTripBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<PseudoExperiment> records(3);
  records[0] = {
      4, {0.1, 1. / 3., 2.5e-300, 4.9e-324, -0.}, {1e-18, 3.}, true, true};
  records[1] = {-1, {inf, -inf, 12345678.901234567}, {}, false, true};
  records[2] = {7, {}, {}, true, false};
  TempDir dir;
  const std::string path = dir / "records.txt";
  ASSERT_TRUE(WritePseudoExperiments(path, records));
  EXPECT_EQ(ReadFile(path).substr(0, 1), "#");

  // Reading appends; the bits of every value come back.
  std::vector<PseudoExperiment> back(1);
  ASSERT_TRUE(ReadPseudoExperiments(path, back));
  ASSERT_EQ(back.size(), 4u);
  for (size_t r = 0; r < records.size(); ++r) {
    SCOPED_TRACE(r);
    const PseudoExperiment& a = records[r];
    const PseudoExperiment& b = back[r + 1];
    EXPECT_EQ(b._Index, a._Index);
    EXPECT_EQ(b._RawFitOk, a._RawFitOk);
    EXPECT_EQ(b._UnfoldOk, a._UnfoldOk);
    ASSERT_EQ(b._RawFlux.size(), a._RawFlux.size());
    ASSERT_EQ(b._Flux.size(), a._Flux.size());
    for (size_t i = 0; i < a._RawFlux.size(); ++i)
      EXPECT_EQ(std::memcmp(&a._RawFlux[i], &b._RawFlux[i], sizeof(double)), 0)
          << a._RawFlux[i] << " " << b._RawFlux[i];
    for (size_t i = 0; i < a._Flux.size(); ++i)
      EXPECT_EQ(std::memcmp(&a._Flux[i], &b._Flux[i], sizeof(double)), 0);
  }
}

TEST(PseudoExperimentRecords, BadFilesAreRefusedWithoutChange) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"1 1 1 2 0.5\n", "line 1 "},                   // cut short
      {"# head\n1 1 1 1 0.5 0\n2 1 x\n", "line 3 "},  // not a number
      {"1 1 1 1 0.5 0 9\n", "line 1 "},               // trailing field
      {"1 2 1 0 0\n", "line 1 "},                     // flag other than 0 and 1
      {"1 1 1 -3 0\n", "line 1 "},                    // negative count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir / "bad.txt";
    WriteFile(path, c.text);
    std::vector<PseudoExperiment> records(2);
    bool ok = true;
    const Captured out =
        Capture([&] { ok = ReadPseudoExperiments(path, records); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_NE(out.err.find(c.line), std::string::npos) << out.err;
    EXPECT_NE(out.err.find(path), std::string::npos) << out.err;
  }
  std::vector<PseudoExperiment> records;
  bool ok = true;
  const Captured missing = Capture(
      [&] { ok = ReadPseudoExperiments(dir / "missing.txt", records); });
  EXPECT_FALSE(ok);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
  const Captured unwritable = Capture([&] {
    ok = WritePseudoExperiments(dir / "no/such/folder.txt", records);
  });
  EXPECT_FALSE(ok);
  EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos);
}

// The pseudo-experiments of one spectrum, recorded, written in two shards,
// read back and applied in index order to another spectrum of the same
// data, give the same moments and uncertainties bit for bit.
TEST(PseudoExperimentRecords, MergedShardsEqualTheSequentialRun) {
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  EnergySpectrum seq(kRegular);
  std::vector<MorvexEvent> events = RegularSample(seq, truth, end, 3u);
  auto analyseData = [&](EnergySpectrum& s) {
    Capture([&] {
      s.BuildRawSpectrum(events, kStart, end, false);
      s.Unfold(true);
    });
    ASSERT_NE(s._Spectrum, nullptr);
    s.Save();
  };
  analyseData(seq);
  const int n = 3;
  std::vector<PseudoExperiment> records;
  for (int i = 0; i < n; ++i) {
    srand(100u + unsigned(i));
    std::vector<MorvexEvent> sample = seq.GenerateSample();
    seq.Reset();
    seq.BuildRawSpectrum(sample, kStart, end, true);
    // The last one is not unfolded: it adds to the raw moments only.
    if (i < n - 1) seq.Unfold(true);
    records.push_back(seq.CurrentPseudoExperiment(i));
    seq.Add(n);
  }
  ASSERT_TRUE(records[0]._UnfoldOk && records[1]._UnfoldOk);
  ASSERT_FALSE(records[2]._UnfoldOk);
  EXPECT_TRUE(records[2]._Flux.empty());
  EXPECT_EQ(seq._NPseudo, 3);
  EXPECT_EQ(seq._NPseudoUnfolded, 2);
  seq.FinalEstimate();

  TempDir dir;
  ASSERT_TRUE(WritePseudoExperiments(dir / "shard2.txt", {records[2]}));
  ASSERT_TRUE(
      WritePseudoExperiments(dir / "shard1.txt", {records[0], records[1]}));
  EnergySpectrum merged(kRegular);
  analyseData(merged);
  std::vector<PseudoExperiment> back;
  ASSERT_TRUE(ReadPseudoExperiments(dir / "shard2.txt", back));
  ASSERT_TRUE(ReadPseudoExperiments(dir / "shard1.txt", back));
  std::sort(back.begin(), back.end(),
            [](const PseudoExperiment& a, const PseudoExperiment& b) {
              return a._Index < b._Index;
            });
  for (const PseudoExperiment& pe : back) merged.AddPseudoExperiment(pe, n);
  merged.FinalEstimate();
  EXPECT_EQ(Contents(merged._FirstMoment, 20), Contents(seq._FirstMoment, 20));
  EXPECT_EQ(Contents(merged._SecondMoment, 20),
            Contents(seq._SecondMoment, 20));
  EXPECT_EQ(Contents(merged._FirstMomentUnfolded, 20),
            Contents(seq._FirstMomentUnfolded, 20));
  EXPECT_EQ(Contents(merged._ErrSpectrum, 20), Contents(seq._ErrSpectrum, 20));
  EXPECT_EQ(Contents(merged._Spectrum, 20), Contents(seq._Spectrum, 20));
  // Two of three unfolded: the unfolded spread is that of those two.
  for (int i = 1; i <= 20; ++i) {
    const double y1 = records[0]._Flux[i - 1], y2 = records[1]._Flux[i - 1];
    if (y1 != y2) {
      EXPECT_NEAR(seq._ErrSpectrum->GetBinContent(i), std::fabs(y1 - y2) / 2,
                  1e-3 * (y1 + y2))
          << i;
    }
  }

  // Without any unfolded sample the unfolded flux falls back to the spread
  // of the raw flux, and says so.
  EnergySpectrum rawOnly(kRegular);
  analyseData(rawOnly);
  rawOnly.AddPseudoExperiment(records[2], 2);
  PseudoExperiment failedRaw = records[0];
  failedRaw._RawFitOk = false;
  rawOnly.AddPseudoExperiment(failedRaw, 2);
  EXPECT_EQ(rawOnly._NPseudo, 2);
  EXPECT_EQ(rawOnly._NPseudoUnfolded, 0);
  const Captured fallback = Capture([&] { rawOnly.FinalEstimate(); });
  EXPECT_NE(fallback.err.find("FinalEstimate ---> no pseudo-experiment was "
                              "unfolded: the unfolded flux gets the spread "
                              "of the raw flux"),
            std::string::npos)
      << fallback.err;
  for (int i = 1; i <= 20; ++i) {
    const double m1 = rawOnly._FirstMoment->GetBinContent(i);
    const double m2 = rawOnly._SecondMoment->GetBinContent(i);
    EXPECT_EQ(rawOnly._ErrSpectrum->GetBinContent(i),
              float(std::sqrt(m2 - m1 * m1)))
        << i;
  }

  // A record of another binning is refused.
  PseudoExperiment wrong = records[0];
  wrong._RawFlux.pop_back();
  EXPECT_EXIT(merged.AddPseudoExperiment(wrong, n),
              ::testing::ExitedWithCode(1),
              "AddPseudoExperiment ---> pseudo-experiment 0 holds 19 raw");
}

// ---------------------------------------------------------------------------
// Infill chain: efficiency extracted from the events, output before
// FinalEstimate
// ---------------------------------------------------------------------------

TEST(EnergySpectrumInfill, ChainWithExtractedEfficiencyAndDump) {
  EnergySpectrum s(kInfill);
  double truth[2] = {0.33, 3.3};
  const double lo = s._EMin[kInfill], hi = s._EMax[kInfill];
  const double x = ClosedFormExposure(kInfill, kStart, kEnd);
  // Events from 0.05 EeV on, so that the extraction sees the efficiency
  // fall; zenith angles isotropic (sin^2 uniform up to sin^2 55).
  const double inRange = FoldedIntegral(s, truth, lo, hi);
  const size_t n = static_cast<size_t>(
      std::lround(x * inRange * FoldedIntegral(s, truth, 0.05, hi) / inRange));
  Efficiency eff(kInfill);
  std::vector<MorvexEvent> events = Events(DrawEnergies(
      [&](double e) {
        return s.FcnSpectrum(e, truth) * eff.MeanValue(e, nullptr);
      },
      0.05, hi, n, 77u));
  std::mt19937 gen(5u);
  const double smax = std::pow(std::sin(55. * morvex::kPi / 180.), 2);
  for (MorvexEvent& e : events)
    e._Theta = std::asin(std::sqrt(smax * (static_cast<double>(gen()) + 0.5) /
                                   4294967296.)) *
               180. / morvex::kPi;

  const int filesBefore = testsupport::CountEntries(gOutputDir);
  const Captured build =
      Capture([&] { s.BuildRawSpectrum(events, kStart, kEnd, false); });
  EXPECT_NEAR(s._Exposure, x, 1e-12 * x);
  // The extraction runs with a negative run id: no efficiency files.
  EXPECT_EQ(testsupport::CountEntries(gOutputDir), filesBefore);
  EXPECT_NE(build.out.find("efficiency estimated!"), std::string::npos);
  EXPECT_EQ(build.err.find("BuildRawSpectrum ---> minimize"),
            std::string::npos);
  // Two parameters, near the injected ones (with the measured efficiency).
  for (int k = 0; k < 2; ++k)
    EXPECT_NEAR(s._RawParam[k], truth[k], 3. * s._ErrRawParam[k]) << k;

  const Captured unfold = Capture([&] { s.Unfold(false); });
  ASSERT_NE(s._Spectrum, nullptr) << unfold.err;
  s.Save();
  // The sampler on the extracted efficiency.
  ExpectSameSampleAsPlainForm(s, 500, 4u);

  // Dump before FinalEstimate: column 6 is 0, so every bin with unfolded
  // flux adds an infinite term.
  const Captured dump = Capture([&] { s.Dump(7); });
  const std::string base = gOutputDir + "energy_spectrum_7";
  EXPECT_EQ(ReadFile(base + ".info"), "run id: 7 - array: infill\n");
  EXPECT_EQ(CountLines(ReadFile(base + ".dat")), 20);
  const std::string param = ReadFile(base + ".param");
  EXPECT_EQ(CountLines(param), 200);
  EXPECT_EQ(param.substr(0, param.find("  ")), "3.16228e+17");
  int nRaw = 0;
  for (int i = 1; i <= 20; ++i) nRaw += s._RawSpectrum->GetBinContent(i) > 0;
  EXPECT_NE(dump.out.find("\traw spectrum chi2: "), std::string::npos);
  EXPECT_NE(dump.out.find(" for " + std::to_string(nRaw - 2) + " dof\n"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("\tunfolded spectrum chi2: inf for " +
                          std::to_string(nRaw - 2) + " dof\n"),
            std::string::npos)
      << dump.out;

  // An output folder that does not exist: each file is reported, the
  // chi-square lines still printed.
  const testsupport::DirectorySettings restore;
  const std::string savedDir = gOutputDir;
  gOutputDir = savedDir + "missing/";
  const Captured lost = Capture([&] { s.Dump(8); });
  gOutputDir = savedDir;
  EXPECT_NE(lost.out.find("\traw spectrum chi2: "), std::string::npos);
  EXPECT_NE(lost.err.find("energy_spectrum_8.info"), std::string::npos)
      << lost.err;
  EXPECT_NE(lost.err.find("energy_spectrum_8.param"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Two spectra in one process
// ---------------------------------------------------------------------------

TEST(EnergySpectrumTwoObjects, FitsAndMomentsStayWithTheirObject) {
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  EnergySpectrum a(kRegular);
  const double lo = a._EMin[kRegular], hi = a._EMax[kRegular];
  const double x = ClosedFormExposure(kRegular, kStart, end);
  Efficiency eff(kRegular);
  auto density = [&](double e) {
    return a.FcnSpectrum(e, truth) * eff.MeanValue(e, nullptr);
  };
  const size_t n =
      static_cast<size_t>(std::lround(x * FoldedIntegral(a, truth, lo, hi)));
  std::vector<MorvexEvent> sampleA =
      Events(DrawEnergies(density, lo, hi, n, 1u));
  std::vector<MorvexEvent> sampleB =
      Events(DrawEnergies(density, lo, hi, n / 2, 2u));

  Capture([&] { a.BuildRawSpectrum(sampleA, kStart, end, false); });
  double first[6];
  for (int k = 0; k < 6; ++k) first[k] = a._RawParam[k];

  // A newer spectrum with other data, then the older one fitted again: its
  // fit still reads its own data.
  EnergySpectrum b(kRegular);
  Capture([&] { b.BuildRawSpectrum(sampleB, kStart, end, false); });
  a.Reset();
  Capture([&] { a.BuildRawSpectrum(sampleA, kStart, end, true); });
  for (int k = 0; k < 6; ++k) EXPECT_EQ(a._RawParam[k], first[k]) << k;
  EXPECT_NE(b._RawParam[0], first[0]);

  // Each object accumulates its own moments.
  a.Add(1);
  b.Add(4);
  ASSERT_NE(a._FirstMoment, nullptr);
  ASSERT_NE(b._FirstMoment, nullptr);
  EXPECT_NE(a._FirstMoment, b._FirstMoment);
  for (int i = 1; i <= 20; ++i) {
    const double xa = a._RawSpectrum->GetBinContent(i);
    const double xb = b._RawSpectrum->GetBinContent(i);
    EXPECT_EQ(a._FirstMoment->GetBinContent(i), float(xa));
    EXPECT_EQ(a._SecondMoment->GetBinContent(i), float(xa * xa));
    EXPECT_EQ(b._FirstMoment->GetBinContent(i), float(xb / 4));
    EXPECT_EQ(b._SecondMoment->GetBinContent(i), float(xb * xb / 4));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The objectives of the fits
// ---------------------------------------------------------------------------

namespace {

// A regular spectrum whose break lies on the bin centre 10^0.75 EeV, over
// the full window (about 10000 events). On sample 27 the fits of the
// centre objective settle in the kink the centre puts into the
// chi-square: raw and unfolded Ea end on the centre with errors of a few
// 0.001 EeV, where the samples' spread is about 0.4.
const double kCentreBreak = std::pow(10., 0.75);
double gCentreTruth[6] = {0.33, 2.7, 3.0, 40., kCentreBreak, 3.3};
constexpr unsigned kCollapsingSample = 27u;

struct SpectrumFit {
  double raw[6], errRaw[6], unfolded[6], errUnfolded[6];
  FitOutcome rawFit, unfoldFit;
};

SpectrumFit FitSample(unsigned seed, bool unfold) {
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events = RegularSample(s, gCentreTruth, kEnd, seed);
  Capture([&] {
    s.BuildRawSpectrum(events, kStart, kEnd, false);
    if (unfold) s.Unfold(true);
  });
  SpectrumFit f;
  std::copy(s._RawParam, s._RawParam + 6, f.raw);
  std::copy(s._ErrRawParam, s._ErrRawParam + 6, f.errRaw);
  std::copy(s._Param, s._Param + 6, f.unfolded);
  std::copy(s._ErrParam, s._ErrParam + 6, f.errUnfolded);
  f.rawFit = s._RawFit;
  f.unfoldFit = s._UnfoldFit;
  return f;
}

}  // namespace

// The regression the bin averages exist for. The spread of Ea over
// independent samples of the same spectrum is the error the fit should
// report; 16 samples know it to about 20 %, well inside the factor 2
// asked of the fit.
TEST(EnergySpectrumObjectives, BinAveragesGiveTheBreakAnHonestError) {
  {
    const SpectrumFit centre = FitSample(kCollapsingSample, true);
    ASSERT_EQ(centre.rawFit._Status, kFitOk);
    EXPECT_NEAR(centre.raw[4], kCentreBreak, 1e-3);
    EXPECT_LT(centre.errRaw[4], 0.01);
    EXPECT_LT(centre.errUnfolded[4], 0.01);
  }
  for (const ENUMSPECTRUMOBJECTIVE o : {kBinAverageChi2, kBinnedPoisson}) {
    SCOPED_TRACE(o);
    const morvex::ScopedSetting objective(EnergySpectrum::Objective, o);
    double sum = 0., sum2 = 0.;
    const int n = 16;
    for (int seed = 1; seed <= n; ++seed) {
      const SpectrumFit f = FitSample(static_cast<unsigned>(seed), false);
      ASSERT_EQ(f.rawFit._Status, kFitOk) << seed;
      sum += f.raw[4];
      sum2 += f.raw[4] * f.raw[4];
    }
    const double spread = std::sqrt((sum2 - sum * sum / n) / (n - 1));
    const SpectrumFit f = FitSample(kCollapsingSample, true);
    ASSERT_EQ(f.rawFit._Status, kFitOk);
    ASSERT_EQ(f.unfoldFit._Status, kFitOk);
    EXPECT_GT(f.errRaw[4], 0.5 * spread);
    EXPECT_LT(f.errRaw[4], 2. * spread);
    // The unfolded break moves with the raw one; its error is larger.
    EXPECT_GT(f.errUnfolded[4], 0.5 * spread);
    EXPECT_LT(f.errUnfolded[4], 3. * spread);
    // The likelihood counts the empty top bins too; the chi-square cannot.
    EXPECT_EQ(f.rawFit._NPoints == 20, o == kBinnedPoisson);
  }
}

// A scan of each objective along Ea through the bin centre, the other
// parameters held at the minimum: with the bin averages the second
// differences are those of a parabola (the conditional error of Ea is
// about 0.005 EeV, so the scan spans some +-6 of them); the centre
// objective has its kink at the centre.
TEST(EnergySpectrumObjectives, ChiSquareScanAlongTheBreakHasNoKink) {
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events =
      RegularSample(s, gCentreTruth, kEnd, kCollapsingSample);
  const morvex::ScopedSetting objective(EnergySpectrum::Objective,
                                        kBinAverageChi2);
  Capture([&] {
    s.BuildRawSpectrum(events, kStart, kEnd, false);
    s.Unfold(true);
  });
  struct Scan {
    const char* what;
    ENUMSPECTRUMOBJECTIVE objective;
    bool unfolding;
  };
  const Scan scans[] = {{"raw centre", kBinCentreChi2, false},
                        {"raw average", kBinAverageChi2, false},
                        {"raw Poisson", kBinnedPoisson, false},
                        {"unfolding average", kBinAverageChi2, true}};
  for (const Scan& scan : scans) {
    SCOPED_TRACE(scan.what);
    EnergySpectrum::Objective = scan.objective;
    double p[6];
    std::copy(scan.unfolding ? s._Param : s._RawParam,
              (scan.unfolding ? s._Param : s._RawParam) + 6, p);
    const int steps = 60;
    const double h = 0.001;
    std::vector<double> f;
    for (int j = -steps / 2; j <= steps / 2; ++j) {
      p[4] = kCentreBreak + h * j;
      int npar = 6;
      double r = 0.;
      if (scan.unfolding)
        s.FcnUnfoldFit(npar, nullptr, r, p, 4);
      else
        s.FcnRawSpectrumFit(npar, nullptr, r, p, 4);
      f.push_back(r);
    }
    std::vector<double> d2;
    for (size_t k = 1; k + 1 < f.size(); ++k)
      d2.push_back(f[k + 1] - 2. * f[k] + f[k - 1]);
    std::vector<double> sorted = d2;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double worst = 0.;
    for (double d : d2) worst = std::max(worst, std::fabs(d - median));
    EXPECT_GT(median, 0.);
    // The kink at the centre: measured 2.4 times the parabola's; without
    // it, below 0.014 times.
    if (scan.objective == kBinCentreChi2) {
      EXPECT_GT(worst, median);
    } else {
      EXPECT_LT(worst, 0.05 * median);
    }
  }
}

// Regression: at huge indices the powers underflow and the model expects
// no event in any filled bin; those bins used to be skipped, so such a
// point had a chi-square of 0, below the fit's minimum, and MINOS's
// profiles moved the fits there (Ea of thousands of EeV, g1 of -5400).
// Every objective must rank it far above the minimum, with a finite value.
TEST_F(RegularChain, ObjectivesRankAModelThatExpectsNothingAboveTheMinimum) {
  const double nothing[6] = {0.19, 4942.8, 80157., 1.9e5, 3100.4, -5400.5};
  for (const ENUMSPECTRUMOBJECTIVE o :
       {kBinCentreChi2, kBinAverageChi2, kBinnedPoisson}) {
    const morvex::ScopedSetting objective(EnergySpectrum::Objective, o);
    for (const bool logPowers : {false, true}) {
      const LogPowerFits form(logPowers);
      SCOPED_TRACE(testing::Message() << o << (logPowers ? " log" : " pow"));
      int npar = 6;
      double p[6], atMinimum = -1., result = -1.;
      std::copy(rawParam, rawParam + 6, p);
      s->FcnRawSpectrumFit(npar, nullptr, atMinimum, p, 4);
      std::copy(nothing, nothing + 6, p);
      s->FcnRawSpectrumFit(npar, nullptr, result, p, 4);
      EXPECT_TRUE(std::isfinite(result)) << result;
      EXPECT_GT(result, 1e6 * atMinimum);
    }
  }
}

// The bin-average objectives against the integrals they stand for, formed
// here on fine grids (Simpson in ln E: 20000 intervals per bin for the
// raw fit; 200 reconstructed by 400 true energies per bin for the
// unfolding, over the true-energy range the fit tabulates, its Gaussian
// cut at three resolutions; both split at the break), at the raw minimum with
// the break moved into the middle of a bin, where the panel that holds it is
// split. The fits' rules (20 and 50 double intervals) agree with those within
// 1e-6.
TEST_F(RegularChain, BinAverageObjectivesEqualTheirIntegrals) {
  double p[6];
  std::copy(rawParam, rawParam + 6, p);
  p[4] = 5.9;
  Efficiency eff(kRegular);
  auto simpson = [](double lo, double hi, int n, auto f) {
    const double h = (std::log(hi) - std::log(lo)) / n;
    double sum = 0.;
    for (int k = 0; k <= n; ++k) {
      const double x = std::exp(std::log(lo) + k * h);
      sum += ((k == 0 || k == n) ? 1. : (k % 2 ? 4. : 2.)) * x * f(x);
    }
    return sum * h / 3.;
  };
  double average = 0., poisson = 0., unfolding = 0.;
  for (int i = 1; i <= 20; ++i) {
    const double lo = s->_BinEdges[i - 1], hi = s->_BinEdges[i];
    const double dE = hi - lo, x0 = s->_Exposure;
    const double mu =
        x0 * (lo < p[4] && p[4] < hi ? FoldedIntegral(*s, p, lo, p[4]) +
                                           FoldedIntegral(*s, p, p[4], hi)
                                     : FoldedIntegral(*s, p, lo, hi));
    const double n = s->_LogEHist->GetBinContent(i);
    const double j = s->_RawSpectrum->GetBinContent(i);
    average += std::pow(j - mu / (x0 * dE), 2) / (mu / std::pow(x0 * dE, 2));
    poisson += n > 0. ? 2. * (mu - n + n * std::log(n / mu)) : 2. * mu;

    const double target = FoldedIntegral(*s, s->_RawParam, lo, hi) / dE;
    const double xlo = std::max(0.1, lo - 3. * s->SDResolution(lo) * lo);
    const double xhi = hi + 3. * s->SDResolution(hi) * hi;
    const double folded = simpson(lo, hi, 200,
                                  [&](double e0) {
                                    auto kernel = [&](double x) {
                                      const double w = s->SDResolution(x) * x;
                                      const double z = (x - e0) / w;
                                      return std::exp(-0.5 * z * z) /
                                             (std::sqrt(2. * morvex::kPi) * w) *
                                             s->FcnSpectrum(x, p);
                                    };
                                    // Split at the kink, so that the rule keeps
                                    // its accuracy.
                                    const double split =
                                        std::min(std::max(p[4], xlo), xhi);
                                    return eff.MeanValue(e0, nullptr) *
                                           (simpson(xlo, split, 400, kernel) +
                                            simpson(split, xhi, 400, kernel));
                                  }) /
                          dE;
    unfolding += std::pow(target - folded, 2) / (folded / (dE * x0));
  }
  for (const bool logPowers : {false, true}) {
    SCOPED_TRACE(logPowers ? "log powers" : "pow");
    const LogPowerFits form(logPowers);
    struct Case {
      ENUMSPECTRUMOBJECTIVE objective;
      bool unfolding;
      double expected;
    };
    for (const Case& c : {Case{kBinAverageChi2, false, average},
                          Case{kBinnedPoisson, false, poisson},
                          Case{kBinAverageChi2, true, unfolding}}) {
      SCOPED_TRACE(testing::Message() << c.objective << " " << c.unfolding);
      const morvex::ScopedSetting objective(EnergySpectrum::Objective,
                                            c.objective);
      int npar = 6;
      double r = 0.;
      if (c.unfolding)
        s->FcnUnfoldFit(npar, nullptr, r, p, 4);
      else
        s->FcnRawSpectrumFit(npar, nullptr, r, p, 4);
      EXPECT_NEAR(r, c.expected, 1e-6 * c.expected);
    }
  }
}

// A small sample (30 days, about 2500 events) of a suppression at 40 EeV
// whose raw fit from the fixed start ends in a secondary minimum (Es near
// 57 EeV, chi-square 8.11); the lowest minimum, found from a start with a
// lower Es, has Es near 8.5 EeV and a chi-square 1.46 lower. On sample 1
// the fixed start already finds the lowest minimum, and the further starts
// change nothing beyond the tolerance.
TEST(EnergySpectrumFits, MultiStartFindsTheLowerMinimum) {
  const morvex::ScopedSetting objective(EnergySpectrum::Objective,
                                        kBinAverageChi2);
  const uint32_t end = kStart + 30u * kDay;
  double truth[6] = {0.33, 2.7, 3.0, 40., 5., 3.3};
  struct Case {
    unsigned seed;
    bool secondary;
  };
  for (const Case& c : {Case{28u, true}, Case{1u, false}}) {
    SCOPED_TRACE(c.seed);
    double fmin[2], es[2], errEs[2], next[2];
    for (int multi = 0; multi < 2; ++multi) {
      const morvex::ScopedSetting starts(EnergySpectrum::MultiStart,
                                         multi == 1);
      EnergySpectrum s(kRegular);
      std::vector<MorvexEvent> events = RegularSample(s, truth, end, c.seed);
      Capture([&] { s.BuildRawSpectrum(events, kStart, end, false); });
      ASSERT_EQ(s._RawFit._Status, kFitOk);
      EXPECT_GT(s._RawParam[2], 0.);
      fmin[multi] = s._RawFit._FMin;
      es[multi] = s._RawParam[3];
      errEs[multi] = s._ErrRawParam[3];
      next[multi] = s._RawFit._NextMinimumDelta;
      // The reported point is the minimum reported.
      int npar = 6;
      double f = 0.;
      s.FcnRawSpectrumFit(npar, nullptr, f, s._RawParam, 4);
      EXPECT_NEAR(f, fmin[multi], 1e-9 * f);
    }
    EXPECT_EQ(next[0], -1.);  // one start: no other minimum known
    if (c.secondary) {
      EXPECT_GT(es[0], 50.);
      EXPECT_LT(es[1], 15.);
      EXPECT_LT(fmin[1], fmin[0] - 1.);
      // The next distinct minimum is the one the fixed start found.
      EXPECT_NEAR(next[1], fmin[0] - fmin[1], 0.01);
    } else {
      EXPECT_NEAR(fmin[1], fmin[0], 1e-3);
      EXPECT_NEAR(es[1], es[0], 0.1 * errEs[0]);
      EXPECT_TRUE(next[1] == -1. || next[1] > 0.) << next[1];
    }
  }
}

// MINOS at the minimum of both fits, on the sample whose break error the
// centre objective collapses: every parameter gets both sides, the break's
// interval is of the size of the samples' spread (about 0.3 EeV, see
// BinAveragesGiveTheBreakAnHonestError), and the objective at the ends of
// an interval, minimised over the others, is at least the minimum plus UP
// minus its tolerance (checked here without the minimisation: the
// objective at the end with the others at the minimum can only be higher).
TEST(EnergySpectrumFits, MinosErrorsOfBothFits) {
  const morvex::ScopedSetting objective(EnergySpectrum::Objective,
                                        kBinAverageChi2);
  const morvex::ScopedSetting minos(EnergySpectrum::RunMinos, true);
  EnergySpectrum s(kRegular);
  std::vector<MorvexEvent> events =
      RegularSample(s, gCentreTruth, kEnd, kCollapsingSample);
  Capture([&] {
    s.BuildRawSpectrum(events, kStart, kEnd, false);
    s.Unfold(true);
  });
  struct Fit {
    const char* name;
    const FitOutcome* outcome;
    const double* value;
    const double* error;
  };
  for (const Fit& f :
       {Fit{"raw", &s._RawFit, s._RawParam, s._ErrRawParam},
        Fit{"unfolding", &s._UnfoldFit, s._Param, s._ErrParam}}) {
    SCOPED_TRACE(f.name);
    const FitOutcome& o = *f.outcome;
    ASSERT_EQ(o._Status, kFitOk);
    ASSERT_EQ(o._MinosUpper.size(), 6u);
    ASSERT_EQ(o._MinosLower.size(), 6u);
    ASSERT_EQ(o._MinosStatus.size(), 6u);
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(o._MinosStatus[static_cast<size_t>(k)], 0);
      EXPECT_GT(o._MinosUpper[static_cast<size_t>(k)], 0.);
      EXPECT_LT(o._MinosLower[static_cast<size_t>(k)], 0.);
    }
    const double width = o._MinosUpper[4] - o._MinosLower[4];
    EXPECT_GT(width, 0.3);
    EXPECT_LT(width, 3.);
    for (const double end : {o._MinosUpper[4], o._MinosLower[4]}) {
      double p[6];
      std::copy(f.value, f.value + 6, p);
      p[4] += end;
      int npar = 6;
      double v = 0.;
      if (f.outcome == &s._RawFit)
        s.FcnRawSpectrumFit(npar, nullptr, v, p, 4);
      else
        s.FcnUnfoldFit(npar, nullptr, v, p, 4);
      EXPECT_GT(v, o._FMin + 1. - 2e-3);
    }
  }
  EXPECT_EQ(s._RawFit._NextMinimumDelta, -1.);
}
