// The library's message channel: information, warnings and fatal errors,
// each one complete line, with a limit on repeated messages.
#ifndef MORVEXTOOLS_MESSAGES_H
#define MORVEXTOOLS_MESSAGES_H

#include "MorvexExport.h"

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
MORVEX_EXPORT void Message(ENUMMESS level, const char* source,
                           const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Where the lines of Message go. A handler receives every message of a
// level in 0..3, kFatal included, with its source and formatted text,
// instead of the console line (the text has no prefix and no line end).
// Null, the default, means the console lines above.
typedef void (*MessageHandler)(ENUMMESS level, const char* source,
                               const char* text);
// Installs `h` (null: the console) and returns the previous handler.
MORVEX_EXPORT MessageHandler SetMessageHandler(MessageHandler h);

// What happens after a fatal message was printed or handed to the message
// handler. Null, the default, ends the process through exit(1). A handler
// may throw an exception to unwind to its caller; if it returns, the
// process still ends with status 1.
typedef void (*FatalHandler)(const char* source, const char* text);
// Installs `h` (null: exit(1)) and returns the previous handler.
MORVEX_EXPORT FatalHandler SetFatalHandler(FatalHandler h);

// A message (the same level, source and format, whatever the values it is
// given; kFatal excepted) is printed at most n times. A format that carries
// no text of its own, only string arguments and punctuation ("%s",
// "%s: %s"), counts each different text as a message. Further copies are
// counted, and flushing the counts prints, for each message with
// suppressed copies, one line of the same level and source:
//   "... repeated K more times: <text>"  when the copies not printed all
//                                         read the same
//   "... repeated K more times: first \"<first text>\", last \"<last text>\""
//                                         otherwise (the first and the last
//                                         of the copies not printed)
// The summary line is cut at 1499 characters like any message. n <= 0
// prints every message (the default). At most 4096 different messages are
// counted at a time; others are printed. Changing the limit flushes the
// counts first. Messages may come from several threads: each copy is
// counted once (the lines themselves are printed, or handed to the
// handler, outside the count's lock).
MORVEX_EXPORT void SetMessageRepeatLimit(int n);
// Prints the pending "... repeated" lines, in the order in which the
// messages first appeared, and starts counting afresh. A fatal message
// flushes the counts before its own line.
MORVEX_EXPORT void FlushRepeatedMessages();

#endif
