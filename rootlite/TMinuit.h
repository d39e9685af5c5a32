// Function minimiser: MIGRAD (variable metric), SIMPLEX, MINIMIZE, HESSE,
// and MINOS (asymmetric errors from the profile of the objective).
//
// Commands go through mnexcm; parameters are declared with mnparm (a step of
// 0 makes a constant); results are read with GetParameter. Errors are
// parabolic, sqrt(UP * V_ii) with V = 2 H^-1. The minimiser prints nothing,
// whatever the print level: outcomes are read from ierflg, GetParameter and
// the inspection methods.
#ifndef MORVEXTOOLS_ROOTLITE_TMINUIT_H
#define MORVEXTOOLS_ROOTLITE_TMINUIT_H

#include <memory>

#include "MorvexExport.h"
#include "Rtypes.h"
#include "TString.h"

class MORVEX_EXPORT TMinuit {
 public:
  typedef void (*FCN)(Int_t& npar, Double_t* grad, Double_t& fval,
                      Double_t* par, Int_t flag);

  // Outcome of the last minimisation command, kept for inspection.
  enum EStatus {
    kNotRun = 0,
    kConverged,
    kCallLimit,
    kNoImprovement,
    kNotPosDef,
  };

  explicit TMinuit(Int_t maxpar);
  ~TMinuit();
  TMinuit(const TMinuit&) = delete;
  TMinuit& operator=(const TMinuit&) = delete;

  // Executes a command ("SET PRI", "SET ERR", "SET NOW", "MIGRAD",
  // "MINIMIZE", "SIMPLEX", "HESSE", "MINOS"). ierflg: 0 done, 3 unknown
  // command, 4 abnormal end.
  //
  // MINOS: plist[0] (optional, <= 0 for the default) is the call budget per
  // parameter, plist[1 ..] the external numbers (1-based) of the parameters
  // to analyse, every variable parameter when none is given. Without a
  // minimum from an earlier command MIGRAD runs first. For each parameter
  // and each side MINOS finds the distance from the minimum at which the
  // objective, minimised over the other variable parameters, rises by UP
  // (to within 1e-3 UP); where it finds a point below the minimum on the
  // way (by more than 1e-3 UP) it minimises again from there and starts
  // over (at most three times), so that the fit ends at the lower minimum.
  // A side is not found when the budget runs out or when the objective
  // does not rise by UP within 1e4 parabolic errors; its error stays 0 and
  // ierflg is 4. The fit state after MINOS is that of the minimum.
  void mnexcm(const char* command, Double_t* plist, Int_t llist, Int_t& ierflg);
  // Declares parameter k (from 0); a step <= 0 makes a constant. Limits
  // other than 0, 0, a number outside 0 ... max(maxpar, 25) - 1 and a value
  // that is not finite are refused (ierflg = 1).
  void mnparm(Int_t k, TString name, Double_t value, Double_t step, Double_t lo,
              Double_t hi, Int_t& ierflg);
  void SetFCN(FCN fcn);
  // Value and parabolic error of parameter i; returns the internal number
  // (> 0 variable, 0 constant, -1 undefined).
  Int_t GetParameter(Int_t i, Double_t& value, Double_t& error) const;

  // MINOS errors of parameter `number` (0-based): eplus >= 0 and eminus <=
  // 0 (0 where MINOS was not run or did not find that side), eparab the
  // parabolic error sqrt(UP V_ii), gcc the global correlation coefficient
  // (0 without a matrix).
  void mnerrs(Int_t number, Double_t& eplus, Double_t& eminus, Double_t& eparab,
              Double_t& gcc) const;
  // How the last MINOS did on parameter i (0-based): -1 not analysed, 0
  // both sides found, otherwise 1 (upper side not found) + 2 (lower side
  // not found).
  Int_t GetMinosStatus(Int_t i) const;

  // Name, value, error and limits of parameter i (0-based); iuint is the
  // internal number (> 0 variable, 0 constant, -1 undefined, whose name is
  // "undefined"). The limits are always 0 and 0: mnparm refuses any other.
  void mnpout(Int_t i, TString& name, Double_t& val, Double_t& err,
              Double_t& xlolim, Double_t& xuplim, Int_t& iuint) const;

  // Inspection of the last minimisation (not part of the fitting interface
  // the tools use; kept for tests and diagnostics).
  EStatus GetStatus() const;
  Int_t GetNumberOfCalls() const;
  Double_t GetFmin() const;

  // State after a fit: the best function value, the estimated distance to
  // the minimum, UP, the number of variable parameters, the highest
  // parameter number defined, and the covariance status (0 not calculated,
  // 1 only a diagonal approximation or an unchecked variable-metric
  // estimate, 2 full matrix but forced positive definite, 3 full accurate
  // matrix).
  void mnstat(Double_t& fmin, Double_t& fedm, Double_t& errdef, Int_t& npari,
              Int_t& nparx, Int_t& istat) const;
  // Writes the covariance matrix of the variable parameters (declaration
  // order, constants left out) into the caller's ndim x ndim row-major
  // array: element (i, j) = UP * V(i, j). With more variable parameters
  // than ndim only the leading block is written; without a matrix nothing
  // is written. The square roots of the diagonal are GetParameter's errors.
  void mnemat(Double_t* emat, Int_t ndim) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> fImpl;
};

#endif
