// Helpers shared by the fuzz targets: a scratch folder for the files a
// target writes, bzip2 compression of the texts it hands to the readers,
// the splitting of an input into sections, and the report of a broken
// expectation.
#ifndef MORVEXTOOLS_FUZZ_FUZZSUPPORT_H
#define MORVEXTOOLS_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// Called from LLVMFuzzerInitialize: creates the target's scratch folder
// (removed when the process ends) and keeps a copy of standard error for
// Fail, which still reaches the terminal when libFuzzer closes the
// target's standard output and error (-close_fd_mask=3).
void Initialize(const char* target);

// The scratch folder, ending with '/'.
const std::string& Root();
// Root() + name + '/', created when missing.
std::string Folder(const std::string& name);
// Removes the files of a folder (not the folder).
void ClearFolder(const std::string& dir);

// Number of entries of a folder, "." and ".." not counted.
int CountEntries(const std::string& dir);

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// The text compressed by libbz2 as one stream (block size 1..9).
std::string Compress(const std::string& text, int blockSize = 1);

// The input cut at each line "%%" or "%%-" (the separator lines are
// dropped; "%%-" also drops the line end before it, for a section that
// ends without one): "a\n%%\nb" gives {"a\n", "b"}, "a\n%%-\nb" gives
// {"a", "b"}.
std::vector<std::string> Sections(const uint8_t* data, size_t size);

// A small setting from one character: its digit value when it is a digit,
// else its code, modulo n.
int Pick(char c, int n);

// Same value, NaN equal to NaN.
bool Same(double a, double b);

// Prints a line on the terminal when MORVEX_FUZZ_VERBOSE is set (for
// looking at what a seed does).
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports a broken expectation (printf-style) and aborts, so that libFuzzer
// keeps the input as a crash.
[[noreturn]] void Fail(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace fuzzsupport

// Checks an expectation of a target; `format` (a literal) and the values
// after it describe the case.
#define FUZZ_CHECK(cond, format, ...)                                        \
  do {                                                                       \
    if (!(cond))                                                             \
      ::fuzzsupport::Fail("%s:%d: check failed: %s: " format "\n", __FILE__, \
                          __LINE__, #cond, ##__VA_ARGS__);                   \
  } while (0)

#endif
