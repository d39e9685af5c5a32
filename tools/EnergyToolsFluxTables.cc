// The fit objectives of the energy spectrum (the raw fit and the
// unfolding) and the tables they read: the parts of each objective that do
// not depend on the trial parameters, tabulated once per fit, and the model
// at the tabulated nodes kept with the parameters it was formed for.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "EnergyToolsFluxInternal.h"

using namespace morvex::flux;

namespace {

// The nodes of LogIntegrate's rule on [lo, hi] with n double intervals, in
// the order in which it visits them (lower end, upper end, then the inner
// nodes upwards): their log-energies as the rule forms them, their
// energies, and a tabulated factor of the integrand at each. Sum repeats
// the rule's arithmetic, so that for an integrand f(x) = factor(x) * g(x)
// formed in the same order the result equals LogIntegrate's. The weight of
// a node folds the rule's coefficient, the energy and the factor into one
// number: the weighted sum of g is the same rule, equal to Sum up to the
// rounding of the regrouped products and sums.
struct LogSimpsonNodes {
  template <typename Factor>
  LogSimpsonNodes(double lo, double hi, int n, Factor factor) {
    const double ua = std::log(lo);
    const double ub = std::log(hi);
    fH = (ub - ua) * 0.5 / n;
    const size_t size = 2 * static_cast<size_t>(n) + 1;
    fU.resize(size);
    fU[0] = ua;
    fU[1] = ub;
    for (int i = 1; i < 2 * n; ++i)
      fU[static_cast<size_t>(i) + 1] = ua + i * fH;
    fX.resize(size);
    fFactor.resize(size);
    fWeight.resize(size);
    const double scale = 2 * fH / 3;
    for (size_t k = 0; k < size; ++k) {
      fX[k] = std::exp(fU[k]);
      fFactor[k] = factor(fX[k]);
      // 1/2 at the ends, then 2, 1, 2, ..., 2 for the inner nodes.
      const double c = k < 2 ? 0.5 : (k % 2 == 0 ? 2. : 1.);
      fWeight[k] = scale * c * fX[k] * fFactor[k];
    }
  }
  // term(x, factor, model) is x times the integrand at x, where model is
  // the model value at the node, taken from `model` (one entry per node, in
  // the order of fX).
  template <typename Term>
  double Sum(const double* model, Term term) const {
    const double ga = term(fX[0], fFactor[0], model[0]);
    const double gb = term(fX[1], fFactor[1], model[1]);
    double sum = 0.5 * (ga + gb);
    const int inner = static_cast<int>(fX.size()) - 2;
    for (int i = 1; i <= inner; ++i) {
      const size_t k = static_cast<size_t>(i) + 1;
      const double v = term(fX[k], fFactor[k], model[k]);
      sum += (i % 2 == 1) ? 2 * v : v;
    }
    return 2 * fH * sum / 3;
  }
  double fH = 0.;
  std::vector<double> fU, fX, fFactor, fWeight;
};

// The powers of the model at a set of energies for the last kSlots pairs
// of the parameters they depend on: the lower power law depends on (Ea,
// g1), the upper one on (Ea, g2), the suppression term on (Es, dg). The
// minimiser mostly changes one parameter at a time (derivatives) and then
// returns to the point it started from, so a power is computed again only
// for a pair it has not kept.
class PowerCache {
 public:
  static constexpr int kSlots = 3;
  void Reset(size_t n) {
    for (Slot& s : fSlots) {
      s.values.assign(n, 0.);
      s.valid = false;
      s.used = s.stamp = 0;
    }
    fClock = 0;
  }
  // The values for (a, b); `fresh` is true when they are not kept and must
  // be computed into the returned vector (the least recently used slot).
  std::vector<double>& Find(double a, double b, bool& fresh) {
    unsigned long long stamp = 0;
    return Find(a, b, fresh, stamp);
  }
  // The same, with the stamp of the values: a number that changes whenever
  // the returned vector holds other values than at an earlier call.
  std::vector<double>& Find(double a, double b, bool& fresh,
                            unsigned long long& stamp) {
    Slot* oldest = &fSlots[0];
    for (Slot& s : fSlots) {
      if (s.valid && s.a == a && s.b == b) {
        s.used = ++fClock;
        fresh = false;
        stamp = s.stamp;
        return s.values;
      }
      if (!s.valid || (oldest->valid && s.used < oldest->used)) oldest = &s;
    }
    oldest->valid = true;
    oldest->a = a;
    oldest->b = b;
    oldest->used = ++fClock;
    oldest->stamp = fClock;
    fresh = true;
    stamp = oldest->stamp;
    return oldest->values;
  }

