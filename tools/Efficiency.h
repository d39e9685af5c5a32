// Trigger efficiency of a detector array: the model, its extraction from the
// zenith-angle distribution of the events, and its output files.
//
// EfficiencyData holds the tables: a grid of 100 energies, a fourth-degree
// polynomial in s = sin^2(theta) per grid energy, and the three parameters of
// the smooth mean efficiency. Efficiency adds the histograms and settings of
// the extraction (Run), which re-measures both forms from a list of events:
// inside an energy range where the array is fully efficient, the weighted
// sin^2(theta) distribution is the reference; in every other energy bin the
// same distribution per unit energy, divided by the reference, is the
// relative efficiency.
//
// Energies are in EeV, zenith angles in degrees.
//
// The reference is a finite sample too: its relative uncertainty is common
// to every mean-efficiency point, so the fit, which treats the points as
// independent, cannot see it. The mean-efficiency fit is therefore repeated
// with the reference moved by one standard deviation either way, and the
// parameter shifts are added in quadrature to the fit errors.
#ifndef MORVEXTOOLS_EFFICIENCY_H
#define MORVEXTOOLS_EFFICIENCY_H

#include <vector>

#include "EventRecord.h"
#include "MorvexCommon.h"
#include "MorvexExport.h"

class TH1F;

class MORVEX_EXPORT EfficiencyData {
 public:
  // Stores the array and its built-in mean-efficiency parameters; an array
  // other than kInfill and kRegular is fatal ("unknown array type: %d").
  // The tables start at 0 until a Run fills them.
  explicit EfficiencyData(ENUMARRAY array);
  ~EfficiencyData();

  ENUMARRAY _ArrayType;      // the array the tables belong to
  double _EGrid[100];        // geometric centre of each energy bin, ascending
  double _Coeff[100][5];     // c0..c4 of the polynomial in sin^2(theta)
  double _ErrCoeff[100][5];  // fit errors of _Coeff
  double _MeanPar[3];        // p0, p1, p2 of the mean efficiency
  double _ErrMeanPar[3];     // their errors
};

class MORVEX_EXPORT Efficiency : public EfficiencyData {
 public:
  // Sets up the array's binning and full-efficiency range and makes the new
  // object the one the fit callbacks work on (the most recent one).
  explicit Efficiency(ENUMARRAY array);
  // Deletes the five histograms the object owns.
  ~Efficiency();
  Efficiency(const Efficiency&) = delete;
  Efficiency& operator=(const Efficiency&) = delete;

  // Largest zenith angle of the extraction, degrees: the sin^2(theta)
  // distributions, and so the efficiency and its average, cover [0, cut].
  // 0 (the default), a negative value or a value at or above the array's
  // kThetaMax mean the array's full range kThetaMax. Read by the
  // constructor and again by every Run (which sets _SinTheta2Max from it).
  static double ZenithCut;
  // Run id of an extraction that writes no files: the spectrum's own and
  // the rate model's efficiency (any negative id writes none).
  static constexpr int kRunWithoutFiles = -1;

  // Full-efficiency energy range of the next Run: ]low, high[.
  void SetDeltaEFullEff(double low, double high);

  // Mean efficiency at an energy, with the three parameters `par` points to,
  // or with _MeanPar when `par` is null:
  //   1 - (1 + y^-p2)^(-1/p2),  y = 2 exp(-((E - p0)/p1)^2).
  double MeanValue(double energy, const double* par = nullptr) const;
  // Efficiency at an energy and zenith angle from the tabulated polynomials,
  // linear in energy between grid points: 0 below kEMin, 1 at and above the
  // last grid energy. Meaningful after a Run.
  double Value(double energy, double theta) const;

