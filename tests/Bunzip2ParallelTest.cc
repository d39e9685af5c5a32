// The parallel bzip2 decompressor against the serial one (Bunzip2Stream):
// the same text, in the same order, for any number of threads, and the
// same error for a damaged, truncated or foreign file.
#include "Bunzip2Parallel.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FileTools.h"
#include "TestSupport.h"

namespace {

std::string Compress(const std::string& text, int level) {
  return testsupport::Bz2Compress(text, level);
}

// Text that compresses badly: lines of pseudo-random numbers.
std::string NoisyText(size_t bytes, unsigned seed) {
  std::string text;
  unsigned state = seed;
  while (text.size() < bytes) {
    for (int c = 0; c < 12; ++c) {
      state = state * 1103515245u + 12345u;
      text += std::to_string(state >> 3) + (c == 11 ? "\n" : " ");
    }
  }
  return text;
}

struct Result {
  std::string text;
  bool ok = false;
  std::string error;
};

// Serial reference.
Result Serial(const std::string& path) {
  Result r;
  r.ok = morvex::Bunzip2Stream(
      path,
      [&r](const char* d, size_t n) {
        r.text.append(d, n);
        return true;
      },
      r.error);
  return r;
}

Result Parallel(const std::string& path, unsigned threads) {
  Result r;
  morvex::FilePtr file(fopen(path.c_str(), "rb"));
  EXPECT_TRUE(file);
  if (!file) return r;
  morvex::ParallelBunzip2<std::string> pipeline(
      file.get(), path, 0, threads,
      [](const char* t, size_t n, std::string& out) { out.assign(t, n); });
  std::string piece;
  double fraction = 0.;
  double last = 0.;
  while (pipeline.Next(piece, fraction)) {
    EXPECT_LE(piece.size(), morvex::kBz2PieceSize + (1u << 18));
    EXPECT_GE(fraction, last);
    last = fraction;
    r.text += piece;
  }
  r.ok = pipeline.Ok(r.error);
  return r;
}

class Bunzip2Parallel : public ::testing::Test {
 protected:
  // Decompresses `archive` serially and on 1, 2 and 8 threads. Each must
  // end as the serial decoder does, with the same error, and give the same
  // text on every number of threads. For a complete archive that is the
  // serial text. After damage it may be longer by the text of the last
  // round of the serial decoder, which that one drops with its error (the
  // parallel path has already handed on the blocks that checked), but it
  // is still the beginning of the archive's text.
  void ExpectSameAsSerial(const std::string& archive,
                          const std::string& whole) {
    testsupport::WriteFile(dir_ / "a.bz2", archive);
    const Result serial = Serial(dir_ / "a.bz2");
    std::string first;
    for (unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const Result parallel = Parallel(dir_ / "a.bz2", threads);
      EXPECT_EQ(parallel.ok, serial.ok);
      EXPECT_EQ(parallel.error, serial.error);
      if (threads == 1) first = parallel.text;
      EXPECT_TRUE(parallel.text == first);
      if (serial.ok) {
        EXPECT_EQ(parallel.text.size(), serial.text.size());
        EXPECT_TRUE(parallel.text == serial.text);
      } else {
        EXPECT_GE(parallel.text.size(), serial.text.size());
        EXPECT_EQ(parallel.text.compare(0, serial.text.size(), serial.text), 0);
        EXPECT_EQ(whole.compare(0, parallel.text.size(), parallel.text), 0);
      }
    }
  }
  testsupport::TempDir dir_;
};

TEST_F(Bunzip2Parallel, ManyBlocksAndStreamsGiveTheSerialText) {
  const std::string a = NoisyText(900000, 1), b = NoisyText(250000, 2);
  const std::string manyBlocks = Compress(a, 1);
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"several 100 kB blocks", manyBlocks},
      {"one block of the largest size", Compress(b, 9)},
      // A stream without blocks, as bzip2 writes an empty file.
      {"streams one after the other, one empty",
       manyBlocks + std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14) +
           Compress(b, 2)},
      {"runs that expand a block to many pieces",
       Compress(std::string(6u << 20, 'x') + "\n" + a, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAsSerial(c.archive, "");
  }
  const Result r = Parallel(dir_ / "a.bz2", 3);
  EXPECT_TRUE(r.ok);
}

