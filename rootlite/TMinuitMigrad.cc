// MIGRAD: variable-metric minimisation with Fletcher's switching update
// (Davidon-Fletcher-Powell, plus the Broyden-Fletcher-Goldfarb-Shanno term
// when the step shows more curvature than the matrix predicts).
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

#include "TMinuitImpl.h"

namespace rootlite {

const double kEps2 = 2. * std::sqrt(kEps);

StrategySettings SettingsFor(int strategy) {
  if (strategy <= 0) return {2, 0.5, 0.1, 3, 0.5, 0.1};
  if (strategy == 1) return {3, 0.3, 0.05, 5, 0.3, 0.05};
  return {5, 0.1, 0.02, 7, 0.1, 0.02};
}

bool MakePosDef(Eigen::MatrixXd& m) {
  const int n = static_cast<int>(m.rows());
  if (n == 0) return false;
  bool changed = false;
  // A non-positive diagonal element cannot belong to a positive definite
  // matrix: take its magnitude (or 1 when it vanishes).
  for (int i = 0; i < n; ++i) {
    if (!(m(i, i) > 0.)) {
      m(i, i) = (std::isfinite(m(i, i)) && m(i, i) != 0.) ? -m(i, i) : 1.;
      changed = true;
    }
  }
  // Eigenvalues of the matrix scaled to unit diagonal.
  Eigen::VectorXd s(n);
  for (int i = 0; i < n; ++i) s(i) = 1. / std::sqrt(m(i, i));
  const Eigen::MatrixXd p = s.asDiagonal() * m * s.asDiagonal();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(p, Eigen::EigenvaluesOnly);
  if (es.info() != Eigen::Success) return changed;
  const double pmin = es.eigenvalues().minCoeff();
  const double pmax = std::max(es.eigenvalues().maxCoeff(), 1.);
  const double epspdf = std::max(1e-6, kEps2);
  if (pmin > epspdf * pmax) return changed;
  // Raise every scaled diagonal element by the smallest eigenvalue's
  // shortfall (plus a margin) so that the matrix becomes positive definite.
  const double padd = 1e-3 * pmax - pmin;
  for (int i = 0; i < n; ++i) m(i, i) *= 1. + padd;
  return true;
}

}  // namespace rootlite

using rootlite::Gradient;
using rootlite::kEps;
using rootlite::kEps2;

namespace {

// EDM of a gradient with the inverse Hessian w: 1/2 g^T w g.
double Edm(const Eigen::VectorXd& g, const Eigen::MatrixXd& w) {
  return 0.5 * g.dot(w * g);
}

// The EDM that MIGRAD steers by: the variable-metric estimate enlarged by
// the matrix's recent relative change dcovar, (1 + 3 dcovar) EDM, so that a
// matrix still far from the Hessian cannot declare convergence early.
double IterationEdm(const Eigen::VectorXd& g, const Eigen::MatrixXd& w,
                    double dcovar) {
  return (1. + 3. * dcovar) * Edm(g, w);
}

// Fletcher's switching update of the inverse Hessian w after the step dx
// that changed the gradient by dg; dcovar follows the relative size of the
// change. Leaves w alone when the step carries no usable curvature.
void UpdateMatrix(Eigen::MatrixXd& w, const Eigen::VectorXd& dx,
                  const Eigen::VectorXd& dg, double& dcovar) {
  const double delgam = dx.dot(dg);
  const Eigen::VectorXd vg = w * dg;
  const double gvg = dg.dot(vg);
  if (!(delgam > 0.) || !(gvg > 0.) || !std::isfinite(delgam + gvg)) return;
  Eigen::MatrixXd upd =
      dx * dx.transpose() / delgam - vg * vg.transpose() / gvg;
  if (delgam > gvg) {
    const Eigen::VectorXd u = dx / delgam - vg / gvg;
    upd += gvg * u * u.transpose();
  }
  w += upd;
  const double sumW = w.cwiseAbs().sum();
  if (sumW > 0.) dcovar = 0.5 * (dcovar + upd.cwiseAbs().sum() / sumW);
}

}  // namespace

