// Internal helpers of the energy spectrum shared by its source files
// (EnergyToolsFlux.cc: model, builds and fits; EnergyToolsFluxSample.cc:
// pseudo-experiments and output files). Not installed.
#ifndef MORVEXTOOLS_ENERGYTOOLSFLUXINTERNAL_H
#define MORVEXTOOLS_ENERGYTOOLSFLUXINTERNAL_H

#include "EnergyTools.h"

namespace morvex {
namespace flux {

constexpr double kEeV = 1e18;      // eV per EeV
constexpr double kPerEeV = 1e-18;  // EeV per eV

inline double Square(double x) { return x * x; }

// A histogram of the spectrum's binning: created with equal bins over
// [_EMin, _EMax] of the array, then given the logarithmic edges.
inline TH1F* NewSpectrumHist(const EnergySpectrum& s, const char* name,
                             const char* title) {
  TH1F* h =
      new TH1F(name, title, s._NBins, s._EMin[s._Array], s._EMax[s._Array]);
  h->SetBins(s._NBins, s._BinEdges);
  return h;
}

inline void Replace(TH1F*& slot, TH1F* h) {
  delete slot;
  slot = h;
}

inline void Release(TH1F*& slot) {
  delete slot;
  slot = nullptr;
}

}  // namespace flux
}  // namespace morvex

#endif
