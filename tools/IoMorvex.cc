// Console messages, the event record and the event-list reader.
#include "IoMorvex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "EnergyTools.h"
#include "FileTools.h"
#include "GMFTools.h"
#include "WeatherTools.h"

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
// Different messages counted at a time by the repeat limit.
constexpr size_t kMaxCountedMessages = 4096;

MessageHandler sgMessageHandler = nullptr;
FatalHandler sgFatalHandler = nullptr;

// The repeat limit: for each counted message, how often it came and how
// many of its copies were not printed, kept in order of first appearance.
struct RepeatCount {
  long long seen = 0;
  long long suppressed = 0;
};
struct RepeatTable {
  int limit = 0;
  std::unordered_map<std::string, size_t> index;  // key -> entry
  struct Entry {
    ENUMMESS level;
    std::string source;
    std::string text;
    RepeatCount count;
  };
  std::vector<Entry> entries;
};

RepeatTable& Repeats() {
  static RepeatTable table;
  return table;
}

// The console line (or the handler's call) for one formatted message.
void Emit(ENUMMESS level, const char* source, const char* text) {
  if (sgMessageHandler) {
    sgMessageHandler(level, source, text);
    return;
  }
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
}

// Whether the message is to be printed under the repeat limit; counts it.
bool PassesRepeatLimit(ENUMMESS level, const char* source, const char* text) {
  RepeatTable& table = Repeats();
  if (table.limit <= 0 || level == kFatal) return true;
  std::string key;
  key.reserve(strlen(source) + strlen(text) + 3);
  key.push_back(static_cast<char>('0' + static_cast<int>(level)));
  key.append(source).push_back('\0');
  key.append(text);
  auto found = table.index.find(key);
  if (found == table.index.end()) {
    if (table.entries.size() >= kMaxCountedMessages) return true;
    found = table.index.emplace(std::move(key), table.entries.size()).first;
    table.entries.push_back({level, source, text, RepeatCount()});
  }
  RepeatCount& count = table.entries[found->second].count;
  ++count.seen;
  if (count.seen <= table.limit) return true;
  ++count.suppressed;
  return false;
}

// Progress display state for the terminal-only setting.
struct ProgressState {
  bool terminalOnly = false;   // the setting
  bool quiet = false;          // this display writes only its finished line
  std::string start;           // " -- be patient... - <text>"
  std::string shown = "    ";  // what the last update would show
};

ProgressState& Progress() {
  static ProgressState state;
  return state;
}

}  // namespace

MessageHandler SetMessageHandler(MessageHandler h) {
  const MessageHandler previous = sgMessageHandler;
  sgMessageHandler = h;
  return previous;
}

FatalHandler SetFatalHandler(FatalHandler h) {
  const FatalHandler previous = sgFatalHandler;
  sgFatalHandler = h;
  return previous;
}

void SetMessageRepeatLimit(int n) {
  FlushRepeatedMessages();
  Repeats().limit = n;
}

void FlushRepeatedMessages() {
  RepeatTable& table = Repeats();
  // Taken out first: the lines printed here are not counted again.
  std::vector<RepeatTable::Entry> entries;
  entries.swap(table.entries);
  table.index.clear();
  char text[kMessageBufferSize];
  for (const RepeatTable::Entry& e : entries) {
    if (e.count.suppressed == 0) continue;
    snprintf(text, sizeof text, "... repeated %lld more times: %s",
             e.count.suppressed, e.text.c_str());
    Emit(e.level, e.source.c_str(), text);
  }
}

void Message(ENUMMESS level, const char* source, const char* format, ...) {
  const int rank = static_cast<int>(level);
  if (rank < kPlain || rank > kFatal) return;
  char text[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  // Bounded: a longer text is cut at 1499 characters.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  if (level != kFatal) {
    if (PassesRepeatLimit(level, source, text)) Emit(level, source, text);
    return;
  }
  // The counts of what came before the fatal end are not lost.
  FlushRepeatedMessages();
  Emit(kFatal, source, text);
  if (sgFatalHandler) sgFatalHandler(source, text);
  exit(1);
}

void SetProgressTerminalOnly(bool on) { Progress().terminalOnly = on; }

