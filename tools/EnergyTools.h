// Energy tools: the attenuation-curve model, the energy assignment of
// events, the builder of the attenuation curve, and the energy spectrum
// (raw flux, unfolding, pseudo-experiments, output files).
#ifndef MORVEXTOOLS_ENERGYTOOLS_H
#define MORVEXTOOLS_ENERGYTOOLS_H

#include <vector>

#include "EventRecord.h"
#include "MathTools.h"
#include "MorvexExport.h"

// ===========================================================================
// Attenuation-curve model and energy assignment
// ===========================================================================

// The attenuation curve links the shower size S measured at zenith angle
// theta to S38, the size at the array's reference angle kCICRefAngle:
//   S = S38 * (1 + a*x + b*x^2 + c*x^3),  x = cos^2(theta) - cos^2(theta_ref).
// Angles are in degrees and converted with pi = 3.141592653589793.

// Coefficients of the attenuation curve with their per-array defaults.
class MORVEX_EXPORT CICData {
 public:
  // Loads the defaults of the array (infill: 1.56, -1.0, 0; regular: 1.08,
  // -1.26 and -0.69, or 0 when UseC is true at construction). All
  // uncertainties start at 0. An array other than 0 and 1 is fatal.
  explicit CICData(ENUMARRAY array);
  ~CICData() {}

  // Whether the cubic coefficient c belongs to the fitted model. Read at
  // construction (regular default of c) and by CICMaker's fit, so set it
  // before creating the objects that depend on it.
  static bool UseC;

  int _Array;        // array whose defaults were loaded (ENUMARRAY)
  bool _UseWeather;  // weather-corrected size in use (derived classes)
  bool _UseGMF;      // geomagnetic-corrected size in use (derived classes)
  bool _UseEnergyDependence;  // energy-dependent curve (EnergyTagger only)
  double _A;                  // coefficient of x
  double _B;                  // coefficient of x^2
  double _C;                  // coefficient of x^3
  double _S38;                // size at the reference angle, VEM (fit only)
  double _ErrA;
  double _ErrB;
  double _ErrC;
};

// s38 * (1 + a*x + b*x*x + c*x*x*x) with x = cos2theta - cos^2(theta_ref) of
// the array. The last argument is cos^2(theta) itself, not an angle.
MORVEX_EXPORT double CICValue(ENUMARRAY array, double s38, double a, double b,
                              double c, double cos2theta);

// Gives events their energy: one of the four shower sizes, chosen by the
// flags, is converted to S38 by the attenuation curve and calibrated with
// E = kAFD * S38^kBFD (EeV). The selector weather + 2*gmf + 4*energyDependence
// picks _S1000, _S1000W, _S1000G, _S1000WG (0..3, fixed curve of the
// object's coefficients: S38 = S / P(x)) and the same four sizes (4..7,
// energy-dependent curve, S38 the root of RootSRef between S/3 and 3*S,
// tolerance 0.01 VEM). _ErrEnergy = E * B * _ErrS1000 / _S1000 whatever size
// was selected. A size of 0 gives energy 0; a negative size gives NaN.
class MORVEX_EXPORT EnergyTagger : public CICData {
 public:
  EnergyTagger(ENUMARRAY array, bool useWeather, bool useGMF,
               bool useCICEnergyDependence);
  ~EnergyTagger() {}

  // Fills _Energy and _ErrEnergy of one event.
  void SRefToEnergy(MorvexEvent& event);
  // Same, for every event, first to last.
  void SRefToEnergy(std::vector<MorvexEvent>& events);
};

// Root function of the energy-dependent curve: s38 * (1 + a'*x + b'*x^2 +
// c'*x^3) - S, with S in p._Par[0], x in p._Par[1] and the array in
// p._Array. Infill: a' = 1.61, b' = -1.19, c' = -1.65. Regular: a' = 1.05,
// c' = -0.85, b' = -0.15 - 0.66*log10(s_ref), where the reference size
// s_ref follows the rule in force: 15 VEM when s38 is below 15 VEM, 100 VEM
// for every other trial value (so b' takes only two values and the function
// steps at s38 = 15 VEM).
MORVEX_EXPORT double RootSRef(double s38, Parameters& p);

// ===========================================================================
// Attenuation-curve builder
// ===========================================================================

