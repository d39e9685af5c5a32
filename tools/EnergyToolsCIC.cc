// Attenuation-curve builder (constant-intensity cut) and its output files.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <utility>
#include <vector>

#include "EnergyTools.h"
#include "EventRecord.h"
#include "FileNames.h"
#include "FitTools.h"
#include "Messages.h"
#include "OutputFile.h"
#include "OutputRows.h"
#include "TMinuit.h"
#include "TString.h"

std::vector<double> CICMaker::_CosTheta2;
std::vector<double> CICMaker::_CIC;
std::vector<double> CICMaker::_ErrCIC;
bool CICMaker::FitRepeatedEntry = true;

// The maker the minimiser's callback works on: the most recently constructed.
static CICMaker* sgCICMakerP = nullptr;

static void fcncicfit(int& npar, double* grad, double& result, double* p,
                      int flag) {
  (void)grad;
  sgCICMakerP->FcnCICFit(npar, nullptr, result, p, flag);
}

namespace {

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

// Sets every _SortKey to 0 and sorts the events by ascending zenith angle.
// An angle that is not a number has no place in that order: such events go
// to the end, in their original order. Returns the end of the sorted part.
std::vector<MorvexEvent>::iterator SortByZenith(
    std::vector<MorvexEvent>& events) {
  for (MorvexEvent& event : events) event._SortKey = 0;
  auto hasAngle = [](const MorvexEvent& e) { return !std::isnan(e._Theta); };
  auto sortedEnd = events.end();
  if (!std::all_of(events.begin(), events.end(), hasAngle)) {
    sortedEnd = std::stable_partition(events.begin(), events.end(), hasAngle);
  }
  // The keys are sorted, not the records: (angle, position) pairs, so that
  // equal angles keep their order. The records then follow the cycles of
  // that permutation in place: each is copied once, and no second copy of the
  // list is held.
  const size_t n = static_cast<size_t>(sortedEnd - events.begin());
  std::vector<std::pair<double, size_t>> keys(n);
  for (size_t k = 0; k < n; ++k) keys[k] = {events[k]._Theta, k};
  std::sort(keys.begin(), keys.end());
  // from[i]: the position whose record belongs at i; set to i once placed.
  std::vector<size_t> from(n);
  for (size_t i = 0; i < n; ++i) from[i] = keys[i].second;
  keys.clear();
  keys.shrink_to_fit();
  for (size_t start = 0; start < n; ++start) {
    if (from[start] == start) continue;
    const MorvexEvent held = events[start];
    size_t at = start;
    while (from[at] != start) {
      const size_t next = from[at];
      events[at] = events[next];
      from[at] = at;
      at = next;
    }
    events[at] = held;
    from[at] = at;
  }
  return sortedEnd;
}

// Copies of the events of [begin, end) whose selected size is at least
// minSize, in the same (descending cos^2(theta)) order, each with its
// _CosTheta2 set. A size that is not a number never passes.
std::vector<MorvexEvent> WorkingList(
    std::vector<MorvexEvent>::const_iterator begin,
    std::vector<MorvexEvent>::const_iterator end, int key, double minSize) {
  std::vector<MorvexEvent> list;
  list.reserve(static_cast<size_t>(end - begin));
  for (auto it = begin; it != end; ++it) {
    if (SelectedSize(*it, key) >= minSize) list.push_back(*it);
  }
  for (MorvexEvent& copy : list) {
    const double c = std::cos(morvex::DegToRad(copy._Theta));
    copy._CosTheta2 = c * c;
  }
  return list;
}

// Bin width (the cos^2 span of the 1.3 N most inclined events of the list)
// and number of bins; sizes the static vectors. Fatal when the data give a
// width that is not positive, fewer than two bins or more bins than events.
void SetBinning(CICMaker& maker, const std::vector<MorvexEvent>& list) {
  const int n = static_cast<int>(list.size());
  const size_t j = static_cast<size_t>(n - 1.3 * maker._NCut);
  const double w = list[j]._CosTheta2 - maker._CosTheta2Max;
  maker._BinWidth = w;
  if (!(w > 0.)) {
    Message(kFatal, kRunSource, "bin width is not positive: %g", w);
  }
  const double nBins = (1. - maker._CosTheta2Max) / w;
  if (nBins < 2.) {
    Message(kFatal, kRunSource, "fewer than two bins: bin width %g", w);
  }
  if (nBins > n) {
    Message(kFatal, kRunSource, "more bins than events: bin width %g", w);
  }
  maker._NBins = static_cast<unsigned>(nBins);
  CICMaker::_CosTheta2.assign(maker._NBins, 0.);
  CICMaker::_CIC.assign(maker._NBins, 0.);
  CICMaker::_ErrCIC.assign(maker._NBins, 0.);
}

// Cut value and uncertainty of every bin i = 1 ... _NBins - 1 from the
// list's copies (reordered by size within each bin); a bin without a
// qualifying cut warns and keeps 0 and 0.
void CutValues(const CICMaker& maker, std::vector<MorvexEvent>& list, int key) {
  const unsigned nCut = maker._NCut;
  const double w = maker._BinWidth;
  std::vector<double>& cos2 = CICMaker::_CosTheta2;
  std::vector<double>& cic = CICMaker::_CIC;
  std::vector<double>& errCic = CICMaker::_ErrCIC;
  std::vector<double> sizes;
  std::vector<double> errors;
  size_t next = 0;
  for (unsigned i = 1; i < maker._NBins; ++i) {
    cos2[i] = 1. - ((i - 1) + 0.5) * w;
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
              static_cast<int>(i), cos2[i], nb, static_cast<int>(nCut));
    } else {
      cic[i] = sizes[cut];
    }
    errCic[i] = cic[i] == 0. ? 0. : CutUncertainty(sizes, nCut);
  }
}

