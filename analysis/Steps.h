// The steps of the analysis chain. Each runs one tool of the library on the
// selected events, writes its output files and adds its rows, fits and
// status to the summary.
#ifndef MORVEX_ANALYSIS_STEPS_H
#define MORVEX_ANALYSIS_STEPS_H

#include <vector>

#include "EnergyTools.h"
#include "HexagonTools.h"
#include "IoMorvex.h"
#include "Options.h"
#include "Summary.h"

namespace analysis {

// What every step reads: the options, the injected values and the summary
// it fills.
struct Context {
  const Options& o;
  const Truth& truth;
  Summary& sum;
  const HexagonData* hexagons = nullptr;  // the run's shared archives
};

// Records the reader's built-in curve as the one that set the energies
// (before any step).
void RecordReaderCurve(Context& c);
// The attenuation curve; with --energy-curve fitted (the default) and an ok
// fit its curve then gives every event its energy, for the later steps.
void RunAttenuationCurve(Context& c, std::vector<MorvexEvent>& events);
// What RunAttenuationCurve does to the energies, without files or rows: a
// shard's pseudo-experiments use the same energies as the merging run.
void ShardEnergies(Context& c, std::vector<MorvexEvent>& events);
void RunEfficiency(Context& c, std::vector<MorvexEvent>& events);
void RunWeatherFit(Context& c, const std::vector<MorvexEvent>& events);
void RunRateStudy(Context& c, std::vector<MorvexEvent>& events);

// The spectrum step in its three parts: the data spectrum (built, unfolded
// and saved; false when there is nothing to build it from), the
// pseudo-experiments (Pseudo.h), then FinishSpectrum: final estimate, dump
// and the summary rows.
bool BuildDataSpectrum(Context& c, EnergySpectrum& spectrum,
                       std::vector<MorvexEvent>& events);
void FinishSpectrum(Context& c, EnergySpectrum& spectrum, int failedPseudo);
// Rows of a spectrum step that had no data.
void NoDataSpectrum(Context& c, const std::string& why);

// Gives every event its energy from the attenuation curve S = S38 (1 + a x
// + b x^2 + c x^3), as the cic step's fitted curve does (the systematics
// step moves the curve's parameters).
void TagEventEnergies(const Options& o, double a, double b, double c,
                      std::vector<MorvexEvent>& events);

}  // namespace analysis

#endif
