// MINOS: for each parameter and each side, the distance from the minimum at
// which the profile of the objective (minimised over the other variable
// parameters by MIGRAD) rises by UP.
//
// The crossing is searched along t, the distance from the minimum, on
// s(t) = sqrt(max(F(t) - Fmin, 0)), which is linear in t for a quadratic
// objective: first t = the parabolic error, then steps of
// t sqrt(UP / dF) (at most four times longer) until the crossing is
// bracketed, then the secant of s inside the bracket (bisection where it
// would leave it). Each profile starts from the minimum moved along the
// parameter's column of the covariance matrix, with the conditional
// inverse Hessian (the Schur complement) as MIGRAD's first matrix.
#include <algorithm>
#include <cmath>

#include "TMinuitImpl.h"

namespace {

// Accuracy of the crossing in F, and the drop below the minimum that counts
// as a new, lower minimum; both in units of UP.
constexpr double kCrossingTolerance = 1e-3;
constexpr double kNewMinimum = 1e-3;
// Search limits: profiles per side, distance in parabolic errors, and the
// restarts from a lower minimum.
constexpr int kMaxProfiles = 40;
constexpr double kMaxDistance = 1e4;
constexpr int kMaxRestarts = 3;

enum SideStatus { kFound = 0, kCallLimit, kNoCrossing, kLowerMinimum };

struct Side {
  SideStatus status = kNoCrossing;
  double distance = 0.;
  Eigen::VectorXd lower;  // kLowerMinimum: the point (all base variables)
};

}  // namespace

TMinuit::Impl::Snapshot TMinuit::Impl::Save() const {
  return {params, vars, hasMatrix, W, dcovar, fmin, edm, covStatus, status};
}

void TMinuit::Impl::Restore(const Snapshot& s) {
  params = s.params;
  vars = s.vars;
  hasMatrix = s.hasMatrix;
  W = s.W;
  dcovar = s.dcovar;
  fmin = s.fmin;
  edm = s.edm;
  covStatus = s.covStatus;
  status = s.status;
}

void TMinuit::Impl::ClearMinos() {
  minosUpper.assign(params.size(), 0.);
  minosLower.assign(params.size(), 0.);
  minosStatus.assign(params.size(), -1);
}

namespace {

// The searches of one MINOS command on the minimum `base`.
class MinosSearch {
 public:
  MinosSearch(TMinuit::Impl& m, const TMinuit::Impl::Snapshot& base)
      : fM(m), fBase(base), fX0(Point(base)) {}

  // The crossing on side `dir` (+1 or -1) of variable number i (index into
  // the base's variables), with at most `budget` calls (counted by the
  // minimiser's call counter from `firstCall` on).
  Side Cross(int i, double dir, int firstCall, int budget) {
    Side side;
    const double up = fM.up;
    const double wii = fBase.W(i, i);
    const double sigma = std::sqrt(2. * up * wii);
    if (!(sigma > 0.) || !std::isfinite(sigma)) return side;
    double loT = 0., loD = 0., hiT = 0., hiD = 0.;
    bool bracket = false;
    double t = sigma;
    for (int iter = 0; iter < kMaxProfiles; ++iter) {
      if (fM.nCalls - firstCall >= budget) {
        side.status = kCallLimit;
        return side;
      }
      Eigen::VectorXd at;
      const double d =
          Profile(i, dir, t, budget - (fM.nCalls - firstCall), at) - fBase.fmin;
      // Only a finite value counts as a lower minimum; one that is not
      // finite lies above any crossing.
      if (d < -kNewMinimum * up && std::isfinite(d)) {
        side.status = kLowerMinimum;
        side.lower = at;
        return side;
      }
      if (std::fabs(d - up) <= kCrossingTolerance * up) {
        side.status = kFound;
        side.distance = t;
        return side;
      }
      if (d < up) {
        if (t > loT) {
          loT = t;
          loD = std::max(d, 0.);
        }
      } else if (!bracket || t < hiT) {
        hiT = t;
        hiD = d;
        bracket = true;
      }
      if (!bracket) {
        if (t >= kMaxDistance * sigma) return side;  // kNoCrossing
        // The profile of a quadratic objective: dF = (t / s)^2 UP.
        const double grow = loD > 0. ? std::sqrt(up / loD) : 4.;
        t = loT * std::min(std::max(grow, 1.1), 4.);
        continue;
      }
      if (hiT - loT <= 1e-9 * hiT) {  // as narrow as the values allow
        side.status = kFound;
        side.distance = 0.5 * (loT + hiT);
        return side;
      }
      const double a = std::sqrt(loD), b = std::sqrt(hiD);
      double next = loT + (hiT - loT) * (std::sqrt(up) - a) / (b - a);
      // Inside the bracket and not at its ends, so that it keeps shrinking.
      const double margin = 0.05 * (hiT - loT);
      if (!(next > loT + margin && next < hiT - margin))
        next = 0.5 * (loT + hiT);
      t = next;
    }
    return side;  // kNoCrossing: the search did not settle
  }

