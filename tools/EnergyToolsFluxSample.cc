// Energy spectrum: pseudo-experiments (samples, moments, the final
// estimate, the records that carry them between processes) and the output
// files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "EnergyToolsFluxInternal.h"
#include "EventRecord.h"
#include "FileNames.h"
#include "Messages.h"
#include "OutputFile.h"
#include "OutputFiles.h"
#include "OutputRows.h"

// The spectrum's internal helpers (EnergyToolsFluxInternal.h).
using namespace morvex::flux;

namespace {

// A Poisson number of mean `mean` from the C library generator: the
// product of uniforms below exp(-mean) for a small mean; above it the
// transformed rejection of Hoermann (PTRS), exact as well, with a bounded
// number of uniforms per draw on average.
int PoissonDraw(double mean) {
  if (!(mean > 0.)) return 0;
  if (mean < 10.) {
    const double limit = std::exp(-mean);
    int k = 0;
    double product = Random(0., 1.);
    while (product > limit) {
      ++k;
      product *= Random(0., 1.);
    }
    return k;
  }
  const double slam = std::sqrt(mean);
  const double loglam = std::log(mean);
  const double b = 0.931 + 2.53 * slam;
  const double a = -0.059 + 0.02483 * b;
  const double invalpha = 1.1239 + 1.1328 / (b - 3.4);
  const double vr = 0.9277 - 3.6224 / (b - 2.);
  for (;;) {
    const double u = Random(0., 1.) - 0.5;
    const double v = Random(0., 1.);
    const double us = 0.5 - std::fabs(u);
    if (!(us > 0.)) continue;
    const double k = std::floor((2. * a / us + b) * u + mean + 0.43);
    if (us >= 0.07 && v <= vr) return static_cast<int>(k);
    if (k < 0. || (us < 0.013 && v > us)) continue;
    if (std::log(v) + std::log(invalpha) - std::log(a / (us * us) + b) <=
        -mean + k * loglam - std::lgamma(k + 1.))
      return static_cast<int>(k);
  }
}

// An upper envelope of J(E) eps(E) over the sampling range, on a grid of
// cells of equal width in energy, so that the sampler can reject most
// trials without evaluating the model. On each cell the bound is the
// product of the largest model value and the largest efficiency: each
// factor of the model (the power law of either branch, the suppression
// term) is monotonic in E, and the efficiency is a monotonic function of
// |E - p0|, so each takes its largest value on a cell at one of the cell's
// ends (the break, where the branches change, is an end of its own). A
// relative margin covers rounding; the bound used for an energy is the
// largest of its cell and the two neighbours, so that rounding in the cell
// index cannot matter. Where no bound is known (parameters for which the
// factors are not positive, or a bound that is not a number) the bound is
// infinite and every trial is evaluated exactly.
class SampleEnvelope {
 public:
  SampleEnvelope(const EnergySpectrum& s, const double* p) {
    const int a = s._Array;
    fLo = s._EMin[a];
    const double hi = s._EMax[a];
    morvex::flux::ModelShape m;
    if (!morvex::flux::ShapeOf(a, p, m) || !(m.j0 > 0.) || !(m.ea > 0.) ||
        !(m.es > 0.) || !std::isfinite(m.j0 + m.g1 + m.g2 + m.dg + m.ea + m.es))
      return;
    const double width = (hi - fLo) / kCells;
    fInvWidth = 1. / width;
    std::vector<double> cell(kCells);
    for (int k = 0; k < kCells; ++k) {
      const double lo = fLo + k * width;
      const double up = k == kCells - 1 ? hi : fLo + (k + 1) * width;
      const double eps = std::max(s._Efficiency->MeanValue(lo, nullptr),
                                  s._Efficiency->MeanValue(up, nullptr));
      const double j = ModelMax(m, lo, up);
      const double b = j * std::max(eps, 0.) * (1. + 1e-9) + 1e-12 * j;
      cell[static_cast<size_t>(k)] =
          b >= 0. ? b : std::numeric_limits<double>::infinity();
    }
    fCell = cell;
    fWidth = width;
    fBound.resize(kCells);
    for (int k = 0; k < kCells; ++k) {
      double b = cell[static_cast<size_t>(k)];
      if (k > 0) b = std::max(b, cell[static_cast<size_t>(k - 1)]);
      if (k + 1 < kCells) b = std::max(b, cell[static_cast<size_t>(k) + 1]);
      fBound[static_cast<size_t>(k)] = b;
    }
  }