// Entry 0 repeats bin 1 at the centre the formula gives for i = 0, above
// the vertical.
void RepeatFirstBin(double w) {
  CICMaker::_CosTheta2[0] = 1. + 0.5 * w;
  CICMaker::_CIC[0] = CICMaker::_CIC[1];
  CICMaker::_ErrCIC[0] = CICMaker::_ErrCIC[1];
}

// The first entry of the static vectors the fit reads: 1 when the repeat
// of bin 1 in entry 0 is left out (FitRepeatedEntry false), else 0.
size_t FirstFitEntry() { return CICMaker::FitRepeatedEntry ? 0 : 1; }

// Entries with a cut value and an uncertainty: the points of the fit.
int FitPoints() {
  int used = 0;
  for (size_t i = FirstFitEntry(); i < CICMaker::_CIC.size(); ++i)
    used += CICMaker::_CIC[i] != 0. && CICMaker::_ErrCIC[i] != 0.;
  return used;
}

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
  const double c = std::cos(morvex::DegToRad(kThetaMax[_Array]));
  _CosTheta2Max = c * c;
}

// A maker that goes away leaves the callback no object to work on; the next
// fit then works on the maker that runs it.
CICMaker::~CICMaker() {
  if (sgCICMakerP == this) sgCICMakerP = nullptr;
}

void CICMaker::Run(std::vector<MorvexEvent>& events, double minSize) {
  // The rank of the uncertainty, N - sqrt(N) below the largest size, lies
  // inside the bin only from N = 2 on.
  if (_NCut < 2) {
    Message(kFatal, kRunSource, "the cut needs at least 2 events above it: %u",
            _NCut);
  }
  const int key = SizeKey(_UseWeather, _UseGMF);
  const auto sortedEnd = SortByZenith(events);
  std::vector<MorvexEvent> list =
      WorkingList(events.begin(), sortedEnd, key, minSize);
  const int n = static_cast<int>(list.size());
  // The bin width takes the span of the 1.3 N most inclined events.
  if (n < 1.3 * _NCut) {
    Message(kFatal, kRunSource, "not enough data: %d", n);
  }
  SetBinning(*this, list);
  CutValues(*this, list, key);
  RepeatFirstBin(_BinWidth);
  Fit();
}

long long CICMaker::UsableEvents(const std::vector<MorvexEvent>& events,
                                 double minSize) const {
  const int key = SizeKey(_UseWeather, _UseGMF);
  long long n = 0;
  for (const MorvexEvent& e : events)
    if (!std::isnan(e._Theta) && SelectedSize(e, key) >= minSize) ++n;
  return n;
}

void CICMaker::Fit() {
  const bool useC = CICData::UseC;
  const int nFree = useC ? 4 : 3;
  const int used = FitPoints();
  if (morvex::TooFewPoints(_Fit, used, nFree, kRunSource, "cut values",
                           "coefficients"))
    return;
  morvex::FitTargetGuard<CICMaker> target(sgCICMakerP, this);
  TMinuit minuit(4);
  morvex::SetUpQuietMinuit(minuit, -1.);

  int ierflg = 0;
  const double start = _CIC[_CIC.size() / 2];
  minuit.mnparm(0, TString("S38"), start, 0.1, 0., 0., ierflg);
  minuit.mnparm(1, TString("a"), 1.0, 0.01, 0., 0., ierflg);
  minuit.mnparm(2, TString("b"), -1.0, 0.01, 0., 0., ierflg);
  minuit.mnparm(3, TString("c"), 0., useC ? 0.01 : 0., 0., 0., ierflg);

  ierflg =
      morvex::RunFit(minuit, fcncicfit, "MINIMIZE", 10000., 1., used, _Fit);
  if (ierflg != 0) {
    Message(kWarning, kRunSource, "minimization failed during Minuit %d",
            ierflg);
  }

  // The minimiser's best point is taken over even after a failure. Without
  // the cubic term c was held at 0: the maker keeps its constructed _C and
  // _ErrC.
  minuit.GetParameter(0, _S38, _ErrS38);
  minuit.GetParameter(1, _A, _ErrA);
  minuit.GetParameter(2, _B, _ErrB);
  if (useC) minuit.GetParameter(3, _C, _ErrC);

  Message(kInfo, kRunSource, "S38 = (%.4f +/- %.4f) VEM", _S38, _ErrS38);
  Message(kInfo, kRunSource, "A = (%.4f +/- %.4f)", _A, _ErrA);
  Message(kInfo, kRunSource, "B = (%.4f +/- %.4f)", _B, _ErrB);
  if (useC) {
    Message(kInfo, kRunSource, "C = (%.4f +/- %.4f)", _C, _ErrC);
  }
}

void CICMaker::FcnCICFit(int& npar, double* grad, double& result, double* p,
                         int flag) {
  (void)npar;
  (void)grad;
  (void)flag;
  const ENUMARRAY array = static_cast<ENUMARRAY>(_Array);
  double chi2 = 0.;
  for (size_t i = FirstFitEntry(); i < _CosTheta2.size(); ++i) {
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