  // The whole extraction from the events (only _Energy and _Theta are
  // read). A run id >= 0 writes the file of every energy bin; a negative one
  // (kRunWithoutFiles, say) writes nothing. Without any weighted event strictly
  // inside the full-efficiency range it warns and keeps the parameters it had,
  // and every fit outcome is kFitNoData. An energy bin without events is not
  // fitted (its outcome is kFitNoData; one warning counts such bins).
  void Run(const std::vector<MorvexEvent>& events, int runId);
  // Rebuilds the three sin^2(theta) histograms from the events strictly
  // inside ]elow, ehigh[ and sets _MeanSinTheta2.
  void FillSinTheta2Hist(const std::vector<MorvexEvent>& events, double elow,
                         double ehigh);
  // Scales _HSinTheta2 of the energy range [low, high] to the reference.
  void Normalise(double low, double high);
  // Fits the polynomial of energy bin k to _HSinTheta2 (row k of _Coeff)
  // and records the outcome in _FitTheta[k]. A distribution without any
  // usable bin is not fitted: warning, kFitNoData, the row stays. One with
  // fewer usable bins than the five coefficients is still fitted, as the
  // extraction always did (its outcome shows _NDF < 0).
  void FitSinTheta2Hist(int k);
  // Fits the mean-efficiency curve to _HMeanEff (_MeanPar, _ErrMeanPar) and
  // records the outcome in _FitMean; fewer usable points than the three
  // parameters: warning, kFitNoData, the parameters stay. When
  // _ErrRefSinTheta2 > 0 the fit is repeated with the reference moved by
  // +-_ErrRefSinTheta2 and the root mean square of the two parameter shifts
  // (kept in _ErrMeanParRef) is added in quadrature to the fit errors.
  void FitEnergyHist();
  // Chi-square objectives of the two fits, in the minimiser's form.
  void FcnEffThFit(int& npar, double* grad, double& fval, double* par,
                   int flag);
  void FcnEffFit(int& npar, double* grad, double& fval, double* par, int flag);

  // Prints, for 30 logarithmic energy bins of the reference (infill) events,
  // the fraction of them also found in `searched`. Both lists sorted by
  // ascending _Id.
  void ExtractFromInfillArray(const std::vector<MorvexEvent>& reference,
                              const std::vector<MorvexEvent>& searched);

  // Information file and the file of energy bin k (sin^2(theta)
  // distribution and its polynomial).
  void Dump(int k, int runId);
  // Information file and the summary of the mean efficiency per energy bin;
  // needs a Run before it.
  void Dump(int runId);

  TH1F* _HSinTheta2;      // weighted sin^2(theta) distribution, last range
  TH1F* _HRawSinTheta2;   // unweighted distribution of the same events
  TH1F* _HErrSinTheta2;   // relative statistical error of each bin
  TH1F* _HMeanEff;        // mean relative efficiency of each energy bin
  TH1F* _HErrMeanEff;     // its error
  int _NSinTheta2Bins;    // 8 infill, 10 regular
  double _EMax[2];        // upper end of the energy grid, by array
  double _MeanSinTheta2;  // mean bin content of _HSinTheta2 after a fill
  double _RefSinTheta2;   // _MeanSinTheta2 of the full-efficiency range
  double _DeltaEFullEff;  // width of the full-efficiency range
  double _EFullEffMin;    // its lower end
  double _EFullEffMax;    // its upper end
  double _SinTheta2Max;   // sin^2 of the zenith range (kThetaMax or the cut)
  // Standard deviation of _RefSinTheta2 from the weights of its events,
  // sqrt(sum w^2) / n; 0 before a Run (then FitEnergyHist adds nothing).
  double _ErrRefSinTheta2;
  // The share of _ErrMeanPar due to the reference's uncertainty (already
  // included in _ErrMeanPar); 0 when it was not propagated.
  double _ErrMeanParRef[3];
  // The mean-efficiency fit; its covariance is the minimiser's, without the
  // reference's share.
  FitOutcome _FitMean;
  std::vector<FitOutcome> _FitTheta;  // the sin^2 fit of each energy bin

 private:
  // The three steps of FillSinTheta2Hist, so that Run can fill each energy
  // bin from its own events instead of passing over every event each time.
  void ResetSinTheta2Hists();
  void FillSinTheta2Event(const MorvexEvent& event, double elow, double ehigh,
                          double gamma);
  void FinishSinTheta2Hist();
  // sin^2 of the zenith range in force: ZenithCut or the array's kThetaMax.
  double SinTheta2Range() const;
  // Relative standard deviation of the weighted reference: sqrt(sum w^2) /
  // sum w over the events in the sin^2 bins of the full-efficiency range.
  double ReferenceRelativeError(const std::vector<MorvexEvent>& events) const;
  // One mean-efficiency minimisation from `start`; the contents of
  // _HMeanEff are multiplied by `scale` in the objective.
  // `used` is the number of points of the objective.
  int MinimiseMean(const double* start, double scale, int used, double* par,
                   double* err, FitOutcome& outcome);
  // The parameter shifts of a refit with the reference moved by
  // +-_ErrRefSinTheta2, combined (root mean square of the successful sides).
  void ReferenceShifts(const double* par, int used, double* shift);
  // sin^2(theta) bins of _HSinTheta2 that the polynomial fit uses.
  int UsableSinTheta2Bins() const;

  double _MeanEffScale;  // factor on _HMeanEff in FcnEffFit; 1 outside refits
};

#endif
