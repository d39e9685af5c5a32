// Copies and removals of files and folders.
#include "FileSystem.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SafeFiles.h"

namespace morvex {

namespace {

// Bytes copied at a time.
constexpr size_t kCopyChunk = 1 << 18;

}  // namespace

bool CopyFile(const std::string& from, const std::string& to,
              std::string& error) {
  FilePtr src(fopen(from.c_str(), "rb"));
  if (!src) {
    error = from + ": " + strerror(errno);
    return false;
  }
  FilePtr dst = CreatePrivateFile(to, error);
  if (!dst) return false;
  std::vector<char> buf(kCopyChunk);
  bool ok = true;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), src.get())) > 0) {
    if (fwrite(buf.data(), 1, n, dst.get()) != n) {
      ok = false;
      break;
    }
  }
  if (ferror(src.get())) ok = false;
  if (fclose(dst.release()) != 0) ok = false;
  if (!ok) {
    error = to + ": copy failed: " + strerror(errno);
    RemoveFile(to);
  }
  return ok;
}

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

void RemoveTree(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (DIR* dir = opendir(path.c_str())) {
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
