// The output folder of a run: the lock, the stale-output rule, the list of
// a run's files and the writing through a temporary name.
#include "RunFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

namespace analysis {
namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Checks, on real temporary folders, how runs share an output folder and clear up after one
// another. The second argument of Acquire chooses between an exclusive hold (true) and one that
// other holders of the same kind may share (false). While a run is going, RunFileList keeps its
// files listed in run<id>.incomplete; RemoveStaleOutputs reads that list and the JSON summary to
// find what an earlier run of the id left behind.
TEST(FolderLock, OneRunAtATimeWhileShardsShare) {
  TempDir dir;
  std::string error;
  // Both objects live in one process and must still exclude each other. A POSIX fcntl record lock
  // belongs to the process and would be granted to both.
  FolderLock run, second;
  ASSERT_TRUE(run.Acquire(dir.path(), true, false, error)) << error;
  EXPECT_FALSE(second.Acquire(dir.path(), true, false, error));
  EXPECT_NE(error.find("another run is writing into the output folder"),
            std::string::npos)
      << error;
  EXPECT_FALSE(second.Acquire(dir.path(), false, false, error));
  run.Release();
  FolderLock shard1, shard2;
  ASSERT_TRUE(shard1.Acquire(dir.path(), false, false, error)) << error;
  ASSERT_TRUE(shard2.Acquire(dir.path(), false, false, error)) << error;
  // The exclusion works both ways: shared holders keep out an exclusive one, just as the exclusive
  // one kept out a shared one above.
  EXPECT_FALSE(run.Acquire(dir.path(), true, false, error));
  shard1.Release();
  shard2.Release();
  EXPECT_TRUE(run.Acquire(dir.path(), true, false, error)) << error;
  // No file of its own in the folder.
  EXPECT_EQ(testsupport::CountEntries(dir.path()), 0);
}

TEST(FolderLock, RefusesALinkInPlaceOfTheFolder) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  // The link points to an existing folder, so the refusal is due to the link itself and not to a
  // missing target.
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  FolderLock lock;
  std::string error;
  EXPECT_FALSE(lock.Acquire(dir / "link", true, false, error));
}

TEST(ReplaceFileContents, ReplacesALinkWithoutFollowingIt) {
  TempDir dir;
  WriteFile(dir / "target", "keep");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "out.txt").c_str()), 0);
  std::string error;
  ASSERT_TRUE(ReplaceFileContents(dir / "out.txt", "new\n", error)) << error;
  EXPECT_EQ(ReadFile(dir / "target"), "keep");
  EXPECT_EQ(ReadFile(dir / "out.txt"), "new\n");
  struct stat st;
  // lstat looks at the name itself; stat would follow a link left in place and report its target
  // as a regular file.
  ASSERT_EQ(lstat((dir / "out.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testsupport::CountEntries(dir.path()), 2);  // no temporary left
  EXPECT_FALSE(ReplaceFileContents(dir / "none/out.txt", "x", error));
  EXPECT_FALSE(error.empty());
}

TEST(StaleOutputs, AnEarlierRunOfTheSameIdIsRemovedSummariesFirst) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(d + "cic_1.dat", "old");
  WriteFile(d + "energy_spectrum_1.dat", "old");
  WriteFile(d + "cic_2.dat", "other run");
  WriteFile(d + "summary_run1.txt", "old summary");
  // Besides run 1's own files the list names a path outside the folder and one that begins with
  // the folder but climbs out through "..". Neither may be removed.
  WriteFile(d + "summary_run1.json",
            "{\"output_files\": [\"" + d + "cic_1.dat\", \"" + d +
                "energy_spectrum_1.dat\", \"/etc/passwd\", \"" + d +
                "../outside\", \"" + d + "summary_run1.json\"]}");
  WriteFile(d + "../outside", "not ours");
  // A run of id 1 that was killed: its list of files, no summary.
  WriteFile(IncompleteListPath(d, 1), "# list\n" + d + "rate_run1.dat\n");
  WriteFile(d + "rate_run1.dat", "killed run");
  WriteFile(d + ".rate_run1.dat.part-Ab12Cd", "half written");
  WriteFile(d + ".cic_2.dat.part-Ab12Cd", "another run's");
  // The name ends in run 1's id but leads to a file of run 2, which has to survive.
  ASSERT_EQ(symlink((d + "cic_2.dat").c_str(), (d + "linked_1.dat").c_str()),
            0);
  const std::vector<std::string> removed = RemoveStaleOutputs(d, 1);
  ASSERT_GE(removed.size(), 2u);
  // With the summaries removed first, a removal that is interrupted leaves no summary naming files
  // that are already gone.
  EXPECT_EQ(removed[0], d + "summary_run1.txt");
  EXPECT_EQ(removed[1], d + "summary_run1.json");
  for (const char* gone :
       {"cic_1.dat", "energy_spectrum_1.dat", "summary_run1.txt",
        "summary_run1.json", "rate_run1.dat", "run1.incomplete"})
    EXPECT_FALSE(FileExists(d + gone)) << gone;
  EXPECT_FALSE(FileExists(d + ".rate_run1.dat.part-Ab12Cd"));
  EXPECT_TRUE(FileExists(d + ".cic_2.dat.part-Ab12Cd"));
  EXPECT_TRUE(FileExists(d + "cic_2.dat"));
  EXPECT_TRUE(FileExists(d + "../outside"));
  EXPECT_TRUE(FileExists("/etc/passwd"));
  // This file lies beside the temporary folder, not in it, so the test deletes it itself.
  unlink((d + "../outside").c_str());
}

TEST(RunFileList, ListsTheFilesUntilTheRunFinishes) {
  TempDir dir;
  RunFileList list;
  list.Open(dir.path(), 7);
  list.Add(dir / "a_7.dat");
  list.Add(dir / "b_7.dat");
  list.Add(dir / "a_7.dat");
  EXPECT_EQ(list.Paths().size(), 2u);
  // Read before Finish: the entries are on disk as soon as they are added, so a killed run leaves
  // its list behind.
  const std::string text = ReadFile(dir / "run7.incomplete");
  EXPECT_NE(text.find(dir / "a_7.dat\n" + dir.path() + "b_7.dat\n"),
            std::string::npos)
      << text;
  list.Finish();
  EXPECT_FALSE(FileExists(dir / "run7.incomplete"));
}

}  // namespace
}  // namespace analysis
