// Internal file mechanics: bzip2 decompression, copies, output files.
#include "FileTools.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "IoMorvex.h"

namespace morvex {

namespace {

// Buffer sizes in bytes: 65536 for compressed input and 262144 for output; CopyFile uses the
// larger one too.
constexpr size_t kInChunk = 1 << 16;
constexpr size_t kOutChunk = 1 << 18;

// BZ_UNEXPECTED_EOF and BZ_IO_ERROR do not come from the low-level decoder: Bunzip2Stream passes
// them in itself for input that ends early and for a failed read.
const char* Bz2ErrorText(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
      return "data integrity error (corrupt archive)";
    case BZ_DATA_ERROR_MAGIC:
      return "not a bzip2 archive";
    case BZ_MEM_ERROR:
      return "out of memory";
    case BZ_UNEXPECTED_EOF:
      return "unexpected end of file (truncated archive)";
    case BZ_IO_ERROR:
      return "read error";
    default:
      return "decompression error";
  }
}

}  // namespace

FilePtr CreatePrivateFile(const std::string& path, std::string& error) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
           S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return nullptr;
  }
  // On success the stream owns the descriptor. When fdopen fails the descriptor is still ours, so
  // it is closed and the new empty file removed, after errno has been read.
  FilePtr file(fdopen(fd, "wb"));
  if (!file) {
    error = path + ": " + strerror(errno);
    close(fd);
    unlink(path.c_str());
  }
  return file;
}

bool Bunzip2Stream(const std::string& in, const ChunkSink& sink,
                   std::string& error) {
  FilePtr file(fopen(in.c_str(), "rb"));
  if (!file) {
    error = in + ": " + strerror(errno);
    return false;
  }
  return Bunzip2Stream(file.get(), in, sink, error);
}

// Each pass refills the input once it is used up, opens a decoder if none is open, decodes into
// outBuf and hands the result to the sink. avail repeats strm.avail_in, so that the count survives
// the reset of strm between streams.
bool Bunzip2Stream(FILE* file, const std::string& in, const ChunkSink& sink,
                   std::string& error) {
  std::vector<char> inBuf(kInChunk), outBuf(kOutChunk);
  bz_stream strm;
  // Null allocator fields make bzip2 use malloc and free; they must be set before
  // BZ2_bzDecompressInit.
  std::memset(&strm, 0, sizeof strm);
  bool streamOpen = false;
  bool anyStream = false;
  size_t avail = 0;
  bool eof = false;
  int result = BZ_OK;

  auto fail = [&](const std::string& why) {
    if (streamOpen) BZ2_bzDecompressEnd(&strm);
    error = in + ": bzip2 error: " + why;
    return false;
  };

  for (;;) {
    if (avail == 0 && !eof) {
      // A short read means end of file or an error, and ferror tells which. A file of exactly
      // 65536 bytes fills the first read, so its end is seen only when a second read returns 0.
      avail = fread(inBuf.data(), 1, inBuf.size(), file);
      if (avail < inBuf.size()) {
        if (ferror(file)) return fail(Bz2ErrorText(BZ_IO_ERROR));
        eof = true;
      }
      strm.next_in = inBuf.data();
      strm.avail_in = static_cast<unsigned>(avail);
    }
    if (!streamOpen) {
      if (avail == 0) break;  // clean end after the last stream
      if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return fail(Bz2ErrorText(BZ_MEM_ERROR));
      streamOpen = true;
    }
    strm.next_out = outBuf.data();
    strm.avail_out = static_cast<unsigned>(outBuf.size());
    result = BZ2_bzDecompress(&strm);
    if (result != BZ_OK && result != BZ_STREAM_END) {
      // Bytes after a complete stream that do not start another stream are
      // refused too: they mean a damaged or foreign file.
      return fail(Bz2ErrorText(result));
    }
    const size_t produced = outBuf.size() - strm.avail_out;
    if (produced > 0 && !sink(outBuf.data(), produced)) {
      return fail("output could not be written");
    }
    // Input can be left over when outBuf fills up first. It stays where strm.next_in points, and
    // the next pass goes on from there without reading.
    avail = strm.avail_in;
    if (result == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&strm);
      streamOpen = false;
      anyStream = true;
      // A following stream starts where this one ended.
      if (avail > 0) {
        // Done before the reset below clears next_in; memmove, since the ranges can overlap. If a
        // stream ends after 60000 of 65536 bytes, the remaining 5536 move to the front.
        std::memmove(inBuf.data(), strm.next_in, avail);
        strm.next_in = inBuf.data();
      }
      std::memset(&strm, 0, sizeof strm);
      strm.next_in = inBuf.data();
      strm.avail_in = static_cast<unsigned>(avail);
      continue;
    }
    // All input consumed, no end-of-stream mark and nothing more to flush:
    // the archive was cut short.
    if (avail == 0 && eof && produced == 0) {
      return fail(Bz2ErrorText(BZ_UNEXPECTED_EOF));
    }
  }
  // An empty file gets here without opening a decoder and is reported as truncated.
  if (!anyStream) return fail(Bz2ErrorText(BZ_UNEXPECTED_EOF));
  return true;
}

