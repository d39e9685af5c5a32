// The process that reads the event list.
#include "ReaderProcess.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>

#include "ChildProcess.h"
#include "Console.h"

namespace analysis {

namespace {

// The events travel as their bytes: a class of plain numbers only.
static_assert(std::is_standard_layout<MorvexEvent>::value,
              "MorvexEvent must stay a class of plain numbers");

constexpr char kMagic[8] = {'m', 'v', 'x', 'r', 'e', 'a', 'd', '1'};

// The head of the record: the outcome, the counts, the sizes that follow.
struct Head {
  char magic[8];
  int status;  // 0 events follow, 1 the reader's fatal text follows
  ReaderCounts counts;
  unsigned long long events;  // MorvexEvent records that follow
  unsigned long long text;    // bytes of the fatal text that follow
  unsigned long long eventSize;
};

// Puts the events into the shared-memory file `memFd` (sized to hold them):
// the parent maps it, so the events never travel through the pipe.
bool ShareEvents(int memFd, const std::vector<MorvexEvent>& events) {
  const size_t bytes = events.size() * sizeof(MorvexEvent);
  if (bytes == 0) return true;
  if (ftruncate(memFd, static_cast<off_t>(bytes)) != 0) return false;
  void* map = mmap(nullptr, bytes, PROT_WRITE, MAP_SHARED, memFd, 0);
  if (map == MAP_FAILED) return false;
  std::uninitialized_copy(events.begin(), events.end(),
                          static_cast<MorvexEvent*>(map));
  return munmap(map, bytes) == 0;
}

// The reader process's work: returns its exit status.
int Child(const std::string& name, double thetaCut, int fd, int memFd) {
  bool ok = false;
  try {
    Head head{};
    memcpy(head.magic, kMagic, sizeof kMagic);
    head.eventSize = sizeof(MorvexEvent);
    std::string text;
    std::unique_ptr<IoMorvex> reader;
    try {
      reader = std::make_unique<IoMorvex>(name, thetaCut);
    } catch (const LibraryFatal& e) {
      text = e.what();
    }
    FlushRepeatedMessages();
    fflush(stdout);
    fflush(stderr);
    if (reader) {
      head.counts = CountsOf(*reader);
      head.events = reader->_Events.size();
      ok = ShareEvents(memFd, reader->_Events) &&
           WriteAll(fd, &head, sizeof head);
    } else {
      head.status = 1;
      head.text = text.size();
      ok = WriteAll(fd, &head, sizeof head) &&
           WriteAll(fd, text.data(), text.size());
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "morvex-analysis: the reader process: %s\n", e.what());
  }
  return ok ? 0 : 1;
}

}  // namespace

ReaderProcess::~ReaderProcess() {
  if (fPipe >= 0) close(fPipe);
  if (fMem >= 0) close(fMem);
  // fChild ends a process that was not collected.
}

bool ReaderProcess::Start(const std::string& name, double thetaCut) {
  int fds[2];
  const int mem = memfd_create("morvex-events", MFD_CLOEXEC);
  if (mem < 0) return false;
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(mem);
    return false;
  }
  const bool started = fChild.Start([&] {
    close(fds[0]);
    return Child(name, thetaCut, fds[1], mem);
  });
  const int saved = errno;
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    close(mem);
    errno = saved;
    return false;
  }
  fMem = mem;
  fPipe = fds[0];
  return true;
}

int ReaderProcess::Collect(std::vector<MorvexEvent>& events,
                           ReaderCounts& counts, std::string& error) {
  Head head{};
  int result = 2;
  if (ReadAll(fPipe, &head, sizeof head) &&
      memcmp(head.magic, kMagic, sizeof kMagic) == 0 &&
      head.eventSize == sizeof(MorvexEvent)) {
    if (head.status == 0) {
      const size_t bytes =
          static_cast<size_t>(head.events) * sizeof(MorvexEvent);
      struct stat st;
      if (bytes == 0) {
        events.clear();
        counts = head.counts;
        result = 0;
      } else if (fstat(fMem, &st) == 0 &&
                 static_cast<size_t>(st.st_size) >= bytes) {
        void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fMem, 0);
        if (map != MAP_FAILED) {
          const auto* first = static_cast<const MorvexEvent*>(map);
          events.assign(first, first + head.events);
          munmap(map, bytes);
          counts = head.counts;
          result = 0;
        }
      }
    } else if (head.status == 1 && head.text < (1u << 20)) {
      error.resize(static_cast<size_t>(head.text));
      if (ReadAll(fPipe, &error[0], error.size())) result = 1;
    }
  }
  close(fPipe);
  fPipe = -1;
  close(fMem);
  fMem = -1;
  const int status = fChild.Wait();
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (result != 1 && !exited) result = 2;
  if (result == 2) {
    events.clear();
    error = WIFSIGNALED(status) ? "the reader process ended by signal " +
                                      std::to_string(WTERMSIG(status))
                                : "the reader process sent no complete record";
  }
  return result;
}

}  // namespace analysis
