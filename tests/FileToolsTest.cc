#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "FileTools.h"
#include "IoMorvex.h"
#include "OutputFiles.h"
#include "TestSupport.h"

using testsupport::TempDir;

namespace {

// Must equal the decompressed fixture byte for byte; its three line ends are the newline count
// expected below.
const std::string kText = "first stream line 1\nline 2\nsecond stream\n";

// A decoder that stopped at the end of the first stream would return only part of kText and too
// few newlines.
TEST(Bunzip2, ConcatenatedStreamsFromTheBzip2Program) {
  TempDir dir;
  std::string error;
  size_t newlines = 0;
  ASSERT_TRUE(morvex::Bunzip2File(MORVEX_TEST_DATA_DIR "two_streams.txt.bz2",
                                  dir / "out", error, &newlines))
      << error;
  EXPECT_EQ(testsupport::ReadFile(dir / "out"), kText);
  EXPECT_EQ(newlines, 3u);
}

TEST(Bunzip2, BadArchivesFailAndLeaveNoOutput) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  testsupport::WriteBz2File(dir / "good.bz2", big);
  const std::string good = testsupport::ReadFile(dir / "good.bz2");
  // The first half keeps a valid header but never reaches the end of the stream, so the cause is
  // truncation, not a wrong format.
  testsupport::WriteFile(dir / "truncated.bz2",
                         good.substr(0, good.size() / 2));
  std::string corrupt = good;
  // XOR with a nonzero value is sure to change the byte. The header and the length stay intact, so
  // the damage can only show up in the compressed data.
  corrupt[corrupt.size() / 2] ^= 0x55;
  testsupport::WriteFile(dir / "corrupt.bz2", corrupt);
  testsupport::WriteFile(dir / "plain.bz2", "this is not bzip2\n");
  testsupport::WriteFile(dir / "empty.bz2", "");
  // More streams may follow the first, so extra bytes are taken as the start of another one and
  // rejected. The output of the complete first stream must then go too.
  testsupport::WriteFile(dir / "trailing.bz2", good + "garbage");

  struct Case {
    const char* name;
    const char* cause;
  };
  // An empty archive counts as truncated, while wrong leading bytes count as not bzip2.
  const Case cases[] = {
      {"truncated.bz2", "truncated"},          {"corrupt.bz2", "corrupt"},
      {"plain.bz2", "not a bzip2 archive"},    {"empty.bz2", "truncated"},
      {"trailing.bz2", "not a bzip2 archive"}, {"missing.bz2", "No such file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(morvex::Bunzip2File(dir / c.name, dir / "out", error));
    EXPECT_NE(error.find(c.name), std::string::npos) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_FALSE(testsupport::FileExists(dir / "out"));
  }
  std::string error;
  // Reuses the output path of the failed cases. An existing file is refused, so a leftover would
  // make this call fail as well.
  ASSERT_TRUE(morvex::Bunzip2File(dir / "good.bz2", dir / "out", error))
      << error;
  EXPECT_EQ(testsupport::ReadFile(dir / "out"), big);
}

TEST(Bunzip2, StreamStopsWhenTheSinkRefuses) {
  std::string error;
  // The archive is good, so the error can only come from the sink returning false.
  EXPECT_FALSE(morvex::Bunzip2Stream(
      MORVEX_TEST_DATA_DIR "two_streams.txt.bz2",
      [](const char*, size_t) { return false; }, error));
  EXPECT_NE(error.find("output could not be written"), std::string::npos);
}

TEST(PrivateFiles, NoFileIsMadeThroughALinkOrOverAnExistingFile) {
  TempDir dir;
  testsupport::WriteFile(dir / "a", "content\n");
  testsupport::WriteFile(dir / "existing", "kept\n");
  testsupport::WriteFile(dir / "target", "kept too\n");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* out : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(out);
    std::string error;
    EXPECT_FALSE(morvex::CreatePrivateFile(dir / out, error));
    EXPECT_NE(error.find(out), std::string::npos) << error;
    EXPECT_FALSE(morvex::Bunzip2File(MORVEX_TEST_DATA_DIR "two_streams.txt.bz2",
                                     dir / out, error));
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "existing"), "kept\n");
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), "kept too\n");
  EXPECT_FALSE(testsupport::FileExists(dir / "nowhere"));
  // A new file is the owner's only.
  std::string error;
  ASSERT_TRUE(morvex::CreatePrivateFile(dir / "new", error)) << error;
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A tree is removed without following a link, the top one included: what a
// link points to stays, with or without a trailing '/' on the path.
TEST(RemoveTree, RemovesLinksNotWhatTheyPointTo) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "kept").c_str(), 0700), 0);
  testsupport::WriteFile(dir / "kept/file", "kept\n");
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "tree/sub").c_str(), 0700), 0);
  testsupport::WriteFile(dir / "tree/sub/file", "gone\n");
  ASSERT_EQ(symlink((dir / "kept").c_str(), (dir / "tree/sub/link").c_str()),
            0);
  for (const char* top : {"top", "top/"}) {
    SCOPED_TRACE(top);
    ASSERT_EQ(symlink((dir / "kept").c_str(), (dir / "top").c_str()), 0);
    morvex::RemoveTree(dir / top);
    struct stat st;
    EXPECT_NE(lstat((dir / "top").c_str(), &st), 0) << "the link stays";
    EXPECT_EQ(testsupport::ReadFile(dir / "kept/file"), "kept\n");
  }
  morvex::RemoveTree(dir / "tree/");
  EXPECT_FALSE(testsupport::FileExists(dir / "tree"));
  EXPECT_EQ(testsupport::ReadFile(dir / "kept/file"), "kept\n");
  // A plain file at the path is not a tree: it stays.
  testsupport::WriteFile(dir / "plain", "x\n");
  morvex::RemoveTree(dir / "plain");
  EXPECT_TRUE(testsupport::FileExists(dir / "plain"));
}

