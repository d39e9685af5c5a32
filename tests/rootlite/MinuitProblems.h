// Reference problems of the minimiser, shared by the reference test and the
// call-count benchmark. Each problem's settings, data points and iminuit's
// result are read from tests/data/minuit_reference.txt, written by
// scripts/reference/minuit_reference.py; the objective formulas here are the
// script's.
#ifndef MORVEXTOOLS_TESTS_ROOTLITE_MINUITPROBLEMS_H
#define MORVEXTOOLS_TESTS_ROOTLITE_MINUITPROBLEMS_H

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MorvexCommon.h"
#include "TMinuit.h"

namespace minuitproblems {

// One fit with its expected outcome. The vectors indexed by parameter (start, step and the ref and
// exact values) run parallel to each other, and a step of 0 marks a constant. Defaults stay in
// place for keys that the fixture leaves out.
struct Problem {
  std::string name;
  std::string command;
  bool smooth = true;
  double up = 1.;
  int maxCalls = 0;
  double tolerance = 0.;
  std::vector<double> start, step;
  // One row per point: x, y and the error of y for Chi2, x and the count for PoissonNll. The other
  // objectives do not read it.
  std::vector<std::vector<double>> data;
  int refStatus = 0;
  int refCalls = 0;
  double refFval = 0.;
  std::vector<double> refValue, refError, exactValue, exactError;
  std::vector<double> refMinosUpper, refMinosLower;  // empty: no MINOS
};

// Reads up to the end of the line or the first token that is not a number. The key has already
// been taken from the stream, and a key without values gives an empty vector.
inline std::vector<double> ReadValues(std::istringstream& in) {
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// Problems of the fixture, in file order; empty if it cannot be read.
inline std::vector<Problem> ReadProblems(const std::string& path) {
  std::vector<Problem> out;
  std::ifstream f(path);
  std::string line;
  Problem p;
  // p collects the keys of the current problem across lines and is stored only at "end"; a block
  // without that line is lost. Unknown keys are skipped silently.
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "problem") {
      // Starts from the defaults again, so that optional entries such as the MINOS errors do not
      // carry over from the previous problem.
      p = Problem();
      in >> p.name;
    } else if (key == "command") {
      in >> p.command;
    } else if (key == "smooth") {
      int s = 1;
      in >> s;
      p.smooth = s != 0;
    } else if (key == "up") {
      in >> p.up;
    } else if (key == "maxcalls") {
      in >> p.maxCalls;
    } else if (key == "tolerance") {
      in >> p.tolerance;
    } else if (key == "start") {
      p.start = ReadValues(in);
    } else if (key == "step") {
      p.step = ReadValues(in);
    } else if (key == "data") {
      int rows = 0;
      in >> rows;
      // The rows are taken from the file itself, so the outer loop does not see them as keys. The
      // count is tested before getline; the other way round, the line after the last row would be
      // swallowed. Blank and comment lines are not skipped here and would count as rows.
      for (int r = 0; r < rows && std::getline(f, line); ++r) {
        std::istringstream row(line);
        p.data.push_back(ReadValues(row));
      }
    } else if (key == "ref_status") {
      in >> p.refStatus;
    } else if (key == "ref_nfcn") {
      in >> p.refCalls;
    } else if (key == "ref_fval") {
      in >> p.refFval;
    } else if (key == "ref_value") {
      p.refValue = ReadValues(in);
    } else if (key == "ref_error") {
      p.refError = ReadValues(in);
    } else if (key == "ref_minos_upper") {
      p.refMinosUpper = ReadValues(in);
    } else if (key == "ref_minos_lower") {
      p.refMinosLower = ReadValues(in);
    } else if (key == "exact_value") {
      p.exactValue = ReadValues(in);
    } else if (key == "exact_error") {
      p.exactError = ReadValues(in);
    } else if (key == "end") {
      out.push_back(p);
    }
  }
  return out;
}

// --- objective functions ----------------------------------------------------

inline double SpectrumModel(double e, const double* p) {
  const double j0 = p[0], g2 = p[1], dg = p[2], es = p[3], ea = p[4], g1 = p[5];
  if (e > ea) {
    // The factor with ea / es makes the two branches meet: at e = ea both give j0.
    return j0 * std::pow(e / ea, -g2) * (1. + std::pow(ea / es, dg)) /
           (1. + std::pow(e / es, dg));
  }
  return j0 * std::pow(e / ea, -g1);
}

