// Console messages, the event record and the event-list reader.
//
// This header gathers the lowest layer every user of the library needs:
// the message channel through which the library reports information,
// warnings and fatal errors (Messages.h), the one-line progress display
// (Progress.h), MorvexEvent, the record on which every builder works
// (EventRecord.h), and the reader IoMorvex, which turns one compressed
// event list into the vector of selected, corrected and energy-tagged
// events (EventReader.h, its settings in EventReaderSettings.h). The
// library's own files include the part they use.
#ifndef MORVEXTOOLS_IOMORVEX_H
#define MORVEXTOOLS_IOMORVEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "EventReader.h"
#include "EventReaderSettings.h"
#include "EventRecord.h"
#include "Messages.h"
#include "MorvexCommon.h"
#include "Progress.h"

#endif
