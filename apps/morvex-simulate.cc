// morvex-simulate: writes a complete, self-consistent data tree for both
// arrays in the formats the library reads, from a seeded model with known
// truth, so that the analysis chain can be checked against what was put in.
//
//   <out>/eventlists/events_regular.bz2, events_infill.bz2   event lists
//   <out>/weather/utctprh.dat, WeatherCoeffs.dat              weather
//   <out>/badperiods/BadPeriods_010104_300915.dat, InfillBadPeriods_...
//   <out>/hexagons/HexagonsMn_YYYY_MM.out.bz2 (+ the excluded nocor archive)
//   <out>/hexagons_infill/Infill_HexagonsHr_YYYY.out.bz2
//   <out>/truth.txt                                           injected values
//
// The model: a broken power law with a suppression for the flux; isotropic
// arrival directions; a trigger efficiency that falls at low energy and
// large zenith angle; energies turned into S38 by the inverse calibration,
// S38 into S1000 by the attenuation curve, modulated by the weather and the
// geomagnetic factor, then smeared by the resolution. Event times follow the
// active area. All random numbers come from the C library's rand, seeded
// with --seed.
#include <bzlib.h>
#include <dirent.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "GMFTools.h"
#include "HexagonTools.h"
#include "IoMorvex.h"
#include "MathTools.h"
#include "MorvexBuildInfo.h"
#include "TMinuit.h"
#include "TuvoUtil.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.;
constexpr uint32_t kGPSEpoch = 315964800u;
constexpr double kYear = 31557600.;
constexpr double kESimMax = 400.;  // highest simulated energy, EeV

// ---------------------------------------------------------------------------
// Small output helpers
// ---------------------------------------------------------------------------

// Creates a folder and its missing parents.
bool MakeDir(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  fprintf(stderr, "morvex-simulate: cannot create %s\n", path.c_str());
  return false;
}

// Text written through libbz2 into a .bz2 file.
class Bz2Writer {
 public:
  explicit Bz2Writer(const std::string& path) : fPath(path) {
    fFile = fopen(path.c_str(), "wb");
    int err = BZ_OK;
    if (fFile) fBz = BZ2_bzWriteOpen(&err, fFile, 9, 0, 0);
    if (!fFile || err != BZ_OK) {
      fprintf(stderr, "morvex-simulate: cannot write %s\n", path.c_str());
      exit(2);
    }
    fBuf.reserve(1 << 16);
  }
  ~Bz2Writer() {
    Flush();
    int err = BZ_OK;
    BZ2_bzWriteClose(&err, fBz, 0, nullptr, nullptr);
    fclose(fFile);
  }
  Bz2Writer(const Bz2Writer&) = delete;
  Bz2Writer& operator=(const Bz2Writer&) = delete;

  void Line(const char* text) {
    fBuf += text;
    fBuf += '\n';
    if (fBuf.size() > (1 << 16) - 512) Flush();
  }

 private:
  void Flush() {
    if (fBuf.empty()) return;
    int err = BZ_OK;
    BZ2_bzWrite(&err, fBz, fBuf.data(), static_cast<int>(fBuf.size()));
    if (err != BZ_OK) {
      fprintf(stderr, "morvex-simulate: write error on %s\n", fPath.c_str());
      exit(2);
    }
    fBuf.clear();
  }
  std::string fPath;
  FILE* fFile = nullptr;
  BZFILE* fBz = nullptr;
  std::string fBuf;
};

double Gauss() {
  // Box-Muller from two uniforms of the C library generator.
  const double u1 = 1. - Random(0., 1.);  // (0, 1]
  const double u2 = Random(0., 1.);
  return std::sqrt(-2. * std::log(u1)) * std::cos(2. * kPi * u2);
}

// ---------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------

struct WeatherTruth {
  double p0 = 862., rho0 = 1.06;
  // Scale of the injected weather modulation: every coefficient below is the
  // built-in value times this factor (1 = the built-in effect, 0 = none).
  double strength = 1.;
  // Shower-size coefficients per sec(theta) bin (5 bins), per array.
  double alphaP[2][5], alphaRho[2][5], betaRho[2][5];
};

struct ArrayTruth {
  ENUMARRAY array;
  const char* name;
  double spectrum[6];       // FcnSpectrum parameters of the array
  double cic[3];            // a, b, c of the attenuation curve
  double eff[3];            // mean-efficiency parameters (sin^2 average)
  double effZenith;         // relative energy-scale loss at sin^2 = smax
  double eSimMin;           // lowest simulated energy, EeV
  double thetaSimMax;       // largest simulated zenith angle, degrees
  double cellArea;          // km^2 per hexagon
  double hexStart, hexEnd;  // number of active cells at start and end
  int nEvents;              // lines to write
  double nGenerated = 0;    // events drawn before the trigger, theta <= max
  double exposure = 0;      // km^2 sr yr over the period
};

