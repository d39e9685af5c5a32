// The record of the files the library writes, and the writing of a whole
// file without following a link.
//
// Every output file of the library (the Dump methods of every tool, the
// pseudo-experiment files) is written to a new temporary file
// ".<name>.part-XXXXXX" in the folder of its name, created exclusively and
// without following links, and renamed over the name when it is closed: a
// link planted at the name is replaced, never followed, and a process that
// is killed while writing leaves only a visibly temporary name.
//
// Each such file is announced to the record below twice: when it is opened
// (incomplete) and when it is closed (its final state). A program learns
// from it which files a step wrote, and whether each one is whole, without
// reading the library's messages.
#ifndef MORVEXTOOLS_OUTPUTFILES_H
#define MORVEXTOOLS_OUTPUTFILES_H

#include <string>
#include <vector>

#include "MorvexExport.h"

struct MORVEX_EXPORT OutputFileRecord {
  std::string _Path;       // the file's final path (gOutputDir + name)
  std::string _Writer;     // the source that wrote it, e.g. "CICMaker::Dump"
  bool _Complete = false;  // every line reached the file and it is in place
                           // under its name
};

// Receives each record twice: when the file is opened (_Complete false) and
// when it is closed (final state). A file that could not even be opened is
// announced the same way, incomplete both times.
typedef void (*OutputFileCallback)(const OutputFileRecord& record, void* arg);
// nullptr: none (the default). The callback is called with `arg` as given.
MORVEX_EXPORT void SetOutputFileCallback(OutputFileCallback callback,
                                         void* arg);

// Every file the library opened for writing since the last
// ClearOutputFiles(), in the order opened (one record per path; a path
// written twice keeps its first place and its last state).
MORVEX_EXPORT const std::vector<OutputFileRecord>& OutputFilesWritten();
MORVEX_EXPORT void ClearOutputFiles();

// For the programs: writes `contents` to a new temporary file in the folder
// of `path` (created exclusively, without following links, mode 0666 less
// the umask), then renames it over `path`: a link at `path` is replaced,
// never followed. Recorded like the library's own writes when `writer` is
// not null. False, with `error` naming the path and the cause, when it could
// not be written; nothing is left behind then and a file already at `path`
// stays as it was.
MORVEX_EXPORT bool ReplaceFile(const std::string& path,
                               const std::string& contents, std::string& error,
                               const char* writer = nullptr);

#endif