bool Bunzip2File(const std::string& in, const std::string& out,
                 std::string& error, size_t* newlines) {
  FilePtr file = CreatePrivateFile(out, error);
  if (!file) return false;
  size_t count = 0;
  const bool ok = Bunzip2Stream(
      in,
      [&](const char* data, size_t size) {
        if (newlines) {
          for (const char* p = data;
               (p = static_cast<const char*>(memchr(p, '\n', data + size - p)));
               ++p)
            ++count;
        }
        return fwrite(data, 1, size, file.get()) == size;
      },
      error);
  // release() keeps FilePtr from closing the file a second time. The result of fclose counts,
  // since buffered bytes may fail to be written only now.
  const bool closed = fclose(file.release()) == 0;
  if (!ok || !closed) {
    if (ok) error = out + ": " + strerror(errno);
    RemoveFile(out);
    return false;
  }
  if (newlines) *newlines = count;
  return true;
}

bool CopyFile(const std::string& from, const std::string& to,
              std::string& error) {
  FilePtr src(fopen(from.c_str(), "rb"));
  if (!src) {
    error = from + ": " + strerror(errno);
    return false;
  }
  FilePtr dst = CreatePrivateFile(to, error);
  if (!dst) return false;
  std::vector<char> buf(kOutChunk);
  bool ok = true;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), src.get())) > 0) {
    if (fwrite(buf.data(), 1, n, dst.get()) != n) {
      ok = false;
      break;
    }
  }
  // fread returns 0 at the end and on an error alike, so the loop alone cannot tell a full copy
  // from a broken one.
  if (ferror(src.get())) ok = false;
  if (fclose(dst.release()) != 0) ok = false;
  if (!ok) {
    error = to + ": copy failed: " + strerror(errno);
    RemoveFile(to);
  }
  return ok;
}

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

void RemoveTree(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st;
      // lstat looks at the entry itself, so a link to a folder goes to unlink and its target is
      // not entered.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(child);
      else
        unlink(child.c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

int ShownPercent(int i, int n) {
  if (n <= 1) return 100;
  // Item i = 3 of n = 8 gives 3 / 7 * 100 = 42.86, shown as 42; the last item, i = n - 1, gives
  // 100.
  const double value = static_cast<double>(i) / (n - 1) * 100.;
  return value >= 100. ? 100 : value <= 0. ? 0 : static_cast<int>(value);
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

// source is kept as a pointer, so its text must outlive the stream.
OutputFile::OutputFile(const std::string& path, const char* source)
    : std::ofstream(path.c_str(), std::ios::out | std::ios::trunc),
      fPath(path),
      fSource(source) {}

// Written out: the stream's virtual base has no move constructor of its own,
// so the defaulted one would be deleted.
OutputFile::OutputFile(OutputFile&& other)
    : std::ofstream(std::move(other)),
      fPath(std::move(other.fPath)),
      fSource(other.fSource) {}

OutputFile::~OutputFile() {
  // A stream that never opened was reported when it was opened; a moved-from
  // one holds no file.
  if (!is_open()) return;
  // Closed here and not by the base class, whose destructor could not report a failed last flush.
  // close() leaves earlier error bits set, so fail() also covers writes that went wrong before.
  close();
  if (fail()) {
    Message(kWarning, fSource,
            "output file %s could not be written completely: results are lost",
            fPath.c_str());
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

std::string OutputPath(const char* prefix, int runId, const char* extension) {
  // No separator is added, so gOutputDir has to end with its own '/'.
  return gOutputDir + prefix + std::to_string(runId) + extension;
}

void WriteInfoStart(std::ostream& out, int runId, ENUMARRAY array) {
  out << "run id: " << runId
      << " - array: " << (array == kRegular ? "regular" : "infill");
}

}  // namespace morvex