// Measures the attenuation curve with the constant-intensity-cut method: the
// zenith range is cut into bins of equal width in cos^2(theta); in each bin
// the size above which _NCut events lie (smeared by their uncertainties) is
// the bin's cut value; the cut values are fitted with CICValue. The fit
// results go into the inherited CICData fields, the per-bin points into the
// three static vectors.
class MORVEX_EXPORT CICMaker : public CICData {
 public:
  // Shower size in use: _S1000, _S1000W (weather), _S1000G (gmf) or
  // _S1000WG (both). The new object becomes the one the callback points to;
  // a fit points it at the maker running it for its duration.
  CICMaker(ENUMARRAY array, bool useWeather, bool useGMF);
  ~CICMaker();

  // Sorts the caller's vector by ascending _Theta (every _SortKey set to 0;
  // the vector stays in that order), bins the events whose size is at least
  // minSize, fills the static vectors and fits the curve. Fatal when fewer
  // than 1.3 * _NCut events pass, when _NCut is below 2, or when the data
  // give a bin width that is not positive, fewer than two bins, or more bins
  // than events. Events with a zenith angle that is not a number are not
  // used and are left at the end of the caller's vector.
  // Its steps: the zenith sort, the working list of copies with their
  // cos^2(theta), the binning, the cut value of every bin, entry 0, and the
  // fit (Fit).
  void Run(std::vector<MorvexEvent>& events, double minSize);
  // The number of events Run would bin with this minimum size: those with
  // a zenith angle and the chosen size at least minSize (Run needs
  // 1.3 * _NCut of them). The vector is not changed.
  long long UsableEvents(const std::vector<MorvexEvent>& events,
                         double minSize) const;
  // The fit of the cut values, Run's last step, on the points of the static
  // vectors: S38, a, b (and c when UseC is true), printed, with the outcome
  // in _Fit. A failed minimisation warns and keeps the minimiser's best
  // point. Fewer usable points than parameters: warning, kFitNoData, the
  // coefficients stay.
  void Fit();
  // Chi-square of the cut values against CICValue(p[0], p[1], p[2], p[3])
  // over the entries with non-zero cut value and uncertainty (from entry 1
  // on when FitRepeatedEntry is false).
  void FcnCICFit(int& npar, double* grad, double& result, double* p, int flag);
  // Writes gOutputDir + "build_cic_run<id>.info" and "cic_<id>.dat".
  void Dump(int runId);

  // Whether the fit counts entry 0 of the static vectors, the repeat of
  // bin 1 at cos^2 = 1 + w/2. True (the default) counts that bin twice;
  // false leaves entry 0 out of the chi-square and of the fit's points (the
  // vectors and the written files keep it), which gives the coefficients
  // the errors of the bins actually measured.
  static bool FitRepeatedEntry;

  double _ErrS38;        // uncertainty of S38 from the fit
  unsigned _NCut;        // events that must lie above the cut in a bin; 400
  unsigned _NBins;       // entries of the per-bin vectors, set by Run
  double _CosTheta2Max;  // cos^2 of kThetaMax of the array
  double _BinWidth;      // bin width in cos^2(theta), set by Run
  FitOutcome _Fit;       // outcome of the last fit

  // Points of the last Run of any CICMaker: bin centre in cos^2(theta), cut
  // value (VEM) and its uncertainty (both 0 for a failed bin). Entry 0
  // repeats bin 1 at cos^2 = 1 + w/2.
  static std::vector<double> _CosTheta2;
  static std::vector<double> _CIC;
  static std::vector<double> _ErrCIC;
};

// ===========================================================================
// Energy spectrum
// ===========================================================================

#include <string>

#include "TH1F.h"

class Efficiency;
class HexagonData;

// The objective of the spectrum fits (EnergySpectrum::Objective).
// - kBinCentreChi2: the model at each bin centre against the flux of the
//   bin, with the Poisson error of the expected count. The broken power law
//   has a kink at Ea, so the chi-square has one wherever Ea crosses a bin
//   centre: a fit can settle in it, with a Hessian (and errors) that mean
//   nothing. Kept as the default so that stored results keep their numbers.
// - kBinAverageChi2: the model averaged over each bin (its integral over
//   the bin divided by the width), for the raw fit and the unfolding alike;
//   the chi-square is then smooth in Ea and Es on every scale the minimiser
//   steps on, and the fitted J0 carries no bias from the curvature of the
//   spectrum across a bin. The right choice for a chi-square fit whenever
//   the bins hold enough events for a Gaussian error (some 10 or more).
// - kBinnedPoisson: the raw fit as a binned Poisson likelihood of the
//   counts against the model times efficiency and exposure integrated over
//   each bin, empty bins included (the likelihood-ratio form
//   2 sum(mu - n + n ln(n / mu)), minimised with UP = 1, so that the
//   minimum reads like a chi-square). The right choice where the top bins
//   hold a handful of events or none, where the Gaussian error of either
//   chi-square is wrong. The unfolding, a fit of the folded model to the
//   raw-fit model with no counts of its own, takes the bin averages.
enum ENUMSPECTRUMOBJECTIVE {
  kBinCentreChi2 = 0,
  kBinAverageChi2 = 1,
  kBinnedPoisson = 2
};

