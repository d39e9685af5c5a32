// Weather-coefficient fit, event-rate study and their output files.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Efficiency.h"
#include "EventRecord.h"
#include "FileNames.h"
#include "FitTools.h"
#include "HexagonTools.h"
#include "MathTools.h"
#include "Messages.h"
#include "OutputFile.h"
#include "OutputRows.h"
#include "Progress.h"
#include "StdoutTools.h"
#include "TMath.h"
#include "TMinuit.h"
#include "WeatherTools.h"

namespace {

constexpr double kInvalid = WeatherData::kInvalid;
constexpr unsigned kHourWidth = 3600;
constexpr unsigned kHoursPerDay = 24;
constexpr unsigned kSecondsPerDay = 86400;
constexpr double kDaysPerYear = 365.25;
// Each hour is sampled twelve times, every 300 s.
constexpr unsigned kSamplesPerHour = 12;
// The density enters two hours before the sample or the day.
constexpr unsigned kDensityDelay = 7200;
// Maximum quality codes: 0 for every lookup of the coefficient fit; 10 for
// the pressure and 100 for the densities of the rate model.
constexpr int kFitQuality = 0;
constexpr int kRatePressureQuality = 10;
constexpr int kRateDensityQuality = 100;

// Start and end of the rate decay: [array]. The regular decay runs to the
// end of the study.
constexpr unsigned kUTCCrit1[2] = {1217548800u, 1220227200u};
constexpr unsigned kUTCCrit2Infill = 1347148800u;
constexpr double kBExponent = 1.02;
constexpr double kSpectralIndex = 3.3;
constexpr double kMinExposure = 0.01;

// The weather of an hour-of-day bin of the rate model is taken at the
// middle of the hour: the observed rate of the bin is the mean over its
// hours, and the weather at the hour's first second runs half an hour
// ahead of it (for a daily cycle, an amplitude about 1 % low).
constexpr unsigned kRateWeatherOffset = 1800;

// Energy integration of the expected rate: panel pairs and slopes.
constexpr int kRatePanels = 20;
constexpr double kSlopeHigh = -3.3;
constexpr double kSlopeLow = -2.95;

}  // namespace

// Fitter whose FitFCN the minimiser calls.
static WeatherCoeffFitter* sgWeathCoeffFitP = nullptr;
// Study whose FitFCN the minimiser calls.
static EventRate* sgEventRateP = nullptr;
// Efficiency model of the rate integrand, made by EventRate::Fit. This is
// the weather tools' own pointer, distinct from the one of the efficiency
// tools. It is kept after the fit so that ExpectedRate can still be
// evaluated, and released by the next Fit or by the study that made it.
static std::unique_ptr<Efficiency> sgEffP;
static const EventRate* sgEffOwnerP = nullptr;

namespace {

// ---------------------------------------------------------------------------
// Shared pieces of the coefficient fit and its output
// ---------------------------------------------------------------------------

// An hour with usable weather and enough active area.
bool IsUsedHour(const WeatherCoeffFitter& f, unsigned i) {
  return f._HourP[i] > 0 && f._HourRho[i] > 0 && f._HourRhoDaily[i] > 0 &&
         f._HourArea[i] > f._MinExposure;
}

// Linear decay of the rate between the hours h1 and h2, d per hour.
double DecayFactor(unsigned i, unsigned h1, unsigned h2, double d) {
  if (i < h1) return 1.;
  if (i <= h2) return 1. - (static_cast<double>(i) - h1) * d;
  return 1. - (static_cast<double>(h2) - h1) * d;
}

// The model terms of the output files for sec(theta) bin k: the weather
// modulation with the rate coefficients (the stored size coefficients
// multiplied back by (_SpectralIndex - 1) * _BExponent) times the decay.
class HourWeight {
 public:
  HourWeight(const WeatherCoeffFitter& f, unsigned k)
      : fF(f),
        fC((f._SpectralIndex - 1) * f._BExponent),
        fAlphaP(f._AlphaP[f._Array][k]),
        fAlphaRho(f._AlphaRho[f._Array][k]),
        fBetaRho(f._BetaRho[f._Array][k]),
        fDecay(f._Decay[f._Array][k]) {}

  double operator()(unsigned h) const {
    const double m = 1 + fC * fAlphaP * (fF._HourP[h] - fF._P0) +
                     fC * fAlphaRho * (fF._HourRhoDaily[h] - fF._Rho0) +
                     fC * fBetaRho * (fF._HourRho[h] - fF._HourRhoDaily[h]);
    return m * DecayFactor(h, fF._HourCrit1, fF._HourCrit2, fDecay);
  }

