// "WeatherCoeffs.dat" and "utctprh.dat" through WeatherData and
// WeatherCorrector, and their lookups.
//
// Input: a first line whose first character gives the number of sec(theta)
// bins of the WeatherData under test (0 to 7; the corrector always has 5)
// and whose second character, when it is '1', puts 1200 generated records
// (one a minute from 1000000000) in front of the series, so that every pass
// of the coarse-to-fine search takes part; then sections separated by lines
// "%%": the coefficient file, the time series, and optionally UTC seconds to
// look up (decimal, white space between). Both files are always written (a
// missing section makes an empty file), so that the missing-file fatal path is
// never taken.
//
// Index, Pressure, Density and DailyDensity are compared with the record
// interval found from the ordering of the series (the decimal search itself
// for a series out of order) and the interpolation rule, at the given
// seconds and around every record; lookups after the last record are
// counted; the coverage (first and last record, gaps) is compared with the
// spacing of neighbouring records; the corrector's factor is compared with
// the one built from those lookups.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "WeatherTools.h"

namespace {

using namespace fuzzsupport;

constexpr double kDegToRad = 0.017453292519943295;

// The record interval of a time, derived from the documented rule rather
// than copied from the library: 0 before the first record, the last record
// after the last one; otherwise, for a series in time order, the interval
// t[i] < utc <= t[i+1] just below the first record at or after utc (the
// first interval that contains utc). A series out of order has no such
// reading: there the rule is the decimal search itself, written here as
// whole jumps of each step followed by a scan for the first containing
// interval.
int ReferenceIndex(const std::vector<unsigned>& t, unsigned utc) {
  const size_t n = t.size();
  if (n == 0) return -1;
  if (utc < t.front()) return 0;
  if (utc > t.back()) return static_cast<int>(n - 1);
  if (std::is_sorted(t.begin(), t.end())) {
    const size_t j = static_cast<size_t>(
        std::lower_bound(t.begin(), t.end(), utc) - t.begin());
    return j == 0 ? 0 : static_cast<int>(j - 1);
  }
  size_t b = 0;
  for (size_t step : {1000000u, 100000u, 10000u, 1000u, 100u, 10u}) {
    // Number of whole jumps: the records b + step, b + 2 step, ... all exist
    // and lie before utc.
    size_t jumps = 0;
    while (b + (jumps + 1) * step < n && t[b + (jumps + 1) * step] < utc)
      ++jumps;
    b += jumps * step;
  }
  const auto found = std::adjacent_find(
      t.begin() + static_cast<std::ptrdiff_t>(b), t.end(),
      [utc](unsigned lo, unsigned hi) { return lo <= utc && utc <= hi; });
  return found == t.end() ? 0 : static_cast<int>(found - t.begin());
}

double ReferenceValue(const WeatherData& w, const std::vector<double>& v,
                      unsigned utc, int q, bool interpolate) {
  const int i = ReferenceIndex(w._Time, utc);
  if (i < 0) return WeatherData::kInvalid;
  const size_t k = static_cast<size_t>(i);
  const size_t n = w._Time.size();
  double value = v[k];
  if (interpolate && k > 0 && k < n - 1 && w._Time[k + 1] != w._Time[k]) {
    const double x = (static_cast<double>(utc) - w._Time[k]) /
                     (static_cast<double>(w._Time[k + 1]) - w._Time[k]);
    value = v[k + 1] * x + (1. - x) * v[k];
  }
  return w._Quality[k] > q ? WeatherData::kInvalid : value;
}

void CheckLookups(const WeatherData& w, unsigned utc) {
  static const int kQualities[] = {-1, 0, 10, 0x7FFFFFFF};
  const unsigned long long lateBefore = w._NLateLookups;
  const int index = w.Index(utc);
  FUZZ_CHECK(index == ReferenceIndex(w._Time, utc),
             "Index(%u) = %d, expected %d", utc, index,
             ReferenceIndex(w._Time, utc));
  for (int q : kQualities) {
    FUZZ_CHECK(Same(w.Pressure(utc, q), ReferenceValue(w, w._P, utc, q, true)),
               "Pressure(%u, %d)", utc, q);
    FUZZ_CHECK(Same(w.Density(utc, q), ReferenceValue(w, w._Rho, utc, q, true)),
               "Density(%u, %d)", utc, q);
    FUZZ_CHECK(Same(w.DailyDensity(utc, q),
                    ReferenceValue(w, w._RhoDaily, utc, q, false)),
               "DailyDensity(%u, %d)", utc, q);
  }
  // Every one of the 13 lookups after the last record is counted (a time
  // before the first record is not late, even in a series out of order).
  const bool late =
      !w._Time.empty() && utc >= w._Time.front() && utc > w._Time.back();
  FUZZ_CHECK(w._NLateLookups - lateBefore == (late ? 13u : 0u),
             "%llu late lookups counted at %u", w._NLateLookups - lateBefore,
             utc);
}

// Coverage: the first and last records, and the gaps as the intervals
// between neighbours whose difference exceeds the minimum.
void CheckCoverage(const WeatherData& w, double minSeconds) {
  const std::vector<unsigned>& t = w._Time;
  FUZZ_CHECK(w.FirstUTC() == (t.empty() ? 0u : t.front()), "FirstUTC %u",
             w.FirstUTC());
  FUZZ_CHECK(w.LastUTC() == (t.empty() ? 0u : t.back()), "LastUTC %u",
             w.LastUTC());
  std::vector<double> spacing(t.size());
  std::adjacent_difference(
      t.begin(), t.end(), spacing.begin(),
      [](unsigned hi, unsigned lo) { return static_cast<double>(hi) - lo; });
  const auto gaps = w.Gaps(minSeconds);
  size_t g = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    if (!(spacing[i] > minSeconds)) continue;
    FUZZ_CHECK(
        g < gaps.size() && gaps[g].first == t[i - 1] && gaps[g].second == t[i],
        "gap %zu of Gaps(%g)", g, minSeconds);
    ++g;
  }
  FUZZ_CHECK(g == gaps.size(), "Gaps(%g): %zu gaps, expected %zu", minSeconds,
             gaps.size(), g);
}

