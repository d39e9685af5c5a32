// Energy spectrum: the model, the raw flux and its fit, the unfolding of
// the energy resolution. The pseudo-experiments and the output files are in
// EnergyToolsFluxSample.cc.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "EnergyToolsFluxInternal.h"
#include "FitTools.h"
#include "HexagonTools.h"
#include "TMinuit.h"

// The spectrum's internal helpers (EnergyToolsFluxInternal.h).
using namespace morvex::flux;

bool EnergySpectrum::PoissonSampleSize = false;
ENUMSPECTRUMOBJECTIVE EnergySpectrum::Objective = kBinCentreChi2;
bool EnergySpectrum::RunMinos = false;
bool EnergySpectrum::MultiStart = false;
bool morvex::flux::gLogPowerFits = true;
double EnergySpectrum::ZenithCut = 0.;
HexagonData* EnergySpectrum::SharedHexagons = nullptr;
double EnergySpectrum::ExposureScale = 1.;

namespace {

// The spectrum the minimiser callbacks and the integrands work on: the most
// recently constructed one, or the one whose fit is running.
EnergySpectrum* sgEnergySpectrumP = nullptr;

EnergySpectrum& Target(const char* source) {
  if (sgEnergySpectrumP == nullptr)
    Message(kFatal, source, "no energy spectrum to work on");
  return *sgEnergySpectrumP;
}

void fcnrawspectrumfit(int& npar, double* /*grad*/, double& result, double* p,
                       int flag) {
  Target("EnergySpectrum::FcnRawSpectrumFit")
      .FcnRawSpectrumFit(npar, nullptr, result, p, flag);
}

void fcnunfoldfit(int& npar, double* /*grad*/, double& result, double* p,
                  int flag) {
  Target("EnergySpectrum::FcnUnfoldFit")
      .FcnUnfoldFit(npar, nullptr, result, p, flag);
}

// One minimisation of a spectrum fit from `start`: parameters "c0" ... (the
// first two for the infill array, all six for the regular one) with step
// 0.01 and no limits, silent Minuit, MINIMIZE with at most 10000 calls and
// tolerance 1. The values and errors at the end go to value[] and error[],
// the outcome to `outcome`; returns the error flag.
int MinimiseSpectrumModel(int npar, TMinuit::FCN fcn, const double* start,
                          int nPoints, FitOutcome& outcome, double* value,
                          double* error) {
  static const char* const kNames[6] = {"c0", "c1", "c2", "c3", "c4", "c5"};
  TMinuit minuit(npar);
  morvex::SetUpQuietMinuit(minuit, -1.);
  int ierflg = 0;
  for (int k = 0; k < npar; ++k)
    minuit.mnparm(k, kNames[k], start[k], 0.01, 0., 0., ierflg);
  const int flag =
      morvex::RunFit(minuit, fcn, "MINIMIZE", 10000., 1., nPoints, outcome);
  for (int k = 0; k < npar; ++k) minuit.GetParameter(k, value[k], error[k]);
  return flag;
}

// The six-parameter model is the same under (g2, dg) -> (g2 + dg, -dg):
// rewrites a solution with dg < 0 in the form with dg > 0, its errors and
// covariance with it (g2' = g2 + dg, dg' = -dg; the other parameters stay).
void MirrorSolution(FitOutcome& outcome, double* value, double* error) {
  const int n = outcome._NFree;
  const bool haveCov =
      n == 6 && outcome._Covariance.size() ==
                    static_cast<size_t>(n) * static_cast<size_t>(n);
  const double var1 = haveCov ? outcome.Cov(1, 1) : Square(error[1]);
  const double var2 = haveCov ? outcome.Cov(2, 2) : Square(error[2]);
  const double cov12 = haveCov ? outcome.Cov(1, 2) : 0.;
  value[1] += value[2];
  value[2] = -value[2];
  error[1] = std::sqrt(var1 + var2 + 2. * cov12);
  if (!haveCov) return;
  // C' = T C T^t with row 1 of T = e1 + e2 and row 2 = -e2.
  std::vector<double>& c = outcome._Covariance;
  auto at = [&c, n](int i, int j) -> double& {
    return c[static_cast<size_t>(i) * static_cast<size_t>(n) +
             static_cast<size_t>(j)];
  };
  for (int k = 0; k < n; ++k) {
    if (k == 1 || k == 2) continue;
    const double c1 = at(1, k) + at(2, k), c2 = -at(2, k);
    at(1, k) = at(k, 1) = c1;
    at(2, k) = at(k, 2) = c2;
  }
  at(1, 1) = var1 + var2 + 2. * cov12;
  at(1, 2) = at(2, 1) = -(cov12 + var2);
  // at(2, 2) keeps var2.
}

constexpr double kSpectrumStart[6] = {0.33, 3.29, 3.0, 42.0, 4.82, 3.31};

// One fit from `start`, as the fits have always run: a six-parameter fit
// that ends with dg < 0 is run again from the mirrored point (g2 + dg,
// -dg); the better of the two is kept and reported in the form with
// dg > 0. Returns the error flag of the first minimisation.
int FitFromStart(int npar, TMinuit::FCN fcn, const double* startValues,
                 int nPoints, FitOutcome& outcome, double* value,
                 double* error) {
  const int flag = MinimiseSpectrumModel(npar, fcn, startValues, nPoints,
                                         outcome, value, error);
  if (flag != 0 || npar != 6 || !(value[2] < 0.)) return flag;

  double start[6], value2[6], error2[6];
  std::copy(value, value + 6, start);
  start[1] = value[1] + value[2];
  start[2] = -value[2];
  FitOutcome second;
  const int flag2 =
      MinimiseSpectrumModel(npar, fcn, start, nPoints, second, value2, error2);
  if (flag2 == 0 && second._FMin < outcome._FMin) {
    outcome = second;
    std::copy(value2, value2 + 6, value);
    std::copy(error2, error2 + 6, error);
  }
  if (value[2] < 0.) MirrorSolution(outcome, value, error);
  return 0;
}

// One minimum of a multi-start fit.
struct Minimum {
  FitOutcome outcome;
  double value[6], error[6];
};

// Whether the minimum `a` is distinct from the best one: its suppression
// (Es or dg) differs by more than one error of the best minimum, and the
// objective rises between them (at a quarter, half and three quarters of
// the way) by more than 0.1 above the higher of the two. The other
// parameters are left out of the first test: below the break the fits
// have flat valleys (g1 and Ea when the break lies near the lowest bin, J0
// with Ea) along which the minimisations stop at different points within
// their tolerance, one minimum all the same.
bool Distinct(const Minimum& a, const Minimum& best, TMinuit::FCN fcn) {
  bool far = false;
  for (int k : {2, 3}) {
    const double e = best.error[k];
    if (!(std::fabs(a.value[k] - best.value[k]) <= (e > 0. ? e : 0.)))
      far = true;
  }
  if (!far) return false;
  const double top = std::max(a.outcome._FMin, best.outcome._FMin) + 0.1;
  for (const double t : {0.25, 0.5, 0.75}) {
    double p[6];
    for (int k = 0; k < 6; ++k)
      p[k] = best.value[k] + t * (a.value[k] - best.value[k]);
    int npar = 6;
    double f = 0.;
    fcn(npar, nullptr, f, p, 4);
    if (!(f <= top)) return true;  // a barrier, or no valid model between
  }
  return false;
}

// The further starts of a multi-start fit: the fixed start with Es and dg
// on a grid around the fixed values (Es 10, 20, 42 and 80 EeV; dg 1.5, 3
// and 6), so that minima with a suppression well below or above the fixed
// start, or a sharp or a soft one, are found; the fixed start itself is
// the point (42, 3) of the grid.
void MultiStartFits(int npar, TMinuit::FCN fcn, int nPoints, int& flag,
                    FitOutcome& outcome, double* value, double* error) {
  std::vector<Minimum> minima;
  if (flag == 0) {
    minima.push_back({outcome, {}, {}});
    std::copy(value, value + 6, minima.back().value);
    std::copy(error, error + 6, minima.back().error);
  }
  for (const double es : {10., 20., 42., 80.}) {
    for (const double dg : {1.5, 3., 6.}) {
      if (es == kSpectrumStart[3] && dg == kSpectrumStart[2]) continue;
      double start[6];
      std::copy(kSpectrumStart, kSpectrumStart + 6, start);
      start[2] = dg;
      start[3] = es;
      Minimum m;
      if (MinimiseSpectrumModel(npar, fcn, start, nPoints, m.outcome, m.value,
                                m.error) != 0)
        continue;
      if (m.value[2] < 0.) MirrorSolution(m.outcome, m.value, m.error);
      minima.push_back(m);
    }
  }
  if (minima.empty()) return;  // every start failed: the first flag stays
  size_t best = 0;
  for (size_t i = 1; i < minima.size(); ++i)
    if (minima[i].outcome._FMin < minima[best].outcome._FMin) best = i;
  double next = -1.;
  for (const Minimum& m : minima) {
    if (!Distinct(m, minima[best], fcn)) continue;
    const double gap = m.outcome._FMin - minima[best].outcome._FMin;
    if (next < 0. || gap < next) next = gap;
  }
  outcome = minima[best].outcome;
  outcome._NextMinimumDelta = next;
  std::copy(minima[best].value, minima[best].value + 6, value);
  std::copy(minima[best].error, minima[best].error + 6, error);
  flag = 0;
}

// Whether MIGRAD (MINIMIZE) from `at` converges to a proper minimum: a
// finite objective below `fmin` by more than MINOS's own margin, with
// finite values and errors.
bool ProperLowerMinimum(int npar, TMinuit::FCN fcn, int nPoints, double fmin,
                        const double* at) {
  if (!std::all_of(at, at + npar, [](double x) { return std::isfinite(x); }))
    return false;
  FitOutcome check;
  double value[6], error[6];
  if (MinimiseSpectrumModel(npar, fcn, at, nPoints, check, value, error) != 0)
    return false;
  for (int k = 0; k < npar; ++k)
    if (!std::isfinite(value[k]) || !std::isfinite(error[k])) return false;
  return std::isfinite(check._FMin) && check._FMin < fmin - 1e-3;
}

// MINOS at the kept minimum: MINIMIZE again from it (steps of its errors)
// and MINOS with at most 10000 calls per parameter; its errors, status and
// state go to the outcome, the values and errors of the new minimisation
// (within its tolerance of the kept ones, or at a lower minimum MINOS met,
// kept only when ProperLowerMinimum confirms it; otherwise the new
// minimisation's values stay and the MINOS errors are marked not found,
// status 3) to value[] and error[]. The gap to the next minimum stays. When the new
// minimisation fails, nothing changes (no MINOS errors). A six-parameter
// solution that ends with dg < 0 is reported in the form with dg > 0: the
// errors of dg change sides, and g2 + dg has no MINOS interval of its own
// (status 4, errors 0).
void MinosAt(int npar, TMinuit::FCN fcn, int nPoints, FitOutcome& outcome,
             double* value, double* error) {
  static const char* const kNames[6] = {"c0", "c1", "c2", "c3", "c4", "c5"};
  TMinuit minuit(npar);
  morvex::SetUpQuietMinuit(minuit, -1.);
  int ierflg = 0;
  for (int k = 0; k < npar; ++k)
    minuit.mnparm(k, kNames[k], value[k], error[k] > 0. ? error[k] : 0.01, 0.,
                  0., ierflg);
  FitOutcome o;
  if (morvex::RunFit(minuit, fcn, "MINIMIZE", 10000., 1., nPoints, o) != 0)
    return;
  const FitOutcome before = o;
  double v[6], e[6];
  for (int k = 0; k < npar; ++k) minuit.GetParameter(k, v[k], e[k]);
  double v0[6], e0[6];
  std::copy(v, v + npar, v0);
  std::copy(e, e + npar, e0);
  morvex::RunMinos(minuit, 10000., o);
  o._NextMinimumDelta = outcome._NextMinimumDelta;
  for (int k = 0; k < npar; ++k) minuit.GetParameter(k, v[k], e[k]);
  if (!std::equal(v, v + npar, v0) &&
      !ProperLowerMinimum(npar, fcn, nPoints, before._FMin, v)) {
    // MINOS moved to a point that is no proper minimum below the kept one:
    // the kept minimum stays, without MINOS errors.
    o = before;
    o._NextMinimumDelta = outcome._NextMinimumDelta;
    std::copy(v0, v0 + npar, v);
    std::copy(e0, e0 + npar, e);
    o._MinosUpper.assign(static_cast<size_t>(npar), 0.);
    o._MinosLower.assign(static_cast<size_t>(npar), 0.);
    o._MinosStatus.assign(static_cast<size_t>(npar), 3);
  }
  if (npar == 6 && v[2] < 0. && o._MinosUpper.size() == 6) {
    MirrorSolution(o, v, e);
    const double up = o._MinosUpper[2];
    o._MinosUpper[2] = -o._MinosLower[2];
    o._MinosLower[2] = -up;
    const int st = o._MinosStatus[2];
    o._MinosStatus[2] = ((st & 1) << 1) | ((st & 2) >> 1);
    o._MinosUpper[1] = o._MinosLower[1] = 0.;
    o._MinosStatus[1] = 4;
  }
  outcome = o;
  std::copy(v, v + npar, value);
  std::copy(e, e + npar, error);
}

// Both spectrum fits, working on `spectrum`, from the fixed start values
// (FitFromStart), then, with EnergySpectrum::MultiStart, from the further
// starts of MultiStartFits (six parameters only), keeping the lowest
// minimum; then, with EnergySpectrum::RunMinos, MINOS at it. On success
// returns true with the values and errors in value[] and error[];
// otherwise (every start failed) prints the warning with the error flag
// under `source` and returns false.
bool FitSpectrumModel(EnergySpectrum* spectrum, int npar, TMinuit::FCN fcn,
                      const char* source, int nPoints, FitOutcome& outcome,
                      double* value, double* error) {
  morvex::FitTargetGuard<EnergySpectrum> target(sgEnergySpectrumP, spectrum);
  int flag =
      FitFromStart(npar, fcn, kSpectrumStart, nPoints, outcome, value, error);
  if (npar == 6 && EnergySpectrum::MultiStart)
    MultiStartFits(npar, fcn, nPoints, flag, outcome, value, error);
  if (flag != 0) {
    Message(kWarning, source, "minimize  failed during Minuit, errflag=%d",
            flag);
    return false;
  }
  if (EnergySpectrum::RunMinos)
    MinosAt(npar, fcn, nPoints, outcome, value, error);
  return true;
}

// Acceptance of the zenith range [0, ZenithCut] relative to the array's
// full range [0, kThetaMax]; 1 when no cut below kThetaMax is set.
double ZenithAcceptanceFactor(int array) {
  const double cut = EnergySpectrum::ZenithCut;
  if (!(cut > 0.) || cut >= kThetaMax[array]) return 1.;
  const double sc = std::sin(cut * morvex::kDegToRad);
  const double sm = std::sin(kThetaMax[array] * morvex::kDegToRad);
  return (sc * sc) / (sm * sm);
}

// The hexagon data the builds use and the exposures computed from them. The
// data are the caller's EnergySpectrum::SharedHexagons when it is set;
// otherwise an object of the cache's own, loaded from the directory
// settings on first use and loaded again whenever the settings differ from
// those it was loaded with. An exposure is computed once per data source,
// array, window and zenith cut; changing the source forgets the exposures.
// A source is known by its generation, never by its address, which a new
// object may take over from a destroyed one.
class ExposureCache {
 public:
  double Exposure(int array, unsigned start, unsigned end) {
    const HexagonData& hex = Source();
    const double factor = ZenithAcceptanceFactor(array);
    const auto key = std::make_tuple(array, start, end, factor);
    auto found = fExposures.find(key);
    if (found == fExposures.end()) {
      double x = hex.Exposure(static_cast<ENUMARRAY>(array), start, end);
      if (factor != 1.) x *= factor;
      found = fExposures.emplace(key, x).first;
    }
    return found->second;
  }