 private:
  const WeatherCoeffFitter& fF;
  double fC, fAlphaP, fAlphaRho, fBetaRho, fDecay;
};

// ---------------------------------------------------------------------------
// Shared pieces of the rate model
// ---------------------------------------------------------------------------

// Energy assigned under the weather of the record to a shower of energy e.
double ShiftedEnergy(double e, const Parameters& p) {
  const double* s = p._Par;
  return e / (1 - s[10] * (s[15] - s[13]) - s[11] * (s[17] - s[14]) -
              s[12] * (s[16] - s[17]));
}

// The upper slope at and above the break.
double SpectralSlope(double e) {
  return e >= morvex::kSlopeBreak ? kSlopeHigh : kSlopeLow;
}

// Efficiency between the unshifted (eps0) and the shifted (eps0 + delta)
// values: amp 0 removes the weather effect, 1 applies it fully. Clamped to
// [0, 1].
double CombinedEfficiency(double eps0, double delta, double amp) {
  double eps = eps0 + amp * delta;
  if (eps < 0) eps = 0;
  if (eps > 1) eps = 1;
  return eps;
}

Efficiency& RequireEfficiency(const char* source) {
  if (!sgEffP)
    Message(kFatal, source, "no efficiency model: EventRate::Fit has not run");
  return *sgEffP;
}

// Weather of one day of the rate model; false when it is unusable (the
// pressure, the density or the daily density refused).
bool DayWeather(const WeatherData& w, unsigned t, double& p, double& rho,
                double& rhoDaily) {
  p = w.Pressure(t, kRatePressureQuality);
  if (p < 0) return false;
  rho = w.Density(t - kDensityDelay, kRateDensityQuality);
  rhoDaily = w.DailyDensity(t, kRateDensityQuality);
  return rho >= 0 && rhoDaily >= 0;
}

// Record of the rate integrand: parameters and the bin-0 coefficients.
void FillRateRecord(const EventRate& r, const double* par, Parameters& rec) {
  rec._Par[0] = par[0];
  rec._Par[1] = par[1];
  rec._Par[2] = par[2];
  rec._Par[10] = r._AlphaP[r._Array][0];
  rec._Par[11] = r._AlphaRho[r._Array][0];
  rec._Par[12] = r._BetaRho[r._Array][0];
  rec._Par[13] = r._P0;
  rec._Par[14] = r._Rho0;
  rec._Array = r._Array;
}

unsigned StudyDays(const EventRate& r) {
  return static_cast<unsigned>((r._UTCEnd - r._UTCStart) /
                               static_cast<double>(kSecondsPerDay));
}

// The sum over the usable days of an hour of the day brought to all the
// days of the study: the observed rates are means per day, so a day without
// usable weather must not lower the expected rate of its hour (it would
// look like a rate modulation). Unchanged when every day is usable.
double AllDays(double sum, unsigned usable, unsigned studyDays) {
  if (usable == 0 || usable == studyDays) return sum;
  return sum * (static_cast<double>(studyDays) / usable);
}

// The efficiency values of the rate integrand, computed once per fit.
//
// For every hour-of-day bin, usable day and integration point they do not
// depend on the fit parameters: only the combination with amp and the
// accumulation of the Simpson sum do. Rate() repeats exactly the operations
// of ExpectedRate with LogIntegrate (the same points, the same products in
// the same order, through LogSimpsonRule), so its result is identical to
// the last bit.
class RateFitCache {
 public:
  RateFitCache(const EventRate& r, Efficiency& eff);
  const EventRate* Owner() const { return fOwner; }
  double Rate(unsigned h, const double* par) const;

