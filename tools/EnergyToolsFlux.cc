// Energy spectrum: raw flux and its fit, unfolding of the energy
// resolution, pseudo-experiments and the spectrum output files.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "FileTools.h"
#include "HexagonTools.h"
#include "TMinuit.h"

namespace {

// The spectrum the minimiser callbacks and the integrands work on: the most
// recently constructed one, or the one whose fit is running.
EnergySpectrum* sgEnergySpectrumP = nullptr;

constexpr double kEeV = 1e18;      // eV per EeV
constexpr double kPerEeV = 1e-18;  // EeV per eV

// Points sgEnergySpectrumP at the spectrum being fitted for the duration of
// one fit, so that the callbacks read the data of that object even when a
// newer one exists, and restores the previous target afterwards.
class FitTarget {
 public:
  explicit FitTarget(EnergySpectrum* spectrum) : fPrevious(sgEnergySpectrumP) {
    sgEnergySpectrumP = spectrum;
  }
  ~FitTarget() { sgEnergySpectrumP = fPrevious; }
  FitTarget(const FitTarget&) = delete;
  FitTarget& operator=(const FitTarget&) = delete;

 private:
  EnergySpectrum* fPrevious;
};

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

// Both spectrum fits: parameters "c0" ... of the table below (the first two
// for the infill array, all six for the regular one), silent Minuit,
// MINIMIZE with at most 10000 calls and tolerance 1, working on `spectrum`.
// On success returns true with the values and errors in value[] and
// error[]; otherwise prints the warning with the error flag under `source`
// and returns false.
bool FitSpectrumModel(EnergySpectrum* spectrum, int npar, TMinuit::FCN fcn,
                      const char* source, double* value, double* error) {
  FitTarget target(spectrum);
  static const char* const kNames[6] = {"c0", "c1", "c2", "c3", "c4", "c5"};
  static const double kStart[6] = {0.33, 3.29, 3.0, 42.0, 4.82, 3.31};
  TMinuit minuit(npar);
  int ierflg = 0;
  double arg[2] = {-1., 0.};
  minuit.mnexcm("SET PRI", arg, 1, ierflg);
  minuit.mnexcm("SET ERR", arg, 1, ierflg);
  minuit.mnexcm("SET NOW", arg, 1, ierflg);
  for (int k = 0; k < npar; ++k)
    minuit.mnparm(k, kNames[k], kStart[k], 0.01, 0., 0., ierflg);
  minuit.SetFCN(fcn);
  arg[0] = 10000.;
  arg[1] = 1.;
  minuit.mnexcm("MINIMIZE", arg, 2, ierflg);
  if (ierflg != 0) {
    Message(kWarning, source, "minimize  failed during Minuit, errflag=%d",
            ierflg);
    return false;
  }
  for (int k = 0; k < npar; ++k) minuit.GetParameter(k, value[k], error[k]);
  return true;
}

// A histogram of the spectrum's binning: created with equal bins over
// [_EMin, _EMax] of the array, then given the logarithmic edges.
TH1F* NewSpectrumHist(const EnergySpectrum& s, const char* name,
                      const char* title) {
  TH1F* h =
      new TH1F(name, title, s._NBins, s._EMin[s._Array], s._EMax[s._Array]);
  h->SetBins(s._NBins, s._BinEdges);
  return h;
}

void Replace(TH1F*& slot, TH1F* h) {
  delete slot;
  slot = h;
}

void Release(TH1F*& slot) {
  delete slot;
  slot = nullptr;
}

inline double Square(double x) { return x * x; }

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
      _Efficiency(nullptr) {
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
        &_SavedErrSpectrum, &_FirstMoment, &_SecondMoment})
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
  double j0, g1, g2, dg, ea, es;
  switch (_Array) {
    case kRegular:
      j0 = p[0];
      g2 = p[1];
      dg = p[2];
      es = p[3];
      ea = p[4];
      g1 = p[5];
      break;
    case kInfill:
      j0 = p[0];
      g1 = p[1];
      g2 = 2.6;
      dg = 3.14;
      es = 42.09;
      ea = 4.82;
      break;
    default:
      Message(kFatal, "EnergySpectrum::FcnSpectrum", "unknown array type: %d",
              _Array);
      return 0.;
  }
  if (energy > ea)
    return j0 * std::pow(energy / ea, -g2) * (1. + std::pow(ea / es, dg)) /
           (1. + std::pow(energy / es, dg));
  return j0 * std::pow(energy / ea, -g1);
}