 private:
  const HexagonData& Source() {
    const HexagonData* source = EnergySpectrum::SharedHexagons;
    if (source == nullptr) {
      const std::string settings =
          gBadPeriodDir + '\n' + gHexagonDir + '\n' + gHexagonT3CorDir;
      if (!fOwn || settings != fOwnSettings) {
        fOwn.reset();
        fOwn = std::make_unique<HexagonData>();
        fOwnSettings = settings;
      }
      source = fOwn.get();
    }
    if (source->Generation() != fSource) {
      fExposures.clear();
      fSource = source->Generation();
    }
    return *source;
  }

  std::unique_ptr<HexagonData> fOwn;
  std::string fOwnSettings;
  uint64_t fSource = 0;  // generation of the data the exposures come from
  std::map<std::tuple<int, unsigned, unsigned, double>, double> fExposures;
};

// One cache for the process: the hexagon archives are large and the same
// for every spectrum object.
ExposureCache& Exposures() {
  static ExposureCache cache;
  return cache;
}

}  // namespace

namespace {

// The nodes of LogIntegrate's rule on [lo, hi] with n double intervals, in
// the order in which it visits them (lower end, upper end, then the inner
// nodes upwards): their log-energies as the rule forms them, their
// energies, and a tabulated factor of the integrand at each. Sum repeats
// the rule's arithmetic, so that for an integrand f(x) = factor(x) * g(x)
// formed in the same order the result equals LogIntegrate's. The weight of
// a node folds the rule's coefficient, the energy and the factor into one
// number: the weighted sum of g is the same rule, equal to Sum up to the
// rounding of the regrouped products and sums.
struct LogSimpsonNodes {
  template <typename Factor>
  LogSimpsonNodes(double lo, double hi, int n, Factor factor) {
    const double ua = std::log(lo);
    const double ub = std::log(hi);
    fH = (ub - ua) * 0.5 / n;
    const size_t size = 2 * static_cast<size_t>(n) + 1;
    fU.resize(size);
    fU[0] = ua;
    fU[1] = ub;
    for (int i = 1; i < 2 * n; ++i)
      fU[static_cast<size_t>(i) + 1] = ua + i * fH;
    fX.resize(size);
    fFactor.resize(size);
    fWeight.resize(size);
    const double scale = 2 * fH / 3;
    for (size_t k = 0; k < size; ++k) {
      fX[k] = std::exp(fU[k]);
      fFactor[k] = factor(fX[k]);
      // 1/2 at the ends, then 2, 1, 2, ..., 2 for the inner nodes.
      const double c = k < 2 ? 0.5 : (k % 2 == 0 ? 2. : 1.);
      fWeight[k] = scale * c * fX[k] * fFactor[k];
    }
  }
  // term(x, factor, model) is x times the integrand at x, where model is
  // the model value at the node, taken from `model` (one entry per node, in
  // the order of fX).
  template <typename Term>
  double Sum(const double* model, Term term) const {
    const double ga = term(fX[0], fFactor[0], model[0]);
    const double gb = term(fX[1], fFactor[1], model[1]);
    double sum = 0.5 * (ga + gb);
    const int inner = static_cast<int>(fX.size()) - 2;
    for (int i = 1; i <= inner; ++i) {
      const size_t k = static_cast<size_t>(i) + 1;
      const double v = term(fX[k], fFactor[k], model[k]);
      sum += (i % 2 == 1) ? 2 * v : v;
    }
    return 2 * fH * sum / 3;
  }
  double fH = 0.;
  std::vector<double> fU, fX, fFactor, fWeight;
};

// The powers of the model at a set of energies for the last kSlots pairs
// of the parameters they depend on: the lower power law depends on (Ea,
// g1), the upper one on (Ea, g2), the suppression term on (Es, dg). The
// minimiser mostly changes one parameter at a time (derivatives) and then
// returns to the point it started from, so a power is computed again only
// for a pair it has not kept.
class PowerCache {
 public:
  static constexpr int kSlots = 3;
  void Reset(size_t n) {
    for (Slot& s : fSlots) {
      s.values.assign(n, 0.);
      s.valid = false;
      s.used = s.stamp = 0;
    }
    fClock = 0;
  }
  // The values for (a, b); `fresh` is true when they are not kept and must
  // be computed into the returned vector (the least recently used slot).
  std::vector<double>& Find(double a, double b, bool& fresh) {
    unsigned long long stamp = 0;
    return Find(a, b, fresh, stamp);
  }
  // The same, with the stamp of the values: a number that changes whenever
  // the returned vector holds other values than at an earlier call.
  std::vector<double>& Find(double a, double b, bool& fresh,
                            unsigned long long& stamp) {
    Slot* oldest = &fSlots[0];
    for (Slot& s : fSlots) {
      if (s.valid && s.a == a && s.b == b) {
        s.used = ++fClock;
        fresh = false;
        stamp = s.stamp;
        return s.values;
      }
      if (!s.valid || (oldest->valid && s.used < oldest->used)) oldest = &s;
    }
    oldest->valid = true;
    oldest->a = a;
    oldest->b = b;
    oldest->used = ++fClock;
    oldest->stamp = fClock;
    fresh = true;
    stamp = oldest->stamp;
    return oldest->values;
  }

