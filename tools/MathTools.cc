// Numerical toolkit: integration, root finding, random numbers, extremes,
// interpolation in tables and Monte-Carlo integration.
#include "MathTools.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "Messages.h"

// ---------------------------------------------------------------------------
// Integration, root finding, random numbers, extremes
// ---------------------------------------------------------------------------

double Integrate(Integrand f, double a, double b, Parameters& par, int n) {
  const double h = (b - a) * 0.5 / n;
  const double fa = f(a, par);
  const double fb = f(b, par);
  double sum = 0.5 * (fa + fb);
  for (int i = 1; i < 2 * n; ++i) {
    const double v = f(a + i * h, par);
    sum += (i % 2 == 1) ? 2 * v : v;
  }
  return 2 * h * sum / 3;
}

namespace {

// The log-Simpson rule's grid: point i of 2n + 1 on [a, b], equally spaced
// in ln x (the ends through exp(ln a) and exp(ln b), as the interior).
struct LogGrid {
  LogGrid(double a, double b, int n)
      : ua(std::log(a)), ub(std::log(b)), h((ub - ua) * 0.5 / n) {}
  double Point(int i, int n) const {
    if (i == 0) return std::exp(ua);
    if (i == 2 * n) return std::exp(ub);
    return std::exp(ua + i * h);
  }
  double ua, ub, h;
};

}  // namespace

double LogIntegrate(Integrand f, double a, double b, Parameters& par, int n) {
  const LogGrid grid(a, b, n);
  const double xa = grid.Point(0, n);
  const double xb = grid.Point(2 * n, n);
  const double ga = xa * f(xa, par);  // lower end first
  const double gb = xb * f(xb, par);
  double sum = 0.5 * (ga + gb);
  for (int i = 1; i < 2 * n; ++i) {
    const double x = grid.Point(i, n);
    const double v = x * f(x, par);
    sum += (i % 2 == 1) ? 2 * v : v;
  }
  return 2 * grid.h * sum / 3;
}

void LogSimpsonRule(double a, double b, int n, std::vector<double>& points,
                    std::vector<double>& coefficients, double& step) {
  const LogGrid grid(a, b, n);
  const size_t size = 2 * static_cast<size_t>(n) + 1;
  points.resize(size);
  coefficients.resize(size);
  for (int i = 0; i <= 2 * n; ++i) {
    points[static_cast<size_t>(i)] = grid.Point(i, n);
    coefficients[static_cast<size_t>(i)] = (i % 2 == 1) ? 2. : 1.;
  }
  coefficients.front() = 0.5;
  coefficients.back() = 0.5;
  step = grid.h;
}

namespace {

bool SameStrictSign(double u, double v) {
  return (u > 0 && v > 0) || (u < 0 && v < 0);
}

}  // namespace