double intgrd_nexp(double energy, Parameters& p) {
  EnergySpectrum& s = Target("intgrd_nexp");
  return p._Par[0] * s.FcnSpectrum(energy, &p._Par[1]) *
         s._Efficiency->MeanValue(energy, nullptr);
}

// ---------------------------------------------------------------------------
// Raw spectrum and its fit
// ---------------------------------------------------------------------------

void EnergySpectrum::BuildRawSpectrum(std::vector<MorvexEvent>& events,
                                      unsigned utcStart, unsigned utcEnd,
                                      bool quiet) {
  static const char* const kSource = "EnergySpectrum::BuildRawSpectrum";
  if (quiet && _Efficiency == nullptr)
    Message(kFatal, kSource,
            "no efficiency model: a non-quiet BuildRawSpectrum must come "
            "first");

  // One set of hexagon data for the whole process. It never changes, so the
  // exposure of a window is computed once and kept.
  static HexagonData hex;
  static std::map<std::tuple<int, unsigned, unsigned>, double> exposures;
  const int a = _Array;

  // 1. Exposure of the window.
  const auto key = std::make_tuple(a, utcStart, utcEnd);
  auto found = exposures.find(key);
  if (found == exposures.end())
    found = exposures
                .emplace(key, hex.Exposure(static_cast<ENUMARRAY>(a), utcStart,
                                           utcEnd))
                .first;
  _Exposure = found->second;

  // 2. Events of the full-efficiency range.
  if (!quiet) {
    Message(kInfo, kSource, "exposure: %.1f km^2.yr.sr", _Exposure);
    for (const MorvexEvent& e : events)
      if (e._Energy >= _EMin[a] && e._Energy <= _EMax[a]) ++_NEvents;
    Message(kInfo, kSource, "number of events in the full efficiency range: %d",
            _NEvents);
  }

  // 3. Log-energy distribution.
  Replace(_LogEHist,
          new TH1F("raw log-energy distribution", "log-energy distribution",
                   _NBins, _LogEMin[a], _LogEMax[a]));
  for (const MorvexEvent& e : events) _LogEHist->Fill(std::log10(e._Energy));

  // 4., 5. Raw flux and its statistical uncertainty.
  Replace(_RawSpectrum,
          NewSpectrumHist(*this, "raw energy spectrum", "raw energy spectrum"));
  Replace(_RawErrSpectrum, NewSpectrumHist(*this, "raw err-energy spectrum",
                                           "raw err-energy spectrum"));
  for (int i = 1; i <= _NBins; ++i) {
    const double dE = _BinEdges[i] - _BinEdges[i - 1];
    const double n = _LogEHist->GetBinContent(i);
    _RawSpectrum->SetBinContent(i, n / (_Exposure * dE));
    _RawErrSpectrum->SetBinContent(i, std::sqrt(n) / (dE * _Exposure));
    if (!quiet)
      Message(kInfo, kSource,
              "E[eV]=%.2e J[eV^-1.km^-2.yr^-1.sr^-1]= (%.2e +/- %.2e)",
              kEeV * _BinCenters[i], kPerEeV * _RawSpectrum->GetBinContent(i),
              kPerEeV * _RawErrSpectrum->GetBinContent(i));
  }

  // 6. Efficiency model.
  if (!quiet) {
    Message(kInfo, kSource, "raw energy spectrum built!");
    delete _Efficiency;
    _Efficiency = new Efficiency(static_cast<ENUMARRAY>(a));
    if (a == kInfill) _Efficiency->Run(events, -10);
    Message(kInfo, kSource, "efficiency estimated!");
  }

  // 7. Fit of the efficiency-weighted model to the raw flux.
  const int npar = a == kInfill ? 2 : 6;
  double value[6], error[6];
  if (!FitSpectrumModel(this, npar, fcnrawspectrumfit, kSource, value, error))
    return;
  for (int k = 0; k < npar; ++k) {
    _RawParam[k] = value[k];
    _ErrRawParam[k] = error[k];
    if (!quiet) Message(kInfo, kSource, "%.2e %.2e", value[k], error[k]);
  }
}