 private:
  struct Slot {
    std::vector<double> values;
    bool valid = false;
    double a = 0., b = 0.;
    unsigned long long used = 0, stamp = 0;
  };
  Slot fSlots[kSlots];
  unsigned long long fClock = 0;
};

// The spectrum model at a fixed set of energies for a sequence of parameter
// sets, with the same operations as FcnSpectrum (so with the same values),
// each power kept with its parameters (see PowerCache).
class CachedModel {
 public:
  void SetEnergies(std::vector<double> energies) {
    fX = std::move(energies);
    const size_t n = fX.size();
    fLow.Reset(n);
    fUp.Reset(n);
    fSupp.Reset(n);
    fValue.assign(n, 0.);
  }
  // The model values at the energies for the parameter array p.
  const std::vector<double>& Evaluate(int array, const double* p) {
    morvex::flux::ModelShape m;
    if (!morvex::flux::ShapeOf(array, p, m)) {
      Message(kFatal, "EnergySpectrum::FcnSpectrum", "unknown array type: %d",
              array);
      return fValue;
    }
    const double norm = 1. + std::pow(m.ea / m.es, m.dg);
    bool freshLow = false, freshUp = false, freshSupp = false;
    std::vector<double>& low = fLow.Find(m.ea, m.g1, freshLow);
    std::vector<double>& up = fUp.Find(m.ea, m.g2, freshUp);
    std::vector<double>& supp = fSupp.Find(m.es, m.dg, freshSupp);
    for (size_t k = 0; k < fX.size(); ++k) {
      const double x = fX[k];
      // Every energy, so that the term stays valid when Ea moves.
      if (freshSupp) supp[k] = 1. + std::pow(x / m.es, m.dg);
      if (x > m.ea) {
        if (freshUp) up[k] = std::pow(x / m.ea, -m.g2);
        fValue[k] = m.j0 * up[k] * norm / supp[k];
      } else {
        if (freshLow) low[k] = std::pow(x / m.ea, -m.g1);
        fValue[k] = m.j0 * low[k];
      }
    }
    return fValue;
  }