  // An upper bound of J(e) eps(e) (infinite where none is known).
  double Bound(double e) const {
    if (fBound.empty()) return std::numeric_limits<double>::infinity();
    const double x = (e - fLo) * fInvWidth;
    if (!(x >= 0.)) return fBound.front();
    const int k = x < kCells ? static_cast<int>(x) : kCells - 1;
    return fBound[static_cast<size_t>(k)];
  }

  // The bound of each cell over the cell itself (empty where none is
  // known), the lower end of the first cell and the cells' width.
  const std::vector<double>& CellBounds() const { return fCell; }
  double Low() const { return fLo; }
  double Width() const { return fWidth; }

  static constexpr int kCells = 2048;

 private:
  // The largest model value on [lo, up], from the values of its factors at
  // the ends of each branch's part of the interval.
  static double ModelMax(const morvex::flux::ModelShape& m, double lo,
                         double up) {
    double j = 0.;
    if (lo <= m.ea) {
      const double c = std::min(up, m.ea);
      j = m.j0 *
          std::max(std::pow(lo / m.ea, -m.g1), std::pow(c / m.ea, -m.g1));
    }
    if (up > m.ea) {
      const double c = std::max(lo, m.ea);
      const double power =
          std::max(std::pow(c / m.ea, -m.g2), std::pow(up / m.ea, -m.g2));
      const double suppression =
          std::max(1. / (1. + std::pow(c / m.es, m.dg)),
                   1. / (1. + std::pow(up / m.es, m.dg)));
      j = std::max(
          j, m.j0 * (1. + std::pow(m.ea / m.es, m.dg)) * power * suppression);
    }
    return j;
  }

  double fLo = 0., fInvWidth = 0., fWidth = 0.;
  std::vector<double> fCell, fBound;
};

// The distribution every sampler draws from, that of the accept-reject
// test: a trial energy is kept when J(E) eps(E) reaches a threshold drawn
// uniformly between the model's values at the two ends of the range, so
// the density is J eps less the lower of the two values, clipped to the
// span between them.
struct SampleTarget {
  double low = 0., span = 0.;
  double Density(double model) const {
    return std::min(std::max(model - low, 0.), span);
  }
};

// Walker's alias table over non-negative weights (Vose's construction):
// one uniform picks a cell, its fractional part the cell or its alias.
class AliasTable {
 public:
  // False when the weights have no positive finite sum.
  bool Build(const std::vector<double>& weights) {
    const size_t n = weights.size();
    double sum = 0.;
    for (double w : weights) sum += w;
    if (n == 0 || !(sum > 0.) || !std::isfinite(sum)) return false;
    fProb.assign(n, 1.);
    fAlias.resize(n);
    std::vector<double> scaled(n);
    std::vector<size_t> small, large;
    for (size_t k = 0; k < n; ++k) {
      fAlias[k] = k;
      scaled[k] = weights[k] * static_cast<double>(n) / sum;
      (scaled[k] < 1. ? small : large).push_back(k);
    }
    while (!small.empty() && !large.empty()) {
      const size_t lo = small.back(), hi = large.back();
      small.pop_back();
      fProb[lo] = scaled[lo];
      fAlias[lo] = hi;
      scaled[hi] -= 1. - scaled[lo];
      if (scaled[hi] < 1.) {
        large.pop_back();
        small.push_back(hi);
      }
    }
    // What is left holds probability 1 up to rounding.
    return true;
  }
  size_t Draw() const {
    const double x = Random(0., static_cast<double>(fProb.size()));
    const size_t k = std::min(static_cast<size_t>(x), fProb.size() - 1);
    return x - static_cast<double>(k) < fProb[k] ? k : fAlias[k];
  }

