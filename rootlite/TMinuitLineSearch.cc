// Line search of MIGRAD along the Newton direction: first trial at the full
// step, then parabolic interpolation (or extrapolation) until the parabola's
// minimum falls close to the best point, with a bounded number of points.
#include <algorithm>
#include <cmath>
#include <vector>

#include "TMinuitImpl.h"

namespace {

constexpr double kToler = 0.05;     // relative precision on lambda
constexpr int kMaxPoints = 12;      // objective calls per line search
constexpr double kLambdaMax = 1e3;  // longest step, in Newton steps
constexpr double kGrowth = 5.;      // largest extrapolation factor

struct Point {
  double lambda;
  double f;
};

// Minimum of the parabola through three points; false when the parabola
// opens downwards (or the points are degenerate).
bool ParabolaMinimum(const Point& a, const Point& b, const Point& c,
                     double& lambda) {
  const double ab = b.lambda - a.lambda;
  const double bc = c.lambda - b.lambda;
  const double ac = c.lambda - a.lambda;
  if (ab == 0. || bc == 0. || ac == 0.) return false;
  const double s1 = (b.f - a.f) / ab;
  const double s2 = (c.f - b.f) / bc;
  const double curv = (s2 - s1) / ac;
  if (!(curv > 0.) || !std::isfinite(curv)) return false;
  // f = f_a + s1 (l - l_a) + curv (l - l_a)(l - l_b)
  lambda = 0.5 * (a.lambda + b.lambda - s1 / curv);
  return std::isfinite(lambda);
}

}  // namespace

TMinuit::Impl::LineResult TMinuit::Impl::LineSearch(const Eigen::VectorXd& x,
                                                    const Eigen::VectorXd& dir,
                                                    double f0, double slope) {
  // Below this lambda no coordinate moves by more than its rounding level.
  double lambdaMin = HUGE_VAL;
  for (int i = 0; i < x.size(); ++i) {
    if (dir(i) != 0.) {
      lambdaMin = std::min(lambdaMin, rootlite::kEps2 *
                                          (std::fabs(x(i)) + rootlite::kEps2) /
                                          std::fabs(dir(i)));
    }
  }
  if (!std::isfinite(lambdaMin)) return {0., f0};

  std::vector<Point> pts{{0., f0}};
  Point best{0., f0};
  auto at = [&](double lambda) {
    const Point p{lambda, Eval(x + lambda * dir)};
    pts.push_back(p);
    if (p.f < best.f) best = p;
    return p.f;
  };

  // Stage 1: from the full Newton step, move to the minimum of the parabola
  // through f0, the slope at 0 and the last point, until f has decreased.
  double lambda = 1.;
  double fl = at(lambda);
  double cap = kGrowth;
  while (static_cast<int>(pts.size()) < kMaxPoints) {
    const double c = (fl - f0 - slope * lambda) / (lambda * lambda);
    double next = c > 0. ? -slope / (2. * c) : cap;
    if (!std::isfinite(next)) next = 0.;
    next = std::min(next, cap);
    if (fl < f0) {
      // Accept the point when the parabola puts the minimum right there.
      if (std::fabs(next - lambda) < kToler * lambda)
        return {best.lambda, best.f};
    } else {
      // f went up: the parabola puts the minimum below lambda / 2.
      next = std::max(next, kToler * lambda);
      if (next < lambdaMin) return {best.lambda, best.f};
    }
    const bool improved = fl < f0;
    lambda = next;
    fl = at(lambda);
    if (improved || fl < f0) break;
  }

  // Stage 2: parabola through the three lowest points.
  while (static_cast<int>(pts.size()) < kMaxPoints && best.lambda > 0.) {
    std::vector<Point> low = pts;
    std::sort(low.begin(), low.end(),
              [](const Point& a, const Point& b) { return a.f < b.f; });
    std::vector<Point> three{low[0]};
    for (std::size_t k = 1; k < low.size() && three.size() < 3; ++k) {
      bool distinct = true;
      for (const Point& p : three) distinct &= p.lambda != low[k].lambda;
      if (distinct) three.push_back(low[k]);
    }
    if (three.size() < 3) break;
    std::sort(three.begin(), three.end(), [](const Point& a, const Point& b) {
      return a.lambda < b.lambda;
    });
    double largest = 0.;
    for (const Point& p : pts) largest = std::max(largest, p.lambda);
    cap = std::min(kLambdaMax, kGrowth * largest);
    double next;
    if (!ParabolaMinimum(three[0], three[1], three[2], next)) {
      // No curvature: extrapolate beyond the best point if it is the
      // farthest one, else halve the gap to its nearer neighbour.
      if (best.lambda >= largest) {
        next = cap;
      } else {
        next = best.lambda == three[1].lambda
                   ? 0.5 * (three[1].lambda + three[2].lambda)
                   : 0.5 * (best.lambda + three[1].lambda);
      }
    }
    next = std::min(std::max(next, kToler * best.lambda), cap);
    const double close = kToler * best.lambda;
    if (std::fabs(next - best.lambda) < close) break;
    bool known = false;
    for (const Point& p : pts)
      known |= std::fabs(next - p.lambda) < 0.5 * close;
    if (known) break;
    at(next);
  }
  return {best.lambda, best.f};
}
