// Attenuation-curve builder (constant-intensity cut) and its output files.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>

#include "EnergyTools.h"
#include "FileTools.h"
#include "TMinuit.h"
#include "TString.h"

std::vector<double> CICMaker::_CosTheta2;
std::vector<double> CICMaker::_CIC;
std::vector<double> CICMaker::_ErrCIC;

// The maker the minimiser's callback works on: the most recently constructed.
static CICMaker* sgCICMakerP = nullptr;

static void fcncicfit(int& npar, double* grad, double& result, double* p,
                      int flag) {
  (void)grad;
  sgCICMakerP->FcnCICFit(npar, nullptr, result, p, flag);
}

namespace {

constexpr double kPi = 3.141592653589793;
constexpr const char* kRunSource = "CICMaker::Run";

// Sort key (MorvexEvent ordering) of the size chosen by the two flags:
// 1 _S1000, 2 _S1000W, 3 _S1000G, 4 _S1000WG.
int SizeKey(bool useWeather, bool useGMF) {
  return 1 + (useWeather ? 1 : 0) + (useGMF ? 2 : 0);
}

double SelectedSize(const MorvexEvent& event, int key) {
  switch (key) {
    case 1:
      return event._S1000;
    case 2:
      return event._S1000W;
    case 3:
      return event._S1000G;
    default:
      return event._S1000WG;
  }
}

// Number of events above the cut c, each event m >= 1 smeared by its
// uncertainty: sum of (1 + erf((S_m - c) / sigma_m)) / 2. The first (smallest)
// size is left out. An exact uncertainty of 0 counts an event as 1 above c,
// 1/2 at c and 0 below (the limit of the smeared term).
double SmearedCount(const std::vector<double>& sizes,
                    const std::vector<double>& errors, double c) {
  double count = 0.;
  for (size_t m = 1; m < sizes.size(); ++m) {
    const double d = sizes[m] - c;
    const double sigma = errors[m];
    if (sigma == 0.) {
      count += d > 0. ? 1. : d == 0. ? 0.5 : 0.;
    } else {
      count += 0.5 * (1. + std::erf(d / sigma));
    }
  }
  return count;
}

// Cut search of one bin with sizes sorted ascending. The candidates are
// S[nb-N], S[nb-N-1], ..., S[1] in this order; the first whose smeared count
// reaches N is the cut. Returns the index of the cut, or 0 when no candidate
// qualifies (S[0] is never a candidate).
//
// For non-negative uncertainties the smeared count never decreases along the
// candidates (each term decreases with c), so the first qualifying candidate
// is found by a galloping search that usually stops at the first or second
// candidate and never needs more than about 2 log2(nb) counts; otherwise the
// candidates are tried one by one.
size_t FindCut(const std::vector<double>& sizes,
               const std::vector<double>& errors, unsigned nCut) {
  const size_t nb = sizes.size();
  if (nb <= nCut) return 0;
  const size_t first = nb - nCut;    // index of the first candidate
  const size_t nCandidates = first;  // indices first, first-1, ..., 1
  auto qualifies = [&](size_t t) {
    return SmearedCount(sizes, errors, sizes[first - t]) >= nCut;
  };

  const bool monotone = std::none_of(errors.begin(), errors.end(),
                                     [](double e) { return e < 0.; });
  if (!monotone) {
    for (size_t t = 0; t < nCandidates; ++t) {
      if (qualifies(t)) return first - t;
    }
    return 0;
  }

  // Gallop over t = 0, 1, 3, 7, ... for a qualifying candidate, then narrow
  // down between the last failing and the first qualifying one.
  long failing = -1;
  long passing = -1;
  size_t step = 1;
  for (size_t t = 0; t < nCandidates; t += step, step *= 2) {
    if (qualifies(t)) {
      passing = static_cast<long>(t);
      break;
    }
    failing = static_cast<long>(t);
  }
  if (passing < 0) {
    const long last = static_cast<long>(nCandidates) - 1;
    if (failing == last || !qualifies(last)) return 0;
    passing = last;
  }
  while (passing - failing > 1) {
    const long mid = failing + (passing - failing) / 2;
    if (qualifies(static_cast<size_t>(mid))) {
      passing = mid;
    } else {
      failing = mid;
    }
  }
  return first - static_cast<size_t>(passing);
}

// Uncertainty of a bin's cut from the sizes around the N-th largest (rank
// r = nb - N), q = sqrt(N) ranks on either side.
double CutUncertainty(const std::vector<double>& sizes, unsigned nCut) {
  const double nb = static_cast<double>(sizes.size());
  const double q = std::sqrt(static_cast<double>(nCut));
  const double r = nb - nCut;
  const size_t upper = static_cast<size_t>(r + q);
  if (nb - (q + nCut) >= 0.) {
    const size_t lower = static_cast<size_t>(r - q);
    return 0.5 * (sizes[upper] - sizes[lower]);
  }
  return sizes[upper] - sizes[0];
}

void FitCurve(CICMaker& maker);

}  // namespace