 private:
  struct Slot {
    std::vector<double> values;
    bool valid = false;
    double a = 0., b = 0.;
    unsigned long long used = 0, stamp = 0;
  };
  Slot fSlots[kSlots];
  unsigned long long fClock = 0;
};

// The spectrum model at a fixed set of energies for a sequence of parameter
// sets, with the same operations as FcnSpectrum (so with the same values),
// each power kept with its parameters (see PowerCache).
class CachedModel {
 public:
  void SetEnergies(std::vector<double> energies) {
    fX = std::move(energies);
    const size_t n = fX.size();
    fLow.Reset(n);
    fUp.Reset(n);
    fSupp.Reset(n);
    fValue.assign(n, 0.);
  }
  // The model values at the energies for the parameter array p.
  const std::vector<double>& Evaluate(int array, const double* p) {
    morvex::flux::ModelShape m;
    if (!morvex::flux::ShapeOf(array, p, m)) {
      Message(kFatal, "EnergySpectrum::FcnSpectrum", "unknown array type: %d",
              array);
      return fValue;
    }
    const double norm = 1. + std::pow(m.ea / m.es, m.dg);
    bool freshLow = false, freshUp = false, freshSupp = false;
    std::vector<double>& low = fLow.Find(m.ea, m.g1, freshLow);
    std::vector<double>& up = fUp.Find(m.ea, m.g2, freshUp);
    std::vector<double>& supp = fSupp.Find(m.es, m.dg, freshSupp);
    for (size_t k = 0; k < fX.size(); ++k) {
      const double x = fX[k];
      // Every energy, so that the term stays valid when Ea moves.
      if (freshSupp) supp[k] = 1. + std::pow(x / m.es, m.dg);
      if (x > m.ea) {
        if (freshUp) up[k] = std::pow(x / m.ea, -m.g2);
        fValue[k] = m.j0 * up[k] * norm / supp[k];
      } else {
        if (freshLow) low[k] = std::pow(x / m.ea, -m.g1);
        fValue[k] = m.j0 * low[k];
      }
    }
    return fValue;
  }

 private:
  std::vector<double> fX, fValue;
  PowerCache fLow, fUp, fSupp;
};

// The integrals of the model over the node sets of a fit's tables, formed
// from the tabulated log-energies of the nodes (gLogPowerFits). A power
// (x / c)^e is formed as exp(e (ln x - ln c)). Along a run of nodes equally
// spaced in ln x (the inner nodes of one integral) the powers form a
// geometric sequence: the first node of a run is computed with exp, each
// following one as its predecessor times exp(e h). A run holds at most
// kRunLength nodes, so that the rounding of the products stays within a
// few units in the last place. Where ln c has no meaning (c not positive,
// or c or e not finite) the powers are formed with pow as (x / c)^e, as the
// model itself does. The powers are kept with their parameters (see
// PowerCache), the suppression term as its inverse.
//
// Each integral is split at the break: J0 times the weighted sum of the
// lower power law over the nodes at or below Ea, plus J0 (1 + (Ea/Es)^dg)
// times that of the upper power law over the suppression term above it.
// The two sums are kept with the powers they are formed from, so that a
// change of J0 alone costs one product per integral, and a change of g1
// alone touches the few nodes below the break.
class LogPowerModel {
 public:
  static constexpr size_t kRunLength = 32;