 private:
  std::vector<double> fX, fValue;
  PowerCache fLow, fUp, fSupp;
};

// The integrals of the model over the node sets of a fit's tables, formed
// from the tabulated log-energies of the nodes (gLogPowerFits). A power
// (x / c)^e is formed as exp(e (ln x - ln c)). Along a run of nodes equally
// spaced in ln x (the inner nodes of one integral) the powers form a
// geometric sequence: the first node of a run is computed with exp, each
// following one as its predecessor times exp(e h). A run holds at most
// kRunLength nodes, so that the rounding of the products stays within a
// few units in the last place. Where ln c has no meaning (c not positive,
// or c or e not finite) the powers are formed with pow as (x / c)^e, as the
// model itself does. The powers are kept with their parameters (see
// PowerCache), the suppression term as its inverse.
//
// Each integral is split at the break: J0 times the weighted sum of the
// lower power law over the nodes at or below Ea, plus J0 (1 + (Ea/Es)^dg)
// times that of the upper power law over the suppression term above it.
// The two sums are kept with the powers they are formed from, so that a
// change of J0 alone costs one product per integral, and a change of g1
// alone touches the few nodes below the break.
class LogPowerModel {
 public:
  static constexpr size_t kRunLength = 32;

  // The node sets, then `extra` energies each on its own with weight 1
  // (their integral is the model value there).
  void SetNodes(const std::vector<LogSimpsonNodes>& nodes,
                const std::vector<double>& extra) {
    fX.clear();
    fU.clear();
    fW.clear();
    fRuns.clear();
    fSteps.clear();
    fGroups.clear();
    for (const LogSimpsonNodes& n : nodes) {
      const size_t first = fX.size();
      fX.insert(fX.end(), n.fX.begin(), n.fX.end());
      fU.insert(fU.end(), n.fU.begin(), n.fU.end());
      fW.insert(fW.end(), n.fWeight.begin(), n.fWeight.end());
      fGroups.push_back(first);
      // The two ends on their own, then the inner nodes (step fH).
      const int step = static_cast<int>(fSteps.size());
      fSteps.push_back(n.fH);
      fRuns.push_back({first, first + 1, -1});
      if (n.fX.size() > 1) fRuns.push_back({first + 1, first + 2, -1});
      for (size_t b = first + 2; b < fX.size(); b += kRunLength)
        fRuns.push_back({b, std::min(b + kRunLength, fX.size()), step});
    }
    for (double x : extra) {
      fGroups.push_back(fX.size());
      fRuns.push_back({fX.size(), fX.size() + 1, -1});
      fX.push_back(x);
      fU.push_back(std::log(x));
      fW.push_back(1.);
    }
    fGroups.push_back(fX.size());
    const size_t n = fX.size();
    fLow.Reset(n);
    fUp.Reset(n);
    fInvSupp.Reset(n);
    const size_t groups = fGroups.size() - 1;
    fLowSum.assign(groups, 0.);
    fUpSum.assign(groups, 0.);
    fResult.assign(groups, 0.);
    fRatio.assign(fSteps.size(), 0.);
    fLowStamp = fUpStamp = fSuppStamp = 0;
  }

  // The integrals (one per node set, then one per extra energy) for the
  // parameter array p.
  const std::vector<double>& Integrals(int array, const double* p) {
    morvex::flux::ModelShape m;
    if (!morvex::flux::ShapeOf(array, p, m)) {
      Message(kFatal, "EnergySpectrum::FcnSpectrum", "unknown array type: %d",
              array);
      return fResult;
    }
    const double norm = 1. + std::pow(m.ea / m.es, m.dg);
    bool fresh = false;
    unsigned long long lowStamp = 0, upStamp = 0, suppStamp = 0;
    std::vector<double>& low = fLow.Find(m.ea, m.g1, fresh, lowStamp);
    if (fresh) Power(m.ea, -m.g1, low, m.ea, kBelow);
    std::vector<double>& up = fUp.Find(m.ea, m.g2, fresh, upStamp);
    if (fresh) Power(m.ea, -m.g2, up, m.ea, kAbove);
    std::vector<double>& invSupp = fInvSupp.Find(m.es, m.dg, fresh, suppStamp);
    if (fresh) {
      Power(m.es, m.dg, invSupp, m.ea, kEverywhere);
      for (double& v : invSupp) v = 1. / (1. + v);
    }
    const size_t groups = fResult.size();
    if (lowStamp != fLowStamp) {
      for (size_t g = 0; g < groups; ++g)
        fLowSum[g] =
            SideSum(g, m.ea, kBelow, [&](size_t k) { return fW[k] * low[k]; });
      fLowStamp = lowStamp;
    }
    if (upStamp != fUpStamp || suppStamp != fSuppStamp) {
      for (size_t g = 0; g < groups; ++g)
        fUpSum[g] = SideSum(g, m.ea, kAbove, [&](size_t k) {
          return fW[k] * up[k] * invSupp[k];
        });
      fUpStamp = upStamp;
      fSuppStamp = suppStamp;
    }
    const double upScale = m.j0 * norm;
    for (size_t g = 0; g < groups; ++g)
      fResult[g] = m.j0 * fLowSum[g] + upScale * fUpSum[g];
    return fResult;
  }

 private:
  struct Run {
    size_t begin, end;
    int step;  // index into fSteps; -1: a single node
  };
  // The nodes a power is needed at, relative to the break.
  enum Side { kBelow, kAbove, kEverywhere };

  // The sum of term(k) over the nodes of group g on `side` (kBelow: at or
  // below ea; kAbove: above it). The ends of a node set (its first two
  // nodes) are tested one by one; its inner nodes ascend, so those below
  // the break are a leading part of them. Four partial sums, so that the
  // additions need not wait for each other.
  template <typename Term>
  double SideSum(size_t g, double ea, Side side, Term term) const {
    const size_t first = fGroups[g], end = fGroups[g + 1];
    const size_t inner = first + std::min<size_t>(end - first, 2);
    double s0 = 0., s1 = 0., s2 = 0., s3 = 0.;
    for (size_t k = first; k < inner; ++k)
      if ((fX[k] > ea) == (side == kAbove)) s0 += term(k);
    const size_t split = static_cast<size_t>(
        std::upper_bound(fX.begin() + static_cast<std::ptrdiff_t>(inner),
                         fX.begin() + static_cast<std::ptrdiff_t>(end), ea) -
        fX.begin());
    size_t k = side == kAbove ? split : inner;
    const size_t stop = side == kAbove ? end : split;
    for (; k + 4 <= stop; k += 4) {
      s0 += term(k);
      s1 += term(k + 1);
      s2 += term(k + 2);
      s3 += term(k + 3);
    }
    for (; k < stop; ++k) s0 += term(k);
    return (s0 + s1) + (s2 + s3);
  }

