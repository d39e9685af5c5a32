// Weather-coefficient fit, event-rate study and their output files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Efficiency.h"
#include "HexagonTools.h"
#include "IoMorvex.h"
#include "MathTools.h"
#include "TestSupport.h"
#include "TuvoUtil.h"
#include "WeatherTools.h"

using testsupport::CapturedStderr;
using testsupport::CapturedStdout;
using testsupport::CaptureStderr;
using testsupport::CaptureStdout;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

constexpr double kInvalid = -99999.;
constexpr unsigned kHour = 3600;
constexpr unsigned kDay = 86400;
// 2008-05-01 00:00:00 UTC: before the decay period of both arrays.
constexpr unsigned kT0 = 1209600000u;
constexpr double kP0 = 862.;
constexpr double kRho0 = 1.06;
// Regular cell area (km^2) times the hexagon count of the steady archives.
constexpr double kSteadyCount = 100;
constexpr double kRegularArea = 1.95 * kSteadyCount;
constexpr double kInfillArea = 0.4875 * kSteadyCount;
// (spectral index - 1) * size-to-energy exponent.
constexpr double kConversion = (3.3 - 1) * 1.02;

struct WeatherRecord {
  unsigned t;
  double p, rho, rhoDaily;
  int quality;
};

std::vector<WeatherRecord> SteadyWeather(unsigned from, unsigned to,
                                         unsigned step) {
  std::vector<WeatherRecord> records;
  for (unsigned t = from; t <= to; t += step)
    records.push_back({t, kP0, kRho0, kRho0, 0});
  return records;
}

using Samples = std::vector<std::pair<unsigned, double>>;  // UTC, count

Samples SteadyHexagons(unsigned from, unsigned to, unsigned step,
                       double count = kSteadyCount) {
  Samples samples;
  for (unsigned t = from; t <= to; t += step) samples.push_back({t, count});
  return samples;
}

unsigned GpsOf(unsigned utc) { return morvex::UTCToGPS(utc); }

// The input folders of a study (weather, bad periods, hexagon archives of
// both arrays, scratch) and the output folder, pointed to by the directory
// settings for the lifetime of the object. Bad-period files start empty.
class StudySite {
 public:
  StudySite() {
    gWeatherDir = weather_.path();
    gBadPeriodDir = bad_.path();
    gHexagonDir = regular_.path();
    gHexagonT3CorDir = infill_.path();
    gScratchDir = scratch_.path();
    gOutputDir = output_.path();
    BadPeriods(kInfill, {});
    BadPeriods(kRegular, {});
  }
  // P0, rho0 and five (alphaP, alphaRho, betaRho) triples per array; bin k
  // of array a: alphaP = -(1 + a + k) * 1e-3, alphaRho = -0.5 - 0.01 k,
  // betaRho = -0.2 - 0.01 k, unless `bins` replaces them.
  void Coefficients(const std::string& bins = "") {
    std::ostringstream out;
    out.precision(17);
    out << kP0 << ' ' << kRho0 << '\n';
    if (bins.empty()) {
      for (int a = 0; a < 2; ++a)
        for (int k = 0; k < 5; ++k)
          out << -(1 + a + k) * 1e-3 << ' ' << -0.5 - 0.01 * k << ' '
              << -0.2 - 0.01 * k << '\n';
    } else {
      out << bins;
    }
    testsupport::WriteFile(weather_ / "WeatherCoeffs.dat", out.str());
  }

  void Weather(const std::vector<WeatherRecord>& records) {
    std::ostringstream out;
    out.precision(17);
    for (const WeatherRecord& r : records)
      out << r.t << " 0 " << r.p << ' ' << r.rho << ' ' << r.rhoDaily << " 0 0 "
          << r.quality << " 0\n";
    testsupport::WriteFile(weather_ / "utctprh.dat", out.str());
  }

  void BadPeriods(ENUMARRAY array,
                  const std::vector<std::pair<unsigned, unsigned>>& periods) {
    std::ostringstream out;
    for (const auto& p : periods)
      out << p.first << " 0 0 0 0 0 0 0 " << p.second << " 0 0 0 0 0 0 0\n";
    testsupport::WriteFile(
        bad_ / (array == kInfill ? "InfillBadPeriods_010808_300915.dat"
                                 : "BadPeriods_010104_300915.dat"),
        out.str());
  }

  // One archive of hexagon counts at the given UTC seconds.
  void Hexagons(ENUMARRAY array, const Samples& samples) {
    std::ostringstream out;
    out.precision(17);
    for (const auto& s : samples) {
      if (array == kInfill)
        out << GpsOf(s.first) << " 0 " << s.second << '\n';
      else
        out << GpsOf(s.first) << ' ' << s.second << " 0 0\n";
    }
    if (array == kInfill)
      testsupport::WriteBz2File(infill_ / "Infill_HexagonsHr_1.bz2", out.str());
    else
      testsupport::WriteBz2File(regular_ / "HexagonsMn_1.bz2", out.str());
  }

  // Steady weather at the reference values and a steady array over
  // [from, to]: weather every 300 s from three hours before, hexagon counts
  // every 600 s (shifted by `hexOffset` seconds).
  void Steady(unsigned from, unsigned to, unsigned hexOffset = 0) {
    Coefficients();
    Weather(SteadyWeather(from - 3 * kHour, to + 2 * kHour, 300));
    for (ENUMARRAY a : {kInfill, kRegular})
      Hexagons(a, SteadyHexagons(from - kHour + hexOffset, to + kHour, 600));
  }

  std::string Output(const std::string& name) const { return output_ / name; }

 private:
  testsupport::DirectorySettings restore_;  // the settings as they were
  TempDir weather_, bad_, regular_, infill_, scratch_, output_;
};

MorvexEvent Event(unsigned utc, double theta, double energy, double aux38 = 0) {
  MorvexEvent e;
  e._UTC = utc;
  e._Theta = theta;
  e._Energy = energy;
  e._Aux38 = aux38;
  e._Array = kRegular;
  return e;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <typename... T>
std::string Row(const T&... v) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : "  ") << v, first = false), ...);
  return out.str();
}

// ===========================================================================
// WeatherCoeffFitter: hourly tables
// ===========================================================================

TEST(WeatherCoeffFitterCounts, HoursBinsAndSelectionAtTheEdges) {
  StudySite site;
  const unsigned end = kT0 + 3 * kHour + 1800;  // the final half hour drops
  site.Steady(kT0, end);
  const std::vector<MorvexEvent> events = {
      Event(kT0 - 1, 10, 1),              // before the start: wraps, dropped
      Event(kT0, 10, 1),                  // hour 0
      Event(kT0 + 3599, 10, 1),           // hour 0
      Event(kT0 + 3600, 10, 1),           // hour 1
      Event(kT0 + 3 * kHour - 1, 10, 1),  // hour 2, the last
      Event(kT0 + 3 * kHour, 10, 1),      // in the dropped half hour
      Event(kT0 + 3600, 40, 1),           // sec 1.305: bin 1
      Event(kT0 + 3600, 55, 1),           // sec 1.743: bin 3
      Event(kT0 + 3600, 59.9, 1),         // bin 4
      Event(kT0 + 3600, 60.0, 1),         // sec 1.9999999999999996: bin 4
      Event(kT0 + 3600, 61, 1),           // outside the table
      Event(kT0 + 7200, 10, 0.5),         // at the lower bound: counted
      Event(kT0 + 7200, 10, 2.0),         // at the upper bound: counted
      Event(kT0 + 7200, 10, 0.4999),      // below
      Event(kT0 + 7200, 10, 2.0001),      // above
      Event(kT0 + 7200, 10, std::nan("")),
  };
  CaptureStdout();
  CaptureStderr();
  WeatherCoeffFitter fit(kRegular, kT0, end, 0.5, events, 5, 2.0, true);
  const std::string out = CapturedStdout();
  const std::string err = CapturedStderr();

  EXPECT_EQ(fit._NHours, 3u);
  EXPECT_EQ(fit._NSelected, 10u);
  const std::vector<std::vector<unsigned>> counts = {
      {2, 1, 3}, {0, 1, 0}, {0, 0, 0}, {0, 1, 0}, {0, 2, 0}};
  EXPECT_EQ(fit._Counts, counts);
  EXPECT_NE(out.find("WeatherCoeffFitter::WeatherCoeffFitter ---> number of "
                     "studied hours: 3\n"),
            std::string::npos);
  EXPECT_NE(out.find("---> # of selected events: 10\n"), std::string::npos);
  EXPECT_NE(err.find(" -- WARNING - WeatherCoeffFitter::WeatherCoeffFitter "
                     "---> 1 events outside the 5 sec(theta) bins are not "
                     "counted\n"),
            std::string::npos)
      << err;

  // Selection on _Aux38 ignores the energy.
  const std::vector<MorvexEvent> aux = {Event(kT0, 10, 100, 1.0),
                                        Event(kT0, 10, 1.0, 7.0)};
  auto onAux = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, end, 0.5, aux, 1, 2.0, false);
  EXPECT_EQ(onAux->_NSelected, 1u);
  EXPECT_EQ(onAux->_Counts[0][0], 1u);
}

