// Internal parallel bzip2 decompression: block scanner, one-block decoder
// and the serial decoder that takes over where the parallel path stops.
#include "Bunzip2Parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "Bunzip2.h"

namespace morvex {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;
constexpr uint64_t kMask48 = (1ull << 48) - 1;
// The file is read in pieces of this size.
constexpr size_t kReadSize = 1 << 20;
// A block's compressed bits never reach this far (a 900 kB block is at
// most about 2.3 MB even with the longest codes); a longer stretch without
// a magic is not a well-formed stream and goes to the serial decoder.
constexpr uint64_t kMaxBlockBytes = 4u << 20;
// The serial decoder's buffers, as Bunzip2Stream has them.
constexpr size_t kSerialIn = 1 << 16;
constexpr size_t kSerialOut = 1 << 18;

// For each pair of bytes, the bit shifts r (0..7) at which the block magic
// (low 8 bits) or the end magic (high 8 bits) starting at bit r of the byte
// before them would put exactly those two bytes there.
const std::array<uint16_t, 65536>& MagicFilter() {
  static const std::array<uint16_t, 65536> table = [] {
    std::array<uint16_t, 65536> t{};
    for (unsigned r = 0; r < 8; ++r) {
      t[(kBlockMagic >> (24 + r)) & 0xFFFF] |= static_cast<uint16_t>(1u << r);
      t[(kEndMagic >> (24 + r)) & 0xFFFF] |=
          static_cast<uint16_t>(1u << (8 + r));
    }
    return t;
  }();
  return table;
}

// 64 bits from 8 bytes, big-endian.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The 48 bits starting at bit r (0..7) of p[0]; p[0..7] must be readable.
inline uint64_t Bits48(const unsigned char* p, unsigned r) {
  return (Load64(p) >> (16 - r)) & kMask48;
}

// Appends bits to a byte vector, most significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<unsigned char>& out) : fOut(out) {}
  void Put(uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (fFree == 0) {
        fOut.push_back(0);
        fFree = 8;
      }
      --fFree;
      if ((value >> i) & 1u)
        fOut.back() = static_cast<unsigned char>(fOut.back() | (1u << fFree));
    }
  }
  // Bits [first, first + n) of `src` (first < 8), starting on a byte
  // boundary of the output; src must hold one byte beyond the last bit.
  void CopyAligned(const unsigned char* src, unsigned first, uint64_t n) {
    const size_t whole = static_cast<size_t>(n / 8);
    const size_t at = fOut.size();
    fOut.resize(at + whole + (n % 8 ? 1 : 0));
    unsigned char* dst = fOut.data() + at;
    if (first == 0) {
      std::memcpy(dst, src, whole + (n % 8 ? 1 : 0));
    } else {
      const unsigned back = 8 - first;
      for (size_t i = 0; i < whole + (n % 8 ? 1 : 0); ++i)
        dst[i] = static_cast<unsigned char>((src[i] << first) |
                                            (src[i + 1] >> back));
    }
    fFree = static_cast<unsigned>((8 - n % 8) % 8);
    if (fFree)
      fOut.back() =
          static_cast<unsigned char>(fOut.back() & ~((1u << fFree) - 1u));
  }

 private:
  std::vector<unsigned char>& fOut;
  unsigned fFree = 0;  // unused low bits of the last byte
};

}  // namespace