  // The node sets, then `extra` energies each on its own with weight 1
  // (their integral is the model value there).
  void SetNodes(const std::vector<LogSimpsonNodes>& nodes,
                const std::vector<double>& extra) {
    fX.clear();
    fU.clear();
    fW.clear();
    fRuns.clear();
    fSteps.clear();
    fGroups.clear();
    for (const LogSimpsonNodes& n : nodes) {
      const size_t first = fX.size();
      fX.insert(fX.end(), n.fX.begin(), n.fX.end());
      fU.insert(fU.end(), n.fU.begin(), n.fU.end());
      fW.insert(fW.end(), n.fWeight.begin(), n.fWeight.end());
      fGroups.push_back(first);
      // The two ends on their own, then the inner nodes (step fH).
      const int step = static_cast<int>(fSteps.size());
      fSteps.push_back(n.fH);
      fRuns.push_back({first, first + 1, -1});
      if (n.fX.size() > 1) fRuns.push_back({first + 1, first + 2, -1});
      for (size_t b = first + 2; b < fX.size(); b += kRunLength)
        fRuns.push_back({b, std::min(b + kRunLength, fX.size()), step});
    }
    for (double x : extra) {
      fGroups.push_back(fX.size());
      fRuns.push_back({fX.size(), fX.size() + 1, -1});
      fX.push_back(x);
      fU.push_back(std::log(x));
      fW.push_back(1.);
    }
    fGroups.push_back(fX.size());
    const size_t n = fX.size();
    fLow.Reset(n);
    fUp.Reset(n);
    fInvSupp.Reset(n);
    const size_t groups = fGroups.size() - 1;
    fLowSum.assign(groups, 0.);
    fUpSum.assign(groups, 0.);
    fResult.assign(groups, 0.);
    fRatio.assign(fSteps.size(), 0.);
    fLowStamp = fUpStamp = fSuppStamp = 0;
  }

  // The integrals (one per node set, then one per extra energy) for the
  // parameter array p.
  const std::vector<double>& Integrals(int array, const double* p) {
    morvex::flux::ModelShape m;
    if (!morvex::flux::ShapeOf(array, p, m)) {
      Message(kFatal, "EnergySpectrum::FcnSpectrum", "unknown array type: %d",
              array);
      return fResult;
    }
    const double norm = 1. + std::pow(m.ea / m.es, m.dg);
    bool fresh = false;
    unsigned long long lowStamp = 0, upStamp = 0, suppStamp = 0;
    std::vector<double>& low = fLow.Find(m.ea, m.g1, fresh, lowStamp);
    if (fresh) Power(m.ea, -m.g1, low, m.ea, kBelow);
    std::vector<double>& up = fUp.Find(m.ea, m.g2, fresh, upStamp);
    if (fresh) Power(m.ea, -m.g2, up, m.ea, kAbove);
    std::vector<double>& invSupp = fInvSupp.Find(m.es, m.dg, fresh, suppStamp);
    if (fresh) {
      Power(m.es, m.dg, invSupp, m.ea, kEverywhere);
      for (double& v : invSupp) v = 1. / (1. + v);
    }
    const size_t groups = fResult.size();
    if (lowStamp != fLowStamp) {
      for (size_t g = 0; g < groups; ++g)
        fLowSum[g] =
            SideSum(g, m.ea, kBelow, [&](size_t k) { return fW[k] * low[k]; });
      fLowStamp = lowStamp;
    }
    if (upStamp != fUpStamp || suppStamp != fSuppStamp) {
      for (size_t g = 0; g < groups; ++g)
        fUpSum[g] = SideSum(g, m.ea, kAbove, [&](size_t k) {
          return fW[k] * up[k] * invSupp[k];
        });
      fUpStamp = upStamp;
      fSuppStamp = suppStamp;
    }
    const double upScale = m.j0 * norm;
    for (size_t g = 0; g < groups; ++g)
      fResult[g] = m.j0 * fLowSum[g] + upScale * fUpSum[g];
    return fResult;
  }

 private:
  struct Run {
    size_t begin, end;
    int step;  // index into fSteps; -1: a single node
  };
  // The nodes a power is needed at, relative to the break.
  enum Side { kBelow, kAbove, kEverywhere };