 private:
  const EventRate* fOwner;
  unsigned fStudyDays;
  double fStep;               // LogIntegrate's step in ln e
  std::vector<double> fX;     // its points, ascending
  std::vector<double> fC;     // their Simpson coefficients
  std::vector<double> fPow;   // x^g
  std::vector<double> fEps0;  // mean efficiency at x
  // Per hour: number of usable days and, point-major, the difference of the
  // efficiency at the shifted energy and at x: [point * days + day].
  std::array<unsigned, kHoursPerDay> fDays{};
  std::array<std::vector<double>, kHoursPerDay> fDelta;
  mutable std::vector<double> fSum;  // scratch: Simpson sum per day
};

RateFitCache::RateFitCache(const EventRate& r, Efficiency& eff)
    : fOwner(&r), fStudyDays(StudyDays(r)) {
  // The points exactly as LogIntegrate passes them to the integrand.
  Parameters rec;
  FillRateRecord(r, r._Param, rec);
  LogSimpsonRule(r._EMin, r._EMax, kRatePanels, fX, fC, fStep);
  const size_t nPoints = fX.size();
  fPow.resize(nPoints);
  fEps0.resize(nPoints);
  for (size_t k = 0; k < nPoints; ++k) {
    fPow[k] = std::pow(fX[k], SpectralSlope(fX[k]));
    fEps0[k] = eff.MeanValue(fX[k], nullptr);
  }
  if (fStudyDays == 0) return;

  std::vector<double> shifted;  // day-major while filling
  for (unsigned h = 0; h < kHoursPerDay; ++h) {
    shifted.clear();
    unsigned days = 0;
    for (unsigned d = 0; d < fStudyDays; ++d) {
      const unsigned t = r._UTCStart + kHourWidth * h + kSecondsPerDay * d +
                         kRateWeatherOffset;
      if (!DayWeather(r, t, rec._Par[15], rec._Par[16], rec._Par[17])) continue;
      ++days;
      for (size_t k = 0; k < nPoints; ++k)
        shifted.push_back(eff.MeanValue(ShiftedEnergy(fX[k], rec), nullptr) -
                          fEps0[k]);
    }
    fDays[h] = days;
    std::vector<double>& delta = fDelta[h];
    delta.resize(shifted.size());
    for (unsigned j = 0; j < days; ++j)
      for (size_t k = 0; k < nPoints; ++k)
        delta[k * days + j] = shifted[j * nPoints + k];
  }
}

double RateFitCache::Rate(unsigned h, const double* par) const {
  if (fStudyDays == 0) return 0;
  const unsigned days = h < kHoursPerDay ? fDays[h] : 0;
  double total = 0;
  if (days > 0) {
    const double amp = par[1];
    const double* delta = fDelta[h].data();
    const size_t last = fX.size() - 1;
    fSum.resize(days);
    double* sum = fSum.data();
    {
      const double* d0 = delta;
      const double* d1 = delta + last * days;
      const double x0 = fX[0], x1 = fX[last];
      const double p0 = fPow[0], p1 = fPow[last];
      const double e0 = fEps0[0], e1 = fEps0[last];
      for (unsigned j = 0; j < days; ++j) {
        const double ga = x0 * (p0 * CombinedEfficiency(e0, d0[j], amp));
        const double gb = x1 * (p1 * CombinedEfficiency(e1, d1[j], amp));
        sum[j] = fC[0] * (ga + gb);
      }
    }
    for (size_t k = 1; k < last; ++k) {
      const double* dk = delta + k * days;
      const double x = fX[k], pw = fPow[k], e = fEps0[k], c = fC[k];
      for (unsigned j = 0; j < days; ++j)
        sum[j] += c * (x * (pw * CombinedEfficiency(e, dk[j], amp)));
    }
    for (unsigned j = 0; j < days; ++j) total += 2 * fStep * sum[j] / 3;
  }
  return par[0] * AllDays(total, days, fStudyDays);
}

std::unique_ptr<RateFitCache> sgRateFitCacheP;

}  // namespace

namespace {

constexpr const char* kFitterSource = "WeatherCoeffFitter::WeatherCoeffFitter";

// Hourly counts per sec(theta) bin of the selected events.
void CountEvents(WeatherCoeffFitter& f, const std::vector<MorvexEvent>& events,
                 double lower, double upper, bool selectOnEnergy) {
  f._Counts.assign(f._NBins, std::vector<unsigned>(f._NHours, 0));
  f._NSelected = 0;
  unsigned outsideBins = 0;
  for (const MorvexEvent& ev : events) {
    const double v = selectOnEnergy ? ev._Energy : ev._Aux38;
    if (!(lower <= v && v <= upper)) continue;
    // An event before the start wraps to a huge hour.
    const unsigned h =
        static_cast<uint32_t>(ev._UTC - f._UTCStart) / kHourWidth;
    if (h >= f._NHours) continue;
    const double x = (1 / std::cos(morvex::DegToRad(ev._Theta)) - 1) * f._NBins;
    if (!(x >= 0 && x < f._NBins)) {
      ++outsideBins;
      continue;
    }
    ++f._Counts[static_cast<unsigned>(x)][h];
    ++f._NSelected;
  }
  if (outsideBins > 0)
    Message(kWarning, kFitterSource,
            "%u events outside the %u sec(theta) bins are not counted",
            outsideBins, f._NBins);
  Message(kInfo, kFitterSource, "# of selected events: %u", f._NSelected);
}

// Hourly active area and weather, from twelve samples per hour.
void AverageHours(WeatherCoeffFitter& f) {
  f._HourP.assign(f._NHours, kInvalid);
  f._HourRho.assign(f._NHours, kInvalid);
  f._HourRhoDaily.assign(f._NHours, kInvalid);
  f._HourArea.assign(f._NHours, 0.);
  const unsigned step = kHourWidth / kSamplesPerHour;
  // The shared hexagon data, or our own for the duration of the averaging.
  std::unique_ptr<HexagonData> own;
  if (!WeatherCoeffFitter::SharedHexagons)
    own = std::make_unique<HexagonData>();
  const HexagonData& hexagons =
      own ? *own : *WeatherCoeffFitter::SharedHexagons;
  for (unsigned j = 0; j < f._NHours; ++j) {
    const unsigned hourStart = f._UTCStart + kHourWidth * j;
    double areaSum = 0, pSum = 0, rhoSum = 0;
    unsigned nArea = 0, nWeather = 0;
    for (unsigned m = 0; m < kSamplesPerHour; ++m) {
      const unsigned t = hourStart + step * m;
      const double area = hexagons.NHexagons(f._Array, t);
      if (area >= 0) {
        areaSum += area;
        ++nArea;
      }
      const double p = f.Pressure(t, kFitQuality);
      const double rho = f.Density(t - kDensityDelay, kFitQuality);
      if (p >= 0 && rho >= 0) {
        pSum += p;
        rhoSum += rho;
        ++nWeather;
      }
    }
    // An hour whose samples are all negative has no active area.
    f._HourArea[j] = nArea > 0 ? areaSum / nArea : 0.;
    if (nWeather > 0 && hexagons.IsInGoodPeriod(f._Array, hourStart)) {
      f._HourP[j] = pSum / nWeather;
      f._HourRho[j] = rhoSum / nWeather;
      f._HourRhoDaily[j] = f.DailyDensity(hourStart, kFitQuality);
    }
  }
}

}  // namespace