inline double PolyModel(double x, const double* p) {
  return p[0] + p[1] * x + p[2] * x * x;
}

inline double AttenuationModel(double x, const double* p) {
  // At x = cos^2(38 degrees), about 0.621, u is 0 and the model equals p[0], whatever the other
  // parameters are.
  const double cref = std::cos(38. * morvex::kPi / 180.);
  const double u = x - cref * cref;
  return p[0] * (1. + p[1] * u + p[2] * u * u + p[3] * u * u * u);
}

inline double PoissonMean(double x, const double* p) {
  return p[0] * std::exp(-x / p[1]) + p[2];
}

// Mean efficiency against energy, in the efficiency tool's form: where
// y^-p2 leaves the double range the same value is taken as
// 1 - y (1 + y^p2)^(-1/p2).
inline double MeanEfficiency(double e, const double* p) {
  const double u = (e - p[0]) / p[1];
  // y falls from 2 at e = p[0] towards 0 away from it. For a large positive p[2] the result is
  // close to 1 - min(y, 1): near 0 around p[0], near 1 far away.
  const double y = 2. * std::exp(-u * u);
  const double t = std::pow(y, -p[2]);
  // With y = 1e-10 and p[2] = 40, y^-40 would be 1e400 and overflows; the direct form would then
  // return exactly 1, while this one keeps 1 - 1e-10. A y that has itself underflowed to 0 takes
  // the direct form, which gives the limit 1.
  if (std::isinf(t) && y > 0.) {
    return 1. - y * std::pow(1. + std::pow(y, p[2]), -1. / p[2]);
  }
  return 1. - std::pow(t + 1., -1. / p[2]);
}

// The problem being fitted: the objective reads its data through this.
inline const Problem*& Current() {
  // A static local of an inline function is one object for the whole program. Returning a
  // reference lets Fit assign the pointer, and since it is shared, fits must run one at a time.
  static const Problem* p = nullptr;
  return p;
}

// Each model gives its own plain function with the FCN signature, which has no argument for the
// data points; they come from Current(), which must be set before any call. Every row needs three
// values and a nonzero error.
template <double (*Model)(double, const double*)>
void Chi2(int&, double*, double& f, double* p, int) {
  f = 0.;
  for (const auto& r : Current()->data) {
    const double d = (r[1] - Model(r[0], p)) / r[2];
    f += d * d;
  }
}

inline void PoissonNll(int&, double*, double& f, double* p, int) {
  f = 0.;
  for (const auto& r : Current()->data) {
    const double mu = PoissonMean(r[0], p);
    // Subtracts the log of the Poisson probability, where lgamma(n + 1) is ln n!. For n = 3 and mu
    // = 2 the point adds -(2.079 - 2 - 1.792) = 1.712. The factorial term does not move the
    // minimum but is part of its value.
    if (mu > 0.) f -= r[1] * std::log(mu) - mu - std::lgamma(r[1] + 1.);
  }
}

// A curved valley along p[1] = p[0]^2 with its minimum 0 at (1, 1). At (-1.2, 1) the terms are
// 19.36 + 4.84 = 24.2.
inline void Rosenbrock(int&, double*, double& f, double* p, int) {
  const double a = p[1] - p[0] * p[0], b = 1. - p[0];
  f = 100. * a * a + b * b;
}

// The minimum is 0 at kCentre. The natural step sizes differ by a factor of 1e6 between the first
// and last parameter, and the cross terms correlate neighbours.
inline void ScaledQuadratic(int&, double*, double& f, double* p, int) {
  static const double kScale[3] = {1e-3, 1., 1e3};
  static const double kCentre[3] = {2e-3, -1., 5e3};
  double u[3];
  for (int i = 0; i < 3; ++i) u[i] = (p[i] - kCentre[i]) / kScale[i];
  f = u[0] * u[0] + 2. * u[1] * u[1] + 3. * u[2] * u[2] + u[0] * u[1] +
      0.5 * u[1] * u[2];
}

