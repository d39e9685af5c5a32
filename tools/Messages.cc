// The library's message channel and its repeat limit.
#include "Messages.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MessagesInternal.h"
#include "ProgressInternal.h"

namespace {
// Room for 1499 characters and the terminating NUL.
constexpr size_t kMessageBufferSize = 1500;
// Different messages counted at a time by the repeat limit.
constexpr size_t kMaxCountedMessages = 4096;

MessageHandler sgMessageHandler = nullptr;
FatalHandler sgFatalHandler = nullptr;

}  // namespace

namespace morvex {
thread_local bool tlQuietThread = false;
thread_local bool tlQuietMessage = false;
}  // namespace morvex

namespace {

// The repeat limit: for each counted message (level, source and format),
// how often it came, how many of its copies were not printed, and the
// first and last texts of those, kept in order of first appearance.
struct RepeatTable {
  int limit = 0;
  std::unordered_map<std::string, size_t> index;  // key -> entry
  struct Entry {
    ENUMMESS level = kPlain;
    std::string source;
    long long seen = 0;
    long long suppressed = 0;
    std::string first;    // text of the first copy not printed
    std::string last;     // text of the last copy not printed
    bool varied = false;  // the copies not printed do not all read the same
  };
  std::vector<Entry> entries;
};

RepeatTable& Repeats() {
  static RepeatTable table;
  return table;
}

// Guards the repeat table: messages may come from several threads of an
// embedding program. Held only while the table is read or changed, never
// while a line is printed or handed to the handler (which may itself send a
// message).
std::mutex& RepeatsMutex() {
  static std::mutex m;
  return m;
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
  if (stream == stderr) morvex::WritePendingProgress();
  fprintf(stream, "%s%s ---> %s\n", prefix, source, text);
  fflush(stream);
}

// Whether `format` only passes its message through string arguments ("%s",
// "%s: %s"): nothing but %s conversions and no letter outside them.
bool FormatCarriesNoText(const char* format) {
  for (const char* p = format; *p; ++p) {
    if (*p == '%') {
      if (p[1] != 's') return false;
      ++p;
    } else if (isalpha(static_cast<unsigned char>(*p))) {
      return false;
    }
  }
  return true;
}

// Whether the message is to be printed under the repeat limit; counts it
// under its level, source and format, whatever values it was given (a
// format that carries no text of its own is counted with its text).
bool PassesRepeatLimit(ENUMMESS level, const char* source, const char* format,
                       const char* text) {
  const std::lock_guard<std::mutex> lock(RepeatsMutex());
  RepeatTable& table = Repeats();
  if (table.limit <= 0 || level == kFatal) return true;
  std::string key;
  key.reserve(strlen(source) + strlen(format) + 3);
  key.push_back(static_cast<char>('0' + static_cast<int>(level)));
  key.append(source).push_back('\0');
  key.append(format);
  if (FormatCarriesNoText(format)) key.append(1, '\0').append(text);
  auto found = table.index.find(key);
  if (found == table.index.end()) {
    if (table.entries.size() >= kMaxCountedMessages) return true;
    found = table.index.emplace(std::move(key), table.entries.size()).first;
    table.entries.emplace_back();
    table.entries.back().level = level;
    table.entries.back().source = source;
  }
  RepeatTable::Entry& entry = table.entries[found->second];
  ++entry.seen;
  if (entry.seen <= table.limit) return true;
  if (entry.suppressed++ == 0)
    entry.first = text;
  else if (!entry.varied && entry.first != text)
    entry.varied = true;
  entry.last = text;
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
  const std::lock_guard<std::mutex> lock(RepeatsMutex());
  Repeats().limit = n;
}

void FlushRepeatedMessages() {
  // Taken out first: the lines printed here are not counted again.
  std::vector<RepeatTable::Entry> entries;
  {
    const std::lock_guard<std::mutex> lock(RepeatsMutex());
    RepeatTable& table = Repeats();
    entries.swap(table.entries);
    table.index.clear();
  }
  char text[kMessageBufferSize];
  for (const RepeatTable::Entry& e : entries) {
    if (e.suppressed == 0) continue;
    if (!e.varied)
      snprintf(text, sizeof text, "... repeated %lld more times: %s",
               e.suppressed, e.first.c_str());
    else
      snprintf(text, sizeof text,
               "... repeated %lld more times: first \"%s\", last \"%s\"",
               e.suppressed, e.first.c_str(), e.last.c_str());
    Emit(e.level, e.source.c_str(), text);
  }
}

void Message(ENUMMESS level, const char* source, const char* format, ...) {
  const int rank = static_cast<int>(level);
  if (rank < kPlain || rank > kFatal) return;
  if (!source) source = "";
  if (morvex::tlQuietThread) {
    morvex::tlQuietMessage = true;
    if (level == kFatal) throw morvex::QuietFatal();
    return;
  }
  char text[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  // Bounded: a longer text is cut at 1499 characters.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  if (level != kFatal) {
    if (PassesRepeatLimit(level, source, format, text))
      Emit(level, source, text);
    return;
  }
  // The counts of what came before the fatal end are not lost.
  FlushRepeatedMessages();
  Emit(kFatal, source, text);
  if (sgFatalHandler) sgFatalHandler(source, text);
  exit(1);
}