TEST_F(Bunzip2Parallel, DamageEndsWithTheSerialError) {
  const std::string whole = NoisyText(600000, 3);
  const std::string good = Compress(whole, 1);
  std::string corrupt = good;
  // A byte in the middle of the third quarter: a block there fails its CRC
  // (or its decoding); the blocks before it are delivered.
  corrupt[corrupt.size() * 5 / 8] ^= 0x10;
  std::string badCombined = good;
  // The combined CRC of the stream, in the last bytes: every block decodes,
  // the stream as a whole does not check.
  badCombined[badCombined.size() - 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"corrupt block", corrupt},
      {"wrong combined CRC", badCombined},
      {"truncated in a block", good.substr(0, good.size() / 2)},
      {"truncated in the end mark", good.substr(0, good.size() - 3)},
      {"garbage after the stream", good + "garbage"},
      {"a stray byte after the stream", good + "B"},
      {"not bzip2", "plain text, not compressed\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAsSerial(c.archive, whole);
    const Result serial = Serial(dir_ / "a.bz2");
    EXPECT_FALSE(serial.ok);
  }
}

TEST_F(Bunzip2Parallel, AFalseBlockStartIsMergedWithTheBlockBeforeIt) {
  // A match of the block magic inside compressed data splits a block into
  // two candidates; neither decodes alone, the two merged give the block.
  const std::string text = NoisyText(300000, 4);
  testsupport::WriteFile(dir_ / "a.bz2", Compress(text, 9));
  morvex::FilePtr file(fopen((dir_ / "a.bz2").c_str(), "rb"));
  ASSERT_TRUE(file);
  morvex::Bz2Scanner scanner(file.get());
  const morvex::Bz2Unit block = scanner.Next();
  ASSERT_EQ(block.kind, morvex::Bz2Unit::kBlock);
  EXPECT_EQ(scanner.Next().kind, morvex::Bz2Unit::kStreamEnd);
  EXPECT_EQ(scanner.Next().kind, morvex::Bz2Unit::kEnd);
  auto decode = [](const morvex::Bz2Unit& unit, std::string& out) {
    out.clear();
    return morvex::DecodeBz2Block(
        unit, [&out](const char* t, size_t n) { out.append(t, n); });
  };
  std::string out;
  ASSERT_EQ(decode(block, out), BZ_OK);
  EXPECT_TRUE(out == text);
  for (uint64_t cut : {block.bits / 3, block.bits / 2 + 5, block.bits - 1000}) {
    SCOPED_TRACE(cut);
    const uint64_t at = block.firstBit + cut;  // bit of the false start
    morvex::Bz2Unit first = block, second = block;
    first.bits = cut;
    first.bytes.resize(static_cast<size_t>(at / 8 + 2));
    second.bytes.erase(second.bytes.begin(),
                       second.bytes.begin() + static_cast<long>(at / 8));
    second.firstBit = static_cast<unsigned>(at % 8);
    second.bits = block.bits - cut;
    second.crc = 0x12345678u;  // whatever the bits after the false magic say
    EXPECT_NE(decode(first, out), BZ_OK);
    EXPECT_NE(decode(second, out), BZ_OK);
    ASSERT_EQ(decode(morvex::MergeBz2Units(first, second), out), BZ_OK);
    EXPECT_TRUE(out == text);
  }
}

TEST(Bunzip2Threads, ZeroMeansTheMachinesCPUs) {
  EXPECT_GE(morvex::ResolveThreads(0), 1u);
  EXPECT_EQ(morvex::ResolveThreads(3), 3u);
}

}  // namespace
