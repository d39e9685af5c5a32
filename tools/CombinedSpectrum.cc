// The combined spectrum of both arrays and its joint fit.
#include "CombinedSpectrum.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "EnergyToolsFluxInternal.h"
#include "FileNames.h"
#include "FitTools.h"
#include "Messages.h"
#include "OutputFile.h"
#include "OutputRows.h"
#include "TMinuit.h"

namespace {

constexpr const char* kSource = "CombinedSpectrum::Fit";

// The object being fitted, for the minimiser's callback.
CombinedSpectrum* sgCombinedSpectrumP = nullptr;

void fcncombinedfit(int& npar, double* grad, double& result, double* p,
                    int flag) {
  sgCombinedSpectrumP->FcnCombinedFit(npar, grad, result, p, flag);
}

// Eight-point Gauss-Legendre nodes and weights on [-1, 1].
constexpr double kNodes[8] = {-0.9602898564975363, -0.7966664774136267,
                              -0.5255324099163290, -0.1834346424956498,
                              0.1834346424956498,  0.5255324099163290,
                              0.7966664774136267,  0.9602898564975363};
constexpr double kWeights[8] = {0.1012285362903763, 0.2223810344533745,
                                0.3137066458778873, 0.3626837833783620,
                                0.3626837833783620, 0.3137066458778873,
                                0.2223810344533745, 0.1012285362903763};

// Integral of the model over [lo, hi] (EeV) in ln E, on a piece where it is
// smooth.
double SmoothIntegral(double lo, double hi, const double* p) {
  const double a = std::log(lo), b = std::log(hi);
  const double half = 0.5 * (b - a), mid = 0.5 * (a + b);
  double sum = 0.;
  for (int k = 0; k < 8; ++k) {
    const double e = std::exp(mid + half * kNodes[k]);
    sum += kWeights[k] * e * CombinedSpectrum::FcnSpectrum(e, p);
  }
  return half * sum;
}

bool Usable(const SpectrumPoints& s, size_t k) {
  return s._Flux[k] > 0. && s._Error[k] > 0. && std::isfinite(s._Flux[k]) &&
         std::isfinite(s._Error[k]);
}

size_t CountInFit(const CombinedSpectrum& fit, const SpectrumPoints& s) {
  size_t n = 0;
  for (size_t k = 0; k < s._Flux.size(); ++k) n += fit.InFit(s, k) ? 1 : 0;
  return n;
}

bool Consistent(const SpectrumPoints& s) {
  const size_t n = s._Flux.size();
  return s._Low.size() == n && s._High.size() == n && s._Centre.size() == n &&
         s._Error.size() == n;
}

}  // namespace

double CombinedSpectrum::InfillMinEnergy = 0.;

bool CombinedSpectrum::InFit(const SpectrumPoints& s, size_t k) const {
  if (!Usable(s, k)) return false;
  return s._Array != kInfill || !(s._Low[k] < _InfillMinEnergy);
}

SpectrumPoints UnfoldedPoints(const EnergySpectrum& s) {
  if (s._Spectrum == nullptr || s._ErrSpectrum == nullptr)
    Message(kFatal, "UnfoldedPoints",
            "no unfolded spectrum: call Unfold and FinalEstimate first");
  SpectrumPoints p;
  p._Array = s._Array;
  for (int i = 1; i <= s._NBins; ++i) {
    p._Low.push_back(s._BinEdges[i - 1]);
    p._High.push_back(s._BinEdges[i]);
    p._Centre.push_back(s._BinCenters[i]);
    p._Flux.push_back(s._Spectrum->GetBinContent(i));
    p._Error.push_back(s._ErrSpectrum->GetBinContent(i));
  }
  return p;
}

const char* CombinedParameterName(int k) {
  static const char* const kNames[CombinedSpectrum::kNPar] = {
      "c0", "c1", "c2", "c3", "c4", "c5", "norm"};
  return k >= 0 && k < CombinedSpectrum::kNPar ? kNames[k] : "";
}

