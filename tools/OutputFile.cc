// The output stream of the library's files.
#include "OutputFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "Messages.h"
#include "OutputFilesInternal.h"
#include "SafeFiles.h"

namespace morvex {

namespace {

// Bytes buffered before a write.
constexpr size_t kOutChunk = 1 << 18;

}  // namespace

// A buffered stream buffer writing to a file descriptor that it owns. A
// failed write makes it refuse everything after it, so that the stream
// turns bad and the loss is seen when the file is closed.
class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(int fd) : fFd(fd), fBuffer(kOutChunk) {
    setp(fBuffer.data(), fBuffer.data() + fBuffer.size());
  }
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() override {
    if (fFd >= 0) ::close(fFd);
  }

  bool IsOpen() const { return fFd >= 0; }

  // Writes the buffer out and closes the descriptor; true when every byte
  // written to the buffer reached the file.
  bool Close() {
    if (fFd < 0) return false;
    const bool flushed = Flush();
    const bool closed = ::close(fFd) == 0;
    fFd = -1;
    return flushed && closed && !fFailed;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!Flush()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int sync() override { return Flush() ? 0 : -1; }

 private:
  bool Flush() {
    if (fFailed || fFd < 0) return false;
    const size_t n = static_cast<size_t>(pptr() - pbase());
    if (n > 0 && !WriteAll(fFd, pbase(), n)) fFailed = true;
    setp(fBuffer.data(), fBuffer.data() + fBuffer.size());
    return !fFailed;
  }

  int fFd;
  std::vector<char> fBuffer;
  bool fFailed = false;
};

OutputFile::OutputFile(const std::string& path, const char* source)
    : std::ostream(nullptr), fPath(path), fSource(source) {
  std::string error;
  const int fd = CreateTempBeside(path, fTempPath, error);
  if (fd >= 0) {
    fBuf = std::make_unique<FileBuffer>(fd);
    rdbuf(fBuf.get());
  } else {
    setstate(std::ios::failbit);
  }
  RecordOutputFile(fPath, fSource, false);
}

// Written out: the buffer is owned through a pointer, so it keeps its place
// and only the stream's link to it moves. The stream's state (flags,
// formatting, locale) is taken by a swap, which leaves the buffers alone.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : std::ostream(nullptr),
      fBuf(std::move(other.fBuf)),
      fPath(std::move(other.fPath)),
      fTempPath(std::move(other.fTempPath)),
      fSource(other.fSource),
      fFinished(other.fFinished) {
  std::ostream::swap(other);
  set_rdbuf(fBuf.get());
  other.set_rdbuf(nullptr);
  other.fFinished = true;
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::is_open() const { return fBuf && fBuf->IsOpen(); }

void OutputFile::close() {
  if (fFinished) return;
  fFinished = true;
  // A file that never opened was reported when it was opened.
  if (!is_open()) {
    RecordOutputFile(fPath, fSource, false);
    return;
  }
  const bool written = fBuf->Close() && !fail();
  bool placed = false;
  int renameErrno = 0;
  if (written) {
    placed = rename(fTempPath.c_str(), fPath.c_str()) == 0;
    if (!placed) renameErrno = errno;
  }
  if (!placed) {
    unlink(fTempPath.c_str());
    // Under the name there must be neither a part of these lines nor the
    // file of an earlier write, which would pass for these results.
    unlink(fPath.c_str());
    setstate(std::ios::badbit);
  }
  RecordOutputFile(fPath, fSource, placed);
  if (!placed) {
    Message(kWarning, fSource,
            "output file %s could not be written completely: results are lost",
            fPath.c_str());
    if (renameErrno != 0)
      Message(kWarning, fSource, "output file %s not put in place: %s",
              fPath.c_str(), strerror(renameErrno));
  }
}

OutputFile OpenOutputFile(const std::string& path, const char* source,
                          bool announce) {
  if (announce) Message(kInfo, source, "writing output file %s", path.c_str());
  OutputFile out(path, source);
  if (!out) {
    Message(kWarning, source, "cannot open output file %s: results are lost",
            path.c_str());
  }
  return out;
}

}  // namespace morvex