// ===========================================================================
// WeatherCoeffFitter
// ===========================================================================

WeatherCoeffFitter::WeatherCoeffFitter(ENUMARRAY array, unsigned utcStart,
                                       unsigned utcEnd, double lower,
                                       const std::vector<MorvexEvent>& events,
                                       int nBins, double upper,
                                       bool selectOnEnergy)
    : WeatherData(nBins, SharedWeather),
      _UTCStart(utcStart),
      _UTCEnd(utcEnd),
      _Array(array),
      _HourCrit1(0),
      _HourCrit2(0),
      _NSelected(0),
      _CurrentBin(0),
      _HourWidth(kHourWidth),
      _NHours(0),
      _BExponent(kBExponent),
      _SpectralIndex(kSpectralIndex),
      _MinExposure(kMinExposure) {
  const char* const kSource = kFitterSource;
  sgWeathCoeffFitP = this;
  if (array != kInfill && array != kRegular)
    Message(kFatal, kSource, "unknown array type: %d", static_cast<int>(array));
  const unsigned crit1 = kUTCCrit1[array == kInfill ? kInfill : kRegular];
  const unsigned crit2 = array == kInfill ? kUTCCrit2Infill : _UTCEnd;
  if (crit1 < _UTCStart)
    Message(kFatal, kSource, "UTC start time %u greater than _UTCCrit1 %u",
            _UTCStart, crit1);
  if (_UTCEnd <= _UTCStart)
    Message(kFatal, kSource,
            "study window from UTC %u to %u does not end after it starts",
            _UTCStart, _UTCEnd);

  _HourCrit1 = (crit1 - _UTCStart) / kHourWidth;
  _HourCrit2 = (crit2 - _UTCStart) / kHourWidth;
  _NHours = static_cast<unsigned>((_UTCEnd - _UTCStart) /
                                  static_cast<double>(kHourWidth));
  Message(kInfo, kSource, "number of studied hours: %u", _NHours);

  CountEvents(*this, events, lower, upper, selectOnEnergy);
  AverageHours(*this);
  for (std::vector<FitOutcome>& outcomes : _Fit) outcomes.assign(_NBins, {});
}

WeatherCoeffFitter::~WeatherCoeffFitter() {
  if (sgWeathCoeffFitP == this) sgWeathCoeffFitP = nullptr;
}

double WeatherCoeffFitter::FitFCN(const double* par) {
  if (_NHours == 0) return 0;
  if (_CurrentBin >= _NBins)
    Message(kFatal, "WeatherCoeffFitter::FitFCN",
            "sec(theta) bin %u out of range (%u bins)", _CurrentBin, _NBins);
  const std::vector<unsigned>& counts = _Counts[_CurrentBin];
  auto model = [&](unsigned i) {
    return (1 + (_HourP[i] - _P0) * par[0] +
            (_HourRhoDaily[i] - _Rho0) * par[1] +
            (_HourRho[i] - _HourRhoDaily[i]) * par[2]) *
           _HourArea[i] * DecayFactor(i, _HourCrit1, _HourCrit2, par[3]);
  };

  unsigned n = 0;
  double total = 0;
  for (unsigned i = 0; i < _NHours; ++i) {
    if (!IsUsedHour(*this, i)) continue;
    const double m = model(i);
    // A used hour that would expect no event, or fewer than none, puts the
    // point outside the model. Leaving such hours out instead would let the
    // likelihood improve by pushing hours out of the fit.
    if (!(m > 0)) return std::numeric_limits<double>::quiet_NaN();
    n += counts[i];
    total += m;
  }
  if (total <= 0) return 0;

  const double scale = n / total;
  double value = 0;
  for (unsigned i = 0; i < _NHours; ++i) {
    if (!IsUsedHour(*this, i)) continue;
    const double mu = scale * model(i);
    if (!(mu > 0)) continue;
    const double k = counts[i];
    value += -(k * std::log(mu) - mu - TMath::LnGamma(k + 1));
  }
  return value;
}

