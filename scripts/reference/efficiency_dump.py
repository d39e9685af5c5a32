#!/usr/bin/env python3
"""Expected energy-bin file of the efficiency output for a hand-made state.

The state (set by EfficiencyTest's golden-file test): an infill-array object,
energy bin 3 with grid energy 0.0123 EeV, polynomial coefficients
(0.5, 1, -1, 0.5, 0.25), and the sin^2(theta) histograms below. The numbers
are formatted with '%g', which is the default formatting of a C++ stream.

Writes tests/data/efficiency_dump_infill_3.txt.
"""
import math
import os

SMAX = math.sin(math.pi * 55.0 / 180.0) ** 2
N = 8
COEFF = (0.5, 1.0, -1.0, 0.5, 0.25)
CONTENT = (0.5, 0.75, 1.0, 1.25, 0.0, 0.25, 1.5, 2.0)
ERROR = (1.0, 0.5, 0.25, 0.125, math.inf, 0.5, 0.25, 1.0)


def poly(c, s):
    return c[0] + c[1] * s + c[2] * s * s + c[3] * s * s * s + c[4] * s * s * s * s


def theta(s):
    return math.asin(math.sqrt(s)) * 180.0 / math.pi


def g(x):
    return '%g' % x


lines = [g(0.0123)]
for i in range(1, N + 1):
    s = ((i - 0.5) * SMAX) / N
    lines.append('  '.join(g(v) for v in (theta(s), s, CONTENT[i - 1],
                                          ERROR[i - 1], poly(COEFF, s))))
s = 0.0
while s <= SMAX:
    lines.append('  '.join(g(v) for v in (theta(s), s, poly(COEFF, s))))
    s += SMAX / 100

out = os.path.join(os.path.dirname(__file__), '..', '..', 'tests', 'data',
                   'efficiency_dump_infill_3.txt')
with open(out, 'w') as f:
    f.write('\n'.join(lines) + '\n')
print(len(lines), 'lines')
