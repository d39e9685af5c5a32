#!/usr/bin/python3
"""Reference minima of the minimiser's test problems, computed with iminuit.

Writes tests/data/minuit_reference.txt: for each problem its settings, its
data points (so that the C++ tests fit exactly the same numbers), and
iminuit's result: status, number of objective calls, minimum value,
parameter values and parabolic errors, and for the problems marked `minos`
iminuit's MINOS errors (upper and lower, 0 for a constant or a side not
found). The points of the mean-efficiency
problem are read from tests/data/minuit_efficiency_points.txt. The C++ tests
(tests/rootlite/TMinuitReferenceTest.cc) fit every problem with TMinuit and
compare; bench/MinuitBench.cc compares the call counts.

Settings that make the two minimisers stop at the same place:
  * MIGRAD with strategy 1 and the same error definition UP.
  * Tolerance. Our MIGRAD stops at EDM < 1e-4 * tol (the tolerance is used as
    given, not multiplied by UP); Minuit2, and so iminuit, stops at
    EDM < 0.002 * tol * UP. iminuit therefore gets tol_iminuit =
    0.05 * tol / UP, which gives the same EDM threshold.
  * Errors are the parabolic errors of a HESSE run after MIGRAD (iminuit's
    `hesse()`); the call count recorded is the one of MIGRAD alone.
  * Our MINIMIZE (MIGRAD, then SIMPLEX and MIGRAD again if MIGRAD failed for
    a reason other than the call limit) is reproduced with iminuit's
    `migrad`, `simplex` and `migrad`.

Usage: scripts/reference/minuit_reference.py [output file]
Needs Debian's python3-iminuit and python3-numpy.
"""

import math
import os
import sys

import numpy as np
import iminuit
from iminuit import Minuit

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "..", "tests", "data",
                           "minuit_reference.txt")

COS2_REF = math.cos(38.0 * math.pi / 180.0) ** 2


# --- objective functions (same formulas as tests/rootlite/MinuitProblems.h) --

def spectrum_model(e, p):
    """Broken power law with a smooth suppression (regular-array mapping)."""
    j0, g2, dg, es, ea, g1 = p
    if e > ea:
        return (j0 * (e / ea) ** (-g2) * (1.0 + (ea / es) ** dg) /
                (1.0 + (e / es) ** dg))
    return j0 * (e / ea) ** (-g1)


def make_chi2(data, model):
    def chi2(*p):
        return sum(((y - model(x, p)) / s) ** 2 for x, y, s in data)
    return chi2


def poly_model(x, p):
    return p[0] + p[1] * x + p[2] * x * x


def attenuation_model(x, p):
    u = x - COS2_REF
    return p[0] * (1.0 + p[1] * u + p[2] * u * u + p[3] * u * u * u)


def poisson_mean(x, p):
    return p[0] * math.exp(-x / p[1]) + p[2]


def make_poisson_nll(data):
    def nll(*p):
        total = 0.0
        for x, k in data:
            mu = poisson_mean(x, p)
            if mu > 0:
                total -= k * math.log(mu) - mu - math.lgamma(k + 1.0)
        return total
    return nll


def c_pow(x, y):
    """x ** y as C's pow gives it: +inf on overflow and for 0 ** -y."""
    try:
        return math.pow(x, y)
    except OverflowError:
        return math.inf
    except ValueError:
        if x == 0.0 and y < 0.0:
            return math.inf
        return math.nan


def mean_efficiency(e, p):
    """Turn-on curve of the mean efficiency, with the library's form for a
    steep turn-on where y ** -p2 leaves the double range."""
    u = (e - p[0]) / p[1]
    y = 2.0 * math.exp(-u * u)
    t = c_pow(y, -p[2])
    if math.isinf(t) and y > 0.0:
        return 1.0 - y * c_pow(1.0 + c_pow(y, p[2]), -1.0 / p[2])
    return 1.0 - c_pow(t + 1.0, -1.0 / p[2])


def read_points(name):
    """Rows of numbers of a file in tests/data, without its comment lines."""
    path = os.path.join(HERE, "..", "..", "tests", "data", name)
    with open(path) as f:
        return [tuple(float(v) for v in line.split()) for line in f
                if line.strip() and not line.startswith("#")]


def rosenbrock(x, y):
    return 100.0 * (y - x * x) ** 2 + (1.0 - x) ** 2


SCALES = (1e-3, 1.0, 1e3)
CENTRES = (2e-3, -1.0, 5e3)


def scaled_quadratic(*p):
    u = [(p[i] - CENTRES[i]) / SCALES[i] for i in range(3)]
    return (u[0] ** 2 + 2.0 * u[1] ** 2 + 3.0 * u[2] ** 2 +
            u[0] * u[1] + 0.5 * u[1] * u[2])


def nan_edge(x, y):
    """Correlated quadratic that is undefined (NaN) beyond x = 3, like a
    model taking the square root of a negative number. Started just inside
    the edge, the first derivatives step over it and MIGRAD fails."""
    if x > 3.0:
        return float("nan")
    u = (x - 1.0) / 0.5
    v = (y - 2.0) / 0.3
    return u * u + v * v + 0.6 * u * v


