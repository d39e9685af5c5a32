// Weather tools: the weather data store, the weather correction of the
// shower size, the fit of the weather coefficients from the hourly event
// rate and the study of the daily rate modulation.
#ifndef MORVEXTOOLS_WEATHERTOOLS_H
#define MORVEXTOOLS_WEATHERTOOLS_H

#include <vector>

#include "IoMorvex.h"

// ===========================================================================
// Weather data store and weather correction
// ===========================================================================

// ===========================================================================
// Weather-coefficient fit and event-rate study
// ===========================================================================

#endif
