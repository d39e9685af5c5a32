// Weather tools: the weather data store, the weather correction of the
// shower size, the fit of the weather coefficients from the hourly event
// rate and the study of the daily rate modulation.
#ifndef MORVEXTOOLS_WEATHERTOOLS_H
#define MORVEXTOOLS_WEATHERTOOLS_H

#include <utility>
#include <vector>

#include "EventRecord.h"
#include "MorvexExport.h"

class HexagonData;

// ===========================================================================
// Weather data store and weather correction
// ===========================================================================

// Weather records at the detector site and the weather coefficients of the
// shower-size correction, both read from gWeatherDir at construction:
//   "WeatherCoeffs.dat"  P0 and rho0, then (unless there is a single sec(theta)
//                        bin) one triple alphaP, alphaRho, betaRho per bin,
//                        infill bins first, then regular bins;
//   "utctprh.dat"        records of nine whitespace-separated fields: time,
//                        -, pressure, density, daily density, -, -, quality
//                        code, -.
// The coefficient tables are indexed [array][bin], where bin k covers
// sec(theta) from 1 + k/_NBins to 1 + (k+1)/_NBins (the tables reach sec(theta)
// = 2, that is 60 degrees, whatever the number of bins).
class MORVEX_EXPORT WeatherData {
 public:
  // Reads both files; a missing file is fatal. A time series without any
  // record gives a warning, and every lookup then returns kInvalid.
  explicit WeatherData(int nBins);
  // The same, but with the time series copied from `series` instead of read
  // from "utctprh.dat" (the coefficient file is still read); a null `series`
  // reads both files, as the first form does.
  WeatherData(int nBins, const WeatherData* series);
  ~WeatherData();
  // The coefficient tables are owned arrays: an object is not copied.
  WeatherData(const WeatherData&) = delete;
  WeatherData& operator=(const WeatherData&) = delete;

  // Marker of a value refused by the quality filter (or of no record at all).
  static constexpr double kInvalid = -99999.;

  // Replace the _NBins coefficients of one array (0 infill, 1 regular).
  void SetAlphaP(int array, const double* values);
  void SetAlphaRho(int array, const double* values);
  void SetBetaRho(int array, const double* values);

  // Position i of the record interval t[i] <= utc <= t[i+1]; 0 before the
  // first record; the last position, with a warning, after the last record;
  // -1 when no record is loaded.
  int Index(unsigned utc) const;
  // Pressure (hPa) and density (kg/m^3) at utc, interpolated in time between
  // interior records; kInvalid when the quality code of the record found
  // exceeds maxQuality.
  double Pressure(unsigned utc, int maxQuality) const;
  double Density(unsigned utc, int maxQuality) const;
  // Daily density (kg/m^3) of the record found, not interpolated, with the
  // same quality rule.
  double DailyDensity(unsigned utc, int maxQuality) const;

  // Coverage of the series: the time of the first and of the last record
  // (0 when no record is loaded), and every interval (t[i], t[i+1]) between
  // consecutive records that are more than minSeconds apart, in time order.
  unsigned FirstUTC() const;
  unsigned LastUTC() const;
  std::vector<std::pair<unsigned, unsigned>> Gaps(double minSeconds) const;

  // Lookups after the last record keep the last record's values and warn
  // "utc time %d too large!" (the message channel's repeat limit bounds how
  // many are printed); _NLateLookups counts them all, printed or not.

  std::vector<unsigned> _Time;    // UTC seconds of each record, non-decreasing
  std::vector<int> _Quality;      // quality code of each record
  std::vector<double> _P;         // pressure, hPa
  std::vector<double> _Rho;       // air density, kg/m^3
  std::vector<double> _RhoDaily;  // daily air density, kg/m^3
  double _P0;                     // reference pressure, hPa
  double _Rho0;                   // reference air density, kg/m^3
  double* _AlphaP[2];             // pressure coefficient, 1/hPa
  double* _ErrAlphaP[2];
  double* _AlphaRho[2];  // coefficient of rho_daily - rho0, m^3/kg
  double* _ErrAlphaRho[2];
  double* _BetaRho[2];  // coefficient of rho - rho_daily, m^3/kg
  double* _ErrBetaRho[2];
  double* _Decay[2];  // rate decay per hour (coefficient fit only)
  double* _ErrDecay[2];
  unsigned _NRecords;  // number of weather records
  unsigned _NBins;     // number of sec(theta) bins
  mutable unsigned long long _NLateLookups =
      0;  // lookups after the last record