 private:
  std::vector<double> fProb;
  std::vector<size_t> fAlias;
};

// A binomial number of n trials with probability p from the C library
// generator: by inversion for a small mean, otherwise the transformed
// rejection of Hoermann (BTRS), exact as well.
int BinomialDraw(int n, double p) {
  if (n <= 0 || !(p > 0.)) return 0;
  if (p >= 1.) return n;
  if (p > 0.5) return n - BinomialDraw(n, 1. - p);
  const double q = 1. - p;
  if (n * p < 10.) {
    const double ratio = p / q, a = (n + 1) * ratio;
    double r = std::pow(q, n);
    double u = Random(0., 1.);
    int k = 0;
    while (u > r && k < n) {
      u -= r;
      ++k;
      r *= a / k - ratio;
    }
    return k;
  }
  const double spq = std::sqrt(n * p * q);
  const double b = 1.15 + 2.53 * spq;
  const double a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = n * p + 0.5;
  const double vr = 0.92 - 4.2 / b;
  const double alpha = (2.83 + 5.1 / b) * spq;
  const double lpq = std::log(p / q);
  const double m = std::floor((n + 1) * p);
  const double h = std::lgamma(m + 1.) + std::lgamma(n - m + 1.);
  for (;;) {
    const double u = Random(0., 1.) - 0.5;
    double v = Random(0., 1.);
    const double us = 0.5 - std::fabs(u);
    if (!(us > 0.)) continue;
    const double k = std::floor((2. * a / us + b) * u + c);
    if (k < 0. || k > n) continue;
    if (us >= 0.07 && v <= vr) return static_cast<int>(k);
    v = std::log(v * alpha / (a / (us * us) + b));
    if (v <= h - std::lgamma(k + 1.) - std::lgamma(n - k + 1.) + (k - m) * lpq)
      return static_cast<int>(k);
  }
}

// Integral of the target density over [lo, hi]: Gauss-Legendre with 8
// nodes on 16 parts of equal width in log E.
template <class Model>
double TargetIntegral(const Model& model, const SampleTarget& t, double lo,
                      double hi) {
  static const double kX[4] = {0.1834346424956498, 0.5255324099163290,
                               0.7966664774136267, 0.9602898564975363};
  static const double kW[4] = {0.3626837833783620, 0.3137066458778873,
                               0.2223810344533745, 0.1012285362903763};
  constexpr int kParts = 16;
  const double l0 = std::log(lo), step = (std::log(hi) - l0) / kParts;
  double sum = 0.;
  for (int j = 0; j < kParts; ++j) {
    const double mid = l0 + (j + 0.5) * step;
    for (int i = 0; i < 4; ++i)
      for (double sign : {-1., 1.}) {
        const double e = std::exp(mid + sign * kX[i] * 0.5 * step);
        sum += kW[i] * 0.5 * step * e * t.Density(model(e));
      }
  }
  return sum;
}

// The binned sampler: the counts of the spectrum's energy bins drawn at
// once from the target's mean in each bin, independent Poisson numbers
// around _NEvents times the bin's share with PoissonSampleSize, otherwise
// a multinomial split of _NEvents (one binomial per bin); each count
// becomes that many events at the bin's logarithmic centre. False, with
// nothing drawn, when the target has no positive finite integral.
template <class Model>
bool DrawBinned(const EnergySpectrum& s, const SampleTarget& target,
                const Model& model, std::vector<MorvexEvent>& sample) {
  const int n = s._NBins;
  std::vector<double> share(static_cast<size_t>(n) + 1, 0.);
  double total = 0.;
  for (int i = 1; i <= n; ++i) {
    share[static_cast<size_t>(i)] =
        TargetIntegral(model, target, s._BinEdges[i - 1], s._BinEdges[i]);
    total += share[static_cast<size_t>(i)];
  }
  if (!(total > 0.) || !std::isfinite(total)) return false;
  std::vector<int> counts(static_cast<size_t>(n) + 1, 0);
  int left = s._NEvents;
  double rest = 1.;
  for (int i = 1; i <= n; ++i) {
    const double p = share[static_cast<size_t>(i)] / total;
    int& k = counts[static_cast<size_t>(i)];
    if (EnergySpectrum::PoissonSampleSize) {
      k = PoissonDraw(s._NEvents * p);
    } else {
      k = i == n ? left : BinomialDraw(left, rest > 0. ? p / rest : 1.);
      left -= k;
      rest -= p;
    }
  }
  size_t size = 0;
  for (int k : counts) size += static_cast<size_t>(k);
  sample.reserve(size);
  for (int i = 1; i <= n; ++i)
    for (int j = 0; j < counts[static_cast<size_t>(i)]; ++j) {
      sample.emplace_back();
      sample.back()._Energy = s._BinCenters[i];
    }
  return true;
}

}  // namespace

