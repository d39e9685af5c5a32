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
//   <out>/simulated-files.txt          the files written (the tree's manifest)
//
// Over an earlier simulated tree, the files that the earlier run wrote and
// this one does not write again are removed; files it did not write stay.
// Every file is written into a new temporary file beside its name and
// renamed over it, so a link at a name is replaced, never followed.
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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
#include "OutputFiles.h"
#include "TMinuit.h"
#include "TuvoUtil.h"

namespace {

using morvex::kGPSEpoch;
using morvex::kPi;
using morvex::UTCToGPS;
constexpr double kDeg = kPi / 180.;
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

// ---------------------------------------------------------------------------
// Link-safe writes: every file of the tree is written into a new temporary
// file beside it (created exclusively, never through a link) and renamed
// over its name when complete, so a link planted at a name is replaced,
// never followed, and a reader never sees half a file. Text files go
// through the library's ReplaceFile; the archives, written as a stream,
// through TempFile.
// ---------------------------------------------------------------------------

// A new temporary file in the folder of `path`, renamed to `path` by Commit
// and removed when it goes out of scope uncommitted.
class TempFile {
 public:
  explicit TempFile(const std::string& path) : fPath(path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? path : path.substr(slash + 1);
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100 && fFd < 0; ++attempt) {
      char suffix[48];
      snprintf(suffix, sizeof suffix, ".part-%ld-%u",
               static_cast<long>(getpid()), counter++);
      fTemp = dir;
      fTemp.append(".").append(base).append(suffix);
      fFd = open(fTemp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fFd < 0 && errno != EEXIST) break;
    }
    if (fFd < 0)
      fError = path + ": " + strerror(errno);
    else
      fPending = true;
  }
  ~TempFile() {
    if (fFile)
      fclose(fFile);
    else if (fFd >= 0)
      close(fFd);
    if (fPending) unlink(fTemp.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The file as a C stream (null when it could not be created).
  FILE* Stream() {
    if (!fFile && fFd >= 0) {
      fFile = fdopen(fFd, "wb");
      if (fFile)
        fFd = -1;  // the stream owns it now
      else
        fError = fPath + ": " + strerror(errno);
    }
    return fFile;
  }
  // Closes the file and renames it to its final name; on failure the
  // temporary file is removed.
  bool Commit() {
    FILE* f = Stream();
    if (!f) return false;
    fFile = nullptr;
    const bool ok = fclose(f) == 0 && rename(fTemp.c_str(), fPath.c_str()) == 0;
    if (!ok) {
      fError = fPath + ": " + strerror(errno);
      unlink(fTemp.c_str());
    }
    fPending = false;
    return ok;
  }
  const std::string& Error() const { return fError; }

 private:
  std::string fPath, fTemp, fError;
  int fFd = -1;
  FILE* fFile = nullptr;
  bool fPending = false;  // the temporary file exists and is not renamed
};

// Every file that this run writes, relative to the tree's root, in the
// order written: the manifest of the tree.
std::vector<std::string> gWritten;
std::string gRoot;  // the tree's root, ending in '/'

void NoteWritten(const std::string& path) {
  gWritten.push_back(path.compare(0, gRoot.size(), gRoot) == 0
                         ? path.substr(gRoot.size())
                         : path);
}

// Writes a text file of the tree, or ends the program with status 2.
void WriteTextFile(const std::string& path, const std::string& contents) {
  std::string error;
  if (!ReplaceFile(path, contents, error)) {
    fprintf(stderr, "morvex-simulate: cannot write %s\n", error.c_str());
    exit(2);
  }
  NoteWritten(path);
}

// printf-style append to a string.
void Appendf(std::string& text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void Appendf(std::string& text, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    text.append(buf, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  text.append(big.data(), static_cast<size_t>(n));
}

// Text written through libbz2 into a .bz2 file of the tree (a temporary
// file renamed to its name when the writer is closed).
class Bz2Writer {
 public:
  explicit Bz2Writer(const std::string& path) : fPath(path), fTemp(path) {
    FILE* file = fTemp.Stream();
    int err = BZ_OK;
    if (file) fBz = BZ2_bzWriteOpen(&err, file, 9, 0, 0);
    if (!file || err != BZ_OK) {
      fprintf(stderr, "morvex-simulate: cannot write %s\n",
              fTemp.Error().empty() ? path.c_str() : fTemp.Error().c_str());
      exit(2);
    }
    fBuf.reserve(1 << 16);
  }
  ~Bz2Writer() {
    Flush();
    int err = BZ_OK;
    BZ2_bzWriteClose(&err, fBz, 0, nullptr, nullptr);
    if (err != BZ_OK || !fTemp.Commit()) {
      fprintf(stderr, "morvex-simulate: write error on %s\n", fPath.c_str());
      exit(2);
    }
    NoteWritten(fPath);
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
  TempFile fTemp;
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
  // Exposure from the start to the end of each whole day of the period,
  // entry d - 1 for day d (km^2 sr yr).
  std::vector<double> exposureUntilDay{};
  // The flux the events are drawn from: the model of array `fluxArray`
  // with the parameters `flux` (the array's own by default; with
  // --common-flux the regular array's for both). With `targetJ0` > 0 the
  // events are drawn until the generated ones inside the array's zenith
  // range match that J0 of the flux (the written count follows); 0 writes
  // nEvents lines.
  int fluxArray = -1;
  double flux[6] = {0, 0, 0, 0, 0, 0};
  double targetJ0 = 0;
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

// Why an array's injected model describes no detector ("" when it does):
// the flux must fall with energy (positive spectral indices below and above
// the break and beyond the suppression), its break and suppression energies
// must be positive, the attenuation curve must stay positive over the
// simulated zenith range (a shower size is the reference size times it),
// and the mean efficiency needs a positive steepness (its width is checked
// with the options).
std::string ModelProblem(const ArrayTruth& a) {
  const std::string what = std::string("the ") + a.name + "-array ";
  const double* p = a.spectrum;
  if (a.array == kRegular) {
    if (!(p[3] > 0.)) return what + "suppression energy E_s must be > 0";
    if (!(p[4] > 0.)) return what + "break energy E_a must be > 0";
    if (!(p[1] > 0.) || !(p[1] + p[2] > 0.))
      return what + "flux must fall above the break: gamma2 > 0 and " +
             "gamma2 + delta gamma > 0";
    if (!(p[5] > 0.)) return what + "index gamma1 below the break must be > 0";
  } else if (!(p[1] > 0.)) {
    return what + "spectral index gamma1 must be > 0";
  }
  const double c2Min = std::pow(std::cos(a.thetaSimMax * kDeg), 2);
  const double c2Ref = std::pow(std::cos(kCICRefAngle[a.array] * kDeg), 2);
  constexpr int kSteps = 1000;
  for (int i = 0; i <= kSteps; ++i) {
    const double x = c2Min + (1. - c2Min) * i / kSteps - c2Ref;
    const double cic =
        1. + a.cic[0] * x + a.cic[1] * x * x + a.cic[2] * x * x * x;
    if (!(cic > 0.)) {
      char buf[160];
      snprintf(buf, sizeof buf,
               "attenuation curve is %.3g at %.1f deg: it must be > 0 up to "
               "%.0f deg",
               cic, std::acos(std::sqrt(x + c2Ref)) / kDeg, a.thetaSimMax);
      return what + buf;
    }
  }
  if (!(a.eff[2] > 0.)) return what + "efficiency steepness p2 must be > 0";
  return "";
}

// ---------------------------------------------------------------------------
// Folded truth of the raw spectrum
// ---------------------------------------------------------------------------

// Events that fail the default T5 condition (6: column 42 above 5) or the
// quality flag: 3 % and 0.5 % of those written. The reader drops them, and
// the exposure of the hexagons does not hold them (a shower that fails T5
// lies outside the fiducial area), so the injected flux is the flux of the
// events that pass: the events drawn times this fraction.
constexpr double kSelectedFraction = 1. - 0.03 - 0.005;

// The raw spectrum the analysis should see: the expected raw flux per energy
// bin and the raw-fit parameters that describe it.
struct FoldedTruth {
  std::vector<double> flux;  // entries 1 .. bins, EeV^-1 km^-2 sr^-1 yr^-1
  double spectrum[6] = {0, 0, 0, 0, 0, 0};
  double selected = 1.;  // fraction of written events the default reader keeps
  bool fitted = false;   // the fit of `spectrum` to `flux` converged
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
  std::unique_ptr<EnergySpectrum> otherModel;
  if (a.fluxArray != a.array)
    otherModel =
        std::make_unique<EnergySpectrum>(static_cast<ENUMARRAY>(a.fluxArray));
  EnergySpectrum& fluxModel = otherModel ? *otherModel : model;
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
  std::copy(a.flux, a.flux + 6, injected);
  for (int j = 0; j < kNEnergy; ++j) {
    const double e = std::exp(lnE0 + (j + 0.5) * dLnE);
    const double weight = fluxModel.FcnSpectrum(e, injected) * e * dLnE * w;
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
  // The injected flux is that of the events the reader keeps (see
  // kSelectedFraction), so the fraction it drops is not applied again here.
  out.selected = kSelectedFraction;
  for (int i = 1; i <= nBins; ++i)
    out.flux[static_cast<size_t>(i)] /=
        model._BinEdges[i] - model._BinEdges[i - 1];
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
  out.fitted = ierr == 0;
  if (ierr != 0)
    Message(kWarning, "morvex-simulate",
            "fit of the folded %s-array spectrum failed, errflag=%d: "
            "truth.txt holds no raw_spectrum parameters of the array (its "
            "raw_flux bins are written)",
            a.name, ierr);
  return ierr == 0;
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

void WriteWeather(const std::string& dir, const WeatherTruth& wt,
                  const WeatherModel& wm, uint32_t t0, uint32_t t1) {
  std::string coeffs;
  Appendf(coeffs, "%g %g\n", wt.p0, wt.rho0);
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 5; ++k)
      Appendf(coeffs, "%g %g %g\n", wt.alphaP[a][k], wt.alphaRho[a][k],
              wt.betaRho[a][k]);
  WriteTextFile(dir + "WeatherCoeffs.dat", coeffs);

  // Records every 30 minutes from a day before the period; a few gaps
  // (missing records) and stretches of bad quality.
  std::string series;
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
    Appendf(series, "%u %.2f %.3f %.5f %.5f %.2f %.2f %d %d\n", t, 15.0, p, rho,
            rhod, 0.5, 0.0, quality, 1);
  }
  WriteTextFile(dir + "utctprh.dat", series);
}

void WriteBadPeriods(const std::string& path,
                     const std::vector<BadPeriod>& bad) {
  std::string text;
  for (const auto& b : bad)
    Appendf(text, "%u 0 0 0 0 0 0 0 %u 0 0 0 0 0 0 0\n", b.start, b.end);
  WriteTextFile(path, text);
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
      if (t > t0 && (t - t0) % 86400u == 0) a.exposureUntilDay.push_back(sum);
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
    for (double& e : a.exposureUntilDay) e *= sinT * sinT * kPi / kYear;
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
      if (t > t0 && (t - t0) % 86400u == 0) a.exposureUntilDay.push_back(sum);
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
    for (double& e : a.exposureUntilDay) e *= sinT * sinT * kPi / kYear;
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
  // The model of another array's flux (--common-flux), else the array's own.
  std::unique_ptr<EnergySpectrum> otherModel;
  if (a.fluxArray != a.array)
    otherModel =
        std::make_unique<EnergySpectrum>(static_cast<ENUMARRAY>(a.fluxArray));
  EnergySpectrum& fluxModel = otherModel ? *otherModel : model;
  // The shape with unit flux at the break; the normalisation follows from
  // the number of events drawn.
  double unit[6];
  std::copy(a.flux, a.flux + 6, unit);
  unit[0] = 1.;
  const EnergySampler sampler(fluxModel, unit, a.eSimMin, kESimMax);
  const double target =
      a.targetJ0 * a.exposure * sampler.Integral() / kSelectedFraction;
  const double smax = std::pow(std::sin(kThetaMax[a.array] * kDeg), 2);
  const double c2Min = std::pow(std::cos(a.thetaSimMax * kDeg), 2);
  const double c2Ref = std::pow(std::cos(kCICRefAngle[a.array] * kDeg), 2);
  const double cellsMax = std::max(a.hexStart, a.hexEnd);

  Bz2Writer out(path);
  char line[1024];
  int written = 0;
  double generatedInside = 0;
  uint64_t id = idBase;
  while (target > 0. ? generatedInside < target : written < a.nEvents) {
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
  // analysis zenith range that pass the T5 condition and the quality flag.
  a.spectrum[0] =
      kSelectedFraction * a.nGenerated / (a.exposure * sampler.Integral());
  a.flux[0] = a.spectrum[0];
  if (target > 0.) a.nEvents = written;
  if (a.fluxArray != a.array) {
    // The array's own model form (the infill's J0 at its fixed break and
    // gamma1) as the flux has it below the break: a guide for its own
    // spectrum's rows, exact below 4.82 EeV.
    a.spectrum[0] = fluxModel.FcnSpectrum(4.82, a.flux);
    a.spectrum[1] = a.flux[5];
  }
}

// truth.txt: one "name = value" line per injected quantity. Per array
// (prefix "regular." or "infill."):
//   events, exposure [km^2 sr yr]            lines written, exposure of the
//                                            tree
//   spectrum.p<k>                            injected flux model (the
//                                            spectrum model's parameter
//                                            order; p0 from the events drawn
//                                            that pass T5 and the flag)
//   cic.a, cic.b, cic.c                      attenuation curve
//   efficiency.p<k>, efficiency.zenith_scale trigger efficiency
//   weather.alpha_p<k>, alpha_rho<k>, beta_rho<k>  per sec(theta) bin
//   selected_fraction                        fraction of the written events the
//                                            reader keeps with its default T5
//                                            condition and the quality flag
//   raw_spectrum.p<k>                        the folded truth: raw-fit model
//                                            parameters (same order as
//                                            spectrum.p<k>) that describe the
//                                            expected raw flux below (left
//                                            out when their fit failed)
//   raw_flux.bin<i>                          expected raw flux of energy bin
//                                            i = 1 .. 20 [EeV^-1 km^-2 sr^-1
//                                            yr^-1]: the injected flux folded
//                                            with the trigger efficiency, the
//                                            size resolution and the weather
//                                            modulation (the flux of the
//                                            events that pass, as p0 is)
//   exposure_until_day<d>                    exposure from utc_start to the
//                                            end of day d = 1, 2, ... of the
//                                            period [km^2 sr yr], as the
//                                            hexagons were written (after
//                                            the other keys): the injected
//                                            exposure of any window, to a
//                                            day's variation inside a day
// Common: seed, utc_start, utc_end, weather.p0, weather.rho0,
// weather.strength (the factor applied to the built-in weather coefficients)
// and trigger.modulated (1 when the trigger acted on the modulated size).
// The first keys keep their order and format; readers look keys up by name.
void WriteTruth(const std::string& path, const ArrayTruth* truth,
                const FoldedTruth* folded, const WeatherTruth& wt, uint32_t t0,
                uint32_t t1, unsigned seed, bool modulatedTrigger,
                bool commonFlux, double infillNorm) {
  std::string text;
  Appendf(text, "# morvex-simulate truth file: name = value\n");
  Appendf(text, "seed = %u\nutc_start = %u\nutc_end = %u\n", seed, t0, t1);
  Appendf(text, "weather.p0 = %.10g\nweather.rho0 = %.10g\n", wt.p0, wt.rho0);
  Appendf(text, "weather.strength = %.10g\n", wt.strength);
  Appendf(text, "trigger.modulated = %d\n", modulatedTrigger ? 1 : 0);
  for (int ai = 0; ai < 2; ++ai) {
    const ArrayTruth& a = truth[ai];
    const char* n = a.name;
    Appendf(text, "%s.events = %d\n", n, a.nEvents);
    Appendf(text, "%s.exposure = %.10g\n", n, a.exposure);
    const int npar = a.array == kRegular ? 6 : 2;
    for (int i = 0; i < npar; ++i)
      Appendf(text, "%s.spectrum.p%d = %.10g\n", n, i, a.spectrum[i]);
    Appendf(text, "%s.cic.a = %.10g\n%s.cic.b = %.10g\n%s.cic.c = %.10g\n", n,
            a.cic[0], n, a.cic[1], n, a.cic[2]);
    for (int i = 0; i < 3; ++i)
      Appendf(text, "%s.efficiency.p%d = %.10g\n", n, i, a.eff[i]);
    Appendf(text, "%s.efficiency.zenith_scale = %.10g\n", n, a.effZenith);
    for (int k = 0; k < 5; ++k) {
      Appendf(text, "%s.weather.alpha_p%d = %.10g\n", n, k, wt.alphaP[ai][k]);
      Appendf(text, "%s.weather.alpha_rho%d = %.10g\n", n, k,
              wt.alphaRho[ai][k]);
      Appendf(text, "%s.weather.beta_rho%d = %.10g\n", n, k, wt.betaRho[ai][k]);
    }
  }
  for (int ai = 0; ai < 2; ++ai) {
    const ArrayTruth& a = truth[ai];
    const char* n = a.name;
    const FoldedTruth& fo = folded[ai];
    Appendf(text, "%s.selected_fraction = %.10g\n", n, fo.selected);
    const int npar = a.array == kRegular ? 6 : 2;
    // Parameters of a failed fit describe nothing: left out.
    for (int i = 0; i < npar && fo.fitted; ++i)
      Appendf(text, "%s.raw_spectrum.p%d = %.10g\n", n, i, fo.spectrum[i]);
    for (size_t i = 1; i < fo.flux.size(); ++i)
      Appendf(text, "%s.raw_flux.bin%zu = %.10g\n", n, i, fo.flux[i]);
  }
  for (int ai = 0; ai < 2; ++ai)
    for (size_t d = 0; d < truth[ai].exposureUntilDay.size(); ++d)
      Appendf(text, "%s.exposure_until_day%zu = %.10g\n", truth[ai].name, d + 1,
              truth[ai].exposureUntilDay[d]);
  // --common-flux: the one flux both arrays were drawn from (the regular
  // array's model) and the infill array's flux relative to it.
  if (commonFlux) {
    Appendf(text, "flux.common = 1\n");
    for (int i = 0; i < 6; ++i)
      Appendf(text, "combined.spectrum.p%d = %.10g\n", i,
              truth[kRegular].flux[i]);
    Appendf(text, "combined.infill_norm = %.10g\n", infillNorm);
  }
  WriteTextFile(path, text);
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

// The tree's manifest: the files that the run which wrote the tree wrote,
// one path relative to the tree's root a line. It is written last, so a
// tree with a manifest is complete; a later run over the tree removes the
// files listed that it does not write again, and keeps every other file.
constexpr const char* kManifest = "simulated-files.txt";

// True for a path of the tree's layout: a plain name, or a plain folder name,
// '/' and a plain name (no "." or "..", nothing that leaves the tree).
bool IsTreePath(const std::string& rel) {
  auto plain = [](const std::string& n) {
    return !n.empty() && n != "." && n != ".." &&
           n.find('/') == std::string::npos;
  };
  const size_t slash = rel.find('/');
  if (slash == std::string::npos) return plain(rel);
  return plain(rel.substr(0, slash)) && plain(rel.substr(slash + 1));
}

bool HasPrefixSuffix(const std::string& n, const char* prefix,
                     const char* suffix) {
  const size_t p = strlen(prefix), q = strlen(suffix);
  return n.size() > p + q && n.compare(0, p, prefix) == 0 &&
         n.compare(n.size() - q, q, suffix) == 0;
}

// Files of a tree written before trees had a manifest: those of the
// simulator's own names in its own folders.
std::vector<std::string> OwnFilesWithoutManifest(const std::string& root) {
  std::vector<std::string> files = {
      "truth.txt",
      "eventlists/events_regular.bz2",
      "eventlists/events_infill.bz2",
      "weather/utctprh.dat",
      "weather/WeatherCoeffs.dat",
      "badperiods/BadPeriods_010104_300915.dat",
      "badperiods/InfillBadPeriods_010808_300915.dat"};
  const struct {
    const char *dir, *prefix, *suffix;
  } kArchives[] = {{"hexagons", "HexagonsMn_", ".out.bz2"},
                   {"hexagons_infill", "Infill_HexagonsHr_", ".out.bz2"}};
  for (const auto& k : kArchives) {
    DIR* d = opendir((root + k.dir).c_str());
    if (d == nullptr) continue;
    while (const dirent* e = readdir(d))
      if (HasPrefixSuffix(e->d_name, k.prefix, k.suffix))
        files.push_back(std::string(k.dir) + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

// The files that the run which wrote the tree at `root` wrote: its
// manifest, or for an older simulated tree (truth.txt, no manifest) the
// files of the simulator's names.
std::vector<std::string> EarlierFiles(const std::string& root) {
  std::vector<std::string> files;
  FILE* f = fopen((root + kManifest).c_str(), "r");
  if (f == nullptr) {
    struct stat st;
    if (lstat((root + "truth.txt").c_str(), &st) == 0)
      return OwnFilesWithoutManifest(root);
    return files;
  }
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string rel = line;
    while (!rel.empty() && (rel.back() == '\n' || rel.back() == '\r'))
      rel.pop_back();
    if (rel.empty() || rel[0] == '#') continue;
    if (IsTreePath(rel)) files.push_back(rel);
  }
  fclose(f);
  return files;
}

// Removes the file `rel` of the tree; a link is removed, never followed,
// also when the folder on the way is one.
void RemoveTreeFile(const std::string& root, const std::string& rel) {
  const size_t slash = rel.find('/');
  if (slash == std::string::npos) {
    unlink((root + rel).c_str());
    return;
  }
  const int dir = open((root + rel.substr(0, slash)).c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  unlinkat(dir, rel.c_str() + slash + 1, 0);
  close(dir);
}

// Removes the files of the earlier tree that this run did not write again,
// then writes the manifest of this run's files.
void FinishTree(const std::string& root,
                const std::vector<std::string>& earlier) {
  for (const std::string& rel : earlier)
    if (rel != kManifest &&
        std::find(gWritten.begin(), gWritten.end(), rel) == gWritten.end())
      RemoveTreeFile(root, rel);
  std::string text =
      "# morvex-simulate: the files of this tree that it wrote (removed when "
      "the tree is written again)\n";
  for (const std::string& rel : gWritten) text += rel + "\n";
  std::string error;
  if (!ReplaceFile(root + kManifest, text, error)) {
    fprintf(stderr, "morvex-simulate: cannot write %s\n", error.c_str());
    exit(2);
  }
}

// True when the folder `dir` (ending in '/') is missing, empty, or holds an
// earlier simulated tree (its truth.txt or its manifest): a data folder of
// real data is never written over.
bool MayWriteTree(const std::string& dir) {
  struct stat st;
  if (lstat((dir + "truth.txt").c_str(), &st) == 0 ||
      lstat((dir + kManifest).c_str(), &st) == 0)
    return true;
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

namespace {

int Simulate(int argc, char** argv) {
  CLI::App app{
      "Writes a simulated data tree for both arrays with known truth."};
  std::string out = "morvex-data";
  double years = 3.;
  int nRegular = 250000, nInfill = 100000;
  unsigned seed = 1;
  long long start = 1167609600;  // 2007-01-01 00:00:00 UTC
  // The injected model (the flux normalisations follow from the events).
  std::vector<double> regSpectrum = {2.65, 3.1, 40.0, 4.9, 3.29};
  // The infill index is the slope that the efficiency extraction's weight
  // (E/0.09)^3.3 and the rate study's expected rate take for the flux above
  // 0.09 EeV: with another slope the measured relative efficiency leans as
  // E^(3.3 - gamma1) and no curve of the library's mean-efficiency form
  // describes it.
  std::vector<double> infSpectrum = {3.3};
  std::vector<double> regCIC = {1.08, -1.26, -0.69};
  std::vector<double> infCIC = {1.56, -1.0, 0.};
  std::vector<double> regEff = {-0.93, 1.6643316977093239, 9.33};
  std::vector<double> infEff = {-0.11, 0.18, 19.0};
  double weatherStrength = 1.;
  bool modulatedTrigger = false;
  bool commonFlux = false;
  double infillNorm = 1.;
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
  app.add_flag("--common-flux", commonFlux,
               "draw both arrays from one flux, the regular array's injected "
               "model over each array's energy range: the infill array's "
               "event count then follows from that flux and its exposure "
               "(--infill-events and --infill-spectrum are not used), so "
               "that the combined spectrum has a truth");
  CLI::Option* normOpt =
      app.add_option("--infill-norm", infillNorm,
                     "with --common-flux: the infill array's flux relative to "
                     "the common one (e.g. 1.05 for a 5 % offset)")
          ->capture_default_str()
          ->check(CLI::Range(0.1, 10.));
  app.add_option("--regular-spectrum", regSpectrum,
                 "injected regular-array flux shape: gamma2 (above the break), "
                 "delta gamma, E_s [EeV], E_a (break) [EeV], gamma1")
      ->expected(5)
      ->default_str(ConfigList(regSpectrum));
  app.add_option("--infill-spectrum", infSpectrum,
                 "injected infill-array spectral index gamma1 (the efficiency "
                 "extraction and the rate study take the flux above 0.09 EeV "
                 "to fall as E^-3.3)")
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
  // A written configuration carries the default 1, which is no request.
  if (normOpt->count() > 0 && infillNorm != 1. && !commonFlux) {
    fprintf(stderr, "morvex-simulate: --infill-norm needs --common-flux\n");
    return 2;
  }
  if (!writeConfig.empty()) {
    std::string error;
    if (!ReplaceFile(writeConfig, app.config_to_str(true, true), error)) {
      fprintf(stderr, "morvex-simulate: cannot write %s\n", error.c_str());
      return 2;
    }
    return 0;
  }
  // Hexagon archives hold GPS seconds, the weather series starts a day
  // before the data and ends a day after: the whole span must be a valid
  // 32-bit UTC second from the GPS epoch on.
  const long long duration = static_cast<long long>(years * 365.25 * 86400.);
  if (start < static_cast<long long>(kGPSEpoch) + 86400 ||
      start + duration + 2LL * 86400 > static_cast<long long>(UINT32_MAX)) {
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
  for (const ArrayTruth& a : truth) {
    const std::string problem = ModelProblem(a);
    if (!problem.empty()) {
      fprintf(stderr, "morvex-simulate: %s\n", problem.c_str());
      return 2;
    }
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
  gRoot = out;
  const std::vector<std::string> earlier = EarlierFiles(out);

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

  for (ArrayTruth& a : truth) {
    a.fluxArray = a.array;
    std::copy(a.spectrum, a.spectrum + 6, a.flux);
  }
  if (commonFlux) {
    ArrayTruth& inf = truth[kInfill];
    inf.fluxArray = kRegular;
    std::copy(truth[kRegular].spectrum, truth[kRegular].spectrum + 6, inf.flux);
  }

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

  // With --common-flux the regular array comes first: its events set the
  // flux from which the infill array's count follows.
  const int order[2] = {commonFlux ? kRegular : kInfill,
                        commonFlux ? kInfill : kRegular};
  for (int ai : order) {
    ArrayTruth& a = truth[ai];
    if (commonFlux && a.array == kInfill) {
      a.targetJ0 = infillNorm * truth[kRegular].flux[0];
      Message(kInfo, "morvex-simulate",
              "simulating the infill-array events of the common flux "
              "(relative normalisation %g)",
              infillNorm);
    } else {
      Message(kInfo, "morvex-simulate", "simulating %d %s-array events",
              a.nEvents, a.name);
    }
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
             modulatedTrigger, commonFlux, infillNorm);
  FinishTree(out, earlier);
  Message(kInfo, "morvex-simulate", "data tree written to %s", out.c_str());
  return 0;
}

}  // namespace

// An exception that reaches the top (memory exhausted, say) ends the program
// with its message and the status of the other failures.
int main(int argc, char** argv) {
  try {
    return Simulate(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "morvex-simulate: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "morvex-simulate: unknown exception\n");
  }
  return 2;
}