void fcnfit_weathercoeff(int&, double*, double& value, double* par, int) {
  value = sgWeathCoeffFitP->FitFCN(par);
}

namespace {

// The four fitted parameters: alphaP, alphaRho, betaRho, decay.
constexpr int kNCoeffParameters = 4;
// Error definition of the weather fit, whose objective is -ln L.
constexpr double kLikelihoodUp = 0.5;

// Used hours of the fit and the events they hold in sec(theta) bin b.
void FitPoints(const WeatherCoeffFitter& f, unsigned b, int& hours,
               unsigned long long& events) {
  hours = 0;
  events = 0;
  for (unsigned i = 0; i < f._NHours; ++i) {
    if (!IsUsedHour(f, i)) continue;
    ++hours;
    events += f._Counts[b][i];
  }
}

}  // namespace

void WeatherCoeffFitter::Run() {
  static const char* const kSource = "WeatherCoeffFitter::Run";
  morvex::FitTargetGuard<WeatherCoeffFitter> target(sgWeathCoeffFitP, this);
  const int a = _Array;
  const double conversion = (_SpectralIndex - 1) * _BExponent;
  _Fit[a].assign(_NBins, FitOutcome());
  {
    morvex::SilencedStdout silenced;
    for (_CurrentBin = 0; _CurrentBin < _NBins; ++_CurrentBin) {
      const unsigned b = _CurrentBin;
      int hours = 0;
      unsigned long long events = 0;
      FitPoints(*this, b, hours, events);
      if (events == 0 || hours < kNCoeffParameters) {
        morvex::MarkNoData(_Fit[a][b], hours);
        Message(kWarning, kSource,
                "sec(theta) bin %u not fitted: %llu events in %d used hours; "
                "its coefficients are not results",
                b, events, hours);
        continue;
      }
      TMinuit minuit(kNCoeffParameters);
      morvex::SetUpQuietMinuit(minuit, 0., kLikelihoodUp);
      int ierflg = 0;
      minuit.mnparm(0, "alpha_p", _AlphaP[a][b], 1e-5, 0, 0, ierflg);
      minuit.mnparm(1, "alpha_rho", _AlphaRho[a][b], 1e-5, 0, 0, ierflg);
      minuit.mnparm(2, "beta_rho", _BetaRho[a][b], 1e-5, 0, 0, ierflg);
      minuit.mnparm(3, "decay", _Decay[a][b], 1e-5, 0, 0, ierflg);
      ierflg = morvex::RunFit(minuit, fcnfit_weathercoeff, "MIGRAD", 500, 1,
                              hours, _Fit[a][b]);
      if (ierflg != 0)
        Message(kWarning, kSource,
                "sec(theta) bin %u: minimisation failed during Minuit, "
                "errflag=%d, EDM %.2e; the best point found is kept",
                b, ierflg, _Fit[a][b]._EDM);
      minuit.GetParameter(0, _AlphaP[a][b], _ErrAlphaP[a][b]);
      minuit.GetParameter(1, _AlphaRho[a][b], _ErrAlphaRho[a][b]);
      minuit.GetParameter(2, _BetaRho[a][b], _ErrBetaRho[a][b]);
      minuit.GetParameter(3, _Decay[a][b], _ErrDecay[a][b]);
      // Rate coefficients to shower-size coefficients.
      _AlphaP[a][b] /= conversion;
      _ErrAlphaP[a][b] /= conversion;
      _AlphaRho[a][b] /= conversion;
      _ErrAlphaRho[a][b] /= conversion;
      _BetaRho[a][b] /= conversion;
      _ErrBetaRho[a][b] /= conversion;
    }
  }

  Message(kPlain, "", "%s", "");
  for (unsigned b = 0; b < _NBins; ++b) {
    // A bin that was not fitted has no result to print.
    if (_Fit[a][b]._Status == kFitNoData) continue;
    Message(kPlain, "", "AlphaP[%u] = (%.2e +/- %.2e) hPa^{-1}", b,
            _AlphaP[a][b], _ErrAlphaP[a][b]);
    Message(kPlain, "", "AlphaRho[%u] = (%.2e +/- %.2e) m^3 kg^{-1}", b,
            _AlphaRho[a][b], _ErrAlphaRho[a][b]);
    Message(kPlain, "", "BetaRho[%u] = (%.2e +/- %.2e) m^3 kg^{-1}", b,
            _BetaRho[a][b], _ErrBetaRho[a][b]);
    Message(kPlain, "", "Decay[%u] = (%.2e +/- %.2e) yr^{-1}", b,
            _Decay[a][b] * kHoursPerDay * kDaysPerYear,
            _ErrDecay[a][b] * kHoursPerDay * kDaysPerYear);
  }
}

