/*
 * Checks the wording and the signal number on statuses from real children: one exits, one is
 * killed and one is stopped.
 */
#include "child_for_test.h"
#include "posix/status.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The real statuses of children that end in each way.
using posix_test::in_child;

TEST(DescribeStatus, SaysHowAChildEnded)
{
    int exited = in_child([] { _exit(3); });
    int killed = in_child([] { ::raise(SIGTERM); });
    EXPECT_EQ(qorvel::posix::describe_status(exited), "exited 3");
    EXPECT_EQ(qorvel::posix::describe_status(killed), "killed by signal 15 (SIGTERM)");
    EXPECT_EQ(qorvel::posix::signal_of(exited), 0);
    EXPECT_EQ(qorvel::posix::signal_of(killed), SIGTERM);
}

TEST(DescribeStatus, SaysAChildStopped)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::raise(SIGSTOP);
        _exit(0);
    }
    // WUNTRACED lets waitpid report a child that has stopped but not ended. The child stays
    // stopped until SIGKILL, which works on a stopped process too, and the second wait reaps it.
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    EXPECT_EQ(qorvel::posix::describe_status(status), "stopped by signal 19 (SIGSTOP)");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

} // namespace
