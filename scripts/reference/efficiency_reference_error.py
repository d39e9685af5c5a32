#!/usr/bin/python3
"""Reference errors of the mean-efficiency fit with an uncertain reference.

Every mean-efficiency point is divided by the same weighted reference count,
so a relative uncertainty d of the reference moves all points together by
the factor 1 / (1 +- d). This script computes, independently of the library
(plain Python, no minimiser of the library), for the fixture of
tests/EfficiencyTest.cc (EfficiencyReference.ErrorsIncludeTheReference):

  * the least-squares fit of the 100 points (Gauss-Newton with damping);
  * the statistical errors sqrt(diag((J^T W J)^-1)) at the minimum;
  * the reference part in closed form, to first order in d:
        s = (J^T W J)^-1 J^T W (d m)
    (the change of the fitted parameters when every point m_k changes by
    d m_k);
  * the same part from two refits of the points scaled by 1 / (1 + d) and
    1 / (1 - d), combined as the root mean square of the two shifts;
  * the total errors sqrt(stat^2 + s^2).

Fixture: the regular array's grid E_k = 0.1 * 10^(L (k + 0.5) / 99),
L = log10(4 / 0.1), k = 0 ... 99; points m_k = MeanValue(E_k) with
p = (-0.93, sqrt(2.77), 9.33), rounded to float as the histograms store
them; every error 0.004 (float); reference relative uncertainty d = 0.03;
the fit starts at (-1.07, 1.6, 19).

Usage: scripts/reference/efficiency_reference_error.py
Needs only python3.
"""

import math
import struct


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def model(e, p):
    u = (e - p[0]) / p[1]
    y = 2.0 * math.exp(-u * u)
    return 1.0 - (y ** -p[2] + 1.0) ** (-1.0 / p[2])


L = math.log10(4.0 / 0.1)
GRID = [0.1 * 10.0 ** ((L * (k + 0.5)) / 99) for k in range(100)]
TRUTH = [-0.93, math.sqrt(2.77), 9.33]
POINTS = [f32(model(e, TRUTH)) for e in GRID]
ERROR = f32(0.004)
D = 0.03
START = [-1.07, 1.6, 19.0]


def jacobian(p):
    rows = []
    for e in GRID:
        row = []
        for j in range(3):
            h = 1e-6 * max(1.0, abs(p[j]))
            up = list(p)
            dn = list(p)
            up[j] += h
            dn[j] -= h
            row.append((model(e, up) - model(e, dn)) / (2 * h))
        rows.append(row)
    return rows


def solve(a, b):
    n = len(b)
    m = [list(a[i]) + [b[i]] for i in range(n)]
    for c in range(n):
        piv = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[piv] = m[piv], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                for k in range(c, n + 1):
                    m[r][k] -= f * m[c][k]
    return [m[i][n] / m[i][i] for i in range(n)]


def inverse(a):
    n = len(a)
    cols = [solve(a, [1.0 if i == j else 0.0 for i in range(n)])
            for j in range(n)]
    return [[cols[j][i] for j in range(n)] for i in range(n)]


def normal(p, data):
    jac = jacobian(p)
    w = 1.0 / (ERROR * ERROR)
    a = [[sum(w * jac[k][i] * jac[k][j] for k in range(100))
          for j in range(3)] for i in range(3)]
    r = [data[k] - model(GRID[k], p) for k in range(100)]
    g = [sum(w * jac[k][i] * r[k] for k in range(100)) for i in range(3)]
    return a, g, jac


def chi2(p, data):
    return sum(((data[k] - model(GRID[k], p)) / ERROR) ** 2
               for k in range(100))


def fit(data, start):
    p = list(start)
    lam = 1e-3
    c = chi2(p, data)
    for _ in range(500):
        a, g, _ = normal(p, data)
        damped = [[a[i][j] * (1.0 + (lam if i == j else 0.0))
                   for j in range(3)] for i in range(3)]
        step = solve(damped, g)
        trial = [p[i] + step[i] for i in range(3)]
        ct = chi2(trial, data)
        if ct < c:
            converged = c - ct < 1e-12 * (1.0 + c)
            p, c, lam = trial, ct, lam / 10
            if converged:
                break
        else:
            lam *= 10
    return p, c


def main():
    p, c = fit(POINTS, START)
    a, _, jac = normal(p, POINTS)
    v = inverse(a)
    stat = [math.sqrt(v[i][i]) for i in range(3)]
    w = 1.0 / (ERROR * ERROR)
    dm = [sum(w * jac[k][i] * D * POINTS[k] for k in range(100))
          for i in range(3)]
    linear = [abs(sum(v[i][j] * dm[j] for j in range(3))) for i in range(3)]
    sum2 = [0.0, 0.0, 0.0]
    for sign in (+1, -1):
        scaled = [m / (1 + sign * D) for m in POINTS]
        q, _ = fit(scaled, p)
        for i in range(3):
            sum2[i] += (q[i] - p[i]) ** 2
    refit = [math.sqrt(s / 2) for s in sum2]
    total = [math.hypot(stat[i], refit[i]) for i in range(3)]
    print("chi2 %.6g" % c)
    for name, values in (("parameters", p), ("stat", stat),
                         ("reference_linear", linear),
                         ("reference_refit", refit), ("total", total)):
        print(name, " ".join("%.6g" % x for x in values))


if __name__ == "__main__":
    main()