// Weather at a time: smooth seasonal and daily cycles plus slow weather
// systems (sums of incommensurate sines, so any time can be evaluated).
struct WeatherModel {
  double P(double t) const {
    const double day = t / 86400.;
    return 862. + 3. * std::sin(2 * kPi * day / 365.25) +
           0.8 * std::sin(2 * kPi * day + 1.) +
           4. * std::sin(2 * kPi * day / 6.3 + 0.4) +
           2. * std::sin(2 * kPi * day / 2.7 + 2.1);
  }
  double Rho(double t) const {
    const double day = t / 86400.;
    return 1.06 + 0.04 * std::sin(2 * kPi * day / 365.25 + 0.3) +
           0.025 * std::sin(2 * kPi * (day - 0.6)) +
           0.008 * std::sin(2 * kPi * day / 4.1 + 1.3);
  }
  double RhoDaily(double t) const {
    // Mean of Rho over the 24 hours ending at t (the daily term averages out).
    const double day = t / 86400.;
    return 1.06 + 0.04 * std::sin(2 * kPi * (day - 0.5) / 365.25 + 0.3) +
           0.008 * std::sin(2 * kPi * (day - 0.5) / 4.1 + 1.3) *
               std::sin(kPi / 4.1) / (kPi / 4.1);
  }
};

// Active cells of an array at a time: linear growth with a few dips.
double ActiveCells(const ArrayTruth& a, double t, double t0, double t1) {
  const double f = (t - t0) / (t1 - t0);
  double n = a.hexStart + (a.hexEnd - a.hexStart) * f;
  // Periodic dips: maintenance days and communication outages.
  const double day = (t - t0) / 86400.;
  if (std::fmod(day, 97.) < 1.5) n *= 0.85;
  if (std::fmod(day, 31.) < 0.2) n *= 0.6;
  return std::floor(n);
}

struct BadPeriod {
  uint32_t start, end;
};

bool InBad(const std::vector<BadPeriod>& bad, double t) {
  for (const auto& b : bad)
    if (t >= b.start && t <= b.end) return true;
  return false;
}

// Inverse cumulative distribution of J(E) on [e0, e1], tabulated in ln E.
class EnergySampler {
 public:
  EnergySampler(EnergySpectrum& model, double* par, double e0, double e1)
      : fLnE0(std::log(e0)), fStep((std::log(e1) - std::log(e0)) / kN) {
    fCdf.resize(kN + 1, 0.);
    for (int i = 1; i <= kN; ++i) {
      const double ea = std::exp(fLnE0 + (i - 1) * fStep);
      const double eb = std::exp(fLnE0 + i * fStep);
      const double em = std::sqrt(ea * eb);
      fCdf[i] = fCdf[i - 1] + model.FcnSpectrum(em, par) * (eb - ea);
    }
    fIntegral = fCdf[kN];
    for (double& c : fCdf) c /= fIntegral;
  }
  double Draw() const {
    const double u = Random(0., 1.);
    const auto it = std::upper_bound(fCdf.begin(), fCdf.end(), u);
    const int i =
        std::max(1, std::min(kN, static_cast<int>(it - fCdf.begin())));
    const double f = (u - fCdf[i - 1]) / (fCdf[i] - fCdf[i - 1]);
    return std::exp(fLnE0 + (i - 1 + f) * fStep);
  }
  // Integral of the shape with J0 = the first parameter.
  double Integral() const { return fIntegral; }

 private:
  static constexpr int kN = 4000;
  double fLnE0, fStep;
  std::vector<double> fCdf;
  double fIntegral = 0;
};

int SecThetaBin(double theta) {
  const int k = static_cast<int>((1. / std::cos(theta * kDeg) - 1.) * 5.);
  return std::max(0, std::min(4, k));
}

// ---------------------------------------------------------------------------
// Folded truth of the raw spectrum
// ---------------------------------------------------------------------------

// The raw spectrum the analysis should see: the expected raw flux per energy
// bin and the raw-fit parameters that describe it.
struct FoldedTruth {
  std::vector<double> flux;  // entries 1 .. bins, EeV^-1 km^-2 sr^-1 yr^-1
  double spectrum[6] = {0, 0, 0, 0, 0, 0};
  double selected = 1.;  // fraction of written events the default reader keeps
};