double CombinedSpectrum::FcnSpectrum(double energy, const double* p) {
  morvex::flux::ModelShape m;
  morvex::flux::ShapeOf(kRegular, p, m);
  if (energy > m.ea)
    return m.j0 * std::pow(energy / m.ea, -m.g2) *
           (1. + std::pow(m.ea / m.es, m.dg)) /
           (1. + std::pow(energy / m.es, m.dg));
  return m.j0 * std::pow(energy / m.ea, -m.g1);
}

double CombinedSpectrum::BinAverage(double lo, double hi, const double* p) {
  if (!(hi > lo) || !(lo > 0.)) return FcnSpectrum(lo, p);
  // The model has a kink at the break: a bin that holds it is integrated
  // as its two sides.
  const double ea = p[4];
  double integral = 0.;
  if (ea > lo && ea < hi)
    integral = SmoothIntegral(lo, ea, p) + SmoothIntegral(ea, hi, p);
  else
    integral = SmoothIntegral(lo, hi, p);
  return integral / (hi - lo);
}

double CombinedSpectrum::PointModel(const SpectrumPoints& s, size_t k,
                                    const double* p) const {
  const double model = _BinAverage ? BinAverage(s._Low[k], s._High[k], p)
                                   : FcnSpectrum(s._Centre[k], p);
  return s._Array == kInfill ? p[6] * model : model;
}

double CombinedSpectrum::Chi2(const double* p) const {
  double chi2 = 0.;
  for (const SpectrumPoints* s : {&_Infill, &_Regular})
    for (size_t k = 0; k < s->_Flux.size(); ++k) {
      if (!InFit(*s, k)) continue;
      const double r = (s->_Flux[k] - PointModel(*s, k, p)) / s->_Error[k];
      chi2 += r * r;
    }
  return chi2;
}

void CombinedSpectrum::FcnCombinedFit(int& /*npar*/, double* /*grad*/,
                                      double& result, double* p, int /*flag*/) {
  result = Chi2(p);
}

void CombinedSpectrum::Fit(const SpectrumPoints& infill,
                           const SpectrumPoints& regular, const double* start) {
  if (!Consistent(infill) || !Consistent(regular))
    Message(kFatal, kSource,
            "the points of an array have columns of different lengths");
  _Infill = infill;
  _Regular = regular;
  _Infill._Array = kInfill;
  _Regular._Array = kRegular;
  _BinAverage = EnergySpectrum::Objective != kBinCentreChi2;
  _InfillMinEnergy = std::isfinite(InfillMinEnergy) ? InfillMinEnergy : 0.;
  const size_t nInfill = CountInFit(*this, _Infill);
  const int nPoints = static_cast<int>(nInfill + CountInFit(*this, _Regular));
  // The normalisation needs at least one infill point beside the model's.
  if (nInfill == 0) {
    Message(kWarning, kSource,
            "no infill point with a flux and an error: the fit is not run "
            "and the parameters stay");
    morvex::MarkNoData(_Fit, nPoints);
    return;
  }
  if (morvex::TooFewPoints(_Fit, nPoints, kNPar, kSource, "points",
                           "parameters"))
    return;

  morvex::FitTargetGuard<CombinedSpectrum> target(sgCombinedSpectrumP, this);
  TMinuit minuit(kNPar);
  morvex::SetUpQuietMinuit(minuit, -1.);
  int ierflg = 0;
  for (int k = 0; k < kNPar; ++k) {
    const double value = k < 6 ? start[k] : 1.;
    // Steps of 1 % of the start (J0 spans decades between data sets).
    const double step = std::max(0.01 * std::fabs(value), 1e-6);
    minuit.mnparm(k, CombinedParameterName(k), value, step, 0., 0., ierflg);
  }
  const int flag = morvex::RunFit(minuit, fcncombinedfit, "MINIMIZE", 10000.,
                                  1., nPoints, _Fit);
  if (flag != 0) {
    Message(kWarning, kSource, "minimize  failed during Minuit, errflag=%d",
            flag);
  } else {
    // The full matrix of second derivatives at the minimum (MINIMIZE may
    // end with its approximation only).
    double calls = 10000.;
    int hesse = 0;
    minuit.mnexcm("HESSE", &calls, 1, hesse);
    morvex::RecordState(minuit, nPoints, _Fit);
    if (EnergySpectrum::RunMinos) {
      morvex::RunMinos(minuit, 10000., _Fit);
      // MINOS leaves the state of its last scan: the minimum (a lower one
      // if MINOS met it) is found again and its matrix recorded, with the
      // intervals kept.
      const FitOutcome minos = _Fit;
      morvex::RunFit(minuit, fcncombinedfit, "MINIMIZE", 10000., 1., nPoints,
                     _Fit);
      minuit.mnexcm("HESSE", &calls, 1, hesse);
      morvex::RecordState(minuit, nPoints, _Fit);
      _Fit._MinosUpper = minos._MinosUpper;
      _Fit._MinosLower = minos._MinosLower;
      _Fit._MinosStatus = minos._MinosStatus;
    }
  }
  for (int k = 0; k < kNPar; ++k)
    minuit.GetParameter(k, _Param[k], _ErrParam[k]);
  // The model is the same under (g2, dg) -> (g2 + dg, -dg): report the form
  // with dg > 0, g2 the index just above the break; the error of the new g2
  // follows from the covariance of the two (its MINOS interval is not
  // known: status 4).
  if (_Param[2] < 0.) {
    _Param[1] += _Param[2];
    _Param[2] = -_Param[2];
    const double var = _Fit.Cov(1, 1) + _Fit.Cov(2, 2) + 2. * _Fit.Cov(1, 2);
    _ErrParam[1] = std::sqrt(std::max(var, 0.));
    if (_Fit._MinosStatus.size() > 2) {
      std::swap(_Fit._MinosUpper[2], _Fit._MinosLower[2]);
      _Fit._MinosUpper[2] = -_Fit._MinosUpper[2];
      _Fit._MinosLower[2] = -_Fit._MinosLower[2];
      _Fit._MinosUpper[1] = _Fit._MinosLower[1] = 0.;
      _Fit._MinosStatus[1] = 4;
    }
  }
}

