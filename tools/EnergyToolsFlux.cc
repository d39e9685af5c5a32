// Energy spectrum: the model, the raw flux and its fit, the unfolding of
// the energy resolution. The fit objectives and their tables are in
// EnergyToolsFluxTables.cc, the pseudo-experiments and the output files in
// EnergyToolsFluxSample.cc.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "Directories.h"
#include "Efficiency.h"
#include "EnergyTools.h"
#include "EnergyToolsFluxInternal.h"
#include "EventRecord.h"
#include "FitTools.h"
#include "HexagonTools.h"
#include "Messages.h"
#include "Progress.h"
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
// status 3) to value[] and error[]. The gap to the next minimum stays. When the
// new minimisation fails, nothing changes (no MINOS errors). A six-parameter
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
  // Without exposure the raw flux has no value (events over 0).
  if (!(s._Exposure > 0.)) {
    morvex::MarkNoData(s._RawFit, nPoints);
    Message(kWarning, kBuildSource,
            "raw fit not run: the exposure of the window is %g km^2.yr.sr",
            s._Exposure);
    return;
  }
  if (nPoints < npar) {
    morvex::MarkNoData(s._RawFit, nPoints);
    Message(kWarning, kBuildSource,
            "raw fit not run: %d bins hold events, %d parameters", nPoints,
            npar);
    return;
  }
  const RawFitScope tables(s);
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

void EnergySpectrum::Unfold(bool quiet) {
  static const char* const kSource = "EnergySpectrum::Unfold";
  RequireEfficiency(*this, kSource);
  RequireRawSpectrum(*this, kSource);

  // The target of the unfolding is the raw-fit model: without a raw fit
  // there is nothing to unfold.
  const int npar = _Array == kInfill ? 2 : 6;
  if (_RawFit._Status == kFitNoData) {
    morvex::MarkNoData(_UnfoldFit, 0);
    if (!(_Exposure > 0.))
      Message(kWarning, kSource,
              "unfolding not run: the exposure of the window is %g "
              "km^2.yr.sr",
              _Exposure);
    else
      Message(kWarning, kSource,
              "unfolding not run: the raw fit had too little data");
    return;
  }

  if (!quiet) StartCompt("unfolding procedure ");
  double value[6], error[6];
  const UnfoldFitScope tables(*this);
  // On failure the progress display is left open, as before.
  if (!FitSpectrumModel(this, npar, fcnunfoldfit, kSource, _NBins, _UnfoldFit,
                        value, error))
    return;
  if (!quiet) {
    PrintCompt(100, 101);  // the fit is done: 100 %
    EndCompt();
  }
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
