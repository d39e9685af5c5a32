// Trigger efficiency: the model (mean efficiency and zenith-dependent
// efficiency), its extraction from the events, and its output files.
#include "Efficiency.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "EventRecord.h"
#include "FileNames.h"
#include "FitTools.h"
#include "Messages.h"
#include "OutputFile.h"
#include "OutputRows.h"
#include "TH1F.h"
#include "TMinuit.h"

namespace {

// The object whose histograms the minimiser callbacks read: the most
// recently constructed Efficiency, or the one whose fit is under way (a fit
// points it at its own object for its duration).
Efficiency* sgEffP = nullptr;

// TMinuit takes a plain function pointer, so this forwards to a member through sgEffP, which must
// point at a live Efficiency while a minimisation runs.
void fcneffthfit(int& npar, double* grad, double& fval, double* par, int flag) {
  sgEffP->FcnEffThFit(npar, grad, fval, par, flag);
}

void fcnefffit(int& npar, double* grad, double& fval, double* par, int flag) {
  sgEffP->FcnEffFit(npar, grad, fval, par, flag);
}

// Run also stores this count in a uint8_t as its mark for "no bin", so it must stay below 256. The
// 99 in the energy formulas is this count minus one, written out; the two have to change together.
constexpr int kNEBins = 100;
constexpr int kNMeanPar = 3;
constexpr int kNCoeff = 5;

// c0 + c1 s + c2 s^2 + c3 s^3 + c4 s^4.
double Polynomial(const double* c, double s) {
  return c[0] + c[1] * s + c[2] * s * s + c[3] * s * s * s +
         c[4] * s * s * s * s;
}

// sin^2 of a zenith angle in degrees.
double SinSquared(double theta) {
  const double sn = std::sin(morvex::DegToRad(theta));
  return sn * sn;
}

// Zenith angle in degrees of s = sin^2(theta).
double ThetaOfSinSquared(double s) {
  // Defined for s in [0, 1] only; for example s = 0.25 gives 30 degrees.
  return morvex::RadToDeg(std::asin(std::sqrt(s)));
}

// Spectral exponent of the weights (E / break)^gamma, which are 1 at the
// break, of an energy range with lower end elow: the upper slope only when
// elow lies strictly above the break.
double WeightExponent(double elow) {
  return elow > morvex::kSlopeBreak ? 3.3 : 2.95;
}

// The 101 edges of the energy bins: Emin 10^(L k / 99), k = 0 ... 100.
void EnergyEdges(double emin, double emax, double* edges) {
  // Dividing by 99 rather than 100 puts edge 99 at emax and edge 100 one logarithmic step above
  // it, so the last bin lies beyond emax.
  const double l = std::log10(emax / emin);
  for (int k = 0; k <= kNEBins; ++k)
    edges[k] = emin * std::pow(10., (l * k) / 99);
}

// Bins 0 ... n-1 whose flag is set, as "a-b, c, ..." (bounded).
std::string BinRanges(const std::vector<bool>& flagged) {
  std::string text;
  const size_t n = flagged.size();
  for (size_t k = 0; k < n; ++k) {
    if (!flagged[k]) continue;
    // Extends the run to its last consecutive flagged bin. Flags at 2, 3, 4 and 9 give "2-4, 9".
    size_t last = k;
    while (last + 1 < n && flagged[last + 1]) ++last;
    if (!text.empty()) text += ", ";
    text += std::to_string(k);
    if (last > k) text += "-" + std::to_string(last);
    // Resumes after the run; the loop's ++k then skips a bin already known to be unflagged or past
    // the end.
    k = last;
    if (text.size() > 400) {
      text += ", ...";
      break;
    }
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------

EfficiencyData::EfficiencyData(ENUMARRAY array)
    : _ArrayType(array),
      _EGrid(),
      _Coeff(),
      _ErrCoeff(),
      _MeanPar(),
      _ErrMeanPar() {
  if (array == kInfill) {
    // Starting parameters for MeanValue, in force until FitEnergyHist replaces them. The infill
    // errors keep the zeros from the initialiser list.
    _MeanPar[0] = -0.11;
    _MeanPar[1] = 0.18;
    _MeanPar[2] = 19.0;
  } else if (array == kRegular) {
    _MeanPar[0] = -0.93;
    _MeanPar[1] = std::sqrt(2.77);
    _MeanPar[2] = 9.33;
    _ErrMeanPar[0] = 0.03;
    _ErrMeanPar[1] = std::pow(10., -0.5);
    _ErrMeanPar[2] = 1.0;
  } else {
    Message(kFatal, "EfficiencyData::EfficiencyData", "unknown array type: %d",
            static_cast<int>(array));
  }
}

EfficiencyData::~EfficiencyData() {}

Efficiency::Efficiency(ENUMARRAY array)
    : EfficiencyData(array),
      _HSinTheta2(nullptr),
      _HRawSinTheta2(nullptr),
      _HErrSinTheta2(nullptr),
      _HMeanEff(nullptr),
      _HErrMeanEff(nullptr),
      _NSinTheta2Bins(array == kInfill ? 8 : 10),
      _EMax{0.5, 4.0},
      _MeanSinTheta2(0),
      _RefSinTheta2(0),
      _DeltaEFullEff(0),
      _EFullEffMin(0),
      _EFullEffMax(0),
      _SinTheta2Max(SinSquared(kThetaMax[array])),
      _ErrRefSinTheta2(0),
      _ErrMeanParRef(),
      _FitMean(),
      _FitTheta(kNEBins),
      _MeanEffScale(1) {
  // Replaces the full-range value from the initialiser list, so that a ZenithCut set before
  // construction takes effect.
  _SinTheta2Max = SinTheta2Range();
  // The infill range is set first and overwritten for the regular array. The widths are 1.6 EeV
  // and 1.0 EeV, and Normalise scales by them.
  SetDeltaEFullEff(0.4, 2.0);
  if (array == kRegular) SetDeltaEFullEff(3.0, 4.0);
  sgEffP = this;
}

Efficiency::~Efficiency() {
  delete _HSinTheta2;
  delete _HRawSinTheta2;
  delete _HErrSinTheta2;
  delete _HMeanEff;
  delete _HErrMeanEff;
  // Cleared only when it points here, so that destroying an older object does not detach the
  // callbacks from a newer one.
  if (sgEffP == this) sgEffP = nullptr;
}

// Shared by all objects, in degrees. It is read at construction and again when Run starts, so a
// change in between applies to the next Run.
double Efficiency::ZenithCut = 0;

double Efficiency::SinTheta2Range() const {
  const double full = kThetaMax[_ArrayType];
  const double cut = ZenithCut;
  // A cut that is zero, negative or not below the array's own limit is ignored. A cut of 45
  // degrees below that limit gives an upper edge of 0.5.
  return SinSquared(cut > 0 && cut < full ? cut : full);
}

// The three members must change together, since Normalise uses the width while Run selects the
// reference events with the two ends. high has to exceed low.
void Efficiency::SetDeltaEFullEff(double low, double high) {
  _EFullEffMin = low;
  _EFullEffMax = high;
  _DeltaEFullEff = high - low;
}

// The curve is one minus a smooth minimum of 1 and y, with p[2] setting how sharp the corner is.
// With p = (-0.11, 0.18, 19) an energy of 0.07 gives u = 1, y = 0.736 and an efficiency of about
// 0.26. At 0.5 y is about 2e-5, so the result is almost 1. A null par selects the stored
// parameters, whereas the minimiser passes its trial values.
double Efficiency::MeanValue(double energy, const double* par) const {
  const double* p = par ? par : _MeanPar;
  const double u = (energy - p[0]) / p[1];
  const double y = 2 * std::exp(-u * u);
  // 1 - (y^-p2 + 1)^(-1/p2). For a steep turn-on y^-p2 leaves the double
  // range (already for p2 = 250 and y = 0.06) and the direct form would give
  // exactly 1 where the efficiency is 0.94; there the same value is taken as
  // 1 - y (1 + y^p2)^(-1/p2). Everywhere else the direct form is kept, bit
  // for bit.
  const double t = std::pow(y, -p[2]);
  // When y itself has underflowed to 0, the direct form below gives exactly 1, so only a positive
  // y needs the other form.
  if (std::isinf(t) && y > 0)
    return 1 - y * std::pow(1 + std::pow(y, p[2]), -1 / p[2]);
  return 1 - std::pow(t + 1, -1 / p[2]);
}

// Interpolates linearly in energy between the sin^2(theta) polynomials of two neighbouring grid
// points. It therefore depends on the _EGrid and _Coeff that Run fills, not on the mean-efficiency
// parameters.
double Efficiency::Value(double energy, double theta) const {
  if (energy < kEMin[_ArrayType]) return 0;
  // This test leaves only energies below the last grid point, so index i + 1 in the interpolation
  // stays inside the arrays.
  if (energy >= _EGrid[kNEBins - 1]) return 1;
  const double s = SinSquared(theta);
  // First grid interval holding the energy; below _EGrid[0] the first one,
  // from which the value is extrapolated.
  int i = 0;
  for (int j = 0; j < kNEBins - 1; ++j) {
    if (_EGrid[j] <= energy && energy < _EGrid[j + 1]) {
      i = j;
      break;
    }
  }
  double v = Polynomial(_Coeff[i], s);
  // The polynomials are fitted without bounds, so they can leave the physical range between 0 and
  // 1.
  if (v > 1) v = 1;
  if (v < 0) v = 0;
  double w = Polynomial(_Coeff[i + 1], s);
  if (w < 0) w = 0;
  const double r =
      v + (energy - _EGrid[i]) / (_EGrid[i + 1] - _EGrid[i]) * (w - v);
  return std::isnan(r) ? 0 : r;
}

// ---------------------------------------------------------------------------
// The extraction
// ---------------------------------------------------------------------------

void Efficiency::Run(const std::vector<MorvexEvent>& events, int runId) {
  // The steps build on each other: the full-efficiency range gives the reference level, each
  // energy bin is then normalised to it and fitted in sin^2(theta), and the bin means feed the
  // final fit in FitEnergyHist. A negative runId suppresses the per-bin files.
  const double emin = kEMin[_ArrayType];
  const double emax = _EMax[_ArrayType];
  const double l = std::log10(emax / emin);
  double edges[kNEBins + 1];
  EnergyEdges(emin, emax, edges);
  // Must precede the first histogram, because ResetSinTheta2Hists takes the axis range from it.
  _SinTheta2Max = SinTheta2Range();
  _FitTheta.assign(kNEBins, FitOutcome());
  _ErrRefSinTheta2 = 0;

  delete _HMeanEff;
  delete _HErrMeanEff;
  _HMeanEff =
      new TH1F("mean efficiency distribution", "mean efficiency distribution",
               kNEBins, _EFullEffMin, _EFullEffMax);
  _HErrMeanEff = new TH1F("err efficiency", "err efficiency", kNEBins,
                          _EFullEffMin, _EFullEffMax);
  // Replaces the uniform axis given to the constructors with the logarithmic energy edges.
  _HMeanEff->SetBins(kNEBins, edges);
  _HErrMeanEff->SetBins(kNEBins, edges);

  // Logarithmic centres: grid point k lies half a step above edge k.
  for (int k = 0; k < kNEBins; ++k)
    _EGrid[k] = emin * std::pow(10., (l * (k + 0.5)) / 99);

  // The reference: the full-efficiency range.
  FillSinTheta2Hist(events, _EFullEffMin, _EFullEffMax);
  // Saved now because each later call of FinishSinTheta2Hist overwrites _MeanSinTheta2 with the
  // mean of its own energy bin.
  _RefSinTheta2 = _MeanSinTheta2;
  // Written as a negation so that a NaN reference is rejected too; Normalise divides by this
  // value.
  if (!(_RefSinTheta2 > 0)) {
    Message(kWarning, "Efficiency::Run",
            "no event strictly inside the full-efficiency range %g - %g EeV "
            "and the zenith range: no efficiency extracted, the parameters "
            "stay",
            _EFullEffMin, _EFullEffMax);
    morvex::MarkNoData(_FitMean, 0);
    for (FitOutcome& outcome : _FitTheta) morvex::MarkNoData(outcome, 0);
    return;
  }
  // Has to come while the reference histogram still exists, since ReferenceRelativeError uses its
  // axis to find the zenith bins.
  _ErrRefSinTheta2 = _RefSinTheta2 * ReferenceRelativeError(events);
  Normalise(_EFullEffMin, _EFullEffMax);

  // The energy bins are disjoint open intervals between consecutive edges,
  // so one pass sorts the events into them, each bin keeping list order;
  // every bin then fills its histograms from its own events only, exactly
  // as a pass over all events would.
  std::vector<uint8_t> binOf(events.size(), kNEBins);
  std::vector<uint32_t> start(kNEBins + 1, 0);
  for (size_t i = 0; i < events.size(); ++i) {
    const double e = events[i]._Energy;
    // upper_bound finds the first edge above e, so the edge before it opens the bin. An energy
    // equal to an edge fails the strict comparison below and is dropped, in line with
    // FillSinTheta2Event. An energy outside the edges gives k = -1 or k = 100.
    const double* up = std::upper_bound(edges, edges + kNEBins + 1, e);
    const ptrdiff_t k = (up - edges) - 1;
    if (k < 0 || k >= kNEBins || !(edges[k] < e)) continue;
    binOf[i] = static_cast<uint8_t>(k);
    ++start[k + 1];
  }
  // Turns counts into offsets: counts of 3, 0 and 2 become starts 0, 3, 3, 5, so bin k owns the
  // positions start[k] up to but not including start[k + 1].
  for (int k = 0; k < kNEBins; ++k) start[k + 1] += start[k];
  std::vector<uint32_t> order(start[kNEBins]);
  {
    // A separate copy serves as write positions, because start is still needed to delimit the bins
    // in the main loop.
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < events.size(); ++i)
      if (binOf[i] < kNEBins)
        order[next[binOf[i]]++] = static_cast<uint32_t>(i);
  }

  const int n = _NSinTheta2Bins;
  std::vector<bool> empty(kNEBins, false);
  for (int k = 0; k < kNEBins; ++k) {
    const double lo = edges[k];
    const double hi = edges[k + 1];
    const double gamma = WeightExponent(lo);
    ResetSinTheta2Hists();
    for (uint32_t j = start[k]; j < start[k + 1]; ++j)
      FillSinTheta2Event(events[order[j]], lo, hi, gamma);
    FinishSinTheta2Hist();
    // Has to come before the fit and the mean: only the scaled contents can be read as
    // efficiencies.
    Normalise(lo, hi);
    // A bin without events in the zenith range has nothing to fit (the
    // objective would be 0 whatever the coefficients); its row stays and is
    // zeroed below, as m is 0.
    if (UsableSinTheta2Bins() == 0) {
      empty[static_cast<size_t>(k)] = true;
      morvex::MarkNoData(_FitTheta[static_cast<size_t>(k)], 0);
    } else {
      FitSinTheta2Hist(k);
    }
    if (runId >= 0) Dump(k, runId);

    double m = 0;
    double count = 0;
    for (int i = 1; i <= n; ++i) {
      // The mean efficiency is the plain average over the zenith bins, so an empty zenith bin
      // pulls it down.
      m += _HSinTheta2->GetBinContent(i) / n;
      count += _HRawSinTheta2->GetBinContent(i);
    }
    _HMeanEff->SetBinContent(k + 1, m);
    // The error depends on the raw event count alone: 400 events give 0.05. No events give
    // infinity, which FitEnergyHist does not count as a point.
    _HErrMeanEff->SetBinContent(k + 1, std::sqrt(1 / count));
    // After the dump, so that the file shows the fitted polynomial.
    if (m < 0.005)
      for (int j = 0; j < kNCoeff; ++j) _Coeff[k][j] = 0;
  }
  const long nEmpty = std::count(empty.begin(), empty.end(), true);
  if (nEmpty > 0)
    Message(kWarning, "Efficiency::Run",
            "%ld of the %d energy bins have no events in the zenith range "
            "(bins %s): their sin^2(theta) fits are not run",
            nEmpty, kNEBins, BinRanges(empty).c_str());

  FitEnergyHist();
}

// For a sum of weights the relative error is sqrt(sum w^2) / sum w. With equal weights this
// becomes 1 / sqrt(N), so 400 events give 0.05.
double Efficiency::ReferenceRelativeError(
    const std::vector<MorvexEvent>& events) const {
  const double gamma = WeightExponent(_EFullEffMin);
  const int n = _NSinTheta2Bins;
  double sumW = 0;
  double sumW2 = 0;
  for (const MorvexEvent& event : events) {
    const double e = event._Energy;
    if (!(_EFullEffMin < e && e < _EFullEffMax)) continue;
    const int b = _HSinTheta2->FindBin(SinSquared(event._Theta));
    // Under- and overflow are left out, since _MeanSinTheta2 sums bins 1 to n only.
    if (b < 1 || b > n) continue;
    const double w = std::pow(e / morvex::kSlopeBreak, gamma);
    sumW += w;
    sumW2 += w * w;
  }
  return sumW > 0 ? std::sqrt(sumW2) / sumW : 0;
}

// Applies the same condition as FcnEffThFit, so the count equals the number of terms in that
// chi-square.
int Efficiency::UsableSinTheta2Bins() const {
  if (!_HSinTheta2 || !_HErrSinTheta2) return 0;
  int used = 0;
  for (int i = 1; i <= _NSinTheta2Bins; ++i)
    used += _HSinTheta2->GetBinContent(i) != 0 &&
            _HErrSinTheta2->GetBinContent(i) != 0;
  return used;
}

// Deleting before creating avoids two ROOT histograms of the same name in one directory, and the
// null pointers keep the object valid should an allocation throw.
void Efficiency::ResetSinTheta2Hists() {
  delete _HSinTheta2;
  delete _HRawSinTheta2;
  delete _HErrSinTheta2;
  _HSinTheta2 = nullptr;
  _HRawSinTheta2 = nullptr;
  _HErrSinTheta2 = nullptr;
  const char* title = "sin^2(th) distribution";
  _HSinTheta2 = new TH1F("sin^2(theta) distribution", title, _NSinTheta2Bins, 0,
                         _SinTheta2Max);
  _HRawSinTheta2 = new TH1F("raw sin^2(theta) distribution", title,
                            _NSinTheta2Bins, 0, _SinTheta2Max);
  _HErrSinTheta2 = new TH1F("err sin^2(theta) distribution", title,
                            _NSinTheta2Bins, 0, _SinTheta2Max);
}

void Efficiency::FillSinTheta2Event(const MorvexEvent& event, double elow,
                                    double ehigh, double gamma) {
  const double e = event._Energy;
  if (!(elow < e && e < ehigh)) return;
  const double s = SinSquared(event._Theta);
  // The weight cancels a spectrum falling as E^-gamma, so at full efficiency the weighted sum
  // grows with the width of the energy range. Zenith angles beyond the axis land in the overflow
  // bin, which the means do not read.
  _HSinTheta2->Fill(s, std::pow(e / morvex::kSlopeBreak, gamma));
  _HRawSinTheta2->Fill(s, 1);
}

void Efficiency::FinishSinTheta2Hist() {
  const int n = _NSinTheta2Bins;
  _MeanSinTheta2 = 0;
  for (int i = 1; i <= n; ++i) {
    _MeanSinTheta2 += _HSinTheta2->GetBinContent(i);
    // An error of 1 / sqrt(N), so 100 events give 0.1. An empty bin gets infinity, but its content
    // is 0 and both the fit and the usable-bin count skip it.
    _HErrSinTheta2->SetBinContent(
        i, 1 / std::sqrt(_HRawSinTheta2->GetBinContent(i)));
  }
  _MeanSinTheta2 /= n;
}

void Efficiency::FillSinTheta2Hist(const std::vector<MorvexEvent>& events,
                                   double elow, double ehigh) {
  const double gamma = WeightExponent(elow);
  ResetSinTheta2Hists();
  for (const MorvexEvent& event : events)
    FillSinTheta2Event(event, elow, ehigh, gamma);
  FinishSinTheta2Hist();
}

// Converts weighted sums to efficiencies by comparing the sum per unit of energy with that of the
// reference. For a reference width of 1.6 EeV and a bin 0.016 EeV wide the factor is 100 /
// _RefSinTheta2. For the reference range itself it is 1 / _RefSinTheta2, which makes the mean 1.
// It scales in place, so it must be applied once per filling.
void Efficiency::Normalise(double low, double high) {
  if (!_HSinTheta2) return;
  const double f = _DeltaEFullEff / (high - low) / _RefSinTheta2;
  for (int b = 0; b <= _NSinTheta2Bins; ++b)
    _HSinTheta2->SetBinContent(b, _HSinTheta2->GetBinContent(b) * f);
}

// Works on whatever distribution the histograms currently hold, so the caller must have filled and
// normalised them for energy bin k first. When the fit fails, the coefficients of bin k keep their
// earlier values.
void Efficiency::FitSinTheta2Hist(int k) {
  const char* source = "Efficiency::FitSinTheta2Hist";
  if (k < 0 || k >= kNEBins) {
    Message(kWarning, source, "energy bin %d outside 0 ... %d: nothing fitted",
            k, kNEBins - 1);
    return;
  }
  if (!_HSinTheta2) {
    Message(kWarning, source, "no sin^2(theta) distribution to fit");
    return;
  }
  if (_FitTheta.size() != static_cast<size_t>(kNEBins))
    _FitTheta.resize(kNEBins);
  FitOutcome& outcome = _FitTheta[static_cast<size_t>(k)];
  const int used = UsableSinTheta2Bins();
  if (used == 0) {
    Message(kWarning, source,
            "energy bin %d: no sin^2(theta) bin with events, the fit is not "
            "run and the coefficients stay",
            k);
    morvex::MarkNoData(outcome, 0);
    return;
  }
  morvex::FitTargetGuard<Efficiency> target(sgEffP, this);
  TMinuit minuit(kNCoeff);
  morvex::SetUpQuietMinuit(minuit, -1);
  static const char* const names[kNCoeff] = {"c0", "c1", "c2", "c3", "c4"};
  static const double starts[kNCoeff] = {1.0, 1.0, -5.0, 10.0, -5.0};
  int ierflg = 0;
  for (int j = 0; j < kNCoeff; ++j)
    minuit.mnparm(j, names[j], starts[j], 0.01, 0, 0, ierflg);
  ierflg = morvex::RunFit(minuit, fcneffthfit, "MINIMIZE", 10000, 1.0, used,
                          outcome);
  if (ierflg != 0) {
    Message(kWarning, source, "minimize  failed during Minuit, errflag=%d",
            ierflg);
    return;
  }
  for (int j = 0; j < kNCoeff; ++j)
    minuit.GetParameter(j, _Coeff[k][j], _ErrCoeff[k][j]);
}

void Efficiency::FcnEffThFit(int& /*npar*/, double* /*grad*/, double& fval,
                             double* par, int /*flag*/) {
  const int n = _NSinTheta2Bins;
  const double smax = _SinTheta2Max;
  double chi2 = 0;
  for (int i = 1; i <= n; ++i) {
    const double y = _HSinTheta2->GetBinContent(i);
    const double e = _HErrSinTheta2->GetBinContent(i);
    if (y == 0 || e == 0) continue;
    // The bin centre; Dump uses the same expression, so its rows show the points as fitted.
    const double x = ((i - 0.5) * smax) / n;
    const double d = (y - Polynomial(par, x)) / e;
    chi2 += d * d;
  }
  fval = chi2;
}

void Efficiency::FitEnergyHist() {
  const char* source = "Efficiency::FitEnergyHist";
  if (!_HMeanEff || !_HErrMeanEff) {
    Message(kWarning, source, "no mean-efficiency distribution to fit");
    return;
  }
  // Points with a finite error; an empty energy bin (infinite error) adds 0
  // to the objective whatever the parameters.
  int used = 0;
  for (int i = 1; i <= kNEBins; ++i) {
    const double e = _HErrMeanEff->GetBinContent(i);
    used += e > 0 && std::isfinite(e);
  }
  // The fit is given up when the points cannot determine the parameters; the stored values then
  // stay and only the reference part of the errors is cleared.
  if (morvex::TooFewPoints(_FitMean, used, kNMeanPar, source,
                           "mean-efficiency points", "parameters")) {
    for (double& e : _ErrMeanParRef) e = 0;
    return;
  }
  const bool infill = _ArrayType == kInfill;
  // Fixed starting values rather than the current _MeanPar, so a repeated fit does not depend on
  // an earlier result.
  const double start[kNMeanPar] = {infill ? -0.11 : -1.07, infill ? 0.18 : 1.6,
                                   19.0};
  double par[kNMeanPar];
  double err[kNMeanPar];
  // The results go to local arrays first, so a failed fit leaves _MeanPar untouched.
  const int ierflg = MinimiseMean(start, 1, used, par, err, _FitMean);
  if (ierflg != 0) {
    Message(kWarning, source, "minimize  failed during Minuit, errflag=%d",
            ierflg);
    return;
  }
  double shift[kNMeanPar] = {0, 0, 0};
  if (_ErrRefSinTheta2 > 0 && _RefSinTheta2 > 0)
    ReferenceShifts(par, used, shift);
  for (int j = 0; j < kNMeanPar; ++j) {
    _MeanPar[j] = par[j];
    _ErrMeanParRef[j] = shift[j];
    // The statistical error and the reference shift add in quadrature: 0.03 and 0.04 give 0.05.
    _ErrMeanPar[j] = shift[j] > 0 ? std::hypot(err[j], shift[j]) : err[j];
  }
  for (int j = 0; j < kNMeanPar; ++j)
    Message(kPlain, "", "efficiency parameter #%d: %.2e +/- %.2e", j,
            _MeanPar[j], _ErrMeanPar[j]);
}

// Shared by the nominal fit, with scale 1, and the refits of ReferenceShifts. par and err are
// filled even when the fit fails, so callers must check the returned flag before using them.
int Efficiency::MinimiseMean(const double* start, double scale, int used,
                             double* par, double* err, FitOutcome& outcome) {
  morvex::FitTargetGuard<Efficiency> target(sgEffP, this);
  _MeanEffScale = scale;
  TMinuit minuit(kNMeanPar);
  morvex::SetUpQuietMinuit(minuit, -1);
  static const char* const names[kNMeanPar] = {"c0", "c1", "c2"};
  int ierflg = 0;
  for (int j = 0; j < kNMeanPar; ++j)
    minuit.mnparm(j, names[j], start[j], 0.01, 0, 0, ierflg);
  ierflg =
      morvex::RunFit(minuit, fcnefffit, "MINIMIZE", 10000, 1.0, used, outcome);
  for (int j = 0; j < kNMeanPar; ++j) minuit.GetParameter(j, par[j], err[j]);
  // FcnEffFit multiplies every point by this, so leaving the shifted value behind would bias a
  // later evaluation.
  _MeanEffScale = 1;
  return ierflg;
}

// Estimates how far the reference uncertainty moves each parameter by refitting with the points
// rescaled. With d = 0.25 the scales are 1 / 1.25 = 0.8 and 1 / 0.75 = 1.33.
void Efficiency::ReferenceShifts(const double* par, int used, double* shift) {
  // Every point is divided by the reference: with the reference moved to
  // R (1 +- d) the points scale by 1 / (1 +- d). Below it only the upward
  // move exists when d >= 1.
  const double d = _ErrRefSinTheta2 / _RefSinTheta2;
  double sum2[kNMeanPar] = {0, 0, 0};
  int sides = 0;
  for (double sign : {+1., -1.}) {
    const double moved = 1 + sign * d;
    if (!(moved > 0)) continue;
    double shifted[kNMeanPar];
    double ignored[kNMeanPar];
    // A local outcome keeps the refits from overwriting _FitMean, which describes the nominal fit.
    FitOutcome outcome;
    // Starts from the nominal result, which should lie close to the shifted minimum.
    if (MinimiseMean(par, 1 / moved, used, shifted, ignored, outcome) != 0)
      continue;
    ++sides;
    for (int j = 0; j < kNMeanPar; ++j)
      sum2[j] += (shifted[j] - par[j]) * (shifted[j] - par[j]);
  }
  if (sides == 0) {
    Message(kWarning, "Efficiency::FitEnergyHist",
            "the refits with the reference moved by its uncertainty (%.2g %%) "
            "failed: the parameter errors leave it out",
            100 * d);
    // shift keeps the caller's zeros here, so FitEnergyHist falls back to the statistical errors
    // alone.
    return;
  }
  // Root mean square over the refits that succeeded: shifts of 0.02 and -0.04 give about 0.032,
  // while a single success counts by its own size.
  for (int j = 0; j < kNMeanPar; ++j) shift[j] = std::sqrt(sum2[j] / sides);
}

void Efficiency::FcnEffFit(int& /*npar*/, double* /*grad*/, double& fval,
                           double* par, int /*flag*/) {
  double chi2 = 0;
  for (int i = 1; i <= kNEBins; ++i) {
    // Only the points are scaled; their errors stay as filled. Histogram bins count from 1 and
    // _EGrid from 0, hence the i - 1 below.
    const double y = _HMeanEff->GetBinContent(i) * _MeanEffScale;
    const double e = _HErrMeanEff->GetBinContent(i);
    // Rejects zero and NaN errors. An infinite error passes, but its term is 0.
    if (!(e > 0)) continue;
    const double d = (y - MeanValue(_EGrid[i - 1], par)) / e;
    chi2 += d * d;
  }
  fval = chi2;
}

// Prints the fraction of reference events whose _Id also occurs in the searched list, in 30 energy
// bins. Both lists must be in ascending order of _Id, because the search position only moves
// forward within a bin.
void Efficiency::ExtractFromInfillArray(
    const std::vector<MorvexEvent>& reference,
    const std::vector<MorvexEvent>& searched) {
  const size_t nsearched = searched.size();
  double g = -0.5;
  for (int bin = 0; bin < 30; ++bin) {
    const double lo = std::pow(10., g);
    // Advancing g between the two powers makes the upper edge of one bin exactly the lower edge of
    // the next. With half-open intervals no event between 10^-0.5 and the last edge near 10 EeV is
    // lost or counted twice.
    g = g + 0.05;
    const double hi = std::pow(10., g);
    int nsel = 0;
    int matches = 0;
    size_t j = 0;
    for (const MorvexEvent& a : reference) {
      if (!(lo <= a._Energy && a._Energy < hi)) continue;
      ++nsel;
      while (j < nsearched && searched[j]._Id < a._Id) ++j;
      // The position is not advanced on a match, so reference events that repeat an _Id all match
      // the same searched event.
      if (j < nsearched && searched[j]._Id == a._Id) ++matches;
    }
    const double p = static_cast<double>(matches) / nsel;
    // Binomial error: 90 matches out of 100 give 0.90 with an error of 0.03.
    const double err = std::sqrt((1 - p) * p / nsel);
    Message(kPlain, "", "%.2e %.2e %.2e %.2e %d %d %d %d %d", lo, hi, p, err,
            nsel, matches, nsel, static_cast<int>(reference.size()),
            static_cast<int>(nsearched));
  }
}

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

namespace {

// Both Dump overloads call this, so a Run with a runId of 0 or more comes here once for each
// energy bin.
void WriteInfoFile(int runId, ENUMARRAY array) {
  morvex::OutputFile info = morvex::OpenOutputFile(
      morvex::OutputPath("extract_efficiency", runId, ".info"),
      "Efficiency::Dump", false);
  morvex::WriteInfoStart(info, runId, array);
  info << '\n';
}

}  // namespace

// Writes the current sin^2(theta) histograms beside the polynomial of bin k. The two belong
// together only while the histograms still hold that bin, which is why Run calls it inside its
// loop.
void Efficiency::Dump(int k, int runId) {
  const char* source = "Efficiency::Dump";
  if (k < 0 || k >= kNEBins) {
    Message(kWarning, source, "energy bin %d outside 0 ... %d: nothing written",
            k, kNEBins - 1);
    return;
  }
  if (!_HSinTheta2 || !_HErrSinTheta2) {
    Message(kWarning, source, "no sin^2(theta) distribution to write");
    return;
  }
  WriteInfoFile(runId, _ArrayType);

  const std::string extension = "_" + std::to_string(k) + ".dat";
  morvex::OutputFile dat = morvex::OpenOutputFile(
      morvex::OutputPath("efficiency_", runId, extension.c_str()), source,
      true);
  const int n = _NSinTheta2Bins;
  const double smax = _SinTheta2Max;
  const double* c = _Coeff[k];
  // The layout is the grid energy, then one row of five values per zenith bin, then rows of three
  // values tracing the polynomial in steps of a hundredth of the range.
  dat << _EGrid[k] << '\n';
  for (int i = 1; i <= n; ++i) {
    const double s = ((i - 0.5) * smax) / n;
    morvex::WriteRow(dat, ThetaOfSinSquared(s), s,
                     _HSinTheta2->GetBinContent(i),
                     _HErrSinTheta2->GetBinContent(i), Polynomial(c, s));
  }
  for (double s = 0; s <= smax; s += smax / 100)
    morvex::WriteRow(dat, ThetaOfSinSquared(s), s, Polynomial(c, s));
}

// The summary over all energy bins, meant for after Run: the last column is the curve for the
// current _MeanPar, which FitEnergyHist updates.
void Efficiency::Dump(int runId) {
  const char* source = "Efficiency::Dump";
  if (!_HMeanEff || !_HErrMeanEff) {
    Message(kWarning, source,
            "no efficiency extracted yet: the summary is not written");
    return;
  }
  WriteInfoFile(runId, _ArrayType);

  morvex::OutputFile dat = morvex::OpenOutputFile(
      morvex::OutputPath("efficiency_", runId, ".dat"), source, true);
  for (int k = 0; k < kNEBins; ++k) {
    const double m = _HMeanEff->GetBinContent(k + 1);
    // A bin with zero mean is written with error 0, which keeps the infinite error of an empty bin
    // out of the file.
    const double err = m != 0 ? _HErrMeanEff->GetBinContent(k + 1) : 0;
    morvex::WriteRow(dat, _EGrid[k], m, err, MeanValue(_EGrid[k], _MeanPar));
  }
}
