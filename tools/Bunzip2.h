// bzip2 decompression of a whole file, as a stream of text or into a new
// file. Not installed; not part of the public interface.
#ifndef MORVEXTOOLS_BUNZIP2_H
#define MORVEXTOOLS_BUNZIP2_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace morvex {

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

}  // namespace morvex

#endif
