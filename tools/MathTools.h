// Numerical toolkit: Simpson integration in x or ln x, Brent's root finder,
// uniform random numbers, vector extremes, multilinear interpolation in
// tables and Monte-Carlo integration of tabulated functions.
#ifndef MORVEXTOOLS_MATHTOOLS_H
#define MORVEXTOOLS_MATHTOOLS_H

#include <vector>

#include "MorvexCommon.h"
#include "MorvexExport.h"

// ---------------------------------------------------------------------------
// Integration, root finding, random numbers, extremes
// ---------------------------------------------------------------------------

// Argument record of every integrand and root function: 100 numbered slots
// whose meaning each caller and its integrand agree on, and the array for
// integrands that depend on it. No constructor: only the slots the caller
// writes are defined. It lives on the caller's stack for one integration or
// root search and is handed by reference, never copied.
struct MORVEX_EXPORT Parameters {
  double _Par[100];
  ENUMARRAY _Array;
};

// Integrand and root-function type.
typedef double (*Integrand)(double x, Parameters& par);

// Composite Simpson rule with 2n subintervals on [a, b]: f(a), f(b), then the
// interior points in increasing order, 2n + 1 evaluations in all. n >= 1; no
// check, no allocation.
MORVEX_EXPORT double Integrate(Integrand f, double a, double b, Parameters& par,
                               int n);

// The same rule in u = ln x (integrand weighted by x), points equally spaced
// in ln x; suits integrands falling as a power of x over decades. a, b > 0
// and n >= 1; no check, no allocation.
MORVEX_EXPORT double LogIntegrate(Integrand f, double a, double b,
                                  Parameters& par, int n);

// The rule of LogIntegrate, for callers that evaluate the integrand at its
// points themselves (for instance to keep the values that do not change
// from one call to the next). Fills `points` with the 2n + 1 points x_k in
// increasing order, exactly those at which LogIntegrate calls f, and
// `coefficients` with the Simpson coefficients c_k: 1/2 at both ends, 2 at
// the odd and 1 at the even interior points; `step` is h, the spacing in
// ln x. With g_k = x_k f(x_k), LogIntegrate returns 2 h S / 3, where S starts
// as c_0 (g_0 + g_2n) and then adds c_k g_k for k = 1 ... 2n - 1 in
// increasing order: the same operations in that order give its value bit
// for bit. a, b > 0 and n >= 1; no check.
MORVEX_EXPORT void LogSimpsonRule(double a, double b, int n,
                                  std::vector<double>& points,
                                  std::vector<double>& coefficients,
                                  double& step);

// Brent's method on the bracket [x1, x2] with absolute tolerance tol (plus a
// relative term 6e-8 |x|), at most 100 passes. A bracket whose ends have
// values of the same strict sign, or running out of passes, is fatal
// ("Root must be bracketed", "Maximum number of iterations exceeded"). A zero
// value at either end is accepted.
MORVEX_EXPORT double ZBrent(Integrand f, double x1, double x2, double tol,
                            Parameters& par);

// Uniform in [a, b): a + (b - a) * rand() * 2^-31, from the C library's
// generator, which the library never seeds.
MORVEX_EXPORT double Random(double a, double b);

// Smallest / largest element; NaN elements are skipped. An empty vector gives
// 1e100 / -1e100.
MORVEX_EXPORT double VMin(const std::vector<double>& v);
MORVEX_EXPORT double VMax(const std::vector<double>& v);

// ---------------------------------------------------------------------------
// Tabulated functions: interpolation and Monte-Carlo integration
// ---------------------------------------------------------------------------
//
// A function of nDim = 1, 2 or 3 dimensions is tabulated on a regular grid:
// nPoints[d] >= 2 grid points along dimension d, from ranges[2d] to
// ranges[2d+1] (first and last grid coordinate), and one table value per
// grid point with the first index running fastest: (i0, i1, i2) is element
// i0 + n0*i1 + n0*n1*i2.

// Multilinear interpolation of the table at x (nDim coordinates). Returns
// |v| and sets sign to +1 or -1 (the sign of v; +1 for NaN).
// - A coordinate outside its grid range is clamped to the nearest grid edge
//   (the value there, no extrapolation); the last grid coordinate itself
//   falls in the last cell. A NaN coordinate stays inside the table (cell 0)
//   and makes the result NaN.
// - An nDim other than 1, 2, 3 warns "nDim %d not implemented..." and gives
//   0 with sign +1. A table whose size does not match the grid (or a grid
//   with fewer than 2 points along a dimension) warns and gives 0 with sign
//   +1; the table is never read out of bounds.
MORVEX_EXPORT double Interpol(int nDim, const int* nPoints,
                              const double* ranges, const double* x,
                              const std::vector<double>& table, double& sign);

// Hit-or-miss estimate of the integral of the interpolated table over the
// grid box. Prints the table's minimum and maximum ("%.2e  %.2e") as a plain
// line, then samples 1000, 10000, ... points until two successive estimates
// differ by at most the relative precision. The result approaches the
// integral of the table for a table of mixed sign, one whose smallest value
// is 0, or one whose largest value is 0; for a positive table with smallest
// value m > 0 it approaches the integral of (f - m), and a negative table
// whose largest value is below 0 is offset in the same way.
// - A table of both signs is sampled in height from 0 to its largest |value|
//   and the box volume uses that height, so the signed hits add up to the
//   integral.
// - The relative change is taken against |F|, so tables with a negative
//   integral refine to the requested precision as well.
// - When the precision has not been reached by the pass of 1e9 samples (the
//   next pass would overflow int), it warns and returns that last estimate.
// - A table whose size does not match the grid warns and gives 0 without
//   sampling.
// Draws from the C library's generator: repeats exactly for the same seed.
MORVEX_EXPORT double IntegrateMC(int nDim, const int* nPoints,
                                 const double* ranges,
                                 const std::vector<double>& table,
                                 double precision);

// The same over logarithmic coordinates u_d = ln x_d, so that the sample
// points are spread evenly in ln x. Every bound in the caller's ranges array
// is replaced by its natural logarithm (the change persists after the call);
// the bounds must be positive.
// The table integrated on the logarithmic grid (same grid sizes, points
// equally spaced in ln x) is f(x) * x_0 * ... * x_(nDim-1), with f the
// caller's table interpolated at the point x = exp(u) of each log-grid node.
// Since dx = x du, the result estimates the integral of the tabulated f over
// the original box (when f vanishes somewhere on the grid or changes sign,
// by IntegrateMC's convention above). An unsupported nDim hands the table
// over unchanged.
MORVEX_EXPORT double LogIntegrateMC(int nDim, const int* nPoints,
                                    double* ranges,
                                    const std::vector<double>& table,
                                    double precision);

#endif