  // Records of "utctprh.dat" refused when it is read, each kind counted and
  // warned about once with its count and the number of its first record:
  // a time or a quality code that is negative or beyond 32 bits (a time of
  // -1 must not pass for the year 2106); a time earlier than the record
  // before (the lookups need times in order); a time equal to the record
  // before with other values (the first one is kept; an exact repetition is
  // kept as well).
  unsigned _NOutOfRange = 0;
  unsigned _NOutOfOrder = 0;
  unsigned _NConflicting = 0;

  // Lookups at a time inside a gap of more than kLongGap seconds between
  // two records, or more than kLongGap before the first record: their
  // values come from records far from the time asked for. Each such gap
  // (and the time before the first record) is warned about once per
  // object, at its first lookup, naming it; _NGapLookups counts every such
  // lookup. (Lookups after the last record have their own warning.)
  static constexpr unsigned kLongGap = 86400;
  mutable unsigned long long _NGapLookups = 0;

 private:
  void ReadCoefficients(int nBins);
  void ReadSeries();
  // Counts a lookup of utc that falls in record interval i, and warns at
  // the first lookup inside each long gap.
  void NoteLookup(size_t i, unsigned utc) const;
  mutable std::vector<size_t> fWarnedGaps;  // intervals already warned about
};

// Brings a shower size to the reference weather:
//   S_corr = (1 - alphaP (P - P0) - alphaRho (rho_d - rho0)
//               - betaRho (rho - rho_d)) * S,
// with P and rho_d at the event time, rho two hours (7200 s) earlier, and the
// coefficients of the event's array and sec(theta) bin (5 bins).
class MORVEX_EXPORT WeatherCorrector : public WeatherData {
 public:
  WeatherCorrector();
  ~WeatherCorrector() {}

  // Corrected size, or kInvalid when the pressure, the density or the daily
  // density at that time is unusable. A zenith angle outside the table
  // (above 60 degrees) is fatal.
  double CorrectSRef(double theta, double s, unsigned utc, ENUMARRAY array,
                     int maxQuality) const;
  // Writes the corrected _S1000 (or kInvalid) into _S1000W.
  void CorrectSRef(MorvexEvent& event, int maxQuality) const;
  // Whether the sec(theta) table has a bin for this zenith angle (degrees),
  // i.e. whether CorrectSRef accepts it.
  bool CoversZenith(double theta) const;
  // The energy observed under the weather of time utc for a true energy:
  // energy divided by the weather factor of the most vertical bin (pressure
  // quality up to 10), or -1 when the weather at that time is unusable.
  double ObservedEnergy(ENUMARRAY array, double energy, unsigned utc) const;
};

// ===========================================================================
// Weather-coefficient fit and event-rate study
// ===========================================================================

#include "MathTools.h"