namespace {

constexpr const char* kFitDumpSource = "WeatherCoeffFitter::Dump";

void WriteFitInfo(const WeatherCoeffFitter& f, int runId) {
  morvex::OutputFile out = morvex::OpenOutputFile(
      morvex::OutputPath("fit_weather_coeff_run", runId, ".info"),
      kFitDumpSource, true);
  morvex::WriteInfoStart(out, runId, f._Array);
  out << " - # of sec(theta) bins: " << f._NBins << '\n';
  out << "start UTC time: " << f._UTCStart << " - end UTC time: " << f._UTCEnd
      << '\n';
}

void WriteCoefficientTable(const WeatherCoeffFitter& f, int runId) {
  morvex::OutputFile out = morvex::OpenOutputFile(
      morvex::OutputPath("weather_coeff_run", runId, ".dat"), kFitDumpSource,
      true);
  const int a = f._Array;
  for (unsigned i = 0; i < f._NBins; ++i) {
    // The two sec(theta) edges of bin i with 5 bins: the step is 0.2.
    for (const double x : {1 + 0.2 * i, 1 + 0.2 * (i + 1)})
      morvex::WriteRow(out, x, f._AlphaP[a][i], f._ErrAlphaP[a][i],
                       f._AlphaRho[a][i], f._ErrAlphaRho[a][i],
                       f._BetaRho[a][i], f._ErrBetaRho[a][i], f._Decay[a][i],
                       f._ErrDecay[a][i]);
  }
}

// Observed against expected rate of every complete day whose 24 hours are
// all used, the model normalised per bin to the count of those days.
void WriteDailyRates(const WeatherCoeffFitter& f, int runId) {
  morvex::OutputFile out = morvex::OpenOutputFile(
      morvex::OutputPath("rate_run", runId, ".dat"), kFitDumpSource, true);
  const unsigned nDays = f._NHours / kHoursPerDay;
  std::vector<bool> dayUsed(nDays, true);
  for (unsigned d = 0; d < nDays; ++d)
    for (unsigned s = 0; s < kHoursPerDay; ++s)
      if (!IsUsedHour(f, kHoursPerDay * d + s)) dayUsed[d] = false;

  for (unsigned k = 0; k < f._NBins; ++k) {
    const HourWeight weight(f, k);
    const std::vector<unsigned>& counts = f._Counts[k];
    double nk = 0, tk = 0;
    for (unsigned d = 0; d < nDays; ++d) {
      if (!dayUsed[d]) continue;
      for (unsigned h = kHoursPerDay * d; h < kHoursPerDay * (d + 1); ++h) {
        nk += counts[h];
        tk += weight(h) * f._HourArea[h];
      }
    }
    for (unsigned d = 0; d < nDays; ++d) {
      if (!dayUsed[d]) continue;
      double w = 0, n = 0, area = 0;
      for (unsigned h = kHoursPerDay * d; h < kHoursPerDay * (d + 1); ++h) {
        w += weight(h);
        n += counts[h];
        area += f._HourArea[h];
      }
      const double day = static_cast<double>(kHoursPerDay * d) / kHoursPerDay;
      morvex::WriteRow(out, k, day, nk / tk * w, kHoursPerDay * n / area,
                       kHoursPerDay * std::sqrt(n) / area);
    }
  }
}

// The same folded into the hours of the day, over every used hour.
void WriteHourOfDayRates(const WeatherCoeffFitter& f, int runId) {
  morvex::OutputFile out = morvex::OpenOutputFile(
      morvex::OutputPath("diurne_rate_run", runId, ".dat"), kFitDumpSource,
      false);
  for (unsigned k = 0; k < f._NBins; ++k) {
    const HourWeight weight(f, k);
    const std::vector<unsigned>& counts = f._Counts[k];
    double nk = 0, tk = 0;
    for (unsigned h = 0; h < f._NHours; ++h) {
      if (!IsUsedHour(f, h)) continue;
      nk += counts[h];
      tk += weight(h) * f._HourArea[h];
    }
    double hours[kHoursPerDay] = {}, area[kHoursPerDay] = {},
           n[kHoursPerDay] = {}, expected[kHoursPerDay] = {};
    for (unsigned h = 0; h < f._NHours; ++h) {
      if (!IsUsedHour(f, h)) continue;
      // Hours of the day counted from the time of day of the first second.
      const unsigned s = h - kHoursPerDay * (h / kHoursPerDay);
      hours[s] += 1;
      area[s] += f._HourArea[h];
      n[s] += counts[h];
      expected[s] += nk / tk * weight(h);
    }
    for (unsigned s = 0; s < kHoursPerDay; ++s)
      morvex::WriteRow(out, s * 23. / 23 + 0.5,
                       kHoursPerDay * expected[s] / hours[s],
                       kHoursPerDay * n[s] / area[s],
                       kHoursPerDay * std::sqrt(n[s]) / area[s]);
  }
}

}  // namespace

