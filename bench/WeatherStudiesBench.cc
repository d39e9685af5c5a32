// Weather studies over ten years (about 87,600 hours) of the regular array.
//
// Writes ten years of weather records (every 10 minutes), hourly hexagon
// counts in yearly archives, bad periods and about 175,000 events, then
// measures:
//  - the WeatherCoeffFitter constructor (weather and hexagon loading, hourly
//    counts and averages), the same with the weather series and the hexagon
//    data loaded once beforehand and shared, and Run with 5 sec(theta) bins;
//  - EventRate::Fit against one evaluation of the 24 expected rates at the
//    fit's start parameters; target: Fit <= 3x that evaluation.
// Unless --no-check is given, the fit is repeated with
// EventRate::CacheEfficiencies off (everything computed at every step) and
// its results are compared bit for bit.
//
// Usage: WeatherStudiesBench [--no-check] [years]   (default 10 years, up to
//        2014-01-01; fewer years end after as many years of 365 days)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HexagonTools.h"
#include "IoMorvex.h"
#include "StdoutTools.h"
#include "TuvoUtil.h"
#include "WeatherTools.h"

namespace {

using benchsupport::Clock;
using benchsupport::Seconds;

// From 2004-01-01 00:00:00 UTC over gYears years (ten: to 2014-01-01).
constexpr unsigned kStart = 1072915200u;
int gYears = 10;
unsigned gEnd = 1388534400u;
constexpr unsigned kHour = 3600;
constexpr double kP0 = 862;
constexpr double kRho0 = 1.06;

unsigned GpsOf(unsigned utc) { return morvex::UTCToGPS(utc); }

void WriteInputs(const std::string& root) {
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> u(0, 1);
  const double twoPi = 2 * morvex::kPi;

  std::string coeffs = "862 1.06\n";
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 5; ++k) coeffs += "-0.001 -0.8 -0.3\n";
  benchsupport::WriteText(root + "weather/WeatherCoeffs.dat", coeffs);

  std::string series;
  char line[160];
  for (unsigned t = kStart - 4 * kHour; t <= gEnd + 2 * kHour; t += 600) {
    const double s = static_cast<double>(t) - kStart;
    const double day = std::floor(s / 86400);
    const double rhoDaily = kRho0 + 0.03 * std::sin(twoPi * day / 11 + 0.3);
    const double p = kP0 + 8 * std::sin(twoPi * s / (3.7 * 86400)) +
                     4 * std::sin(twoPi * s / 43200);
    const double rho = rhoDaily + 0.02 * std::sin(twoPi * s / 86400 + 1);
    const int quality = u(gen) < 0.01 ? 5 : 0;
    snprintf(line, sizeof line, "%u 0 %.3f %.5f %.5f 0 0 %d 0\n", t, p, rho,
             rhoDaily, quality);
    series += line;
  }
  benchsupport::WriteText(root + "weather/utctprh.dat", series);

  // Bad periods: a hundred per array, from minutes to a day.
  for (int a = 0; a < 2; ++a) {
    std::string bad;
    for (int i = 0; i < 100; ++i) {
      const unsigned from =
          kStart + static_cast<unsigned>(u(gen) * (gEnd - kStart));
      const unsigned to = from + static_cast<unsigned>(u(gen) * 86400);
      snprintf(line, sizeof line, "%u 0 0 0 0 0 0 0 %u 0 0 0 0 0 0 0\n", from,
               to);
      bad += line;
    }
    benchsupport::WriteText(
        root + (a == 0 ? "bad/InfillBadPeriods_010808_300915.dat"
                       : "bad/BadPeriods_010104_300915.dat"),
        bad);
  }

  // Hourly hexagon counts, one archive per year and array.
  for (int year = 0; year < gYears; ++year) {
    std::string regular, infill;
    const unsigned from =
        kStart + year * 365u * 86400u - (year == 0 ? kHour : 0);
    const unsigned to =
        year == gYears - 1 ? gEnd + kHour : from + 365u * 86400u;
    for (unsigned t = from; t < to; t += kHour) {
      const double n = 1000 + 300 * std::sin(twoPi * (t - kStart) / 3.0e8);
      snprintf(line, sizeof line, "%u %.1f 0 0\n", GpsOf(t), n);
      regular += line;
      snprintf(line, sizeof line, "%u 0 %.1f\n", GpsOf(t), n / 20);
      infill += line;
    }
    benchsupport::WriteBz2(
        root + "hexregular/HexagonsMn_" + std::to_string(2004 + year) + ".bz2",
        regular);
    benchsupport::WriteBz2(root + "hexinfill/Infill_HexagonsHr_" +
                               std::to_string(2004 + year) + ".bz2",
                           infill);
  }
}

// About two events per hour; energies from an E^-2 spectrum between 0.3 and
// 30 EeV, sin^2(theta) uniform below 60 degrees.
std::vector<MorvexEvent> MakeEvents() {
  std::mt19937 gen(99);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<MorvexEvent> events;
  const unsigned nHours = (gEnd - kStart) / kHour;
  for (unsigned h = 0; h < nHours; ++h) {
    const int n = u(gen) < 0.5 ? 2 : (u(gen) < 0.5 ? 1 : 3);
    for (int k = 0; k < n; ++k) {
      MorvexEvent e;
      e._UTC = kStart + kHour * h + static_cast<unsigned>(u(gen) * 3599);
      e._Theta = std::asin(std::sqrt(u(gen) * 0.75)) * 180 / morvex::kPi;
      e._Energy = 1 / (1 / 0.3 - u(gen) * (1 / 0.3 - 1 / 30.));
      e._Aux38 = 0;
      e._Array = kRegular;
      events.push_back(e);
    }
  }
  return events;
}