Gradient TMinuit::Impl::InitialGradient(const Eigen::VectorXd& errors) const {
  const int n = static_cast<int>(errors.size());
  Gradient g{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
  for (int i = 0; i < n; ++i) {
    // An error estimate e means a change of UP in f over e: curvature
    // 2 UP / e^2, and a gradient of that curvature times e as first guess.
    const double e = errors(i);
    g.g2(i) = 2. * up / (e * e);
    g.grd(i) = g.g2(i) * e;
    g.gstep(i) = std::max(8. * kEps2, 0.1 * e);
  }
  return g;
}

bool TMinuit::Impl::NumericalGradient(const Eigen::VectorXd& x, double fx,
                                      Gradient& g) {
  const rootlite::StrategySettings st = rootlite::SettingsFor(strategy);
  const int n = static_cast<int>(x.size());
  // Smallest change of f that is well above rounding.
  const double dfmin = 8. * kEps2 * (std::fabs(fx) + up);
  const double vrysml = 8. * kEps * kEps;
  Eigen::VectorXd xt = x;
  for (int i = 0; i < n; ++i) {
    const double epspri = kEps2 + std::fabs(g.grd(i) * kEps2);
    double stepBefore = 0.;
    for (int cycle = 0; cycle < st.gradCycles; ++cycle) {
      // Step for which the second-order term changes f by about dfmin,
      // kept within a factor 10 of the previous step.
      const double optimal = std::sqrt(dfmin / (std::fabs(g.g2(i)) + epspri));
      double step = std::max(optimal, std::fabs(0.1 * g.gstep(i)));
      step = std::min(step, 10. * std::fabs(g.gstep(i)));
      step = std::max(step, std::max(vrysml, 8. * std::fabs(kEps2 * x(i))));
      if (std::fabs((step - stepBefore) / step) < st.gradStepTol) break;
      g.gstep(i) = step;
      stepBefore = step;
      xt(i) = x(i) + step;
      const double fs1 = Eval(xt);
      xt(i) = x(i) - step;
      const double fs2 = Eval(xt);
      xt(i) = x(i);
      const double before = g.grd(i);
      g.grd(i) = 0.5 * (fs1 - fs2) / step;
      g.g2(i) = (fs1 + fs2 - 2. * fx) / (step * step);
      if (!std::isfinite(g.grd(i)) || !std::isfinite(g.g2(i))) return false;
      if (std::fabs(before - g.grd(i)) / (std::fabs(g.grd(i)) + dfmin / step) <
          st.gradTol) {
        break;
      }
    }
  }
  return true;
}

Eigen::MatrixXd TMinuit::Impl::DiagonalSeed(const Gradient& g) const {
  const int n = static_cast<int>(g.g2.size());
  Eigen::MatrixXd w = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < n; ++i) w(i, i) = g.g2(i) > kEps ? 1. / g.g2(i) : 1.;
  return w;
}

bool TMinuit::Impl::HesseConfirms(const Eigen::VectorXd& x, double f,
                                  Gradient& g, Eigen::MatrixXd& w, double& e,
                                  HesseChecks& checks) {
  // HESSE's EDM (g^T H^-1 g) must be below this.
  const double hesseEdmMax = 1e-3 * tolerance;
  const int maxHessePasses = 3;
  const bool needHesse = strategy >= 2 || (strategy == 1 && dcovar > 0.05);
  if (!needHesse) return true;
  // After a few HESSE checks that keep sending the iterations on, accept
  // what they reach.
  if (checks.passes >= maxHessePasses) return true;
  ++checks.passes;
  const bool accurate = Hesse(x, f, g, w);
  checks.quality = accurate ? 3 : 2;
  dcovar = 0.;
  const double edmHesse = g.grd.dot(w * g.grd);
  e = 0.5 * edmHesse;
  if (edmHesse <= hesseEdmMax && accurate) return true;
  // HESSE finds the point further from the minimum than the iterations
  // estimated, or finds no positive definite matrix there (so that the EDM
  // of the forced matrix means little): go on iterating.
  checks.mustIterate = !accurate;
  return false;
}

