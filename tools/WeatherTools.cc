// Weather data store and weather correction of the shower size.
#include "WeatherTools.h"

#include <cmath>
#include <fstream>
#include <string>

#include "Directories.h"
#include "EventRecord.h"
#include "Messages.h"
#include "Progress.h"
#include "TimeSearch.h"

namespace {

constexpr const char* kCoeffFileName = "WeatherCoeffs.dat";
constexpr const char* kSeriesFileName = "utctprh.dat";
// The density enters the correction two hours before the event.
constexpr unsigned kDensityDelay = 7200;
// Maximum quality codes of the densities in the correction and of the
// pressure in ObservedEnergy.
constexpr int kDensityQuality = 100;
constexpr int kObservedEnergyPressureQuality = 10;

// Built-in coefficients of the single-bin tables: [array].
constexpr double kSingleBinAlphaP[2] = {-0.002, -0.000971};
constexpr double kSingleBinAlphaRho[2] = {-0.277, -0.824};
constexpr double kSingleBinBetaRho[2] = {-0.194, -0.328};
constexpr double kSingleBinDecay[2] = {7.75e-6, 0.0382};
// Decay start value when the coefficients come from the file.
constexpr double kFileDecay = 1e-6;

// Value of `values` at utc: linear interpolation in time between an interior
// record and the next one, else the record's own value; kInvalid when the
// record's quality code exceeds maxQuality or when there is no record.
double InterpolatedValue(const WeatherData& w,
                         const std::vector<double>& values, int i, unsigned utc,
                         int maxQuality) {
  if (i < 0) return WeatherData::kInvalid;
  const size_t k = static_cast<size_t>(i);
  const std::vector<unsigned>& t = w._Time;
  double value = values[k];
  if (k > 0 && k + 1 < t.size() && t[k + 1] != t[k]) {
    const double fraction = (static_cast<double>(utc) - t[k]) /
                            (static_cast<double>(t[k + 1]) - t[k]);
    value = values[k + 1] * fraction + (1. - fraction) * values[k];
  }
  // Only the quality of the record found is tested.
  if (w._Quality[k] > maxQuality) return WeatherData::kInvalid;
  return value;
}

// Largest time and quality code that a record may hold.
constexpr long long kMaxTime = 4294967295LL;
constexpr long long kMaxQuality = 2147483647LL;

// Records refused for one reason: how many, and the first one's number.
struct Rejections {
  unsigned count = 0;
  unsigned long first = 0;
  void Add(unsigned long record) {
    if (count++ == 0) first = record;
  }
  void Warn(const std::string& path, const char* why) const {
    if (count == 0) return;
    Message(kWarning, "WeatherData::WeatherData",
            "%u records of %s %s refused (the first is record %lu)", count,
            path.c_str(), why, first);
  }
};

struct SeriesRejections {
  Rejections outOfRange, outOfOrder, conflicting;
};

void CopyBins(double* table, const double* values, unsigned n) {
  for (unsigned k = 0; k < n; ++k) table[k] = values[k];
}

void FatalIfUnknownArray(int array, const char* source) {
  if (array != kInfill && array != kRegular)
    Message(kFatal, source, "unknown array %d", array);
}

}  // namespace

// ---------------------------------------------------------------------------
// WeatherData
// ---------------------------------------------------------------------------

WeatherData::WeatherData(int nBins) : WeatherData(nBins, nullptr) {}

WeatherData::WeatherData(int nBins, const WeatherData* series)
    : _P0(0), _Rho0(0), _NRecords(0), _NBins(0) {
  if (nBins < 0)
    Message(kFatal, "WeatherData::WeatherData",
            "number of sec(theta) bins %d not valid", nBins);
  _NBins = static_cast<unsigned>(nBins);
  double** tables[] = {_AlphaP,  _ErrAlphaP,  _AlphaRho, _ErrAlphaRho,
                       _BetaRho, _ErrBetaRho, _Decay,    _ErrDecay};
  for (double** table : tables)
    for (int a = 0; a < 2; ++a) table[a] = new double[_NBins]();

  ReadCoefficients(nBins);
  if (series) {
    _Time = series->_Time;
    _Quality = series->_Quality;
    _P = series->_P;
    _Rho = series->_Rho;
    _RhoDaily = series->_RhoDaily;
    _NRecords = static_cast<unsigned>(_Time.size());
    _NOutOfRange = series->_NOutOfRange;
    _NOutOfOrder = series->_NOutOfOrder;
    _NConflicting = series->_NConflicting;
  } else {
    ReadSeries();
  }
}