double ZBrent(Integrand f, double x1, double x2, double tol, Parameters& par) {
  const int kMaxPasses = 100;
  const double kTwiceEps = 2 * 3.0e-8;

  double a = x1, b = x2, c = x2;
  double fa = f(a, par);
  double fb = f(b, par);
  if (SameStrictSign(fa, fb))
    Message(kFatal, "ZBrent", "Root must be bracketed");

  double fc = fb;
  double d = 0, e = 0;
  for (int pass = 1;; ++pass) {
    if (SameStrictSign(fb, fc)) {
      c = a;
      fc = fa;
      d = e = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {  // keep b the best estimate
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol1 = kTwiceEps * std::fabs(b) + 0.5 * tol;
    const double xm = 0.5 * (c - b);
    if (std::fabs(xm) <= tol1 || fb == 0) return b;

    if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
      const double s = fb / fa;
      double p, q;
      if (a == c) {  // secant
        p = 2 * xm * s;
        q = 1 - s;
      } else {  // inverse quadratic
        q = fa / fc;
        const double r = fb / fc;
        p = s * (2 * xm * q * (q - r) - (b - a) * (r - 1));
        q = (q - 1) * (r - 1) * (s - 1);
      }
      if (p > 0) q = -q;
      p = std::fabs(p);
      const double min1 = 3 * xm * q - std::fabs(tol1 * q);
      const double min2 = std::fabs(e * q);
      if (2 * p < (min1 < min2 ? min1 : min2)) {
        e = d;
        d = p / q;
      } else {
        d = xm;
        e = d;
      }
    } else {
      d = xm;
      e = d;
    }

    a = b;
    fa = fb;
    if (std::fabs(d) > tol1)
      b += d;
    else
      b += (xm >= 0) ? tol1 : -tol1;
    fb = f(b, par);
    if (pass == kMaxPasses)
      Message(kFatal, "ZBrent", "Maximum number of iterations exceeded");
  }
}

double Random(double a, double b) {
  const double kTwoToMinus31 = 1.0 / 2147483648.0;
  return a + (b - a) * std::rand() * kTwoToMinus31;
}

double VMin(const std::vector<double>& v) {
  double m = 1e100;
  for (double x : v)
    if (x < m) m = x;  // false for NaN
  return m;
}

double VMax(const std::vector<double>& v) {
  double m = -1e100;
  for (double x : v)
    if (x > m) m = x;
  return m;
}

// ---------------------------------------------------------------------------
// Tabulated functions
// ---------------------------------------------------------------------------

namespace {

// First and last grid coordinate of dimension d in a ranges array.
double RangeLo(const double* ranges, int d) {
  return ranges[2 * static_cast<std::ptrdiff_t>(d)];
}
double RangeHi(const double* ranges, int d) {
  return ranges[2 * static_cast<std::ptrdiff_t>(d) + 1];
}

// True when every dimension has at least two grid points and the table holds
// exactly one value per grid point.
bool TableFitsGrid(int nDim, const int* nPoints, std::size_t size) {
  std::size_t count = 1;
  for (int d = 0; d < nDim; ++d) {
    if (nPoints[d] < 2) return false;
    count *= static_cast<std::size_t>(nPoints[d]);
    if (count > size) return false;
  }
  return count == size;
}

double GridCoordinate(const int* nPoints, const double* ranges, int d, int j) {
  const double lo = RangeLo(ranges, d), hi = RangeHi(ranges, d);
  return lo + j * (hi - lo) / (nPoints[d] - 1);
}

// Cell index and fraction of coordinate x along dimension d. Inside the grid
// range they are the plain truncated index and the linear fraction; outside
// the point is clamped to the nearest grid edge; NaN keeps cell 0 and a NaN
// fraction.
void Locate(const int* nPoints, const double* ranges, int d, double x, int& i,
            double& t) {
  const int n = nPoints[d];
  const double lo = RangeLo(ranges, d), hi = RangeHi(ranges, d);
  const double q = (x - lo) / ((hi - lo) / (n - 1));
  if (std::isnan(q)) {
    i = 0;
    t = q;
  } else if (q < 0) {
    i = 0;
    t = 0;
  } else if (q >= n - 1) {
    i = n - 2;
    t = 1;
  } else {
    i = static_cast<int>(q);
    const double g0 = GridCoordinate(nPoints, ranges, d, i);
    const double g1 = GridCoordinate(nPoints, ranges, d, i + 1);
    t = (x - g0) / (g1 - g0);
  }
}

}  // namespace

double Interpol(int nDim, const int* nPoints, const double* ranges,
                const double* x, const std::vector<double>& table,
                double& sign) {
  if (nDim < 1 || nDim > 3) {
    Message(kWarning, "Interpol", "nDim %d not implemented...", nDim);
    sign = 1;
    return 0;
  }
  if (!TableFitsGrid(nDim, nPoints, table.size())) {
    Message(kWarning, "Interpol", "table of %zu values does not fit the grid",
            table.size());
    sign = 1;
    return 0;
  }

  int i[3] = {0, 0, 0};
  double t[3] = {0, 0, 0};
  for (int d = 0; d < nDim; ++d) Locate(nPoints, ranges, d, x[d], i[d], t[d]);

  const int n0 = nPoints[0];
  const int n1 = nDim > 1 ? nPoints[1] : 1;
  auto T = [&](int j0, int j1, int j2) {
    return table[j0 + n0 * j1 + n0 * n1 * j2];
  };

  double v;
  if (nDim == 1) {
    v = (1 - t[0]) * T(i[0], 0, 0) + t[0] * T(i[0] + 1, 0, 0);
  } else if (nDim == 2) {
    v = (1 - t[0]) * (1 - t[1]) * T(i[0], i[1], 0) +
        t[0] * (1 - t[1]) * T(i[0] + 1, i[1], 0) +
        (1 - t[0]) * t[1] * T(i[0], i[1] + 1, 0) +
        t[0] * t[1] * T(i[0] + 1, i[1] + 1, 0);
  } else {
    v = 0;
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a) {
          const double w = (a ? t[0] : 1 - t[0]) * (b ? t[1] : 1 - t[1]) *
                           (c ? t[2] : 1 - t[2]);
          v += w * T(i[0] + a, i[1] + b, i[2] + c);
        }
  }

  if (v >= 0 || std::isnan(v)) {
    sign = 1;
    return v;
  }
  sign = -1;
  return -v;
}

