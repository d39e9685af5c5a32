// The combined-spectrum step of the chain: the unfolded fluxes of both
// arrays (each built, unfolded and given its pseudo-experiment errors as the
// spectrum step does), their table, and the joint fit of one flux model with
// a free relative normalisation of the infill array (CombinedSpectrum).
#ifndef MORVEX_ANALYSIS_COMBINED_H
#define MORVEX_ANALYSIS_COMBINED_H

#include <string>
#include <vector>

#include "CombinedSpectrum.h"
#include "IoMorvex.h"
#include "Options.h"
#include "Steps.h"

namespace analysis {

// What the step needs of the data tree beyond the analysed array's inputs:
// both arrays' event lists (the analysed array's under its --list name, the
// other's as events_<array>) and both arrays' hexagon folders. Empty when
// everything is there, otherwise what is missing (for the exit-2 refusal
// before any work).
std::string CombinedInputsMissing(const Options& o);

// The step. `events` are the analysed array's events as the earlier steps
// left them (the attenuation curve's energies when it set them); the other
// array's events are read here, and given the fitted curve's energies in
// the same way when the cic step runs. `jobs` worker processes run the
// pseudo-experiments. Writes combined_spectrum_<id>.dat and .param and adds
// the "combined" rows and fit to the summary.
void RunCombined(Context& c, std::vector<MorvexEvent>& events, int jobs);

}  // namespace analysis

#endif