// What one pseudo-experiment contributes to the moments: the raw flux and
// the unfolded flux of its sample, bins 1 .. _NBins of the spectrum as
// entries 0 .. _NBins - 1 (the values the histograms hold), and whether its
// raw fit and its unfolding succeeded. A record that is written and read
// back adds exactly what the spectrum that produced it would have added, so
// pseudo-experiments can run in other processes and be merged: applied in
// the order of their _Index, the records give the same moments, bit for
// bit, however the work was split.
struct MORVEX_EXPORT PseudoExperiment {
  int _Index = 0;
  std::vector<double> _RawFlux;
  std::vector<double> _Flux;  // empty when the sample was not unfolded
  bool _RawFitOk = false;
  bool _UnfoldOk = false;
};

// Writes the records as text, one line each: index, raw-fit flag, unfolding
// flag, the number of raw-flux values and the values, the number of
// unfolded values and the values, every value with %.17g so that it reads
// back exactly; a first line starting with '#' names the columns. Returns
// false, with a warning naming the file, when it cannot be written
// completely.
MORVEX_EXPORT bool WritePseudoExperiments(
    const std::string& path, const std::vector<PseudoExperiment>& records);
// Reads a file written by WritePseudoExperiments and appends its records to
// `records`, so that reading several files gathers them. Lines starting
// with '#' and empty lines are skipped. A file that cannot be opened or a
// line that is not a complete record gives a warning naming the file and
// the line, returns false and leaves `records` as it was.
MORVEX_EXPORT bool ReadPseudoExperiments(
    const std::string& path, std::vector<PseudoExperiment>& records);

// Differential flux J(E) of one array, in events per EeV, km^2, yr and sr,
// in 20 logarithmic bins of 0.1 in log10(E) (infill 10^-0.5 .. 10^1.5 EeV,
// regular 10^0.5 .. 10^2.5 EeV). Energies are in EeV inside the class;
// printed and written values are in eV and eV^-1.
//
// Typical sequence on one object:
//   BuildRawSpectrum(data, start, end, false); Unfold(false); Save();
//   n times: sample = GenerateSample(); Reset();
//            BuildRawSpectrum(sample, start, end, true); Unfold(true); Add(n);
//   FinalEstimate(); Dump(runId);
// The pseudo-experiments may also run elsewhere: each one's
// CurrentPseudoExperiment(i) is written with WritePseudoExperiments, and the
// object that analysed the data applies the records read back with
// AddPseudoExperiment, in index order, before FinalEstimate.
// The minimiser callbacks and the integrands reach the spectrum through a
// file-level pointer: during a fit it designates the object being fitted,
// otherwise the most recently constructed EnergySpectrum. The object owns
// its histograms and its Efficiency.
//
// Spectrum model (FcnSpectrum), with Ea the break and Es the suppression:
//   E <= Ea: J0 (E/Ea)^-g1
//   E >  Ea: J0 (E/Ea)^-g2 (1 + (Ea/Es)^dg) / (1 + (E/Es)^dg)
// Regular: J0 = p[0], g2 = p[1], dg = p[2], Es = p[3], Ea = p[4], g1 = p[5].
// Infill:  J0 = p[0], g1 = p[1]; g2 = 2.6, dg = 3.14, Es = 42.09, Ea = 4.82.
// The regular model is the same under (g2, dg) -> (g2 + dg, -dg) (with J0
// and Es unchanged): the fits report the form with dg > 0, g2 the index
// just above the break.
//
// Fit outcomes follow the library's fit-failure policy, with the spectrum's
// own rule for a failed minimisation: its parameters are not taken over
// (the earlier ones stay), as for a fit on too little data.
// How GenerateSample draws a pseudo-experiment, all from the same
// distribution (see EnergySpectrum::Sampler).
enum ENUMSAMPLER : int { kAcceptReject = 0, kEnvelope = 1, kBinned = 2 };

class MORVEX_EXPORT EnergySpectrum {
 public:
  // Fatal for an array other than 0 and 1. The parameter arrays start at 0;
  // the new object becomes the one the fits work on.
  explicit EnergySpectrum(ENUMARRAY array);
  ~EnergySpectrum();
  EnergySpectrum(const EnergySpectrum&) = delete;
  EnergySpectrum& operator=(const EnergySpectrum&) = delete;