double IntegrateMC(int nDim, const int* nPoints, const double* ranges,
                   const std::vector<double>& table, double precision) {
  if (nDim >= 1 && nDim <= 3 && !TableFitsGrid(nDim, nPoints, table.size())) {
    Message(kWarning, "IntegrateMC",
            "table of %zu values does not fit the grid", table.size());
    return 0;
  }

  const double m = VMin(table);
  const double M = VMax(table);
  Message(kPlain, "", "%.2e  %.2e", m, M);

  // Sampled height range [y0, top). A table of one sign is sampled from its
  // minimum (shifted to start at 0 when negative); a table of both signs is
  // sampled from 0 up to its largest |value|, so that the hits of either sign
  // count in proportion to |f|.
  double y0 = m;
  double top = M;
  bool shift = false;
  if (m * M < 0) {
    y0 = 0;
    if (-m > M) top = -m;
  } else {
    shift = m < 0;
  }
  double volume = top - y0;
  for (int d = 0; d < nDim; ++d)
    volume *= RangeHi(ranges, d) - RangeLo(ranges, d);

  std::vector<double> x(nDim > 0 ? nDim : 0);
  double w = 1;
  double previous = 0;
  double estimate = 0;
  int samples = 100;
  for (;;) {
    if (samples > INT_MAX / 10) {
      Message(
          kWarning, "IntegrateMC",
          "precision %g not reached with %d samples, keeping the last estimate",
          precision, samples);
      break;
    }
    samples *= 10;
    estimate = 0;
    for (int k = 0; k < samples; ++k) {
      for (int d = 0; d < nDim; ++d)
        x[d] = Random(RangeLo(ranges, d), RangeHi(ranges, d));
      double y = Random(y0, top);
      const double v = Interpol(nDim, nPoints, ranges, x.data(), table, w);
      if (shift) y -= m;
      if (v >= y) estimate += w / samples;
    }
    // Relative change against |F|; NaN (both estimates 0) ends the loop.
    if (std::fabs(previous - estimate) / std::fabs(estimate) > precision)
      previous = estimate;
    else
      break;
  }
  return volume * estimate;
}

double LogIntegrateMC(int nDim, const int* nPoints, double* ranges,
                      const std::vector<double>& table, double precision) {
  const std::vector<double> linear(ranges, ranges + (nDim > 0 ? 2 * nDim : 0));
  for (int k = 0; k < 2 * nDim; ++k) ranges[k] = std::log(ranges[k]);

  if (nDim < 1 || nDim > 3 || !TableFitsGrid(nDim, nPoints, table.size()))
    return IntegrateMC(nDim, nPoints, ranges, table, precision);

  // Carry the table over to the log grid: f at x = exp(u), times the
  // Jacobian x_0 * ... * x_(nDim-1).
  std::vector<double> logTable(table.size());
  const int n0 = nPoints[0];
  const int n1 = nDim > 1 ? nPoints[1] : 1;
  const int n2 = nDim > 2 ? nPoints[2] : 1;
  for (int j2 = 0; j2 < n2; ++j2)
    for (int j1 = 0; j1 < n1; ++j1)
      for (int j0 = 0; j0 < n0; ++j0) {
        const int j[3] = {j0, j1, j2};
        double x[3];
        double jacobian = 1;
        for (int d = 0; d < nDim; ++d) {
          x[d] = std::exp(GridCoordinate(nPoints, ranges, d, j[d]));
          jacobian *= x[d];
        }
        double sign = 1;
        const double f = Interpol(nDim, nPoints, linear.data(), x, table, sign);
        logTable[j0 + n0 * j1 + n0 * n1 * j2] = sign * f * jacobian;
      }
  return IntegrateMC(nDim, nPoints, ranges, logTable, precision);
}
