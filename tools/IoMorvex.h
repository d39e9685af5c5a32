// Console messages, the event record and the event-list reader.
//
// This is the lowest layer every tool needs: the message channel through
// which the library reports information, warnings and fatal errors, the
// one-line progress display, and MorvexEvent, the record on which every
// builder works. IoMorvex itself turns one compressed event list into the
// vector of selected, corrected and energy-tagged events.
#ifndef MORVEXTOOLS_IOMORVEX_H
#define MORVEXTOOLS_IOMORVEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "MorvexCommon.h"

// ---------------------------------------------------------------------------
// Console messages and progress display
// ---------------------------------------------------------------------------

// Message level: stream, prefix, and whether the process ends.
//   kPlain   standard output, a tab then the text (source not printed)
//   kInfo    standard output, " -- info - <source> ---> <text>"
//   kWarning standard error,  " -- WARNING - <source> ---> <text>"
//   kFatal   standard error,  " -- FATAL - <source> ---> <text>", then exit(1)
enum ENUMMESS { kPlain = 0, kInfo = 1, kWarning = 2, kFatal = 3 };

// Prints one complete line (printf-style format). The text is formatted into
// a 1500-byte buffer: a longer text is truncated to 1499 characters. A level
// outside 0..3 prints nothing. kFatal ends the process with status 1 through
// the C library's exit, after flushing (unless a fatal handler, below,
// throws).
void Message(ENUMMESS level, const char* source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Where the lines of Message go. A handler receives every message of a
// level in 0..3, kFatal included, with its source and formatted text,
// instead of the console line (the text has no prefix and no line end).
// Null, the default, means the console lines above.
typedef void (*MessageHandler)(ENUMMESS level, const char* source,
                               const char* text);
// Installs `h` (null: the console) and returns the previous handler.
MessageHandler SetMessageHandler(MessageHandler h);

// What happens after a fatal message was printed or handed to the message
// handler. Null, the default, ends the process through exit(1). A handler
// may throw an exception to unwind to its caller; if it returns, the
// process still ends with status 1.
typedef void (*FatalHandler)(const char* source, const char* text);
// Installs `h` (null: exit(1)) and returns the previous handler.
FatalHandler SetFatalHandler(FatalHandler h);

// An identical message (same level, source and text; kFatal excepted) is
// printed at most n times; further copies are counted, and flushing the
// counts prints, for each message with suppressed copies, one line of the
// same level and source with the text "... repeated K more times: <text>".
// n <= 0 prints every message (the default). At most 4096 different
// messages are counted at a time; others are printed. Changing the limit
// flushes the counts first.
void SetMessageRepeatLimit(int n);
// Prints the pending "... repeated" lines, in the order in which the
// messages first appeared, and starts counting afresh. A fatal message
// flushes the counts before its own line.
void FlushRepeatedMessages();

// When on and standard error is not a terminal (a log file, a pipe), the
// progress display writes no backspace updates: StartCompt and PrintCompt
// write nothing, and EndCompt writes the finished line as a terminal would
// show it (" -- be patient... - <text>" and the last percentage). A warning
// written in between comes after the line as it stands then. On by
// default; off draws the display on any stream. Read by StartCompt.
void SetProgressTerminalOnly(bool on);

// Called by every PrintCompt, whether or not the display is drawn, so that
// a caller running the library for an interactive session can look there
// for an interruption. Like a fatal handler, it may throw an exception to
// abandon the operation. Null (the default): nothing is called. Returns
// the previous handler.
typedef void (*ProgressHandler)();
ProgressHandler SetProgressHandler(ProgressHandler h);

// One-line progress display on standard error: StartCompt once, PrintCompt
// any number of times, EndCompt once. Nothing else may be written to
// standard error in between, since the display steps back over its own last
// four characters.
void StartCompt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Shows i / (n - 1) as a percentage, right-aligned in three columns. For
// n <= 1 (a list of at most one item) it shows 100 %; the percentage is
// clamped to 0..100 so that it always fits the four characters it replaces.
void PrintCompt(int i, int n);
void EndCompt();

// ---------------------------------------------------------------------------
// The event record
// ---------------------------------------------------------------------------

// One selected event. A plain record copied by value. The default
// constructor zeroes the fields that the reader may leave unset; the others
// (_CosTheta2, _Aux38, _ErrEnergy, _ErrS1000, _Array, _SortKey) are written
// by their owner before anything reads them.
class MorvexEvent {
 public:
  MorvexEvent();
  ~MorvexEvent() {}

  // Ordering by the quantity that the left operand's _SortKey names:
  // 1 _S1000, 2 _S1000W, 3 _S1000G, 4 _S1000WG, anything else _Theta.
  // A comparison involving NaN is false.
  bool operator<(const MorvexEvent& other) const;

  uint64_t _Id;       // event identifier, column 0
  double _Theta;      // zenith angle, degrees, column 2
  double _CosTheta2;  // cos^2(_Theta), written by the attenuation-curve builder
  double _Phi;        // azimuth, degrees, column 3
  double _Aux13;      // copy of column 13
  double _Aux14;      // copy of column 14
  double _Aux38;      // copy of column 38
  double _Energy;     // energy, EeV
  double _S1000;      // shower size at 1000 m, VEM, column 11
  double _S1000W;     // weather-corrected size; -99999 marks missing weather
  double _S1000G;     // geomagnetic-corrected size
  double _S1000WG;    // size corrected for both
  double _ErrEnergy;  // uncertainty of _Energy, EeV
  double _ErrS1000;   // uncertainty of _S1000, VEM, column 12
  int32_t _Aux39;     // copy of column 39
  uint32_t _UTC;      // event time, UTC seconds, column 7
  int32_t _IsT5;      // 1 when the event passes the chosen T5 condition
  ENUMARRAY _Array;   // array of the event
  int _SortKey;       // which quantity orders events (see operator<)
};

// ---------------------------------------------------------------------------
// The event-list reader
// ---------------------------------------------------------------------------

// Why the reader did not keep a line of the list. Each line that is not
// kept counts for the first reason that applies, in the order of the
// reader's tests:
//   kSkipColumns        fewer than 48 columns (a line cut short, a blank
//                       line): the flag column is missing
//   kSkipNumber         a column the reader uses is not a number as a whole
//                       (letters or other bytes in it or after it, a tab
//                       inside it); leading white space, trailing white
//                       space and numbers written in a floating-point form
//                       in an integer column are readable
//   kSkipFlag           the flag of column 47 is 0
//   kSkipT5             the T5 condition does not hold
//   kSkipWindow         the time is outside UTCStart ... UTCEnd
//   kSkipZenith         the zenith angle is above the cut (or NaN)
//   kSkipWeatherTable   the weather table has no bin for the zenith angle
//   kSkipWeatherQuality no usable weather data for the event
//   kSkipExtraColumns   more columns than a line of the list format has
//                       (IoMorvex::ListColumns): lines that lost their line
//                       end and ran together, or a list whose lines end in
//                       another byte; tested right after kSkipColumns
//   kSkipNegativeSize   the shower size _S1000 (column 11) is below 0 (tested
//                       with the weather correction, which it would turn
//                       into a negative corrected size)
enum ENUMSKIP {
  kSkipColumns = 0,
  kSkipNumber,
  kSkipFlag,
  kSkipT5,
  kSkipWindow,
  kSkipZenith,
  kSkipWeatherQuality,
  kSkipWeatherTable,
  kSkipLength,
  kSkipExtraColumns,
  kSkipNegativeSize,
  kNSkipReasons
};

// A short name of a skip reason ("too few columns", "unreadable number",
// ...); "unknown" outside 0 .. kNSkipReasons - 1.
const char* SkipReasonName(int reason);

class WeatherCorrector;

class IoMorvex {
 public:
  // Class-level selection settings, read only by the constructor.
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

  // Reads gEventListDir + name + ".bz2", selects, corrects and tags the
  // events. A line with a column that the reader uses and that is not a
  // number is not kept (kSkipNumber above). A zenith cut of exactly 0 means
  // kThetaMax of the array. The name must be a plain file name (no '/', not "."
  // or ".."): it is appended to the directory settings. The archive is
  // decompressed as a stream, its bzip2 blocks on DecompressionThreads
  // threads of the reader's own that end before the constructor returns;
  // no file is written, in the scratch directory or elsewhere. A damaged
  // archive shows when the stream reaches the damage: the lines before it
  // are read, then the reader ends with the fatal message "Archive file not
  // found". Running out of memory ends the process with the fatal message
  // "out of memory while reading <archive>".
  IoMorvex(std::string name, double thetaCut);
  ~IoMorvex();

  std::vector<MorvexEvent> _Events;  // selected events, in list order
  int _NEvents;                      // number of selected events

  // Input accounting: the lines of the list (a last line without newline
  // included) and, by reason, those not kept. _NLines equals _NEvents plus
  // the sum of _NSkipped. At the end the reader reports the counts in one
  // message: a warning when a line had too few columns or an unreadable
  // number, else an information line.
  long long _NLines;
  long long _NSkipped[kNSkipReasons];
};

#endif
