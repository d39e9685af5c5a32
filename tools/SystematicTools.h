// Systematic variations of the energy spectrum: the moves of correlated
// parameters along the eigenvectors of their covariance, the spectrum's data
// analysis repeated under one variation (energy scale, exposure, efficiency
// parameters, objective of the fits), and the shifts of its results combined
// in quadrature.
//
// A variation is a plain repetition of the data analysis with one input
// moved: no pseudo-experiments are drawn. The shift of a quantity is its
// value under the variation minus its nominal value, up and down moves
// apart.
#ifndef MORVEXTOOLS_SYSTEMATICTOOLS_H
#define MORVEXTOOLS_SYSTEMATICTOOLS_H

#include <string>
#include <vector>

#include "EnergyTools.h"
#include "IoMorvex.h"
#include "MorvexCommon.h"
#include "MorvexExport.h"

// The moves of n correlated parameters by one standard deviation along each
// eigenvector e_k of their covariance `cov` (n x n, row-major): move k is
// sqrt(lambda_k) e_k, so that the sum over k of m_k m_k^T is `cov`. The moves
// come in descending order of their eigenvalue, each with its largest
// component (in magnitude) positive; a direction whose eigenvalue
// is zero (below 1e-14 of the largest) moves nothing and is left out. False,
// with `moves` empty and `why` (when given) saying why, for a matrix that is
// not n x n, has an entry that is not finite, is not symmetric (to 1e-9 of
// its largest entry) or has a negative eigenvalue beyond rounding (below
// -1e-9 of the largest).
MORVEX_EXPORT bool CovarianceMoves(const std::vector<double>& cov, int n,
                                   std::vector<std::vector<double>>& moves,
                                   std::string* why = nullptr);

// One variation of the spectrum's data analysis; the defaults are the
// nominal analysis.
struct MORVEX_EXPORT SpectrumVariation {
  double energyScale = 1.;    // every event's energy times this
  double exposureScale = 1.;  // the exposure times this
  // The three mean-efficiency parameters that replace the efficiency
  // model's own before the fit (empty: the model's own; any other count is
  // fatal).
  std::vector<double> meanEfficiency;
  // The objective of both fits; EnergySpectrum::Objective when
  // `setObjective` is false.
  bool setObjective = false;
  ENUMSPECTRUMOBJECTIVE objective = kBinAverageChi2;
};

// What one data analysis of the spectrum gives.
struct MORVEX_EXPORT SpectrumResult {
  FitOutcome rawFit, unfoldFit;
  std::vector<double> rawParam, param;  // the fitted parameters (2 or 6)
  std::vector<double> rawFlux, flux;    // bins 1 .. _NBins as 0 .. _NBins - 1
  // The mean-efficiency parameters the fits used, and the outcome of their
  // extraction when the spectrum extracted them from the events (the
  // infill array; not run for the built-in parameters).
  std::vector<double> meanEfficiency;
  FitOutcome efficiencyFit;
  double exposure = 0.;
  int events = 0;  // events in the spectrum's energy range
  bool Ok() const { return rawFit.Ok() && unfoldFit.Ok(); }
};

// The spectrum step's data analysis (BuildRawSpectrum, then Unfold) of a
// copy of `events` over [utcStart, utcEnd], in a spectrum object of its own,
// with the variation applied: no files, no pseudo-experiments. With
// replaced efficiency parameters the raw spectrum is built a second time
// (quietly) with them. The library's settings are as they were afterwards;
// the object that the spectrum fits work on is the one made here until the
// next EnergySpectrum is constructed.
MORVEX_EXPORT SpectrumResult AnalyseSpectrum(
    ENUMARRAY array, const std::vector<MorvexEvent>& events, unsigned utcStart,
    unsigned utcEnd, const SpectrumVariation& variation);

// The signed shifts of n quantities under the up and the down move of one
// source (`down` empty for a source with one alternative only). A shift
// that is not finite (a variation whose fit failed) counts as unknown.
struct MORVEX_EXPORT SystematicShift {
  std::vector<double> up, down;
};

// The total systematic uncertainties of n quantities, upward and downward
// (both >= 0): for each quantity every source adds the square of the larger
// of its positive shifts to the upward sum and that of the larger of its
// negative shifts to the downward one; a source that moves a quantity both
// ways adds to both. Unknown shifts add nothing.
MORVEX_EXPORT void QuadratureTotals(const std::vector<SystematicShift>& shifts,
                                    size_t n, std::vector<double>& up,
                                    std::vector<double>& down);

#endif
