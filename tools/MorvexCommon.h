// Shared vocabulary of the library: the detector-array enumeration, the
// constant tables indexed by it and the directory settings.
//
// This header includes nothing of the library, so every tool can use it.
#ifndef MORVEXTOOLS_MORVEXCOMMON_H
#define MORVEXTOOLS_MORVEXCOMMON_H

#include <string>

// Detector array; indexes every per-array table. The underlying type is
// fixed so that any int value is a valid ENUMARRAY, and an array other than
// 0 and 1 reaches the tools' fatal checks instead of being undefined.
enum ENUMARRAY : int { kInfill = 0, kRegular = 1 };

// Largest zenith angle of the analysis, degrees.
constexpr double kThetaMax[2] = {55., 60.};
// Lowest energy of the analysis, EeV.
constexpr double kEMin[2] = {0.01, 0.1};
// Reference zenith angle of the attenuation curve, degrees.
constexpr double kCICRefAngle[2] = {35., 38.};
// Calibration E = kAFD * S^kBFD (E in EeV, S in VEM).
constexpr double kAFD[2] = {0.0126, 0.1942};
constexpr double kBFD[2] = {1.017, 1.023};
// First stride of the coarse-to-fine search in the hexagon time table.
constexpr int kMagIndexHexagons[2] = {10000, 1000000};

// Directory settings. Each ends with a path separator; file names are
// appended to it directly. Only gScratchDir has a built-in default
// ("/scratch/"); the others belong to the installation and start empty
// (that is, the current working directory).
extern std::string gEventListDir;     // event lists
extern std::string gWeatherDir;       // "utctprh.dat", "WeatherCoeffs.dat"
extern std::string gBadPeriodDir;     // bad-period files
extern std::string gHexagonDir;       // regular-array hexagon archives
extern std::string gHexagonT3CorDir;  // infill-array hexagon archives
extern std::string gScratchDir;       // temporary files
extern std::string gOutputDir;        // every output file

#endif
