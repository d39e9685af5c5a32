// The event-list reader.
#include "IoMorvex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "Bunzip2Parallel.h"
#include "Directories.h"
#include "EnergyTools.h"
#include "EventReaderSettings.h"
#include "EventRecord.h"
#include "FileNames.h"
#include "GMFTools.h"
#include "Messages.h"
#include "MessagesInternal.h"
#include "Progress.h"
#include "ProgressInternal.h"
#include "SafeFiles.h"
#include "TextParsing.h"
#include "WeatherTools.h"

const char* SkipReasonName(int reason) {
  static const char* const kNames[kNSkipReasons] = {
      "too few columns",
      "unreadable number",
      "flag not set",
      "T5 condition",
      "outside the time window",
      "above the zenith cut",
      "no usable weather",
      "outside the weather table",
      "longer than the line limit",
      "too many columns",
      "negative shower size"};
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
// Resolution of the progress display over the archive's bytes.
constexpr int kProgressSteps = 1000000;

// The columns of one line: text between runs of the space character (only
// the space separates; a tab belongs to its column).
// The columns the reader uses are kept; those after them are only counted,
// up to one more than the list format has, so that a line with too many
// shows.
struct Columns {
  const char* begin[kNeededColumns];
  const char* end[kNeededColumns];
  int count = 0;
  int total = 0;  // all columns, counted up to IoMorvex::ListColumns + 1

  void Split(const char* p, const char* stop) {
    count = 0;
    total = 0;
    const int limit = IoMorvex::ListColumns > kNeededColumns
                          ? IoMorvex::ListColumns + 1
                      : IoMorvex::ListColumns > 0 ? kNeededColumns + 1
                                                  : kNeededColumns;
    while (total < limit) {
      while (p < stop && *p == ' ') ++p;
      if (p == stop) break;
      if (count < kNeededColumns) begin[count] = p;
      const void* space = memchr(p, ' ', static_cast<size_t>(stop - p));
      p = space ? static_cast<const char*>(space) : stop;
      if (count < kNeededColumns) end[count++] = p;
      ++total;
    }
  }
  bool Has(int column) const { return column < count; }
  bool TooMany() const {
    return IoMorvex::ListColumns > 0 && total > IoMorvex::ListColumns;
  }
};

// Whether the event passes the T5 condition `t5`, given the two T5
// quantities (-1 when not read). An unknown condition passes no event (the
// reader warns about it once per line).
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
      return false;
  }
}

bool IsKnownT5(int t5) { return t5 == 0 || t5 == 4 || t5 == 5 || t5 == 6; }

// The corrections and the energy assignment applied to every kept event.
struct EventTools {
  const GMFCorrector& gmf;
  const WeatherCorrector& weather;
  EnergyTagger& tagger;
  double thetaCut;  // zenith cut, degrees
  bool correct;     // whether the corrections run (cut within the table)
};

// Marks a kept line in the results below.
constexpr int kKept = -1;

// Converts one line and applies the selection that depends on the line
// alone (columns, numbers, flag, T5 condition, time window, zenith cut).
// Returns kKept with `event` filled for a line that goes on to the
// corrections, else the ENUMSKIP reason. Prints nothing and changes no
// state, so that it runs on the decompression threads too; an unknown T5
// condition is warned about by the caller, once per line.
int SelectLine(Columns& columns, const char* begin, const char* end,
               double thetaCut, MorvexEvent& event) {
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

  event = MorvexEvent();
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
  if (columns.TooMany()) return kSkipExtraColumns;
  // A number with something else in its column (bytes inserted, a tab, a
  // cut) would otherwise be read as its leading part.
  if (!readable) return kSkipNumber;
  if (flag == 0) return kSkipFlag;
  if (event._IsT5 != 1) return kSkipT5;
  if (event._UTC < IoMorvex::UTCStart || event._UTC > IoMorvex::UTCEnd)
    return kSkipWindow;
  // A NaN zenith angle fails the cut.
  if (!(event._Theta <= thetaCut)) return kSkipZenith;
  return kKept;
}

// Applies the corrections and the energy assignment to a selected event and
// appends it to `events` when it is kept. Returns kKept, or the ENUMSKIP
// reason for which it is not kept. Runs on the caller's thread only.
// `corrected` says that the corrections were already applied (by
// TryCorrections on a decompression thread).
int FinishEvent(MorvexEvent& event, const EventTools& tools,
                std::vector<MorvexEvent>& events, bool corrected = false) {
  if (tools.correct && !corrected) {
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
    if (event._S1000 < 0) return kSkipNegativeSize;
    event._S1000W = factor * event._S1000;
    event._S1000WG = factor * event._S1000G;
    if (event._S1000W < 0) return kSkipWeatherQuality;
  }
  tools.tagger.SRefToEnergy(event);
  events.push_back(event);
  return kKept;
}