  // out[k] = (x_k / c)^e at every energy of the runs that hold a node on
  // `side` of the break ea (the nodes of a run ascend).
  void Power(double c, double e, std::vector<double>& out, double ea,
             Side side) {
    const size_t n = fX.size();
    if (!(c > 0.) || !std::isfinite(c) || !std::isfinite(e)) {
      for (size_t k = 0; k < n; ++k) out[k] = std::pow(fX[k] / c, e);
      return;
    }
    const double lc = std::log(c);
    for (size_t j = 0; j < fSteps.size(); ++j)
      fRatio[j] = std::exp(e * fSteps[j]);
    for (const Run& r : fRuns) {
      if (side == kBelow && fX[r.begin] > ea) continue;
      if (side == kAbove && !(fX[r.end - 1] > ea)) continue;
      double v = std::exp(e * (fU[r.begin] - lc));
      out[r.begin] = v;
      if (r.step < 0) continue;
      const double q = fRatio[static_cast<size_t>(r.step)];
      if (!(q > 0.) || !std::isfinite(q)) {
        for (size_t k = r.begin + 1; k < r.end; ++k)
          out[k] = std::exp(e * (fU[k] - lc));
        continue;
      }
      // Two interleaved sequences with the ratio q^2, so that each product
      // need not wait for the one before it.
      const double q2 = q * q;
      double w = v * q;
      size_t k = r.begin + 1;
      for (; k + 2 <= r.end; k += 2) {
        out[k] = w;
        out[k + 1] = v *= q2;
        w *= q2;
      }
      if (k < r.end) out[k] = w;
    }
  }

  std::vector<double> fX, fU, fW, fSteps, fRatio;
  std::vector<Run> fRuns;
  std::vector<size_t> fGroups;  // first node of each group; last: the end
  PowerCache fLow, fUp, fInvSupp;
  std::vector<double> fLowSum, fUpSum, fResult;
  unsigned long long fLowStamp = 0, fUpStamp = 0, fSuppStamp = 0;
};

// The energies of a list of node sets followed by `extra`, for a
// CachedModel, with the offset of each set's first node.
std::vector<double> NodeEnergies(const std::vector<LogSimpsonNodes>& nodes,
                                 std::vector<size_t>& offsets,
                                 const std::vector<double>& extra) {
  std::vector<double> x;
  offsets.clear();
  for (const LogSimpsonNodes& n : nodes) {
    offsets.push_back(x.size());
    x.insert(x.end(), n.fX.begin(), n.fX.end());
  }
  offsets.push_back(x.size());
  x.insert(x.end(), extra.begin(), extra.end());
  return x;
}

// The model at the nodes of a fit's tables, in the form gLogPowerFits
// selects when the tables are built: the values at the nodes (fPlain), or
// the integrals themselves (fLog).
struct NodeModel {
  void SetNodes(const std::vector<LogSimpsonNodes>& nodes,
                const std::vector<double>& extra,
                std::vector<size_t>& offsets) {
    fLogPowers = morvex::flux::gLogPowerFits;
    std::vector<double> x = NodeEnergies(nodes, offsets, extra);
    if (fLogPowers)
      fLog.SetNodes(nodes, extra);
    else
      fPlain.SetEnergies(std::move(x));
  }
  bool fLogPowers = false;
  CachedModel fPlain;
  LogPowerModel fLog;
};

// The parts of the raw objective that do not depend on the trial
// parameters: per bin its width, the efficiency at its centre, and the
// nodes of the expected-count integral with the efficiency at each.
struct RawFitTables {
  explicit RawFitTables(const EnergySpectrum& s)
      : fObjective(EnergySpectrum::Objective) {
    const Efficiency& eff = *s._Efficiency;
    for (int i = 1; i <= s._NBins; ++i) {
      fDE.push_back(s._BinEdges[i] - s._BinEdges[i - 1]);
      fCentreEps.push_back(eff.MeanValue(s._BinCenters[i], nullptr));
      fCentres.push_back(s._BinCenters[i]);
      fNodes.emplace_back(
          s._BinEdges[i - 1], s._BinEdges[i], 20,
          [&eff](double x) { return eff.MeanValue(x, nullptr); });
    }
    fModel.SetNodes(fNodes, fCentres, fOffsets);
  }
  ENUMSPECTRUMOBJECTIVE fObjective;  // the form in force at construction
  std::vector<double> fDE, fCentreEps, fCentres;
  std::vector<LogSimpsonNodes> fNodes;
  std::vector<size_t> fOffsets;  // of each bin's nodes; last: the centres
  mutable NodeModel fModel;      // at the nodes, then at the centres
};

// The integral of factor(x) over [lo, hi] by the log-Simpson rule with n
// double intervals.
template <typename Factor>
double NodeIntegral(double lo, double hi, int n, Factor factor) {
  const LogSimpsonNodes nodes(lo, hi, n, factor);
  double sum = 0.;
  for (double w : nodes.fWeight) sum += w;
  return sum;
}

// The break energy Ea of a parameter array (0 for an unknown array).
double BreakOf(int array, const double* p) {
  morvex::flux::ModelShape m{};
  return morvex::flux::ShapeOf(array, p, m) ? m.ea : 0.;
}

// The model has a kink at Ea. A rule whose nodes stay where they are puts
// a kink into an integral of the model wherever Ea crosses a node: small,
// but the minimiser's second differences, taken with steps of the small
// conditional error of Ea (J0 is the flux at Ea), turn it into a
// meaningless Hessian. This is the change that makes the integral over the
// node set `n` smooth in Ea: the Simpson panel (two node intervals) that
// holds Ea is integrated as its two sides [u0, ln Ea] and [ln Ea, u2], each
// by Simpson's rule with its own midpoint, the tabulated factor taken from
// the quadratic through the panel's three nodes (in ln E); the result is
// that minus the panel's tabulated sum. At the panel's ends one side
// vanishes and the other is the panel's own rule, so the correction goes
// to 0 there and the integral stays continuous, and so does its derivative
// up to the rule's own error. Zero when Ea lies outside the node set.
double BreakPanelCorrection(EnergySpectrum& s, const LogSimpsonNodes& n,
                            double* p, double ea) {
  const size_t size = n.fX.size();
  if (size < 3 || !(n.fX[0] < ea && ea < n.fX[1])) return 0.;
  const double ua = std::log(ea);
  const size_t panels = (size - 1) / 2;
  const double h = n.fH;
  size_t panel = static_cast<size_t>(std::max(0., (ua - n.fU[0]) / (2 * h)));
  panel = std::min(panel, panels - 1);
  // Node j of the rule (0 .. 2 panels) in the order of the node set.
  auto index = [size](size_t j) {
    return j == 0 ? size_t{0} : (j == size - 1 ? size_t{1} : j + 1);
  };
  const size_t k0 = index(2 * panel), k1 = index(2 * panel + 1),
               k2 = index(2 * panel + 2);
  const double u0 = n.fU[k0], u1 = n.fU[k1], u2 = n.fU[k2];
  const double f0 = n.fFactor[k0], f1 = n.fFactor[k1], f2 = n.fFactor[k2];
  auto factor = [&](double u) {
    return f0 * (u - u1) * (u - u2) / ((u0 - u1) * (u0 - u2)) +
           f1 * (u - u0) * (u - u2) / ((u1 - u0) * (u1 - u2)) +
           f2 * (u - u0) * (u - u1) / ((u2 - u0) * (u2 - u1));
  };
  // x times the integrand at x (with the factor f there).
  auto term = [&](double x, double f) { return x * f * s.FcnSpectrum(x, p); };
  const double g0 = term(n.fX[k0], f0), g2 = term(n.fX[k2], f2);
  const double tabulated = (u2 - u0) / 6. * (g0 + 4. * term(n.fX[k1], f1) + g2);
  const double ga = ea * factor(ua) * s.FcnSpectrum(ea, p);
  const double ul = 0.5 * (u0 + ua), ur = 0.5 * (ua + u2);
  const double low =
      (ua - u0) / 6. * (g0 + 4. * term(std::exp(ul), factor(ul)) + ga);
  const double up =
      (u2 - ua) / 6. * (ga + 4. * term(std::exp(ur), factor(ur)) + g2);
  return low + up - tabulated;
}

// The normal density of e0 around x with the absolute resolution at x.
double ResolutionDensity(EnergySpectrum& s, double e0, double x) {
  const double w = s.SDResolution(x) * x;
  const double z = (x - e0) / 1.4142135623730951 / w;
  return std::exp(-z * z) / std::sqrt(2. * morvex::kPi * w * w);
}

// The parts of the unfolding objective that do not depend on the trial
// parameters: per bin its width, the target (the efficiency-weighted
// raw-fit model at the centre), and the nodes of the folding integral with
// the efficiency at the centre times the normal density of the centre
// around each node.
//
// With the bin averages (any objective but kBinCentreChi2) the target is
// the efficiency-weighted raw-fit model averaged over the bin, and the
// factor at a node x the efficiency times the normal density of the
// reconstructed energy around x averaged over the bin (an inner log-Simpson
// sum over the bin's reconstructed energies, tabulated once per fit): the
// folded trial model averaged over the bin is then one weighted sum of the
// model, as cheap as the one at the centre.
struct UnfoldFitTables {
  explicit UnfoldFitTables(EnergySpectrum& s)
      : fAverage(EnergySpectrum::Objective != kBinCentreChi2) {
    if (fAverage) {
      BuildBinAverages(s);
      return;
    }
    const Efficiency& eff = *s._Efficiency;
    for (int i = 1; i <= s._NBins; ++i) {
      const double ec = s._BinCenters[i];
      fDE.push_back(s._BinEdges[i] - s._BinEdges[i - 1]);
      const double eps = eff.MeanValue(ec, nullptr);
      fTarget.push_back(eps * s.FcnSpectrum(ec, s._RawParam));
      const double sc = s.SDResolution(ec) * ec;
      const double lower = std::max(kEMin[s._Array], ec - 3. * sc);
      const double upper = ec + 3. * sc;
      fNodes.emplace_back(lower, upper, 50, [&s, ec, eps](double x) {
        const double w = s.SDResolution(x) * x;
        const double z = (x - ec) / 1.4142135623730951 / w;
        return eps * std::exp(-z * z) / std::sqrt(2. * morvex::kPi * w * w);
      });
    }
    fModel.SetNodes(fNodes, {}, fOffsets);
  }