unsigned ResolveThreads(unsigned setting) {
  if (setting > 0) return setting;
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// ---------------------------------------------------------------------------
// Scanner
// ---------------------------------------------------------------------------

Bz2Scanner::Bz2Scanner(FILE* file) : fFile(file) {
  const long long at = ftello(file);
  fBase = at > 0 ? static_cast<uint64_t>(at) : 0;
  fStreamStart = fBase;
}

bool Bz2Scanner::Fill(uint64_t byteNeeded) {
  while (fBase + fBuffer.size() <= byteNeeded) {
    if (fEof) return false;
    const size_t at = fBuffer.size();
    fBuffer.resize(at + kReadSize);
    const size_t n = fread(fBuffer.data() + at, 1, kReadSize, fFile);
    fBuffer.resize(at + n);
    if (n < kReadSize) fEof = true;
  }
  return true;
}

bool Bz2Scanner::BitsAt(uint64_t bit, unsigned n, uint64_t& value) {
  const uint64_t byte = bit / 8;
  const uint64_t last = (bit + n - 1) / 8;  // the last byte needed
  if (byte < fBase || !Fill(last)) return false;
  // Bytes after the end of the file read as 0; they are not among the n.
  unsigned char word[8] = {};
  const size_t have =
      std::min<size_t>(8, fBuffer.size() - static_cast<size_t>(byte - fBase));
  std::memcpy(word, fBuffer.data() + (byte - fBase), have);
  value = (Load64(word) << (bit % 8)) >> (64 - n);
  return true;
}

void Bz2Scanner::Drop(uint64_t byte) {
  // Only large stretches are dropped, so that the buffer is not moved for
  // every block.
  if (byte <= fBase || byte - fBase < kReadSize) return;
  const size_t n =
      static_cast<size_t>(std::min<uint64_t>(byte - fBase, fBuffer.size()));
  fBuffer.erase(fBuffer.begin(), fBuffer.begin() + static_cast<long>(n));
  fBase += n;
}

bool Bz2Scanner::FindMagic(uint64_t from, uint64_t& at, bool& end) {
  const auto& filter = MagicFilter();
  uint64_t k = from / 8;  // byte holding the first bit of a candidate
  const uint64_t limit = from / 8 + kMaxBlockBytes;
  while (k < limit) {
    if (!Fill(k + 8)) return false;
    const unsigned char* b = fBuffer.data();
    size_t i = static_cast<size_t>(k - fBase);
    const size_t stop = std::min<size_t>(fBuffer.size() - 8,
                                         static_cast<size_t>(limit - fBase));
    for (; i < stop; ++i) {
      const uint16_t m = filter[(b[i + 1] << 8) | b[i + 2]];
      if (m == 0) continue;
      for (unsigned r = 0; r < 8; ++r) {
        const bool isBlock = (m >> r) & 1u;
        const bool isEnd = (m >> (8 + r)) & 1u;
        if (!isBlock && !isEnd) continue;
        const uint64_t p = 8 * (fBase + i) + r;
        if (p < from) continue;
        const uint64_t v = Bits48(b + i, r);
        if ((isBlock && v == kBlockMagic) || (isEnd && v == kEndMagic)) {
          at = p;
          end = v == kEndMagic;
          return true;
        }
      }
    }
    k = fBase + i;
    // Reads the next piece of the file (or finds its end).
    if (!Fill(k + 8)) return false;
  }
  return false;
}

Bz2Unit Bz2Scanner::Anomaly() {
  Bz2Unit unit;
  unit.kind = Bz2Unit::kAnomaly;
  unit.streamStart = static_cast<long long>(fStreamStart);
  fState = kDone;
  return unit;
}

Bz2Unit Bz2Scanner::Next() {
  Bz2Unit unit = Scan();
  const uint64_t readUpTo = fBase + fBuffer.size();
  unit.endByte = static_cast<long long>(readUpTo);
  return unit;
}

Bz2Unit Bz2Scanner::Scan() {
  if (fState == kDone) return Bz2Unit();
  if (fState == kStreamEnd) {
    // The end mark at fBlockStart, checked complete by the last block.
    uint64_t combined = 0;
    if (!BitsAt(fBlockStart + 48, 32, combined)) return Anomaly();
    Bz2Unit unit;
    unit.kind = Bz2Unit::kStreamEnd;
    unit.crc = static_cast<uint32_t>(combined);
    unit.streamStart = static_cast<long long>(fStreamStart);
    fStreamStart = (fBlockStart + 80 + 7) / 8;
    fAnyStream = true;
    fState = kHeader;
    return unit;
  }
  if (fState == kHeader) {
    const uint64_t s = fStreamStart;
    if (!Fill(s)) {
      // The clean end after at least one stream; an empty file is left to
      // the serial decoder, which refuses it.
      if (!fAnyStream) return Anomaly();
      fState = kDone;
      Bz2Unit unit;
      return unit;
    }
    if (!Fill(s + 9)) return Anomaly();
    const unsigned char* h = fBuffer.data() + (s - fBase);
    if (h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9')
      return Anomaly();
    fLevel = static_cast<char>(h[3]);
    const uint64_t first = (s + 4) * 8;
    uint64_t magic = 0;
    if (!BitsAt(first, 48, magic)) return Anomaly();
    if (magic == kEndMagic) {
      // A stream without blocks.
      uint64_t crc = 0;
      if (!BitsAt(first + 48, 32, crc)) return Anomaly();
      Bz2Unit unit;
      unit.kind = Bz2Unit::kStreamEnd;
      unit.crc = static_cast<uint32_t>(crc);
      unit.streamStart = static_cast<long long>(s);
      fStreamStart = (first + 80 + 7) / 8;
      fAnyStream = true;
      return unit;
    }
    if (magic != kBlockMagic) return Anomaly();
    fBlockStart = first;
    fState = kBlocks;
  }

  // A block from fBlockStart to the next magic.
  uint64_t at = 0;
  bool end = false;
  if (!FindMagic(fBlockStart + 80, at, end)) return Anomaly();
  uint64_t crc = 0;
  if (!BitsAt(fBlockStart + 48, 32, crc)) return Anomaly();
  if (end) {
    // The end mark and its combined CRC must be there in full.
    uint64_t combined = 0;
    if (!BitsAt(at + 48, 32, combined)) return Anomaly();
  }
  Bz2Unit unit;
  unit.kind = Bz2Unit::kBlock;
  unit.level = fLevel;
  unit.crc = static_cast<uint32_t>(crc);
  unit.firstBit = static_cast<unsigned>(fBlockStart % 8);
  unit.bits = at - fBlockStart;
  unit.streamStart = static_cast<long long>(fStreamStart);
  const uint64_t firstByte = fBlockStart / 8;
  const uint64_t lastByte = at / 8 + 1;  // one byte beyond the last bit
  const unsigned char* b = fBuffer.data() + (firstByte - fBase);
  unit.bytes.assign(b, b + (lastByte - firstByte + 1));
  fBlockStart = at;  // the next block, or the end mark
  if (end) fState = kStreamEnd;
  Drop(at / 8);
  return unit;
}

// ---------------------------------------------------------------------------
// One-block decoding
// ---------------------------------------------------------------------------

int DecodeBz2Block(const Bz2Unit& unit,
                   const std::function<void(const char*, size_t)>& piece) {
  std::vector<unsigned char> wrapped;
  wrapped.reserve(unit.bytes.size() + 16);
  wrapped.insert(wrapped.end(), {'B', 'Z', 'h'});
  wrapped.push_back(static_cast<unsigned char>(unit.level));
  BitWriter writer(wrapped);
  writer.CopyAligned(unit.bytes.data(), unit.firstBit, unit.bits);
  writer.Put(kEndMagic, 48);
  writer.Put(unit.crc, 32);  // the combined CRC of one block is its CRC

  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return BZ_MEM_ERROR;
  std::vector<char> out(kBz2PieceSize);
  strm.next_in = reinterpret_cast<char*>(wrapped.data());
  strm.avail_in = static_cast<unsigned>(wrapped.size());
  int status = BZ_OK;
  for (;;) {
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    const int result = BZ2_bzDecompress(&strm);
    if (result != BZ_OK && result != BZ_STREAM_END) {
      status = result;
      break;
    }
    const size_t produced = out.size() - strm.avail_out;
    if (produced > 0) piece(out.data(), produced);
    if (result == BZ_STREAM_END) break;
    if (strm.avail_in == 0 && produced < out.size()) {
      status = BZ_UNEXPECTED_EOF;
      break;
    }
  }
  BZ2_bzDecompressEnd(&strm);
  return status;
}

Bz2Unit MergeBz2Units(const Bz2Unit& first, const Bz2Unit& second) {
  Bz2Unit merged = first;
  // first.bytes holds bytes up to one beyond the second's first bit; the
  // second's bytes begin with the byte of its first bit.
  const size_t keep = static_cast<size_t>((first.firstBit + first.bits) / 8);
  merged.bytes.resize(keep);
  merged.bytes.insert(merged.bytes.end(), second.bytes.begin(),
                      second.bytes.end());
  merged.bits = first.bits + second.bits;
  merged.endByte = second.endByte;
  return merged;
}

// ---------------------------------------------------------------------------
// Serial decoding from a stream's start
// ---------------------------------------------------------------------------

struct Bz2SerialTail::State {
  FILE* file;
  std::string name;
  unsigned long long skip;
  std::vector<char> inBuf = std::vector<char>(kSerialIn);
  std::vector<char> outBuf = std::vector<char>(kSerialOut);
  bz_stream strm{};
  bool streamOpen = false;
  bool anyStream = false;
  size_t avail = 0;
  // The first read ends where Bunzip2Stream's reads from the file's start
  // end, so that every round of the loop sees the same input as there.
  size_t firstRead = 0;
  bool eof = false;
  bool done = false;
  bool ok = false;
  std::string error;

  void Fail(const std::string& why) {
    if (streamOpen) BZ2_bzDecompressEnd(&strm);
    streamOpen = false;
    error = name + ": bzip2 error: " + why;
    done = true;
  }

  // Hands on produced text after the bytes to skip.
  void Append(const char* data, size_t n, std::vector<char>& out) {
    if (skip >= n) {
      skip -= n;
      return;
    }
    data += skip;
    n -= static_cast<size_t>(skip);
    skip = 0;
    out.insert(out.end(), data, data + n);
  }

  // One round of Bunzip2Stream's loop.
  void Step(std::vector<char>& out) {
    if (avail == 0 && !eof) {
      const size_t want = firstRead > 0 ? firstRead : inBuf.size();
      firstRead = 0;
      avail = fread(inBuf.data(), 1, want, file);
      if (avail < want) {
        if (ferror(file)) return Fail(Bz2ErrorText(BZ_IO_ERROR));
        eof = true;
      }
      strm.next_in = inBuf.data();
      strm.avail_in = static_cast<unsigned>(avail);
    }
    if (!streamOpen) {
      if (avail == 0) {
        if (!anyStream) return Fail(Bz2ErrorText(BZ_UNEXPECTED_EOF));
        ok = true;
        done = true;
        return;
      }
      if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return Fail(Bz2ErrorText(BZ_MEM_ERROR));
      streamOpen = true;
    }
    strm.next_out = outBuf.data();
    strm.avail_out = static_cast<unsigned>(outBuf.size());
    const int result = BZ2_bzDecompress(&strm);
    if (result != BZ_OK && result != BZ_STREAM_END)
      return Fail(Bz2ErrorText(result));
    const size_t produced = outBuf.size() - strm.avail_out;
    if (produced > 0) Append(outBuf.data(), produced, out);
    avail = strm.avail_in;
    if (result == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&strm);
      streamOpen = false;
      anyStream = true;
      if (avail > 0) std::memmove(inBuf.data(), strm.next_in, avail);
      std::memset(&strm, 0, sizeof strm);
      strm.next_in = inBuf.data();
      strm.avail_in = static_cast<unsigned>(avail);
      return;
    }
    if (avail == 0 && eof && produced == 0)
      return Fail(Bz2ErrorText(BZ_UNEXPECTED_EOF));
  }
};

Bz2SerialTail::Bz2SerialTail(FILE* file, std::string name, long long start,
                             unsigned long long skip)
    : fState(std::make_unique<State>()) {
  fState->file = file;
  fState->name = std::move(name);
  fState->skip = skip;
  fState->firstRead = static_cast<size_t>(start % kSerialIn);
  if (fState->firstRead > 0) fState->firstRead = kSerialIn - fState->firstRead;
  if (fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0)
    fState->Fail(std::strerror(errno));
}

Bz2SerialTail::~Bz2SerialTail() {
  if (fState->streamOpen) BZ2_bzDecompressEnd(&fState->strm);
}

bool Bz2SerialTail::Next(std::vector<char>& out) {
  out.clear();
  while (!fState->done && out.size() < kBz2PieceSize) fState->Step(out);
  return !out.empty();
}

bool Bz2SerialTail::Ok(std::string& error) const {
  error = fState->error;
  return fState->ok;
}

long long Bz2SerialTail::Position() const { return ftello(fState->file); }

}  // namespace morvex