// Standard output sent to /dev/null while the object lives (the fits print
// a line per step).
using Quiet = morvex::SilencedStdout;

}  // namespace

int main(int argc, char** argv) {
  bool check = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-check") == 0) {
      check = false;
    } else {
      gYears = std::min(10, std::max(1, atoi(argv[i])));
      if (gYears < 10)
        gEnd = kStart + static_cast<unsigned>(gYears) * 365u * 86400u;
    }
  }
  const std::string root = benchsupport::MakeTempDir(
      "morvex-weather-bench",
      {"weather/", "bad/", "hexregular/", "hexinfill/", "scratch/", "output/"});
  gWeatherDir = root + "weather/";
  gBadPeriodDir = root + "bad/";
  gHexagonDir = root + "hexregular/";
  gHexagonT3CorDir = root + "hexinfill/";
  gScratchDir = root + "scratch/";
  gOutputDir = root + "output/";

  fprintf(stderr, "writing %d years of inputs...\n", gYears);
  WriteInputs(root);
  std::vector<MorvexEvent> events = MakeEvents();

  double tCtor, tRun;
  unsigned nHours;
  {
    Quiet quiet;
    Clock::time_point t0 = Clock::now();
    WeatherCoeffFitter fitter(kRegular, kStart, gEnd, 0.3, events, 5, 30.,
                              true);
    tCtor = Seconds(t0);
    nHours = fitter._NHours;
    t0 = Clock::now();
    fitter.Run();
    tRun = Seconds(t0);
  }

  // The same construction on a weather series and hexagon data loaded
  // once and shared: the loading is left out, the tables are the same.
  double tLoad, tShared;
  bool sameTables = true;
  {
    Quiet quiet;
    Clock::time_point t0 = Clock::now();
    const WeatherCorrector weather;
    HexagonData hexagons;
    tLoad = Seconds(t0);
    WeatherCoeffFitter own(kRegular, kStart, gEnd, 0.3, events, 5, 30., true);
    WeatherCoeffFitter::SharedWeather = &weather;
    WeatherCoeffFitter::SharedHexagons = &hexagons;
    t0 = Clock::now();
    WeatherCoeffFitter shared(kRegular, kStart, gEnd, 0.3, events, 5, 30.,
                              true);
    tShared = Seconds(t0);
    WeatherCoeffFitter::SharedWeather = nullptr;
    WeatherCoeffFitter::SharedHexagons = nullptr;
    sameTables =
        own._HourP == shared._HourP && own._HourRho == shared._HourRho &&
        own._HourRhoDaily == shared._HourRhoDaily &&
        own._HourArea == shared._HourArea && own._Counts == shared._Counts;
  }

  double tFit, tRates, tDirect = 0;
  bool identical = true;
  double param[3], rateSum;
  {
    Quiet quiet;
    EventRate rate(kRegular, kStart, gEnd, 0.3, events, 30., true);
    rate.Compute();
    Clock::time_point t0 = Clock::now();
    rate.Fit(events, 0);
    tFit = Seconds(t0);
    for (int k = 0; k < 3; ++k) param[k] = rate._Param[k];

    // The 24 expected rates at the start parameters, with the efficiency
    // model of the fit.
    const double start[3] = {0.00033, 1.0, 0};
    t0 = Clock::now();
    double sum = 0;
    for (unsigned h = 0; h < 24; ++h) sum += rate.ExpectedRate(h, start);
    tRates = Seconds(t0);
    rateSum = sum;

    if (check) {
      const std::vector<double> expected = rate._Expected;
      const double err[3] = {rate._ErrParam[0], rate._ErrParam[1],
                             rate._ErrParam[2]};
      EventRate::CacheEfficiencies = false;
      t0 = Clock::now();
      rate.Fit(events, 0);
      tDirect = Seconds(t0);
      EventRate::CacheEfficiencies = true;
      for (int k = 0; k < 3; ++k)
        identical = identical && rate._Param[k] == param[k] &&
                    rate._ErrParam[k] == err[k];
      identical = identical && rate._Expected == expected;
    }
  }

  printf("weather studies, regular array, %u hours, %zu events\n", nHours,
         events.size());
  printf("  WeatherCoeffFitter constructor       %8.3f s\n", tCtor);
  printf("  weather series + hexagons loaded     %8.3f s\n", tLoad);
  printf("  constructor on the shared loads      %8.3f s  (tables %s)\n",
         tShared, sameTables ? "identical" : "DIFFERENT");
  printf("  WeatherCoeffFitter::Run (5 bins)     %8.3f s\n", tRun);
  printf(
      "  EventRate::Fit                       %8.3f s  (norm %.4e, amp %.4f)\n",
      tFit, param[0], param[1]);
  printf("  24 expected rates at start values    %8.3f s  (sum %.4e)\n", tRates,
         rateSum);
  printf("  ratio Fit / 24 expected rates        %8.2f   (target <= 3)\n",
         tFit / tRates);
  if (check) {
    printf("  EventRate::Fit, no efficiency cache  %8.3f s\n", tDirect);
    printf("  results with and without the cache   %s\n",
           identical ? "identical" : "DIFFERENT");
  }
  benchsupport::RemoveTree(root);
  return identical && sameTables ? 0 : 1;
}