void WeatherCoeffFitter::Dump(int runId) {
  WriteFitInfo(*this, runId);
  WriteCoefficientTable(*this, runId);
  WriteDailyRates(*this, runId);
  WriteHourOfDayRates(*this, runId);
}

// ===========================================================================
// EventRate
// ===========================================================================

bool EventRate::CacheEfficiencies = true;
const WeatherData* WeatherCoeffFitter::SharedWeather = nullptr;
HexagonData* WeatherCoeffFitter::SharedHexagons = nullptr;

EventRate::EventRate(ENUMARRAY array, unsigned utcStart, unsigned utcEnd,
                     double eMin, const std::vector<MorvexEvent>& events,
                     double eMax, bool selectOnEnergy)
    : WeatherCoeffFitter(array, utcStart, utcEnd, eMin, events, 1, eMax,
                         selectOnEnergy),
      _NDayBins(kHoursPerDay),
      _EMin(eMin),
      _EMax(eMax),
      _Expected(_NDayBins, 0.),
      _Observed(_NDayBins, 0.),
      _AreaSum(_NDayBins, 0.),
      _ErrObserved(_NDayBins, 0.),
      _Param{0, 0, 0},
      _ErrParam{0, 0, 0},
      _Computed(false) {
  sgEventRateP = this;
}

EventRate::~EventRate() {
  if (sgEventRateP == this) sgEventRateP = nullptr;
  if (sgEffOwnerP == this) {
    sgEffP.reset();
    sgEffOwnerP = nullptr;
  }
  if (sgRateFitCacheP && sgRateFitCacheP->Owner() == this)
    sgRateFitCacheP.reset();
}

void EventRate::Compute() {
  std::fill(_Expected.begin(), _Expected.end(), 0.);
  std::fill(_Observed.begin(), _Observed.end(), 0.);
  std::fill(_AreaSum.begin(), _AreaSum.end(), 0.);
  std::fill(_ErrObserved.begin(), _ErrObserved.end(), 0.);
  for (unsigned i = 0; i < _NHours; ++i) {
    if (!IsUsedHour(*this, i)) continue;
    // Hours of the day counted from the time of day of the first second.
    const unsigned b =
        (i - kHoursPerDay * (i / kHoursPerDay)) * _NDayBins / kHoursPerDay;
    _Observed[b] += _Counts[0][i];
    _AreaSum[b] += _HourArea[i];
  }
  for (unsigned b = 0; b < _NDayBins; ++b) {
    _ErrObserved[b] = std::sqrt(_Observed[b]);
    // Events per km^2 per day.
    _Observed[b] = _Observed[b] * 24 / _AreaSum[b];
    _ErrObserved[b] = _ErrObserved[b] * 24 / _AreaSum[b];
  }
  _Computed = true;
}

double EventRate::ExpectedRate(unsigned hourBin, const double* par) {
  if (!par) par = _Param;
  Parameters rec;
  FillRateRecord(*this, par, rec);
  const unsigned nDays = StudyDays(*this);
  if (nDays == 0) return 0;
  // Only the model of this study's own Fit: the one of another study may
  // belong to the other array.
  if (sgEffOwnerP != this)
    Message(kFatal, "EventRate::ExpectedRate",
            "no efficiency model: EventRate::Fit has not run");
  RequireEfficiency("EventRate::ExpectedRate");
  double sum = 0;
  unsigned usable = 0;
  for (unsigned d = 0; d < nDays; ++d) {
    const unsigned t = _UTCStart + kHourWidth * hourBin + kSecondsPerDay * d +
                       kRateWeatherOffset;
    // Days without usable weather are left out.
    if (!DayWeather(*this, t, rec._Par[15], rec._Par[16], rec._Par[17]))
      continue;
    ++usable;
    sum += LogIntegrate(intgrd_expectedrate, _EMin, _EMax, rec, kRatePanels);
  }
  return par[0] * AllDays(sum, usable, nDays);
}

double intgrd_expectedrate(double e, Parameters& par) {
  Efficiency& eff = RequireEfficiency("intgrd_expectedrate");
  const double eps0 = eff.MeanValue(e, nullptr);
  const double eps1 = eff.MeanValue(ShiftedEnergy(e, par), nullptr);
  return std::pow(e, SpectralSlope(e)) *
         CombinedEfficiency(eps0, eps1 - eps0, par._Par[1]);
}