ENUMSAMPLER EnergySpectrum::Sampler = kAcceptReject;

// ---------------------------------------------------------------------------
// Pseudo-experiments and moments
// ---------------------------------------------------------------------------

void EnergySpectrum::Save() {
  static const char* const kSource = "EnergySpectrum::Save";
  if (_RawSpectrum == nullptr || _RawErrSpectrum == nullptr)
    Message(kFatal, kSource,
            "no raw spectrum to save: call BuildRawSpectrum first");
  if ((_Spectrum == nullptr || _ErrSpectrum == nullptr) && !(_Exposure > 0.))
    Message(kFatal, kSource,
            "no unfolded spectrum to save: the exposure of the window is %g "
            "km^2.yr.sr, so there is no flux to unfold",
            _Exposure);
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
  _SavedRawFit = _RawFit;
  _SavedUnfoldFit = _UnfoldFit;
  for (int k = 0; k < 10; ++k) {
    _SavedRawParam[k] = _RawParam[k];
    _SavedParam[k] = _Param[k];
    _SavedErrRawParam[k] = _ErrRawParam[k];
    _SavedErrParam[k] = _ErrParam[k];
  }
}

int EnergySpectrum::SampleSize() {
  if (!PoissonSampleSize) return _NEvents;
  return PoissonDraw(static_cast<double>(_NEvents));
}