TEST(PlainFileName, RejectsNamesThatLeaveTheDirectory) {
  EXPECT_TRUE(morvex::IsPlainFileName("list_2010"));
  // A leading dot is allowed; only the exact names "." and ".." are refused.
  EXPECT_TRUE(morvex::IsPlainFileName(".hidden"));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(morvex::IsPlainFileName(bad));
  }
}

TEST(OutputFiles, NamesInfoLineAndRows) {
  {
    const testsupport::DirectorySettings restore;
    gOutputDir = "/out/";
    EXPECT_EQ(morvex::OutputPath("rate_study_run_", 7, ".info"),
              "/out/rate_study_run_7.info");
  }

  std::ostringstream out;
  morvex::WriteInfoStart(out, 3, kInfill);
  out << '\n';
  morvex::WriteInfoStart(out, 4, kRegular);
  out << '\n';
  morvex::WriteRow(out, 0.5, 1e-06, 12, 1234567.0, "x");
  EXPECT_EQ(out.str(),
            "run id: 3 - array: infill\n"
            "run id: 4 - array: regular\n"
            "0.5  1e-06  12  1.23457e+06  x\n");
}

TEST(OutputFiles, AnnouncesAndWarnsWhenAFileCannotBeOpened) {
  TempDir dir;
  testsupport::CaptureStdout();
  {
    auto out = morvex::OpenOutputFile(dir / "ok.dat", "Tool::Dump", true);
    out << "x\n";
  }
  EXPECT_EQ(testsupport::CapturedStdout(),
            " -- info - Tool::Dump ---> writing output file " +
                (dir / "ok.dat") + "\n");
  EXPECT_EQ(testsupport::ReadFile(dir / "ok.dat"), "x\n");

  testsupport::CaptureStderr();
  auto bad = morvex::OpenOutputFile(dir / "nodir/x.dat", "Tool::Dump", false);
  EXPECT_FALSE(bad.good());
  const std::string err = testsupport::CapturedStderr();
  EXPECT_NE(err.find("WARNING - Tool::Dump"), std::string::npos);
  EXPECT_NE(err.find("nodir/x.dat"), std::string::npos);
}

// Lowers the file-size limit of the process for its scope, with the signal
// that the limit raises ignored, so that a write past the limit fails as on
// a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &fSaved);
    fHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit lower = fSaved;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &fSaved);
    signal(SIGXFSZ, fHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit fSaved{};
  void (*fHandler)(int) = nullptr;
};

// Collects the records handed to the callback.
void Collect(const OutputFileRecord& record, void* arg) {
  static_cast<std::vector<OutputFileRecord>*>(arg)->push_back(record);
}

// Clears the record of written files and the callback before and after a
// test, even when an assertion fails.
struct FreshOutputRecord {
  FreshOutputRecord() { ClearOutputFiles(); }
  ~FreshOutputRecord() {
    SetOutputFileCallback(nullptr, nullptr);
    ClearOutputFiles();
  }
};