# --- the problems ---------------------------------------------------------

def problems():
    out = []

    # Linear least squares: quadratic polynomial, exact answer known.
    rng = np.random.default_rng(20240611)
    xs = np.linspace(0.0, 4.5, 10)
    sig = np.full(10, 0.3)
    ys = 1.5 - 0.7 * xs + 0.25 * xs ** 2 + rng.normal(0.0, 0.3, 10)
    data = [tuple(r) for r in np.column_stack([xs, ys, sig])]
    a = np.column_stack([np.ones(10), xs, xs ** 2]) / sig[:, None]
    cov = np.linalg.inv(a.T @ a)
    exact = cov @ a.T @ (ys / sig)
    out.append(dict(name="polynomial", command="MINIMIZE", up=1.0,
                    maxcalls=10000, tol=1.0, start=[0.0, 0.0, 0.0],
                    step=[0.1, 0.1, 0.1], data=data,
                    fcn=make_chi2(data, poly_model), minos=True,
                    exact_value=list(exact),
                    exact_error=list(np.sqrt(np.diag(cov)))))

    # Attenuation curve on fixed cos^2 points, c held constant.
    rng = np.random.default_rng(20240612)
    c2 = 1.0 - (np.arange(12) + 0.5) * 0.0625
    truth = (42.0, 0.95, -1.4, 0.0)
    yc = np.array([attenuation_model(c, truth) for c in c2])
    sc = 0.02 * yc
    yc = yc + rng.normal(0.0, 1.0, 12) * sc
    data = [tuple(r) for r in np.column_stack([c2, yc, sc])]
    out.append(dict(name="attenuation", command="MINIMIZE", up=1.0,
                    maxcalls=10000, tol=1.0,
                    start=[float(yc[6]), 1.0, -1.0, 0.0],
                    step=[0.1, 0.01, 0.01, 0.0], data=data,
                    fcn=make_chi2(data, attenuation_model), minos=True))

    # Six-parameter spectrum on 20 logarithmic bins. The model has a kink
    # in Ea at every bin centre. The data have a clear break (gamma1 well
    # below gamma2, five bins under the break) so that the minimum is well
    # determined, with a positive definite Hessian, and lies inside one cell
    # (Ea between the centres 7.08 and 8.91), where the objective is smooth.
    rng = np.random.default_rng(5)
    centres = 10.0 ** ((np.arange(1, 21) - 0.5) * 0.1 + 0.5)
    truth = (0.05, 3.3, 2.8, 45.0, 7.9, 2.7)
    js = np.array([spectrum_model(e, truth) for e in centres])
    sj = js * (0.02 + 0.003 * np.arange(20))
    js = js + rng.normal(0.0, 1.0, 20) * sj
    data = [tuple(r) for r in np.column_stack([centres, js, sj])]
    # Started in the minimum's cell: a smooth problem.
    out.append(dict(name="spectrum", command="MINIMIZE", up=1.0,
                    maxcalls=10000, tol=1.0,
                    start=[0.06, 3.29, 3.0, 42.0, 7.8, 2.9],
                    step=[0.01] * 6, data=data,
                    fcn=make_chi2(data, spectrum_model), minos=True))
    # Started where the raw spectrum fit starts: the path crosses kinks.
    out.append(dict(name="spectrum_far", command="MINIMIZE", up=1.0,
                    maxcalls=10000, tol=1.0,
                    start=[0.33, 3.29, 3.0, 42.0, 4.82, 3.31],
                    step=[0.01] * 6, data=data,
                    fcn=make_chi2(data, spectrum_model), smooth=False))

    # Poisson negative log-likelihood, UP = 1, MIGRAD (500, 1).
    rng = np.random.default_rng(20240613)
    xp = np.arange(30) + 0.5
    counts = rng.poisson([poisson_mean(x, (80.0, 6.0, 5.0)) for x in xp])
    data = [(float(x), float(k)) for x, k in zip(xp, counts)]
    out.append(dict(name="poisson", command="MIGRAD", up=1.0, maxcalls=500,
                    tol=1.0, start=[50.0, 4.0, 3.0], step=[1.0, 0.1, 0.1],
                    data=data, fcn=make_poisson_nll(data), minos=True))

    # Mean efficiency against energy of a simulated infill sample, fitted as
    # the efficiency tool fits it. The minimum is well defined, but the
    # chi-square is flat and lopsided in p2 (parabolic error about 130 at
    # p2 near 70, rising steeply some 50 below): derivative steps of the size of
    # the error see a slope and a curvature the minimum does not have.
    data = read_points("minuit_efficiency_points.txt")
    out.append(dict(name="efficiency", command="MINIMIZE", up=1.0,
                    maxcalls=10000, tol=1.0, start=[-0.11, 0.18, 19.0],
                    step=[0.01] * 3, data=data,
                    fcn=make_chi2(data, mean_efficiency)))

    # Rosenbrock's valley from the classic start.
    out.append(dict(name="rosenbrock", command="MIGRAD", up=1.0,
                    maxcalls=0, tol=0.0, start=[-1.2, 1.0], step=[0.1, 0.1],
                    data=[], fcn=rosenbrock, minos=True))

    # Badly scaled, correlated quadratic with steps of 1 everywhere.
    out.append(dict(name="scaled_quadratic", command="MIGRAD", up=1.0,
                    maxcalls=0, tol=1.0, start=[0.0, 0.0, 0.0],
                    step=[1.0, 1.0, 1.0], data=[], fcn=scaled_quadratic,
                    minos=True))

    # MIGRAD must fail: Rosenbrock with too few calls.
    out.append(dict(name="call_limit", command="MIGRAD", up=1.0,
                    maxcalls=40, tol=1.0, start=[-1.2, 1.0],
                    step=[0.1, 0.1], data=[], fcn=rosenbrock, smooth=False))

    # MINIMIZE's fallback: MIGRAD fails at the edge of the defined region,
    # SIMPLEX and a second MIGRAD follow.
    out.append(dict(name="fallback", command="MINIMIZE", up=1.0,
                    maxcalls=10000, tol=1.0, start=[2.9995, 0.5],
                    step=[0.1, 0.1], data=[], fcn=nan_edge, smooth=False))
    return out