  // Deletes the five working histograms (raw log-energy distribution, raw
  // flux and its error, unfolded flux and its error). Everything else stays.
  void Reset();

  // The spectrum model at E (EeV) for the object's array.
  double FcnSpectrum(double energy, double* p);

  // Histograms the events in log10(E), divides by the exposure of
  // [utcStart, utcEnd] and fits the efficiency-weighted model to the raw
  // flux. A non-quiet build prints its results, adds the events of
  // [_EMin, _EMax] to _NEvents and creates the efficiency model (extracted
  // from the events for the infill array); a quiet build reuses it, so a
  // quiet build before any non-quiet one is fatal. The exposure of a window
  // is computed once per hexagon source, array, window and zenith cut (see
  // SharedHexagons). The events are only read. The raw fit's outcome goes
  // to _RawFit: with fewer bins holding events than fitted parameters the
  // fit is not run (kFitNoData, a warning) and _RawParam stays as it was.
  // A build marks the unfolding as not run (_UnfoldFit), since an earlier
  // unfolding belonged to another raw spectrum.
  void BuildRawSpectrum(std::vector<MorvexEvent>& events, unsigned utcStart,
                        unsigned utcEnd, bool quiet);
  // Chi-square of the raw fit: model times efficiency at each bin centre
  // (kBinCentreChi2) or averaged over the bin (kBinAverageChi2) against the
  // raw flux, with the Poisson error of the expected count; or the Poisson
  // likelihood-ratio statistic of the counts (kBinnedPoisson). The form is
  // the one in force when the fit started (when called outside a fit, the
  // one in force now).
  void FcnRawSpectrumFit(int& npar, double* grad, double& result, double* p,
                         int flag);

  // Forward-folding unfolding of the energy resolution. Fatal before a
  // non-quiet BuildRawSpectrum. On a failed fit nothing changes. When the
  // raw fit had too little data the unfolding is not run either
  // (kFitNoData, a warning). The outcome goes to _UnfoldFit.
  void Unfold(bool quiet);
  // Relative energy resolution sigma_E / E at E (EeV).
  double SDResolution(double energy);
  // Chi-square of the unfolding fit: the folded trial model against the
  // efficiency-weighted raw-fit model at each bin centre (kBinCentreChi2),
  // or both averaged over each bin (the other objectives).
  void FcnUnfoldFit(int& npar, double* grad, double& result, double* p,
                    int flag);

  // Copies the four working histograms, the parameter sets and the fit
  // outcomes into the saved ones. Fatal before BuildRawSpectrum and Unfold.
  void Save();
  // Size of the next pseudo-experiment sample: _NEvents, or, with
  // PoissonSampleSize, a Poisson number of mean _NEvents drawn from the C
  // library generator.
  int SampleSize();
  // Draws SampleSize() energies from the saved raw-fit model times the
  // efficiency with the sampler that Sampler names (C library generator;
  // the binned sampler with PoissonSampleSize draws each bin's Poisson
  // count instead). Fatal before a non-quiet BuildRawSpectrum and Save.
  std::vector<MorvexEvent> GenerateSample();
  // Adds the current pseudo-experiment with weight 1/n:
  // AddPseudoExperiment(CurrentPseudoExperiment(0), n).
  void Add(int n);
  // The record of the current sample (raw flux, unfolded flux when its
  // unfolding succeeded, the two fit flags) under `index`. Fatal without a
  // raw spectrum.
  PseudoExperiment CurrentPseudoExperiment(int index) const;
  // Adds the record's raw flux / n and its square / n to the raw moment
  // histograms and, when its raw fit and unfolding succeeded, its unfolded
  // flux / n and square / n to the unfolded ones; each object creates its
  // moment histograms on its own first Add. Fatal for a record whose bin
  // count is not the spectrum's.
  void AddPseudoExperiment(const PseudoExperiment& pe, int n);
  // Restores the saved data spectra into the working histograms and sets
  // the unfolded uncertainty to the standard deviation of the unfolded flux
  // over the samples that were unfolded (the raw moments keep the spread of
  // the raw flux). Without any unfolded sample it falls back to the spread
  // of the raw flux, with a warning. Fatal without Save, without Add, or
  // without working histograms.
  void FinalEstimate();

  // Writes gOutputDir + "energy_spectrum_<id>" + ".info", ".dat", ".param"
  // and prints the chi-square of the saved models. Fatal before
  // BuildRawSpectrum, Unfold and Save.
  void Dump(int runId);

