// The class-level settings of the event-list reader. They are read by
// the reader's constructor and by the tools that follow its choices (the
// array, the decompression threads), which need no part of the reader
// itself. Users set them as IoMorvex::<name>.
#ifndef MORVEXTOOLS_EVENTREADERSETTINGS_H
#define MORVEXTOOLS_EVENTREADERSETTINGS_H

#include <cstdint>

#include "MorvexCommon.h"
#include "MorvexExport.h"

class WeatherCorrector;

struct MORVEX_EXPORT EventReaderSettings {
  // Selection settings, read by the reader's constructor.
  static bool UseWeatherCorrections;  // energy from the weather-corrected size
  static bool UseGMFCorrections;  // energy from the geomagnetic-corrected size
  static bool UseCICEnergyDependence;  // attenuation curve depends on energy
  static int QualityWeatherData;       // maximum accepted weather quality code
  static ENUMARRAY Array;              // array of the event list
  static uint32_t UTCStart;            // first accepted _UTC
  static uint32_t UTCEnd;              // last accepted _UTC
  static int T5;                       // T5 condition: 0, 4, 5 or 6
  // Number of columns of a line of the list format (default 50); a line
  // with more is malformed (kSkipExtraColumns). 0 or less: no limit.
  static int ListColumns;
  // When not null, the weather corrector that every reader uses instead of
  // loading the weather files itself (one load per run). The caller keeps
  // it alive while readers are constructed. Default null: each reader loads
  // its own.
  static const WeatherCorrector* SharedWeather;
  // Threads that decompress and read the list (and the hexagon archives);
  // 0, the default, means one per CPU of the machine. The threads end
  // before the reader's constructor returns and print nothing: messages
  // come from the caller's thread, in list order, and the events, counts
  // and messages are the same for any number of threads.
  static unsigned DecompressionThreads;
  // The longest line, in bytes without its newline, that the reader takes
  // as a line of the list; a longer one is counted as malformed
  // (kSkipLength) and skipped to its newline. <= 0: no limit. Default
  // 1048576.
  static long MaxLineLength;
};

#endif
