// The combined spectrum of both arrays: the unfolded fluxes of the infill
// and the regular array in one table over the whole energy range
// (10^-0.5 .. 10^2.5 EeV), and a joint fit of one flux model to both, with
// a free relative normalisation of the infill array.
#ifndef MORVEXTOOLS_COMBINEDSPECTRUM_H
#define MORVEXTOOLS_COMBINEDSPECTRUM_H

#include <string>
#include <vector>

#include "EnergyTools.h"
#include "MorvexCommon.h"
#include "MorvexExport.h"

// One array's unfolded flux per energy bin, in EeV and
// EeV^-1 km^-2 sr^-1 yr^-1 (the units inside EnergySpectrum).
struct MORVEX_EXPORT SpectrumPoints {
  int _Array = kRegular;            // ENUMARRAY
  std::vector<double> _Low, _High;  // bin edges
  std::vector<double> _Centre;      // logarithmic centres
  std::vector<double> _Flux, _Error;
};

// The unfolded flux of a spectrum after FinalEstimate: bins 1 .. _NBins of
// _Spectrum with the errors of _ErrSpectrum. Fatal without them.
MORVEX_EXPORT SpectrumPoints UnfoldedPoints(const EnergySpectrum& spectrum);

// Joint fit of the six-parameter spectrum model of EnergySpectrum (the
// regular array's form: J0 = p[0], g2 = p[1], dg = p[2], Es = p[3],
// Ea = p[4], g1 = p[5]) to the unfolded fluxes of both arrays, with the
// infill array's flux modelled as p[6] times the model: p[6] is the infill
// array's flux relative to the regular array's.
//
// The objective is a chi-square of each point's flux against the model with
// the point's statistical error, at the bin centre under kBinCentreChi2 and
// averaged over the bin otherwise (kBinAverageChi2, and kBinnedPoisson,
// whose counts an unfolded flux does not have: as in the unfolding, the bin
// averages), following EnergySpectrum::Objective when the fit starts.
// Points with a flux or an error that is not positive (a bin without
// events) are left out. The fit runs MINIMIZE with (10000, 1) and, with
// EnergySpectrum::RunMinos, MINOS on every parameter (a 40-point
// chi-square makes it cheap: a tenth of a second), reports the model in the
// form with dg > 0, and follows the library's fit-failure policy (fewer
// points than parameters: not run, kFitNoData).
class MORVEX_EXPORT CombinedSpectrum {
 public:
  static constexpr int kNPar = 7;
  CombinedSpectrum() = default;

  // Lower end of the infill array's fit range, EeV: an infill bin whose
  // lower edge lies below it is left out of the joint fit (the table still
  // lists it, marked as not fitted). 0 (the default) fits every bin. Read
  // by Fit when it starts (kept in _InfillMinEnergy for the fit's table).
  static double InfillMinEnergy;

  // The model at E (EeV) for the regular-array parameters p[0 .. 5].
  static double FcnSpectrum(double energy, const double* p);
  // Its average over [lo, hi] (EeV): the integral divided by the width.
  static double BinAverage(double lo, double hi, const double* p);

  // Fits the two arrays' points (taken over into _Infill and _Regular),
  // starting from the model parameters `start` (six values, e.g. the
  // regular array's unfolded spectrum) and a normalisation of 1. The
  // outcome goes to _Fit, the parameters and their parabolic errors to
  // _Param and _ErrParam.
  void Fit(const SpectrumPoints& infill, const SpectrumPoints& regular,
           const double* start);
  // Whether point k of an array's points enters the fit: a positive, finite
  // flux and error and, for the infill array, a lower edge at or above
  // _InfillMinEnergy.
  bool InFit(const SpectrumPoints& points, size_t k) const;
  // The chi-square of the parameters p[0 .. 6] over the points used.
  double Chi2(const double* p) const;
  // Minimiser objective: Chi2 of p.
  void FcnCombinedFit(int& npar, double* grad, double& result, double* p,
                      int flag);

  // The model of point k of an array's points for the parameters p (the
  // normalisation applied to the infill array), as the objective forms it.
  double PointModel(const SpectrumPoints& points, size_t k,
                    const double* p) const;

  // Writes gOutputDir + "combined_spectrum_<id>" + ".dat" (both arrays'
  // points in order of energy, the infill array first where both have a
  // bin) and ".param" (the fitted model on a grid of 0.01 in log10(E) from
  // 10^-0.5 to 10^2.5 EeV). Returns false when a file could not be
  // written completely (with a warning naming it).
  bool Dump(int runId) const;

  SpectrumPoints _Infill, _Regular;
  bool _BinAverage = true;       // the objective's form in the last fit
  double _InfillMinEnergy = 0.;  // InfillMinEnergy in the last fit, EeV
  double _Param[kNPar] = {0., 0., 0., 0., 0., 0., 1.};
  double _ErrParam[kNPar] = {0., 0., 0., 0., 0., 0., 0.};
  FitOutcome _Fit;
};

// The names of the seven parameters ("c0" .. "c5", "norm").
MORVEX_EXPORT const char* CombinedParameterName(int k);

#endif
