#!/usr/bin/env python3
"""Points evaluated by the library's Brent root finder, from a separate
transcription of the algorithm (bisection with secant and inverse quadratic
steps, relative precision 3e-8, at most 100 passes). Prints the sequence of
evaluated points and the returned root for the two functions of the
ZBrent.EvaluatesTheGivenSequenceOfPoints test."""
import math


def zbrent(f, x1, x2, tol):
    points = []

    def ev(x):
        points.append(x)
        return f(x)

    a, b, c = x1, x2, x2
    fa, fb = ev(a), ev(b)
    if (fa > 0 and fb > 0) or (fa < 0 and fb < 0):
        raise ValueError("Root must be bracketed")
    fc = fb
    d = e = 0.0
    for _ in range(100):
        if (fb > 0 and fc > 0) or (fb < 0 and fc < 0):
            c, fc = a, fa
            d = e = b - a
        if abs(fc) < abs(fb):
            a, b, c = b, c, b
            fa, fb, fc = fb, fc, fb
        tol1 = 2.0 * 3.0e-8 * abs(b) + 0.5 * tol
        xm = 0.5 * (c - b)
        if abs(xm) <= tol1 or fb == 0.0:
            return b, points
        if abs(e) >= tol1 and abs(fa) > abs(fb):
            s = fb / fa
            if a == c:
                p = 2.0 * xm * s
                q = 1.0 - s
            else:
                q = fa / fc
                r = fb / fc
                p = s * (2.0 * xm * q * (q - r) - (b - a) * (r - 1.0))
                q = (q - 1.0) * (r - 1.0) * (s - 1.0)
            if p > 0:
                q = -q
            p = abs(p)
            if 2.0 * p < min(3.0 * xm * q - abs(tol1 * q), abs(e * q)):
                e = d
                d = p / q
            else:
                d = xm
                e = d
        else:
            d = xm
            e = d
        a, fa = b, fb
        if abs(d) > tol1:
            b += d
        else:
            b += tol1 if xm >= 0 else -tol1
        fb = ev(b)
    raise RuntimeError("Maximum number of iterations exceeded")


for name, f, x1, x2, tol in [
    ("x^3 - 2x - 5", lambda x: x * x * x - 2 * x - 5, 2.0, 3.0, 1e-10),
    ("exp(x) - 10", lambda x: math.exp(x) - 10, 0.0, 5.0, 1e-9),
]:
    root, pts = zbrent(f, x1, x2, tol)
    print(name)
    print("  points:", ", ".join(repr(p) for p in pts))
    print("  root:  ", repr(root))