// Result of TryCorrections.
constexpr int kCorrected = -2;  // corrected; the energy is still to assign
constexpr int kNotTried = -3;   // left to the caller's thread

// The corrections of FinishEvent, tried on a decompression thread: the
// same computation, for the events whose lookups print nothing and change
// nothing (a time after the last weather record warns and is counted by
// the weather store, so it is left to the caller). Should the correction
// want to print anyway, the event is left to the caller too, untouched.
// Returns kCorrected, kNotTried or the ENUMSKIP reason of a dropped event.
int TryCorrections(MorvexEvent& event, const EventTools& tools) {
  if (!tools.correct) return kCorrected;
  // The density is looked up a while before the event: a time within a
  // day of 0 would wrap round to a late lookup.
  if (tools.weather._Time.empty() || event._UTC > tools.weather.LastUTC() ||
      event._UTC < 86400)
    return kNotTried;
  if (!tools.weather.CoversZenith(event._Theta)) return kSkipWeatherTable;
  MorvexEvent trial = event;
  double factor = 0.;
  morvex::tlQuietThread = true;
  morvex::tlQuietMessage = false;
  try {
    tools.gmf.CorrectSRef(trial);
    factor =
        tools.weather.CorrectSRef(trial._Theta, 1., trial._UTC, trial._Array,
                                  IoMorvex::QualityWeatherData);
  } catch (const morvex::QuietFatal&) {
  }
  morvex::tlQuietThread = false;
  if (morvex::tlQuietMessage) return kNotTried;
  if (factor == WeatherData::kInvalid) return kSkipWeatherQuality;
  if (trial._S1000 < 0) return kSkipNegativeSize;
  trial._S1000W = factor * trial._S1000;
  trial._S1000WG = factor * trial._S1000G;
  if (trial._S1000W < 0) return kSkipWeatherQuality;
  event = trial;
  return kCorrected;
}

// What a decompression thread makes of one piece of text: the lines that
// begin and end inside it, selected, and the text before its first and
// after its last newline, which belong to lines shared with the pieces
// around it. Text of a line longer than the line limit is not kept: only
// the fact that it ran over.
struct ParsedPiece {
  bool hasNewline = false;
  std::string head;  // before the first newline (the whole piece without)
  bool headLong = false;
  std::string tail;  // after the last newline
  bool tailLong = false;
  std::vector<MorvexEvent> selected;  // events for the caller, in order
  std::vector<bool> corrected;        // whether each is already corrected
  long long lines = 0;                // lines between head and tail
  long long skipped[kNSkipReasons] = {};
};

// The longest line kept in memory.
size_t LineLimit() {
  return IoMorvex::MaxLineLength > 0
             ? static_cast<size_t>(IoMorvex::MaxLineLength)
             : static_cast<size_t>(1) << 62;
}

// Keeps [p, p + n) in `text` unless it runs over the line limit.
void KeepFragment(const char* p, size_t n, std::string& text, bool& isLong) {
  if (n > LineLimit()) {
    isLong = true;
    return;
  }
  text.assign(p, n);
}

void ParsePiece(const char* text, size_t size, const EventTools& tools,
                ParsedPiece& out) {
  const double thetaCut = tools.thetaCut;
  const char* end = text + size;
  const char* first = static_cast<const char*>(memchr(text, '\n', size));
  if (!first) {
    KeepFragment(text, size, out.head, out.headLong);
    return;
  }
  out.hasNewline = true;
  KeepFragment(text, static_cast<size_t>(first - text), out.head, out.headLong);
  const size_t limit = LineLimit();
  Columns columns;
  MorvexEvent event;
  const char* p = first + 1;
  for (;;) {
    const char* newline =
        static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!newline) break;
    ++out.lines;
    if (static_cast<size_t>(newline - p) > limit) {
      ++out.skipped[kSkipLength];
    } else {
      int reason = SelectLine(columns, p, newline, thetaCut, event);
      if (reason == kKept) reason = TryCorrections(event, tools);
      if (reason == kCorrected || reason == kNotTried) {
        out.selected.push_back(event);
        out.corrected.push_back(reason == kCorrected);
      } else {
        ++out.skipped[reason];
      }
    }
    p = newline + 1;
  }
  KeepFragment(p, static_cast<size_t>(end - p), out.tail, out.tailLong);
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
  const bool malformed = reader._NSkipped[kSkipColumns] > 0 ||
                         reader._NSkipped[kSkipNumber] > 0 ||
                         reader._NSkipped[kSkipLength] > 0 ||
                         reader._NSkipped[kSkipExtraColumns] > 0;
  Message(malformed ? kWarning : kInfo, kReaderSource, "%s%s", text,
          malformed ? " (malformed lines)" : "");
}

