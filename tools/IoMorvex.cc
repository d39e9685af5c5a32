// Console messages, the event record and the event-list reader.
#include "IoMorvex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "EnergyTools.h"
#include "FileTools.h"
#include "GMFTools.h"
#include "TextParsing.h"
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

// Progress display state for the terminal-only setting.
struct ProgressState {
  bool terminalOnly = true;    // the setting
  bool quiet = false;          // this display writes only its finished line
  bool pending = false;        // its line is not written yet
  std::string start;           // " -- be patient... - <text>"
  std::string shown = "    ";  // what the last update would show
};

ProgressState& Progress() {
  static ProgressState state;
  return state;
}

// A line written to standard error inside a quiet display comes after the
// display's line as a terminal would show it at that moment (as if drawn);
// later updates of that display then write nothing.
void WritePendingProgress() {
  ProgressState& state = Progress();
  if (!state.quiet || !state.pending) return;
  fprintf(stderr, "%s%s", state.start.c_str(), state.shown.c_str());
  state.pending = false;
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
  if (stream == stderr) WritePendingProgress();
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

namespace {
ProgressHandler sgProgressHandler = nullptr;
}  // namespace

ProgressHandler SetProgressHandler(ProgressHandler h) {
  const ProgressHandler previous = sgProgressHandler;
  sgProgressHandler = h;
  return previous;
}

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
    state.pending = true;
    return;
  }
  fprintf(stderr, " -- be patient... - %s    ", text);
}

void PrintCompt(int i, int n) {
  if (sgProgressHandler) sgProgressHandler();
  const int percent = morvex::ShownPercent(i, n);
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
    WritePendingProgress();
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
const WeatherCorrector* IoMorvex::SharedWeather = nullptr;

const char* SkipReasonName(int reason) {
  static const char* const kNames[kNSkipReasons] = {
      "too few columns",   "unreadable number",        "flag not set",
      "T5 condition",      "outside the time window",  "above the zenith cut",
      "no usable weather", "outside the weather table"};
  return reason >= 0 && reason < kNSkipReasons ? kNames[reason] : "unknown";
}

// ---------------------------------------------------------------------------
// Reading the decompressed list
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kReaderSource = "IoMorvex::IoMorvex";
// Highest column the reader uses: the event flag.
constexpr int kFlagColumn = 47;
constexpr int kNeededColumns = kFlagColumn + 1;
// Decompressed text travels from the decompression thread to the reader in
// blocks of about this size; at most kPipeBlocks of them wait at a time.
constexpr size_t kBlockSize = 1 << 20;
constexpr size_t kPipeBlocks = 4;
// Resolution of the progress display over the archive's bytes.
constexpr int kProgressSteps = 1000000;

// Decompresses an open archive in a thread of its own and hands the text
// over in blocks, in order. The thread only decompresses: it prints nothing
// and touches nothing of the library's state, so callers still see a
// single-threaded library. The destructor stops the thread and waits for it,
// also when the reader is left through an exception from a fatal handler.
class TextPipe {
 public:
  TextPipe(FILE* file, std::string name, long long size)
      : fFile(file), fName(std::move(name)), fSize(size) {
    fThread = std::thread([this] { Run(); });
  }
  ~TextPipe() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fStop = true;
    }
    fChanged.notify_all();
    fThread.join();
  }
  TextPipe(const TextPipe&) = delete;
  TextPipe& operator=(const TextPipe&) = delete;

  // The next block of text and the fraction of the archive read when it was
  // made; false after the last block. The block stays valid until the next
  // call.
  bool Next(std::vector<char>& block, double& fraction) {
    std::unique_lock<std::mutex> lock(fMutex);
    if (block.capacity() > 0) {
      block.clear();
      fFree.push_back(std::move(block));
    }
    fChanged.notify_all();
    fChanged.wait(lock, [this] { return !fFull.empty() || fDone; });
    if (fFull.empty()) return false;
    block = std::move(fFull.front().text);
    fraction = fFull.front().fraction;
    fFull.pop_front();
    fChanged.notify_all();
    return true;
  }

  // After the last block: whether the whole archive decompressed, and why
  // not.
  bool Ok(std::string& error) const {
    std::lock_guard<std::mutex> lock(fMutex);
    error = fError;
    return fOk;
  }

 private:
  struct Block {
    std::vector<char> text;
    double fraction;
  };

  void Run() {
    std::vector<char> current = TakeFree();
    std::string error;
    const bool ok = morvex::Bunzip2Stream(
        fFile, fName,
        [&](const char* data, size_t size) {
          current.insert(current.end(), data, data + size);
          if (current.size() < kBlockSize) return true;
          if (!Hand(current)) return false;
          current = TakeFree();
          return true;
        },
        error);
    if (ok && !current.empty()) Hand(current);
    std::lock_guard<std::mutex> lock(fMutex);
    fOk = ok && !fStop;
    fError = error;
    fDone = true;
    fChanged.notify_all();
  }

  std::vector<char> TakeFree() {
    std::vector<char> block;
    {
      std::lock_guard<std::mutex> lock(fMutex);
      if (!fFree.empty()) {
        block = std::move(fFree.back());
        fFree.pop_back();
      }
    }
    block.clear();
    block.reserve(kBlockSize + (1 << 18));
    return block;
  }

  // Queues a filled block; false when the reader stopped the pipe.
  bool Hand(std::vector<char>& text) {
    const long long at = ftello(fFile);
    const double fraction = fSize > 0 && at > 0 ? static_cast<double>(at) /
                                                      static_cast<double>(fSize)
                                                : 0.;
    std::unique_lock<std::mutex> lock(fMutex);
    fChanged.wait(lock, [this] { return fFull.size() < kPipeBlocks || fStop; });
    if (fStop) return false;
    fFull.push_back({std::move(text), fraction});
    fChanged.notify_all();
    return true;
  }

  FILE* fFile;
  const std::string fName;
  const long long fSize;
  mutable std::mutex fMutex;
  std::condition_variable fChanged;
  std::deque<Block> fFull;
  std::vector<std::vector<char>> fFree;
  bool fStop = false;
  bool fDone = false;
  bool fOk = false;
  std::string fError;
  std::thread fThread;
};