TEST(WeatherCoeffFitterCounts, DecayHoursOfBothArrays) {
  StudySite site;
  const unsigned start = 1072911600u;
  site.Steady(start, start + kHour);
  for (const auto& c :
       {std::make_pair(kRegular, 40921u), std::make_pair(kInfill, 40177u)}) {
    auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
        c.first, start, start + kHour, 0., std::vector<MorvexEvent>(), 1, 1.,
        true);
    EXPECT_EQ(fit->_HourCrit1, c.second);
    // The regular decay runs to the end of the study, the infill one to
    // 2012-09-09.
    EXPECT_EQ(fit->_HourCrit2,
              c.first == kRegular ? 1u : (1347148800u - start) / 3600);
    EXPECT_EQ(fit->_HourWidth, 3600u);
    EXPECT_EQ(fit->_BExponent, 1.02);
    EXPECT_EQ(fit->_SpectralIndex, 3.3);
    EXPECT_EQ(fit->_MinExposure, 0.01);
  }
}

TEST(WeatherCoeffFitterCountsDeathTest, WindowsThatCannotBeStudied) {
  StudySite site;
  site.Steady(kT0, kT0 + kHour);
  const std::vector<MorvexEvent> none;
  EXPECT_EXIT(WeatherCoeffFitter(kRegular, 1220227201u, 1220227201u + kHour, 0.,
                                 none, 1, 1., true),
              ::testing::ExitedWithCode(1),
              "WeatherCoeffFitter::WeatherCoeffFitter ---> UTC start time "
              "1220227201 greater than _UTCCrit1 1220227200");
  EXPECT_EXIT(WeatherCoeffFitter(kRegular, kT0, kT0, 0., none, 1, 1., true),
              ::testing::ExitedWithCode(1),
              "from UTC 1209600000 to 1209600000 does not end after it starts");
  EXPECT_EXIT(
      WeatherCoeffFitter(kInfill, kT0, kT0 - kHour, 0., none, 1, 1., true),
      ::testing::ExitedWithCode(1), "does not end after it starts");
  EXPECT_EXIT(WeatherCoeffFitter(static_cast<ENUMARRAY>(2), kT0, kT0 + kHour,
                                 0., none, 1, 1., true),
              ::testing::ExitedWithCode(1), "unknown array type: 2");
  // After Run the current bin is past the last one: no count to read.
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, kT0 + kHour, 0., none, 1, 1., true);
  fit->_CurrentBin = 1;
  const double par[4] = {0, 0, 0, 0};
  EXPECT_EXIT(fit->FitFCN(par), ::testing::ExitedWithCode(1),
              "WeatherCoeffFitter::FitFCN ---> sec\\(theta\\) bin 1 out of "
              "range \\(1 bins\\)");
}

TEST(WeatherCoeffFitterCounts, HourlyWeatherQualityBadPeriodsAndArea) {
  StudySite site;
  site.Coefficients();
  const unsigned nHours = 8;
  auto hs = [](unsigned j) { return kT0 + kHour * j; };
  // Pressure 1 hPa per hour, density 1e-6 per second, both linear; quality
  // 1 (refused by the fit's code 0) from the start of hour 1 to 3000 s into
  // hour 2. A lookup at a record's own time uses the record before.
  std::vector<WeatherRecord> records;
  for (unsigned t = kT0 - 3 * kHour; t <= hs(nHours) + kHour; t += 300) {
    const double s = static_cast<double>(t) - kT0;
    const int q = (t >= hs(1) && t <= hs(2) + 3000) ? 1 : 0;
    records.push_back({t, 860 + s / 3600, 1.0 + s * 1e-6, 1.05, q});
  }
  site.Weather(records);
  // Bad periods: one second at the start of hour 5; a stretch inside hour 0
  // (its weather stays, its area sample at 1800 s becomes 0).
  site.BadPeriods(kRegular, {{hs(5), hs(5)}, {hs(0) + 1800, hs(0) + 1900}});
  // Hexagon samples at every sampling time (each sample's own value);
  // negative counts from the start of hour 6 to the start of hour 7.
  Samples samples;
  for (unsigned t = kT0 - kHour; t <= hs(nHours) + kHour; t += 300)
    samples.push_back({t, (t >= hs(6) && t <= hs(7)) ? -1. : kSteadyCount});
  site.Hexagons(kRegular, samples);
  site.Hexagons(kInfill, samples);

  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, hs(nHours), 0., std::vector<MorvexEvent>(), 1, 1., true);
  // Means over the twelve samples hs + 300 m.
  auto meanP = [&](unsigned j) { return 860 + j + 1650. / 3600; };
  auto meanRho = [&](unsigned j) {
    return 1.0 + (static_cast<double>(hs(j)) - 7200 - kT0 + 1650) * 1e-6;
  };
  struct Expect {
    unsigned hour;
    double p, rho, rhoDaily;
  };
  const Expect expected[] = {
      {0, meanP(0), meanRho(0), 1.05},
      // Only the first sample (through the record before the hour) passes.
      {1, 861, 1.0 + (3600. - 7200) * 1e-6, 1.05},
      {2, kInvalid, kInvalid, kInvalid},  // no pressure sample
      // The densities two hours earlier: only the first sample passes.
      {3, 863, 1.0 + (3 * 3600. - 7200) * 1e-6, 1.05},
      {4, kInvalid, kInvalid, kInvalid},  // no density sample
      {5, kInvalid, kInvalid, kInvalid},  // starts in a bad period
      {6, meanP(6), meanRho(6), 1.05},
      {7, meanP(7), meanRho(7), 1.05},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.hour);
    EXPECT_NEAR(fit->_HourP[e.hour], e.p, 1e-9);
    EXPECT_NEAR(fit->_HourRho[e.hour], e.rho, 1e-12);
    EXPECT_NEAR(fit->_HourRhoDaily[e.hour], e.rhoDaily, 1e-12);
  }
  // Areas: hours 0 and 5 hold a sample zeroed by a bad period; the records
  // with negative counts (hour 6 and the start of hour 7) are refused when
  // the archives are loaded, so these hours take the area around them.
  const double a = kRegularArea;
  EXPECT_NEAR(fit->_HourArea[0], 11 * a / 12, 1e-9);
  EXPECT_NEAR(fit->_HourArea[1], a, 1e-9);
  EXPECT_NEAR(fit->_HourArea[5], 11 * a / 12, 1e-9);
  EXPECT_NEAR(fit->_HourArea[6], a, 1e-9);
  EXPECT_NEAR(fit->_HourArea[7], a, 1e-9);
}

// ===========================================================================
// WeatherCoeffFitter: objective, fit and printed results
// ===========================================================================

TEST(WeatherCoeffFitterFit, LikelihoodLeavesOutUnusedHours) {
  StudySite site;
  site.Steady(kT0, kT0 + 6 * kHour, 100);
  // Hour 3 starts in a bad period: its 50 events count but are not fitted.
  site.BadPeriods(kRegular, {{kT0 + 3 * kHour, kT0 + 3 * kHour + 10}});
  std::vector<MorvexEvent> events;
  const unsigned counts[6] = {2, 5, 0, 50, 4, 1};
  for (unsigned h = 0; h < 6; ++h)
    for (unsigned k = 0; k < counts[h]; ++k)
      events.push_back(Event(kT0 + kHour * h + 17 * k, 20, 1));
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, kT0 + 6 * kHour, 0., events, 1, 2., true);
  ASSERT_EQ(fit->_NSelected, 62u);
  ASSERT_EQ(fit->_HourP[3], kInvalid);

  // Reference weather and no decay: every used hour expects 12 / 5.
  const double mu = 12. / 5;
  double reference = 0;
  for (unsigned h : {0, 1, 2, 4, 5})
    reference -= counts[h] * std::log(mu) - mu - std::lgamma(counts[h] + 1.);
  const double zero[4] = {0, 0, 0, 0};
  EXPECT_NEAR(fit->FitFCN(zero), reference, 1e-12);
  // The weather coefficients do not matter at the reference weather, and
  // the decay does not before the decay period.
  const double other[4] = {-0.01, -2, 1, 0.5};
  EXPECT_NEAR(fit->FitFCN(other), reference, 1e-12);
  // Hours whose area is at most 0.01 km^2 leave the fit too.
  fit->_HourArea[5] = 0.01;
  const double mu4 = 11. / 4;
  double without5 = 0;
  for (unsigned h : {0, 1, 2, 4})
    without5 -= counts[h] * std::log(mu4) - mu4 - std::lgamma(counts[h] + 1.);
  EXPECT_NEAR(fit->FitFCN(zero), without5, 1e-12);
}