// The corrector's factor for bin k from the lookups: pressure with the
// caller's quality, densities two hours earlier and daily with 100; an
// unusable value of any of them makes the size unusable.
double ReferenceCorrection(const WeatherCorrector& c, int a, unsigned k,
                           double s, unsigned utc, int q) {
  const double p = c.Pressure(utc, q);
  const double rho = c.Density(utc - 7200u, 100);
  const double rhoDaily = c.DailyDensity(utc, 100);
  if (p < 0 || rho < 0 || rhoDaily < 0) return WeatherData::kInvalid;
  return (1. - c._AlphaP[a][k] * (p - c._P0) -
          c._AlphaRho[a][k] * (rhoDaily - c._Rho0) -
          c._BetaRho[a][k] * (rho - rhoDaily)) *
         s;
}

void CheckCorrection(const WeatherCorrector& c, unsigned utc) {
  static const double kThetas[] = {0., -30., 25., 45., 59.9, 60.};
  for (int a = 0; a < 2; ++a) {
    for (double theta : kThetas) {
      const unsigned k =
          static_cast<unsigned>((1. / cos(theta * kDegToRad) - 1.) * 5);
      const double got =
          c.CorrectSRef(theta, 40., utc, static_cast<ENUMARRAY>(a), 10);
      const double expected = ReferenceCorrection(c, a, k, 40., utc, 10);
      FUZZ_CHECK(Same(got, expected),
                 "CorrectSRef(%g, 40, %u, %d, 10) = %.17g, expected %.17g",
                 theta, utc, a, got, expected);
    }
    const double observed =
        c.ObservedEnergy(static_cast<ENUMARRAY>(a), 3., utc);
    const double factor = ReferenceCorrection(c, a, 0, 1., utc, 10);
    const double expected = factor == WeatherData::kInvalid ? -1. : 3. / factor;
    FUZZ_CHECK(Same(observed, expected),
               "ObservedEnergy(%d, 3, %u) = %.17g, expected %.17g", a, utc,
               observed, expected);
  }
}

