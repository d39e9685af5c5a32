// The directory settings: where the library finds its inputs and writes
// its outputs.
#ifndef MORVEXTOOLS_DIRECTORIES_H
#define MORVEXTOOLS_DIRECTORIES_H

#include <string>

// Directory settings. Each ends with a path separator; file names are
// appended to it directly. Only gScratchDir has a built-in default
// ("/scratch/"); the others belong to the installation and start empty
// (that is, the current working directory).
extern std::string gEventListDir;     // event lists
extern std::string gWeatherDir;       // "utctprh.dat", "WeatherCoeffs.dat"
extern std::string gBadPeriodDir;     // bad-period files
extern std::string gHexagonDir;       // regular-array hexagon archives
extern std::string gHexagonT3CorDir;  // infill-array hexagon archives
extern std::string
    gScratchDir;  // named in progress lines; nothing is written there
extern std::string gOutputDir;  // every output file

#endif