// Expected raw flux of the array in the analysis's energy bins, for the
// reader's default selection and energies from the raw shower size with the
// injected attenuation curve: the injected flux times the zenith-averaged
// trigger efficiency at the true energy, carried into bins of reconstructed
// energy by the size resolution (Gaussian in S1000, E ~ S^B) and by the
// injected weather modulation (which the analysis does not correct by
// default), times the fraction of events that pass the T5 condition and the
// quality flag. The geomagnetic modulation (a few per mille) is left out.
// Computed by quadrature on fixed grids: no random numbers are drawn, so the
// data files do not depend on it.
void FoldTruth(const ArrayTruth& a, FoldedTruth& out, const WeatherTruth& wt,
               const WeatherModel& wm, uint32_t t0, uint32_t t1,
               bool modulatedTrigger) {
  EnergySpectrum model(a.array);
  Efficiency eff(a.array);
  const int nBins = model._NBins;
  const double smax = std::pow(std::sin(kThetaMax[a.array] * kDeg), 2);
  const double bExp = kBFD[a.array];
  // Zenith samples uniform in sin^2 (an isotropic flux on a flat array) and
  // time samples spread over the period by the golden-ratio sequence.
  constexpr int kNZenith = 8, kNTime = 160, kNEnergy = 1200;
  struct Sample {
    double trigScale;  // true energy -> energy seen by the trigger
    double sizeScale;  // true energy -> energy of the modulated size
  };
  std::vector<Sample> samples;
  for (int z = 0; z < kNZenith; ++z) {
    const double s2 = smax * (z + 0.5) / kNZenith;
    const double theta = std::asin(std::sqrt(s2)) / kDeg;
    const int k = SecThetaBin(theta);
    for (int m = 0; m < kNTime; ++m) {
      const double f = std::fmod((m + 0.5) * 0.6180339887498949, 1.);
      const double t = t0 + f * (t1 - t0);
      const double factor =
          1. - wt.alphaP[a.array][k] * (wm.P(t) - wt.p0) -
          wt.alphaRho[a.array][k] * (wm.RhoDaily(t) - wt.rho0) -
          wt.betaRho[a.array][k] * (wm.Rho(t - 7200) - wm.RhoDaily(t));
      const double sizeScale = std::pow(1. / factor, bExp);
      const double trigScale = 1. - a.effZenith * (s2 / smax - 0.5);
      samples.push_back(
          {modulatedTrigger ? trigScale * sizeScale : trigScale, sizeScale});
    }
  }
  const double w = 1. / static_cast<double>(samples.size());
  // Probability that a size smeared by the relative resolution r gives a
  // reconstructed energy below x, for a median energy e.
  auto below = [bExp](double x, double e, double r) {
    const double z = (std::pow(x / e, 1. / bExp) - 1.) / r;
    return 0.5 * std::erfc(-z / std::sqrt(2.));
  };
  out.flux.assign(static_cast<size_t>(nBins) + 1, 0.);
  const double lnE0 = std::log(a.eSimMin), lnE1 = std::log(kESimMax);
  const double dLnE = (lnE1 - lnE0) / kNEnergy;
  std::vector<double> cdf(static_cast<size_t>(nBins) + 1);
  double injected[6];
  std::copy(a.spectrum, a.spectrum + 6, injected);
  for (int j = 0; j < kNEnergy; ++j) {
    const double e = std::exp(lnE0 + (j + 0.5) * dLnE);
    const double weight = model.FcnSpectrum(e, injected) * e * dLnE * w;
    const double r = model.SDResolution(e);
    for (const Sample& sm : samples) {
      const double pTrig = eff.MeanValue(e * sm.trigScale, a.eff);
      if (pTrig <= 0.) continue;
      const double med = e * sm.sizeScale;
      for (int i = 0; i <= nBins; ++i)
        cdf[static_cast<size_t>(i)] = below(model._BinEdges[i], med, r);
      for (int i = 1; i <= nBins; ++i)
        out.flux[static_cast<size_t>(i)] +=
            weight * pTrig *
            (cdf[static_cast<size_t>(i)] - cdf[static_cast<size_t>(i) - 1]);
    }
  }
  // Events that fail the default T5 condition (6: column 42 above 5) or the
  // quality flag are dropped by the reader: 3 % and 0.5 % of those written.
  out.selected = 1. - 0.03 - 0.005;
  for (int i = 1; i <= nBins; ++i)
    out.flux[static_cast<size_t>(i)] *=
        out.selected / (model._BinEdges[i] - model._BinEdges[i - 1]);
}

// Parameters of the raw-fit model (the spectrum model times the mean
// efficiency at the bin centre) that describe the folded flux, fitted with
// the raw fit's chi-square for a data set of this tree's size.
struct FoldedFit {
  EnergySpectrum* model;
  Efficiency* eff;
  const ArrayTruth* truth;
  const FoldedTruth* folded;
};
FoldedFit* gFoldedFit = nullptr;

void FcnFolded(int& npar, double* /*grad*/, double& result, double* p,
               int /*flag*/) {
  const FoldedFit& f = *gFoldedFit;
  const ArrayTruth& a = *f.truth;
  result = 0.;
  for (int i = 1; i <= f.model->_NBins; ++i) {
    const double obs = f.folded->flux[static_cast<size_t>(i)];
    const double de = f.model->_BinEdges[i] - f.model->_BinEdges[i - 1];
    const double count = obs * de * a.exposure;
    if (!(count > 0.)) continue;
    const double ec = f.model->_BinCenters[i];
    const double m = f.eff->MeanValue(ec, a.eff) * f.model->FcnSpectrum(ec, p);
    const double sigma = std::sqrt(count) / (de * a.exposure);
    result += (obs - m) * (obs - m) / (sigma * sigma);
  }
  (void)npar;
}

