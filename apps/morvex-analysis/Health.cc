// Shared inputs and the input-health section of the summary.
#include "Health.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "Compat.h"

namespace analysis {

namespace {

// Settings and members that the library may provide; the functions below
// use them where present.
#define MORVEX_ANALYSIS_TRAIT(Trait, expr) \
  template <typename T, typename = void>   \
  struct Trait : std::false_type {};       \
  template <typename T>                    \
  struct Trait<T, std::void_t<decltype(expr)>> : std::true_type {};
// Each trait is true only where its expression compiles for T. HasLineCounts asks for both
// _NSkipped and _NLines in one expression because ReaderCounts reads the two together.
MORVEX_ANALYSIS_TRAIT(HasSharedWeather, T::SharedWeather)
MORVEX_ANALYSIS_TRAIT(HasSharedHex, T::SharedHexagons)
MORVEX_ANALYSIS_TRAIT(HasLineCounts, std::declval<T&>()._NSkipped[0] +
                                         std::declval<T&>()._NLines)
MORVEX_ANALYSIS_TRAIT(HasCoverage, std::declval<const T&>().Gaps(1.))
MORVEX_ANALYSIS_TRAIT(HasMissingMonths,
                      std::declval<const T&>().MissingMonths(0u, 0u))
#undef MORVEX_ANALYSIS_TRAIT

template <typename T, typename P>
void SetShared(P value) {
  // Where T has no such member the assignment is discarded at compile time and the value is
  // ignored, so callers need no test of their own.
  if constexpr (HasSharedWeather<T>::value) T::SharedWeather = value;
}
template <typename T>
void SetSharedHexagons(HexagonData* value) {
  if constexpr (HasSharedHex<T>::value) T::SharedHexagons = value;
}

// Names of the reader's reasons to skip a line, in its order.
const char* const kSkipNames[] = {
    "columns", "number",          "flag",         "T5", "window",
    "zenith",  "weather quality", "weather table"};

template <typename R>
void ReaderCounts(InputHealth& h, const R& reader) {
  if constexpr (HasLineCounts<R>::value) {
    h.haveReaderCounts = true;
    h.linesRead = reader._NLines;
    // The count comes from the reader's own array, not from kSkipNames. A reader with 10 counters
    // gives the 8 names above and then two entries called "other", with no read past the end of
    // the names.
    constexpr size_t n = sizeof(reader._NSkipped) / sizeof(reader._NSkipped[0]);
    for (size_t k = 0; k < n; ++k) {
      const char* name = k < std::size(kSkipNames) ? kSkipNames[k] : "other";
      h.rejected.emplace_back(name, reader._NSkipped[k]);
    }
  }
  (void)h, (void)reader;
}

// Returns false and leaves the health record untouched when W offers no Gaps; the caller then has
// no coverage to judge.
template <typename W>
bool WeatherCoverage(InputHealth& h, const W& w, uint32_t start, uint32_t end) {
  if constexpr (HasCoverage<W>::value) {
    h.haveWeather = true;
    h.weatherFirst = w.FirstUTC();
    h.weatherLast = w.LastUTC();
    // The comparison comes before the subtraction because the times are unsigned: a series that
    // starts before the window would otherwise wrap to a huge number instead of giving 0.
    h.weatherMissingBefore =
        h.weatherFirst > start ? double(h.weatherFirst - start) : 0.;
    h.weatherMissingAfter =
        end > h.weatherLast ? double(end - h.weatherLast) : 0.;
    // A gap that overlaps or just touches the window is stored whole, not clipped. For a window
    // 1000 to 2000, a gap from 500 to 1200 is kept as 500 to 1200.
    for (const auto& [from, to] : w.Gaps(86400.))
      if (to >= start && from <= end)
        h.weatherGaps.emplace_back(static_cast<uint32_t>(from),
                                   static_cast<uint32_t>(to));
    return true;
  }
  (void)h, (void)w, (void)start, (void)end;
  return false;
}

template <typename H>
void HexagonCoverage(InputHealth& h, const H& hex, ENUMARRAY a, uint32_t start,
                     uint32_t end) {
  h.haveHexagons = true;
  if constexpr (HasMissingMonths<H>::value)
    h.missingMonths = hex.MissingMonths(start, end);
  for (uint32_t k = 0; k < hex._NBadPeriods[a]; ++k) {
    // The period is clipped to the window. One that lies wholly outside ends up with from > to and
    // is skipped, which also keeps the unsigned difference below from wrapping.
    const uint32_t from = std::max(hex._BadStart[a][k], start);
    const uint32_t to = std::min(hex._BadEnd[a][k], end);
    if (from > to) continue;
    ++h.badPeriods;
    // Both ends belong to the period, hence the extra second: 100 to 159 counts as 60 s.
    h.badSeconds += double(to - from) + 1.;
  }
}

}  // namespace

void LoadSharedInputs(const Options& o, SharedInputs& in) {
  if (o.Wanted("spectrum") || o.Wanted("weather") || o.Wanted("rate")) {
    in.hexagons = std::make_unique<HexagonData>();
    // The tools receive plain pointers while `in` keeps ownership, so `in` must stay alive until
    // ReleaseSharedInputs has cleared them.
    SetSharedHexagons<EnergySpectrum>(in.hexagons.get());
    SetSharedHexagons<WeatherCoeffFitter>(in.hexagons.get());
  }
  // The reader loads the weather series in any case: one load, shared, when
  // the library takes it (otherwise each tool loads its own).
  if constexpr (HasSharedWeather<IoMorvex>::value ||
                HasCoverage<WeatherData>::value) {
    // One object serves both users: the reader takes it as a WeatherCorrector, the fitter as its
    // WeatherData base. If neither has a SharedWeather member, it still serves the coverage check.
    in.weather = std::make_unique<WeatherCorrector>();
    SetShared<IoMorvex>(static_cast<const WeatherCorrector*>(in.weather.get()));
    SetShared<WeatherCoeffFitter>(
        static_cast<const WeatherData*>(in.weather.get()));
  }
}

// Clears the static pointers but frees nothing. Call it before the SharedInputs object is
// destroyed, or the classes keep dangling pointers.
void ReleaseSharedInputs() {
  SetSharedHexagons<EnergySpectrum>(nullptr);
  SetSharedHexagons<WeatherCoeffFitter>(nullptr);
  SetShared<IoMorvex>(static_cast<const WeatherCorrector*>(nullptr));
  SetShared<WeatherCoeffFitter>(static_cast<const WeatherData*>(nullptr));
}

// Fills the weather part of the health record as a side effect and returns a message, or an empty
// string when the coverage is sufficient or unknown.
std::string CheckWeatherCoverage(Context& c, const SharedInputs& in) {
  InputHealth& h = c.sum.health;
  if (!in.weather || !WeatherCoverage(h, *in.weather, c.o.utcStart, c.o.utcEnd))
    return "";
  const double beyond = std::max(h.weatherMissingBefore, h.weatherMissingAfter);
  // Up to one day beyond either end is tolerated. With 0 s missing before and 216000 s after, the
  // message reports 2.5 days "past"; only the larger side is named.
  if (beyond <= 86400.) return "";
  char buf[200];
  snprintf(buf, sizeof buf,
           "the window reaches %.1f days %s the weather series (%s .. %s UTC)",
           beyond / 86400.,
           h.weatherMissingAfter >= h.weatherMissingBefore ? "past" : "before",
           FormatUTC(h.weatherFirst).c_str(), FormatUTC(h.weatherLast).c_str());
  return buf;
}

void FillInputHealth(Context& c, const IoMorvex& reader,
                     const SharedInputs& in) {
  InputHealth& h = c.sum.health;
  h.selected = reader._NEvents;
  ReaderCounts(h, reader);
  // The hexagons are null when none of the spectrum, weather and rate steps was requested; the
  // hexagon fields then keep their initial values.
  if (in.hexagons)
    HexagonCoverage(h, *in.hexagons, c.o.array, c.o.utcStart, c.o.utcEnd);
  if (!h.missingMonths.empty()) {
    char buf[160];
    snprintf(buf, sizeof buf,
             "%zu month(s) of the window have no hexagon archive: the "
             "exposure leaves them out",
             h.missingMonths.size());
    h.warnings.push_back(buf);
  }
}

}  // namespace analysis
