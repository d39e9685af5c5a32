// Internal file mechanics shared by the tools: bzip2 decompression into the
// scratch directory, file copies, and the opening, announcing and row
// formatting of output files. Not installed; not part of the public
// interface.
#ifndef MORVEXTOOLS_FILETOOLS_H
#define MORVEXTOOLS_FILETOOLS_H

#include <cstddef>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "MorvexCommon.h"

namespace morvex {

// Receives consecutive pieces of decompressed text; returns false to stop.
using ChunkSink = std::function<bool(const char* data, size_t size)>;

// Decompresses the bzip2 file `in` (one or more concatenated streams) and
// hands the text to `sink` piece by piece. Returns false, with `error`
// naming the file and the bzip2 error, when the file cannot be opened, is
// not bzip2, is corrupt or truncated, or when the sink stops. The sink may
// already have received part of the text in that case.
bool Bunzip2Stream(const std::string& in, const ChunkSink& sink,
                   std::string& error);

// Decompresses `in` into the file `out` (created or truncated). On failure
// `out` is removed and `error` says why. When `newlines` is not null it
// receives the number of newline characters of the text.
bool Bunzip2File(const std::string& in, const std::string& out,
                 std::string& error, size_t* newlines = nullptr);

// Copies `from` to `to` (created or truncated). On failure `to` is removed.
bool CopyFile(const std::string& from, const std::string& to,
              std::string& error);

// Removes a file; a file that is not there is no error.
void RemoveFile(const std::string& path);

// Removes a folder and everything below it; links are removed, not
// followed. A trailing '/' is allowed, so a folder setting can be passed as
// it is. A folder that is not there is no error.
void RemoveTree(std::string path);

// True for a name that can be appended to a directory setting without
// leaving it: not empty, not "." or "..", and without '/'.
bool IsPlainFileName(const std::string& name);

// An output stream that, when it is closed at the end of its scope, warns
// (naming the file) if lines written to an opened file did not all reach it
// (a full disk, a failing device): a lost result file must not go
// unnoticed.
class OutputFile : public std::ofstream {
 public:
  OutputFile(const std::string& path, const char* source);
  OutputFile(OutputFile&& other);
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

 private:
  std::string fPath;
  const char* fSource;
};

// Opens `path` (already complete) for writing, truncating it. When
// `announce` is true, first prints the information "writing output file %s"
// with `source`. A file that cannot be opened gives a warning naming it;
// the returned stream is then in the failed state and its lines are lost.
OutputFile OpenOutputFile(const std::string& path, const char* source,
                          bool announce);

// The output file name gOutputDir + prefix + run id + extension.
std::string OutputPath(const char* prefix, int runId, const char* extension);

// Writes "run id: <id> - array: <infill|regular>" without a line end, so
// that callers can complete the line.
void WriteInfoStart(std::ostream& out, int runId, ENUMARRAY array);

// Writes the values with the stream's current formatting, separated by two
// spaces, and ends the row with a newline.
inline void WriteRow(std::ostream&) {}
template <typename T, typename... Rest>
void WriteRow(std::ostream& out, const T& first, const Rest&... rest) {
  out << first;
  ((out << "  " << rest), ...);
  out << '\n';
}

}  // namespace morvex

#endif