bool FitFoldedTruth(const ArrayTruth& a, FoldedTruth& out) {
  EnergySpectrum model(a.array);
  Efficiency eff(a.array);
  FoldedFit f{&model, &eff, &a, &out};
  gFoldedFit = &f;
  const int npar = a.array == kRegular ? 6 : 2;
  TMinuit minuit(npar);
  int ierr = 0;
  double arg[2] = {-1., 0.};
  minuit.mnexcm("SET PRI", arg, 1, ierr);
  minuit.mnexcm("SET NOW", arg, 1, ierr);
  arg[0] = 1.;
  minuit.mnexcm("SET ERR", arg, 1, ierr);
  static const char* kNames[6] = {"c0", "c1", "c2", "c3", "c4", "c5"};
  for (int k = 0; k < npar; ++k)
    minuit.mnparm(k, kNames[k], a.spectrum[k],
                  0.01 * std::max(std::fabs(a.spectrum[k]), 1e-3), 0., 0.,
                  ierr);
  minuit.SetFCN(FcnFolded);
  arg[0] = 10000.;
  arg[1] = 1.;
  minuit.mnexcm("MINIMIZE", arg, 2, ierr);
  gFoldedFit = nullptr;
  double err = 0.;
  for (int k = 0; k < npar; ++k) minuit.GetParameter(k, out.spectrum[k], err);
  if (a.array == kRegular && out.spectrum[2] < 0.) {
    // The model is symmetric under (gamma2, dgamma) -> (gamma2 + dgamma,
    // -dgamma): report the canonical form.
    out.spectrum[1] += out.spectrum[2];
    out.spectrum[2] = -out.spectrum[2];
  }
  if (ierr != 0)
    Message(kWarning, "morvex-simulate",
            "fit of the folded %s-array spectrum failed, errflag=%d", a.name,
            ierr);
  return ierr == 0;
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

void WriteWeather(const std::string& dir, const WeatherTruth& wt,
                  const WeatherModel& wm, uint32_t t0, uint32_t t1) {
  FILE* c = fopen((dir + "WeatherCoeffs.dat").c_str(), "w");
  fprintf(c, "%g %g\n", wt.p0, wt.rho0);
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 5; ++k)
      fprintf(c, "%g %g %g\n", wt.alphaP[a][k], wt.alphaRho[a][k],
              wt.betaRho[a][k]);
  fclose(c);

  // Records every 30 minutes from a day before the period; a few gaps
  // (missing records) and stretches of bad quality.
  FILE* f = fopen((dir + "utctprh.dat").c_str(), "w");
  const uint32_t step = 1800;
  for (uint32_t t = t0 - 86400; t < t1 + 86400; t += step) {
    const double day = (t - t0) / 86400.;
    if (std::fmod(day, 53.) > 52.8) continue;  // station down: no record
    int quality = 0;
    if (std::fmod(day, 41.) < 0.5)
      quality = 20;  // unusable everywhere
    else if (std::fmod(day, 17.) < 0.3)
      quality = 5;  // not good enough for fits
    const double p = wm.P(t), rho = wm.Rho(t), rhod = wm.RhoDaily(t);
    fprintf(f, "%u %.2f %.3f %.5f %.5f %.2f %.2f %d %d\n", t, 15.0, p, rho,
            rhod, 0.5, 0.0, quality, 1);
  }
  fclose(f);
}

void WriteBadPeriods(const std::string& path,
                     const std::vector<BadPeriod>& bad) {
  FILE* f = fopen(path.c_str(), "w");
  for (const auto& b : bad)
    fprintf(f, "%u 0 0 0 0 0 0 0 %u 0 0 0 0 0 0 0\n", b.start, b.end);
  fclose(f);
}

