// Numerical toolkit: Simpson integration in x or ln x, Brent's root finder,
// uniform random numbers, vector extremes, multilinear interpolation in
// tables and Monte-Carlo integration of tabulated functions.
#ifndef MORVEXTOOLS_MATHTOOLS_H
#define MORVEXTOOLS_MATHTOOLS_H

#include <vector>

#include "IoMorvex.h"

#endif
