// The directory settings: where the library finds its inputs and writes
// its outputs.
#ifndef MORVEXTOOLS_DIRECTORIES_H
#define MORVEXTOOLS_DIRECTORIES_H

#include <string>

#include "MorvexExport.h"

// Directory settings. Each ends with a path separator; file names are
// appended to it directly. Only gScratchDir has a built-in default
// ("/scratch/"); the others belong to the installation and start empty
// (that is, the current working directory).
// event lists
extern MORVEX_EXPORT std::string gEventListDir;
// "utctprh.dat", "WeatherCoeffs.dat"
extern MORVEX_EXPORT std::string gWeatherDir;
// bad-period files
extern MORVEX_EXPORT std::string gBadPeriodDir;
// regular-array hexagon archives
extern MORVEX_EXPORT std::string gHexagonDir;
// infill-array hexagon archives
extern MORVEX_EXPORT std::string gHexagonT3CorDir;
// named in progress lines; nothing is written there
extern MORVEX_EXPORT std::string gScratchDir;
// every output file
extern MORVEX_EXPORT std::string gOutputDir;

#endif