TEST(WeatherCoeffFitterFit, BinsWithoutDataAreNotFitted) {
  StudySite site;
  site.Steady(kT0, kT0 + 4 * kHour);
  std::ostringstream bins;
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 5; ++k)
      bins << (k == 0 ? -0.002346 : -0.001 * (k + 1)) << " -0.5 -0.25\n";
  site.Coefficients(bins.str());
  // Four steady hours: events only in bin 2, and 3 used hours in the study
  // below, fewer than the four parameters.
  std::vector<MorvexEvent> events;
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned k = 0; k < 5; ++k)
      events.push_back(Event(kT0 + kHour * h + 100 * k, 48, 1));  // bin 2
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, kT0 + 4 * kHour, 0., events, 5, 1., true);
  ASSERT_EQ(fit->_Counts[2][0], 5u);
  struct Case {
    const char* what;
    unsigned usedHours;  // hours left in the fit
  } cases[] = {{"four used hours", 4}, {"three used hours", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (unsigned h = c.usedHours; h < 4; ++h) fit->_HourP[h] = kInvalid;
    const std::vector<double> alphaP(fit->_AlphaP[kRegular],
                                     fit->_AlphaP[kRegular] + 5);
    CaptureStdout();
    CaptureStderr();
    fit->Run();
    const std::string out = CapturedStdout();
    const std::string err = CapturedStderr();

    EXPECT_EQ(fit->_CurrentBin, 5u);
    // The empty bins (and bin 2 without enough hours) keep their values,
    // unconverted, and print no result line. (Steady weather cannot fix the
    // coefficients of bin 2: its fit runs but need not succeed.)
    for (unsigned b = 0; b < 5; ++b) {
      SCOPED_TRACE(b);
      const FitOutcome& o = fit->_Fit[kRegular][b];
      const bool fitted = b == 2 && c.usedHours == 4;
      EXPECT_EQ(o._Status == kFitNoData, !fitted);
      EXPECT_EQ(o._NPoints, static_cast<int>(c.usedHours));
      EXPECT_EQ(fit->_Fit[kInfill][b]._Status, kFitNotRun);
      const std::string i = std::to_string(b);
      EXPECT_EQ(out.find("AlphaP[" + i + "]") != std::string::npos, fitted);
      EXPECT_EQ(
          err.find("sec(theta) bin " + i + " not fitted") != std::string::npos,
          !fitted)
          << err;
      if (fitted) continue;
      EXPECT_EQ(fit->_AlphaP[kRegular][b], alphaP[b]);
      if (b == 2) continue;
      EXPECT_EQ(fit->_AlphaP[kRegular][b],
                b == 0 ? -0.002346 : -0.001 * (b + 1));
      EXPECT_EQ(fit->_AlphaRho[kRegular][b], -0.5);
      EXPECT_EQ(fit->_ErrAlphaP[kRegular][b], 0.);
      EXPECT_EQ(fit->_Decay[kRegular][b], 1e-6);
    }
    EXPECT_NE(err.find("WeatherCoeffFitter::Run ---> sec(theta) bin 0 not "
                       "fitted: 0 events in " +
                       std::to_string(c.usedHours) + " used hours"),
              std::string::npos)
        << err;
    // The other array keeps the file's values.
    EXPECT_EQ(fit->_AlphaP[kInfill][0], -0.002346);
    // Standard output works again after the fits.
    CaptureStdout();
    Message(kPlain, "", "after");
    EXPECT_EQ(CapturedStdout(), "\tafter\n");
  }
}

// The printed results: one block of four lines per fitted bin.
TEST(WeatherCoeffFitterFit, ResultLinesOfEveryFittedBin) {
  StudySite site;
  const unsigned nHours = 48;
  site.Coefficients();
  // Pressure swinging by +-3 hPa from hour to hour; two events per hour in
  // every bin, more at low pressure.
  std::vector<WeatherRecord> records;
  for (unsigned t = kT0 - 3 * kHour; t <= kT0 + (nHours + 2) * kHour; t += 300)
    records.push_back(
        {t, kP0 + ((t - kT0) / kHour % 2 ? 3. : -3.), kRho0, kRho0, 0});
  site.Weather(records);
  for (ENUMARRAY a : {kInfill, kRegular})
    site.Hexagons(a,
                  SteadyHexagons(kT0 - kHour, kT0 + (nHours + 1) * kHour, 600));
  std::vector<MorvexEvent> events;
  const double thetas[5] = {10, 40, 48, 55, 59};
  for (unsigned h = 0; h < nHours; ++h)
    for (unsigned k = 0; k < (h % 2 ? 2u : 3u); ++k)
      for (double theta : thetas)
        events.push_back(Event(kT0 + kHour * h + 100 * k, theta, 1));
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, kT0 + nHours * kHour, 0., events, 5, 1., true);
  CaptureStdout();
  CaptureStderr();
  fit->Run();
  const std::string out = CapturedStdout();
  CapturedStderr();

  // Only the results reach standard output: nothing of the fits.
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 21u) << out;
  EXPECT_EQ(lines[0], "\t");
  const std::string num = "-?[0-9]\\.[0-9]{2}e[-+][0-9]{2}";
  for (int b = 0; b < 5; ++b) {
    const std::string i = std::to_string(b);
    EXPECT_TRUE(std::regex_match(
        lines[1 + 4 * b], std::regex("\tAlphaP\\[" + i + "\\] = \\(" + num +
                                     " \\+/- " + num + "\\) hPa\\^\\{-1\\}")))
        << lines[1 + 4 * b];
    EXPECT_TRUE(std::regex_match(
        lines[2 + 4 * b],
        std::regex("\tAlphaRho\\[" + i + "\\] = \\(" + num + " \\+/- " + num +
                   "\\) m\\^3 kg\\^\\{-1\\}")))
        << lines[2 + 4 * b];
    EXPECT_TRUE(std::regex_match(
        lines[3 + 4 * b],
        std::regex("\tBetaRho\\[" + i + "\\] = \\(" + num + " \\+/- " + num +
                   "\\) m\\^3 kg\\^\\{-1\\}")))
        << lines[3 + 4 * b];
    // The decay is printed per year: the value per hour times 8766.
    char decay[32];
    snprintf(decay, sizeof decay, "%.2e", fit->_Decay[kRegular][b] * 8766);
    EXPECT_TRUE(
        lines[4 + 4 * b].rfind(
            "\tDecay[" + i + "] = (" + std::string(decay) + " +/- ", 0) == 0)
        << lines[4 + 4 * b];
    EXPECT_TRUE(std::regex_match(
        lines[4 + 4 * b], std::regex("\tDecay\\[" + i + "\\] = \\(" + num +
                                     " \\+/- " + num + "\\) yr\\^\\{-1\\}")))
        << lines[4 + 4 * b];
  }
}

// A one-bin fitter over `nHours` steady hours whose hourly pressures and
// counts the test then sets: the densities stay at the reference and the
// study ends before the decay period, so that only alphaP changes the
// likelihood.
std::unique_ptr<WeatherCoeffFitter> PressureOnlyFitter(StudySite& site,
                                                       unsigned nHours) {
  site.Steady(kT0, kT0 + nHours * kHour);
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, kT0 + nHours * kHour, 0., std::vector<MorvexEvent>(), 1,
      1., true);
  return fit;
}

