// Command interface, parameters and MINIMIZE of the minimiser. The
// algorithms live in TMinuitMigrad.cc, TMinuitLineSearch.cc, TMinuitHesse.cc
// and TMinuitSimplex.cc.
//
// The layer prints nothing, whatever the print level: the library's fits run
// silent (print level -1 and warnings off) and read every outcome from
// ierflg and GetParameter.
#include "TMinuit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "TMinuitImpl.h"

namespace {

// Command word in upper case with leading blanks removed.
std::string Normalise(const char* command) {
  std::string s;
  // A null command becomes an empty word, which mnexcm answers with ierflg 3.
  if (!command) return s;
  while (*command == ' ' || *command == '\t') ++command;
  for (; *command; ++command) {
    // std::toupper is undefined for negative values, so a char goes through unsigned char first.
    s.push_back(
        static_cast<char>(std::toupper(static_cast<unsigned char>(*command))));
  }
  return s;
}

// The first three letters of the word that follows "SET".
std::string SetKey(const std::string& s) {
  // Starts behind the three letters of SET, which the caller has already matched, so the string is
  // long enough for substr. "SET  NOWARN" gives "NOW", and "SET" alone gives an empty key.
  std::size_t i = 3;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i, 3);
}

// Integer value of a command argument, saturated to the int range.
int ToInt(double v) {
  // NaN becomes 0, and the limits are tested first because casting a double outside the int range
  // is undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.) return 2147483647;
  if (v <= -2147483648.) return -2147483647 - 1;
  return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters and objective

void TMinuit::Impl::ClearFitState() {
  hasMatrix = false;
  covStatus = 0;
  W.resize(0, 0);
  dcovar = 1.;
  edm = 0.;
  status = TMinuit::kNotRun;
  vars.clear();
  ClearMinos();
}

// Maps the minimiser's index to the parameter number: with 0 and 2 variable and 1 constant, vars
// is {0, 2}.
void TMinuit::Impl::CollectVariables() {
  std::vector<int> now;
  for (int k = 0; k < static_cast<int>(params.size()); ++k) {
    if (params[k].defined && params[k].variable) now.push_back(k);
  }
  // The rows of W follow vars, so a matrix made for another set of variables no longer fits and is
  // dropped. With the same set it is kept for the next command.
  if (now != vars) {
    hasMatrix = false;
    covStatus = 0;
    vars = now;
  }
}

Eigen::VectorXd TMinuit::Impl::CurrentPoint() const {
  const Eigen::Index n = static_cast<Eigen::Index>(vars.size());
  Eigen::VectorXd x(n);
  for (Eigen::Index i = 0; i < n; ++i) x(i) = params[vars[i]].value;
  return x;
}

Eigen::VectorXd TMinuit::Impl::CurrentErrors() const {
  const Eigen::Index n = static_cast<Eigen::Index>(vars.size());
  Eigen::VectorXd e(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Param& p = params[vars[i]];
    // A usable error estimate, else the step the parameter was declared with.
    e(i) = (std::isfinite(p.error) && p.error > 0.) ? p.error : p.step;
  }
  return e;
}

// With withMatrix set, W must have one row per variable. The error is sqrt(2 * up * W(i, i)): up =
// 1 and W(i, i) = 0.02 give 0.2. A variance that is not finite and positive leaves the old error
// in place.
void TMinuit::Impl::StorePoint(const Eigen::VectorXd& x, bool withMatrix) {
  const Eigen::Index n = static_cast<Eigen::Index>(vars.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    Param& p = params[vars[i]];
    p.value = x(i);
    if (withMatrix) {
      const double v = 2. * up * W(i, i);
      if (std::isfinite(v) && v > 0.) p.error = std::sqrt(v);
    }
  }
}

double TMinuit::Impl::Eval(const Eigen::VectorXd& x) {
  for (int k = 0; k < static_cast<int>(params.size()); ++k) {
    parBuffer[k] = params[k].defined ? params[k].value : 0.;
  }
  const Eigen::Index n = static_cast<Eigen::Index>(vars.size());
  for (Eigen::Index i = 0; i < n; ++i) parBuffer[vars[i]] = x(i);
  int npar = static_cast<int>(vars.size());
  double f = 0.;
  fcn(npar, gradBuffer.data(), f, parBuffer.data(), 4);
  ++nCalls;
  // Neither NaN nor -infinity is a value to descend to.
  return std::isnan(f) || f == -HUGE_VAL ? HUGE_VAL : f;
}

// ---------------------------------------------------------------------------
// Public interface

TMinuit::TMinuit(Int_t maxpar) : fImpl(new Impl) {
  // At least 25 slots are kept, even for a zero or negative maxpar. mnparm refuses numbers beyond
  // the capacity, so Eval stays inside both buffers.
  fImpl->capacity = std::max(maxpar, 25);
  fImpl->parBuffer.assign(fImpl->capacity, 0.);
  fImpl->gradBuffer.assign(fImpl->capacity, 0.);
}

TMinuit::~TMinuit() = default;

void TMinuit::SetFCN(FCN fcn) { fImpl->fcn = fcn; }

// The name is taken by value: callers pass string literals and TString
// values alike, and the parameter keeps its own copy.
void TMinuit::mnparm(
    Int_t k, TString name,  // NOLINT(performance-unnecessary-value-param)
    Double_t value, Double_t step, Double_t lo, Double_t hi, Int_t& ierflg) {
  Impl& m = *fImpl;
  // Limits are not supported: the library declares every parameter without.
  if (k < 0 || k >= m.capacity || lo != 0. || hi != 0. ||
      !std::isfinite(value)) {
    // A refused declaration changes neither the parameter nor the fit state.
    ierflg = 1;
    return;
  }
  if (static_cast<int>(m.params.size()) <= k) m.params.resize(k + 1);
  Impl::Param& p = m.params[k];
  p.defined = true;
  p.name = name.Data();
  p.value = value;
  p.variable = step > 0.;  // NaN steps make a constant as well
  p.step = p.variable ? step : 0.;
  p.error = p.step;
  // Any new declaration, even of the same parameter, makes the earlier matrix and status void.
  m.ClearFitState();
  ierflg = 0;
}

void TMinuit::mnexcm(const char* command, Double_t* plist, Int_t llist,
                     Int_t& ierflg) {
  Impl& m = *fImpl;
  const std::string cmd = Normalise(command);
  const std::string key = cmd.substr(0, 3);
  const bool hasArg0 = plist && llist >= 1;
  const double arg0 = hasArg0 ? plist[0] : 0.;

  if (key == "SET") {
    const std::string sub = SetKey(cmd);
    if (sub == "PRI") {
      m.printLevel = ToInt(arg0);
    } else if (sub == "ERR") {
      m.up = (hasArg0 && arg0 > 0.) ? arg0 : 1.;
    } else if (sub == "NOW") {
      m.warnings = false;
    } else if (sub == "WAR") {
      m.warnings = true;
    } else if (sub == "STR") {
      m.strategy = std::min(2, std::max(0, ToInt(arg0)));
    }
    ierflg = 0;
    return;
  }

  const bool isMigrad = key == "MIG";
  const bool isMinos = cmd.compare(0, 4, "MINO") == 0;
  const bool isMinimize = key == "MIN" && !isMinos;
  const bool isSimplex = key == "SIM";
  const bool isHesse = key == "HES";
  if (!isMigrad && !isMinimize && !isSimplex && !isHesse && !isMinos) {
    ierflg = 3;
    return;
  }

  m.CollectVariables();
  const int npar = static_cast<int>(m.vars.size());
  const int calls = hasArg0 ? ToInt(arg0) : 0;
  m.maxCalls = calls > 0 ? calls : 200 + 100 * npar + 5 * npar * npar;
  const double tol = (plist && llist >= 2) ? plist[1] : 0.;
  m.tolerance = tol > 0. ? tol : 0.1 * m.up;
  m.nCalls = 0;
  if (!m.fcn) {
    m.status = kNotRun;
    ierflg = 4;
    return;
  }

  if (isMinos) {
    // The parameters named by their external numbers, else every variable.
    std::vector<int> which;
    for (int j = 1; plist && j < llist; ++j) {
      const int k = ToInt(plist[j]) - 1;
      if (k >= 0 && k < static_cast<int>(m.params.size()) &&
          m.params[k].defined && m.params[k].variable &&
          std::find(which.begin(), which.end(), k) == which.end())
        which.push_back(k);
    }
    if (which.empty()) which = m.vars;
    ierflg = m.Minos(which, m.maxCalls) ? 0 : 4;
    return;
  }
  // A new minimisation: earlier MINOS errors belong to another minimum.
  m.ClearMinos();

  if (isHesse) {
    const Eigen::VectorXd x = m.CurrentPoint();
    const double f = m.Eval(x);
    m.fmin = f;
    if (npar == 0) {
      ierflg = 0;
      return;
    }
    rootlite::Gradient g = m.InitialGradient(m.CurrentErrors());
    Eigen::MatrixXd w;
    const bool accurate = m.Hesse(x, f, g, w);
    m.W = w;
    m.hasMatrix = true;
    m.covStatus = accurate ? 3 : 2;
    m.dcovar = 0.;
    m.edm = 0.5 * g.grd.dot(w * g.grd);
    m.StorePoint(x, true);
    ierflg = 0;
    return;
  }

  EStatus st;
  if (isSimplex) {
    st = m.Simplex(m.maxCalls);
  } else {
    st = m.Migrad(m.maxCalls);
    // MINIMIZE falls back on SIMPLEX, then MIGRAD again with the calls left,
    // unless MIGRAD ran out of calls.
    if (isMinimize && st != kConverged && st != kCallLimit) {
      st = m.Simplex(m.maxCalls - m.nCalls);
      if (st != kCallLimit) st = m.Migrad(m.maxCalls - m.nCalls);
    }
  }
  m.status = st;
  ierflg = st == kConverged ? 0 : 4;
}

// Returns -1 for an undefined parameter, 0 for a constant, else its place among the variables,
// counted from 1. With 0 and 2 variable and 1 constant, parameter 2 gives 2.
Int_t TMinuit::GetParameter(Int_t i, Double_t& value, Double_t& error) const {
  const Impl& m = *fImpl;
  if (i < 0 || i >= static_cast<int>(m.params.size()) || !m.params[i].defined) {
    value = 0.;
    error = 0.;
    return -1;
  }
  const Impl::Param& p = m.params[i];
  value = p.value;
  if (!p.variable) {
    error = 0.;
    return 0;
  }
  error = p.error;
  int internal = 0;
  for (int k = 0; k <= i; ++k) {
    if (m.params[k].defined && m.params[k].variable) ++internal;
  }
  return internal;
}

void TMinuit::mnerrs(Int_t number, Double_t& eplus, Double_t& eminus,
                     Double_t& eparab, Double_t& gcc) const {
  const Impl& m = *fImpl;
  eplus = eminus = eparab = gcc = 0.;
  if (number < 0 || number >= static_cast<int>(m.params.size()) ||
      !m.params[number].defined || !m.params[number].variable)
    return;
  const size_t k = static_cast<size_t>(number);
  if (k < m.minosUpper.size()) {
    eplus = m.minosUpper[k];
    eminus = m.minosLower[k];
  }
  const auto pos = std::find(m.vars.begin(), m.vars.end(), number);
  if (!m.hasMatrix || pos == m.vars.end()) return;
  const Eigen::Index i = pos - m.vars.begin();
  if (m.W.rows() <= i) return;
  eparab = std::sqrt(2. * m.up * m.W(i, i));
  // 1 - 1 / (V_ii (V^-1)_ii), the correlation of parameter i with the
  // linear combination of the others that it follows most closely.
  const Eigen::MatrixXd inverse = m.W.inverse();
  const double r = m.W(i, i) * inverse(i, i);
  if (std::isfinite(r) && r >= 1.) gcc = std::sqrt(1. - 1. / r);
}

Int_t TMinuit::GetMinosStatus(Int_t i) const {
  const Impl& m = *fImpl;
  if (i < 0 || i >= static_cast<int>(m.minosStatus.size())) return -1;
  return m.minosStatus[static_cast<size_t>(i)];
}

void TMinuit::mnpout(Int_t i, TString& name, Double_t& val, Double_t& err,
                     Double_t& xlolim, Double_t& xuplim, Int_t& iuint) const {
  iuint = GetParameter(i, val, err);
  name =
      iuint < 0 ? TString("undefined") : TString(fImpl->params[i].name.c_str());
  xlolim = 0.;
  xuplim = 0.;
}

TMinuit::EStatus TMinuit::GetStatus() const { return fImpl->status; }
Int_t TMinuit::GetNumberOfCalls() const { return fImpl->nCalls; }
Double_t TMinuit::GetFmin() const { return fImpl->fmin; }

void TMinuit::mnstat(Double_t& fmin, Double_t& fedm, Double_t& errdef,
                     Int_t& npari, Int_t& nparx, Int_t& istat) const {
  const Impl& m = *fImpl;
  fmin = m.fmin;
  fedm = m.edm;
  errdef = m.up;
  npari = 0;
  nparx = 0;
  for (int k = 0; k < static_cast<int>(m.params.size()); ++k) {
    if (!m.params[k].defined) continue;
    // nparx is the highest defined number plus one, so gaps count: parameters 0 and 4 alone give
    // 5.
    nparx = k + 1;
    if (m.params[k].variable) ++npari;
  }
  istat = m.hasMatrix ? m.covStatus : 0;
}

// Writes the covariance 2 * up * W row by row with stride ndim. With ndim = 5 and three variables,
// element (1, 2) lands in emat[7] and entries outside the 3 by 3 block stay as they were. Without
// a matrix nothing is written.
void TMinuit::mnemat(Double_t* emat, Int_t ndim) const {
  const Impl& m = *fImpl;
  if (!m.hasMatrix || emat == nullptr || ndim <= 0) return;
  const int n = std::min<int>(ndim, static_cast<int>(m.W.rows()));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) emat[i * ndim + j] = 2. * m.up * m.W(i, j);
  }
}