 private:
  static Eigen::VectorXd Point(const TMinuit::Impl::Snapshot& s) {
    Eigen::VectorXd x(static_cast<Eigen::Index>(s.vars.size()));
    for (size_t j = 0; j < s.vars.size(); ++j)
      x(static_cast<Eigen::Index>(j)) = s.params[s.vars[j]].value;
    return x;
  }

  // The objective at variable i = x0_i + dir t, minimised over the other
  // variables (MIGRAD with at most `calls` calls); the point reached, all
  // base variables, goes to `at`.
  double Profile(int i, double dir, double t, int calls, Eigen::VectorXd& at) {
    fM.Restore(fBase);
    const Eigen::Index n = fX0.size();
    const double wii = fBase.W(i, i);
    // The minimum moved along the column of the covariance matrix: the
    // minimum of the profile of a quadratic objective.
    const Eigen::VectorXd start = fX0 + (dir * t / wii) * fBase.W.col(i);
    for (Eigen::Index j = 0; j < n; ++j)
      fM.params[fBase.vars[static_cast<size_t>(j)]].value = start(j);
    const int k = fBase.vars[static_cast<size_t>(i)];
    fM.params[k].value = fX0(i) + dir * t;
    double f;
    if (n == 1) {
      fM.vars.clear();
      f = fM.Eval(Eigen::VectorXd());
    } else {
      fM.params[k].variable = false;
      fM.CollectVariables();
      // The conditional inverse Hessian of the others at fixed x_i.
      Eigen::MatrixXd w(n - 1, n - 1);
      for (Eigen::Index r = 0, rr = 0; r < n; ++r) {
        if (r == i) continue;
        for (Eigen::Index c = 0, cc = 0; c < n; ++c) {
          if (c == i) continue;
          w(rr, cc) = fBase.W(r, c) - fBase.W(r, i) * fBase.W(i, c) / wii;
          ++cc;
        }
        ++rr;
      }
      fM.W = w;
      fM.hasMatrix = true;
      fM.dcovar = 1.;
      fM.Migrad(std::max(calls, 1));
      f = fM.fmin;
      fM.params[k].variable = true;
    }
    at.resize(n);
    for (Eigen::Index j = 0; j < n; ++j)
      at(j) = fM.params[fBase.vars[static_cast<size_t>(j)]].value;
    return f;
  }

  TMinuit::Impl& fM;
  const TMinuit::Impl::Snapshot& fBase;
  Eigen::VectorXd fX0;
};

}  // namespace

bool TMinuit::Impl::Minos(const std::vector<int>& which, int budget) {
  ClearMinos();
  CollectVariables();
  if (vars.empty()) return true;
  if (!hasMatrix || status != TMinuit::kConverged) {
    status = Migrad(maxCalls);
    if (status != TMinuit::kConverged) return false;
  }
  for (int restart = 0;; ++restart) {
    const Snapshot base = Save();
    MinosSearch search(*this, base);
    bool complete = true;
    bool lower = false;
    Eigen::VectorXd lowerPoint;
    for (int k : which) {
      const auto pos = std::find(base.vars.begin(), base.vars.end(), k);
      if (pos == base.vars.end()) continue;
      const int i = static_cast<int>(pos - base.vars.begin());
      const int firstCall = nCalls;
      int flags = 0;
      for (const double dir : {1., -1.}) {
        const Side side = search.Cross(i, dir, firstCall, budget);
        if (side.status == kLowerMinimum) {
          lower = true;
          lowerPoint = side.lower;
          break;
        }
        if (side.status == kFound) {
          (dir > 0. ? minosUpper : minosLower)[static_cast<size_t>(k)] =
              dir * side.distance;
        } else {
          flags |= dir > 0. ? 1 : 2;
          complete = false;
        }
      }
      if (lower) break;
      minosStatus[static_cast<size_t>(k)] = flags;
    }
    Restore(base);
    if (!lower) return complete;
    // A lower minimum: minimise from there and start over. It becomes the
    // minimum only when MIGRAD converges there to a finite value below the
    // base's; otherwise the base stays, without MINOS errors (neither side
    // found), as after the last restart.
    auto noIntervals = [&] {
      ClearMinos();
      for (int k : which)
        if (std::find(vars.begin(), vars.end(), k) != vars.end())
          minosStatus[static_cast<size_t>(k)] = 3;
      return false;
    };
    if (restart >= kMaxRestarts) return noIntervals();
    for (size_t j = 0; j < vars.size(); ++j)
      params[vars[j]].value = lowerPoint(static_cast<Eigen::Index>(j));
    status = Migrad(maxCalls);
    if (status != TMinuit::kConverged || !std::isfinite(fmin) ||
        !(fmin < base.fmin - kNewMinimum * up) || !CurrentPoint().allFinite()) {
      Restore(base);
      return noIntervals();
    }
  }
}
