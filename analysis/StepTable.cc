// The table of the chain's steps.
#include "StepTable.h"

namespace analysis {

const std::vector<StepInfo>& Steps() {
  //            name          hexagons weather zenith-cut beside uses
  static const std::vector<StepInfo> kTable = {
      {StepId::kCIC, "cic", false, false, false, false, {}},
      {StepId::kEfficiency, "efficiency", false, false, true, false, {}},
      {StepId::kSpectrum, "spectrum", true, false, true, false, {StepId::kCIC}},
      {StepId::kWeather, "weather", true, true, false, true, {}},
      {StepId::kRate, "rate", true, true, false, true, {}},
      // The combined spectrum of both arrays (off by default): the analysed
      // array's spectrum honours its zenith cut, the other array is taken
      // over its whole range.
      {StepId::kCombined, "combined", true, false, true, false, {StepId::kCIC}},
      // Rebuilds the spectrum under each systematic source: the curve's and
      // the efficiency's covariances, the spectrum's rows.
      {StepId::kSystematics,
       "systematics",
       true,
       false,
       true,
       false,
       {StepId::kCIC, StepId::kEfficiency, StepId::kSpectrum}},
  };
  return kTable;
}

const StepInfo& Step(StepId id) { return Steps()[static_cast<size_t>(id)]; }

bool StepByName(const std::string& name, StepId& id) {
  for (const StepInfo& s : Steps())
    if (name == s.name) {
      id = s.id;
      return true;
    }
  return false;
}

std::vector<std::string> StepNames() {
  std::vector<std::string> names;
  for (const StepInfo& s : Steps()) names.emplace_back(s.name);
  return names;
}

}  // namespace analysis
