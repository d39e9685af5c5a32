// The steps of the analysis chain as one table: each step's name (as
// --steps and the summary give it), the inputs it needs, whether it honours
// a zenith cut below the array's largest angle, and whether it may run
// beside the spectrum step in a process of its own. The chain, the option
// checks and the summary all read this table; nothing dispatches on a
// step's name.
#ifndef MORVEX_ANALYSIS_STEPTABLE_H
#define MORVEX_ANALYSIS_STEPTABLE_H

#include <string>
#include <vector>

namespace analysis {

// In run order.
enum class StepId {
  kCIC,
  kEfficiency,
  kSpectrum,
  kWeather,
  kRate,
  kCombined,
  kSystematics
};
constexpr int kNSteps = 7;

struct StepInfo {
  StepId id;
  const char* name;
  // Needs the hexagon archives of the whole window (the exposure or the
  // hourly active area).
  bool needsHexagons;
  // Needs the weather of every hour of the window.
  bool needsWeatherSeries;
  // Honours a zenith cut below the array's largest angle (the steps that
  // bin the whole zenith range themselves cannot).
  bool honoursZenithCut;
  // Reads the events and the shared inputs but nothing the spectrum step
  // makes: may run in a process of its own beside it.
  bool besideSpectrum;
  // The steps whose results it uses when they run (they run before it):
  // the spectrum takes the events as the attenuation curve leaves them
  // (sorted, and with the fitted curve's energies when asked for).
  std::vector<StepId> uses;
};

// The table, in run order.
const std::vector<StepInfo>& Steps();
const StepInfo& Step(StepId id);
// The step called `name`; false when there is none.
bool StepByName(const std::string& name, StepId& id);
// Every step's name, in run order ("cic", "efficiency", ...).
std::vector<std::string> StepNames();

}  // namespace analysis

#endif