// Measures the weather coefficients from the modulation of the hourly event
// rate. The constructor counts the selected events per hour and per
// sec(theta) bin and averages, hour by hour, the pressure, the density two
// hours earlier, the daily density (all with quality code 0) and the active
// area of the array. Run fits, per bin, a Poisson likelihood of the hourly
// counts against
//   N/T * (1 + aP (P - P0) + aRho (rho_d - rho0) + bRho (rho - rho_d))
//       * area * decay(hour),
// converts the three rate coefficients into shower-size coefficients
// (division by (_SpectralIndex - 1) * _BExponent) and stores them in the
// coefficient tables of the base. Dump writes the results.
//
// The minimiser reaches the object through a file-level pointer, set by
// every construction and, for the duration of its fits, by Run: one fit at
// a time.
class MORVEX_EXPORT WeatherCoeffFitter : public WeatherData {
 public:
  // Selects the events with lower <= v <= upper, v = _Energy (selectOnEnergy)
  // or _Aux38, inside [utcStart, utcStart + 3600 _NHours). An event outside
  // the nBins sec(theta) bins (zenith angle of 60 degrees and more) is
  // skipped with a warning giving their number. Fatal when the window does
  // not end after it starts or starts after the beginning of the array's
  // decay period; constructs a HexagonData for the hourly areas.
  WeatherCoeffFitter(ENUMARRAY array, unsigned utcStart, unsigned utcEnd,
                     double lower, const std::vector<MorvexEvent>& events,
                     int nBins, double upper, bool selectOnEnergy);
  ~WeatherCoeffFitter();
  WeatherCoeffFitter(const WeatherCoeffFitter&) = delete;
  WeatherCoeffFitter& operator=(const WeatherCoeffFitter&) = delete;

  // Fits every sec(theta) bin (standard output silenced during the fits,
  // restored afterwards) and prints the results. The objective is -ln L:
  // the uncertainties are those of Delta(-ln L) = 0.5. A bin without data
  // (no event in the used hours, or fewer used hours than the four
  // parameters) is not fitted: _Fit says kFitNoData, a warning names the
  // bin, its coefficients keep their previous values and no result line is
  // printed for it. A minimisation that ends abnormally warns with the bin
  // and keeps the minimiser's best point (kFitFailed).
  void Run();
  // Negative log-likelihood of bin _CurrentBin for the parameters alphaP,
  // alphaRho, betaRho (rate coefficients) and the decay per hour. A point at
  // which any used hour has a model rate <= 0 lies outside the model: NaN,
  // which the minimiser ranks below every valid point.
  double FitFCN(const double* par);
  // fit_weather_coeff_run<id>.info, weather_coeff_run<id>.dat,
  // rate_run<id>.dat, diurne_rate_run<id>.dat in gOutputDir.
  void Dump(int runId);

  unsigned _UTCStart;   // first UTC second of the study
  unsigned _UTCEnd;     // end UTC second of the study
  ENUMARRAY _Array;     // array studied
  unsigned _HourCrit1;  // hour index at which the rate decay starts
  unsigned _HourCrit2;  // hour index at which the rate decay stops
  unsigned _NSelected;  // number of events counted
  // Event count per sec(theta) bin and hour: _Counts[bin][hour].
  std::vector<std::vector<unsigned>> _Counts;
  unsigned _CurrentBin;        // sec(theta) bin being fitted
  unsigned _HourWidth;         // width of a time bin, 3600 s
  unsigned _NHours;            // number of whole hours studied
  double _BExponent;           // exponent of the size-to-energy relation, 1.02
  double _SpectralIndex;       // spectral index of the conversion, 3.3
  double _MinExposure;         // an hour is fitted only above this area, km^2
  std::vector<double> _HourP;  // mean pressure, hPa, or -99999
  std::vector<double> _HourRho;       // mean density 2 h earlier, or -99999
  std::vector<double> _HourRhoDaily;  // daily density at the hour's start
  std::vector<double> _HourArea;      // mean active area, km^2
  // Outcome of the fit of each bin, [array][bin] like _AlphaP (Run fills
  // the studied array; the other one stays kFitNotRun). Points are the used
  // hours, the objective -ln L.
  std::vector<FitOutcome> _Fit[2];

  // Loaded once per run and shared: when set, the constructor takes the
  // weather time series from *SharedWeather (the coefficient file is still
  // read) and the hourly areas and bad periods from *SharedHexagons, instead
  // of loading them. Default null: load them, as without the settings. The
  // results are the same either way.
  static const WeatherData* SharedWeather;
  static HexagonData* SharedHexagons;
};

// Minuit objective of WeatherCoeffFitter: value = FitFCN(par) of the fitter
// being run, or else of the one constructed last.
MORVEX_EXPORT void fcnfit_weathercoeff(int& npar, double* grad, double& value,
                                       double* par, int flag);