void EnergySpectrum::FcnRawSpectrumFit(int& npar, double* /*grad*/,
                                       double& result, double* p,
                                       int /*flag*/) {
  Parameters record;
  record._Array = static_cast<ENUMARRAY>(_Array);
  record._Par[0] = _Exposure;
  for (int k = 0; k < npar; ++k) record._Par[k + 1] = p[k];

  result = 0.;
  for (int i = 1; i <= _NBins; ++i) {
    const double dE = _BinEdges[i] - _BinEdges[i - 1];
    const double jobs = _RawSpectrum->GetBinContent(i);
    const double eps = _Efficiency->MeanValue(_BinCenters[i], nullptr);
    const double m = eps * FcnSpectrum(_BinCenters[i], p);
    const double nexp =
        LogIntegrate(intgrd_nexp, _BinEdges[i - 1], _BinEdges[i], record, 20);
    // A trial point where the model has no meaning (an expected count below
    // 0 or not a number, as for a flux below 0 or a negative suppression
    // energy) gets no chi-square at all: NaN, which the minimiser ranks
    // below every valid point. Skipping such bins like the bins without
    // expectation would give the unphysical region the smallest chi-square
    // and trap the fit there.
    if (!(nexp >= 0.) || !std::isfinite(m)) {
      result = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double sigma = std::sqrt(nexp) / (dE * _Exposure);
    if (sigma > 0.) result += Square((jobs - m) / sigma);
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
  return eps * std::exp(-z * z) / std::sqrt(6.283185307179586 * s * s) * j;
}

void EnergySpectrum::FcnUnfoldFit(int& npar, double* /*grad*/, double& result,
                                  double* p, int /*flag*/) {
  Parameters record;
  record._Array = static_cast<ENUMARRAY>(_Array);
  for (int k = 0; k < npar; ++k) record._Par[k + 1] = p[k];

  result = 0.;
  for (int i = 1; i <= _NBins; ++i) {
    const double ec = _BinCenters[i];
    const double dE = _BinEdges[i] - _BinEdges[i - 1];
    const double m =
        _Efficiency->MeanValue(ec, nullptr) * FcnSpectrum(ec, _RawParam);
    record._Par[0] = ec;
    const double sc = SDResolution(ec) * ec;
    const double lower = std::max(kEMin[_Array], ec - 3. * sc);
    const double upper = ec + 3. * sc;
    const double f = LogIntegrate(intgrd_unfoldfit, lower, upper, record, 50);
    const double sigma = f > 0. ? std::sqrt(f / (dE * _Exposure))
                                : _RawErrSpectrum->GetBinContent(i);
    if (sigma > 0.) result += Square((m - f) / sigma);
  }
}

void EnergySpectrum::Unfold(bool quiet) {
  static const char* const kSource = "EnergySpectrum::Unfold";
  if (_Efficiency == nullptr)
    Message(kFatal, kSource,
            "no efficiency model: a non-quiet BuildRawSpectrum must come "
            "first");
  if (_RawSpectrum == nullptr || _RawErrSpectrum == nullptr)
    Message(kFatal, kSource, "no raw spectrum: call BuildRawSpectrum first");

  if (!quiet) StartCompt("unfolding procedure ");
  const int npar = _Array == kInfill ? 2 : 6;
  double value[6], error[6];
  // On failure the progress display is left open, as before.
  if (!FitSpectrumModel(this, npar, fcnunfoldfit, kSource, value, error))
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

// ---------------------------------------------------------------------------
// Pseudo-experiments and moments
// ---------------------------------------------------------------------------

void EnergySpectrum::Save() {
  static const char* const kSource = "EnergySpectrum::Save";
  if (_RawSpectrum == nullptr || _RawErrSpectrum == nullptr)
    Message(kFatal, kSource,
            "no raw spectrum to save: call BuildRawSpectrum first");
  if (_Spectrum == nullptr || _ErrSpectrum == nullptr)
    Message(kFatal, kSource,
            "no unfolded spectrum to save: call Unfold first (and check that "
            "it succeeded)");

  Replace(_SavedSpectrum, NewSpectrumHist(*this, "save energy spectrum",
                                          "save energy spectrum"));
  Replace(_SavedErrSpectrum, NewSpectrumHist(*this, "save err-energy spectrum",
                                             "save err-energy spectrum"));
  Replace(_SavedRawSpectrum, NewSpectrumHist(*this, "save raw energy spectrum",
                                             "save raw energy spectrum"));
  Replace(_SavedRawErrSpectrum,
          NewSpectrumHist(*this, "save raw err-energy spectrum",
                          "save raw err-energy spectrum"));
  for (int i = 0; i <= _NBins; ++i) {
    _SavedRawSpectrum->SetBinContent(i, _RawSpectrum->GetBinContent(i));
    _SavedRawErrSpectrum->SetBinContent(i, _RawErrSpectrum->GetBinContent(i));
    _SavedSpectrum->SetBinContent(i, _Spectrum->GetBinContent(i));
    _SavedErrSpectrum->SetBinContent(i, _ErrSpectrum->GetBinContent(i));
  }
  for (int k = 0; k < 10; ++k) {
    _SavedRawParam[k] = _RawParam[k];
    _SavedParam[k] = _Param[k];
    _SavedErrRawParam[k] = _ErrRawParam[k];
    _SavedErrParam[k] = _ErrParam[k];
  }
}

std::vector<MorvexEvent> EnergySpectrum::GenerateSample() {
  static const char* const kSource = "EnergySpectrum::GenerateSample";
  if (_Efficiency == nullptr)
    Message(kFatal, kSource,
            "no efficiency model: a non-quiet BuildRawSpectrum must come "
            "first");
  if (_SavedSpectrum == nullptr)
    Message(kFatal, kSource,
            "no saved raw-fit model to draw from: call Save first");

  const int a = _Array;
  const double jlo = FcnSpectrum(_EMin[a], _SavedRawParam);
  const double jhi = FcnSpectrum(_EMax[a], _SavedRawParam);
  // A model that is not a finite number at the ends of the range would
  // never accept an event.
  if (_NEvents > 0 && !(std::isfinite(jlo) && std::isfinite(jhi)))
    Message(kFatal, kSource,
            "saved raw-fit model is not finite at the range ends (%g, %g)", jlo,
            jhi);

  std::vector<MorvexEvent> sample;
  sample.reserve(_NEvents > 0 ? _NEvents : 0);
  while (static_cast<int>(sample.size()) < _NEvents) {
    const double e = Random(_EMin[a], _EMax[a]);
    const double u = Random(jlo, jhi);
    const double eps = _Efficiency->MeanValue(e, nullptr);
    if (FcnSpectrum(e, _SavedRawParam) * eps >= u) {
      sample.emplace_back();
      sample.back()._Energy = e;
    }
  }
  return sample;
}

void EnergySpectrum::Add(int n) {
  if (_RawSpectrum == nullptr)
    Message(kFatal, "EnergySpectrum::Add",
            "no raw spectrum to add: call BuildRawSpectrum first");
  // Each object accumulates into moment histograms of its own.
  if (_FirstMoment == nullptr) {
    _FirstMoment = NewSpectrumHist(*this, "first moment", "first moment");
    _SecondMoment = NewSpectrumHist(*this, "second moment", "second moment");
  }
  for (int i = 1; i <= _NBins; ++i) {
    const double x = _RawSpectrum->GetBinContent(i);
    _FirstMoment->SetBinContent(i, _FirstMoment->GetBinContent(i) + x / n);
    _SecondMoment->SetBinContent(i,
                                 _SecondMoment->GetBinContent(i) + x * x / n);
  }
}

void EnergySpectrum::FinalEstimate() {
  static const char* const kSource = "EnergySpectrum::FinalEstimate";
  if (_SavedSpectrum == nullptr)
    Message(kFatal, kSource,
            "error: energy spectrum has't been saved previously...");
  if (_FirstMoment == nullptr)
    Message(kFatal, kSource,
            "no pseudo-experiment has been added: call Add first");
  // The working histograms of the last sample receive the data; one that the
  // last sample did not produce (a failed unfolding, or a Reset without a
  // new build) is created afresh.
  if (_RawSpectrum == nullptr)
    _RawSpectrum =
        NewSpectrumHist(*this, "raw energy spectrum", "raw energy spectrum");
  if (_RawErrSpectrum == nullptr)
    _RawErrSpectrum = NewSpectrumHist(*this, "raw err-energy spectrum",
                                      "raw err-energy spectrum");
  if (_Spectrum == nullptr)
    _Spectrum = NewSpectrumHist(*this, "energy spectrum", "energy spectrum");
  if (_ErrSpectrum == nullptr)
    _ErrSpectrum =
        NewSpectrumHist(*this, "err-energy spectrum", "err-energy spectrum");

  for (int i = 1; i <= _NBins; ++i) {
    _RawSpectrum->SetBinContent(i, _SavedRawSpectrum->GetBinContent(i));
    _RawErrSpectrum->SetBinContent(i, _SavedRawErrSpectrum->GetBinContent(i));
    _Spectrum->SetBinContent(i, _SavedSpectrum->GetBinContent(i));
    const double m1 = _FirstMoment->GetBinContent(i);
    const double m2 = _SecondMoment->GetBinContent(i);
    _ErrSpectrum->SetBinContent(i, std::sqrt(m2 - m1 * m1));
  }
}

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

void EnergySpectrum::Dump(int runId) {
  static const char* const kSource = "EnergySpectrum::Dump";
  if (_Efficiency == nullptr)
    Message(kFatal, kSource,
            "no efficiency model: a non-quiet BuildRawSpectrum must come "
            "first");
  if (_RawSpectrum == nullptr || _RawErrSpectrum == nullptr)
    Message(kFatal, kSource, "no raw spectrum: call BuildRawSpectrum first");
  if (_Spectrum == nullptr || _ErrSpectrum == nullptr)
    Message(kFatal, kSource,
            "no unfolded spectrum: call Unfold first (and check that it "
            "succeeded)");
  if (_SavedSpectrum == nullptr)
    Message(kFatal, kSource, "no saved models to write: call Save first");
  const int a = _Array;

  {
    morvex::OutputFile info = morvex::OpenOutputFile(
        morvex::OutputPath("energy_spectrum_", runId, ".info"), kSource, false);
    morvex::WriteInfoStart(info, runId, static_cast<ENUMARRAY>(a));
    info << '\n';
  }

  double chi2Raw = 0., chi2Unfolded = 0.;
  int nRaw = 0, nUnfolded = 0;
  {
    morvex::OutputFile dat = morvex::OpenOutputFile(
        morvex::OutputPath("energy_spectrum_", runId, ".dat"), kSource, true);
    for (int i = 1; i <= _NBins; ++i) {
      const double ec = _BinCenters[i];
      const double raw = kPerEeV * _RawSpectrum->GetBinContent(i);
      const double rawErr = kPerEeV * _RawErrSpectrum->GetBinContent(i);
      const double unfolded = kPerEeV * _Spectrum->GetBinContent(i);
      const double unfoldedErr = kPerEeV * _ErrSpectrum->GetBinContent(i);
      morvex::WriteRow(dat, kEeV * ec, _Efficiency->MeanValue(ec, nullptr), raw,
                       rawErr, unfolded, unfoldedErr);
      if (raw > 0.) {
        ++nRaw;
        chi2Raw +=
            Square((raw - kPerEeV * FcnSpectrum(ec, _SavedRawParam)) / rawErr);
      }
      if (unfolded > 0.) {
        ++nUnfolded;
        chi2Unfolded += Square(
            (unfolded - kPerEeV * FcnSpectrum(ec, _SavedParam)) / unfoldedErr);
      }
    }
  }
  const int d = a == kRegular ? 5 : 2;
  Message(kPlain, kSource, "raw spectrum chi2: %.2e for %d dof", chi2Raw,
          nRaw - d);
  Message(kPlain, kSource, "unfolded spectrum chi2: %.2e for %d dof",
          chi2Unfolded, nUnfolded - d);

  morvex::OutputFile param = morvex::OpenOutputFile(
      morvex::OutputPath("energy_spectrum_", runId, ".param"), kSource, true);
  for (double l = _LogEMin[a]; l <= _LogEMax[a]; l += 0.01) {
    const double e = std::pow(10., l);
    morvex::WriteRow(param, kEeV * e, kPerEeV * FcnSpectrum(e, _SavedRawParam),
                     kPerEeV * FcnSpectrum(e, _SavedParam));
  }
}
