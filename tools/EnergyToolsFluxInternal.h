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

// The six quantities of the spectrum model for an array's parameter array
// (see EnergySpectrum); false for an array other than 0 and 1.
struct ModelShape {
  double j0, g1, g2, dg, ea, es;
};
inline bool ShapeOf(int array, const double* p, ModelShape& m) {
  switch (array) {
    case kRegular:
      m = {p[0], p[5], p[1], p[2], p[4], p[3]};
      return true;
    case kInfill:
      m = {p[0], p[1], 2.6, 3.14, 4.82, 42.09};
      return true;
    default:
      return false;
  }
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
