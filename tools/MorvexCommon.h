// Shared vocabulary of the library: the detector-array enumeration, the
// constant tables indexed by it, the outcome of a fit, and (through
// Directories.h) the directory settings.
//
// This header includes nothing of the library but the directory settings,
// so every tool can use it.
#ifndef MORVEXTOOLS_MORVEXCOMMON_H
#define MORVEXTOOLS_MORVEXCOMMON_H

#include <string>
#include <vector>

#include "Directories.h"

// Detector array; indexes every per-array table. The underlying type is
// fixed so that any int value is a valid ENUMARRAY, and an array other than
// 0 and 1 reaches the tools' fatal checks instead of being undefined.
enum ENUMARRAY : int { kInfill = 0, kRegular = 1 };

namespace morvex {
// pi, and the factor from degrees to radians (pi / 180). An angle times
// kDegToRad and the angle times kPi divided by 180 can differ in the last
// bit; a tool keeps the form its results were made with: either
// `angle * kDegToRad` (one multiplication by the rounded factor) or
// DegToRad(angle) (angle * kPi / 180, two roundings).
constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = kPi / 180.;
constexpr double DegToRad(double degrees) { return degrees * kPi / 180.; }
// radians * 180 / kPi.
constexpr double RadToDeg(double radians) { return radians * 180. / kPi; }

// Energy (EeV) at which the spectral slope of the library's spectrum model
// steps from 2.95 below it to 3.3 above it. The efficiency weights of an
// energy range take the upper slope when the range's lower end lies
// strictly above the break (a range starting at the break keeps the lower
// one); the rate model takes it for every energy at or above the break.
constexpr double kSlopeBreak = 0.09;
}  // namespace morvex

// Largest zenith angle of the analysis, degrees.
constexpr double kThetaMax[2] = {55., 60.};
// Lowest energy of the analysis, EeV.
constexpr double kEMin[2] = {0.01, 0.1};
// Reference zenith angle of the attenuation curve, degrees.
constexpr double kCICRefAngle[2] = {35., 38.};
// Calibration E = kAFD * S^kBFD (E in EeV, S in VEM).
constexpr double kAFD[2] = {0.0126, 0.1942};
constexpr double kBFD[2] = {1.017, 1.023};
// First stride of the coarse-to-fine search in the hexagon time table.
constexpr int kMagIndexHexagons[2] = {10000, 1000000};

// Outcome of one fit that a tool runs (attenuation curve, efficiency fits,
// spectrum fits, each weather-coefficient bin, the rate fit). The result
// members of the tools keep their meaning; this record says whether they
// are results at all.
enum ENUMFITSTATUS : int {
  kFitNotRun = 0,  // the fit has not been run
  kFitOk = 1,      // the minimiser converged
  kFitFailed = 2,  // the minimiser ended abnormally: its best point is kept
  kFitNoData = 3,  // too little data: not run, the values are not results
};

struct FitOutcome {
  ENUMFITSTATUS _Status = kFitNotRun;
  int _ErrorFlag = 0;  // the minimiser's error flag (0 done, 4 abnormal end)
  double _EDM = 0.;    // estimated distance to the minimum
  double _FMin = 0.;   // objective at the minimum: chi^2, or -ln L
  bool _LogLikelihood = false;  // _FMin is -ln L (error definition 0.5)
  int _NPoints = 0;             // data points (bins, hours) in the objective
  int _NFree = 0;               // variable parameters
  int _NDF = 0;                 // _NPoints - _NFree
  int _CovStatus = 0;  // 0 none, 1 approximate, 2 forced pos. def., 3 accurate
  std::vector<double> _Covariance;  // _NFree x _NFree, row-major
  // MINOS errors of the variable parameters (upper >= 0, lower <= 0), in the
  // order of the variable parameters; empty when MINOS was not run for this
  // fit.
  std::vector<double> _MinosUpper, _MinosLower;
  // Per variable parameter: 0 both found; non-zero: not found (limit,
  // budget).
  std::vector<int> _MinosStatus;
  // Per variable parameter: at (within 1e-4 of the range of) a bound of
  // mnparm.
  std::vector<bool> _AtLimit;
  // Multi-start fits: objective of the best other distinct minimum minus
  // the best one; -1 when only one start was made or no other minimum was
  // found.
  double _NextMinimumDelta = -1.;

  bool Ok() const { return _Status == kFitOk; }
  // "ok", "FAILED", "NO DATA" or "not run".
  const char* StatusName() const {
    switch (_Status) {
      case kFitOk:
        return "ok";
      case kFitFailed:
        return "FAILED";
      case kFitNoData:
        return "NO DATA";
      default:
        return "not run";
    }
  }
  // Covariance element (i, j) of the variable parameters; 0 without a matrix.
  double Cov(int i, int j) const {
    if (i < 0 || j < 0 || i >= _NFree || j >= _NFree) return 0.;
    const size_t n = static_cast<size_t>(_NFree);
    if (_Covariance.size() != n * n) return 0.;
    return _Covariance[static_cast<size_t>(i) * n + static_cast<size_t>(j)];
  }
};

#endif
