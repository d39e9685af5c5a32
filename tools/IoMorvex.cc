// Console messages, the event record and the event-list reader.
#include "IoMorvex.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// ---------------------------------------------------------------------------
// Directory settings
// ---------------------------------------------------------------------------

std::string gEventListDir;
std::string gWeatherDir;
std::string gBadPeriodDir;
std::string gHexagonDir;
std::string gHexagonT3CorDir;
std::string gScratchDir = "/scratch/";
std::string gOutputDir;

// ---------------------------------------------------------------------------
// Console messages and progress display
// ---------------------------------------------------------------------------

namespace {
// Room for 1499 characters and the terminating NUL.
constexpr size_t kMessageBufferSize = 1500;
}  // namespace

void Message(ENUMMESS level, const char* source, const char* format, ...) {
  char text[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  // Bounded: a longer text is cut at 1499 characters.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  FILE* stream = nullptr;
  const char* prefix = nullptr;
  switch (level) {
    case kPlain:
      fprintf(stdout, "\t%s\n", text);
      fflush(stdout);
      return;
    case kInfo:
      stream = stdout;
      prefix = " -- info - ";
      break;
    case kWarning:
      stream = stderr;
      prefix = " -- WARNING - ";
      break;
    case kFatal:
      stream = stderr;
      prefix = " -- FATAL - ";
      break;
    default:
      return;
  }
  fprintf(stream, "%s%s ---> %s\n", prefix, source, text);
  fflush(stream);
  if (level == kFatal) exit(1);
}

void StartCompt(const char* format, ...) {
  char text[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, " -- be patient... - %s    ", text);
}

void PrintCompt(int i, int n) {
  int percent = 100;
  if (n > 1) {
    const double value = static_cast<double>(i) / (n - 1) * 100.;
    percent = value >= 100. ? 100 : value <= 0. ? 0 : static_cast<int>(value);
  }
  fprintf(stderr, "\b\b\b\b%3d%%", percent);
}

void EndCompt() {
  fputc('\n', stderr);
  fflush(stderr);
}

// ---------------------------------------------------------------------------
// The event record
// ---------------------------------------------------------------------------

MorvexEvent::MorvexEvent()
    : _Id(0),
      _Theta(0),
      _Phi(0),
      _Aux13(0),
      _Aux14(0),
      _Energy(0),
      _S1000(0),
      _S1000W(0),
      _S1000G(0),
      _S1000WG(0),
      _Aux39(0),
      _UTC(0),
      _IsT5(0) {}

bool MorvexEvent::operator<(const MorvexEvent& other) const {
  // A strict less-than is false whenever either side is NaN.
  switch (_SortKey) {
    case 1: return _S1000 < other._S1000;
    case 2: return _S1000W < other._S1000W;
    case 3: return _S1000G < other._S1000G;
    case 4: return _S1000WG < other._S1000WG;
    default: return _Theta < other._Theta;
  }
}

// ---------------------------------------------------------------------------
// The event-list reader
// ---------------------------------------------------------------------------

bool IoMorvex::UseWeatherCorrections = false;
bool IoMorvex::UseGMFCorrections = false;
bool IoMorvex::UseCICEnergyDependence = false;
int IoMorvex::QualityWeatherData = 10;
ENUMARRAY IoMorvex::Array = kRegular;
uint32_t IoMorvex::UTCStart = 1072911600u;  // 2003-12-31 23:00:00 UTC
uint32_t IoMorvex::UTCEnd = 1388530800u;    // 2013-12-31 23:00:00 UTC
int IoMorvex::T5 = 6;