// Profiled over the normalisation, with equal counts k in H hours of equal
// area, the likelihood is maximal at zero coefficients, where the Hessian
// of -ln L is k * sum over the hours of (x_j - mean x_j)(x_l - mean x_l),
// x the four regressors (P - P0, rho_d - rho0, rho - rho_d and the decay's
// -(hour - h1) after h1). On an orthogonal design the matrix is diagonal:
// the one-sigma errors of Delta(-ln L) = 0.5 are 1 / sqrt(k sum (x - mean)^2)
// each, as for four one-parameter likelihoods.
TEST(WeatherCoeffFitterFit, UncertaintiesAreThoseOfTheLikelihood) {
  StudySite site;
  // 32 hours before the regular decay period and 32 in it.
  const unsigned h1 = 32, nHours = 64;
  const unsigned start = 1220227200u - h1 * kHour;
  site.Steady(start, start + nHours * kHour);
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, start, start + nHours * kHour, 0., std::vector<MorvexEvent>(),
      1, 1., true);
  ASSERT_EQ(fit->_HourCrit1, h1);
  // Sign patterns orthogonal to each other and to a linear trend over
  // every block of 16 hours.
  const int x1[4] = {1, -1, -1, 1};
  const int x2[8] = {1, 1, -1, -1, -1, -1, 1, 1};
  const double dP = 4, dRhoDaily = 0.02, dRho = 0.01;
  const unsigned k = 5;
  double trendSum = 0, trendSum2 = 0;
  for (unsigned h = 0; h < nHours; ++h) {
    const int s3 = (h % 16 < 8 ? 1 : -1) * x2[h % 8];
    fit->_HourP[h] = kP0 + dP * x1[h % 4];
    fit->_HourRhoDaily[h] = kRho0 + dRhoDaily * x2[h % 8];
    fit->_HourRho[h] = fit->_HourRhoDaily[h] + dRho * s3;
    fit->_Counts[0][h] = k;
    const double trend = h < h1 ? 0. : -(static_cast<double>(h) - h1);
    trendSum += trend;
    trendSum2 += trend * trend;
  }
  // Start values inside the model (the built-in single-bin decay of the
  // regular array, 0.0382 per hour, is not after 26 hours).
  fit->_AlphaP[kRegular][0] = -0.001;
  fit->_AlphaRho[kRegular][0] = -0.5;
  fit->_BetaRho[kRegular][0] = -0.2;
  fit->_Decay[kRegular][0] = 1e-6;
  testsupport::Quietly([&] { fit->Run(); });

  const double n = static_cast<double>(k) * nHours;
  const double sigma[4] = {
      1 / (dP * std::sqrt(n)), 1 / (dRhoDaily * std::sqrt(n)),
      1 / (dRho * std::sqrt(n)),
      1 / std::sqrt(k * (trendSum2 - trendSum * trendSum / nHours))};
  const int a = kRegular;
  // Rate coefficients: the size coefficients times 2.346; decay per hour.
  const double values[4] = {
      fit->_AlphaP[a][0] * kConversion, fit->_AlphaRho[a][0] * kConversion,
      fit->_BetaRho[a][0] * kConversion, fit->_Decay[a][0]};
  const double errors[4] = {fit->_ErrAlphaP[a][0] * kConversion,
                            fit->_ErrAlphaRho[a][0] * kConversion,
                            fit->_ErrBetaRho[a][0] * kConversion,
                            fit->_ErrDecay[a][0]};
  const FitOutcome& o = fit->_Fit[a][0];
  EXPECT_EQ(o._Status, kFitOk);
  EXPECT_TRUE(o._LogLikelihood);
  EXPECT_EQ(o._NPoints, 64);
  EXPECT_EQ(o._NDF, 60);
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(values[p], 0., 0.01 * sigma[p]);
    // The minimiser's curvature is good to a few per mille here; an error
    // definition of 1 would give sqrt(2) times more.
    EXPECT_NEAR(errors[p], sigma[p], 0.02 * sigma[p]);
    EXPECT_NEAR(o.Cov(p, p), sigma[p] * sigma[p], 0.04 * sigma[p] * sigma[p]);
  }
}

// Hours whose model rate is not positive are not left out: such a point is
// outside the model. On this fixture leaving them out would win: past
// aP = -0.1 the hours at P0 + 10 drop out of the old objective, whose value
// there is far below the valid minimum at aP = 0.
TEST(WeatherCoeffFitterFit, PointsWithARateBelowZeroAreRejected) {
  StudySite site;
  const unsigned nHours = 30;
  auto fit = PressureOnlyFitter(site, nHours);
  for (unsigned h = 0; h < nHours; ++h) {
    fit->_HourP[h] = kP0 + (h % 3 == 0 ? 10 : -1);
    fit->_Counts[0][h] = 1;
  }
  // The objective that leaves such hours out, evaluated by hand.
  auto dropping = [&](double aP) {
    double total = 0;
    for (unsigned h = 0; h < nHours; ++h)
      total += (1 + aP * (fit->_HourP[h] - kP0)) * fit->_HourArea[h];
    double value = 0;
    for (unsigned h = 0; h < nHours; ++h) {
      const double mu = nHours / total * (1 + aP * (fit->_HourP[h] - kP0)) *
                        fit->_HourArea[h];
      if (mu > 0) value += mu - std::log(mu);
    }
    return value;
  };
  const double valid[4] = {0, 0, 0, 0};
  const double outside[4] = {-0.105, 0, 0, 0};
  ASSERT_LT(dropping(outside[0]), fit->FitFCN(valid) - 5);
  EXPECT_TRUE(std::isnan(fit->FitFCN(outside)));
  EXPECT_NEAR(fit->FitFCN(valid), dropping(0.), 1e-9);

  // Started next to the edge, the fit stays inside and finds aP = 0.
  fit->_AlphaP[kRegular][0] = -0.0999;
  CaptureStdout();
  CaptureStderr();
  fit->Run();
  CapturedStdout();
  const std::string err = CapturedStderr();
  const double aP = fit->_AlphaP[kRegular][0] * kConversion;
  EXPECT_EQ(fit->_Fit[kRegular][0]._Status, kFitOk) << err;
  EXPECT_GT(1 + 10 * aP, 0.);
  EXPECT_NEAR(aP, 0., 1e-4);

  // Started outside, the minimiser finds no valid point: a failed fit, with
  // a warning that names the bin.
  fit->_AlphaP[kRegular][0] = -0.2;
  CaptureStdout();
  CaptureStderr();
  fit->Run();
  CapturedStdout();
  const std::string failed = CapturedStderr();
  EXPECT_EQ(fit->_Fit[kRegular][0]._Status, kFitFailed);
  EXPECT_NE(fit->_Fit[kRegular][0]._ErrorFlag, 0);
  EXPECT_NE(failed.find("WeatherCoeffFitter::Run ---> sec(theta) bin 0: "
                        "minimisation failed during Minuit, errflag="),
            std::string::npos)
      << failed;
}

