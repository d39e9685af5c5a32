// The run's child processes: the exit status of the child's work, an
// exception in it, the end of a child that was not waited for.
#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "TestSupport.h"

namespace analysis {
namespace {

TEST(ChildProcess, ExitStatusIsTheWorksResult) {
  struct Case {
    int result;
    bool throws;
    int status;
  };
  for (const Case& c :
       {Case{0, false, 0}, Case{3, false, 3}, Case{0, true, 1}}) {
    SCOPED_TRACE(c.result);
    ChildProcess child;
    ASSERT_TRUE(child.Start([&]() -> int {
      if (c.throws) throw std::runtime_error("no work");
      return c.result;
    }));
    EXPECT_TRUE(child.Running());
    const int status = child.Wait();
    EXPECT_FALSE(child.Running());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
  ChildProcess none;
  EXPECT_EQ(none.Wait(), -1);
}

TEST(ChildProcess, OneChildPerObjectAndTheDestructorEndsIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = -1;
  {
    ChildProcess child;
    // The child sends its process id, then waits for ever.
    ASSERT_TRUE(child.Start([&] {
      const pid_t self = getpid();
      if (write(fds[1], &self, sizeof self) != sizeof self) return 2;
      for (;;) pause();
    }));
    ASSERT_EQ(read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    EXPECT_FALSE(child.Start([] { return 0; }));
    EXPECT_EQ(errno, EBUSY);
    ChildProcess moved = std::move(child);
    EXPECT_FALSE(child.Running());
    EXPECT_TRUE(moved.Running());
  }
  // Ended and reaped: no such process any more.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  close(fds[0]);
  close(fds[1]);
}

// An interrupted run removes its scratch folder from the signal handler: a
// tree of more entries than one read of the folder returns, and a link in it
// removed without following it.
TEST(ChildProcess, InterruptRemovesTheScratchTreeButNotWhatLinksPointTo) {
  testsupport::TempDir dir;
  const std::string scratch = dir / "scratch";
  const std::string outside = dir / "outside";
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((scratch + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  testsupport::WriteFile(outside + "/kept", "x");
  for (int k = 0; k < 300; ++k)
    testsupport::WriteFile(
        scratch + "/sub/file-with-a-long-name-" + std::to_string(k), "x");
  ASSERT_EQ(symlink(outside.c_str(), (scratch + "/link").c_str()), 0);
  ChildProcess child;
  ASSERT_TRUE(child.Start([&]() -> int {
    SetInterruptScratch(scratch);
    InstallInterruptCleanup();
    raise(SIGTERM);
    return 0;
  }));
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  struct stat st;
  EXPECT_NE(lstat(scratch.c_str(), &st), 0) << "the scratch folder stayed";
  EXPECT_TRUE(testsupport::FileExists(outside + "/kept"));
}

}  // namespace
}  // namespace analysis