def fit(p):
    m = Minuit(p["fcn"], *p["start"])
    m.errordef = p["up"]
    npar = sum(1 for s in p["step"] if s > 0)
    tol = p["tol"] if p["tol"] > 0 else 0.1 * p["up"]
    maxcalls = p["maxcalls"] if p["maxcalls"] > 0 else (
        200 + 100 * npar + 5 * npar * npar)
    m.tol = 0.05 * tol / p["up"]
    m.strategy = 1
    m.print_level = 0
    for i, s in enumerate(p["step"]):
        if s > 0:
            m.errors[i] = s
        else:
            m.fixed[i] = True
    m.migrad(ncall=maxcalls)
    # Minuit2 can call a minimum valid whose EDM is NaN (a NaN objective in
    # the derivatives); our MIGRAD calls that a failure, so the reference
    # does too.
    ok = m.valid and math.isfinite(m.fmin.edm)
    if (not ok and p["command"] == "MINIMIZE" and
            not m.fmin.has_reached_call_limit):
        left = maxcalls - m.nfcn
        m.simplex(ncall=left)
        m.migrad(ncall=max(1, maxcalls - m.nfcn))
        ok = m.valid and math.isfinite(m.fmin.edm)
    nfcn = m.nfcn
    if ok:
        m.hesse()
    # A constant has no error (iminuit reports its start error).
    errors = [e if s > 0 else 0.0 for e, s in zip(m.errors, p["step"])]
    out = dict(status=0 if ok else 4, nfcn=nfcn, fval=m.fval,
               value=list(m.values), error=errors)
    if ok and p.get("minos", False):
        # MINOS with a tight tolerance, so that the crossings are found to
        # well below the 2 % the C++ test allows.
        m.tol = 1e-4
        m.minos()
        upper, lower = [], []
        for name, s in zip(m.parameters, p["step"]):
            me = m.merrors[name] if s > 0 else None
            ok_side = me is not None and me.is_valid
            upper.append(me.upper if ok_side else 0.0)
            lower.append(me.lower if ok_side else 0.0)
        out["minos_upper"] = upper
        out["minos_lower"] = lower
    return out


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    lines = ["# Reference minima computed with iminuit %s by "
             "scripts/reference/minuit_reference.py; do not edit."
             % iminuit.__version__]
    for p in problems():
        r = fit(p)
        lines.append("problem " + p["name"])
        lines.append("command " + p["command"])
        lines.append("smooth %d" % (1 if p.get("smooth", True) else 0))
        lines.append("up " + repr(p["up"]))
        lines.append("maxcalls %d" % p["maxcalls"])
        lines.append("tolerance " + repr(p["tol"]))
        lines.append("start " + fmt(p["start"]))
        lines.append("step " + fmt(p["step"]))
        ncol = len(p["data"][0]) if p["data"] else 0
        lines.append("data %d %d" % (len(p["data"]), ncol))
        for row in p["data"]:
            lines.append(fmt(row))
        lines.append("ref_status %d" % r["status"])
        lines.append("ref_nfcn %d" % r["nfcn"])
        lines.append("ref_fval " + repr(float(r["fval"])))
        lines.append("ref_value " + fmt(r["value"]))
        lines.append("ref_error " + fmt(r["error"]))
        if "minos_upper" in r:
            lines.append("ref_minos_upper " + fmt(r["minos_upper"]))
            lines.append("ref_minos_lower " + fmt(r["minos_lower"]))
        if "exact_value" in p:
            lines.append("exact_value " + fmt(p["exact_value"]))
            lines.append("exact_error " + fmt(p["exact_error"]))
        lines.append("end")
        print("%-17s status %d  nfcn %4d  fval %.6g" %
              (p["name"], r["status"], r["nfcn"], r["fval"]))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
