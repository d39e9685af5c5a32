// Internal file mechanics shared by the tools: bzip2 decompression, file
// copies, and the opening, announcing and row formatting of output files.
// Not installed; not part of the public interface.
//
// Working files: the library creates no file outside the output folder
// (gOutputDir) itself. The event lists and the hexagon archives are
// decompressed in memory, so nothing is written into the scratch folder and
// nothing stays there after a fatal end. The two helpers below that create
// a file (Bunzip2File, CopyFile) create it exclusively: never through a
// link, never over an existing file, readable and writable by the owner
// only.
#ifndef MORVEXTOOLS_FILETOOLS_H
#define MORVEXTOOLS_FILETOOLS_H

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "IoMorvex.h"
#include "MorvexCommon.h"

namespace morvex {

// A C stream closed when it goes out of scope.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Creates the new file `path` for writing, exclusively: it fails when
// anything (a file, a link, even a dangling one) is already at `path`, and
// the file gets the mode 0600. On failure `error` names the path and the
// cause.
FilePtr CreatePrivateFile(const std::string& path, std::string& error);

// Receives consecutive pieces of decompressed text; returns false to stop.
using ChunkSink = std::function<bool(const char* data, size_t size)>;

// The text of a libbz2 error code, as the decompression errors name it.
const char* Bz2ErrorText(int code);

// Decompresses the bzip2 file `in` (one or more concatenated streams) and
// hands the text to `sink` piece by piece. Returns false, with `error`
// naming the file and the bzip2 error, when the file cannot be opened, is
// not bzip2, is corrupt or truncated, or when the sink stops. The sink may
// already have received part of the text in that case.
bool Bunzip2Stream(const std::string& in, const ChunkSink& sink,
                   std::string& error);
// The same on a stream already open for reading (from its current
// position); `name` names it in `error`. The stream stays open.
bool Bunzip2Stream(FILE* in, const std::string& name, const ChunkSink& sink,
                   std::string& error);

// Decompresses `in` into the new file `out`, created as CreatePrivateFile
// does (an existing file or link at `out` is refused and left alone). On
// failure a file it created is removed and `error` says why. When `newlines` is
// not null it receives the number of newline characters of the text.
bool Bunzip2File(const std::string& in, const std::string& out,
                 std::string& error, size_t* newlines = nullptr);

// Copies `from` to the new file `to`, created as CreatePrivateFile does. On
// failure a file it created is removed.
bool CopyFile(const std::string& from, const std::string& to,
              std::string& error);

// Removes a file; a file that is not there is no error.
void RemoveFile(const std::string& path);

// Removes a folder and everything below it; links are removed, not
// followed. A trailing '/' is allowed, so a folder setting can be passed as
// it is. A folder that is not there is no error.
void RemoveTree(std::string path);

// The percentage that PrintCompt shows for item i of n: i / (n - 1) * 100
// truncated, clamped to 0..100; 100 for n <= 1.
int ShownPercent(int i, int n);

// Redraws the progress display only when the percentage it shows changes:
// the display is the same as with one PrintCompt per item, at a fraction of
// the writes.
class PercentDisplay {
 public:
  void Show(int i, int n) {
    const int percent = ShownPercent(i, n);
    if (percent == fShown) return;
    PrintCompt(i, n);
    fShown = percent;
  }

 private:
  int fShown = -1;
};

// True for a name that can be appended to a directory setting without
// leaving it: not empty, not "." or "..", and without '/'.
bool IsPlainFileName(const std::string& name);

// Creates a new temporary file beside `path`, in the folder of `path`:
// ".<name>.part-XXXXXX", made with O_CREAT|O_EXCL|O_NOFOLLOW and the mode
// 0666 less the umask (as an ordinary stream would create the file). Returns
// its descriptor and sets `tempPath`; -1, with `error` naming `path` and the
// cause, when no such file could be made.
int CreateTempBeside(const std::string& path, std::string& tempPath,
                     std::string& error);

// Writes all of `data` to `fd`, resuming after interruptions; false when a
// write fails.
bool WriteAll(int fd, const char* data, size_t size);

// Enters the state of an output file into the library's record of written
// files (tools/OutputFiles.h) and hands it to the callback, if one is set.
void RecordOutputFile(const std::string& path, const char* writer,
                      bool complete);

class FileBuffer;

// An output stream on a file that is written under a temporary name beside
// its own name (CreateTempBeside) and put in place by a rename when it is
// closed, so that a link at the name is replaced, never followed. Opening
// and closing are announced to the record of written files with `source` as
// the writer. When it is closed (explicitly or at the end of its scope), it
// warns, naming the file, if lines did not all reach it (a full disk, a
// failing device) or if it could not be put in place: a lost result file
// must not go unnoticed. Such a file is removed, together with whatever was
// at its name before, so that no stale or partial content is left there.
class OutputFile : public std::ostream {
 public:
  OutputFile(const std::string& path, const char* source);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() override;

  // True from a successful opening until close().
  bool is_open() const;
  // Writes what is buffered, closes the file and renames it over its name.
  // The stream is in the failed state afterwards when that did not succeed.
  void close();

 private:
  std::unique_ptr<FileBuffer> fBuf;
  std::string fPath;
  std::string fTempPath;
  const char* fSource;
  bool fFinished = false;  // closed, or moved from
};

// Opens `path` (already complete) for writing as OutputFile does. When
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