// The names in the folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that opens but cannot take its lines (the file-size limit of the
// process, as a full disk would) must not lose them silently: it is
// recorded incomplete, warned about, and nothing is left at its name.
TEST(OutputFiles, WarnsWhenLinesDoNotReachTheFile) {
  TempDir dir;
  const FreshOutputRecord fresh;
  testsupport::WriteFile(dir / "big.dat", "an earlier run's table\n");
  testsupport::CaptureStderr();
  {
    const FileSizeLimit limit(4096);
    morvex::OutputFile out =
        morvex::OpenOutputFile(dir / "big.dat", "Tool::Dump", false);
    for (int i = 0; i < 100000; ++i) out << "a line of results\n";
  }
  const std::string err = testsupport::CapturedStderr();
  EXPECT_EQ(err, " -- WARNING - Tool::Dump ---> output file " +
                     (dir / "big.dat") +
                     " could not be written completely: results are lost\n");
  EXPECT_TRUE(Names(dir.path()).empty());
  ASSERT_EQ(OutputFilesWritten().size(), 1u);
  EXPECT_EQ(OutputFilesWritten()[0]._Path, dir / "big.dat");
  EXPECT_EQ(OutputFilesWritten()[0]._Writer, "Tool::Dump");
  EXPECT_FALSE(OutputFilesWritten()[0]._Complete);

  // A file written completely, and one that never opened, add no warning
  // when they are closed.
  testsupport::CaptureStderr();
  {
    morvex::OutputFile ok =
        morvex::OpenOutputFile(dir / "ok.dat", "Tool::Dump", false);
    ok << "x\n";
  }
  EXPECT_EQ(testsupport::CapturedStderr(), "");
  testsupport::CaptureStderr();
  {
    morvex::OutputFile bad =
        morvex::OpenOutputFile(dir / "no/x.dat", "Tool::Dump", false);
  }
  EXPECT_EQ(testsupport::CapturedStderr(),
            " -- WARNING - Tool::Dump ---> cannot open output file " +
                (dir / "no/x.dat") + ": results are lost\n");
  ASSERT_EQ(OutputFilesWritten().size(), 3u);
  EXPECT_TRUE(OutputFilesWritten()[1]._Complete);
  EXPECT_FALSE(OutputFilesWritten()[2]._Complete);
}

// A link planted at an output name, to a file or to nowhere, is replaced by
// the new file and its target left alone; the new file has the mode an
// ordinary stream gives (0666 less the umask); no temporary name remains.
TEST(OutputFiles, ALinkAtTheNameIsReplacedNotFollowed) {
  TempDir dir;
  const FreshOutputRecord fresh;
  testsupport::WriteFile(dir / "target", "kept\n");
  const mode_t mask = umask(022);
  struct Writer {
    const char* name;
    std::function<bool(const std::string&)> write;
  } writers[] = {
      {"stream",
       [](const std::string& path) {
         morvex::OutputFile out =
             morvex::OpenOutputFile(path, "T::Dump", false);
         out << "new\n";
         out.close();
         return static_cast<bool>(out);
       }},
      {"replace",
       [](const std::string& path) {
         std::string error;
         return ReplaceFile(path, "new\n", error, "program");
       }},
  };
  for (const Writer& w : writers) {
    for (const char* to : {"target", "nowhere"}) {
      SCOPED_TRACE(std::string(w.name) + " over a link to " + to);
      const std::string name = std::string(w.name) + "_" + to + ".dat";
      ASSERT_EQ(symlink((dir / to).c_str(), (dir / name).c_str()), 0);
      EXPECT_TRUE(w.write(dir / name));
      struct stat st;
      ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      EXPECT_EQ(testsupport::ReadFile(dir / name), "new\n");
    }
  }
  umask(mask);
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), "kept\n");
  EXPECT_FALSE(testsupport::FileExists(dir / "nowhere"));
  const std::vector<std::string> expected = {
      "replace_nowhere.dat", "replace_target.dat", "stream_nowhere.dat",
      "stream_target.dat", "target"};
  EXPECT_EQ(Names(dir.path()), expected);
}