  void BuildBinAverages(EnergySpectrum& s) {
    const Efficiency& eff = *s._Efficiency;
    for (int i = 1; i <= s._NBins; ++i) {
      const double lo = s._BinEdges[i - 1], hi = s._BinEdges[i];
      const double dE = hi - lo;
      fDE.push_back(dE);
      // Split at the raw break, so that the rule keeps its accuracy.
      auto raw = [&](double x) {
        return eff.MeanValue(x, nullptr) * s.FcnSpectrum(x, s._RawParam);
      };
      const double ea = BreakOf(s._Array, s._RawParam);
      fTarget.push_back((lo < ea && ea < hi ? NodeIntegral(lo, ea, 20, raw) +
                                                  NodeIntegral(ea, hi, 20, raw)
                                            : NodeIntegral(lo, hi, 20, raw)) /
                        dE);
      const LogSimpsonNodes inner(
          lo, hi, 16, [&eff](double e0) { return eff.MeanValue(e0, nullptr); });
      const double lower =
          std::max(kEMin[s._Array], lo - 3. * s.SDResolution(lo) * lo);
      const double upper = hi + 3. * s.SDResolution(hi) * hi;
      fNodes.emplace_back(lower, upper, 50, [&](double x) {
        double kernel = 0.;
        for (size_t j = 0; j < inner.fX.size(); ++j)
          kernel += inner.fWeight[j] * ResolutionDensity(s, inner.fX[j], x);
        return kernel / dE;
      });
    }
    fModel.SetNodes(fNodes, {}, fOffsets);
  }

  bool fAverage;  // bin averages (the form in force at construction)
  std::vector<double> fDE, fTarget;
  std::vector<LogSimpsonNodes> fNodes;
  std::vector<size_t> fOffsets;  // of each bin's nodes
  mutable NodeModel fModel;      // at the nodes
};

// The tables of the fit that is running, with the spectrum they belong to:
// set for the duration of one fit, so that the objective builds them once
// per fit instead of at every call. An objective called outside a fit (or
// on another spectrum) builds its own.
template <typename Tables>
class FitTables {
 public:
  explicit FitTables(EnergySpectrum& s)
      : fTables(s), fPrevious(sgActive), fPreviousOwner(sgOwner) {
    sgActive = &fTables;
    sgOwner = &s;
  }
  ~FitTables() {
    sgActive = fPrevious;
    sgOwner = fPreviousOwner;
  }
  FitTables(const FitTables&) = delete;
  FitTables& operator=(const FitTables&) = delete;

  static const Tables* Active(const EnergySpectrum* s) {
    return sgOwner == s ? sgActive : nullptr;
  }
  // The active tables of s, or tables built for one evaluation and kept in
  // `local` (an objective called outside its fit).
  static const Tables& ActiveOrBuilt(EnergySpectrum& s,
                                     std::unique_ptr<Tables>& local) {
    if (const Tables* active = Active(&s)) return *active;
    local = std::make_unique<Tables>(s);
    return *local;
  }