// Hands out the lines of the decompressed text one by one, without their
// newline. A line that runs over the end of a block is put together in a
// buffer of its own. A final line without newline is a line too.
class LineSource {
 public:
  explicit LineSource(TextPipe& pipe) : fPipe(pipe) {}

  bool Next(const char*& begin, const char*& end) {
    for (;;) {
      if (fStart < fBlock.size()) {
        const char* data = fBlock.data();
        const char* newline = static_cast<const char*>(
            memchr(data + fStart, '\n', fBlock.size() - fStart));
        if (newline) {
          const char* lineBegin = data + fStart;
          fStart = static_cast<size_t>(newline - data) + 1;
          if (fCarry.empty()) {
            begin = lineBegin;
            end = newline;
          } else {
            fCarry.insert(fCarry.end(), lineBegin, newline);
            SwapCarry(begin, end);
          }
          return true;
        }
        fCarry.insert(fCarry.end(), data + fStart, data + fBlock.size());
      }
      fStart = 0;
      if (!fPipe.Next(fBlock, fFraction)) {
        fBlock.clear();
        if (fCarry.empty()) return false;
        SwapCarry(begin, end);
        return true;
      }
    }
  }

  // Fraction of the archive read when the current block was made.
  double Fraction() const { return fFraction; }

 private:
  // The put-together line is handed out from a second buffer, so that the
  // carry is free for the next one.
  void SwapCarry(const char*& begin, const char*& end) {
    fLine.swap(fCarry);
    fCarry.clear();
    begin = fLine.data();
    end = fLine.data() + fLine.size();
  }

  TextPipe& fPipe;
  std::vector<char> fBlock;
  size_t fStart = 0;
  double fFraction = 0.;
  std::vector<char> fCarry, fLine;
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
  double thetaCut;  // zenith cut, degrees
  bool correct;     // whether the corrections run (cut within the table)
};

// Marks a kept line in ReadLine's result.
constexpr int kKept = -1;

// Converts one line, applies the selection, the corrections and the energy
// assignment, and appends the event to `events` when it is kept. Returns
// kKept, or the ENUMSKIP reason for which the line is not kept.
int ReadLine(Columns& columns, const char* begin, const char* end,
             const EventTools& tools, std::vector<MorvexEvent>& events) {
  columns.Split(begin, end);
  bool readable = true;
  auto integer = [&](int c) {
    return columns.Has(c)
               ? morvex::AtoiColumn(columns.begin[c], columns.end[c], readable)
               : 0;
  };
  auto real = [&](int c, double& field) {
    if (columns.Has(c))
      field = morvex::AtofColumn(columns.begin[c], columns.end[c], readable);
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
  if (!columns.Has(kFlagColumn)) return kSkipColumns;
  // A number with something else in its column (bytes inserted, a tab, a
  // cut) would otherwise be read as its leading part.
  if (!readable) return kSkipNumber;
  if (flag == 0) return kSkipFlag;
  if (event._IsT5 != 1) return kSkipT5;
  if (event._UTC < IoMorvex::UTCStart || event._UTC > IoMorvex::UTCEnd)
    return kSkipWindow;
  // A NaN zenith angle fails the cut.
  if (!(event._Theta <= tools.thetaCut)) return kSkipZenith;

  if (tools.correct) {
    // A selected angle the weather table does not cover can only be a
    // broken line (a negative angle passes every zenith cut): it is dropped
    // and counted, instead of ending the whole job in the correction.
    if (!tools.weather.CoversZenith(event._Theta)) return kSkipWeatherTable;
    tools.gmf.CorrectSRef(event);
    // One weather factor serves both weather-corrected sizes (a size of 1
    // gives the factor itself): _S1000W from _S1000, _S1000WG from _S1000G.
    const double factor =
        tools.weather.CorrectSRef(event._Theta, 1., event._UTC, event._Array,
                                  IoMorvex::QualityWeatherData);
    // No usable weather.
    if (factor == WeatherData::kInvalid) return kSkipWeatherQuality;
    event._S1000W = factor * event._S1000;
    event._S1000WG = factor * event._S1000G;
    if (event._S1000W < 0) return kSkipWeatherQuality;
  }
  tools.tagger.SRefToEnergy(event);
  events.push_back(event);
  return kKept;
}

// The one message with the counts of the lines that were not kept.
void ReportSkipped(const IoMorvex& reader) {
  char text[1200];
  int n = snprintf(text, sizeof text, "%lld lines read, %d selected",
                   reader._NLines, reader._NEvents);
  long long skipped = 0;
  for (long long count : reader._NSkipped) skipped += count;
  n += snprintf(text + n, sizeof text - static_cast<size_t>(n),
                ", %lld not kept", skipped);
  const char* separator = ": ";
  for (int r = 0; r < kNSkipReasons; ++r) {
    if (reader._NSkipped[r] == 0) continue;
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s%lld %s",
                  separator, reader._NSkipped[r], SkipReasonName(r));
    separator = ", ";
  }
  const bool malformed =
      reader._NSkipped[kSkipColumns] > 0 || reader._NSkipped[kSkipNumber] > 0;
  Message(malformed ? kWarning : kInfo, kReaderSource, "%s%s", text,
          malformed ? " (malformed lines)" : "");
}

}  // namespace

