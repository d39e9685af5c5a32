// Console messages, the event record and the event-list reader.
//
// The lowest layer every tool needs has files of its own, which this header
// includes for its users: the message channel through which the library
// reports information, warnings and fatal errors (Messages.h), the
// one-line progress display (Progress.h), MorvexEvent, the record on which
// every builder works (EventRecord.h), and the reader's class-level
// settings (EventReaderSettings.h). This header declares the reader,
// IoMorvex, which turns one compressed event list into the vector of
// selected, corrected and energy-tagged events. The library's own files
// include the lower headers they use, never this one.
#ifndef MORVEXTOOLS_IOMORVEX_H
#define MORVEXTOOLS_IOMORVEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "EventReaderSettings.h"
#include "EventRecord.h"
#include "Messages.h"
#include "MorvexCommon.h"
#include "MorvexExport.h"
#include "Progress.h"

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
MORVEX_EXPORT const char* SkipReasonName(int reason);

// The reader. Its class-level selection settings (IoMorvex::Array,
// IoMorvex::T5, ...) are declared by EventReaderSettings, which the tools
// that follow the reader's choices (the hexagon archives' array and
// threads) read without depending on the reader.
class MORVEX_EXPORT IoMorvex : public EventReaderSettings {
 public:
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