// Hourly counts drawn from the fit's own model with known rate
// coefficients; the fit recovers them within its uncertainties.
TEST(WeatherCoeffFitterFit, RecoversKnownCoefficients) {
  StudySite site;
  site.Coefficients();
  // 100 days around the start of the regular decay period (1220227200).
  const unsigned start = 1220227200u - 1200 * kHour;
  const unsigned nHours = 2400;
  const unsigned end = start + nHours * kHour;
  std::vector<WeatherRecord> records;
  const double twoPi = 2 * morvex::kPi;
  for (unsigned t = start - 4 * kHour; t <= end + kHour; t += 600) {
    const double s = static_cast<double>(t) - start;
    const double day = std::floor(s / kDay);
    const double rhoDaily = kRho0 + 0.03 * std::sin(twoPi * day / 11 + 0.3);
    records.push_back({t,
                       kP0 + 8 * std::sin(twoPi * s / (3.7 * kDay)) +
                           4 * std::sin(twoPi * s / (kDay / 2)),
                       rhoDaily + 0.02 * std::sin(twoPi * s / kDay + 1),
                       rhoDaily, 0});
  }
  site.Weather(records);
  Samples samples;
  for (unsigned t = start - kHour; t <= end + kHour; t += 600)
    samples.push_back({t, kSteadyCount + 10 * std::sin(twoPi * t / 7e5)});
  site.Hexagons(kRegular, samples);
  site.Hexagons(kInfill, samples);
  site.BadPeriods(kRegular, {{start + 500 * kHour, start + 530 * kHour}});

  const double truth[4] = {-0.0023, -1.9, -0.77, 1e-4};
  std::vector<MorvexEvent> events;
  {
    auto tables = testsupport::MakeQuietly<WeatherCoeffFitter>(
        kRegular, start, end, 0., events, 5, 1., true);
    std::mt19937 gen(20240611);
    std::uniform_int_distribution<unsigned> second(0, kHour - 1);
    const double perKm2 = 0.4;  // events per km^2 per hour
    for (unsigned h = 0; h < nHours; ++h) {
      const WeatherCoeffFitter& w = *tables;
      if (w._HourP[h] < 0) continue;
      const double decay =
          h < w._HourCrit1
              ? 1
              : 1 - (static_cast<double>(h) - w._HourCrit1) * truth[3];
      const double mu = perKm2 * w._HourArea[h] * decay *
                        (1 + truth[0] * (w._HourP[h] - kP0) +
                         truth[1] * (w._HourRhoDaily[h] - kRho0) +
                         truth[2] * (w._HourRho[h] - w._HourRhoDaily[h]));
      std::poisson_distribution<int> poisson(mu);
      const int n = poisson(gen);
      for (int k = 0; k < n; ++k)
        events.push_back(Event(start + kHour * h + second(gen), 25, 1));
    }
  }
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, start, end, 0., events, 5, 1., true);
  ASSERT_EQ(fit->_HourCrit1, 1200u);
  ASSERT_EQ(fit->_HourCrit2, nHours);
  CaptureStdout();
  fit->Run();
  CapturedStdout();

  const WeatherCoeffFitter& f = *fit;
  const double* fitted[4] = {f._AlphaP[kRegular], f._AlphaRho[kRegular],
                             f._BetaRho[kRegular], f._Decay[kRegular]};
  const double* errors[4] = {f._ErrAlphaP[kRegular], f._ErrAlphaRho[kRegular],
                             f._ErrBetaRho[kRegular], f._ErrDecay[kRegular]};
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    // Size coefficients: the rate coefficients divided by 2.346; the decay
    // is kept per hour.
    const double expected = p < 3 ? truth[p] / kConversion : truth[p];
    EXPECT_GT(errors[p][0], 0.);
    EXPECT_LT(errors[p][0], 0.5 * std::fabs(expected));
    // Four standard deviations: the test fails by chance once in ~10^4.
    EXPECT_NEAR(fitted[p][0], expected, 4 * errors[p][0]);
  }
}

// Weather series and hexagon data loaded once and shared give the same
// hourly tables and the same fit as loading them in the constructor.
TEST(WeatherCoeffFitterCounts, SharedWeatherAndHexagonsChangeNothing) {
  StudySite site;
  site.Coefficients();
  const unsigned nHours = 30;
  std::vector<WeatherRecord> records;
  for (unsigned t = kT0 - 3 * kHour; t <= kT0 + (nHours + 1) * kHour; t += 300)
    records.push_back({t, kP0 + 5 * std::sin(t / 7000.),
                       kRho0 + 0.01 * std::cos(t / 9000.), kRho0,
                       t % 3900 < 300 ? 1 : 0});
  site.Weather(records);
  Samples samples;
  for (unsigned t = kT0 - kHour; t <= kT0 + (nHours + 1) * kHour; t += 600)
    samples.push_back({t, 90 + (t / 600) % 13});
  site.Hexagons(kRegular, samples);
  site.Hexagons(kInfill, samples);
  site.BadPeriods(kRegular, {{kT0 + 7 * kHour, kT0 + 8 * kHour}});
  std::vector<MorvexEvent> events;
  for (unsigned h = 0; h < nHours; ++h)
    for (unsigned k = 0; k < 3 + h % 4; ++k)
      events.push_back(Event(kT0 + kHour * h + 300 * k, 10 + 7 * k, 1));

  auto run = [&]() {
    auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
        kRegular, kT0, kT0 + nHours * kHour, 0., events, 5, 2., true);
    testsupport::Quietly([&] { fit->Run(); });
    return fit;
  };
  auto own = run();
  auto weather = testsupport::MakeQuietly<WeatherCorrector>();
  auto hexagons = testsupport::MakeQuietly<HexagonData>();
  WeatherCoeffFitter::SharedWeather = weather.get();
  WeatherCoeffFitter::SharedHexagons = hexagons.get();
  // The files are not read again: removing the series proves it.
  std::remove((gWeatherDir + "utctprh.dat").c_str());
  auto shared = run();

  EXPECT_EQ(shared->_NRecords, own->_NRecords);
  EXPECT_EQ(shared->_Time, own->_Time);
  EXPECT_EQ(shared->_HourP, own->_HourP);
  EXPECT_EQ(shared->_HourRho, own->_HourRho);
  EXPECT_EQ(shared->_HourRhoDaily, own->_HourRhoDaily);
  EXPECT_EQ(shared->_HourArea, own->_HourArea);
  EXPECT_EQ(shared->_HourP[7], kInvalid);  // the bad period
  for (unsigned b = 0; b < 5; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(shared->_AlphaP[kRegular][b], own->_AlphaP[kRegular][b]);
    EXPECT_EQ(shared->_ErrAlphaRho[kRegular][b],
              own->_ErrAlphaRho[kRegular][b]);
    EXPECT_EQ(shared->_Decay[kRegular][b], own->_Decay[kRegular][b]);
    EXPECT_EQ(shared->_Fit[kRegular][b]._Status,
              own->_Fit[kRegular][b]._Status);
  }
}

// ===========================================================================
// WeatherCoeffFitter::Dump
// ===========================================================================

TEST(WeatherCoeffFitterDump, InfoAndCoefficientTables) {
  StudySite site;
  const unsigned start = 1104537600u, end = 1136073600u;
  site.Coefficients();
  site.Weather(SteadyWeather(start - 3 * kHour, end + kHour, kHour));
  for (ENUMARRAY a : {kInfill, kRegular})
    site.Hexagons(a, SteadyHexagons(start - kHour, end + kHour, kHour));
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kInfill, start, end, 0., std::vector<MorvexEvent>(), 5, 1., true);
  CaptureStdout();
  fit->Dump(3);
  const std::string out = CapturedStdout();

  EXPECT_EQ(ReadFile(site.Output("fit_weather_coeff_run3.info")),
            "run id: 3 - array: infill - # of sec(theta) bins: 5\n"
            "start UTC time: 1104537600 - end UTC time: 1136073600\n");
  const std::vector<std::string> coeffs =
      Lines(ReadFile(site.Output("weather_coeff_run3.dat")));
  ASSERT_EQ(coeffs.size(), 10u);
  // Infill bin k from the file: -(1 + k) 1e-3, -0.5 - 0.01 k, -0.2 - 0.01 k;
  // uncertainties 0 before a fit, decay 1e-6 per hour.
  EXPECT_EQ(coeffs[0], "1  -0.001  0  -0.5  0  -0.2  0  1e-06  0");
  EXPECT_EQ(coeffs[1], "1.2  -0.001  0  -0.5  0  -0.2  0  1e-06  0");
  EXPECT_EQ(coeffs[8], "1.8  -0.005  0  -0.54  0  -0.24  0  1e-06  0");
  EXPECT_EQ(coeffs[9], "2  -0.005  0  -0.54  0  -0.24  0  1e-06  0");
  // Three of the four files are announced.
  const std::string dir = site.Output("");
  EXPECT_EQ(
      out, " -- info - WeatherCoeffFitter::Dump ---> writing output file " +
               dir +
               "fit_weather_coeff_run3.info\n"
               " -- info - WeatherCoeffFitter::Dump ---> writing output file " +
               dir +
               "weather_coeff_run3.dat\n"
               " -- info - WeatherCoeffFitter::Dump ---> writing output file " +
               dir + "rate_run3.dat\n");
  EXPECT_EQ(Lines(ReadFile(site.Output("rate_run3.dat"))).size(), 5u * 365);
  EXPECT_EQ(Lines(ReadFile(site.Output("diurne_rate_run3.dat"))).size(),
            5u * 24);
}

// 53 hours of steady weather at the reference values and steady area
// (195 km^2), h % 3 events in hour h; hour 30 starts in a bad period.
class RateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hexagon samples 100 s off the hours, so that the one-second bad
    // period zeroes none of them.
    site_.Steady(kT0, kT0 + 53 * kHour, 100);
    site_.BadPeriods(kRegular, {{kT0 + 30 * kHour, kT0 + 30 * kHour}});
    std::vector<MorvexEvent> events;
    for (unsigned h = 0; h < 53; ++h)
      for (unsigned k = 0; k < h % 3; ++k)
        events.push_back(Event(kT0 + kHour * h + 100 * k, 20, 1));
    fit_ = testsupport::MakeQuietly<WeatherCoeffFitter>(
        kRegular, kT0, kT0 + 53 * kHour, 0., events, 1, 2., true);
  }
  void Dump(int runId) {
    CaptureStdout();
    fit_->Dump(runId);
    CapturedStdout();
  }

  StudySite site_;
  std::unique_ptr<WeatherCoeffFitter> fit_;
};