// The minimum 0 at (1, 2) lies inside the defined region, but a derivative step taken from just
// below p[0] = 3 can land on NaN.
inline void NanEdge(int&, double*, double& f, double* p, int) {
  if (p[0] > 3.) {
    f = std::nan("");
    return;
  }
  const double u = (p[0] - 1.) / 0.5, v = (p[1] - 2.) / 0.3;
  f = u * u + v * v + 0.6 * u * v;
}

// Problems that share a formula differ only in their fixture entries. An unknown name gives
// nullptr, so a new problem needs a line here.
inline TMinuit::FCN ObjectiveOf(const std::string& name) {
  if (name == "polynomial") return Chi2<PolyModel>;
  if (name == "attenuation") return Chi2<AttenuationModel>;
  if (name == "spectrum" || name == "spectrum_far") {
    return Chi2<SpectrumModel>;
  }
  if (name == "efficiency") return Chi2<MeanEfficiency>;
  if (name == "poisson") return PoissonNll;
  if (name == "rosenbrock" || name == "call_limit") return Rosenbrock;
  if (name == "scaled_quadratic") return ScaledQuadratic;
  if (name == "fallback") return NanEdge;
  return nullptr;
}

// The flags start at -1, so a minosFlag of -1 with empty MINOS vectors means that MINOS was not
// asked for.
struct FitResult {
  int ierflg = -1;
  int calls = 0;
  double fmin = 0.;
  TMinuit::EStatus status = TMinuit::kNotRun;
  std::vector<double> value, error;
  // With MINOS: its error flag, the errors and the status of each parameter.
  int minosFlag = -1;
  std::vector<double> minosUpper, minosLower;
  std::vector<int> minosStatus;
};

// Fits problem p the way the library's tools do: silent, UP from the
// problem, then the problem's command with (max calls, tolerance); then,
// with `minos`, MINOS on every variable parameter (budget 10000 calls each).
inline FitResult Fit(const Problem& p, bool minos = false) {
  // Only the address is kept, so p has to outlive the fit; the pointer is cleared again before
  // returning.
  Current() = &p;
  const int n = static_cast<int>(p.start.size());
  TMinuit m(n);
  int ierflg = 0;
  double arg = -1.;
  // Silencing comes first so that the commands after it print nothing; SET NOW then turns the
  // warnings off.
  m.mnexcm("SET PRI", &arg, 1, ierflg);
  arg = p.up;
  m.mnexcm("SET ERR", &arg, 1, ierflg);
  arg = -1.;
  m.mnexcm("SET NOW", &arg, 1, ierflg);
  for (int i = 0; i < n; ++i) {
    const std::string name = "p" + std::to_string(i);
    // Equal limits of 0 mean an unbounded parameter in MINUIT, and a step of 0 makes it a
    // constant.
    m.mnparm(i, name.c_str(), p.start[i], p.step[i], 0., 0., ierflg);
  }
  m.SetFCN(ObjectiveOf(p.name));
  double args[2] = {static_cast<double>(p.maxCalls), p.tolerance};
  FitResult r;
  m.mnexcm(p.command.c_str(), args, 2, r.ierflg);
  // Calls, minimum and parameters are read before MINOS runs, because MINOS makes further calls
  // and may move to a lower minimum.
  r.calls = m.GetNumberOfCalls();
  r.fmin = m.GetFmin();
  r.status = m.GetStatus();
  r.value.resize(n);
  r.error.resize(n);
  for (int i = 0; i < n; ++i) m.GetParameter(i, r.value[i], r.error[i]);
  if (minos) {
    double budget = 10000.;
    m.mnexcm("MINOS", &budget, 1, r.minosFlag);
    for (int i = 0; i < n; ++i) {
      double up = 0., lo = 0., parab = 0., gcc = 0.;
      // The errors are signed distances from the minimum, so the lower one is negative; a constant
      // gets zeros.
      m.mnerrs(i, up, lo, parab, gcc);
      r.minosUpper.push_back(up);
      r.minosLower.push_back(lo);
      r.minosStatus.push_back(m.GetMinosStatus(i));
    }
  }
  Current() = nullptr;
  return r;
}

}  // namespace minuitproblems

#endif
