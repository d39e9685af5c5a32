// The inputs of a run: loaded once (hexagon archives, weather series) and
// handed to every step, and described in the summary's input-health
// section.
#ifndef MORVEX_ANALYSIS_HEALTH_H
#define MORVEX_ANALYSIS_HEALTH_H

#include <memory>
#include <string>

#include "HexagonTools.h"
#include "IoMorvex.h"
#include "Steps.h"
#include "WeatherTools.h"

namespace analysis {

// The inputs every step shares.
struct SharedInputs {
  std::unique_ptr<HexagonData> hexagons;      // null when no step needs them
  std::unique_ptr<WeatherCorrector> weather;  // null when not shared
};

// Loads the hexagon archives (when a step needs the exposure or the hourly
// areas) and the weather series, and points the library's shared settings
// at them, so that the reader and every step use the same loads.
void LoadSharedInputs(const Options& o, SharedInputs& in);
// Its two parts, for a run that reads the event list beside the hexagon
// archives: the weather series (the reader needs it) and the archives.
void LoadSharedWeather(SharedInputs& in);
void LoadSharedHexagons(const Options& o, SharedInputs& in);
// Clears the library's shared settings (before the inputs go away).
void ReleaseSharedInputs();

// Weather coverage of the analysis window, before any step: the window may
// reach at most a day past the weather series for the steps that use it
// (the weather fit, the rate study, a reader with weather corrections).
// Returns the problem ("" when covered) and fills the health record.
std::string CheckWeatherCoverage(Context& c, const SharedInputs& in);
// Empty when the hexagon archives of the array cover the analysis window to
// within a day at both ends; otherwise the reason: the exposure (spectrum)
// and the active area (weather fit, rate study) beyond the archives would
// hold the first or last sample for all that time.
std::string CheckHexagonCoverage(const Context& c, const SharedInputs& in);

// What the reader counted: lines read, lines not kept by reason, events
// selected.
struct ReaderCounts {
  long long lines = 0;
  long long skipped[kNSkipReasons] = {};
  int selected = 0;
};
ReaderCounts CountsOf(const IoMorvex& reader);

// The reader's counts, the hexagon coverage and the bad periods.
void FillInputHealth(Context& c, const ReaderCounts& reader,
                     const SharedInputs& in);

}  // namespace analysis

#endif