bool CombinedSpectrum::Dump(int runId) const {
  using morvex::flux::kEeV;
  using morvex::flux::kPerEeV;
  const char* source = "CombinedSpectrum::Dump";
  // Both arrays' points in order of energy; where both have a bin at the
  // same centre, the infill one comes first.
  struct Entry {
    const SpectrumPoints* s;
    size_t k;
  };
  std::vector<Entry> entries;
  for (const SpectrumPoints* s : {&_Infill, &_Regular})
    for (size_t k = 0; k < s->_Flux.size(); ++k) entries.push_back({s, k});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) {
                     return a.s->_Centre[a.k] < b.s->_Centre[b.k] * (1 - 1e-9);
                   });
  const double norm = _Param[6];
  bool ok = true;
  {
    morvex::OutputFile dat = morvex::OpenOutputFile(
        morvex::OutputPath("combined_spectrum_", runId, ".dat"), source, true);
    for (const Entry& e : entries) {
      const SpectrumPoints& s = *e.s;
      const double scale = s._Array == kInfill && norm != 0. ? 1. / norm : 1.;
      double model = PointModel(s, e.k, _Param);
      if (s._Array == kInfill) model *= scale;
      morvex::WriteRow(dat, kEeV * s._Centre[e.k], s._Array,
                       kPerEeV * s._Flux[e.k], kPerEeV * s._Error[e.k],
                       kPerEeV * scale * s._Flux[e.k],
                       kPerEeV * scale * s._Error[e.k], kPerEeV * model,
                       InFit(s, e.k) ? 1 : 0);
    }
    dat.close();
    ok &= !dat.fail();
  }
  {
    morvex::OutputFile param = morvex::OpenOutputFile(
        morvex::OutputPath("combined_spectrum_", runId, ".param"), source,
        true);
    for (int k = 0; k <= 300; ++k) {
      const double e = std::pow(10., -0.5 + 0.01 * k);
      const double j = FcnSpectrum(e, _Param);
      morvex::WriteRow(param, kEeV * e, kPerEeV * j, kPerEeV * norm * j);
    }
    param.close();
    ok &= !param.fail();
  }
  return ok;
}
