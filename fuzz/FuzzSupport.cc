/*
 * Keeps one scratch folder and one report stream for the whole process and builds the file,
 * compression and splitting helpers around them. Initialize has to run first: until then the root
 * path is empty and reports go to plain stderr. Folder paths carry a trailing slash, so callers
 * form file names by plain concatenation. Failed writes and failed compression end in Fail, which
 * aborts, so callers get no error code to check.
 */
#include "FuzzSupport.h"

#include <bzlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "TempFolder.h"

namespace fuzzsupport {

namespace {

std::string gRoot;
FILE* gReport = stderr;

void RemoveRoot() {
  if (!gRoot.empty()) morvex::RemoveTempFolder(gRoot);
}

}  // namespace

void Initialize(const char* target) {
  const int fd = dup(2);
  if (fd >= 0) {
    if (FILE* f = fdopen(fd, "w")) gReport = f;
  }
  gRoot = morvex::MakeTempFolder(target);
  if (gRoot.empty()) Fail("cannot create a temporary folder for %s\n", target);
  atexit(RemoveRoot);
}

const std::string& Root() { return gRoot; }

std::string Folder(const std::string& name) {
  const std::string dir = gRoot + name + "/";
  mkdir(dir.c_str(), 0700);
  return dir;
}

void ClearFolder(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The name is appended directly, so dir must already end with '/'.
      unlink((dir + name).c_str());
    }
    closedir(d);
  }
}

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ++n;
    }
    closedir(d);
  }
  return n;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) Fail("cannot write %s\n", path.c_str());
  const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose runs even after a short write, and its result counts because buffered data may only
  // reach the disk there.
  if (fclose(f) != 0 || !ok) Fail("cannot write %s\n", path.c_str());
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Compress(const std::string& text, int blockSize) {
  // Leaves room for input that grows when compressed: 1000 bytes of text get 1000 + 20 + 1024 =
  // 2044.
  unsigned size = static_cast<unsigned>(text.size() + text.size() / 50 + 1024);
  std::string out(size, '\0');
  // data() of a string is never null, also for the empty text.
  const int rc = BZ2_bzBuffToBuffCompress(
      &out[0], &size, const_cast<char*>(text.data()),
      static_cast<unsigned>(text.size()), blockSize, 0, 0);
  if (rc != BZ_OK) Fail("bzip2 compression failed: %d\n", rc);
  // The call replaced the capacity in size with the compressed length.
  out.resize(size);
  return out;
}

std::vector<std::string> Sections(const uint8_t* data, size_t size) {
  std::vector<std::string> sections;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  for (size_t at = 0; (at = text.find("%%", at)) != std::string::npos; ++at) {
    // A separator is a whole line: at the start or after a line end, up to
    // a line end or the end of the input.
    if (at < begin || (at > 0 && text[at - 1] != '\n')) continue;
    const bool strip = at + 2 < text.size() && text[at + 2] == '-';
    const size_t lineEnd = at + (strip ? 3 : 2);
    if (lineEnd != text.size() && text[lineEnd] != '\n') continue;
    size_t end = at;
    // Directly after another separator end equals begin, and stepping back would make the length
    // below wrap around.
    if (strip && end > begin) --end;  // the line end before "%%-"
    sections.push_back(text.substr(begin, end - begin));
    // A separator ending the input has no line end to skip; the cap then yields a last, empty
    // section.
    begin = std::min(lineEnd + 1, text.size());
    at = begin - 1;
  }
  sections.push_back(text.substr(begin));
  return sections;
}

int Pick(char c, int n) {
  // The unsigned cast keeps codes above 127 from giving a negative remainder. With n = 5, '7'
  // gives 2 and 'A' (65) gives 0.
  const int v = c >= '0' && c <= '9' ? c - '0' : static_cast<unsigned char>(c);
  return v % n;
}

bool Same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The sign test tells 0.0 from -0.0, which == treats as equal.
  return a == b && std::signbit(a) == std::signbit(b);
}

void Note(const char* format, ...) {
  static const bool verbose = getenv("MORVEX_FUZZ_VERBOSE") != nullptr;
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  vfprintf(gReport, format, args);
  va_end(args);
  fputc('\n', gReport);
  fflush(gReport);
}

void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(gReport, format, args);
  va_end(args);
  fflush(gReport);
  abort();
}

}  // namespace fuzzsupport