// Puts together the lines that cross the pieces of text and hands every
// line, in list order, to the selection and the corrections.
class LineJoiner {
 public:
  LineJoiner(IoMorvex& reader, const EventTools& tools)
      : fReader(reader), fTools(tools), fWarnT5(!IsKnownT5(IoMorvex::T5)) {}

  void Add(ParsedPiece& piece) {
    if (!piece.hasNewline) {
      Append(piece.head, piece.headLong);
      return;
    }
    Append(piece.head, piece.headLong);
    EndLine();
    for (size_t k = 0; k < piece.selected.size(); ++k)
      Count(FinishEvent(piece.selected[k], piece.corrected[k]));
    for (int r = 0; r < kNSkipReasons; ++r)
      fReader._NSkipped[r] += piece.skipped[r];
    fReader._NLines += piece.lines;
    for (long long k = 0; fWarnT5 && k < piece.lines; ++k) WarnT5();
    fCarry.clear();
    fLong = false;
    fPending = false;
    Append(piece.tail, piece.tailLong);
  }

  // A last line without newline is a line too.
  void Finish() {
    if (fPending) EndLine();
  }

 private:
  void Append(const std::string& text, bool isLong) {
    if (text.empty() && !isLong) return;
    fPending = true;
    if (fLong) return;
    if (isLong || fCarry.size() + text.size() > LineLimit()) {
      // The line is only counted: its text is let go.
      fLong = true;
      std::string().swap(fCarry);
      return;
    }
    fCarry += text;
  }

  void EndLine() {
    ++fReader._NLines;
    if (fWarnT5) WarnT5();
    if (fLong) {
      ++fReader._NSkipped[kSkipLength];
    } else {
      const int reason =
          SelectLine(fColumns, fCarry.data(), fCarry.data() + fCarry.size(),
                     fTools.thetaCut, fEvent);
      Count(reason == kKept ? FinishEvent(fEvent) : reason);
    }
    fCarry.clear();
    fLong = false;
    fPending = false;
  }

  int FinishEvent(MorvexEvent& event, bool corrected = false) {
    return ::FinishEvent(event, fTools, fReader._Events, corrected);
  }
  void Count(int reason) {
    if (reason != kKept) ++fReader._NSkipped[reason];
  }
  static void WarnT5() {
    Message(kWarning, kReaderSource, "T5 condition unknown");
  }

  IoMorvex& fReader;
  const EventTools& fTools;
  const bool fWarnT5;
  std::string fCarry;     // the line begun in earlier pieces
  bool fLong = false;     // it ran over the line limit
  bool fPending = false;  // some text (or an overlong line) is waiting
  Columns fColumns;
  MorvexEvent fEvent;
};

// Decompresses and reads the archive; false, with `error`, when it does not
// decompress completely.
bool ReadArchive(IoMorvex& reader, FILE* file, const std::string& archive,
                 long long size, const EventTools& tools, std::string& error) {
  morvex::ParallelBunzip2<ParsedPiece> pipeline(
      file, archive, size,
      morvex::ResolveThreads(IoMorvex::DecompressionThreads),
      [&tools](const char* text, size_t n, ParsedPiece& out) {
        ParsePiece(text, n, tools, out);
      });
  LineJoiner joiner(reader, tools);
  ParsedPiece piece;
  double fraction = 0.;
  bool reserved = false;
  // The display follows the part of the archive read so far: the number
  // of lines is not known before the end. It starts at 0 with the first
  // line and ends at 100.
  morvex::PercentDisplay progress;
  while (pipeline.Next(piece, fraction)) {
    const bool first = reader._NLines == 0;
    joiner.Add(piece);
    if (first && reader._NLines > 0) progress.Show(0, kProgressSteps + 1);
    progress.Show(static_cast<int>(fraction * kProgressSteps),
                  kProgressSteps + 1);
    // Room for all the events, from the share of the archive read so far,
    // so that the vector is not grown by doubling.
    if (!reserved && fraction >= 0.02) {
      reserved = true;
      const double estimate =
          static_cast<double>(reader._Events.size()) / fraction * 1.05 + 1024;
      if (estimate < 2e8) {
        try {
          reader._Events.reserve(static_cast<size_t>(estimate));
        } catch (const std::bad_alloc&) {
        }
      }
    }
  }
  const bool ok = pipeline.Ok(error);
  if (ok) {
    const bool first = reader._NLines == 0;
    joiner.Finish();
    if (first && reader._NLines > 0) progress.Show(0, kProgressSteps + 1);
    progress.Show(kProgressSteps, kProgressSteps + 1);
  }
  return ok;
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
  StartCompt("reading %s file ", archive.c_str());
  try {
    complete = ReadArchive(*this, file.get(), archive, size, tools, error);
  } catch (const std::bad_alloc&) {
    EndCompt();
    Message(kFatal, kReaderSource, "out of memory while reading %s",
            archive.c_str());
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
