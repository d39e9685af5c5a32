/*
 * Computes the logarithm of the gamma function with the standard library.
 */
#include "TMath.h"

#include <cmath>

Double_t TMath::LnGamma(Double_t z) { return std::lgamma(z); }
