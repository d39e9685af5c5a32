// Internal parallel bzip2 decompression, shared by the event-list reader.
// Not installed; not part of the public interface.
//
// A bzip2 stream is a header ("BZh" and the block-size digit), blocks that
// each begin with the 48-bit magic 0x314159265359 and their CRC, and an end
// mark (the 48-bit magic 0x177245385090 and the combined CRC of the blocks),
// all bit-aligned; streams may follow each other. The scanner finds the
// candidate block boundaries; each block is re-wrapped as a one-block stream
// of its own (header, the block shifted to a byte boundary, an end mark
// whose combined CRC is the block's CRC), so that libbz2 decodes and checks
// it on its own. The blocks are decoded on worker threads, their text is cut
// into pieces of at most kBz2PieceSize bytes and each piece is handed to a
// work function on the same worker; the results come back to the caller in
// the order of the text.
//
// A block that does not decode at a candidate boundary is merged with the
// next candidates, which may have begun at a false match of the magic inside
// its compressed data, and decoded again. Whatever the parallel path still
// cannot vouch for (a block that does not decode even so, a combined CRC that
// does not match, a header that is not a bzip2 header, bytes after the last
// stream, a file cut short) ends it: the stream in which it happened is decoded
// again, serially, from its start, and the text not yet delivered goes on from
// there, exactly as the serial decoder (Bunzip2Stream) gives it, up to the same
// error. So the text, and the error that ends it, do not depend on the number
// of threads.
//
// The worker threads run only libbz2 and the work function: they print
// nothing and touch none of the library's state. They end before the
// pipeline's destructor returns.
#ifndef MORVEXTOOLS_BUNZIP2PARALLEL_H
#define MORVEXTOOLS_BUNZIP2PARALLEL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvex {

// Largest piece of text handed to a work function.
constexpr size_t kBz2PieceSize = 1 << 20;

// The number of threads for a setting: `setting` itself, or the machine's
// CPUs for 0 (at least 1).
unsigned ResolveThreads(unsigned setting);

// One unit of a bzip2 file found by the scanner, in file order.
struct Bz2Unit {
  enum Kind { kBlock, kStreamEnd, kAnomaly, kEnd };
  Kind kind = kEnd;
  // kBlock: the bytes holding the block's bits [firstBit, firstBit + bits)
  // (firstBit < 8), the block-size digit of its stream, the block's CRC.
  std::vector<unsigned char> bytes;
  unsigned firstBit = 0;
  uint64_t bits = 0;
  char level = '9';
  // kBlock: the block's CRC; kStreamEnd: the stream's combined CRC.
  uint32_t crc = 0;
  // Byte offset in the file of the stream the unit belongs to (kAnomaly: of
  // the stream that could not be followed).
  long long streamStart = 0;
  // Byte offset in the file up to which the file was read when the unit
  // was found.
  long long endByte = 0;
};

// Finds the blocks of the bzip2 streams of an open file, from its current
// position, reading it in pieces (the memory held is about one block).
class Bz2Scanner {
 public:
  explicit Bz2Scanner(FILE* file);
  Bz2Scanner(const Bz2Scanner&) = delete;
  Bz2Scanner& operator=(const Bz2Scanner&) = delete;
  // The next unit. After kAnomaly or kEnd it returns kEnd.
  Bz2Unit Next();

 private:
  bool Fill(uint64_t byteNeeded);  // reads until buffer holds that byte
  bool BitsAt(uint64_t bit, unsigned n, uint64_t& value);
  // Next block or end magic at or after bit `from`: its position and
  // whether it is the end magic; false when none within a block's reach.
  bool FindMagic(uint64_t from, uint64_t& at, bool& end);
  Bz2Unit Scan();
  Bz2Unit Anomaly();
  void Drop(uint64_t byte);  // forget the bytes before `byte`

  FILE* fFile;
  std::vector<unsigned char> fBuffer;  // file bytes from fBase on
  uint64_t fBase;                      // file offset of fBuffer[0]
  bool fEof = false;
  enum State { kHeader, kBlocks, kStreamEnd, kDone } fState = kHeader;
  bool fAnyStream = false;
  uint64_t fStreamStart = 0;  // byte offset of the current stream
  uint64_t fBlockStart = 0;   // bit offset of the current block
  char fLevel = '9';
};

// Decodes one block (a kBlock unit) and hands its text to `piece` in pieces
// of at most kBz2PieceSize bytes. Returns BZ_OK, or the libbz2 error (a
// one-block stream that ends early counts as BZ_UNEXPECTED_EOF).
int DecodeBz2Block(const Bz2Unit& unit,
                   const std::function<void(const char*, size_t)>& piece);

// The unit of the bits of `first` followed by those of `second`, the block
// that follows it in the file: two candidates of which the second began at
// a false match of the block magic inside the first's compressed data.
Bz2Unit MergeBz2Units(const Bz2Unit& first, const Bz2Unit& second);