  // The sum of term(k) over the nodes of group g on `side` (kBelow: at or
  // below ea; kAbove: above it). The ends of a node set (its first two
  // nodes) are tested one by one; its inner nodes ascend, so those below
  // the break are a leading part of them. Four partial sums, so that the
  // additions need not wait for each other.
  template <typename Term>
  double SideSum(size_t g, double ea, Side side, Term term) const {
    const size_t first = fGroups[g], end = fGroups[g + 1];
    const size_t inner = first + std::min<size_t>(end - first, 2);
    double s0 = 0., s1 = 0., s2 = 0., s3 = 0.;
    for (size_t k = first; k < inner; ++k)
      if ((fX[k] > ea) == (side == kAbove)) s0 += term(k);
    const size_t split = static_cast<size_t>(
        std::upper_bound(fX.begin() + static_cast<std::ptrdiff_t>(inner),
                         fX.begin() + static_cast<std::ptrdiff_t>(end), ea) -
        fX.begin());
    size_t k = side == kAbove ? split : inner;
    const size_t stop = side == kAbove ? end : split;
    for (; k + 4 <= stop; k += 4) {
      s0 += term(k);
      s1 += term(k + 1);
      s2 += term(k + 2);
      s3 += term(k + 3);
    }
    for (; k < stop; ++k) s0 += term(k);
    return (s0 + s1) + (s2 + s3);
  }

  // out[k] = (x_k / c)^e at every energy of the runs that hold a node on
  // `side` of the break ea (the nodes of a run ascend).
  void Power(double c, double e, std::vector<double>& out, double ea,
             Side side) {
    const size_t n = fX.size();
    if (!(c > 0.) || !std::isfinite(c) || !std::isfinite(e)) {
      for (size_t k = 0; k < n; ++k) out[k] = std::pow(fX[k] / c, e);
      return;
    }
    const double lc = std::log(c);
    for (size_t j = 0; j < fSteps.size(); ++j)
      fRatio[j] = std::exp(e * fSteps[j]);
    for (const Run& r : fRuns) {
      if (side == kBelow && fX[r.begin] > ea) continue;
      if (side == kAbove && !(fX[r.end - 1] > ea)) continue;
      double v = std::exp(e * (fU[r.begin] - lc));
      out[r.begin] = v;
      if (r.step < 0) continue;
      const double q = fRatio[static_cast<size_t>(r.step)];
      if (!(q > 0.) || !std::isfinite(q)) {
        for (size_t k = r.begin + 1; k < r.end; ++k)
          out[k] = std::exp(e * (fU[k] - lc));
        continue;
      }
      // Two interleaved sequences with the ratio q^2, so that each product
      // need not wait for the one before it.
      const double q2 = q * q;
      double w = v * q;
      size_t k = r.begin + 1;
      for (; k + 2 <= r.end; k += 2) {
        out[k] = w;
        out[k + 1] = v *= q2;
        w *= q2;
      }
      if (k < r.end) out[k] = w;
    }
  }

