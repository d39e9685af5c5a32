// Internal fit plumbing shared by the fitting tools: the guard that points a
// class's static pointer at the object being fitted, the silent minimiser
// set-up, and the run that records a FitOutcome. Not installed.
//
// Fit-failure policy, followed by every tool:
// - A fit on too little data (no points, or fewer points than variable
//   parameters) is not run: the outcome is kFitNoData, a warning names the
//   fit, and the result members keep their previous values, which callers
//   must not read as results.
// - A minimisation that ends with a non-zero error flag is kFitFailed: the
//   tool prints its warning (its own text where it has one), keeps the
//   minimiser's best point as its result, and the outcome carries the flag
//   and the EDM.
// - Otherwise the outcome is kFitOk. Every outcome records the objective at
//   the minimum, the points used, the degrees of freedom, the covariance
//   matrix of the variable parameters and which of them ended at a limit.
// - MINOS, where a tool runs it (RunMinos), adds its asymmetric errors and
//   their status; a side it does not find is reported, not fatal.
#ifndef MORVEXTOOLS_FITTOOLS_H
#define MORVEXTOOLS_FITTOOLS_H

#include "Messages.h"
#include "MorvexCommon.h"
#include "ScopedSetting.h"
#include "TMinuit.h"

namespace morvex {

// Points `slot` (a class's static pointer) at `object` for the lifetime of
// the guard and restores the previous value afterwards, so that the
// callbacks read the object being fitted even when a newer one exists.
template <typename T>
using FitTargetGuard = ScopedSetting<T*>;

// "SET PRI", "SET ERR" and "SET NOW", each with the one-element argument
// list {level}; then, when `up` > 0, "SET ERR" with {up} (a likelihood fit
// uses 0.5). Issued before the parameters are declared.
inline void SetUpQuietMinuit(TMinuit& minuit, double level, double up = 0.) {
  int ierflg = 0;
  double arg = level;
  minuit.mnexcm("SET PRI", &arg, 1, ierflg);
  minuit.mnexcm("SET ERR", &arg, 1, ierflg);
  minuit.mnexcm("SET NOW", &arg, 1, ierflg);
  if (up > 0.) {
    arg = up;
    minuit.mnexcm("SET ERR", &arg, 1, ierflg);
  }
}

// Fills outcome._AtLimit, one entry per variable parameter of the first
// `nparx`: true when the value lies within 1e-4 of the range from one of
// the limits declared with mnparm (a parameter without limits is never at
// one).
inline void MarkLimits(const TMinuit& minuit, int nparx, FitOutcome& outcome) {
  outcome._AtLimit.clear();
  for (int k = 0; k < nparx; ++k) {
    TString name;
    double value = 0., error = 0., lo = 0., hi = 0.;
    int internal = -1;
    minuit.mnpout(k, name, value, error, lo, hi, internal);
    if (internal <= 0) continue;
    const double margin = 1e-4 * (hi - lo);
    outcome._AtLimit.push_back(lo < hi &&
                               (value - lo <= margin || hi - value <= margin));
  }
}

// Sets the objective, runs `command` ("MINIMIZE" or "MIGRAD") with the
// argument list {maxCalls, tolerance} and records the outcome (status from
// the error flag, EDM, objective, covariance). `nPoints` is the number of
// data points the objective used; the degrees of freedom follow from it.
// Returns the error flag.
// Records the minimiser's state in the outcome: EDM, objective, degrees of
// freedom (from `nPoints`), covariance and limit flags.
inline void RecordState(const TMinuit& minuit, int nPoints,
                        FitOutcome& outcome) {
  double fmin = 0., edm = 0., up = 1.;
  int nfree = 0, nparx = 0, istat = 0;
  minuit.mnstat(fmin, edm, up, nfree, nparx, istat);
  outcome._EDM = edm;
  outcome._FMin = fmin;
  outcome._LogLikelihood = up < 1.;
  outcome._NPoints = nPoints;
  outcome._NFree = nfree;
  outcome._NDF = nPoints - nfree;
  outcome._CovStatus = istat;
  outcome._Covariance.assign(static_cast<size_t>(nfree) * nfree, 0.);
  if (nfree > 0) minuit.mnemat(outcome._Covariance.data(), nfree);
  MarkLimits(minuit, nparx, outcome);
}

inline int RunFit(TMinuit& minuit, TMinuit::FCN fcn, const char* command,
                  double maxCalls, double tolerance, int nPoints,
                  FitOutcome& outcome) {
  int ierflg = 0;
  minuit.SetFCN(fcn);
  double args[2] = {maxCalls, tolerance};
  minuit.mnexcm(command, args, 2, ierflg);
  outcome._Status = ierflg == 0 ? kFitOk : kFitFailed;
  outcome._ErrorFlag = ierflg;
  RecordState(minuit, nPoints, outcome);
  outcome._MinosUpper.clear();
  outcome._MinosLower.clear();
  outcome._MinosStatus.clear();
  outcome._NextMinimumDelta = -1.;
  return ierflg;
}

// After a successful RunFit on `minuit`: runs "MINOS" with {maxCalls} (the
// call budget per parameter) on every variable parameter and records, in
// the order of the variable parameters, its upper and lower errors and
// status (0 both sides found; 1 upper, 2 lower, 3 neither). When MINOS
// meets a lower minimum it ends there: the outcome's state (objective,
// covariance, ...) is recorded again, and the caller reads the parameters
// after this call. Returns MINOS's error flag (4 when a side was not
// found); the fit's own status is not changed by it.
inline int RunMinos(TMinuit& minuit, double maxCalls, FitOutcome& outcome) {
  int ierflg = 0;
  double arg = maxCalls;
  minuit.mnexcm("MINOS", &arg, 1, ierflg);
  RecordState(minuit, outcome._NPoints, outcome);
  outcome._MinosUpper.clear();
  outcome._MinosLower.clear();
  outcome._MinosStatus.clear();
  double fmin = 0., edm = 0., up = 1.;
  int nfree = 0, nparx = 0, istat = 0;
  minuit.mnstat(fmin, edm, up, nfree, nparx, istat);
  for (int k = 0; k < nparx; ++k) {
    TString name;
    double value = 0., error = 0., lo = 0., hi = 0.;
    int internal = -1;
    minuit.mnpout(k, name, value, error, lo, hi, internal);
    if (internal <= 0) continue;
    double eplus = 0., eminus = 0., eparab = 0., gcc = 0.;
    minuit.mnerrs(k, eplus, eminus, eparab, gcc);
    outcome._MinosUpper.push_back(eplus);
    outcome._MinosLower.push_back(eminus);
    outcome._MinosStatus.push_back(minuit.GetMinosStatus(k));
  }
  return ierflg;
}

// Marks a fit that was not run for lack of data.
inline void MarkNoData(FitOutcome& outcome, int nPoints) {
  outcome = FitOutcome();
  outcome._Status = kFitNoData;
  outcome._NPoints = nPoints;
}

// With fewer points than free parameters: warns from `source` ("<used>
// <points> for <nFree> parameters: the fit is not run and the <kept>
// stay"), marks the outcome kFitNoData and returns true.
inline bool TooFewPoints(FitOutcome& outcome, int used, int nFree,
                         const char* source, const char* points,
                         const char* kept) {
  if (used >= nFree) return false;
  Message(kWarning, source,
          "%d %s for %d parameters: the fit is not run and the %s stay", used,
          points, nFree, kept);
  MarkNoData(outcome, used);
  return true;
}

}  // namespace morvex

#endif
