// The class-level settings of the event-list reader.
#include "EventReaderSettings.h"

// Defines the one shared copy of each reader setting with its default; the constructor reads them,
// so set them before constructing a reader.
bool EventReaderSettings::UseWeatherCorrections = false;
bool EventReaderSettings::UseGMFCorrections = false;
bool EventReaderSettings::UseCICEnergyDependence = false;
int EventReaderSettings::QualityWeatherData = 10;
ENUMARRAY EventReaderSettings::Array = kRegular;
uint32_t EventReaderSettings::UTCStart =
    1072911600u;                                     // 2003-12-31 23:00:00 UTC
// Both bounds are accepted; the defaults lie 315619200 s, or 3653 days, apart.
uint32_t EventReaderSettings::UTCEnd = 1388530800u;  // 2013-12-31 23:00:00 UTC
int EventReaderSettings::T5 = 6;
int EventReaderSettings::ListColumns = 50;
const WeatherCorrector* EventReaderSettings::SharedWeather = nullptr;
unsigned EventReaderSettings::DecompressionThreads = 0;
// 1024 * 1024 bytes, newline not counted.
long EventReaderSettings::MaxLineLength = 1048576;