std::vector<unsigned> LookupTimes(const WeatherData& w,
                                  const std::string& extra) {
  std::vector<unsigned> times = {0u, 7199u, 7200u, 0xFFFFFFFFu};
  const char* p = extra.c_str();
  for (int k = 0; k < 64; ++k) {
    char* end = nullptr;
    const unsigned long v = strtoul(p, &end, 10);
    if (end == p) break;
    times.push_back(static_cast<unsigned>(v));
    p = end;
  }
  const std::vector<unsigned>& t = w._Time;
  for (size_t i = 0; i < t.size();
       i += i == 63 && t.size() > 128 ? t.size() - 128 : 1) {
    times.push_back(t[i] - 1);
    times.push_back(t[i]);
    times.push_back(t[i] + 1);
    times.push_back(t[i] + 7200);
    if (i + 1 < t.size())
      times.push_back(
          static_cast<unsigned>((static_cast<uint64_t>(t[i]) + t[i + 1]) / 2));
  }
  return times;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize("fuzz_weather");
  gWeatherDir = Folder("weather");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const int nBins = Pick(newline == 0 || input.empty() ? '0' : input[0], 8);
  const std::vector<std::string> sections =
      newline == std::string::npos
          ? std::vector<std::string>()
          : Sections(data + newline + 1, size - newline - 1);
  auto section = [&](size_t k) {
    return k < sections.size() ? sections[k] : std::string();
  };
  WriteFile(gWeatherDir + "WeatherCoeffs.dat", section(0));
  std::string series;
  if (newline != std::string::npos && newline > 1 && input[1] == '1') {
    char record[80];
    for (int k = 0; k < 1200; ++k) {
      snprintf(record, sizeof record, "%u 0 %d 1.05 1.05 0 0 %d 0\n",
               1000000000u + 60u * k, 860 + k % 9, k % 3 * 7);
      series += record;
    }
  }
  WriteFile(gWeatherDir + "utctprh.dat", series + section(1));

  const WeatherData w(nBins);
  FUZZ_CHECK(w._NBins == static_cast<unsigned>(nBins), "%u bins", w._NBins);
  const size_t n = w._NRecords;
  FUZZ_CHECK(w._Time.size() == n && w._P.size() == n && w._Rho.size() == n &&
                 w._RhoDaily.size() == n && w._Quality.size() == n,
             "%zu records and vectors of %zu, %zu, %zu, %zu, %zu", n,
             w._Time.size(), w._P.size(), w._Rho.size(), w._RhoDaily.size(),
             w._Quality.size());
  const std::vector<unsigned> times = LookupTimes(w, section(2));
  for (unsigned utc : times) CheckLookups(w, utc);
  for (double minSeconds : {-1., 0., 59., 3600.}) CheckCoverage(w, minSeconds);

  WeatherCorrector c;
  FUZZ_CHECK(c._NRecords == n, "the corrector read %u records, the store %zu",
             c._NRecords, n);
  // Coefficients replaced through the setters take part in the factor.
  const double values[5] = {-0.001, -0.002, -0.003, -0.004, -0.005};
  if (!input.empty() && input[input.size() - 1] == '\n')
    c.SetBetaRho(kRegular, values);
  // The factor is the same arithmetic at every time: a quarter of the
  // times is enough.
  for (size_t k = 0; k < times.size(); k += 4) CheckCorrection(c, times[k]);
  return 0;
}
