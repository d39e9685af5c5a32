// Energy tools: the attenuation-curve model, the energy assignment of
// events, the builder of the attenuation curve, and the energy spectrum
// (raw flux, unfolding, pseudo-experiments, output files).
#ifndef MORVEXTOOLS_ENERGYTOOLS_H
#define MORVEXTOOLS_ENERGYTOOLS_H

#include <vector>

#include "IoMorvex.h"
#include "MathTools.h"

// ===========================================================================
// Attenuation-curve model and energy assignment
// ===========================================================================

// The attenuation curve links the shower size S measured at zenith angle
// theta to S38, the size at the array's reference angle kCICRefAngle:
//   S = S38 * (1 + a*x + b*x^2 + c*x^3),  x = cos^2(theta) - cos^2(theta_ref).
// Angles are in degrees and converted with pi = 3.141592653589793.

// Coefficients of the attenuation curve with their per-array defaults.
class CICData {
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

  int _Array;                 // array whose defaults were loaded (ENUMARRAY)
  bool _UseWeather;           // weather-corrected size in use (derived classes)
  bool _UseGMF;               // geomagnetic-corrected size in use (derived classes)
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
double CICValue(ENUMARRAY array, double s38, double a, double b, double c,
                double cos2theta);

// Gives events their energy: one of the four shower sizes, chosen by the
// flags, is converted to S38 by the attenuation curve and calibrated with
// E = kAFD * S38^kBFD (EeV). The selector weather + 2*gmf + 4*energyDependence
// picks _S1000, _S1000W, _S1000G, _S1000WG (0..3, fixed curve of the
// object's coefficients: S38 = S / P(x)) and the same four sizes (4..7,
// energy-dependent curve, S38 the root of RootSRef between S/3 and 3*S,
// tolerance 0.01 VEM). _ErrEnergy = E * B * _ErrS1000 / _S1000 whatever size
// was selected. A size of 0 gives energy 0; a negative size gives NaN.
class EnergyTagger : public CICData {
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
double RootSRef(double s38, Parameters& p);

// ===========================================================================
// Attenuation-curve builder
// ===========================================================================

// Measures the attenuation curve with the constant-intensity-cut method: the
// zenith range is cut into bins of equal width in cos^2(theta); in each bin
// the size above which _NCut events lie (smeared by their uncertainties) is
// the bin's cut value; the cut values are fitted with CICValue. The fit
// results go into the inherited CICData fields, the per-bin points into the
// three static vectors.
class CICMaker : public CICData {
 public:
  // Shower size in use: _S1000, _S1000W (weather), _S1000G (gmf) or
  // _S1000WG (both). The new object becomes the one the fit works on.
  CICMaker(ENUMARRAY array, bool useWeather, bool useGMF);
  ~CICMaker() {}

  // Sorts the caller's vector by ascending _Theta (every _SortKey set to 0;
  // the vector stays in that order), bins the events whose size is at least
  // minSize, fills the static vectors and fits the curve. Fatal when fewer
  // than 1.3 * _NCut events pass, when _NCut is below 2, or when the data
  // give a bin width that is not positive, fewer than two bins, or more bins
  // than events. Events with a zenith angle that is not a number are not
  // used and are left at the end of the caller's vector.
  void Run(std::vector<MorvexEvent>& events, double minSize);
  // Chi-square of the cut values against CICValue(p[0], p[1], p[2], p[3])
  // over the entries with non-zero cut value and uncertainty.
  void FcnCICFit(int& npar, double* grad, double& result, double* p, int flag);
  // Writes gOutputDir + "build_cic_run<id>.info" and "cic_<id>.dat".
  void Dump(int runId);

  double _ErrS38;        // uncertainty of S38 from the fit
  unsigned _NCut;        // events that must lie above the cut in a bin; 400
  unsigned _NBins;       // entries of the per-bin vectors, set by Run
  double _CosTheta2Max;  // cos^2 of kThetaMax of the array
  double _BinWidth;      // bin width in cos^2(theta), set by Run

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

#endif