IoMorvex::IoMorvex(
    std::string name,  // NOLINT(performance-unnecessary-value-param): the
                       // interface has always declared it by value
    double thetaCut)
    : _NEvents(0), _NLines(0), _NSkipped() {
  // The name is appended to the directory settings: refuse anything that
  // could lead outside them, before any file is touched.
  if (!morvex::IsPlainFileName(name))
    Message(kFatal, kReaderSource,
            "event list name \"%s\" is not a plain file name", name.c_str());

  const GMFCorrector gmf;
  // The weather data of the run when they are shared, else loaded here.
  std::unique_ptr<const WeatherCorrector> ownWeather;
  if (!SharedWeather) ownWeather = std::make_unique<const WeatherCorrector>();
  const WeatherCorrector& weather =
      SharedWeather ? *SharedWeather : *ownWeather;
  EnergyTagger tagger(Array, UseWeatherCorrections, UseGMFCorrections,
                      UseCICEnergyDependence);

  if (thetaCut == 0) thetaCut = kThetaMax[Array];
  const bool correct = thetaCut <= kThetaMax[Array];

  const std::string archive = gEventListDir + name + ".bz2";
  // The path the progress display names; no file is made there.
  const std::string list = gScratchDir + name;
  Message(kInfo, kReaderSource, "b-unzipping %s file in %s ...",
          archive.c_str(), gScratchDir.c_str());

  // The archive is decompressed as a stream straight into the line reader:
  // no working file is written, so nothing in a shared scratch folder can
  // be redirected, and the archive itself is only read.
  morvex::FilePtr file(fopen(archive.c_str(), "rb"));
  if (!file) {
    Message(kWarning, kReaderSource, "%s: %s", archive.c_str(),
            strerror(errno));
    Message(kFatal, kReaderSource, "Archive file not found");
  }
  struct stat st;
  const long long size = fstat(fileno(file.get()), &st) == 0
                             ? static_cast<long long>(st.st_size)
                             : 0;

  const EventTools tools{gmf, weather, tagger, thetaCut, correct};
  std::string error;
  bool complete = false;
  StartCompt("reading %s file ", list.c_str());
  {
    TextPipe pipe(file.get(), archive, size);
    LineSource source(pipe);
    Columns columns;
    const char* begin = nullptr;
    const char* end = nullptr;
    // The display follows the part of the archive read so far: the number
    // of lines is not known before the end. It starts at 0 and ends at 100.
    morvex::PercentDisplay progress;
    for (size_t k = 0; source.Next(begin, end); ++k) {
      const int reason = ReadLine(columns, begin, end, tools, _Events);
      if (reason != kKept) ++_NSkipped[reason];
      ++_NLines;
      const double done = k == 0 ? 0. : source.Fraction() * kProgressSteps;
      progress.Show(static_cast<int>(done), kProgressSteps + 1);
    }
    complete = pipe.Ok(error);
    if (complete) progress.Show(kProgressSteps, kProgressSteps + 1);
  }
  EndCompt();
  if (!complete) {
    // What was read of a damaged archive is dropped with the process.
    Message(kWarning, kReaderSource, "cannot decompress %s", error.c_str());
    Message(kFatal, kReaderSource, "Archive file not found");
  }
  if (_NSkipped[kSkipWeatherTable] > 0)
    Message(kWarning, kReaderSource,
            "%lld events with a zenith angle outside the weather table were "
            "dropped",
            _NSkipped[kSkipWeatherTable]);
  _NEvents = static_cast<int>(_Events.size());
  ReportSkipped(*this);
  Message(kInfo, kReaderSource, "%d selected events", _NEvents);
}

IoMorvex::~IoMorvex() {}