// The record: one entry per path in the order opened, the last state kept;
// the callback sees the opening and the closing of each file.
TEST(OutputFiles, RecordAndCallbackFollowEachFile) {
  TempDir dir;
  const FreshOutputRecord fresh;
  std::vector<OutputFileRecord> seen;
  SetOutputFileCallback(Collect, &seen);
  {
    morvex::OutputFile a =
        morvex::OpenOutputFile(dir / "a.dat", "A::Dump", false);
    a << "1\n";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]._Complete);
    EXPECT_FALSE(testsupport::FileExists(dir / "a.dat"));  // not yet in place
    const std::vector<std::string> names = Names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".a.dat.part-", 0), 0u) << names[0];
    EXPECT_EQ(names[0].size(), std::string(".a.dat.part-XXXXXX").size());
  }
  {
    morvex::OutputFile b =
        morvex::OpenOutputFile(dir / "b.dat", "B::Dump", false);
  }
  {
    morvex::OutputFile a =
        morvex::OpenOutputFile(dir / "a.dat", "C::Dump", false);
  }
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_TRUE(seen[1]._Complete);
  EXPECT_EQ(seen[1]._Path, dir / "a.dat");
  EXPECT_EQ(seen[4]._Writer, "C::Dump");
  EXPECT_FALSE(seen[4]._Complete);
  EXPECT_TRUE(seen[5]._Complete);

  const std::vector<OutputFileRecord>& written = OutputFilesWritten();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]._Path, dir / "a.dat");
  EXPECT_EQ(written[0]._Writer, "C::Dump");
  EXPECT_EQ(written[1]._Path, dir / "b.dat");
  EXPECT_TRUE(written[0]._Complete && written[1]._Complete);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.dat", "b.dat"}));

  // Without a writer ReplaceFile records nothing; with one, it is recorded.
  std::string error;
  ASSERT_TRUE(ReplaceFile(dir / "c.dat", "c\n", error)) << error;
  EXPECT_EQ(OutputFilesWritten().size(), 2u);
  ASSERT_TRUE(ReplaceFile(dir / "c.dat", "c\n", error, "prog")) << error;
  EXPECT_EQ(OutputFilesWritten().size(), 3u);
  SetOutputFileCallback(nullptr, nullptr);
  ClearOutputFiles();
  EXPECT_TRUE(OutputFilesWritten().empty());
}

// A moved stream keeps its buffered lines, its formatting and its file; the
// stream moved from holds nothing and closes nothing.
TEST(OutputFiles, AMovedStreamKeepsItsLinesAndFormatting) {
  TempDir dir;
  const FreshOutputRecord fresh;
  {
    morvex::OutputFile first =
        morvex::OpenOutputFile(dir / "m.dat", "T::Dump", false);
    first.precision(3);
    first << 1.23456 << '\n';
    morvex::OutputFile second(std::move(first));
    EXPECT_FALSE(first.is_open());
    EXPECT_TRUE(second.is_open());
    second << 2.34567 << '\n';
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "m.dat"), "1.23\n2.35\n");
  ASSERT_EQ(OutputFilesWritten().size(), 1u);
  EXPECT_TRUE(OutputFilesWritten()[0]._Complete);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"m.dat"});
}

// ReplaceFile names the path and the cause when it cannot write, leaves no
// temporary file, and keeps what was at the name.
TEST(OutputFiles, ReplaceFileFailsCleanly) {
  TempDir dir;
  const FreshOutputRecord fresh;
  std::string error;
  EXPECT_FALSE(ReplaceFile(dir / "no/x.txt", "x", error, "prog"));
  EXPECT_NE(error.find(dir / "no/x.txt"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;

  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  EXPECT_FALSE(ReplaceFile(dir / "folder", "x", error, "prog"));
  EXPECT_NE(error.find(dir / "folder"), std::string::npos) << error;

  testsupport::WriteFile(dir / "old.txt", "old\n");
  {
    const FileSizeLimit limit(8);
    EXPECT_FALSE(ReplaceFile(dir / "old.txt", std::string(100, 'x'), error));
  }
  EXPECT_NE(error.find("old.txt"), std::string::npos) << error;
  EXPECT_EQ(testsupport::ReadFile(dir / "old.txt"), "old\n");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"folder", "old.txt"}));
  ASSERT_EQ(OutputFilesWritten().size(), 2u);
  EXPECT_FALSE(OutputFilesWritten()[0]._Complete);
  EXPECT_FALSE(OutputFilesWritten()[1]._Complete);
}

}  // namespace