  std::vector<double> fX, fU, fW, fSteps, fRatio;
  std::vector<Run> fRuns;
  std::vector<size_t> fGroups;  // first node of each group; last: the end
  PowerCache fLow, fUp, fInvSupp;
  std::vector<double> fLowSum, fUpSum, fResult;
  unsigned long long fLowStamp = 0, fUpStamp = 0, fSuppStamp = 0;
};

// The energies of a list of node sets followed by `extra`, for a
// CachedModel, with the offset of each set's first node.
std::vector<double> NodeEnergies(const std::vector<LogSimpsonNodes>& nodes,
                                 std::vector<size_t>& offsets,
                                 const std::vector<double>& extra) {
  std::vector<double> x;
  offsets.clear();
  for (const LogSimpsonNodes& n : nodes) {
    offsets.push_back(x.size());
    x.insert(x.end(), n.fX.begin(), n.fX.end());
  }
  offsets.push_back(x.size());
  x.insert(x.end(), extra.begin(), extra.end());
  return x;
}

// The model at the nodes of a fit's tables, in the form gLogPowerFits
// selects when the tables are built: the values at the nodes (fPlain), or
// the integrals themselves (fLog).
struct NodeModel {
  void SetNodes(const std::vector<LogSimpsonNodes>& nodes,
                const std::vector<double>& extra,
                std::vector<size_t>& offsets) {
    fLogPowers = morvex::flux::gLogPowerFits;
    std::vector<double> x = NodeEnergies(nodes, offsets, extra);
    if (fLogPowers)
      fLog.SetNodes(nodes, extra);
    else
      fPlain.SetEnergies(std::move(x));
  }
  bool fLogPowers = false;
  CachedModel fPlain;
  LogPowerModel fLog;
};

// The integral of factor(x) over [lo, hi] by the log-Simpson rule with n
// double intervals.
template <typename Factor>
double NodeIntegral(double lo, double hi, int n, Factor factor) {
  const LogSimpsonNodes nodes(lo, hi, n, factor);
  double sum = 0.;
  for (double w : nodes.fWeight) sum += w;
  return sum;
}

// The break energy Ea of a parameter array (0 for an unknown array).
double BreakOf(int array, const double* p) {
  morvex::flux::ModelShape m{};
  return morvex::flux::ShapeOf(array, p, m) ? m.ea : 0.;
}

// The model has a kink at Ea. A rule whose nodes stay where they are puts
// a kink into an integral of the model wherever Ea crosses a node: small,
// but the minimiser's second differences, taken with steps of the small
// conditional error of Ea (J0 is the flux at Ea), turn it into a
// meaningless Hessian. This is the change that makes the integral over the
// node set `n` smooth in Ea: the Simpson panel (two node intervals) that
// holds Ea is integrated as its two sides [u0, ln Ea] and [ln Ea, u2], each
// by Simpson's rule with its own midpoint, the tabulated factor taken from
// the quadratic through the panel's three nodes (in ln E); the result is
// that minus the panel's tabulated sum. At the panel's ends one side
// vanishes and the other is the panel's own rule, so the correction goes
// to 0 there and the integral stays continuous, and so does its derivative
// up to the rule's own error. Zero when Ea lies outside the node set.
double BreakPanelCorrection(EnergySpectrum& s, const LogSimpsonNodes& n,
                            double* p, double ea) {
  const size_t size = n.fX.size();
  if (size < 3 || !(n.fX[0] < ea && ea < n.fX[1])) return 0.;
  const double ua = std::log(ea);
  const size_t panels = (size - 1) / 2;
  const double h = n.fH;
  size_t panel = static_cast<size_t>(std::max(0., (ua - n.fU[0]) / (2 * h)));
  panel = std::min(panel, panels - 1);
  // Node j of the rule (0 .. 2 panels) in the order of the node set.
  auto index = [size](size_t j) {
    return j == 0 ? size_t{0} : (j == size - 1 ? size_t{1} : j + 1);
  };
  const size_t k0 = index(2 * panel), k1 = index(2 * panel + 1),
               k2 = index(2 * panel + 2);
  const double u0 = n.fU[k0], u1 = n.fU[k1], u2 = n.fU[k2];
  const double f0 = n.fFactor[k0], f1 = n.fFactor[k1], f2 = n.fFactor[k2];
  auto factor = [&](double u) {
    return f0 * (u - u1) * (u - u2) / ((u0 - u1) * (u0 - u2)) +
           f1 * (u - u0) * (u - u2) / ((u1 - u0) * (u1 - u2)) +
           f2 * (u - u0) * (u - u1) / ((u2 - u0) * (u2 - u1));
  };
  // x times the integrand at x (with the factor f there).
  auto term = [&](double x, double f) { return x * f * s.FcnSpectrum(x, p); };
  const double g0 = term(n.fX[k0], f0), g2 = term(n.fX[k2], f2);
  const double tabulated = (u2 - u0) / 6. * (g0 + 4. * term(n.fX[k1], f1) + g2);
  const double ga = ea * factor(ua) * s.FcnSpectrum(ea, p);
  const double ul = 0.5 * (u0 + ua), ur = 0.5 * (ua + u2);
  const double low =
      (ua - u0) / 6. * (g0 + 4. * term(std::exp(ul), factor(ul)) + ga);
  const double up =
      (u2 - ua) / 6. * (ga + 4. * term(std::exp(ur), factor(ur)) + g2);
  return low + up - tabulated;
}

// The normal density of e0 around x with the absolute resolution at x.
double ResolutionDensity(EnergySpectrum& s, double e0, double x) {
  const double w = s.SDResolution(x) * x;
  const double z = (x - e0) / 1.4142135623730951 / w;
  return std::exp(-z * z) / std::sqrt(2. * morvex::kPi * w * w);
}

// The Poisson likelihood-ratio term of a bin with n events and expectation
// mu: 2 (mu - n + n ln(n / mu)), 2 mu for an empty bin, +infinity for
// events where none are expected.
double PoissonDeviance(double n, double mu) {
  if (n <= 0.) return 2. * mu;
  if (!(mu > 0.)) return HUGE_VAL;
  return 2. * (mu - n + n * std::log(n / mu));
}

// The largest contribution of one bin to the objectives: that of a bin
// with events where the model expects none (or so few that the term
// overflows). The chi-square tends to +infinity there; capped, it stays
// finite and never falls as the expectation shrinks towards 0, so that a
// model which expects nothing in the filled bins (say at huge indices,
// whose powers underflow to 0) is never a minimum.
constexpr double kBinChi2Cap = 1e30;

// The chi-square term of a bin with the flux j against the model m with
// the uncertainty sigma: 0 for an empty bin without expectation, the cap
// for a filled one.
double BinChi2(double j, double m, double sigma) {
  if (!(sigma > 0.)) return j > 0. ? kBinChi2Cap : 0.;
  return std::min(Square((j - m) / sigma), kBinChi2Cap);
}

}  // namespace

