// bzip2 decompression of a whole file.
#include "Bunzip2.h"

#include <bzlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FileSystem.h"
#include "SafeFiles.h"

namespace morvex {

namespace {

// A compressed block can expand to far more than one output buffer, so its text may reach the sink
// over several rounds, at most 262144 bytes per call.
constexpr size_t kInChunk = 1 << 16;
constexpr size_t kOutChunk = 1 << 18;

}  // namespace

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

bool Bunzip2Stream(const std::string& in, const ChunkSink& sink,
                   std::string& error) {
  FilePtr file(fopen(in.c_str(), "rb"));
  if (!file) {
    error = in + ": " + strerror(errno);
    return false;
  }
  return Bunzip2Stream(file.get(), in, sink, error);
}

bool Bunzip2Stream(FILE* file, const std::string& in, const ChunkSink& sink,
                   std::string& error) {
  std::vector<char> inBuf(kInChunk), outBuf(kOutChunk);
  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  bool streamOpen = false;
  bool anyStream = false;
  size_t avail = 0;
  bool eof = false;
  int result = BZ_OK;

  // Frees the decoder only while a stream is open, and returns false so that each error path can
  // return its result directly.
  auto fail = [&](const std::string& why) {
    if (streamOpen) BZ2_bzDecompressEnd(&strm);
    error = in + ": bzip2 error: " + why;
    return false;
  };

  for (;;) {
    if (avail == 0 && !eof) {
      avail = fread(inBuf.data(), 1, inBuf.size(), file);
      // A short read means an error or the end. A file of exactly 65536 bytes fills the first
      // read, so its end shows only when the next read returns 0.
      if (avail < inBuf.size()) {
        if (ferror(file)) return fail(Bz2ErrorText(BZ_IO_ERROR));
        eof = true;
      }
      strm.next_in = inBuf.data();
      strm.avail_in = static_cast<unsigned>(avail);
    }
    if (!streamOpen) {
      // An empty file also leaves here, and the anyStream check after the loop refuses it.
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
    // Input the decoder has not taken stays in inBuf; the next read waits until this is 0, or it
    // would overwrite those bytes.
    avail = strm.avail_in;
    if (result == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&strm);
      streamOpen = false;
      anyStream = true;
      // A following stream starts where this one ended.
      if (avail > 0) {
        // Must come before the memset below, which clears next_in. If a stream ends after 60000 of
        // 65536 bytes, the other 5536 move to the front; the ranges may overlap, hence memmove.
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
  if (!anyStream) return fail(Bz2ErrorText(BZ_UNEXPECTED_EOF));
  return true;
}

bool Bunzip2File(const std::string& in, const std::string& out,
                 std::string& error, size_t* newlines) {
  // Created before the input is opened, so an unreadable input also ends in the removal below.
  FilePtr file = CreatePrivateFile(out, error);
  if (!file) return false;
  size_t count = 0;
  const bool ok = Bunzip2Stream(
      in,
      [&](const char* data, size_t size) {
        if (newlines) {
          // Jumps from newline to newline; after a final one the remaining length is 0 and memchr
          // returns null.
          for (const char* p = data;
               (p = static_cast<const char*>(
                    memchr(p, '\n', static_cast<size_t>(data + size - p))));
               ++p)
            ++count;
        }
        return fwrite(data, 1, size, file.get()) == size;
      },
      error);
  // Closing flushes buffered text, so a late write error can first appear here. release() keeps
  // FilePtr from closing the file a second time.
  const bool closed = fclose(file.release()) == 0;
  if (!ok || !closed) {
    // A decompression failure has already set its own message. errno is read before RemoveFile can
    // change it.
    if (ok) error = out + ": " + strerror(errno);
    RemoveFile(out);
    return false;
  }
  if (newlines) *newlines = count;
  return true;
}

}  // namespace morvex