std::vector<MorvexEvent> EnergySpectrum::GenerateSample() {
  static const char* const kSource = "EnergySpectrum::GenerateSample";
  RequireEfficiency(*this, kSource);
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

  const SampleTarget target{std::min(jlo, jhi), std::fabs(jlo - jhi)};
  auto model = [&](double e) {
    return FcnSpectrum(e, _SavedRawParam) * _Efficiency->MeanValue(e, nullptr);
  };
  std::vector<MorvexEvent> sample;
  // A model whose two ends are equal leaves the target no span: only the
  // plain test defines what is drawn then.
  if (Sampler == kBinned && target.span > 0. &&
      DrawBinned(*this, target, model, sample))
    return sample;
  const int size = SampleSize();
  sample.reserve(size > 0 ? static_cast<size_t>(size) : 0u);
  if (size <= 0) return sample;
  const SampleEnvelope envelope(*this, _SavedRawParam);
  if (Sampler == kEnvelope && target.span > 0. &&
      !envelope.CellBounds().empty()) {
    // A cell drawn in proportion to the bound of the target over it, an
    // energy uniform in the cell, kept when a threshold uniform under the
    // bound falls below the target: the target's distribution, with
    // about one trial per event.
    // (Without cell bounds, for a model whose factors are not positive, the
    // plain test below draws.)
    const std::vector<double>& bound = envelope.CellBounds();
    std::vector<double> cellTarget(bound.size());
    for (size_t k = 0; k < bound.size(); ++k)
      cellTarget[k] = target.Density(bound[k]);
    AliasTable cells;
    if (cells.Build(cellTarget)) {
      const double lo = envelope.Low(), width = envelope.Width();
      while (static_cast<int>(sample.size()) < size) {
        const size_t k = cells.Draw();
        const double e0 = lo + static_cast<double>(k) * width;
        const double e = std::min(Random(e0, e0 + width), _EMax[a]);
        if (Random(0., cellTarget[k]) < target.Density(model(e))) {
          sample.emplace_back();
          sample.back()._Energy = e;
        }
      }
      return sample;
    }
  }
  // The trials and their outcomes are those of the plain accept-reject
  // test; the envelope only spares the model where it cannot accept.
  while (static_cast<int>(sample.size()) < size) {
    const double e = Random(_EMin[a], _EMax[a]);
    const double u = Random(jlo, jhi);
    if (u > envelope.Bound(e)) continue;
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
  AddPseudoExperiment(CurrentPseudoExperiment(0), n);
}

PseudoExperiment EnergySpectrum::CurrentPseudoExperiment(int index) const {
  if (_RawSpectrum == nullptr)
    Message(kFatal, "EnergySpectrum::CurrentPseudoExperiment",
            "no raw spectrum: call BuildRawSpectrum first");
  PseudoExperiment pe;
  pe._Index = index;
  pe._RawFitOk = _RawFit.Ok();
  pe._UnfoldOk = _UnfoldFit.Ok() && _Spectrum != nullptr;
  pe._RawFlux.resize(static_cast<size_t>(_NBins));
  for (int i = 1; i <= _NBins; ++i)
    pe._RawFlux[static_cast<size_t>(i - 1)] = _RawSpectrum->GetBinContent(i);
  if (pe._UnfoldOk) {
    pe._Flux.resize(static_cast<size_t>(_NBins));
    for (int i = 1; i <= _NBins; ++i)
      pe._Flux[static_cast<size_t>(i - 1)] = _Spectrum->GetBinContent(i);
  }
  return pe;
}

void EnergySpectrum::AddPseudoExperiment(const PseudoExperiment& pe, int n) {
  static const char* const kSource = "EnergySpectrum::AddPseudoExperiment";
  const bool unfolded = pe._RawFitOk && pe._UnfoldOk;
  if (pe._RawFlux.size() != static_cast<size_t>(_NBins) ||
      (unfolded && pe._Flux.size() != static_cast<size_t>(_NBins)))
    Message(kFatal, kSource,
            "pseudo-experiment %d holds %zu raw and %zu unfolded values for "
            "%d bins",
            pe._Index, pe._RawFlux.size(), pe._Flux.size(), _NBins);
  // Each object accumulates into moment histograms of its own.
  if (_FirstMoment == nullptr) {
    _FirstMoment = NewSpectrumHist(*this, "first moment", "first moment");
    _SecondMoment = NewSpectrumHist(*this, "second moment", "second moment");
  }
  if (_FirstMomentUnfolded == nullptr) {
    _FirstMomentUnfolded = NewSpectrumHist(*this, "first moment unfolded",
                                           "first moment unfolded");
    _SecondMomentUnfolded = NewSpectrumHist(*this, "second moment unfolded",
                                            "second moment unfolded");
  }
  for (int i = 1; i <= _NBins; ++i) {
    const double x = pe._RawFlux[static_cast<size_t>(i - 1)];
    _FirstMoment->SetBinContent(i, _FirstMoment->GetBinContent(i) + x / n);
    _SecondMoment->SetBinContent(i,
                                 _SecondMoment->GetBinContent(i) + x * x / n);
  }
  ++_NPseudo;
  if (!unfolded) return;
  for (int i = 1; i <= _NBins; ++i) {
    const double y = pe._Flux[static_cast<size_t>(i - 1)];
    _FirstMomentUnfolded->SetBinContent(
        i, _FirstMomentUnfolded->GetBinContent(i) + y / n);
    _SecondMomentUnfolded->SetBinContent(
        i, _SecondMomentUnfolded->GetBinContent(i) + y * y / n);
  }
  ++_NPseudoUnfolded;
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

  // The unfolded flux gets the spread of the unfolded flux itself. Samples
  // whose unfolding failed carry no unfolded flux: the moments of the
  // others, accumulated with weight 1/n each, are scaled to their number.
  const bool unfolded = _NPseudoUnfolded > 0 && _FirstMomentUnfolded != nullptr;
  if (!unfolded)
    Message(kWarning, kSource,
            "no pseudo-experiment was unfolded: the unfolded flux gets the "
            "spread of the raw flux");
  const double scale =
      unfolded ? static_cast<double>(_NPseudo) / _NPseudoUnfolded : 1.;
  const TH1F* m1h = unfolded ? _FirstMomentUnfolded : _FirstMoment;
  const TH1F* m2h = unfolded ? _SecondMomentUnfolded : _SecondMoment;
  for (int i = 1; i <= _NBins; ++i) {
    _RawSpectrum->SetBinContent(i, _SavedRawSpectrum->GetBinContent(i));
    _RawErrSpectrum->SetBinContent(i, _SavedRawErrSpectrum->GetBinContent(i));
    _Spectrum->SetBinContent(i, _SavedSpectrum->GetBinContent(i));
    const double m1 = m1h->GetBinContent(i) * scale;
    const double m2 = m2h->GetBinContent(i) * scale;
    _ErrSpectrum->SetBinContent(i, std::sqrt(m2 - m1 * m1));
  }
}

// ---------------------------------------------------------------------------
// Pseudo-experiment records
// ---------------------------------------------------------------------------

namespace {

void AppendValues(std::string& line, const std::vector<double>& values) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, " %zu", values.size());
  line += buffer;
  for (double v : values) {
    std::snprintf(buffer, sizeof buffer, " %.17g", v);
    line += buffer;
  }
}