namespace morvex {
namespace flux {

// The parts of the raw objective that do not depend on the trial
// parameters: per bin its width, the efficiency at its centre, and the
// nodes of the expected-count integral with the efficiency at each.
struct RawFitTables {
  explicit RawFitTables(const EnergySpectrum& s)
      : fObjective(EnergySpectrum::Objective) {
    const Efficiency& eff = *s._Efficiency;
    for (int i = 1; i <= s._NBins; ++i) {
      fDE.push_back(s._BinEdges[i] - s._BinEdges[i - 1]);
      fCentreEps.push_back(eff.MeanValue(s._BinCenters[i], nullptr));
      fCentres.push_back(s._BinCenters[i]);
      fNodes.emplace_back(
          s._BinEdges[i - 1], s._BinEdges[i], 20,
          [&eff](double x) { return eff.MeanValue(x, nullptr); });
    }
    fModel.SetNodes(fNodes, fCentres, fOffsets);
  }
  ENUMSPECTRUMOBJECTIVE fObjective;  // the form in force at construction
  std::vector<double> fDE, fCentreEps, fCentres;
  std::vector<LogSimpsonNodes> fNodes;
  std::vector<size_t> fOffsets;  // of each bin's nodes; last: the centres
  mutable NodeModel fModel;      // at the nodes, then at the centres
};

// The parts of the unfolding objective that do not depend on the trial
// parameters: per bin its width, the target (the efficiency-weighted
// raw-fit model at the centre), and the nodes of the folding integral with
// the efficiency at the centre times the normal density of the centre
// around each node.
//
// With the bin averages (any objective but kBinCentreChi2) the target is
// the efficiency-weighted raw-fit model averaged over the bin, and the
// factor at a node x the efficiency times the normal density of the
// reconstructed energy around x averaged over the bin (an inner log-Simpson
// sum over the bin's reconstructed energies, tabulated once per fit): the
// folded trial model averaged over the bin is then one weighted sum of the
// model, as cheap as the one at the centre.
struct UnfoldFitTables {
  explicit UnfoldFitTables(EnergySpectrum& s)
      : fAverage(EnergySpectrum::Objective != kBinCentreChi2) {
    if (fAverage) {
      BuildBinAverages(s);
      return;
    }
    const Efficiency& eff = *s._Efficiency;
    for (int i = 1; i <= s._NBins; ++i) {
      const double ec = s._BinCenters[i];
      fDE.push_back(s._BinEdges[i] - s._BinEdges[i - 1]);
      const double eps = eff.MeanValue(ec, nullptr);
      fTarget.push_back(eps * s.FcnSpectrum(ec, s._RawParam));
      const double sc = s.SDResolution(ec) * ec;
      const double lower = std::max(kEMin[s._Array], ec - 3. * sc);
      const double upper = ec + 3. * sc;
      fNodes.emplace_back(lower, upper, 50, [&s, ec, eps](double x) {
        const double w = s.SDResolution(x) * x;
        const double z = (x - ec) / 1.4142135623730951 / w;
        return eps * std::exp(-z * z) / std::sqrt(2. * morvex::kPi * w * w);
      });
    }
    fModel.SetNodes(fNodes, {}, fOffsets);
  }

