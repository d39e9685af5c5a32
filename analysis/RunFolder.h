// The output folder of a run: one run writes into it at a time (an advisory
// lock), the outputs of an earlier run with the same run id are removed at
// the start, and a list of the files written so far ("run<id>.incomplete")
// stays in the folder until the summary is in place, so that a run that was
// killed is visibly incomplete and the next run of that id can clear its
// files.
#ifndef MORVEX_ANALYSIS_RUNFOLDER_H
#define MORVEX_ANALYSIS_RUNFOLDER_H

#include <string>
#include <vector>

namespace analysis {

// Whether `path` names a folder, or a regular file (links followed).
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

// Writes `contents` into a temporary file of path's folder (created
// exclusively, never through a link) and renames it over `path`: a link at
// `path` is replaced, never followed, and a reader never sees half a file
// (the library's ReplaceFile). Recorded among the run's output files when
// `writer` is not null. False with the reason in `error`.
bool ReplaceFileContents(const std::string& path, const std::string& contents,
                         std::string& error, const char* writer = nullptr);

// The advisory lock of an output folder: flock on the folder itself
// (opened without following a link; no lock file is made). A run takes it
// exclusively; the shards of one run, which write only their own partial
// files, share it. Released when the object goes.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // False, with the reason in `error`, when another run holds the folder
  // (and `wait` is false) or the lock file cannot be made.
  bool Acquire(const std::string& folder, bool exclusive, bool wait,
               std::string& error);
  void Release();
  bool Held() const { return fFd >= 0; }

 private:
  int fFd = -1;
};

// The name of the list of a run's files while it runs: "run<id>.incomplete".
std::string IncompleteListPath(const std::string& folder, int runId);

// Removes what an earlier run with this run id left in `folder`: its
// summaries ("summary_run<id>.txt", ".json"), the files its JSON summary
// lists and those of its list of files written (a run that did not finish)
// with their temporaries (".<name>.part-XXXXXX"), each only when it lies in
// the folder and is a plain file. Returns the paths removed.
std::vector<std::string> RemoveStaleOutputs(const std::string& folder,
                                            int runId);

// The list of the files a run writes, kept in the output folder while it
// runs. Add appends a path (once); Finish removes the list, once the
// summary is written.
class RunFileList {
 public:
  void Open(const std::string& folder, int runId);
  void Add(const std::string& path);
  void Finish();
  const std::vector<std::string>& Paths() const { return fPaths; }

 private:
  std::string fPath;
  std::vector<std::string> fPaths;
};

}  // namespace analysis

#endif
