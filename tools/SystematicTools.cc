// Systematic variations of the energy spectrum.
#include "SystematicTools.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Efficiency.h"
#include "Messages.h"
#include "ScopedSetting.h"
#include "TH1F.h"

// Solves the symmetric matrix for its eigenvectors once all entry checks have passed, and scales
// each by the root of its eigenvalue. For n = 2 and cov = {4, 0, 0, 1} the eigenvalues are 4 and
// 1, so the moves are (2, 0) and then (0, 1).
bool CovarianceMoves(const std::vector<double>& cov, int n,
                     std::vector<std::vector<double>>& moves,
                     std::string* why) {
  // Cleared before the checks, and filled only after the last of them, so a refusal at any point
  // leaves it empty.
  moves.clear();
  auto refuse = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  // n < 1 is tested first because a negative n would turn into a huge size_t; the product is taken
  // in size_t so that it cannot overflow int.
  if (n < 1 || cov.size() != static_cast<size_t>(n) * static_cast<size_t>(n))
    return refuse("the covariance is not " + std::to_string(n) + " x " +
                  std::to_string(n));
  Eigen::MatrixXd m(n, n);
  double largest = 0.;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double v = cov[static_cast<size_t>(i) * static_cast<size_t>(n) +
                           static_cast<size_t>(j)];
      // This must come before the symmetry test: a comparison with NaN is false, so a NaN would
      // pass there unnoticed.
      if (!std::isfinite(v))
        return refuse("the covariance has an entry that is not finite");
      m(i, j) = v;
      largest = std::max(largest, std::fabs(v));
    }
  // The solver reads only the lower triangle, so a differing upper one would be ignored silently.
  // The tolerance scales with the largest entry, which makes the test independent of units.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      if (std::fabs(m(i, j) - m(j, i)) > 1e-9 * largest)
        return refuse("the covariance is not symmetric");
  // Without this return a zero matrix would be refused below, where the top eigenvalue must be
  // positive.
  if (largest == 0.) return true;  // nothing varies: no move
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
  if (solver.info() != Eigen::Success)
    return refuse("the eigenvectors of the covariance were not found");
  const Eigen::VectorXd& lambda = solver.eigenvalues();  // ascending
  const double top = lambda(n - 1);
  // The negated comparison also refuses a NaN. With ascending order, lambda(0) is the smallest
  // eigenvalue, so testing it covers the others.
  if (!(top > 0.) || lambda(0) < -1e-9 * top) {
    char buf[160];
    snprintf(buf, sizeof buf,
             "the covariance is not positive semi-definite (eigenvalue %.3g, "
             "largest %.3g)",
             lambda(0), top);
    return refuse(buf);
  }
  for (int k = n - 1; k >= 0; --k) {
    // Also drops the slightly negative eigenvalues tolerated above, so the square root never sees
    // a negative number.
    if (lambda(k) <= 1e-14 * top) continue;
    const double s = std::sqrt(lambda(k));
    std::vector<double> move(static_cast<size_t>(n));
    // An eigenvector's sign is the solver's choice: the move points the way
    // its largest component increases, so that "up" names the same move
    // whatever the solver.
    int lead = 0;
    for (int i = 1; i < n; ++i)
      if (std::fabs(solver.eigenvectors()(i, k)) >
          std::fabs(solver.eigenvectors()(lead, k)))
        lead = i;
    const double sign = solver.eigenvectors()(lead, k) < 0. ? -1. : 1.;
    for (int i = 0; i < n; ++i)
      move[static_cast<size_t>(i)] = sign * s * solver.eigenvectors()(i, k);
    moves.push_back(move);
  }
  return true;
}

namespace {

// Bin 0 of a histogram is the underflow, so bin i lands at index i - 1. A null histogram gives
// nbins zeros, keeping the length the same.
std::vector<double> Contents(const TH1F* h, int nbins) {
  std::vector<double> v;
  v.reserve(static_cast<size_t>(nbins));
  for (int i = 1; i <= nbins; ++i) v.push_back(h ? h->GetBinContent(i) : 0.);
  return v;
}

}  // namespace

