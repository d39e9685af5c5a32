// The message channel's hooks for the library's own worker threads. Not
// installed; not part of the public interface.
#ifndef MORVEXTOOLS_MESSAGESINTERNAL_H
#define MORVEXTOOLS_MESSAGESINTERNAL_H

namespace morvex {
// Set on the reader's decompression threads while they try the corrections
// of an event ahead of the caller: a message there is not printed but
// noted, and the caller corrects the event again itself, printing what it
// has to say in list order. A fatal message is thrown as QuietFatal.
extern thread_local bool tlQuietThread;
extern thread_local bool tlQuietMessage;
struct QuietFatal {};
}  // namespace morvex

#endif
