// The entry point of the library's own writers into the record of written
// files. Not installed; not part of the public interface.
#ifndef MORVEXTOOLS_OUTPUTFILESINTERNAL_H
#define MORVEXTOOLS_OUTPUTFILESINTERNAL_H

#include <string>

namespace morvex {

// Enters the state of an output file into the library's record of written
// files (tools/OutputFiles.h) and hands it to the callback, if one is set.
void RecordOutputFile(const std::string& path, const char* writer,
                      bool complete);

}  // namespace morvex

#endif