// Compares the observed event rate, folded into the hours of the day, with
// the rate expected from a power-law spectrum integrated over [_EMin, _EMax]
// and weighted by the mean trigger efficiency at the energy shifted by the
// weather of each hour of each day. Fit adjusts the normalisation (norm) and
// the amplitude of the weather effect (amp); the third parameter (exponent)
// is a constant 0. Calling order: construct, Compute, Fit, Dump.
class MORVEX_EXPORT EventRate : public WeatherCoeffFitter {
 public:
  // A WeatherCoeffFitter with one sec(theta) bin over [eMin, eMax].
  EventRate(ENUMARRAY array, unsigned utcStart, unsigned utcEnd, double eMin,
            const std::vector<MorvexEvent>& events, double eMax,
            bool selectOnEnergy);
  ~EventRate();

  // Observed rate per hour-of-day bin, events per km^2 per day.
  void Compute();
  // Extracts the efficiency model from the events (no output file), fits
  // norm and amp, fills _Param, _ErrParam and _Expected. Fatal before
  // Compute. The efficiency model stays available to ExpectedRate until the
  // next Fit or the destruction of this object.
  void Fit(std::vector<MorvexEvent>& events, int unused);
  // Expected rate of an hour-of-day bin for the parameters par (null: _Param):
  // norm times the sum over the days of the study of the energy integral at
  // that hour, with the weather of the middle of the hour. Days without usable
  // weather at that hour are left out and the sum over the others is brought to
  // all the days (times days / usable days), so that a missing record does not
  // lower the rate of its hour. A study shorter than a day gives 0; otherwise
  // it needs the efficiency model of this study's own Fit (fatal without one).
  double ExpectedRate(unsigned hourBin, const double* par);
  // Chi-square of the observed against the expected rates.
  double FitFCN(const double* par);
  // rate_study_run_<id>.info and event_rate_run_<id>.dat in gOutputDir.
  // Fatal before Compute.
  void Dump(int runId);

  // Whether Fit computes the efficiency values of the energy integration
  // once instead of at every step of the minimiser. They do not depend on
  // the fit parameters: the chi-square values and the results are the same
  // bit for bit either way, only faster with it (default true).
  static bool CacheEfficiencies;

  unsigned _NDayBins;             // number of hour-of-day bins, 24
  double _EMin;                   // lower bound of selection and integral, EeV
  double _EMax;                   // upper bound of selection and integral, EeV
  std::vector<double> _Expected;  // expected rate per bin (Fit)
  std::vector<double> _Observed;  // observed rate per bin (Compute)
  std::vector<double> _AreaSum;   // sum of hourly areas per bin, km^2 h
  std::vector<double> _ErrObserved;  // uncertainty of _Observed
  double _Param[3];                  // norm, amp, exponent
  double _ErrParam[3];               // their uncertainties
  // Outcome of the rate fit: points are the hour-of-day bins with an
  // observed rate, the objective a chi-square (error definition 1). With
  // fewer such bins than the two fitted parameters the fit is not run
  // (kFitNoData) and _Param, _ErrParam, _Expected keep their values.
  FitOutcome _RateFit;

 private:
  bool _Computed;  // Compute has filled the observed rates
};

// Minuit objective of EventRate: value = FitFCN(par) of the study being
// fitted, or else of the one constructed last.
MORVEX_EXPORT void fcnfit_eventrate(int& npar, double* grad, double& value,
                                    double* par, int flag);

// Integrand of the expected rate at energy e (EeV): e^g times the mean
// efficiency combined between e and the weather-shifted energy, with
// slots 1 (amp), 10-12 (alphaP, alphaRho, betaRho), 13-14 (P0, rho0) and
// 15-17 (P, rho, rho_daily) of par. Uses the efficiency model of the last
// EventRate::Fit (fatal without one).
MORVEX_EXPORT double intgrd_expectedrate(double e, Parameters& par);

#endif