// The serial decoder, pulled piece by piece: the same text and the same
// errors as Bunzip2Stream on the file from byte offset `start`, the first
// `skip` bytes of text left out.
class Bz2SerialTail {
 public:
  Bz2SerialTail(FILE* file, std::string name, long long start,
                unsigned long long skip);
  ~Bz2SerialTail();
  Bz2SerialTail(const Bz2SerialTail&) = delete;
  Bz2SerialTail& operator=(const Bz2SerialTail&) = delete;
  // Up to kBz2PieceSize bytes of text into `out` (cleared first); false at
  // the end or after an error (see Ok).
  bool Next(std::vector<char>& out);
  bool Ok(std::string& error) const;
  long long Position() const;

 private:
  struct State;
  std::unique_ptr<State> fState;
};

// The combined CRC of a stream after one more block.
inline uint32_t CombineBz2Crc(uint32_t combined, uint32_t block) {
  return ((combined << 1) | (combined >> 31)) ^ block;
}

// The pipeline. `Piece` is the result of the work function on one piece of
// text; it is made on a worker thread (or, after a fallback to the serial
// decoder, on the caller's) and handed to the caller in text order.
template <class Piece>
class ParallelBunzip2 {
 public:
  using Work = std::function<void(const char* text, size_t size, Piece& out)>;

  // Starts `threads` workers (at least 1) on the open file `file`, read
  // from its current position; `name` names it in errors, `size` is its
  // size for the progress fraction.
  ParallelBunzip2(FILE* file, std::string name, long long size,
                  unsigned threads, Work work)
      : fFile(file),
        fName(std::move(name)),
        fSize(size),
        fWork(std::move(work)) {
    if (threads < 1) threads = 1;
    // With one decompression thread the caller runs the work itself, beside
    // it, as a serial decoder in a thread of its own would let it.
    fWorkInCaller = threads == 1;
    fMaxQueued = 2 * static_cast<size_t>(threads) + 2;
    fScanner = std::thread([this] { Scan(); });
    for (unsigned t = 0; t < threads; ++t)
      fWorkers.emplace_back([this] { Decode(); });
  }
  ~ParallelBunzip2() { Stop(); }
  ParallelBunzip2(const ParallelBunzip2&) = delete;
  ParallelBunzip2& operator=(const ParallelBunzip2&) = delete;

  // The next piece of text's result, and the fraction of the file read when
  // it was made; false after the last one (then Ok tells whether the whole
  // file decompressed). Throws std::bad_alloc when a worker ran out of
  // memory.
  bool Next(Piece& piece, double& fraction) {
    for (;;) {
      if (!fReady.empty()) {
        piece = std::move(fReady.front());
        fReady.pop_front();
        fraction = fFraction;
        return true;
      }
      if (fFinished) return false;
      if (fTail) {
        if (!fTail->Next(fText)) {
          fOk = fTail->Ok(fError);
          fFinished = true;
          return false;
        }
        fReady.emplace_back();
        fWork(fText.data(), fText.size(), fReady.back());
        fFraction = Fraction(fTail->Position());
        continue;
      }
      Job job = TakeJob();
      if (job.outOfMemory) throw std::bad_alloc();
      switch (job.unit.kind) {
        case Bz2Unit::kBlock:
          if (job.error != 0 && !MergeFalseStarts(job)) {
            Fallback(job.unit.streamStart);
            break;
          }
          fCombined = CombineBz2Crc(fCombined, job.unit.crc);
          fDelivered += job.textBytes;
          for (Piece& p : job.pieces) fReady.push_back(std::move(p));
          for (const std::vector<char>& t : job.texts) {
            fReady.emplace_back();
            fWork(t.data(), t.size(), fReady.back());
          }
          fFraction = Fraction(job.unit.endByte);
          break;
        case Bz2Unit::kStreamEnd:
          if (job.unit.crc != fCombined) {
            Fallback(job.unit.streamStart);
            break;
          }
          fCombined = 0;
          fDelivered = 0;
          break;
        case Bz2Unit::kAnomaly:
          Fallback(job.unit.streamStart);
          break;
        case Bz2Unit::kEnd:
          fOk = true;
          fFinished = true;
          break;
      }
    }
  }

  // After the last piece: whether the whole file decompressed, and why not.
  bool Ok(std::string& error) const {
    error = fError;
    return fOk;
  }

 private:
  struct Job {
    Bz2Unit unit;
    std::vector<Piece> pieces;
    std::vector<std::vector<char>> texts;  // the text, when the caller works
    unsigned long long textBytes = 0;
    int error = 0;
    bool outOfMemory = false;
    bool done = false;
  };

  double Fraction(long long at) const {
    return fSize > 0 && at > 0
               ? static_cast<double>(at) / static_cast<double>(fSize)
               : 0.;
  }

