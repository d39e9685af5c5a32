// A bzip2 file through morvex::Bunzip2Stream and morvex::Bunzip2File.
//
// The first character of the input chooses how the file is made from the
// rest:
//   0  the rest is the file as it stands;
//   1  the rest compressed as one stream, then cut after a share of its
//      bytes given by the second character (255: not cut);
//   2  every section (separator line "%%") compressed as its own stream and
//      the streams concatenated; a section that begins with '!' is appended
//      as it stands (bytes after or between streams);
//   3  the rest compressed, then one byte changed: position from the second
//      and third characters, xor mask from the fourth;
//   4  as 2, after a first stream of incompressible bytes of about 64 KiB
//      (length from the second character), so that stream boundaries fall
//      anywhere relative to the reader's input chunks.
// The result is compared with an independent in-memory decompression that
// follows the same rule: the file is one or more complete streams and
// nothing else. When the texts agree, the file variant must write the same
// text and count its newlines; on failure it must leave no output file.
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "FileTools.h"
#include "FuzzSupport.h"

namespace {

using namespace fuzzsupport;

// Decompressed text larger than this is refused by both sides (a small
// input may expand enormously).
constexpr size_t kCap = size_t{16} << 20;

bool Reference(const std::string& file, std::string& text) {
  if (file.empty()) return false;
  std::string buffer(1 << 16, '\0');
  size_t pos = 0;
  while (pos < file.size()) {
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
    for (;;) {
      s.next_in = const_cast<char*>(file.data() + pos);
      s.avail_in = static_cast<unsigned>(file.size() - pos);
      s.next_out = &buffer[0];
      s.avail_out = static_cast<unsigned>(buffer.size());
      const int rc = BZ2_bzDecompress(&s);
      pos = file.size() - s.avail_in;
      const size_t produced = buffer.size() - s.avail_out;
      text.append(buffer.data(), produced);
      if (rc == BZ_STREAM_END) break;
      if (rc != BZ_OK || text.size() > kCap ||
          (s.avail_in == 0 && produced == 0)) {
        BZ2_bzDecompressEnd(&s);
        return false;
      }
    }
    BZ2_bzDecompressEnd(&s);
    if (text.size() > kCap) return false;
  }
  return true;
}

// A stream of about `length` bytes that bzip2 cannot shrink.
const std::string& FillerStream(size_t length) {
  static std::map<size_t, std::string> cache;
  std::string& stream = cache[length];
  if (stream.empty()) {
    std::string noise(length, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    stream = Compress(noise, 1);
  }
  return stream;
}

std::string Streams(const std::vector<std::string>& sections) {
  std::string file;
  for (const std::string& section : sections) {
    if (!section.empty() && section[0] == '!')
      file += section.substr(1);
    else
      file += Compress(section);
  }
  return file;
}

std::string MakeFile(const uint8_t* data, size_t size) {
  if (size == 0) return std::string();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto byte = [&](size_t i) -> unsigned {
    return i < rest.size() ? static_cast<uint8_t>(rest[i]) : 0u;
  };
  switch (Pick(static_cast<char>(data[0]), 5)) {
    case 0:
      return rest;
    case 1: {
      std::string file = Compress(rest.size() > 1 ? rest.substr(1) : "");
      if (byte(0) != 255) file.resize(file.size() * byte(0) / 255);
      return file;
    }
    case 2:
      return Streams(Sections(data + 1, size - 1));
    case 3: {
      std::string file = Compress(rest.size() > 3 ? rest.substr(3) : "");
      if (!file.empty())
        file[(byte(0) << 8 | byte(1)) % file.size()] ^=
            static_cast<char>(std::max(1u, byte(2)));
      return file;
    }
    default: {
      const size_t length = 60000 + 32 * byte(0);
      std::vector<std::string> sections =
          Sections(data + 1 + std::min<size_t>(1, rest.size()),
                   rest.size() - std::min<size_t>(1, rest.size()));
      return FillerStream(length) + Streams(sections);
    }
  }
}

size_t Newlines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize("fuzz_bunzip2");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = MakeFile(data, size);
  const std::string in = Root() + "in.bz2";
  const std::string out = Root() + "out.txt";
  WriteFile(in, file);

  std::string expected;
  const bool expectedOk = Reference(file, expected);

  std::string text, error;
  const bool ok = morvex::Bunzip2Stream(
      in,
      [&text](const char* p, size_t n) {
        if (n == 0) Fail("the sink received an empty piece\n");
        if (text.size() + n > kCap) return false;
        text.append(p, n);
        return true;
      },
      error);
  FUZZ_CHECK(ok == expectedOk, "stream %d, reference %d (%s), %zu bytes", ok,
             expectedOk, error.c_str(), file.size());
  FUZZ_CHECK(ok || !error.empty(), "failure without a reason");
  FUZZ_CHECK(ok || error.find(in) != std::string::npos,
             "the reason does not name the file: %s", error.c_str());
  if (ok)
    FUZZ_CHECK(text == expected, "texts differ: %zu and %zu bytes", text.size(),
               expected.size());

  // A sink that stops makes the decompression fail.
  if (ok && !text.empty()) {
    std::string stopError;
    FUZZ_CHECK(!morvex::Bunzip2Stream(
                   in, [](const char*, size_t) { return false; }, stopError),
               "a stopped sink was not reported");
  }

  // The file variant: only for texts that fit the cap, which it does not
  // know of.
  if (!ok && expected.size() > kCap) return 0;
  std::string fileError;
  size_t newlines = 12345;
  const bool fileOk = morvex::Bunzip2File(in, out, fileError, &newlines);
  FUZZ_CHECK(fileOk == ok, "file %d, stream %d (%s)", fileOk, ok,
             fileError.c_str());
  if (fileOk) {
    FUZZ_CHECK(ReadFile(out) == text, "the written text differs");
    FUZZ_CHECK(newlines == Newlines(text),
               "%zu newlines counted, %zu in the text", newlines,
               Newlines(text));
  } else {
    FUZZ_CHECK(!FileExists(out), "a failed decompression left its output");
  }
  morvex::RemoveFile(out);
  return 0;
}
