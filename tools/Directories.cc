// The directory settings.
#include "Directories.h"

// Constructed during static initialisation, so other files' static initialisers must not read
// them.
std::string gEventListDir;
std::string gWeatherDir;
std::string gBadPeriodDir;
std::string gHexagonDir;
std::string gHexagonT3CorDir;
std::string gScratchDir = "/scratch/";
std::string gOutputDir;
