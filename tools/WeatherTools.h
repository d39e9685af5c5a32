// Weather tools: the weather data store, the weather correction of the
// shower size, the fit of the weather coefficients from the hourly event
// rate and the study of the daily rate modulation.
#ifndef MORVEXTOOLS_WEATHERTOOLS_H
#define MORVEXTOOLS_WEATHERTOOLS_H

#include <vector>

#include "IoMorvex.h"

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
// The coefficient tables are indexed [array][bin], where bin k covers sec(theta)
// from 1 + k/_NBins to 1 + (k+1)/_NBins (the tables reach sec(theta) = 2, that
// is 60 degrees, whatever the number of bins).
class WeatherData {
 public:
  // Reads both files; a missing file is fatal. A time series without any
  // record gives a warning, and every lookup then returns kInvalid.
  explicit WeatherData(int nBins);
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

  std::vector<unsigned> _Time;    // UTC seconds of each record, non-decreasing
  std::vector<int> _Quality;      // quality code of each record
  std::vector<double> _P;         // pressure, hPa
  std::vector<double> _Rho;       // air density, kg/m^3
  std::vector<double> _RhoDaily;  // daily air density, kg/m^3
  double _P0;                     // reference pressure, hPa
  double _Rho0;                   // reference air density, kg/m^3
  double* _AlphaP[2];             // pressure coefficient, 1/hPa
  double* _ErrAlphaP[2];
  double* _AlphaRho[2];           // coefficient of rho_daily - rho0, m^3/kg
  double* _ErrAlphaRho[2];
  double* _BetaRho[2];            // coefficient of rho - rho_daily, m^3/kg
  double* _ErrBetaRho[2];
  double* _Decay[2];              // rate decay per hour (coefficient fit only)
  double* _ErrDecay[2];
  unsigned _NRecords;             // number of weather records
  unsigned _NBins;                // number of sec(theta) bins
};

// Brings a shower size to the reference weather:
//   S_corr = (1 - alphaP (P - P0) - alphaRho (rho_d - rho0)
//               - betaRho (rho - rho_d)) * S,
// with P and rho_d at the event time, rho two hours (7200 s) earlier, and the
// coefficients of the event's array and sec(theta) bin (5 bins).
class WeatherCorrector : public WeatherData {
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
  // The energy observed under the weather of time utc for a true energy:
  // energy divided by the weather factor of the most vertical bin (pressure
  // quality up to 10), or -1 when the weather at that time is unusable.
  double ObservedEnergy(ENUMARRAY array, double energy, unsigned utc) const;
};

// ===========================================================================
// Weather-coefficient fit and event-rate study
// ===========================================================================

#endif