CICMaker::CICMaker(ENUMARRAY array, bool useWeather, bool useGMF)
    : CICData(array),
      _ErrS38(0.),
      _NCut(400),
      _NBins(0),
      _CosTheta2Max(0.),
      _BinWidth(0.) {
  _UseWeather = useWeather;
  _UseGMF = useGMF;
  sgCICMakerP = this;
  const double c = std::cos(kThetaMax[_Array] * kPi / 180.);
  _CosTheta2Max = c * c;
}

// A maker that goes away leaves the callback no object to work on; the next
// fit then works on the maker that runs it.
CICMaker::~CICMaker() {
  if (sgCICMakerP == this) sgCICMakerP = nullptr;
}

void CICMaker::Run(std::vector<MorvexEvent>& events, double minSize) {
  const unsigned nCut = _NCut;
  // The rank of the uncertainty, N - sqrt(N) below the largest size, lies
  // inside the bin only from N = 2 on.
  if (nCut < 2) {
    Message(kFatal, kRunSource, "the cut needs at least 2 events above it: %u",
            nCut);
  }
  const int key = SizeKey(_UseWeather, _UseGMF);

  // 1. The caller's vector in ascending zenith angle. An angle that is not a
  // number has no place in that order: such events go to the end, in their
  // original order, and are not used.
  for (MorvexEvent& event : events) event._SortKey = 0;
  auto hasAngle = [](const MorvexEvent& e) { return !std::isnan(e._Theta); };
  auto sortedEnd = events.end();
  if (!std::all_of(events.begin(), events.end(), hasAngle)) {
    sortedEnd = std::stable_partition(events.begin(), events.end(), hasAngle);
  }
  // Ordering of MorvexEvent with key 0, written out so that it inlines.
  std::sort(events.begin(), sortedEnd,
            [](const MorvexEvent& a, const MorvexEvent& b) {
              return a._Theta < b._Theta;
            });

  // 2. Working list of the events with a size of at least minSize, in
  // descending cos^2(theta). A size that is not a number never passes.
  std::vector<MorvexEvent> list;
  list.reserve(static_cast<size_t>(sortedEnd - events.begin()));
  for (auto it = events.begin(); it != sortedEnd; ++it) {
    if (SelectedSize(*it, key) >= minSize) list.push_back(*it);
  }
  const int n = static_cast<int>(list.size());

  // 3. The bin width below takes the span of the 1.3 N most inclined events.
  if (n < 1.3 * nCut) {
    Message(kFatal, kRunSource, "not enough data: %d", n);
  }

  // 4.
  for (MorvexEvent& copy : list) {
    const double c = std::cos(copy._Theta * kPi / 180.);
    copy._CosTheta2 = c * c;
  }

  // 5., 6. Bin width and number of bins.
  const size_t j = static_cast<size_t>(n - 1.3 * nCut);
  const double w = list[j]._CosTheta2 - _CosTheta2Max;
  _BinWidth = w;
  if (!(w > 0.)) {
    Message(kFatal, kRunSource, "bin width is not positive: %g", w);
  }
  const double nBins = (1. - _CosTheta2Max) / w;
  if (nBins < 2.) {
    Message(kFatal, kRunSource, "fewer than two bins: bin width %g", w);
  }
  if (nBins > n) {
    Message(kFatal, kRunSource, "more bins than events: bin width %g", w);
  }
  _NBins = static_cast<unsigned>(nBins);
  _CosTheta2.assign(_NBins, 0.);
  _CIC.assign(_NBins, 0.);
  _ErrCIC.assign(_NBins, 0.);

  // 7. Cut value of every bin.
  std::vector<double> sizes;
  std::vector<double> errors;
  size_t next = 0;
  for (unsigned i = 1; i < _NBins; ++i) {
    _CosTheta2[i] = 1. - ((i - 1) + 0.5) * w;
    const double lowEdge = 1. - i * w;
    const size_t begin = next;
    while (next < list.size() && list[next]._CosTheta2 >= lowEdge) ++next;
    const auto binBegin = list.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto binEnd = list.begin() + static_cast<std::ptrdiff_t>(next);
    const int nb = static_cast<int>(next - begin);

    // Ordering of MorvexEvent by the key of the selected size, written out
    // so that it inlines.
    for (auto it = binBegin; it != binEnd; ++it) it->_SortKey = key;
    std::sort(binBegin, binEnd,
              [key](const MorvexEvent& a, const MorvexEvent& b) {
                return SelectedSize(a, key) < SelectedSize(b, key);
              });
    sizes.clear();
    errors.clear();
    for (auto it = binBegin; it != binEnd; ++it) {
      sizes.push_back(SelectedSize(*it, key));
      errors.push_back(it->_ErrS1000);
    }

    const size_t cut = FindCut(sizes, errors, nCut);
    if (cut == 0) {
      Message(kWarning, kRunSource, "problem in the bin #%d %lf %d %d",
              static_cast<int>(i), _CosTheta2[i], nb, static_cast<int>(nCut));
    } else {
      _CIC[i] = sizes[cut];
    }
    _ErrCIC[i] = _CIC[i] == 0. ? 0. : CutUncertainty(sizes, nCut);
  }

  // 8. Entry 0 repeats bin 1 above the vertical.
  _CosTheta2[0] = 1. + 0.5 * w;
  _CIC[0] = _CIC[1];
  _ErrCIC[0] = _ErrCIC[1];

  // 9. Fit of the cut values.
  FitCurve(*this);
}

