// Shared inputs and the input-health section of the summary.
#include "Health.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "EnergyTools.h"

namespace analysis {

namespace {

// Each rejection entry pairs SkipReasonName(k) with skipped[k], so both must keep the same index
// order. Reasons with a zero count are listed too.
void FillReaderCounts(InputHealth& h, const ReaderCounts& reader) {
  h.haveReaderCounts = true;
  h.linesRead = reader.lines;
  for (int k = 0; k < kNSkipReasons; ++k)
    h.rejected.emplace_back(SkipReasonName(k), reader.skipped[k]);
}

void WeatherCoverage(InputHealth& h, const WeatherData& w, uint32_t start,
                     uint32_t end) {
  h.haveWeather = true;
  h.weatherFirst = w.FirstUTC();
  h.weatherLast = w.LastUTC();
  // The comparison comes before the subtraction, so a series that starts ahead of the window gives
  // 0 and not a negative or wrapped difference.
  h.weatherMissingBefore =
      h.weatherFirst > start ? double(h.weatherFirst - start) : 0.;
  h.weatherMissingAfter =
      end > h.weatherLast ? double(end - h.weatherLast) : 0.;
  // A gap counts as soon as it touches the window, ends included, and is stored unclipped: with a
  // window of 1000 to 2000, a gap from 1900 to 2500 is kept whole.
  for (const auto& [from, to] : w.Gaps(86400.))
    if (to >= start && from <= end) h.weatherGaps.emplace_back(from, to);
}

void HexagonCoverage(InputHealth& h, const HexagonData& hex, ENUMARRAY a,
                     uint32_t start, uint32_t end) {
  h.haveHexagons = true;
  h.missingMonths = hex.MissingMonths(a, start, end);
  for (uint32_t k = 0; k < hex._NBadPeriods[a]; ++k) {
    // Each bad period is clipped to the window, and both ends count as bad seconds. With a window
    // starting at 100, a period from 50 to 109 becomes 100 to 109 and adds 9 + 1 = 10 seconds.
    const uint32_t from = std::max(hex._BadStart[a][k], start);
    const uint32_t to = std::min(hex._BadEnd[a][k], end);
    // A period wholly outside the window ends up with from after to; without this skip the
    // unsigned difference below would wrap to a huge number.
    if (from > to) continue;
    ++h.badPeriods;
    h.badSeconds += double(to - from) + 1.;
  }
}

}  // namespace

void LoadSharedInputs(const Options& o, SharedInputs& in) {
  LoadSharedHexagons(o, in);
  LoadSharedWeather(in);
}

void LoadSharedHexagons(const Options& o, SharedInputs& in) {
  if (o.Wanted("spectrum") || o.Wanted("weather") || o.Wanted("rate")) {
    // Only the analysed array's archives and bad periods: a regular-array
    // run needs no infill files, and the reverse.
    in.hexagons = std::make_unique<HexagonData>(o.array);
    // The shared settings hold plain pointers while `in` keeps ownership, so `in` must outlive
    // their use, until ReleaseSharedInputs has run.
    EnergySpectrum::SharedHexagons = in.hexagons.get();
    WeatherCoeffFitter::SharedHexagons = in.hexagons.get();
  }
}

void LoadSharedWeather(SharedInputs& in) {
  // The reader loads the weather series in any case: one load, shared by the
  // reader and the weather-coefficient fit.
  in.weather = std::make_unique<WeatherCorrector>();
  IoMorvex::SharedWeather = in.weather.get();
  WeatherCoeffFitter::SharedWeather = in.weather.get();
}

ReaderCounts CountsOf(const IoMorvex& reader) {
  ReaderCounts r;
  r.lines = reader._NLines;
  for (int k = 0; k < kNSkipReasons; ++k) r.skipped[k] = reader._NSkipped[k];
  r.selected = reader._NEvents;
  return r;
}

void ReleaseSharedInputs() {
  EnergySpectrum::SharedHexagons = nullptr;
  WeatherCoeffFitter::SharedHexagons = nullptr;
  IoMorvex::SharedWeather = nullptr;
  WeatherCoeffFitter::SharedWeather = nullptr;
}

std::string CheckWeatherCoverage(Context& c, const SharedInputs& in) {
  InputHealth& h = c.sum.health;
  if (!in.weather) return "";
  WeatherCoverage(h, *in.weather, c.o.utcStart, c.o.utcEnd);
  // Only the larger shortfall is judged and reported. Exactly 86400 s still passes; 129600 s is
  // reported as 1.5 days, and a tie between the two sides reads as "past".
  const double beyond = std::max(h.weatherMissingBefore, h.weatherMissingAfter);
  if (beyond <= 86400.) return "";
  char buf[200];
  snprintf(buf, sizeof buf,
           "the window reaches %.1f days %s the weather series (%s .. %s UTC)",
           beyond / 86400.,
           h.weatherMissingAfter >= h.weatherMissingBefore ? "past" : "before",
           FormatUTC(h.weatherFirst).c_str(), FormatUTC(h.weatherLast).c_str());
  return buf;
}

std::string CheckHexagonCoverage(const Context& c, const SharedInputs& in) {
  if (!in.hexagons) return "";
  const ENUMARRAY a = c.o.array;
  const std::vector<uint32_t>& t = in.hexagons->_UTCTime[a];
  // This test must precede front() and back() below, which are undefined on an empty vector.
  if (in.hexagons->_NTimes[a] == 0 || t.empty())
    return "no hexagon archive of the array was loaded";
  // The first and last elements stand for the earliest and latest samples, which relies on the
  // times being in ascending order.
  const double before =
      t.front() > c.o.utcStart ? double(t.front() - c.o.utcStart) : 0.;
  const double after =
      c.o.utcEnd > t.back() ? double(c.o.utcEnd - t.back()) : 0.;
  const double beyond = std::max(before, after);
  if (beyond <= 86400.) return "";
  char buf[200];
  snprintf(buf, sizeof buf,
           "the window reaches %.1f days %s the hexagon archives (%s .. %s "
           "UTC)",
           beyond / 86400., after >= before ? "past" : "before",
           FormatUTC(t.front()).c_str(), FormatUTC(t.back()).c_str());
  return buf;
}

// Meant to run once per health record: the rejection list, the bad-period totals and the warnings
// are added to, not reset.
void FillInputHealth(Context& c, const ReaderCounts& reader,
                     const SharedInputs& in) {
  InputHealth& h = c.sum.health;
  h.selected = reader.selected;
  FillReaderCounts(h, reader);
  if (in.hexagons)
    HexagonCoverage(h, *in.hexagons, c.o.array, c.o.utcStart, c.o.utcEnd);
  if (!h.missingMonths.empty()) {
    // The active area is interpolated between the samples on either side of
    // a missing archive, so the exposure still counts those months, with an
    // area nobody measured, while their events stay in the list.
    std::string months;
    // Every name gets a leading blank, and substr(1, 40) drops the first one. The size limit of 41
    // is that blank plus 40 shown characters: six names of 7 characters make 48, so the list is
    // cut and "..." follows.
    for (const std::string& m : h.missingMonths) months += " " + m;
    char buf[200];
    snprintf(
        buf, sizeof buf,
        "%zu month(s) of the window have no hexagon archive (%s%s): the "
        "exposure bridges them with the active area of the samples around them",
        h.missingMonths.size(), months.substr(1, 40).c_str(),
        months.size() > 41 ? " ..." : "");
    h.warnings.push_back(buf);
    fprintf(stderr, "morvex-analysis: warning: %s\n", buf);
  }
}

}  // namespace analysis
