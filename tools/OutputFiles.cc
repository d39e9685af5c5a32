// The record of written files, and the whole-file replacement for the
// programs.
#include "OutputFiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "OutputFilesInternal.h"
#include "SafeFiles.h"

namespace {

struct Registry {
  std::vector<OutputFileRecord> records;
  std::unordered_map<std::string, size_t> position;  // path -> records index
  OutputFileCallback callback = nullptr;
  void* arg = nullptr;
};

// Built on first use, so that a write made while other files' statics are
// constructed finds it ready.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

namespace morvex {

void RecordOutputFile(const std::string& path, const char* writer,
                      bool complete) {
  Registry& r = TheRegistry();
  const auto found = r.position.find(path);
  size_t k;
  if (found == r.position.end()) {
    k = r.records.size();
    r.records.emplace_back();
    r.records[k]._Path = path;
    r.position.emplace(path, k);
  } else {
    k = found->second;
  }
  OutputFileRecord& record = r.records[k];
  record._Writer = writer ? writer : "";
  record._Complete = complete;
  if (r.callback) {
    // A copy, so that a callback that records or clears files itself
    // cannot pull the record from under its own argument.
    const OutputFileRecord copy = record;
    r.callback(copy, r.arg);
  }
}

}  // namespace morvex

void SetOutputFileCallback(OutputFileCallback callback, void* arg) {
  Registry& r = TheRegistry();
  r.callback = callback;
  r.arg = callback ? arg : nullptr;
}

const std::vector<OutputFileRecord>& OutputFilesWritten() {
  return TheRegistry().records;
}

void ClearOutputFiles() {
  Registry& r = TheRegistry();
  r.records.clear();
  r.position.clear();
}

bool ReplaceFile(const std::string& path, const std::string& contents,
                 std::string& error, const char* writer) {
  std::string temp;
  const int fd = morvex::CreateTempBeside(path, temp, error);
  if (writer) morvex::RecordOutputFile(path, writer, false);
  if (fd < 0) {
    if (writer) morvex::RecordOutputFile(path, writer, false);
    return false;
  }
  bool ok = morvex::WriteAll(fd, contents.data(), contents.size());
  if (!ok) error = path + ": cannot write: " + strerror(errno);
  if (close(fd) != 0 && ok) {
    ok = false;
    error = path + ": cannot write: " + strerror(errno);
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = path + ": cannot put the file in place: " + strerror(errno);
  }
  if (!ok) unlink(temp.c_str());
  if (writer) morvex::RecordOutputFile(path, writer, ok);
  return ok;
}
