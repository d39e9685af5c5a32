// Removals of files and folders.
#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace morvex {

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

void RemoveTree(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The folder is opened without following a link: a link at `path` (to a
  // folder or not) is removed itself, and what it points to stays.
  const int fd =
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        unlink(path.c_str());
      else if (S_ISDIR(st.st_mode))  // unreadable: removed when empty
        rmdir(path.c_str());
    }
    return;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) close(fd);
  if (dir) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path;
      child += '/';
      child += name;
      struct stat st;
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(child);
      else
        unlink(child.c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

}  // namespace morvex