// Civil date of a UTC second (proleptic Gregorian).
void YearMonth(uint32_t t, int& year, int& month) {
  long days = t / 86400;
  // Inverse of the day count from 1970-01-01 in 400-year eras.
  days += 719468;
  const long era = days / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

uint32_t UTCToGPS(uint32_t utc) {
  // GPS = UTC - epoch + leap; the leap count is looked up at the GPS second,
  // which differs from UTC - epoch by at most a few tens of seconds.
  const int approx = static_cast<int>(utc - kGPSEpoch);
  int gps = approx + kTuvoUtil::Leap(approx);
  gps = approx + kTuvoUtil::Leap(gps);
  return static_cast<uint32_t>(gps);
}

void WriteHexagons(const std::string& regDir, const std::string& infDir,
                   ArrayTruth* truth, const std::vector<BadPeriod>* bad,
                   uint32_t t0, uint32_t t1) {
  char name[256], line[256];
  // Regular array: minute samples in monthly archives.
  {
    ArrayTruth& a = truth[kRegular];
    std::unique_ptr<Bz2Writer> out;
    int curYear = -1, curMonth = -1;
    double sum = 0;
    for (uint32_t t = t0; t < t1; t += 60) {
      int y, m;
      YearMonth(t, y, m);
      if (y != curYear || m != curMonth) {
        snprintf(name, sizeof name, "%sHexagonsMn_%04d_%02d.out.bz2",
                 regDir.c_str(), y, m);
        out = std::make_unique<Bz2Writer>(name);
        curYear = y;
        curMonth = m;
      }
      const double cells = ActiveCells(a, t, t0, t1);
      snprintf(line, sizeof line, "%u %.0f %d %d", UTCToGPS(t), cells, 1, 0);
      out->Line(line);
      if (!InBad(bad[kRegular], t)) sum += cells * a.cellArea * 60.;
    }
    out.reset();
    // An archive under the excluded name: old, uncorrected counts that must
    // not be merged (they would double the area of 2009).
    snprintf(name, sizeof name, "%sHexagonsMn_2009_nocor.out.bz2",
             regDir.c_str());
    Bz2Writer nocor(name);
    for (uint32_t t = 1230768000u; t < 1230768000u + 86400u * 30; t += 60) {
      snprintf(line, sizeof line, "%u %d %d %d", UTCToGPS(t), 9999, 0, 0);
      nocor.Line(line);
    }
    const double sinT = std::sin(kThetaMax[kRegular] * kDeg);
    a.exposure = sinT * sinT * kPi * sum / kYear;
  }
  // Infill array: hourly samples in yearly archives.
  {
    ArrayTruth& a = truth[kInfill];
    std::unique_ptr<Bz2Writer> out;
    int curYear = -1;
    double sum = 0;
    for (uint32_t t = t0; t < t1 + 3600; t += 3600) {
      int y, m;
      YearMonth(t, y, m);
      if (y != curYear) {
        snprintf(name, sizeof name, "%sInfill_HexagonsHr_%04d.out.bz2",
                 infDir.c_str(), y);
        out = std::make_unique<Bz2Writer>(name);
        curYear = y;
      }
      const double cells = ActiveCells(a, t, t0, t1);
      snprintf(line, sizeof line, "%u %d %.0f", UTCToGPS(t), 0, cells);
      out->Line(line);
    }
    // The exposure integral of the library samples every minute and
    // interpolates between the hourly samples.
    for (uint32_t t = t0; t < t1; t += 60) {
      const double h = std::floor((t - t0) / 3600.);
      const double ta = t0 + 3600. * h, tb = ta + 3600.;
      const double x = (t - ta) / 3600.;
      const double ca =
          InBad(bad[kInfill], ta) ? 0 : ActiveCells(a, ta, t0, t1);
      const double cb =
          InBad(bad[kInfill], tb) ? 0 : ActiveCells(a, tb, t0, t1);
      sum += (ca * (1 - x) + cb * x) * a.cellArea * 60.;
    }
    const double sinT = std::sin(kThetaMax[kInfill] * kDeg);
    a.exposure = sinT * sinT * kPi * sum / kYear;
  }
}

// Simulates the events of one array and writes its event list.
void WriteEvents(const std::string& path, ArrayTruth& a, const WeatherTruth& wt,
                 const WeatherModel& wm, const std::vector<BadPeriod>& bad,
                 uint32_t t0, uint32_t t1, uint64_t idBase,
                 bool modulatedTrigger) {
  EnergySpectrum model(a.array);
  GMFCorrector gmf;
  Efficiency eff(a.array);
  // The shape with unit flux at the break; the normalisation follows from
  // the number of events drawn.
  double unit[6];
  std::copy(a.spectrum, a.spectrum + 6, unit);
  unit[0] = 1.;
  const EnergySampler sampler(model, unit, a.eSimMin, kESimMax);
  const double smax = std::pow(std::sin(kThetaMax[a.array] * kDeg), 2);
  const double c2Min = std::pow(std::cos(a.thetaSimMax * kDeg), 2);
  const double c2Ref = std::pow(std::cos(kCICRefAngle[a.array] * kDeg), 2);
  const double cellsMax = std::max(a.hexStart, a.hexEnd);

  Bz2Writer out(path);
  char line[1024];
  int written = 0;
  double generatedInside = 0;
  uint64_t id = idBase;
  while (written < a.nEvents) {
    // Time: uniform, accepted in proportion to the active area.
    const double t = std::floor(Random(t0, t1));
    if (InBad(bad, t)) continue;
    if (Random(0., cellsMax) > ActiveCells(a, t, t0, t1)) continue;
    // Isotropic flux on a flat array: uniform in cos^2(theta).
    const double c2 = Random(c2Min, 1.);
    const double theta = std::acos(std::sqrt(c2)) / kDeg;
    const double phi = Random(0., 360.);
    const double energy = sampler.Draw();
    if (theta <= kThetaMax[a.array]) generatedInside += 1;
    // Shower size: inverse calibration, attenuation, weather, geomagnetic
    // field (the resolution below). No random number is drawn here.
    const double s38 = std::pow(energy / kAFD[a.array], 1. / kBFD[a.array]);
    const double x = c2 - c2Ref;
    const double sTheta =
        s38 * (1. + a.cic[0] * x + a.cic[1] * x * x + a.cic[2] * x * x * x);
    const int k = SecThetaBin(theta);
    const double factor =
        1. - wt.alphaP[a.array][k] * (wm.P(t) - wt.p0) -
        wt.alphaRho[a.array][k] * (wm.RhoDaily(t) - wt.rho0) -
        wt.betaRho[a.array][k] * (wm.Rho(t - 7200) - wm.RhoDaily(t));
    const double sTrue =
        sTheta / factor * (sTheta / gmf.CorrectSRef(theta, phi, sTheta));

    // Trigger: the mean-efficiency curve at an energy scaled down for
    // inclined showers; with modulatedTrigger, at the energy of the weather-
    // and field-modulated size, as the detector sees the shower.
    const double s2 = 1. - c2;
    double eTrig = energy * (1. - a.effZenith * (s2 / smax - 0.5));
    if (modulatedTrigger) eTrig *= std::pow(sTrue / sTheta, kBFD[a.array]);
    if (Random(0., 1.) > eff.MeanValue(eTrig, a.eff)) continue;

    const double resolution = model.SDResolution(energy);
    const double s1000 = std::max(0.01, sTrue * (1. + resolution * Gauss()));
    const double err = resolution * s1000;
    // A small fraction fails the T5 condition or the quality flag.
    const double r = Random(0., 1.);
    const int t5a = r < 0.03 ? 4 : 6;    // column 42
    const int t5b = r < 0.015 ? 2 : 1;   // column 43
    const int flag = r > 0.995 ? 0 : 1;  // column 47
    const double e38 = kAFD[a.array] * std::pow(s1000, kBFD[a.array]);

    // 50 columns; those the reader ignores hold plausible filler.
    snprintf(line, sizeof line,
             "%llu 1 %.4f %.4f 0.5 0.5 0 %u 0 0 0 %.4f %.4f %.3f %.3f "
             "0 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 %.5f %d 0 0 %d %d "
             "0 0 0 %d 0 0",
             static_cast<unsigned long long>(id++), theta, phi,
             static_cast<uint32_t>(t), s1000, err, 0.8 * s1000, 0.1 * err, e38,
             static_cast<int>(written % 97), t5a, t5b, flag);
    out.Line(line);
    ++written;
  }
  a.nGenerated = generatedInside;
  // Flux at the break from the events drawn (before the trigger) inside the
  // analysis zenith range.
  a.spectrum[0] = a.nGenerated / (a.exposure * sampler.Integral());
}

// truth.txt: one "name = value" line per injected quantity. Per array
// (prefix "regular." or "infill."):
//   events, exposure [km^2 sr yr]            lines written, exposure of the
//   tree spectrum.p<k>                            injected flux model (the
//   spectrum
//                                            model's parameter order; p0 from
//                                            the events drawn)
//   cic.a, cic.b, cic.c                      attenuation curve
//   efficiency.p<k>, efficiency.zenith_scale trigger efficiency
//   weather.alpha_p<k>, alpha_rho<k>, beta_rho<k>  per sec(theta) bin
//   selected_fraction                        fraction of the written events the
//                                            reader keeps with its default T5
//                                            condition and the quality flag
//   raw_spectrum.p<k>                        the folded truth: raw-fit model
//                                            parameters (same order as
//                                            spectrum.p<k>) that describe the
//                                            expected raw flux below
//   raw_flux.bin<i>                          expected raw flux of energy bin
//                                            i = 1 .. 20 [EeV^-1 km^-2 sr^-1
//                                            yr^-1]: the injected flux folded
//                                            with the trigger efficiency, the
//                                            size resolution and the weather
//                                            modulation, times
//                                            selected_fraction
// Common: seed, utc_start, utc_end, weather.p0, weather.rho0,
// weather.strength (the factor applied to the built-in weather coefficients)
// and trigger.modulated (1 when the trigger acted on the modulated size).
// The first keys keep their order and format; readers look keys up by name.
void WriteTruth(const std::string& path, const ArrayTruth* truth,
                const FoldedTruth* folded, const WeatherTruth& wt, uint32_t t0,
                uint32_t t1, unsigned seed, bool modulatedTrigger) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    fprintf(stderr, "morvex-simulate: cannot write %s\n", path.c_str());
    exit(2);
  }
  fprintf(f, "# morvex-simulate truth file: name = value\n");
  fprintf(f, "seed = %u\nutc_start = %u\nutc_end = %u\n", seed, t0, t1);
  fprintf(f, "weather.p0 = %.10g\nweather.rho0 = %.10g\n", wt.p0, wt.rho0);
  fprintf(f, "weather.strength = %.10g\n", wt.strength);
  fprintf(f, "trigger.modulated = %d\n", modulatedTrigger ? 1 : 0);
  for (int ai = 0; ai < 2; ++ai) {
    const ArrayTruth& a = truth[ai];
    const char* n = a.name;
    fprintf(f, "%s.events = %d\n", n, a.nEvents);
    fprintf(f, "%s.exposure = %.10g\n", n, a.exposure);
    const int npar = a.array == kRegular ? 6 : 2;
    for (int i = 0; i < npar; ++i)
      fprintf(f, "%s.spectrum.p%d = %.10g\n", n, i, a.spectrum[i]);
    fprintf(f, "%s.cic.a = %.10g\n%s.cic.b = %.10g\n%s.cic.c = %.10g\n", n,
            a.cic[0], n, a.cic[1], n, a.cic[2]);
    for (int i = 0; i < 3; ++i)
      fprintf(f, "%s.efficiency.p%d = %.10g\n", n, i, a.eff[i]);
    fprintf(f, "%s.efficiency.zenith_scale = %.10g\n", n, a.effZenith);
    for (int k = 0; k < 5; ++k) {
      fprintf(f, "%s.weather.alpha_p%d = %.10g\n", n, k, wt.alphaP[ai][k]);
      fprintf(f, "%s.weather.alpha_rho%d = %.10g\n", n, k, wt.alphaRho[ai][k]);
      fprintf(f, "%s.weather.beta_rho%d = %.10g\n", n, k, wt.betaRho[ai][k]);
    }
  }
  for (int ai = 0; ai < 2; ++ai) {
    const ArrayTruth& a = truth[ai];
    const char* n = a.name;
    const FoldedTruth& fo = folded[ai];
    fprintf(f, "%s.selected_fraction = %.10g\n", n, fo.selected);
    const int npar = a.array == kRegular ? 6 : 2;
    for (int i = 0; i < npar; ++i)
      fprintf(f, "%s.raw_spectrum.p%d = %.10g\n", n, i, fo.spectrum[i]);
    for (size_t i = 1; i < fo.flux.size(); ++i)
      fprintf(f, "%s.raw_flux.bin%zu = %.10g\n", n, i, fo.flux[i]);
  }
  if (fclose(f) != 0) {
    fprintf(stderr, "morvex-simulate: write error on %s\n", path.c_str());
    exit(2);
  }
}