void StartCompt(const char* format, ...) {
  char text[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ProgressState& state = Progress();
  state.quiet = state.terminalOnly && !isatty(fileno(stderr));
  if (state.quiet) {
    state.start = std::string(" -- be patient... - ") + text;
    state.shown = "    ";
    return;
  }
  fprintf(stderr, " -- be patient... - %s    ", text);
}

void PrintCompt(int i, int n) {
  int percent = 100;
  if (n > 1) {
    const double value = static_cast<double>(i) / (n - 1) * 100.;
    percent = value >= 100. ? 100 : value <= 0. ? 0 : static_cast<int>(value);
  }
  ProgressState& state = Progress();
  if (state.quiet) {
    char shown[8];
    snprintf(shown, sizeof shown, "%3d%%", percent);
    state.shown = shown;
    return;
  }
  fprintf(stderr, "\b\b\b\b%3d%%", percent);
}

void EndCompt() {
  ProgressState& state = Progress();
  if (state.quiet) {
    fprintf(stderr, "%s%s", state.start.c_str(), state.shown.c_str());
    state.quiet = false;
  }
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
    case 1:
      return _S1000 < other._S1000;
    case 2:
      return _S1000W < other._S1000W;
    case 3:
      return _S1000G < other._S1000G;
    case 4:
      return _S1000WG < other._S1000WG;
    default:
      return _Theta < other._Theta;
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

// ---------------------------------------------------------------------------
// Reading the decompressed list
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kReaderSource = "IoMorvex::IoMorvex";
// Highest column the reader uses: the event flag.
constexpr int kFlagColumn = 47;
constexpr int kNeededColumns = kFlagColumn + 1;
constexpr size_t kReadChunk = 1 << 20;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Hands out the lines of a text file one by one, without their newline,
// from a buffer that holds a chunk of the file (grown only for a line longer
// than the chunk). A final line without newline is a line too.
class LineSource {
 public:
  explicit LineSource(FILE* file) : fFile(file), fBuffer(kReadChunk) {}

  bool Next(const char*& begin, const char*& end) {
    for (;;) {
      char* data = fBuffer.data();
      if (fStart < fFilled) {
        char* newline =
            static_cast<char*>(memchr(data + fStart, '\n', fFilled - fStart));
        if (newline) {
          begin = data + fStart;
          end = newline;
          fStart = static_cast<size_t>(newline - data) + 1;
          return true;
        }
      }
      if (fEof) {
        if (fStart >= fFilled) return false;
        begin = data + fStart;
        end = data + fFilled;
        fStart = fFilled;
        return true;
      }
      Refill();
    }
  }

  bool Failed() const { return fFailed; }

 private:
  void Refill() {
    const size_t rest = fFilled - fStart;
    if (rest > 0 && fStart > 0)
      memmove(fBuffer.data(), fBuffer.data() + fStart, rest);
    fStart = 0;
    fFilled = rest;
    if (fFilled == fBuffer.size()) fBuffer.resize(2 * fBuffer.size());
    const size_t got =
        fread(fBuffer.data() + fFilled, 1, fBuffer.size() - fFilled, fFile);
    fFilled += got;
    if (got == 0) {
      fEof = true;
      fFailed = ferror(fFile) != 0;
    }
  }

  FILE* fFile;
  std::vector<char> fBuffer;
  size_t fStart = 0;
  size_t fFilled = 0;
  bool fEof = false;
  bool fFailed = false;
};

// The columns of one line: text between runs of the space character (only
// the space separates; a tab belongs to its column).
struct Columns {
  const char* begin[kNeededColumns];
  const char* end[kNeededColumns];
  int count = 0;

  void Split(const char* p, const char* stop) {
    count = 0;
    while (count < kNeededColumns) {
      while (p < stop && *p == ' ') ++p;
      if (p == stop) return;
      begin[count] = p;
      const void* space = memchr(p, ' ', static_cast<size_t>(stop - p));
      p = space ? static_cast<const char*>(space) : stop;
      end[count++] = p;
    }
  }
  bool Has(int column) const { return column < count; }
};

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Integer conversion as the C library's atoi does it here: optional leading
// white space and sign, decimal digits up to the first other character, 0
// without digits. The value is formed as a 64-bit long (saturated at its
// limits) and its low 32 bits are the result.
int32_t AtoiColumn(const char* p, const char* stop) {
  while (p < stop && IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) negative = *p++ == '-';
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t value = 0;
  bool saturated = false;
  for (; p < stop && *p >= '0' && *p <= '9'; ++p) {
    if (saturated) continue;
    if (value > kLimit / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > kLimit) saturated = true;
  }
  int64_t result;
  if (negative)
    result =
        saturated || value == kLimit ? INT64_MIN : -static_cast<int64_t>(value);
  else
    result =
        saturated || value == kLimit ? INT64_MAX : static_cast<int64_t>(value);
  return static_cast<int32_t>(static_cast<uint32_t>(result));
}

// Floating-point conversion as the C library's atof does it (0 when nothing
// converts). The common decimal forms go through std::from_chars; signs
// '+', hexadecimal forms and out-of-range values take strtod on a copy.
double AtofColumn(const char* p, const char* stop) {
  while (p < stop && IsCSpace(*p)) ++p;
  const char* digits = p < stop && *p == '-' ? p + 1 : p;
  const bool hex = stop - digits >= 2 && digits[0] == '0' &&
                   (digits[1] == 'x' || digits[1] == 'X');
  if (!hex) {
    double value = 0;
    const std::from_chars_result r = std::from_chars(p, stop, value);
    if (r.ec == std::errc()) return value;
  }
  const std::string text(p, stop);
  return strtod(text.c_str(), nullptr);
}

// Percentage shown by PrintCompt for line i of n.
int ShownPercent(size_t i, size_t n) {
  if (n <= 1) return 100;
  const double value =
      static_cast<double>(i) / static_cast<double>(n - 1) * 100.;
  return value >= 100. ? 100 : value <= 0. ? 0 : static_cast<int>(value);
}

// Whether path names an existing file that is the same file as other.
bool SameFile(const std::string& path, const std::string& other) {
  struct stat a, b;
  return stat(path.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Number of lines of the decompressed list, from its newline count: a last
// line without newline counts too.
size_t CountLines(FILE* file, size_t newlines) {
  if (fseek(file, 0, SEEK_END) != 0) return newlines;
  const long size = ftell(file);
  size_t lines = newlines;
  if (size > 0 && fseek(file, size - 1, SEEK_SET) == 0 && fgetc(file) != '\n')
    ++lines;
  rewind(file);
  return lines;
}

// Whether the event passes the T5 condition `t5`, given the two T5
// quantities (-1 when not read). Warns for an unknown condition.
bool PassesT5(int t5, int32_t q42, int32_t q43) {
  switch (t5) {
    case 0:
      return true;
    case 4:
      return q42 > 3 && (q43 == 1 || q43 == 2);
    case 5:
      return q43 == 1 && q42 > 4;
    case 6:
      return q42 > 5;
    default:
      Message(kWarning, kReaderSource, "T5 condition unknown");
      return false;
  }
}

// The corrections and the energy assignment applied to every kept event.
struct EventTools {
  const GMFCorrector& gmf;
  const WeatherCorrector& weather;
  EnergyTagger& tagger;
  double thetaCut;       // zenith cut, degrees
  bool correct;          // whether the corrections run (cut within the table)
  size_t* outsideTable;  // events dropped for a zenith angle without a
                         // weather bin (a negative angle below -60 degrees)
};

// Converts one line, applies the selection, the corrections and the energy
// assignment, and appends the event to `events` when it is kept.
void ReadLine(Columns& columns, const char* begin, const char* end,
              const EventTools& tools, std::vector<MorvexEvent>& events) {
  columns.Split(begin, end);
  auto integer = [&](int c) {
    return columns.Has(c) ? AtoiColumn(columns.begin[c], columns.end[c]) : 0;
  };
  auto real = [&](int c, double& field) {
    if (columns.Has(c)) field = AtofColumn(columns.begin[c], columns.end[c]);
  };

  MorvexEvent event;
  event._Array = IoMorvex::Array;
  if (columns.Has(0))
    event._Id = static_cast<uint64_t>(static_cast<int64_t>(integer(0)));
  real(2, event._Theta);
  real(3, event._Phi);
  if (columns.Has(7)) event._UTC = static_cast<uint32_t>(integer(7));
  real(11, event._S1000);
  real(12, event._ErrS1000);
  real(13, event._Aux13);
  real(14, event._Aux14);
  const int32_t gate = integer(21);
  real(38, event._Aux38);
  if (columns.Has(39)) event._Aux39 = integer(39);
  const int32_t q42 = gate != 0 && columns.Has(42) ? integer(42) : -1;
  const int32_t q43 = gate != 0 && columns.Has(43) ? integer(43) : -1;
  const int32_t flag = integer(kFlagColumn);

  event._IsT5 = PassesT5(IoMorvex::T5, q42, q43) ? 1 : 0;
  // A NaN zenith angle fails the cut.
  if (flag == 0 || event._IsT5 != 1 || event._UTC < IoMorvex::UTCStart ||
      event._UTC > IoMorvex::UTCEnd || !(event._Theta <= tools.thetaCut))
    return;

  if (tools.correct) {
    // A selected angle the weather table does not cover can only be a
    // broken line (a negative angle passes every zenith cut): it is dropped
    // and counted, instead of ending the whole job in the correction.
    if (!tools.weather.CoversZenith(event._Theta)) {
      ++*tools.outsideTable;
      return;
    }
    tools.gmf.CorrectSRef(event);
    // One weather factor serves both weather-corrected sizes (a size of 1
    // gives the factor itself): _S1000W from _S1000, _S1000WG from _S1000G.
    const double factor =
        tools.weather.CorrectSRef(event._Theta, 1., event._UTC, event._Array,
                                  IoMorvex::QualityWeatherData);
    if (factor == WeatherData::kInvalid) return;  // no usable weather
    event._S1000W = factor * event._S1000;
    event._S1000WG = factor * event._S1000G;
    if (event._S1000W < 0) return;
  }
  tools.tagger.SRefToEnergy(event);
  events.push_back(event);
}

}  // namespace

IoMorvex::IoMorvex(std::string name, double thetaCut) : _NEvents(0) {
  // The name is appended to the scratch directory: refuse anything that
  // could lead outside it, before any file is touched.
  if (!morvex::IsPlainFileName(name))
    Message(kFatal, kReaderSource,
            "event list name \"%s\" is not a plain file name", name.c_str());

  const GMFCorrector gmf;
  const WeatherCorrector weather;
  EnergyTagger tagger(Array, UseWeatherCorrections, UseGMFCorrections,
                      UseCICEnergyDependence);

  if (thetaCut == 0) thetaCut = kThetaMax[Array];
  const bool correct = thetaCut <= kThetaMax[Array];

  const std::string archive = gEventListDir + name + ".bz2";
  const std::string copy = gScratchDir + name + ".bz2";
  const std::string list = gScratchDir + name;
  Message(kInfo, kReaderSource, "b-unzipping %s file in %s ...",
          archive.c_str(), gScratchDir.c_str());

  // Work on a copy in the scratch directory; when the event-list directory
  // is the scratch directory, the archive is decompressed where it is, so
  // that it is never overwritten or removed.
  const bool inPlace = SameFile(archive, copy);
  std::string error;
  size_t newlines = 0;
  bool unpacked = inPlace || morvex::CopyFile(archive, copy, error);
  if (unpacked &&
      !morvex::Bunzip2File(inPlace ? archive : copy, list, error, &newlines)) {
    unpacked = false;
    error = "cannot decompress " + archive + ": " + error;
  }
  if (!inPlace) morvex::RemoveFile(copy);

  FilePtr file(unpacked ? fopen(list.c_str(), "rb") : nullptr);
  if (!file) {
    // Nothing of a failed decompression is read; the working files go.
    if (error.empty()) error = list + ": " + strerror(errno);
    morvex::RemoveFile(list);
    Message(kWarning, kReaderSource, "%s", error.c_str());
    Message(kFatal, kReaderSource, "Archive file not found");
  }
  const size_t lines = CountLines(file.get(), newlines);

  size_t outsideTable = 0;
  const EventTools tools{gmf,      weather, tagger,
                         thetaCut, correct, &outsideTable};
  StartCompt("reading %s file ", list.c_str());
  LineSource source(file.get());
  Columns columns;
  const char* begin = nullptr;
  const char* end = nullptr;
  int shown = -1;
  for (size_t k = 0; source.Next(begin, end); ++k) {
    ReadLine(columns, begin, end, tools, _Events);
    // Redrawn only when the figure changes: the display is the same as
    // with one update per line, at a fraction of the writes.
    const int percent = ShownPercent(k, lines);
    if (percent != shown) {
      PrintCompt(static_cast<int>(k), static_cast<int>(lines));
      shown = percent;
    }
  }
  // An empty list is read completely too.
  if (shown < 0) PrintCompt(0, 0);
  EndCompt();
  if (source.Failed())
    Message(kWarning, kReaderSource, "read error in %s: the list is incomplete",
            list.c_str());
  if (outsideTable > 0)
    Message(kWarning, kReaderSource,
            "%zu events with a zenith angle outside the weather table were "
            "dropped",
            outsideTable);
  _NEvents = static_cast<int>(_Events.size());

  file.reset();
  morvex::RemoveFile(list);
  Message(kInfo, kReaderSource, "%d selected events", _NEvents);
}

IoMorvex::~IoMorvex() {}
