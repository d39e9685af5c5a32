// Energy tools: the attenuation-curve model, the energy assignment of
// events, the builder of the attenuation curve, and the energy spectrum
// (raw flux, unfolding, pseudo-experiments, output files).
#ifndef MORVEXTOOLS_ENERGYTOOLS_H
#define MORVEXTOOLS_ENERGYTOOLS_H

#include <vector>

#include "IoMorvex.h"
#include "MathTools.h"

// ===========================================================================
// Attenuation-curve model and energy assignment
// ===========================================================================

// ===========================================================================
// Attenuation-curve builder
// ===========================================================================

// ===========================================================================
// Energy spectrum
// ===========================================================================

#endif
