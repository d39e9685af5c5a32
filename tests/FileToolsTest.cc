/*
 * Runs the bzip2, copy, file name and output helpers against real files in temporary directories.
 * The decompression and copy calls report failure through a bool and an error string, so the tests
 * check both, along with what is left on disk. The output file helpers report on stdout and stderr
 * instead; there, capture has to start before the file is opened, and it is read after the file's
 * scope has ended if closing matters. One test changes the global gOutputDir and puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "FileTools.h"
#include "IoMorvex.h"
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

TEST(CopyFile, CopiesAndReportsMissingSource) {
  TempDir dir;
  testsupport::WriteFile(dir / "a", "content\n");
  std::string error;
  ASSERT_TRUE(morvex::CopyFile(dir / "a", dir / "b", error));
  EXPECT_EQ(testsupport::ReadFile(dir / "b"), "content\n");
  EXPECT_FALSE(morvex::CopyFile(dir / "none", dir / "c", error));
  // Here the source exists and the destination's directory does not, so the message must name the
  // destination.
  EXPECT_FALSE(morvex::CopyFile(dir / "a", dir / "nodir/c", error));
  EXPECT_NE(error.find("nodir/c"), std::string::npos);
}

TEST(PrivateFiles, NoFileIsMadeThroughALinkOrOverAnExistingFile) {
  TempDir dir;
  testsupport::WriteFile(dir / "a", "content\n");
  testsupport::WriteFile(dir / "existing", "kept\n");
  testsupport::WriteFile(dir / "target", "kept too\n");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // A check that follows links finds nothing behind a dangling one, and a plain create would then
  // make "nowhere".
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* out : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(out);
    std::string error;
    EXPECT_FALSE(morvex::CopyFile(dir / "a", dir / out, error));
    EXPECT_NE(error.find(out), std::string::npos) << error;
    EXPECT_FALSE(morvex::Bunzip2File(MORVEX_TEST_DATA_DIR "two_streams.txt.bz2",
                                     dir / out, error));
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "existing"), "kept\n");
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), "kept too\n");
  EXPECT_FALSE(testsupport::FileExists(dir / "nowhere"));
  // A new file is the owner's only.
  std::string error;
  ASSERT_TRUE(morvex::CopyFile(dir / "a", dir / "new", error)) << error;
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  // The mask drops the file type bits. A default create with mode 0666 and umask 022 would give
  // 0644 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
  const std::string saved = gOutputDir;
  gOutputDir = "/out/";
  EXPECT_EQ(morvex::OutputPath("rate_study_run_", 7, ".info"),
            "/out/rate_study_run_7.info");
  // EXPECT_EQ does not leave the test on failure, so the global is restored either way.
  gOutputDir = saved;

  std::ostringstream out;
  // WriteInfoStart leaves its line open, so the caller ends it.
  morvex::WriteInfoStart(out, 3, kInfill);
  out << '\n';
  morvex::WriteInfoStart(out, 4, kRegular);
  out << '\n';
  // Default stream precision is six significant digits, hence 1234567.0 becomes 1.23457e+06.
  morvex::WriteRow(out, 0.5, 1e-06, 12, 1234567.0, "x");
  EXPECT_EQ(out.str(),
            "run id: 3 - array: infill\n"
            "run id: 4 - array: regular\n"
            "0.5  1e-06  12  1.23457e+06  x\n");
}

TEST(OutputFiles, AnnouncesAndWarnsWhenAFileCannotBeOpened) {
  TempDir dir;
  testing::internal::CaptureStdout();
  {
    // The inner scope closes the file, so its buffered line is on disk before it is read back.
    auto out = morvex::OpenOutputFile(dir / "ok.dat", "Tool::Dump", true);
    out << "x\n";
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " -- info - Tool::Dump ---> writing output file " +
                (dir / "ok.dat") + "\n");
  EXPECT_EQ(testsupport::ReadFile(dir / "ok.dat"), "x\n");

  testing::internal::CaptureStderr();
  auto bad = morvex::OpenOutputFile(dir / "nodir/x.dat", "Tool::Dump", false);
  EXPECT_FALSE(bad.good());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING - Tool::Dump"), std::string::npos);
  EXPECT_NE(err.find("nodir/x.dat"), std::string::npos);
}

// A file that opens but cannot take its lines (here a link to /dev/full,
// which refuses every write) must not lose them silently.
TEST(OutputFiles, WarnsWhenLinesDoNotReachTheFile) {
  TempDir dir;
  ASSERT_EQ(symlink("/dev/full", (dir / "full.dat").c_str()), 0);
  testing::internal::CaptureStderr();
  {
    morvex::OutputFile out =
        morvex::OpenOutputFile(dir / "full.dat", "Tool::Dump", false);
    // 100000 lines of 18 bytes are 1.8 MB, far beyond a usual stream buffer, so writes already
    // fail inside the loop. Still, exactly one warning is expected.
    for (int i = 0; i < 100000; ++i) out << "a line of results\n";
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, " -- WARNING - Tool::Dump ---> output file " +
                     (dir / "full.dat") +
                     " could not be written completely: results are lost\n");

  // A file written completely, and one that never opened, add no warning
  // when they are closed.
  testing::internal::CaptureStderr();
  {
    morvex::OutputFile ok =
        morvex::OpenOutputFile(dir / "ok.dat", "Tool::Dump", false);
    ok << "x\n";
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  {
    morvex::OutputFile bad =
        morvex::OpenOutputFile(dir / "no/x.dat", "Tool::Dump", false);
  }
  // Comparing the whole text shows that the open failure is reported once and not again on
  // closing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " -- WARNING - Tool::Dump ---> cannot open output file " +
                (dir / "no/x.dat") + ": results are lost\n");
}

}  // namespace