double EventRate::FitFCN(const double* par) {
  const RateFitCache* cache =
      sgRateFitCacheP && sgRateFitCacheP->Owner() == this
          ? sgRateFitCacheP.get()
          : nullptr;
  double chi2 = 0;
  for (unsigned b = 0; b < _NDayBins; ++b) {
    if (!(_ErrObserved[b] > 0)) continue;
    const double expected = cache ? cache->Rate(b, par) : ExpectedRate(b, par);
    const double r = (_Observed[b] - expected) / _ErrObserved[b];
    chi2 += r * r;
  }
  Message(kPlain, "", "%.3e %.3e %.3e %.3e", par[0], par[1], par[2], chi2);
  return chi2;
}

void fcnfit_eventrate(int&, double*, double& value, double* par, int) {
  value = sgEventRateP->FitFCN(par);
}

void EventRate::Fit(std::vector<MorvexEvent>& events, int) {
  static const char* const kSource = "EventRate::Fit";
  // norm and amp vary; exponent is a constant.
  const int kNRateParameters = 2;
  if (!_Computed)
    Message(kFatal, kSource,
            "no observed rates: EventRate::Compute must run before Fit");
  morvex::FitTargetGuard<EventRate> target(sgEventRateP, this);

  // Efficiency model from the events, without output files.
  sgRateFitCacheP.reset();
  sgEffP.reset();
  sgEffP = std::make_unique<Efficiency>(_Array);
  sgEffOwnerP = this;
  sgEffP->Run(events, Efficiency::kRunWithoutFiles);

  // The chi-square's points: the hour-of-day bins with an observed rate.
  int points = 0;
  for (unsigned b = 0; b < _NDayBins; ++b)
    if (_ErrObserved[b] > 0) ++points;
  if (points < kNRateParameters) {
    morvex::MarkNoData(_RateFit, points);
    Message(kWarning, kSource,
            "rate not fitted: %d hour-of-day bins with events; the "
            "parameters are not results",
            points);
    return;
  }

  _Param[0] = 0.00033;
  _Param[1] = 1.0;
  _Param[2] = 0;
  StartCompt("analysing rate vs time - expectations ");
  if (CacheEfficiencies)
    sgRateFitCacheP = std::make_unique<RateFitCache>(*this, *sgEffP);
  {
    TMinuit minuit(3);
    // A chi-square: error definition 1.
    morvex::SetUpQuietMinuit(minuit, 0.);
    int ierflg = 0;
    minuit.mnparm(0, "norm", _Param[0], 0.0001, 0, 0, ierflg);
    minuit.mnparm(1, "amp", _Param[1], 0.0001, 0, 0, ierflg);
    // Step 0: a constant of the fit.
    minuit.mnparm(2, "exponent", _Param[2], 0, 0, 0, ierflg);
    ierflg = morvex::RunFit(minuit, fcnfit_eventrate, "MIGRAD", 500, 1, points,
                            _RateFit);
    for (int k = 0; k < 3; ++k) minuit.GetParameter(k, _Param[k], _ErrParam[k]);
    PrintCompt(100, 101);  // the fit is done: 100 %
    EndCompt();
    if (ierflg != 0)
      Message(kWarning, kSource,
              "minimisation failed during Minuit, errflag=%d, EDM %.2e; the "
              "best point found is kept",
              ierflg, _RateFit._EDM);
  }
  for (int k = 0; k < 3; ++k)
    Message(kInfo, kSource, "param #%d: (%.3e +/- %.3e)", k, _Param[k],
            _ErrParam[k]);
  for (unsigned i = 0; i < _NDayBins; ++i) {
    const unsigned h = i * 24 / _NDayBins;
    _Expected[i] = sgRateFitCacheP ? sgRateFitCacheP->Rate(h, _Param)
                                   : ExpectedRate(h, _Param);
  }
  sgRateFitCacheP.reset();
}

void EventRate::Dump(int runId) {
  static const char* const kSource = "EventRate::Dump";
  if (!_Computed)
    Message(kFatal, kSource,
            "no observed rates: EventRate::Compute must run before Dump");
  {
    morvex::OutputFile out = morvex::OpenOutputFile(
        morvex::OutputPath("rate_study_run_", runId, ".info"), kSource, true);
    morvex::WriteInfoStart(out, runId, _Array);
    out << " - # of sec(theta) bins: " << _NBins << '\n';
    out << "start UTC time: " << _UTCStart << " - end UTC time: " << _UTCEnd
        << '\n';
    for (int k = 0; k < 3; ++k)
      out << "param #" << k << ": (" << _Param[k] << " +/- " << _ErrParam[k]
          << ")\n";
  }
  {
    morvex::OutputFile out = morvex::OpenOutputFile(
        morvex::OutputPath("event_rate_run_", runId, ".dat"), kSource, false);
    for (unsigned i = 0; i < _NDayBins; ++i)
      morvex::WriteRow(out, i * 23. / (_NDayBins - 1) + 0.5, _Expected[i],
                       _Observed[i], _ErrObserved[i]);
  }
}