namespace {

// Fits S38, a, b (and c when CICData::UseC is true) to the cut values.
void FitCurve(CICMaker& maker) {
  if (sgCICMakerP == nullptr) sgCICMakerP = &maker;
  TMinuit minuit(4);
  int ierflg = 0;
  double arg = -1.;
  minuit.mnexcm("SET PRI", &arg, 1, ierflg);
  minuit.mnexcm("SET ERR", &arg, 1, ierflg);
  minuit.mnexcm("SET NOW", &arg, 1, ierflg);

  const std::vector<double>& cic = CICMaker::_CIC;
  const double start = cic[cic.size() / 2];
  minuit.mnparm(0, TString("S38"), start, 0.1, 0., 0., ierflg);
  minuit.mnparm(1, TString("a"), 1.0, 0.01, 0., 0., ierflg);
  minuit.mnparm(2, TString("b"), -1.0, 0.01, 0., 0., ierflg);
  const bool useC = CICData::UseC;
  minuit.mnparm(3, TString("c"), 0., useC ? 0.01 : 0., 0., 0., ierflg);

  minuit.SetFCN(fcncicfit);
  double args[2] = {10000., 1.};
  minuit.mnexcm("MINIMIZE", args, 2, ierflg);
  if (ierflg != 0) {
    Message(kWarning, kRunSource, "minimization failed during Minuit %d",
            ierflg);
  }

  // Without the cubic term c was held at 0: the maker keeps its constructed
  // _C and _ErrC.
  minuit.GetParameter(0, maker._S38, maker._ErrS38);
  minuit.GetParameter(1, maker._A, maker._ErrA);
  minuit.GetParameter(2, maker._B, maker._ErrB);
  if (useC) minuit.GetParameter(3, maker._C, maker._ErrC);

  Message(kInfo, kRunSource, "S38 = (%.4f +/- %.4f) VEM", maker._S38,
          maker._ErrS38);
  Message(kInfo, kRunSource, "A = (%.4f +/- %.4f)", maker._A, maker._ErrA);
  Message(kInfo, kRunSource, "B = (%.4f +/- %.4f)", maker._B, maker._ErrB);
  if (useC) {
    Message(kInfo, kRunSource, "C = (%.4f +/- %.4f)", maker._C, maker._ErrC);
  }
}

}  // namespace

void CICMaker::FcnCICFit(int& npar, double* grad, double& result, double* p,
                         int flag) {
  (void)npar;
  (void)grad;
  (void)flag;
  const ENUMARRAY array = static_cast<ENUMARRAY>(_Array);
  double chi2 = 0.;
  for (size_t i = 0; i < _CosTheta2.size(); ++i) {
    if (_CIC[i] == 0. || _ErrCIC[i] == 0.) continue;
    const double pull =
        (_CIC[i] - CICValue(array, p[0], p[1], p[2], p[3], _CosTheta2[i])) /
        _ErrCIC[i];
    chi2 += pull * pull;
  }
  result = chi2;
}

void CICMaker::Dump(int runId) {
  const char* source = "CICMaker::Dump";
  const ENUMARRAY array = static_cast<ENUMARRAY>(_Array);

  morvex::OutputFile info = morvex::OpenOutputFile(
      morvex::OutputPath("build_cic_run", runId, ".info"), source, true);
  morvex::WriteInfoStart(info, runId, array);
  info << '\n';
  info.close();

  morvex::OutputFile dat = morvex::OpenOutputFile(
      morvex::OutputPath("cic_", runId, ".dat"), source, true);
  // The rows come from the last Run of any maker; never read past them.
  const size_t rows = std::min<size_t>(
      {_NBins, _CosTheta2.size(), _CIC.size(), _ErrCIC.size()});
  dat << rows << '\n';
  for (size_t i = 0; i < rows; ++i) {
    morvex::WriteRow(dat, 1. - _CosTheta2[i], _CIC[i], _ErrCIC[i]);
  }
  morvex::WriteRow(dat, _S38, _ErrS38, _A, _ErrA, _B, _ErrB, _C, _ErrC);
}