// Reads an integer field; false at the end of the line or on anything else.
bool ReadInt(const char*& p, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(p, &end, 10);
  if (end == p || errno != 0) return false;
  p = end;
  return true;
}

bool ReadValues(const char*& p, std::vector<double>& values) {
  long n = 0;
  if (!ReadInt(p, n) || n < 0 || n > 100000) return false;
  values.resize(static_cast<size_t>(n));
  for (double& v : values) {
    char* end = nullptr;
    v = std::strtod(p, &end);
    if (end == p) return false;
    p = end;
  }
  return true;
}

bool ParseRecord(const std::string& line, PseudoExperiment& pe) {
  const char* p = line.c_str();
  long index = 0, rawOk = 0, unfoldOk = 0;
  if (!ReadInt(p, index) || !ReadInt(p, rawOk) || !ReadInt(p, unfoldOk))
    return false;
  if (index < -2147483647L || index > 2147483647L || rawOk < 0 || rawOk > 1 ||
      unfoldOk < 0 || unfoldOk > 1)
    return false;
  pe._Index = static_cast<int>(index);
  pe._RawFitOk = rawOk == 1;
  pe._UnfoldOk = unfoldOk == 1;
  if (!ReadValues(p, pe._RawFlux) || !ReadValues(p, pe._Flux)) return false;
  while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
  return *p == '\0';
}

}  // namespace

bool WritePseudoExperiments(const std::string& path,
                            const std::vector<PseudoExperiment>& records) {
  std::string text =
      "# index rawFitOk unfoldOk nRaw rawFlux... nFlux flux...\n";
  for (const PseudoExperiment& pe : records) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d %d %d", pe._Index,
                  pe._RawFitOk ? 1 : 0, pe._UnfoldOk ? 1 : 0);
    text += buffer;
    AppendValues(text, pe._RawFlux);
    AppendValues(text, pe._Flux);
    text += '\n';
  }
  // Written beside its name and renamed over it: a link there is replaced.
  std::string error;
  if (!ReplaceFile(path, text, error, "WritePseudoExperiments")) {
    Message(kWarning, "WritePseudoExperiments",
            "cannot write the pseudo-experiment file %s", path.c_str());
    return false;
  }
  return true;
}

bool ReadPseudoExperiments(const std::string& path,
                           std::vector<PseudoExperiment>& records) {
  static const char* const kSource = "ReadPseudoExperiments";
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) {
    Message(kWarning, kSource, "cannot open the pseudo-experiment file %s",
            path.c_str());
    return false;
  }
  std::vector<PseudoExperiment> read;
  std::string line;
  long number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    PseudoExperiment pe;
    if (!ParseRecord(line, pe)) {
      Message(kWarning, kSource,
              "line %ld of the pseudo-experiment file %s is not a record",
              number, path.c_str());
      return false;
    }
    read.push_back(std::move(pe));
  }
  if (in.bad()) {
    Message(kWarning, kSource, "cannot read the pseudo-experiment file %s",
            path.c_str());
    return false;
  }
  records.insert(records.end(), read.begin(), read.end());
  return true;
}

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

void EnergySpectrum::Dump(int runId) {
  static const char* const kSource = "EnergySpectrum::Dump";
  RequireEfficiency(*this, kSource);
  RequireRawSpectrum(*this, kSource);
  if ((_Spectrum == nullptr || _ErrSpectrum == nullptr) && !(_Exposure > 0.))
    Message(kFatal, kSource,
            "no unfolded spectrum: the exposure of the window is %g "
            "km^2.yr.sr, so there is no flux to unfold",
            _Exposure);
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
  // The fits' free parameters: J0 and the five shape parameters of the
  // regular array, J0 and gamma1 of the infill array (with them the raw
  // line's degrees of freedom are those of the raw fit's chi-square).
  const int d = a == kRegular ? 6 : 2;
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