  void BuildBinAverages(EnergySpectrum& s) {
    const Efficiency& eff = *s._Efficiency;
    for (int i = 1; i <= s._NBins; ++i) {
      const double lo = s._BinEdges[i - 1], hi = s._BinEdges[i];
      const double dE = hi - lo;
      fDE.push_back(dE);
      // Split at the raw break, so that the rule keeps its accuracy.
      auto raw = [&](double x) {
        return eff.MeanValue(x, nullptr) * s.FcnSpectrum(x, s._RawParam);
      };
      const double ea = BreakOf(s._Array, s._RawParam);
      fTarget.push_back((lo < ea && ea < hi ? NodeIntegral(lo, ea, 20, raw) +
                                                  NodeIntegral(ea, hi, 20, raw)
                                            : NodeIntegral(lo, hi, 20, raw)) /
                        dE);
      const LogSimpsonNodes inner(
          lo, hi, 16, [&eff](double e0) { return eff.MeanValue(e0, nullptr); });
      const double lower =
          std::max(kEMin[s._Array], lo - 3. * s.SDResolution(lo) * lo);
      const double upper = hi + 3. * s.SDResolution(hi) * hi;
      fNodes.emplace_back(lower, upper, 50, [&](double x) {
        double kernel = 0.;
        for (size_t j = 0; j < inner.fX.size(); ++j)
          kernel += inner.fWeight[j] * ResolutionDensity(s, inner.fX[j], x);
        return kernel / dE;
      });
    }
    fModel.SetNodes(fNodes, {}, fOffsets);
  }

  bool fAverage;  // bin averages (the form in force at construction)
  std::vector<double> fDE, fTarget;
  std::vector<LogSimpsonNodes> fNodes;
  std::vector<size_t> fOffsets;  // of each bin's nodes
  mutable NodeModel fModel;      // at the nodes
};

// The tables of the fit that is running, with the spectrum they belong to:
// set for the duration of one fit, so that the objective builds them once
// per fit instead of at every call. An objective called outside a fit (or
// on another spectrum) builds its own.
template <typename Tables>
class FitTables {
 public:
  explicit FitTables(EnergySpectrum& s)
      : fTables(s), fPrevious(sgActive), fPreviousOwner(sgOwner) {
    sgActive = &fTables;
    sgOwner = &s;
  }
  ~FitTables() {
    sgActive = fPrevious;
    sgOwner = fPreviousOwner;
  }
  FitTables(const FitTables&) = delete;
  FitTables& operator=(const FitTables&) = delete;

  static const Tables* Active(const EnergySpectrum* s) {
    return sgOwner == s ? sgActive : nullptr;
  }
  // The active tables of s, or tables built for one evaluation and kept in
  // `local` (an objective called outside its fit).
  static const Tables& ActiveOrBuilt(EnergySpectrum& s,
                                     std::unique_ptr<Tables>& local) {
    if (const Tables* active = Active(&s)) return *active;
    local = std::make_unique<Tables>(s);
    return *local;
  }

 private:
  Tables fTables;
  const Tables* fPrevious;
  const EnergySpectrum* fPreviousOwner;
  static const Tables* sgActive;
  static const EnergySpectrum* sgOwner;
};
template <typename Tables>
const Tables* FitTables<Tables>::sgActive = nullptr;
template <typename Tables>
const EnergySpectrum* FitTables<Tables>::sgOwner = nullptr;
RawFitScope::RawFitScope(EnergySpectrum& s)
    : fTables(std::make_unique<FitTables<RawFitTables>>(s)) {}
RawFitScope::~RawFitScope() = default;

UnfoldFitScope::UnfoldFitScope(EnergySpectrum& s)
    : fTables(std::make_unique<FitTables<UnfoldFitTables>>(s)) {}
UnfoldFitScope::~UnfoldFitScope() = default;

}  // namespace flux
}  // namespace morvex

