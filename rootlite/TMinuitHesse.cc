// HESSE: full matrix of numerical second derivatives, made positive definite
// and inverted.
#include <cmath>

#include "TMinuitImpl.h"

using rootlite::Gradient;

using rootlite::kEps;
using rootlite::kEps2;

bool TMinuit::Impl::Hesse(const Eigen::VectorXd& x, double f0, Gradient& g,
                          Eigen::MatrixXd& w) {
  const rootlite::StrategySettings st = rootlite::SettingsFor(strategy);
  const int n = static_cast<int>(x.size());
  // Each diagonal step aims at a change of f of sqrt(eps) (|f| + UP): for a
  // second difference this balances the rounding of f against the higher
  // orders. A larger aim measures the curvature far out where a flat,
  // lopsided objective is no parabola, and the central differences then
  // show a slope where there is none.
  const double aimsag = std::sqrt(kEps) * (std::fabs(f0) + up);
  Eigen::VectorXd d(n), ySum(n);
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd xt = x;

  for (int i = 0; i < n; ++i) {
    const double dmin = 8. * kEps2 * (std::fabs(x(i)) + kEps2);
    double di =
        g.g2(i) > 0. ? std::sqrt(2. * aimsag / g.g2(i)) : 10. * g.gstep(i);
    if (!(di > dmin) || !std::isfinite(di)) di = std::max(dmin, g.gstep(i));
    double g2 = g.g2(i);
    double grd = g.grd(i);
    double fSum = 2. * f0;
    double dUsed = di;  // the step that fSum, g2 and grd belong to
    for (int cycle = 0; cycle < st.hessCycles; ++cycle) {
      xt(i) = x(i) + di;
      const double fs1 = Eval(xt);
      xt(i) = x(i) - di;
      const double fs2 = Eval(xt);
      xt(i) = x(i);
      const double sag = 0.5 * (fs1 + fs2 - 2. * f0);
      if (sag == 0. && cycle + 1 < st.hessCycles) {
        // Flat within rounding: widen the step.
        di *= 10.;
        continue;
      }
      const double g2Before = g2;
      g2 = 2. * sag / (di * di);
      grd = 0.5 * (fs1 - fs2) / di;
      fSum = fs1 + fs2;
      dUsed = di;
      const double dBefore = di;
      double dNew =
          g2 != 0. ? std::sqrt(2. * aimsag / std::fabs(g2)) : 10. * di;
      if (!std::isfinite(dNew)) break;
      dNew = std::min(std::max(dNew, dmin), 10. * di);
      const bool stepOk = std::fabs((dNew - dBefore) / dNew) < st.hessStepTol;
      const bool g2Ok =
          cycle > 0 && std::fabs((g2 - g2Before) / g2) < st.hessG2Tol;
      if (stepOk || g2Ok) break;
      di = dNew;
    }
    // The off-diagonal terms reuse fSum: they need the step it came from,
    // not the next one proposed after the last cycle.
    d(i) = dUsed;
    ySum(i) = fSum;
    h(i, i) = g2;
    if (std::isfinite(g2)) g.g2(i) = g2;
    if (std::isfinite(grd)) g.grd(i) = grd;
  }

  // Off-diagonal elements from the two diagonal corners (+d_i, +d_j) and
  // (-d_i, -d_j): with the axis points already known, the terms of odd order
  // cancel and the estimate is good to second order in the steps, which
  // matters for strongly correlated parameters.
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      xt(i) = x(i) + d(i);
      xt(j) = x(j) + d(j);
      const double fpp = Eval(xt);
      xt(i) = x(i) - d(i);
      xt(j) = x(j) - d(j);
      const double fmm = Eval(xt);
      xt(i) = x(i);
      xt(j) = x(j);
      h(i, j) = h(j, i) =
          (fpp + fmm - ySum(i) - ySum(j) + 2. * f0) / (2. * d(i) * d(j));
    }
  }

  bool ok = h.allFinite();
  bool forced = false;
  if (ok) {
    forced = rootlite::MakePosDef(h);
    Eigen::LLT<Eigen::MatrixXd> llt(h);
    ok = llt.info() == Eigen::Success;
    if (ok) {
      w = llt.solve(Eigen::MatrixXd::Identity(n, n));
      ok = w.allFinite();
    }
  }
  if (!ok) w = DiagonalSeed(g);
  return ok && !forced;
}
