// The output stream of every file the library writes: written under a
// temporary name and put in place when closed. Not installed; not part of
// the public interface.
#ifndef MORVEXTOOLS_OUTPUTFILE_H
#define MORVEXTOOLS_OUTPUTFILE_H

#include <memory>
#include <ostream>
#include <string>

namespace morvex {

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

}  // namespace morvex

#endif