 private:
  Tables fTables;
  const Tables* fPrevious;
  const EnergySpectrum* fPreviousOwner;
  static const Tables* sgActive;
  static const EnergySpectrum* sgOwner;
};
template <typename Tables>
const Tables* FitTables<Tables>::sgActive = nullptr;
template <typename Tables>
const EnergySpectrum* FitTables<Tables>::sgOwner = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Construction, destruction, Reset, the spectrum model
// ---------------------------------------------------------------------------

EnergySpectrum::EnergySpectrum(ENUMARRAY array)
    : _Array(array),
      _NBins(0),
      _NEvents(0),
      _BinEdges(),
      _BinCenters(),
      _LogEHist(nullptr),
      _RawSpectrum(nullptr),
      _RawErrSpectrum(nullptr),
      _Spectrum(nullptr),
      _ErrSpectrum(nullptr),
      _SavedRawSpectrum(nullptr),
      _SavedRawErrSpectrum(nullptr),
      _SavedSpectrum(nullptr),
      _SavedErrSpectrum(nullptr),
      _FirstMoment(nullptr),
      _SecondMoment(nullptr),
      _RawParam(),
      _Param(),
      _ErrRawParam(),
      _ErrParam(),
      _SavedRawParam(),
      _SavedParam(),
      _SavedErrRawParam(),
      _SavedErrParam(),
      _DeltaLogE(0.1),
      _LogEMin{-0.5, 0.5},
      _LogEMax{1.5, 2.5},
      _EMin{0.31622776601683794, 3.1622776601683795},
      _EMax{std::pow(10., 1.5), std::pow(10., 2.5)},
      _Exposure(0.),
      _Efficiency(nullptr),
      _RawFit(),
      _UnfoldFit(),
      _SavedRawFit(),
      _SavedUnfoldFit(),
      _FirstMomentUnfolded(nullptr),
      _SecondMomentUnfolded(nullptr),
      _NPseudo(0),
      _NPseudoUnfolded(0) {
  if (array != kInfill && array != kRegular)
    Message(kFatal, "EnergySpectrum::EnergySpectrum", "unknown array type: %d",
            static_cast<int>(array));
  sgEnergySpectrumP = this;
  _NBins = static_cast<int>((_LogEMax[_Array] - _LogEMin[_Array]) / 0.1);
  for (int i = 0; i <= _NBins; ++i)
    _BinEdges[i] = std::pow(10., i * _DeltaLogE + _LogEMin[_Array]);
  for (int j = 1; j <= _NBins; ++j)
    _BinCenters[j] = std::pow(10., (j - 0.5) * _DeltaLogE + _LogEMin[_Array]);
}

EnergySpectrum::~EnergySpectrum() {
  for (TH1F** h :
       {&_LogEHist, &_RawSpectrum, &_RawErrSpectrum, &_Spectrum, &_ErrSpectrum,
        &_SavedRawSpectrum, &_SavedRawErrSpectrum, &_SavedSpectrum,
        &_SavedErrSpectrum, &_FirstMoment, &_SecondMoment,
        &_FirstMomentUnfolded, &_SecondMomentUnfolded})
    Release(*h);
  delete _Efficiency;
  if (sgEnergySpectrumP == this) sgEnergySpectrumP = nullptr;
}

void EnergySpectrum::Reset() {
  Release(_LogEHist);
  Release(_RawSpectrum);
  Release(_RawErrSpectrum);
  Release(_Spectrum);
  Release(_ErrSpectrum);
}

double EnergySpectrum::FcnSpectrum(double energy, double* p) {
  morvex::flux::ModelShape m;
  if (!morvex::flux::ShapeOf(_Array, p, m)) {
    Message(kFatal, "EnergySpectrum::FcnSpectrum", "unknown array type: %d",
            _Array);
    return 0.;
  }
  if (energy > m.ea)
    return m.j0 * std::pow(energy / m.ea, -m.g2) *
           (1. + std::pow(m.ea / m.es, m.dg)) /
           (1. + std::pow(energy / m.es, m.dg));
  return m.j0 * std::pow(energy / m.ea, -m.g1);
}

double intgrd_nexp(double energy, Parameters& p) {
  EnergySpectrum& s = Target("intgrd_nexp");
  return p._Par[0] * s.FcnSpectrum(energy, &p._Par[1]) *
         s._Efficiency->MeanValue(energy, nullptr);
}

// ---------------------------------------------------------------------------
// Raw spectrum and its fit
// ---------------------------------------------------------------------------

namespace {

// The steps of BuildRawSpectrum, each on the spectrum being built; every
// message has the build's source.
const char* const kBuildSource = "EnergySpectrum::BuildRawSpectrum";

// The Poisson likelihood-ratio term of a bin with n events and expectation
// mu: 2 (mu - n + n ln(n / mu)), 2 mu for an empty bin, +infinity for
// events where none are expected.
double PoissonDeviance(double n, double mu) {
  if (n <= 0.) return 2. * mu;
  if (!(mu > 0.)) return HUGE_VAL;
  return 2. * (mu - n + n * std::log(n / mu));
}

// The largest contribution of one bin to the objectives: that of a bin
// with events where the model expects none (or so few that the term
// overflows). The chi-square tends to +infinity there; capped, it stays
// finite and never falls as the expectation shrinks towards 0, so that a
// model which expects nothing in the filled bins (say at huge indices,
// whose powers underflow to 0) is never a minimum.
constexpr double kBinChi2Cap = 1e30;

// The chi-square term of a bin with the flux j against the model m with
// the uncertainty sigma: 0 for an empty bin without expectation, the cap
// for a filled one.
double BinChi2(double j, double m, double sigma) {
  if (!(sigma > 0.)) return j > 0. ? kBinChi2Cap : 0.;
  return std::min(Square((j - m) / sigma), kBinChi2Cap);
}

// Adds the events of [_EMin, _EMax] (both included) to _NEvents.
void CountEventsInRange(EnergySpectrum& s,
                        const std::vector<MorvexEvent>& events) {
  const int a = s._Array;
  for (const MorvexEvent& e : events)
    if (e._Energy >= s._EMin[a] && e._Energy <= s._EMax[a]) ++s._NEvents;
  Message(kInfo, kBuildSource,
          "number of events in the full efficiency range: %d", s._NEvents);
}

// The log-energy distribution of every event (outside the range in the
// underflow and overflow bins).
void FillLogEnergy(EnergySpectrum& s, const std::vector<MorvexEvent>& events) {
  const int a = s._Array;
  Replace(s._LogEHist,
          new TH1F("raw log-energy distribution", "log-energy distribution",
                   s._NBins, s._LogEMin[a], s._LogEMax[a]));
  for (const MorvexEvent& e : events) s._LogEHist->Fill(std::log10(e._Energy));
}

// Raw flux and its statistical uncertainty per bin.
void FillRawFlux(EnergySpectrum& s, bool quiet) {
  Replace(s._RawSpectrum,
          NewSpectrumHist(s, "raw energy spectrum", "raw energy spectrum"));
  Replace(s._RawErrSpectrum, NewSpectrumHist(s, "raw err-energy spectrum",
                                             "raw err-energy spectrum"));
  for (int i = 1; i <= s._NBins; ++i) {
    const double dE = s._BinEdges[i] - s._BinEdges[i - 1];
    const double n = s._LogEHist->GetBinContent(i);
    s._RawSpectrum->SetBinContent(i, n / (s._Exposure * dE));
    s._RawErrSpectrum->SetBinContent(i, std::sqrt(n) / (dE * s._Exposure));
    if (!quiet)
      Message(kInfo, kBuildSource,
              "E[eV]=%.2e J[eV^-1.km^-2.yr^-1.sr^-1]= (%.2e +/- %.2e)",
              kEeV * s._BinCenters[i],
              kPerEeV * s._RawSpectrum->GetBinContent(i),
              kPerEeV * s._RawErrSpectrum->GetBinContent(i));
  }
}

// A new efficiency model, extracted from the events for the infill array.
void CreateEfficiency(EnergySpectrum& s, std::vector<MorvexEvent>& events) {
  Message(kInfo, kBuildSource, "raw energy spectrum built!");
  delete s._Efficiency;
  s._Efficiency = new Efficiency(static_cast<ENUMARRAY>(s._Array));
  if (s._Array == kInfill)
    s._Efficiency->Run(events, Efficiency::kRunWithoutFiles);
  Message(kInfo, kBuildSource, "efficiency estimated!");
}

// Bins of the raw spectrum that hold events: the data points of the fit.
int FilledBins(const EnergySpectrum& s) {
  int n = 0;
  for (int i = 1; i <= s._NBins; ++i) n += s._LogEHist->GetBinContent(i) > 0.;
  return n;
}

// Fit of the efficiency-weighted model to the raw flux (or, with
// kBinnedPoisson, to the counts); not run with fewer filled bins than
// parameters.
void FitRawModel(EnergySpectrum& s, bool quiet) {
  const int npar = s._Array == kInfill ? 2 : 6;
  const int nPoints = FilledBins(s);
  if (nPoints < npar) {
    morvex::MarkNoData(s._RawFit, nPoints);
    Message(kWarning, kBuildSource,
            "raw fit not run: %d bins hold events, %d parameters", nPoints,
            npar);
    return;
  }
  const FitTables<RawFitTables> tables(s);
  // The likelihood counts the empty bins as well.
  const int used =
      EnergySpectrum::Objective == kBinnedPoisson ? s._NBins : nPoints;
  double value[6], error[6];
  if (!FitSpectrumModel(&s, npar, fcnrawspectrumfit, kBuildSource, used,
                        s._RawFit, value, error))
    return;
  for (int k = 0; k < npar; ++k) {
    s._RawParam[k] = value[k];
    s._ErrRawParam[k] = error[k];
    if (!quiet) Message(kInfo, kBuildSource, "%.2e %.2e", value[k], error[k]);
  }
}

}  // namespace

void EnergySpectrum::BuildRawSpectrum(std::vector<MorvexEvent>& events,
                                      unsigned utcStart, unsigned utcEnd,
                                      bool quiet) {
  if (quiet) RequireEfficiency(*this, kBuildSource);
  _UnfoldFit = FitOutcome();

  _Exposure = Exposures().Exposure(_Array, utcStart, utcEnd);
  if (ExposureScale != 1.) _Exposure *= ExposureScale;
  if (!quiet) {
    Message(kInfo, kBuildSource, "exposure: %.1f km^2.yr.sr", _Exposure);
    CountEventsInRange(*this, events);
  }
  FillLogEnergy(*this, events);
  FillRawFlux(*this, quiet);
  if (!quiet) CreateEfficiency(*this, events);
  FitRawModel(*this, quiet);
}

void EnergySpectrum::FcnRawSpectrumFit(int& /*npar*/, double* /*grad*/,
                                       double& result, double* p,
                                       int /*flag*/) {
  std::unique_ptr<RawFitTables> local;
  const RawFitTables& t = FitTables<RawFitTables>::ActiveOrBuilt(*this, local);
  // Either the model at the nodes and the centres, or the integrals over
  // each bin's nodes followed by the model at the centres.
  const bool logPowers = t.fModel.fLogPowers;
  const std::vector<double>& model = logPowers
                                         ? t.fModel.fLog.Integrals(_Array, p)
                                         : t.fModel.fPlain.Evaluate(_Array, p);
  const double* centres =
      model.data() +
      (logPowers ? static_cast<size_t>(_NBins) : t.fOffsets.back());
  const double ea = BreakOf(_Array, p);

  result = 0.;
  for (int i = 1; i <= _NBins; ++i) {
    const size_t b = static_cast<size_t>(i - 1);
    const double jobs = _RawSpectrum->GetBinContent(i);
    double m = t.fCentreEps[b] * centres[b];
    // The expected number of events in the bin: the log-Simpson sum of
    // intgrd_nexp, term by term as LogIntegrate forms it (or its weighted
    // form).
    double nexp = logPowers
                      ? _Exposure * model[b]
                      : t.fNodes[b].Sum(model.data() + t.fOffsets[b],
                                        [&](double x, double eps, double j) {
                                          return x * (_Exposure * j * eps);
                                        });
    // The bin averages integrate the panel that holds the break as its two
    // sides (see BreakPanelCorrection).
    if (t.fObjective != kBinCentreChi2)
      nexp += _Exposure * BreakPanelCorrection(*this, t.fNodes[b], p, ea);
    // A trial point where the model has no meaning (an expected count below
    // 0, infinite or not a number, as for a flux below 0, a negative
    // suppression energy or powers that overflow at huge indices) gets no
    // chi-square at all: NaN, which the minimiser takes as +infinity, above
    // every valid point. Skipping such bins like the bins without
    // expectation would give the unphysical region the smallest chi-square
    // and trap the fit there.
    if (!(nexp >= 0.) || !std::isfinite(nexp) || !std::isfinite(m)) {
      result = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (t.fObjective == kBinnedPoisson) {
      result += std::min(PoissonDeviance(_LogEHist->GetBinContent(i), nexp),
                         kBinChi2Cap);
      continue;
    }
    // The bin average of the model times the efficiency.
    if (t.fObjective == kBinAverageChi2) m = nexp / (t.fDE[b] * _Exposure);
    const double sigma = std::sqrt(nexp) / (t.fDE[b] * _Exposure);
    result += BinChi2(jobs, m, sigma);
  }
}

// ---------------------------------------------------------------------------
// Unfolding
// ---------------------------------------------------------------------------

double EnergySpectrum::SDResolution(double energy) {
  double u;
  switch (_Array) {
    case kInfill:
      u = std::log10(energy) + 18.;
      return 6.54181 - 0.652241 * u + 0.0165488 * u * u;
    case kRegular:
      u = std::log10(energy) + 0.5;
      return 0.274976 - 0.0832199 * u - 0.0234275 * u * u +
             0.0129446 * u * u * u;
    default:
      Message(kFatal, "EnergySpectrum::SDResolution", "unknown array type: %d",
              _Array);
      return 0.;
  }
}

double intgrd_unfoldfit(double energy, Parameters& p) {
  EnergySpectrum& spectrum = Target("intgrd_unfoldfit");
  const double e0 = p._Par[0];
  const double eps = spectrum._Efficiency->MeanValue(e0, nullptr);
  const double s = spectrum.SDResolution(energy) * energy;
  const double j = spectrum.FcnSpectrum(energy, &p._Par[1]);
  const double z = (energy - e0) / 1.4142135623730951 / s;
  return eps * std::exp(-z * z) / std::sqrt(2. * morvex::kPi * s * s) * j;
}

void EnergySpectrum::FcnUnfoldFit(int& /*npar*/, double* /*grad*/,
                                  double& result, double* p, int /*flag*/) {
  std::unique_ptr<UnfoldFitTables> local;
  const UnfoldFitTables& t =
      FitTables<UnfoldFitTables>::ActiveOrBuilt(*this, local);
  const bool logPowers = t.fModel.fLogPowers;
  const std::vector<double>& model = logPowers
                                         ? t.fModel.fLog.Integrals(_Array, p)
                                         : t.fModel.fPlain.Evaluate(_Array, p);
  const double ea = BreakOf(_Array, p);

  result = 0.;
  for (int i = 1; i <= _NBins; ++i) {
    const size_t b = static_cast<size_t>(i - 1);
    // The folded trial model at the bin centre: the log-Simpson sum of
    // intgrd_unfoldfit, whose factors other than the model are tabulated.
    double f = logPowers
                   ? model[b]
                   : t.fNodes[b].Sum(model.data() + t.fOffsets[b],
                                     [](double x, double kernel, double j) {
                                       return x * (kernel * j);
                                     });
    if (t.fAverage) f += BreakPanelCorrection(*this, t.fNodes[b], p, ea);
    // As in the raw fit, a folded model that is not finite has no meaning.
    if (!std::isfinite(f)) {
      result = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double sigma = f > 0. ? std::sqrt(f / (t.fDE[b] * _Exposure))
                                : _RawErrSpectrum->GetBinContent(i);
    if (sigma > 0.) result += std::min(Square((t.fTarget[b] - f) / sigma),
                                       kBinChi2Cap);
  }
}

void EnergySpectrum::Unfold(bool quiet) {
  static const char* const kSource = "EnergySpectrum::Unfold";
  RequireEfficiency(*this, kSource);
  RequireRawSpectrum(*this, kSource);

  // The target of the unfolding is the raw-fit model: without a raw fit
  // there is nothing to unfold.
  const int npar = _Array == kInfill ? 2 : 6;
  if (_RawFit._Status == kFitNoData) {
    morvex::MarkNoData(_UnfoldFit, 0);
    Message(kWarning, kSource,
            "unfolding not run: the raw fit had too little data");
    return;
  }

  if (!quiet) StartCompt("unfolding procedure ");
  double value[6], error[6];
  const FitTables<UnfoldFitTables> tables(*this);
  // On failure the progress display is left open, as before.
  if (!FitSpectrumModel(this, npar, fcnunfoldfit, kSource, _NBins, _UnfoldFit,
                        value, error))
    return;
  if (!quiet) EndCompt();
  for (int j = 0; j < npar; ++j) {
    _Param[j] = value[j];
    _ErrParam[j] = error[j];
    if (!quiet) Message(kInfo, kSource, "%.2e %.2e", value[j], error[j]);
  }

  Replace(_Spectrum,
          NewSpectrumHist(*this, "energy spectrum", "energy spectrum"));
  Replace(_ErrSpectrum,
          NewSpectrumHist(*this, "err-energy spectrum", "err-energy spectrum"));
  for (int i = 1; i <= _NBins; ++i) {
    const double ec = _BinCenters[i];
    const double r = FcnSpectrum(ec, _Param) / FcnSpectrum(ec, _RawParam);
    _Spectrum->SetBinContent(i, r * _RawSpectrum->GetBinContent(i));
    if (!quiet)
      Message(kInfo, kSource,
              "E[eV]=%.2e  ratio=%.2e  J[eV^-1.km^-2.yr^-1.sr^-1]=%.2e",
              kEeV * ec, r, kPerEeV * _Spectrum->GetBinContent(i));
  }
}