void WeatherData::ReadCoefficients(int nBins) {
  const std::string coeffPath = gWeatherDir + kCoeffFileName;
  std::ifstream coeffs(coeffPath);
  if (!coeffs)
    Message(kFatal, "WeatherData::WeatherData", "%s file not found",
            coeffPath.c_str());
  coeffs >> _P0 >> _Rho0;
  if (nBins != 1) {
    for (int a = 0; a < 2; ++a) {
      for (unsigned k = 0; k < _NBins; ++k) {
        coeffs >> _AlphaP[a][k] >> _AlphaRho[a][k] >> _BetaRho[a][k];
        _Decay[a][k] = kFileDecay;
      }
    }
  } else {
    for (int a = 0; a < 2; ++a) {
      _AlphaP[a][0] = kSingleBinAlphaP[a];
      _AlphaRho[a][0] = kSingleBinAlphaRho[a];
      _BetaRho[a][0] = kSingleBinBetaRho[a];
      _Decay[a][0] = kSingleBinDecay[a];
    }
  }
}

void WeatherData::ReadSeries() {
  const std::string seriesPath = gWeatherDir + kSeriesFileName;
  std::ifstream series(seriesPath);
  if (!series)
    Message(kFatal, "WeatherData::WeatherData", "%s file not found",
            seriesPath.c_str());
  StartCompt("reading file %s ", seriesPath.c_str());
  // The display follows the bytes read, so that it reaches 100 % at the end
  // of the series.
  series.seekg(0, std::ios::end);
  const double bytes = static_cast<double>(series.tellg());
  series.seekg(0, std::ios::beg);
  int shown = -1;
  auto show = [&shown](int percent) {
    if (percent == shown) return;
    PrintCompt(percent, 101);
    shown = percent;
  };
  SeriesRejections rejected;
  for (unsigned long record = 1;; ++record) {
    // The time and the quality code are read wide, so that a negative value
    // or one beyond 32 bits is seen (an unsigned extraction would wrap "-1"
    // into 4294967295) and refused instead of stored.
    long long time = 0, quality = 0;
    unsigned unused9 = 0;
    double unused2 = 0, p = 0, rho = 0, rhoDaily = 0, unused6 = 0, unused7 = 0;
    series >> time >> unused2 >> p >> rho >> rhoDaily >> unused6 >> unused7 >>
        quality >> unused9;
    // A record whose nine fields were all read is kept, also when the file
    // ends right after its last digit.
    if (series.fail()) break;
    const bool more = series.good();
    if (time < 0 || time > kMaxTime || quality < 0 || quality > kMaxQuality) {
      rejected.outOfRange.Add(record);
    } else if (!_Time.empty() && static_cast<unsigned>(time) < _Time.back()) {
      rejected.outOfOrder.Add(record);
    } else if (!_Time.empty() && static_cast<unsigned>(time) == _Time.back() &&
               (p != _P.back() || rho != _Rho.back() ||
                rhoDaily != _RhoDaily.back() || quality != _Quality.back())) {
      rejected.conflicting.Add(record);
    } else {
      _Time.push_back(static_cast<unsigned>(time));
      _P.push_back(p);
      _Rho.push_back(rho);
      _RhoDaily.push_back(rhoDaily);
      _Quality.push_back(static_cast<int>(quality));
    }
    if (!more) break;
    if (record % 4096 == 0 && bytes > 0)
      show(
          static_cast<int>(100. * static_cast<double>(series.tellg()) / bytes));
  }
  show(100);
  EndCompt();
  _NRecords = static_cast<unsigned>(_Time.size());
  _NOutOfRange = rejected.outOfRange.count;
  _NOutOfOrder = rejected.outOfOrder.count;
  _NConflicting = rejected.conflicting.count;
  Message(kInfo, "WeatherData::WeatherData", "%d weather data loaded",
          static_cast<int>(_NRecords));
  rejected.outOfRange.Warn(
      seriesPath, "with a negative or out-of-range time or quality code");
  rejected.outOfOrder.Warn(seriesPath,
                           "with a time earlier than the record before");
  rejected.conflicting.Warn(
      seriesPath, "at the time of the record before but with other values");
  if (_NRecords == 0)
    Message(kWarning, "WeatherData::WeatherData",
            "no weather record was loaded from %s", seriesPath.c_str());
}