TEST_F(RateFilesTest, DailyAndHourOfDayRates) {
  ASSERT_EQ(fit_->_HourP[30], kInvalid);
  Dump(7);
  for (const char* name :
       {"fit_weather_coeff_run7.info", "weather_coeff_run7.dat",
        "rate_run7.dat", "diurne_rate_run7.dat"})
    EXPECT_TRUE(FileExists(site_.Output(name))) << name;

  // Only day 0 is complete and entirely used (day 1 holds hour 30): 24
  // events over 24 hours of 195 km^2, expected as observed.
  const double a = kRegularArea;
  EXPECT_EQ(ReadFile(site_.Output("rate_run7.dat")),
            Row(0, 0, 24 / (24 * a) * 24, 24 * 24 / (24 * a),
                24 * std::sqrt(24.) / (24 * a)) +
                "\n");

  // Every used hour expects the same; slot 6 has hour 6 only (no event),
  // slot 1 hours 1, 25, 49 (one event each), slot 7 hours 7 and 31.
  const std::vector<std::string> diurne =
      Lines(ReadFile(site_.Output("diurne_rate_run7.dat")));
  ASSERT_EQ(diurne.size(), 24u);
  const double expected = 24 * (52 / (52 * a));
  EXPECT_EQ(diurne[0], Row(0.5, expected, 0, 0));
  EXPECT_EQ(diurne[1],
            Row(1.5, expected, 24 * 3 / (3 * a), 24 * std::sqrt(3.) / (3 * a)));
  EXPECT_EQ(diurne[2],
            Row(2.5, expected, 24 * 6 / (3 * a), 24 * std::sqrt(6.) / (3 * a)));
  EXPECT_EQ(diurne[6], Row(6.5, expected, 0, 0));
  EXPECT_EQ(diurne[7],
            Row(7.5, expected, 24 * 2 / (2 * a), 24 * std::sqrt(2.) / (2 * a)));
  for (unsigned s = 0; s < 24; ++s)
    EXPECT_EQ(diurne[s].substr(0, diurne[s].find(' ')), Row(s + 0.5));
}

TEST_F(RateFilesTest, DecayAndWeatherEnterTheExpectedRates) {
  // Decay 0.001 per hour between hours 10 and 20: the factor is 1 at hour
  // 5, 0.995 at hour 15 and 0.99 at hour 25. Leave only those in slots 5,
  // 15 and 1.
  fit_->_HourCrit1 = 10;
  fit_->_HourCrit2 = 20;
  fit_->_Decay[kRegular][0] = 0.001;
  for (unsigned h = 26; h < 53; ++h) fit_->_HourP[h] = kInvalid;
  fit_->_HourP[1] = kInvalid;
  Dump(8);
  auto expectedOf = [&](unsigned slot) {
    const std::vector<std::string> lines =
        Lines(ReadFile(site_.Output("diurne_rate_run8.dat")));
    std::istringstream in(lines.at(slot));
    double x, e;
    in >> x >> e;
    return e;
  };
  EXPECT_NEAR(expectedOf(15) / expectedOf(5), 0.995, 1e-5);  // 6 digits
  EXPECT_NEAR(expectedOf(1) / expectedOf(5), 0.99, 1e-5);

  // The modulation multiplies the stored size coefficients back by 2.346,
  // each with its own deviation of hour 5 (hour 15 stays at the reference):
  // 1 hPa above P0 with alphaP = -0.001 weighs 1 - 0.002346; a daily
  // density 0.01 above rho0 (the density equal to it) with alphaRho = -0.5
  // weighs 1 - 0.01173; a density 0.01 above the daily density with
  // betaRho = -0.2 weighs 1 - 0.004692.
  fit_->_Decay[kRegular][0] = 0;
  fit_->_AlphaP[kRegular][0] = -0.001;
  fit_->_AlphaRho[kRegular][0] = -0.5;
  fit_->_BetaRho[kRegular][0] = -0.2;
  struct Case {
    double dP, dDaily, dRho, weight;
  };
  const Case cases[] = {{1, 0, 0, 1 - 0.002346},
                        {0, 0.01, 0, 1 - 0.01173},
                        {0, 0, 0.01, 1 - 0.004692}};
  int runId = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(runId);
    fit_->_HourP[5] = kP0 + c.dP;
    fit_->_HourRhoDaily[5] = kRho0 + c.dDaily;
    fit_->_HourRho[5] = kRho0 + c.dDaily + c.dRho;
    Dump(runId);
    const std::vector<std::string> lines = Lines(ReadFile(
        site_.Output("diurne_rate_run" + std::to_string(runId) + ".dat")));
    auto expectedOfSlot = [&](unsigned slot) {
      std::istringstream in(lines.at(slot));
      double x, e;
      in >> x >> e;
      return e;
    };
    EXPECT_NEAR(expectedOfSlot(5) / expectedOfSlot(15), c.weight, 1e-5);
    ++runId;
  }
}

TEST(WeatherCoeffFitterDump, StudyUnderADayHasNoDailyRates) {
  StudySite site;
  site.Steady(kT0, kT0 + 20 * kHour);
  const std::vector<MorvexEvent> events = {Event(kT0 + 10, 20, 1)};
  auto fit = testsupport::MakeQuietly<WeatherCoeffFitter>(
      kRegular, kT0, kT0 + 20 * kHour, 0., events, 1, 2., true);
  CaptureStdout();
  fit->Dump(0);
  CapturedStdout();
  ASSERT_TRUE(FileExists(site.Output("rate_run0.dat")));
  EXPECT_EQ(ReadFile(site.Output("rate_run0.dat")), "");
  // Slots 20 to 23 have no hour: their rates are not numbers.
  const std::vector<std::string> diurne =
      Lines(ReadFile(site.Output("diurne_rate_run0.dat")));
  ASSERT_EQ(diurne.size(), 24u);
  EXPECT_NE(diurne[23].find("nan"), std::string::npos) << diurne[23];
  EXPECT_EQ(diurne[23].substr(0, 6), "23.5  ");
}

// ===========================================================================
// EventRate
// ===========================================================================

// Infill study of three days and five hours with weather that changes over
// the day; 40 + h % 7 events in hour h, energies from an E^-2 spectrum
// between 0.05 and 5 EeV. Hour 30 starts in a bad period.
class EventRateTest : public ::testing::Test {
 protected:
  static constexpr unsigned kHours = 77;
  static constexpr unsigned kEnd = kT0 + kHours * kHour;
  // Record times just before a lookup at t, which uses the record before t:
  // pressure of hour 5 on day 1; density two hours before hour 9 on day 2
  // (which also takes the pressure of hour 7 on day 2).
  static constexpr unsigned kBadPressure = kT0 + kDay + 5 * kHour - 300;
  static constexpr unsigned kBadDensity = kT0 + 2 * kDay + 7 * kHour - 300;
  // The same for the rate model, which looks the weather up at the middle
  // of the hour.
  static constexpr unsigned kBadPressureMid = kBadPressure + kHour / 2;
  static constexpr unsigned kBadDensityMid = kBadDensity + kHour / 2;

