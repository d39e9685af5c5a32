// The run's child processes: the exit status of the child's work, an
// exception in it, the end of a child that was not waited for.
#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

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

}  // namespace
}  // namespace analysis
