// SIMPLEX: Nelder-Mead minimisation without derivatives (reflection 1,
// contraction 0.5, expansion 2). MINIMIZE uses it when MIGRAD fails.
#include <algorithm>
#include <cmath>
#include <vector>

#include "TMinuitImpl.h"

namespace {
constexpr double kReflect = 1.;
constexpr double kContract = 0.5;
constexpr double kExpand = 2.;
}  // namespace

TMinuit::EStatus TMinuit::Impl::Simplex(int callLimit) {
  const int startCalls = nCalls;
  auto outOfCalls = [&] { return nCalls - startCalls >= callLimit; };
  const Eigen::VectorXd x0 = CurrentPoint();
  const int n = static_cast<int>(x0.size());
  const double f0 = Eval(x0);
  fmin = f0;
  if (n == 0) return TMinuit::kConverged;

  // Initial simplex: from the start point, one vertex per parameter, found
  // by a step of the current error estimate in the better direction.
  const Eigen::VectorXd steps = CurrentErrors();
  std::vector<Eigen::VectorXd> v(n + 1, x0);
  std::vector<double> fv(n + 1, f0);
  for (int i = 0; i < n; ++i) {
    Eigen::VectorXd xt = x0;
    xt(i) += steps(i);
    double ft = Eval(xt);
    if (!(ft < f0)) {
      Eigen::VectorXd xm = x0;
      xm(i) -= steps(i);
      const double fm = Eval(xm);
      if (fm < ft) {
        xt = xm;
        ft = fm;
      }
    }
    v[i + 1] = xt;
    fv[i + 1] = ft;
  }

  TMinuit::EStatus result = TMinuit::kCallLimit;
  int smallSpread = 0;
  std::vector<int> order(n + 1);
  while (!outOfCalls()) {
    for (int k = 0; k <= n; ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return fv[a] < fv[b]; });
    const int ib = order[0], iw = order[n], is = order[n - 1];
    // Converged when the spread of the values stays below the tolerance on
    // two successive iterations.
    if (fv[iw] - fv[ib] < tolerance) {
      if (++smallSpread >= 2) {
        result = TMinuit::kConverged;
        break;
      }
    } else {
      smallSpread = 0;
    }
    Eigen::VectorXd centre = Eigen::VectorXd::Zero(n);
    for (int k = 0; k <= n; ++k) {
      if (k != iw) centre += v[k];
    }
    centre /= n;
    const Eigen::VectorXd xr = centre + kReflect * (centre - v[iw]);
    const double fr = Eval(xr);
    if (fr < fv[ib]) {
      const Eigen::VectorXd xe = centre + kExpand * (centre - v[iw]);
      const double fe = Eval(xe);
      if (fe < fr) {
        v[iw] = xe;
        fv[iw] = fe;
      } else {
        v[iw] = xr;
        fv[iw] = fr;
      }
      continue;
    }
    if (fr < fv[is]) {
      v[iw] = xr;
      fv[iw] = fr;
      continue;
    }
    // Contraction, outside the simplex when the reflection helped a little.
    const bool outside = fr < fv[iw];
    const Eigen::VectorXd xc = outside ? centre + kContract * (xr - centre)
                                       : centre + kContract * (v[iw] - centre);
    const double fc = Eval(xc);
    if (fc < std::min(fr, fv[iw])) {
      v[iw] = xc;
      fv[iw] = fc;
      continue;
    }
    // Shrink every vertex towards the best one.
    for (int k = 0; k <= n; ++k) {
      if (k == ib) continue;
      v[k] = v[ib] + kContract * (v[k] - v[ib]);
      fv[k] = Eval(v[k]);
    }
  }

  const int ib =
      static_cast<int>(std::min_element(fv.begin(), fv.end()) - fv.begin());
  fmin = fv[ib];
  edm = std::isfinite(fmin) ? *std::max_element(fv.begin(), fv.end()) - fmin
                            : HUGE_VAL;
  // The point moved: a matrix from an earlier fit no longer applies.
  hasMatrix = false;
  covStatus = 0;
  dcovar = 1.;
  StorePoint(v[ib], false);
  return result;
}