void EnergySpectrum::FcnRawSpectrumFit(int& /*npar*/, double* /*grad*/,
                                       double& result, double* p,
                                       int /*flag*/) {
  std::unique_ptr<RawFitTables> local;
  const RawFitTables& t = FitTables<RawFitTables>::ActiveOrBuilt(*this, local);
  // Either the model at the nodes and the centres, or the integrals over
  // each bin's nodes followed by the model at the centres.
  const bool logPowers = t.fModel.fLogPowers;
  const std::vector<double>& model = logPowers
                                         ? t.fModel.fLog.Integrals(_Array, p)
                                         : t.fModel.fPlain.Evaluate(_Array, p);
  const double* centres =
      model.data() +
      (logPowers ? static_cast<size_t>(_NBins) : t.fOffsets.back());
  const double ea = BreakOf(_Array, p);

  result = 0.;
  for (int i = 1; i <= _NBins; ++i) {
    const size_t b = static_cast<size_t>(i - 1);
    const double jobs = _RawSpectrum->GetBinContent(i);
    double m = t.fCentreEps[b] * centres[b];
    // The expected number of events in the bin: the log-Simpson sum of
    // intgrd_nexp, term by term as LogIntegrate forms it (or its weighted
    // form).
    double nexp = logPowers
                      ? _Exposure * model[b]
                      : t.fNodes[b].Sum(model.data() + t.fOffsets[b],
                                        [&](double x, double eps, double j) {
                                          return x * (_Exposure * j * eps);
                                        });
    // The bin averages integrate the panel that holds the break as its two
    // sides (see BreakPanelCorrection).
    if (t.fObjective != kBinCentreChi2)
      nexp += _Exposure * BreakPanelCorrection(*this, t.fNodes[b], p, ea);
    // A trial point where the model has no meaning (an expected count below
    // 0, infinite or not a number, as for a flux below 0, a negative
    // suppression energy or powers that overflow at huge indices) gets no
    // chi-square at all: NaN, which the minimiser takes as +infinity, above
    // every valid point. Skipping such bins like the bins without
    // expectation would give the unphysical region the smallest chi-square
    // and trap the fit there.
    if (!(nexp >= 0.) || !std::isfinite(nexp) || !std::isfinite(m)) {
      result = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (t.fObjective == kBinnedPoisson) {
      result += std::min(PoissonDeviance(_LogEHist->GetBinContent(i), nexp),
                         kBinChi2Cap);
      continue;
    }
    // The bin average of the model times the efficiency.
    if (t.fObjective == kBinAverageChi2) m = nexp / (t.fDE[b] * _Exposure);
    const double sigma = std::sqrt(nexp) / (t.fDE[b] * _Exposure);
    result += BinChi2(jobs, m, sigma);
  }
}

void EnergySpectrum::FcnUnfoldFit(int& /*npar*/, double* /*grad*/,
                                  double& result, double* p, int /*flag*/) {
  std::unique_ptr<UnfoldFitTables> local;
  const UnfoldFitTables& t =
      FitTables<UnfoldFitTables>::ActiveOrBuilt(*this, local);
  const bool logPowers = t.fModel.fLogPowers;
  const std::vector<double>& model = logPowers
                                         ? t.fModel.fLog.Integrals(_Array, p)
                                         : t.fModel.fPlain.Evaluate(_Array, p);
  const double ea = BreakOf(_Array, p);

  result = 0.;
  for (int i = 1; i <= _NBins; ++i) {
    const size_t b = static_cast<size_t>(i - 1);
    // The folded trial model at the bin centre: the log-Simpson sum of
    // intgrd_unfoldfit, whose factors other than the model are tabulated.
    double f = logPowers
                   ? model[b]
                   : t.fNodes[b].Sum(model.data() + t.fOffsets[b],
                                     [](double x, double kernel, double j) {
                                       return x * (kernel * j);
                                     });
    if (t.fAverage) f += BreakPanelCorrection(*this, t.fNodes[b], p, ea);
    // As in the raw fit, a folded model that is not finite has no meaning.
    if (!std::isfinite(f)) {
      result = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    const double sigma = f > 0. ? std::sqrt(f / (t.fDE[b] * _Exposure))
                                : _RawErrSpectrum->GetBinContent(i);
    if (sigma > 0.)
      result += std::min(Square((t.fTarget[b] - f) / sigma), kBinChi2Cap);
  }
}
