// Files the library creates itself: exclusively, never through a link.
// Not installed; not part of the public interface.
//
// Working files: the library creates no file outside the output folder
// (gOutputDir) itself. The event lists and the hexagon archives are
// decompressed in memory, so nothing is written into the scratch folder and
// nothing stays there after a fatal end. The helpers that create a file
// (CreatePrivateFile, and through it Bunzip2File) create it
// exclusively: never through a link, never over an existing file, readable
// and writable by the owner only.
#ifndef MORVEXTOOLS_SAFEFILES_H
#define MORVEXTOOLS_SAFEFILES_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace morvex {

// A C stream closed when it goes out of scope.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Creates the new file `path` for writing, exclusively: it fails when
// anything (a file, a link, even a dangling one) is already at `path`, and
// the file gets the mode 0600. On failure `error` names the path and the
// cause.
FilePtr CreatePrivateFile(const std::string& path, std::string& error);

// Creates a new temporary file beside `path`, in the folder of `path`:
// ".<name>.part-XXXXXX", made with O_CREAT|O_EXCL|O_NOFOLLOW and the mode
// 0666 less the umask (as an ordinary stream would create the file). Returns
// its descriptor and sets `tempPath`; -1, with `error` naming `path` and the
// cause, when no such file could be made.
int CreateTempBeside(const std::string& path, std::string& tempPath,
                     std::string& error);

// Writes all of `data` to `fd`, resuming after interruptions; false when a
// write fails.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace morvex

#endif