  void SetUp() override {
    site_.Coefficients();
    std::vector<WeatherRecord> records;
    for (unsigned t = kT0 - 3 * kHour; t <= kEnd + 2 * kHour; t += 300) {
      const double phase =
          2 * morvex::kPi * (static_cast<double>(t) - kT0) / kDay;
      int q = 0;
      if (t == kBadPressure || t == kBadPressureMid) q = 11;
      if (t == kBadDensity || t == kBadDensityMid) q = 101;
      records.push_back({t, kP0 + 10 * std::sin(phase),
                         kRho0 + 0.01 + 0.02 * std::cos(phase), kRho0 + 0.01,
                         q});
    }
    site_.Weather(records);
    for (ENUMARRAY a : {kInfill, kRegular})
      site_.Hexagons(a, SteadyHexagons(kT0 - kHour + 100, kEnd + kHour, 600));
    site_.BadPeriods(kInfill, {{kT0 + 30 * kHour, kT0 + 30 * kHour}});

    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0, 1);
    const double s2max = std::pow(std::sin(55 * morvex::kPi / 180), 2);
    for (unsigned h = 0; h < kHours; ++h)
      for (unsigned k = 0; k < 40 + h % 7; ++k) {
        // E^-2 between 0.05 and 5 EeV; sin^2(theta) uniform below 55 deg.
        const double e = 1 / (1 / 0.05 - u(gen) * (1 / 0.05 - 1 / 5.));
        const double theta =
            std::asin(std::sqrt(u(gen) * s2max)) * 180 / morvex::kPi;
        events_.push_back(Event(kT0 + kHour * h + 40 * k, theta, e));
      }
  }

  std::unique_ptr<EventRate> Make() {
    return testsupport::MakeQuietly<EventRate>(kInfill, kT0, kEnd, 0.05,
                                               events_, 5., true);
  }
  // Fit with standard output captured; returns it.
  std::string Fit(EventRate& rate) {
    CaptureStdout();
    CaptureStderr();
    rate.Fit(events_, 0);
    CapturedStderr();
    return CapturedStdout();
  }

  StudySite site_;
  std::vector<MorvexEvent> events_;
};

TEST_F(EventRateTest, ObservedRatePerHourOfDay) {
  auto rate = Make();
  EXPECT_EQ(rate->_NBins, 1u);
  EXPECT_EQ(rate->_NDayBins, 24u);
  EXPECT_EQ(rate->_EMin, 0.05);
  EXPECT_EQ(rate->_EMax, 5.);
  rate->Compute();
  const double a = kInfillArea;
  for (unsigned b = 0; b < 24; ++b) {
    SCOPED_TRACE(b);
    // Hour i of the study goes to bin i % 24. Not used: hour 30 (bad
    // period) and hours 29 and 55, whose daily density at the start comes
    // from a record refused with the fit's quality code 0.
    double n = 0, hours = 0;
    for (unsigned h = b; h < kHours; h += 24) {
      if (h == 30 || h == 29 || h == 55) continue;
      n += 40 + h % 7;
      ++hours;
    }
    EXPECT_NEAR(rate->_AreaSum[b], hours * a, 1e-9);
    EXPECT_NEAR(rate->_Observed[b], 24 * n / (hours * a), 1e-12);
    EXPECT_NEAR(rate->_ErrObserved[b], 24 * std::sqrt(n) / (hours * a), 1e-12);
    EXPECT_EQ(rate->_Expected[b], 0.);
  }
}

TEST_F(EventRateTest, FitResultsPrintedAndIndependentOfTheCache) {
  auto rate = Make();
  rate->Compute();
  ASSERT_TRUE(EventRate::CacheEfficiencies);
  const std::string cached = Fit(*rate);

  // One objective line per call (after the lines of the efficiency
  // extraction), then the three parameters, the exponent a constant 0.
  const std::vector<std::string> lines = Lines(cached);
  ASSERT_GE(lines.size(), 4u);
  const std::string num = "-?[0-9]\\.[0-9]{3}e[-+][0-9]{2}";
  size_t calls = 0;
  for (const std::string& line : lines)
    if (std::regex_match(
            line, std::regex("\t" + num + " " + num + " 0\\.000e\\+00 " + num)))
      ++calls;
  EXPECT_GT(calls, 3u);
  EXPECT_TRUE(std::regex_match(
      lines[lines.size() - 3],
      std::regex(" -- info - EventRate::Fit ---> param #0: \\(" + num +
                 " \\+/- " + num + "\\)")));
  EXPECT_TRUE(std::regex_match(
      lines[lines.size() - 2],
      std::regex(" -- info - EventRate::Fit ---> param #1: \\(" + num +
                 " \\+/- " + num + "\\)")));
  EXPECT_EQ(lines.back(),
            " -- info - EventRate::Fit ---> param #2: (0.000e+00 +/- "
            "0.000e+00)");
  EXPECT_GT(rate->_Param[0], 0.);
  EXPECT_GT(rate->_ErrParam[0], 0.);
  EXPECT_EQ(rate->_Param[2], 0.);
  // A chi-square over the 24 hour-of-day bins with two free parameters.
  const FitOutcome& o = rate->_RateFit;
  EXPECT_EQ(o._Status, kFitOk);
  EXPECT_FALSE(o._LogLikelihood);
  EXPECT_EQ(o._NPoints, 24);
  EXPECT_EQ(o._NFree, 2);
  EXPECT_EQ(o._NDF, 22);
  const double chi2[3] = {rate->_Param[0], rate->_Param[1], rate->_Param[2]};
  CaptureStdout();
  EXPECT_NEAR(o._FMin, rate->FitFCN(chi2), 1e-9 * o._FMin);
  CapturedStdout();
  EXPECT_NEAR(std::sqrt(o.Cov(1, 1)), rate->_ErrParam[1],
              1e-12 * rate->_ErrParam[1]);

  // The expected rates of the fit are those of ExpectedRate, bit for bit.
  for (unsigned i = 0; i < 24; ++i)
    EXPECT_EQ(rate->_Expected[i], rate->ExpectedRate(i, rate->_Param)) << i;
  EXPECT_EQ(rate->_Expected[3], rate->ExpectedRate(3, nullptr));

  // Computing everything at every step changes nothing.
  const std::vector<double> expected = rate->_Expected;
  const double param[3] = {rate->_Param[0], rate->_Param[1], rate->_Param[2]};
  const double err[3] = {rate->_ErrParam[0], rate->_ErrParam[1],
                         rate->_ErrParam[2]};
  EventRate::CacheEfficiencies = false;
  const std::string direct = Fit(*rate);
  EXPECT_EQ(direct, cached);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(rate->_Param[k], param[k]);
    EXPECT_EQ(rate->_ErrParam[k], err[k]);
  }
  EXPECT_EQ(rate->_Expected, expected);
}

// A study without events has nothing to fit: no start values as results.
TEST_F(EventRateTest, NoFitWithoutEvents) {
  for (unsigned withEvents : {0u, 1u}) {
    SCOPED_TRACE(withEvents);
    // No event at all, or events in a single hour of the day.
    std::vector<MorvexEvent> events;
    if (withEvents)
      for (unsigned d = 0; d < 3; ++d)
        events.push_back(Event(kT0 + kDay * d + 100, 20, 1));
    auto rate = testsupport::MakeQuietly<EventRate>(kInfill, kT0, kEnd, 0.05,
                                                    events, 5., true);
    rate->Compute();
    CaptureStdout();
    CaptureStderr();
    rate->Fit(events, 0);
    const std::string out = CapturedStdout();
    const std::string err = CapturedStderr();
    EXPECT_EQ(rate->_RateFit._Status, kFitNoData);
    EXPECT_EQ(rate->_RateFit._NPoints, static_cast<int>(withEvents));
    EXPECT_NE(err.find("EventRate::Fit ---> rate not fitted: " +
                       std::to_string(withEvents) + " hour-of-day bins"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("param #"), std::string::npos) << out;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(rate->_Param[k], 0.);
      EXPECT_EQ(rate->_ErrParam[k], 0.);
    }
    for (double e : rate->_Expected) EXPECT_EQ(e, 0.);
  }
}