  // Scanner thread: queues the units in order, at most fMaxQueued ahead of
  // the caller.
  void Scan() {
    try {
      Bz2Scanner scanner(fFile);
      for (;;) {
        Bz2Unit unit = scanner.Next();
        const bool last =
            unit.kind == Bz2Unit::kEnd || unit.kind == Bz2Unit::kAnomaly;
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait(lock,
                      [this] { return fStop || fJobs.size() < fMaxQueued; });
        if (fStop) return;
        auto job = std::make_shared<Job>();
        job->unit = std::move(unit);
        job->done = job->unit.kind != Bz2Unit::kBlock;
        fJobs.emplace(fNextScanned++, job);
        if (!job->done) fPending.push_back(job);
        fChanged.notify_all();
        if (last) return;
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> lock(fMutex);
      auto job = std::make_shared<Job>();
      job->outOfMemory = true;
      job->done = true;
      fJobs.emplace(fNextScanned++, job);
      fChanged.notify_all();
    }
  }

  // Worker thread: decodes queued blocks and runs the work on their text.
  void Decode() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait(lock, [this] { return fStop || !fPending.empty(); });
        if (fStop) return;
        job = fPending.front();
        fPending.pop_front();
      }
      try {
        job->error = DecodeBz2Block(job->unit, [&](const char* t, size_t n) {
          if (fWorkInCaller) {
            job->texts.emplace_back(t, t + n);
          } else {
            job->pieces.emplace_back();
            fWork(t, n, job->pieces.back());
          }
          job->textBytes += n;
        });
      } catch (const std::bad_alloc&) {
        job->pieces.clear();
        job->texts.clear();
        job->outOfMemory = true;
      }
      // The compressed bytes are no longer needed, unless the block did not
      // decode: it may then be merged with the block before it.
      if (job->error == 0) std::vector<unsigned char>().swap(job->unit.bytes);
      std::lock_guard<std::mutex> lock(fMutex);
      job->done = true;
      fChanged.notify_all();
    }
  }

  Job TakeJob() {
    std::unique_lock<std::mutex> lock(fMutex);
    fChanged.wait(lock, [this] {
      auto found = fJobs.find(fNextTaken);
      return found != fJobs.end() && found->second->done;
    });
    auto found = fJobs.find(fNextTaken++);
    Job job = std::move(*found->second);
    fJobs.erase(found);
    fChanged.notify_all();
    return job;
  }

  // A block that does not decode at a candidate boundary: the next
  // candidate may have been a false match of the block magic inside its
  // compressed data. The block is merged with the next candidates (up to a
  // few) and decoded again here; true, with `job` now the merged block, when
  // one of them decodes.
  bool MergeFalseStarts(Job& job) {
    constexpr int kMaxMerges = 3;
    for (int m = 0; m < kMaxMerges; ++m) {
      Job next = TakeJob();
      if (next.outOfMemory) throw std::bad_alloc();
      if (next.unit.kind != Bz2Unit::kBlock || next.unit.bytes.empty())
        return false;
      job.unit = MergeBz2Units(job.unit, next.unit);
      job.pieces.clear();
      job.texts.clear();
      job.textBytes = 0;
      job.error = DecodeBz2Block(job.unit, [&](const char* t, size_t n) {
        job.pieces.emplace_back();
        fWork(t, n, job.pieces.back());
        job.textBytes += n;
      });
      if (job.error == 0) return true;
    }
    return false;
  }

  // Stops the threads and goes on with the serial decoder from the start
  // of the stream at `streamStart`, after the text already delivered.
  void Fallback(long long streamStart) {
    Stop();
    fTail =
        std::make_unique<Bz2SerialTail>(fFile, fName, streamStart, fDelivered);
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fStop = true;
    }
    fChanged.notify_all();
    if (fScanner.joinable()) fScanner.join();
    for (std::thread& t : fWorkers)
      if (t.joinable()) t.join();
    fWorkers.clear();
    fJobs.clear();
    fPending.clear();
  }

  FILE* fFile;
  const std::string fName;
  const long long fSize;
  const Work fWork;
  size_t fMaxQueued = 4;
  bool fWorkInCaller = false;

  std::mutex fMutex;
  std::condition_variable fChanged;
  std::map<uint64_t, std::shared_ptr<Job>> fJobs;  // scanned, not yet taken
  std::deque<std::shared_ptr<Job>> fPending;       // waiting for a worker
  uint64_t fNextScanned = 0;
  uint64_t fNextTaken = 0;
  bool fStop = false;
  std::thread fScanner;
  std::vector<std::thread> fWorkers;

  // The caller's side.
  std::deque<Piece> fReady;
  uint32_t fCombined = 0;             // combined CRC of the current stream
  unsigned long long fDelivered = 0;  // text of the current stream so far
  double fFraction = 0.;
  std::unique_ptr<Bz2SerialTail> fTail;
  std::vector<char> fText;
  bool fFinished = false;
  bool fOk = false;
  std::string fError;
};

}  // namespace morvex

#endif