WeatherData::~WeatherData() {
  double** tables[] = {_AlphaP,  _ErrAlphaP,  _AlphaRho, _ErrAlphaRho,
                       _BetaRho, _ErrBetaRho, _Decay,    _ErrDecay};
  for (double** table : tables)
    for (int a = 0; a < 2; ++a) delete[] table[a];
}

void WeatherData::SetAlphaP(int array, const double* values) {
  FatalIfUnknownArray(array, "WeatherData::SetAlphaP");
  CopyBins(_AlphaP[array], values, _NBins);
}

void WeatherData::SetAlphaRho(int array, const double* values) {
  FatalIfUnknownArray(array, "WeatherData::SetAlphaRho");
  CopyBins(_AlphaRho[array], values, _NBins);
}

void WeatherData::SetBetaRho(int array, const double* values) {
  FatalIfUnknownArray(array, "WeatherData::SetBetaRho");
  CopyBins(_BetaRho[array], values, _NBins);
}

int WeatherData::Index(unsigned utc) const {
  const size_t n = _Time.size();
  if (n == 0) return -1;
  const unsigned* t = _Time.data();
  if (utc < t[0]) return 0;
  if (utc > t[n - 1]) {
    ++_NLateLookups;
    Message(kWarning, "WeatherData::Index", "utc time %d too large!",
            static_cast<int>(utc));
    return static_cast<int>(n - 1);
  }
  // Decimal coarse-to-fine search from a first stride of 10^6 records.
  return static_cast<int>(morvex::CoarseToFineIndex(t, n, utc, 1000000));
}

void WeatherData::NoteLookup(size_t i, unsigned utc) const {
  if (_Time.empty()) return;
  // More than kLongGap before the first record: the first record's values.
  const bool early = i == 0 && utc < _Time[0] && _Time[0] - utc > kLongGap;
  if (!early) {
    if (i + 1 >= _Time.size()) return;
    const unsigned from = _Time[i], to = _Time[i + 1];
    if (to - from <= kLongGap || utc <= from || utc >= to) return;
  }
  ++_NGapLookups;
  const size_t gap = early ? static_cast<size_t>(-1) : i;
  for (const size_t warned : fWarnedGaps)
    if (warned == gap) return;
  fWarnedGaps.push_back(gap);
  if (early) {
    Message(kWarning, "WeatherData::Index",
            "no weather record before UTC %u: values at UTC %u (%.1f days "
            "earlier) are those of the first record",
            _Time[0], utc, (_Time[0] - utc) / 86400.);
    return;
  }
  const unsigned from = _Time[i], to = _Time[i + 1];
  Message(kWarning, "WeatherData::Index",
          "no weather record from UTC %u to UTC %u (%.1f days): values at "
          "UTC %u are taken across the gap",
          from, to, (to - from) / 86400., utc);
}

double WeatherData::Pressure(unsigned utc, int maxQuality) const {
  const int i = Index(utc);
  if (i >= 0) NoteLookup(static_cast<size_t>(i), utc);
  return InterpolatedValue(*this, _P, i, utc, maxQuality);
}

double WeatherData::Density(unsigned utc, int maxQuality) const {
  const int i = Index(utc);
  if (i >= 0) NoteLookup(static_cast<size_t>(i), utc);
  return InterpolatedValue(*this, _Rho, i, utc, maxQuality);
}