  // The objective of both fits (see ENUMSPECTRUMOBJECTIVE), read when a fit
  // starts. Default kBinCentreChi2.
  static ENUMSPECTRUMOBJECTIVE Objective;
  // Whether the fits run MINOS after a successful minimisation and record
  // its errors in the outcome (_MinosUpper, _MinosLower, _MinosStatus;
  // status 4 for g2 of a solution reported in the mirrored form, which has
  // no interval of its own). MINOS starts from a second MINIMIZE at the
  // kept minimum, whose values (within the tolerance of the first, or at a
  // lower minimum MINOS met) become the results. Default false.
  static bool RunMinos;
  // Whether the six-parameter fits start from several points along Es and
  // dg besides the fixed start and keep the best minimum, recording the gap
  // to the best other distinct one in the outcome (_NextMinimumDelta).
  // Default false: the single fixed start.
  static bool MultiStart;

  // Pseudo-experiment samples of a Poisson size around _NEvents instead of
  // exactly _NEvents (a bin then fluctuates as the data's does). Default
  // false.
  static bool PoissonSampleSize;
  // The sampler of GenerateSample. kAcceptReject (the default): uniform
  // trials in energy under a threshold uniform between the model's values
  // at the range ends. kEnvelope: the same distribution drawn from the
  // envelope's 2048 cells (an alias table over their bounds, then the exact
  // test inside the cell), about one trial per event. kBinned: the events'
  // counts per energy bin drawn directly from the distribution's mean in
  // each bin (Poisson numbers with PoissonSampleSize, a multinomial split
  // of _NEvents otherwise), each event at its bin's logarithmic centre.
  // All from the C library generator.
  static ENUMSAMPLER Sampler;
  // Largest zenith angle of the selected events, degrees: the exposure
  // covers [0, ZenithCut] (acceptance pi sin^2 ZenithCut). 0, or a value at
  // or above the array's kThetaMax, keeps the array's full acceptance.
  static double ZenithCut;
  // A HexagonData already loaded by the caller (not owned; it must outlive
  // the builds that use it). Null: the spectrum loads one of its own from
  // the directory settings in force, and loads it again when they change.
  static HexagonData* SharedHexagons;
  // Factor on the exposure of every later build (a systematic variation of
  // the exposure: the fluxes scale by its inverse). Default 1: the exposure
  // as the hexagon archives give it.
  static double ExposureScale;

  int _Array;  // ENUMARRAY
  int _NBins;
  int _NEvents;
  double _BinEdges[256];    // EeV, entries 0 .. _NBins
  double _BinCenters[256];  // EeV, entries 1 .. _NBins
  TH1F* _LogEHist;
  TH1F* _RawSpectrum;
  TH1F* _RawErrSpectrum;
  TH1F* _Spectrum;
  TH1F* _ErrSpectrum;
  TH1F* _SavedRawSpectrum;
  TH1F* _SavedRawErrSpectrum;
  TH1F* _SavedSpectrum;
  TH1F* _SavedErrSpectrum;
  TH1F* _FirstMoment;   // raw flux
  TH1F* _SecondMoment;  // raw flux squared
  double _RawParam[10];
  double _Param[10];
  double _ErrRawParam[10];
  double _ErrParam[10];
  double _SavedRawParam[10];
  double _SavedParam[10];
  double _SavedErrRawParam[10];
  double _SavedErrParam[10];
  double _DeltaLogE;   // 0.1
  double _LogEMin[2];  // -0.5, 0.5
  double _LogEMax[2];  // 1.5, 2.5
  double _EMin[2];     // EeV
  double _EMax[2];     // EeV
  double _Exposure;    // km^2 yr sr of the last build's window
  Efficiency* _Efficiency;
  FitOutcome _RawFit;       // last raw fit
  FitOutcome _UnfoldFit;    // last unfolding fit (not run after a new build)
  FitOutcome _SavedRawFit;  // copies made by Save: the data's fits
  FitOutcome _SavedUnfoldFit;
  TH1F* _FirstMomentUnfolded;   // unfolded flux of the unfolded samples
  TH1F* _SecondMomentUnfolded;  // its square
  int _NPseudo;                 // records added
  int _NPseudoUnfolded;         // of which unfolded
};

// Expected events per EeV at E: p._Par[0] (the exposure) times the model
// with the parameters from p._Par[1] on, times the efficiency at E, on the
// spectrum being fitted (otherwise the most recently constructed one).
MORVEX_EXPORT double intgrd_nexp(double energy, Parameters& p);
// The efficiency at p._Par[0] (the reconstructed energy E0) times the model
// at the true energy E (parameters from p._Par[1] on) times the normal
// density of E0 around E with the absolute resolution at E.
MORVEX_EXPORT double intgrd_unfoldfit(double energy, Parameters& p);

#endif
