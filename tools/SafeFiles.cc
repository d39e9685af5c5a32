// Files created exclusively, and complete writes to a descriptor.
#include "SafeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace morvex {

FilePtr CreatePrivateFile(const std::string& path, std::string& error) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
           S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return nullptr;
  }
  FilePtr file(fdopen(fd, "wb"));
  if (!file) {
    error = path + ": " + strerror(errno);
    close(fd);
    unlink(path.c_str());
  }
  return file;
}

namespace {

// Six characters for a temporary name, unique enough that a collision is
// rare: the process id, a counter and the clock, mixed. The C library's
// random generator is left alone, since the analyses' samples depend on its
// sequence. A name that exists already is simply tried again.
std::string TempSuffix() {
  static uint64_t counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^
               ++counter * 0x9e3779b97f4a7c15ULL ^
               static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(now.tv_sec) << 20);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, 'X');
  for (char& c : suffix) {
    c = kChars[x % 62];
    x /= 62;
  }
  return suffix;
}

}  // namespace

int CreateTempBeside(const std::string& path, std::string& tempPath,
                     std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    error = path + ": not a file name";
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = folder;
    tempPath += '.';
    tempPath += name;
    tempPath += ".part-";
    tempPath += TempSuffix();
    const int fd =
        open(tempPath.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  error =
      path + ": cannot create a temporary file beside it: " + strerror(errno);
  tempPath.clear();
  return -1;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace morvex