double WeatherData::DailyDensity(unsigned utc, int maxQuality) const {
  const int i = Index(utc);
  if (i < 0) return kInvalid;
  NoteLookup(static_cast<size_t>(i), utc);
  if (_Quality[i] > maxQuality) return kInvalid;
  return _RhoDaily[i];
}

unsigned WeatherData::FirstUTC() const {
  return _Time.empty() ? 0 : _Time.front();
}

unsigned WeatherData::LastUTC() const {
  return _Time.empty() ? 0 : _Time.back();
}

std::vector<std::pair<unsigned, unsigned>> WeatherData::Gaps(
    double minSeconds) const {
  std::vector<std::pair<unsigned, unsigned>> gaps;
  for (size_t i = 0; i + 1 < _Time.size(); ++i) {
    const double spacing = static_cast<double>(_Time[i + 1]) - _Time[i];
    if (spacing > minSeconds) gaps.emplace_back(_Time[i], _Time[i + 1]);
  }
  return gaps;
}

// ---------------------------------------------------------------------------
// WeatherCorrector
// ---------------------------------------------------------------------------

namespace {

// Weather factor 1 - alphaP (P - P0) - alphaRho (rho_d - rho0)
// - betaRho (rho - rho_d) of array a and bin k at time utc. False when the
// pressure, the density or the daily density is unusable (negative).
bool WeatherFactor(const WeatherData& w, int a, unsigned k, unsigned utc,
                   int pressureQuality, double& factor) {
  const double p = w.Pressure(utc, pressureQuality);
  if (p < 0) return false;
  const double rho = w.Density(utc - kDensityDelay, kDensityQuality);
  const double rhoDaily = w.DailyDensity(utc, kDensityQuality);
  // An unusable density is refused like an unusable pressure, instead of
  // entering the factor as a value of -99999 kg/m^3.
  if (rho < 0 || rhoDaily < 0) return false;
  factor = 1. - w._AlphaP[a][k] * (p - w._P0) -
           w._AlphaRho[a][k] * (rhoDaily - w._Rho0) -
           w._BetaRho[a][k] * (rho - rhoDaily);
  return true;
}

}  // namespace

WeatherCorrector::WeatherCorrector() : WeatherData(5) {}

namespace {
// The sec(theta) bin of a zenith angle before truncation. Tested before the
// truncation, so that NaN and infinities are refused too; a value in (-1, 0)
// truncates to bin 0.
double SecThetaBin(double theta, unsigned nBins, double& secTheta) {
  secTheta = 1. / cos(theta * morvex::kDegToRad);
  return (secTheta - 1.) * nBins;
}
bool InTable(double bin, unsigned nBins) {
  return bin > -1. && bin < static_cast<double>(nBins);
}
}  // namespace

bool WeatherCorrector::CoversZenith(double theta) const {
  double secTheta = 0;
  return InTable(SecThetaBin(theta, _NBins, secTheta), _NBins);
}

double WeatherCorrector::CorrectSRef(double theta, double s, unsigned utc,
                                     ENUMARRAY array, int maxQuality) const {
  double secTheta = 0;
  const double bin = SecThetaBin(theta, _NBins, secTheta);
  if (!InTable(bin, _NBins))
    Message(kFatal, " WeatherCorrector::CorrectSRef",
            "error with sec(theta): %lf", secTheta);
  FatalIfUnknownArray(array, " WeatherCorrector::CorrectSRef");
  const unsigned k = static_cast<unsigned>(static_cast<int>(bin));
  double factor = 0;
  if (!WeatherFactor(*this, array, k, utc, maxQuality, factor)) return kInvalid;
  return factor * s;
}

void WeatherCorrector::CorrectSRef(MorvexEvent& event, int maxQuality) const {
  event._S1000W = CorrectSRef(event._Theta, event._S1000, event._UTC,
                              event._Array, maxQuality);
}

double WeatherCorrector::ObservedEnergy(ENUMARRAY array, double energy,
                                        unsigned utc) const {
  FatalIfUnknownArray(array, "WeatherCorrector::ObservedEnergy");
  double factor = 0;
  if (!WeatherFactor(*this, array, 0, utc, kObservedEnergyPressureQuality,
                     factor))
    return -1;
  return energy / factor;
}