TMinuit::EStatus TMinuit::Impl::Migrad(int callLimit) {
  const int startCalls = nCalls;
  const double edmMax = 1e-4 * tolerance;

  Eigen::VectorXd x = CurrentPoint();
  double f = Eval(x);
  fmin = f;
  const int n = static_cast<int>(x.size());
  if (n == 0) {
    edm = 0.;
    return TMinuit::kConverged;
  }

  Gradient g = InitialGradient(CurrentErrors());
  if (!NumericalGradient(x, f, g)) {
    edm = HUGE_VAL;
    return TMinuit::kNoImprovement;
  }
  Eigen::MatrixXd w;
  if (hasMatrix && W.rows() == n) {
    w = W;
  } else {
    w = DiagonalSeed(g);
    dcovar = 1.;
  }
  rootlite::MakePosDef(w);
  double e = IterationEdm(g.grd, w, dcovar);
  bool fresh = true;  // the matrix was just (re)started: no restart left
  HesseChecks hesse;
  TMinuit::EStatus result = TMinuit::kConverged;

  for (;;) {
    // The iterations have converged: stop unless HESSE sends them on.
    if (e < edmMax && !hesse.mustIterate &&
        HesseConfirms(x, f, g, w, e, hesse)) {
      break;
    }
    if (nCalls - startCalls >= callLimit) {
      result = TMinuit::kCallLimit;
      break;
    }

    Eigen::VectorXd dir = -(w * g.grd);
    double slope = dir.dot(g.grd);
    if (!(slope < 0.)) {
      rootlite::MakePosDef(w);
      dir = -(w * g.grd);
      slope = dir.dot(g.grd);
      if (!(slope < 0.)) {
        result = TMinuit::kNotPosDef;
        break;
      }
    }

    const LineResult ls = LineSearch(x, dir, f, slope);
    if (!(ls.f < f)) {
      // No lower point along the Newton direction.
      if (e < 10. * edmMax) break;  // as close as the precision allows
      if (fresh) {
        result = TMinuit::kNoImprovement;
        break;
      }
      w = DiagonalSeed(g);
      rootlite::MakePosDef(w);
      dcovar = 1.;
      e = IterationEdm(g.grd, w, dcovar);
      fresh = true;
      continue;
    }

    const Eigen::VectorXd xNew = x + ls.lambda * dir;
    Gradient gNew = g;
    if (!NumericalGradient(xNew, ls.f, gNew)) {
      // Keep the better point, with the last usable gradient and matrix.
      x = xNew;
      f = ls.f;
      result = TMinuit::kNoImprovement;
      break;
    }
    hesse.mustIterate = false;
    hesse.quality = 0;
    UpdateMatrix(w, xNew - x, gNew.grd - g.grd, dcovar);
    x = xNew;
    f = ls.f;
    g = gNew;
    fresh = false;
    e = IterationEdm(g.grd, w, dcovar);
    if (!(e >= 0.)) {
      rootlite::MakePosDef(w);
      e = IterationEdm(g.grd, w, dcovar);
    }
  }

  fmin = f;
  edm = e;
  W = w;
  hasMatrix = true;
  // A matrix that HESSE checked keeps its verdict; a converged
  // variable-metric matrix that its last update hardly changed counts as
  // accurate, as the strategy's HESSE check itself assumes.
  if (hesse.quality != 0) {
    covStatus = hesse.quality;
  } else {
    covStatus = (result == TMinuit::kConverged && dcovar <= 0.05) ? 3 : 1;
  }
  StorePoint(x, true);
  return result;
}
