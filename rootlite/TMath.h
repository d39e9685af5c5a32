// Mathematical functions of the histogram and minimiser layer.
#ifndef MORVEXTOOLS_ROOTLITE_TMATH_H
#define MORVEXTOOLS_ROOTLITE_TMATH_H

#include "MorvexExport.h"
#include "Rtypes.h"

namespace TMath {
// ln|Gamma(z)|; +infinity at 0 and at the negative integers.
MORVEX_EXPORT Double_t LnGamma(Double_t z);
}  // namespace TMath

#endif