SpectrumResult AnalyseSpectrum(ENUMARRAY array,
                               const std::vector<MorvexEvent>& events,
                               unsigned utcStart, unsigned utcEnd,
                               const SpectrumVariation& variation) {
  // A partial set of parameters would be ignored and pass for a variation.
  if (!variation.meanEfficiency.empty() && variation.meanEfficiency.size() != 3)
    Message(kFatal, "AnalyseSpectrum",
            "%zu mean-efficiency parameters given: the efficiency model has 3",
            variation.meanEfficiency.size());
  // Both settings are static and shared by all spectra, so they are changed before the spectrum is
  // built and restored on return or on an exception.
  const morvex::ScopedSetting<double> exposure(EnergySpectrum::ExposureScale,
                                               variation.exposureScale);
  // Without setObjective the current value is assigned to itself, which changes nothing.
  const morvex::ScopedSetting<ENUMSPECTRUMOBJECTIVE> objective(
      EnergySpectrum::Objective,
      variation.setObjective ? variation.objective : EnergySpectrum::Objective);
  std::vector<MorvexEvent> copy(events);
  if (variation.energyScale != 1.)
    for (MorvexEvent& e : copy) e._Energy *= variation.energyScale;
  EnergySpectrum s(array);
  s.BuildRawSpectrum(copy, utcStart, utcEnd, false);
  // The replacements go into the efficiency object of this spectrum after the first build; the
  // second build must follow, before Unfold, for the raw spectrum to reflect them.
  if (variation.meanEfficiency.size() == 3) {
    std::copy(variation.meanEfficiency.begin(), variation.meanEfficiency.end(),
              s._Efficiency->_MeanPar);
    s.BuildRawSpectrum(copy, utcStart, utcEnd, true);
  }
  s.Unfold(true);

  SpectrumResult r;
  // Sets how many values are copied from both parameter arrays.
  const int npar = array == kInfill ? 2 : 6;
  r.rawFit = s._RawFit;
  r.unfoldFit = s._UnfoldFit;
  r.rawParam.assign(s._RawParam, s._RawParam + npar);
  r.param.assign(s._Param, s._Param + npar);
  r.rawFlux = Contents(s._RawSpectrum, s._NBins);
  // An unfolding that did not run leaves no unfolded flux.
  r.flux = s._UnfoldFit.Ok()
               ? Contents(s._Spectrum, s._NBins)
               : std::vector<double>(static_cast<size_t>(s._NBins), 0.);
  r.meanEfficiency.assign(s._Efficiency->_MeanPar, s._Efficiency->_MeanPar + 3);
  r.efficiencyFit = s._Efficiency->_FitMean;
  r.exposure = s._Exposure;
  r.events = s._NEvents;
  return r;
}

// With shifts of +3 and -1 from one source and +4 and +2 from another, up is sqrt(9 + 16) = 5 and
// down is sqrt(1 + 0) = 1.
void QuadratureTotals(const std::vector<SystematicShift>& shifts, size_t n,
                      std::vector<double>& up, std::vector<double>& down) {
  up.assign(n, 0.);
  down.assign(n, 0.);
  for (const SystematicShift& s : shifts) {
    for (size_t i = 0; i < n; ++i) {
      // Starting from 0 makes a source without a shift in one direction add nothing there.
      double hi = 0., lo = 0.;
      for (const std::vector<double>* side : {&s.up, &s.down}) {
        // A side shorter than n, such as an empty down, is skipped like an unknown shift.
        if (i >= side->size() || !std::isfinite((*side)[i])) continue;
        hi = std::max(hi, (*side)[i]);
        lo = std::min(lo, (*side)[i]);
      }
      up[i] += hi * hi;
      down[i] += lo * lo;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    up[i] = std::sqrt(up[i]);
    down[i] = std::sqrt(down[i]);
  }
}