TEST_F(EventRateTest, ExpectedRateAndItsIntegrand) {
  auto rate = Make();
  rate->Compute();
  Fit(*rate);

  // Without the weather effect every bin expects the same, also those that
  // lose a day (hour 5: pressure of day 1; hour 9: density of day 2, two
  // hours before; hour 7: pressure of day 2): their two usable days stand
  // for the three of the study, as the observed rates are means per day.
  const double flat[3] = {1, 0, 0};
  const double full = rate->ExpectedRate(0, flat);
  EXPECT_GT(full, 0.);
  for (unsigned h = 0; h < 24; ++h) {
    SCOPED_TRACE(h);
    EXPECT_NEAR(rate->ExpectedRate(h, flat), full, 1e-14 * full);
  }
  // With it, the rates follow the weather of the hour.
  const double weather[3] = {1, 1, 0};
  EXPECT_NE(rate->ExpectedRate(6, weather), rate->ExpectedRate(18, weather));
  // The norm multiplies.
  const double twice[3] = {2, 1, 0};
  EXPECT_EQ(rate->ExpectedRate(12, twice), 2 * rate->ExpectedRate(12, weather));

  // Integrand: a weather 10 hPa above P0 with alphaP = -0.01 shifts the
  // energy down by 1.1, so the efficiency there is lower. A huge negative
  // amplitude drives the combination above 1 (taken as 1), a huge positive
  // one below 0 (taken as 0); at 1 the integrand is the power law itself,
  // with slope -2.95 below 0.09 EeV and -3.3 from there on.
  Parameters p;
  for (double& s : p._Par) s = 0;
  p._Par[10] = -0.01;
  p._Par[13] = kP0;
  p._Par[15] = kP0 + 10;
  p._Par[14] = p._Par[16] = p._Par[17] = kRho0;
  p._Array = kInfill;
  const double below = 0.0899999;
  p._Par[1] = -1e6;
  EXPECT_EQ(intgrd_expectedrate(below, p), std::pow(below, -2.95));
  EXPECT_EQ(intgrd_expectedrate(0.09, p), std::pow(0.09, -3.3));
  EXPECT_EQ(intgrd_expectedrate(0.2, p), std::pow(0.2, -3.3));
  p._Par[1] = 1e6;
  EXPECT_EQ(intgrd_expectedrate(below, p), 0.);
  EXPECT_EQ(intgrd_expectedrate(0.2, p), 0.);
  // amp 0: the weather does not matter.
  p._Par[1] = 0;
  const double unshifted = intgrd_expectedrate(0.2, p);
  p._Par[15] = kP0 - 30;
  EXPECT_EQ(intgrd_expectedrate(0.2, p), unshifted);

  // Each weather term shifts the energy by its own deviation: the
  // integrand against the mean efficiency of the same model (extracted
  // again from the same events) at e and at e / factor, half applied.
  auto model = testsupport::MakeQuietly<Efficiency>(kInfill);
  testsupport::Quietly(
      [&] { model->Run(events_, Efficiency::kRunWithoutFiles); });
  p._Par[1] = 0.5;
  p._Par[10] = -0.01;  // alphaP
  p._Par[11] = -0.5;   // alphaRho
  p._Par[12] = -0.2;   // betaRho
  struct Weather {
    double p, rho, rhoDaily, factor;
  };
  const Weather weathers[] = {
      {kP0 + 10, kRho0, kRho0, 1.1},          // pressure
      {kP0, kRho0 + 0.1, kRho0 + 0.1, 1.05},  // daily density
      {kP0, kRho0 + 0.1, kRho0, 1.02},        // density - daily density
      {kP0 + 10, kRho0 + 0.1, kRho0 + 0.1, 1.15},
  };
  for (const Weather& w : weathers) {
    p._Par[15] = w.p;
    p._Par[16] = w.rho;
    p._Par[17] = w.rhoDaily;
    for (const double e : {0.08, 0.2}) {
      SCOPED_TRACE(testing::Message() << w.factor << " " << e);
      const double eps0 = model->MeanValue(e, nullptr);
      const double eps1 = model->MeanValue(e / w.factor, nullptr);
      ASSERT_GT(std::fabs(eps1 - eps0), 1e-4);
      const double expected =
          std::pow(e, e < 0.09 ? -2.95 : -3.3) * (eps0 + 0.5 * (eps1 - eps0));
      EXPECT_NEAR(intgrd_expectedrate(e, p), expected, 1e-12 * expected);
    }
  }
}

// The observed rate of an hour-of-day bin is the mean over its hours. For
// observed rates that are the hourly means of the rate model itself (its
// weather taken every minute), the fit gives back amp = 1 within the 0.3 %
// by which an hour's mean flattens a daily cycle. Regression: the weather
// of the hour's first second, half an hour ahead of the hour's mean, gave
// an amplitude 1.1 % low.
TEST_F(EventRateTest, AmplitudeOfHourlyMeanRates) {
  auto rate = Make();
  rate->Compute();
  Fit(*rate);  // the efficiency model of the integrand
  Parameters rec;
  for (double& v : rec._Par) v = 0;
  rec._Par[1] = 1;
  rec._Par[10] = rate->_AlphaP[kInfill][0];
  rec._Par[11] = rate->_AlphaRho[kInfill][0];
  rec._Par[12] = rate->_BetaRho[kInfill][0];
  rec._Par[13] = rate->_P0;
  rec._Par[14] = rate->_Rho0;
  rec._Array = kInfill;
  for (unsigned b = 0; b < 24; ++b) {
    double sum = 0;
    int samples = 0;
    for (unsigned d = 0; d < 3; ++d)
      for (unsigned m = 0; m < 60; ++m) {
        const unsigned t = kT0 + b * kHour + d * kDay + 60 * m + 30;
        rec._Par[15] = rate->Pressure(t, 10);
        rec._Par[16] = rate->Density(t - 7200, 100);
        rec._Par[17] = rate->DailyDensity(t, 100);
        if (rec._Par[15] < 0 || rec._Par[16] < 0 || rec._Par[17] < 0) continue;
        sum += LogIntegrate(intgrd_expectedrate, rate->_EMin, rate->_EMax, rec,
                            20);
        ++samples;
      }
    ASSERT_GT(samples, 0);
    rate->_Observed[b] = 1e-3 * sum / samples;
    rate->_ErrObserved[b] = 1e-6 * sum / samples;
  }
  Fit(*rate);
  EXPECT_NEAR(rate->_Param[1], 0.997, 0.003);
}

TEST_F(EventRateTest, DumpWritesParametersAndRates) {
  auto rate = Make();
  rate->Compute();
  Fit(*rate);
  CaptureStdout();
  rate->Dump(7);
  const std::string out = CapturedStdout();
  EXPECT_EQ(out, " -- info - EventRate::Dump ---> writing output file " +
                     site_.Output("rate_study_run_7.info") + "\n");

  std::ostringstream info;
  info << "run id: 7 - array: infill - # of sec(theta) bins: 1\n"
       << "start UTC time: " << kT0 << " - end UTC time: " << kEnd << '\n';
  for (int k = 0; k < 3; ++k)
    info << "param #" << k << ": (" << rate->_Param[k] << " +/- "
         << rate->_ErrParam[k] << ")\n";
  EXPECT_EQ(ReadFile(site_.Output("rate_study_run_7.info")), info.str());

  const std::vector<std::string> lines =
      Lines(ReadFile(site_.Output("event_rate_run_7.dat")));
  ASSERT_EQ(lines.size(), 24u);
  for (unsigned i = 0; i < 24; ++i)
    EXPECT_EQ(lines[i], Row(i + 0.5, rate->_Expected[i], rate->_Observed[i],
                            rate->_ErrObserved[i]));
}

TEST_F(EventRateTest, StudyUnderADayExpectsNothing) {
  auto rate = testsupport::MakeQuietly<EventRate>(
      kInfill, kT0, kT0 + 20 * kHour, 0.05, events_, 5., true);
  rate->Compute();
  const double par[3] = {1, 1, 0};
  for (unsigned h = 0; h < 24; ++h) EXPECT_EQ(rate->ExpectedRate(h, par), 0.);
}

TEST_F(EventRateTest, StepsOutOfOrderAreFatal) {
  auto rate = Make();
  EXPECT_EXIT(rate->Fit(events_, 0), ::testing::ExitedWithCode(1),
              "EventRate::Fit ---> no observed rates: EventRate::Compute "
              "must run before Fit");
  EXPECT_EXIT(rate->Dump(1), ::testing::ExitedWithCode(1),
              "EventRate::Dump ---> no observed rates: EventRate::Compute "
              "must run before Dump");
  rate->Compute();
  const double par[3] = {1, 1, 0};
  EXPECT_EXIT(rate->ExpectedRate(0, par), ::testing::ExitedWithCode(1),
              "EventRate::ExpectedRate ---> no efficiency model: "
              "EventRate::Fit has not run");
}

// The model kept after one study's Fit is not used by another study that
// has not been fitted (it may be of the other array); the fitted study
// still has it.
TEST_F(EventRateTest, ExpectedRateUsesOnlyTheStudysOwnEfficiencyModel) {
  auto fitted = Make();
  fitted->Compute();
  Fit(*fitted);
  auto other = testsupport::MakeQuietly<EventRate>(kRegular, kT0, kEnd, 0.05,
                                                   events_, 5., true);
  other->Compute();
  const double par[3] = {1, 1, 0};
  EXPECT_EXIT(other->ExpectedRate(0, par), ::testing::ExitedWithCode(1),
              "EventRate::ExpectedRate ---> no efficiency model: "
              "EventRate::Fit has not run");
  EXPECT_EQ(fitted->ExpectedRate(4, nullptr), fitted->_Expected[4]);
}

}  // namespace
