// The output folder of a run: lock, stale outputs, the list of files
// written.
#include "RunFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "OutputFiles.h"

namespace analysis {

// A failed stat gives false, so a path that is missing and one that cannot be reached look the
// same to the caller.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Lets callers append a file name directly: "out" becomes "out/", and "out/" stays as it is.
std::string Slashed(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// write may take just part of the text, so the loop resumes at `done`. An interrupted call is
// retried; a return of 0 counts as failure, which keeps the loop from spinning without progress.
bool WriteAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Removes `path` when it is a plain file (not a link) directly in `folder`.
bool RemoveIfOurs(const std::string& folder, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  struct stat here, there;
  // Folders are compared by device and inode, not by spelling, so "./out/a.txt" matches the folder
  // "out/". A bare name leaves `dir` empty, stat fails on it, and the file is kept.
  if (stat(folder.c_str(), &here) != 0 || stat(dir.c_str(), &there) != 0)
    return false;
  if (here.st_dev != there.st_dev || here.st_ino != there.st_ino) return false;
  // The name is joined to `folder` without a separator, so `folder` must end in a slash.
  const std::string inFolder = folder + name;
  struct stat st;
  if (lstat(inFolder.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return unlink(inFolder.c_str()) == 0;
}

std::vector<std::string> ListedInJson(const std::string& path) {
  std::vector<std::string> files;
  std::ifstream in(path);
  if (!in) return files;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    if (j.contains("output_files") && j["output_files"].is_array())
      for (const auto& f : j["output_files"])
        if (f.is_string()) files.push_back(f.get<std::string>());
  } catch (const std::exception&) {
    // A summary that does not parse lists nothing.
  }
  return files;
}

// A missing list yields no paths, because getline fails at once. Lines starting with '#' are
// skipped, as is the header that RunFileList::Open writes.
std::vector<std::string> ListedInText(const std::string& path) {
  std::vector<std::string> files;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') files.push_back(line);
  return files;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& contents,
                         std::string& error, const char* writer) {
  return ReplaceFile(path, contents, error, writer);
}

FolderLock::~FolderLock() { Release(); }

void FolderLock::Release() {
  if (fFd >= 0) close(fFd);  // closing the descriptor releases the lock
  fFd = -1;
}

bool FolderLock::Acquire(const std::string& folder, bool exclusive, bool wait,
                         std::string& error) {
  // A lock already held is given up first, so a failed Acquire leaves the object holding none.
  Release();
  // The folder itself carries the lock: no file is made for it, and a link
  // in its place is not followed.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // O_NOFOLLOW guards just the last path component, and "out/" would be resolved through a link
  // named "out"; hence the slashes stripped above. O_CLOEXEC keeps an executed program from
  // inheriting the descriptor and prolonging the lock.
  const int fd =
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the output folder " + path +
            " to lock it: " + strerror(errno);
    return false;
  }
  // Shared locks coexist but exclude an exclusive one. With `exclusive` and `wait` both false this
  // is LOCK_SH | LOCK_NB, which fails at once with EWOULDBLOCK while an exclusive holder exists.
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc;
  while ((rc = flock(fd, how)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK)
      error = "another run is writing into the output folder " + folder +
              " (it holds the folder's lock); wait for it to end (or use "
              "--wait), or choose another --output";
    else
      error = "cannot lock " + path + ": " + strerror(err);
    return false;
  }
  fFd = fd;
  return true;
}

std::string IncompleteListPath(const std::string& folder, int runId) {
  return Slashed(folder) + "run" + std::to_string(runId) + ".incomplete";
}

std::vector<std::string> RemoveStaleOutputs(const std::string& folder,
                                            int runId) {
  const std::string dir = Slashed(folder);
  const std::string id = std::to_string(runId);
  const std::string json = dir + "summary_run" + id + ".json";
  const std::string text = dir + "summary_run" + id + ".txt";
  const std::string list = IncompleteListPath(dir, runId);
  // Both lists must be read before the removals below, which delete the JSON summary itself.
  std::vector<std::string> files = ListedInJson(json);
  for (const std::string& f : ListedInText(list)) files.push_back(f);
  // The summaries first: from here on no summary stands beside tables
  // that are not its own.
  std::vector<std::string> removed;
  for (const std::string& f : {text, json})
    if (RemoveIfOurs(dir, f)) removed.push_back(f);
  for (const std::string& f : files)
    if (std::find(removed.begin(), removed.end(), f) == removed.end() &&
        RemoveIfOurs(dir, f))
      removed.push_back(f);
  // The temporaries of files a killed run was writing
  // (".<name>.part-XXXXXX").
  std::vector<std::string> prefixes;
  // For example, "out/a.txt" gives the prefix ".a.txt.part-", whatever the random ending of the
  // temporary.
  for (const std::string& f : files) {
    const size_t slash = f.rfind('/');
    prefixes.push_back(
        "." + f.substr(slash == std::string::npos ? 0 : slash + 1) + ".part-");
  }
  // Matches are collected first and unlinked after closedir, so the folder does not change while
  // readdir walks it.
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<std::string> temps;
    while (const dirent* e = readdir(d))
      for (const std::string& p : prefixes)
        if (std::strncmp(e->d_name, p.c_str(), p.size()) == 0)
          temps.push_back(dir + e->d_name);
    closedir(d);
    for (const std::string& t : temps)
      if (RemoveIfOurs(dir, t)) removed.push_back(t);
  }
  // The list goes last: a cleanup cut short before this leaves it in place to name its files to
  // the next run.
  RemoveIfOurs(dir, list);
  return removed;
}

void RunFileList::Open(const std::string& folder, int runId) {
  fPath = IncompleteListPath(folder, runId);
  fPaths.clear();
  std::string error;
  // A failure here is ignored: the run goes on, just without a list if none is there.
  ReplaceFileContents(fPath,
                      "# files of a morvex-analysis run that has not finished "
                      "(removed when its summary is written)\n",
                      error);
}

// Does nothing before Open or after Finish, when `fPath` is empty.
void RunFileList::Add(const std::string& path) {
  if (fPath.empty() ||
      std::find(fPaths.begin(), fPaths.end(), path) != fPaths.end())
    return;
  fPaths.push_back(path);
  // Opened, appended and closed per path, so a killed process leaves the paths added so far.
  // Without O_CREAT, a list that has disappeared is not started again.
  const int fd =
      open(fPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  WriteAllTo(fd, path + "\n");
  close(fd);
}

// Clearing `fPath` makes a second call harmless; RunChain relies on this when it calls Finish
// again after RunInFolder. `fPaths` is kept until the next Open.
void RunFileList::Finish() {
  if (!fPath.empty()) unlink(fPath.c_str());
  fPath.clear();
}

}  // namespace analysis