// A list of values in the configuration-file form, exact to the last bit.
std::string ConfigList(const std::vector<double>& values) {
  std::string text = "[";
  char number[32];
  for (size_t i = 0; i < values.size(); ++i) {
    // The shortest of %.15g and %.17g that reads back as the same double.
    snprintf(number, sizeof number, "%.15g", values[i]);
    if (std::strtod(number, nullptr) != values[i])
      snprintf(number, sizeof number, "%.17g", values[i]);
    if (i) text += ", ";
    text += number;
  }
  return text + "]";
}

// Whether the command line uses -n, which morvex-analysis takes for the
// number of pseudo-experiments: refused here rather than read as a count of
// events.
bool UsesShortN(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == 'n') return true;
  }
  return false;
}

// True when the folder `dir` (ending in '/') is missing, empty, or holds an
// earlier simulated tree (its truth.txt): a data folder of real data is
// never written over.
bool MayWriteTree(const std::string& dir) {
  struct stat st;
  if (stat((dir + "truth.txt").c_str(), &st) == 0) return true;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT;
  bool empty = true;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes a simulated data tree for both arrays with known truth."};
  std::string out = "morvex-data";
  double years = 3.;
  int nRegular = 250000, nInfill = 100000;
  unsigned seed = 1;
  long long start = 1167609600;  // 2007-01-01 00:00:00 UTC
  // The injected model (the flux normalisations follow from the events).
  std::vector<double> regSpectrum = {2.65, 3.1, 40.0, 4.9, 3.29};
  std::vector<double> infSpectrum = {3.20};
  std::vector<double> regCIC = {1.08, -1.26, -0.69};
  std::vector<double> infCIC = {1.56, -1.0, 0.};
  std::vector<double> regEff = {-0.93, 1.6643316977093239, 9.33};
  std::vector<double> infEff = {-0.11, 0.18, 19.0};
  double weatherStrength = 1.;
  bool modulatedTrigger = false;
  std::string writeConfig;
  app.set_version_flag("--version",
                       std::string("morvex-simulate ") + MORVEX_VERSION_STRING);
  app.set_config("--config", "",
                 "read options (the injected model among them) from a "
                 "configuration file (name = value lines, [sections] allowed)");
  // A misspelt name in a configuration file is refused as on the command
  // line, rather than left out silently.
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_option("--write-config", writeConfig,
                 "write the options as a configuration file and stop")
      ->configurable(false);
  app.add_option("-o,--output", out,
                 "output folder (created; an existing folder must be empty "
                 "or hold an earlier simulated tree, which is replaced)")
      ->capture_default_str();
  app.add_option("-y,--years", years, "years of data taking")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 12.));
  app.add_option("--events", nRegular,
                 "number of regular-array events (at least 1)")
      ->capture_default_str()
      ->check(CLI::Range(1, std::numeric_limits<int>::max()));
  app.add_option("--infill-events", nInfill,
                 "number of infill-array events (at least 1)")
      ->capture_default_str()
      ->check(CLI::Range(1, std::numeric_limits<int>::max()));
  app.add_option("--start", start, "first UTC second of the data")
      ->capture_default_str();
  app.add_option("-s,--seed", seed, "seed of the random generator")
      ->capture_default_str();
  app.add_option("--weather-strength", weatherStrength,
                 "scale of the injected weather effect (1 = built-in, 0 = "
                 "none); the coefficients in WeatherCoeffs.dat and truth.txt "
                 "are scaled with it")
      ->capture_default_str()
      ->check(CLI::Range(0., 10.));
  app.add_flag("--modulated-trigger", modulatedTrigger,
               "the trigger efficiency acts on the energy of the weather- and "
               "field-modulated shower size, as in a detector (default: on "
               "the true energy; then the rate above a threshold in the "
               "trigger's turn-on is modulated less than the sizes)");
  app.add_option("--regular-spectrum", regSpectrum,
                 "injected regular-array flux shape: gamma2 (above the break), "
                 "delta gamma, E_s [EeV], E_a (break) [EeV], gamma1")
      ->expected(5)
      ->default_str(ConfigList(regSpectrum));
  app.add_option("--infill-spectrum", infSpectrum,
                 "injected infill-array spectral index gamma1")
      ->expected(1)
      ->default_str(ConfigList(infSpectrum));
  app.add_option("--regular-cic", regCIC,
                 "injected regular-array attenuation curve a b c")
      ->expected(3)
      ->default_str(ConfigList(regCIC));
  app.add_option("--infill-cic", infCIC,
                 "injected infill-array attenuation curve a b c")
      ->expected(3)
      ->default_str(ConfigList(infCIC));
  app.add_option("--regular-efficiency", regEff,
                 "injected regular-array mean trigger efficiency p0 p1 p2")
      ->expected(3)
      ->default_str(ConfigList(regEff));
  app.add_option("--infill-efficiency", infEff,
                 "injected infill-array mean trigger efficiency p0 p1 p2")
      ->expected(3)
      ->default_str(ConfigList(infEff));
  if (UsesShortN(argc, argv)) {
    fprintf(stderr,
            "morvex-simulate: -n is not an option here (morvex-analysis "
            "takes it for --pseudo); use --events for the number of "
            "regular-array events\n");
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!writeConfig.empty()) {
    FILE* f = fopen(writeConfig.c_str(), "w");
    const std::string text = app.config_to_str(true, true);
    if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0) {
      fprintf(stderr, "morvex-simulate: cannot write %s\n",
              writeConfig.c_str());
      return 2;
    }
    return 0;
  }
  // Hexagon archives hold GPS seconds, the weather series starts a day
  // before the data and ends a day after: the whole span must be a valid
  // 32-bit UTC second from the GPS epoch on.
  const long long duration = static_cast<long long>(years * 365.25 * 86400.);
  if (start < static_cast<long long>(kGPSEpoch) + 86400 ||
      start + duration + 2 * 86400 > static_cast<long long>(UINT32_MAX)) {
    fprintf(stderr,
            "morvex-simulate: --start %lld with --years %g does not fit in "
            "32-bit UTC seconds (the data must lie between %u and %u)\n",
            start, years, kGPSEpoch + 86400u,
            static_cast<unsigned>(UINT32_MAX - 2u * 86400u));
    return 2;
  }
  for (const auto* model :
       {&regSpectrum, &infSpectrum, &regCIC, &infCIC, &regEff, &infEff})
    for (double v : *model)
      if (!std::isfinite(v)) {
        fprintf(stderr, "morvex-simulate: model values must be finite\n");
        return 2;
      }
  if (regEff[1] == 0. || infEff[1] == 0.) {
    fprintf(stderr, "morvex-simulate: the efficiency width p1 must not be 0\n");
    return 2;
  }
  srand(seed);
  if (out.empty()) out = ".";
  if (out.back() != '/') out += '/';
  const uint32_t t0 = static_cast<uint32_t>(start);
  const uint32_t t1 = t0 + static_cast<uint32_t>(duration);

  if (!MayWriteTree(out)) {
    fprintf(stderr,
            "morvex-simulate: %s is not empty and holds no simulated tree "
            "(no truth.txt): refusing to write over it\n",
            out.c_str());
    return 2;
  }
  const std::string dirs[] = {out,
                              out + "eventlists/",
                              out + "weather/",
                              out + "badperiods/",
                              out + "hexagons/",
                              out + "hexagons_infill/"};
  for (const auto& d : dirs)
    if (!MakeDir(d)) return 2;

  WeatherTruth wt;
  wt.strength = weatherStrength;
  const double ap[5] = {-0.00095, -0.0010, -0.0011, -0.0012, -0.0013};
  const double ar[5] = {-0.80, -0.75, -0.70, -0.62, -0.55};
  const double br[5] = {-0.33, -0.30, -0.27, -0.24, -0.20};
  const double ws = wt.strength;
  for (int k = 0; k < 5; ++k) {
    wt.alphaP[kRegular][k] = ws * ap[k];
    wt.alphaRho[kRegular][k] = ws * ar[k];
    wt.betaRho[kRegular][k] = ws * br[k];
    wt.alphaP[kInfill][k] = ws * (1.5 * ap[k]);
    wt.alphaRho[kInfill][k] = ws * (0.5 * ar[k]);
    wt.betaRho[kInfill][k] = ws * (0.6 * br[k]);
  }
  WeatherModel wm;

  ArrayTruth truth[2] = {
      {kInfill,
       "infill",
       {0., infSpectrum[0], 0, 0, 0, 0},
       {infCIC[0], infCIC[1], infCIC[2]},
       {infEff[0], infEff[1], infEff[2]},
       0.2,
       0.12,
       60.,
       0.4875,
       40.,
       52.,
       nInfill},
      {kRegular,
       "regular",
       {0., regSpectrum[0], regSpectrum[1], regSpectrum[2], regSpectrum[3],
        regSpectrum[4]},
       {regCIC[0], regCIC[1], regCIC[2]},
       {regEff[0], regEff[1], regEff[2]},
       0.2,
       0.8,
       65.,
       1.95,
       1200.,
       1600.,
       nRegular},
  };

  // Bad periods: a few days per year, at fixed places in the period.
  std::vector<BadPeriod> bad[2];
  for (uint32_t t = t0 + 40 * 86400u; t + 86400u < t1; t += 123 * 86400u)
    bad[kRegular].push_back({t, t + 86400u + 7200u});
  for (uint32_t t = t0 + 75 * 86400u; t + 86400u < t1; t += 89 * 86400u)
    bad[kInfill].push_back({t, t + 2 * 86400u});

  Message(kInfo, "morvex-simulate",
          "writing weather, bad periods and hexagons into %s", out.c_str());
  WriteWeather(out + "weather/", wt, wm, t0, t1);
  WriteBadPeriods(out + "badperiods/BadPeriods_010104_300915.dat",
                  bad[kRegular]);
  WriteBadPeriods(out + "badperiods/InfillBadPeriods_010808_300915.dat",
                  bad[kInfill]);
  WriteHexagons(out + "hexagons/", out + "hexagons_infill/", truth, bad, t0,
                t1);

  for (ArrayTruth& a : truth) {
    Message(kInfo, "morvex-simulate", "simulating %d %s-array events",
            a.nEvents, a.name);
    WriteEvents(out + "eventlists/events_" + a.name + ".bz2", a, wt, wm,
                bad[a.array], t0, t1,
                a.array == kRegular ? 100000000000ull : 200000000000ull,
                modulatedTrigger);
  }
  Message(kInfo, "morvex-simulate", "folding the injected spectra");
  FoldedTruth folded[2];
  for (int ai = 0; ai < 2; ++ai) {
    FoldTruth(truth[ai], folded[ai], wt, wm, t0, t1, modulatedTrigger);
    FitFoldedTruth(truth[ai], folded[ai]);
  }
  // The analysis window ends with the last minute sample of the regular
  // array, so that no lookup falls after the series.
  const uint32_t lastSample = t0 + (t1 - t0 - 1) / 60 * 60;
  WriteTruth(out + "truth.txt", truth, folded, wt, t0, lastSample, seed,
             modulatedTrigger);
  Message(kInfo, "morvex-simulate", "data tree written to %s", out.c_str());
  return 0;
}
