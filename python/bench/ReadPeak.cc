// Reads one event list with the C++ reader and prints the number of
// selected events: the C++ side of read-peak.sh, which compares the peak
// memory of this program with that of the module's read_events.
//
// Usage: morvex-read-peak DATA-TREE LIST-NAME UTC-START UTC-END
#include <cstdio>
#include <cstdlib>
#include <string>

#include "IoMorvex.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s DATA-TREE LIST-NAME UTC-START UTC-END\n",
            argv[0]);
    return 2;
  }
  const std::string tree = std::string(argv[1]) + "/";
  gEventListDir = tree + "eventlists/";
  gWeatherDir = tree + "weather/";
  IoMorvex::UTCStart = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
  IoMorvex::UTCEnd = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
  const IoMorvex reader(argv[2], 0.);
  printf("%d\n", reader._NEvents);
  return 0;
}
