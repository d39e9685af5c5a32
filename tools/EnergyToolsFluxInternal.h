// Internal helpers of the energy spectrum shared by its source files
// (EnergyToolsFlux.cc: model, builds and fits; EnergyToolsFluxTables.cc: the
// fit objectives and their tables; EnergyToolsFluxSample.cc:
// pseudo-experiments and output files). Not installed.
#ifndef MORVEXTOOLS_ENERGYTOOLSFLUXINTERNAL_H
#define MORVEXTOOLS_ENERGYTOOLSFLUXINTERNAL_H

#include <memory>

#include "EnergyTools.h"
#include "Messages.h"

namespace morvex {
namespace flux {

constexpr double kEeV = 1e18;      // eV per EeV
constexpr double kPerEeV = 1e-18;  // EeV per eV

inline double Square(double x) { return x * x; }

// How the spectrum fits form the model at the nodes of their integrals
// (read when a fit's tables are built). True, the default: the powers from
// the tabulated log-energies of the nodes (one exp per run of nodes,
// geometric steps along it) and the integrals as weighted sums, several
// times faster than pow at every node; the objectives equal the plain sums
// of the integrands within 1e-13 relative (the minimiser's path follows
// their last digits, so a fit ends elsewhere within its tolerance). False:
// pow, and the integrals summed term by term as LogIntegrate forms them, so
// that the objectives equal the plain sums bit for bit (the tests compare
// both forms).
extern bool gLogPowerFits;

// The tables of a raw fit (RawFitScope) or an unfolding fit
// (UnfoldFitScope) of a spectrum, built at construction and read by the
// spectrum's objective (FcnRawSpectrumFit, FcnUnfoldFit) until the object
// is destroyed; the tables active before come back then. An objective
// called outside such a scope builds tables for that one call.
template <typename Tables>
class FitTables;
struct RawFitTables;
struct UnfoldFitTables;
class RawFitScope {
 public:
  explicit RawFitScope(EnergySpectrum& s);
  ~RawFitScope();
  RawFitScope(const RawFitScope&) = delete;
  RawFitScope& operator=(const RawFitScope&) = delete;

 private:
  std::unique_ptr<FitTables<RawFitTables>> fTables;
};
class UnfoldFitScope {
 public:
  explicit UnfoldFitScope(EnergySpectrum& s);
  ~UnfoldFitScope();
  UnfoldFitScope(const UnfoldFitScope&) = delete;
  UnfoldFitScope& operator=(const UnfoldFitScope&) = delete;

 private:
  std::unique_ptr<FitTables<UnfoldFitTables>> fTables;
};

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

// Preconditions of the steps after the raw spectrum: fatal, from `source`,
// without the efficiency model that the non-quiet build makes, or without
// the raw spectrum and its errors.
inline void RequireEfficiency(const EnergySpectrum& s, const char* source) {
  if (s._Efficiency == nullptr)
    Message(kFatal, source,
            "no efficiency model: a non-quiet BuildRawSpectrum must come "
            "first");
}
inline void RequireRawSpectrum(const EnergySpectrum& s, const char* source) {
  if (s._RawSpectrum == nullptr || s._RawErrSpectrum == nullptr)
    Message(kFatal, source, "no raw spectrum: call BuildRawSpectrum first");
}

}  // namespace flux
}  // namespace morvex

#endif
