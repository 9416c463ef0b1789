/*
 * Exercises the shared primitives on real pipes and real child processes. Whatever ends its
 * process, such as fail(), runs in a child, and the test judges it by the text that comes back
 * through a pipe and by the wait status. Waits for another process to change state are bounded
 * polling loops, so a broken primitive shows up as a failed expectation.
 */
#include "bridge/bridge.h"
#include "posix/io.h"
#include "processes.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using qorvel::posix::open_pipe;
using qorvel::posix::pipe_ends;

TEST(PauseMs, SleepsAboutTheTime)
{
    auto start = steady::now();
    pause_ms(qorvel::RELAY_STEP_MS);
    auto took = steady::now() - start;
    EXPECT_GE(took, 19ms);
    EXPECT_LT(took, 2s);
}

TEST(AwaitReadable, ReportsDataTimeoutAndErrors)
{
    pipe_ends pipe = open_pipe();
    EXPECT_EQ(await_readable(pipe.read_end.get(), 0), 0);

    auto start = steady::now();
    EXPECT_EQ(await_readable(pipe.read_end.get(), qorvel::RELAY_STEP_MS), 0);
    EXPECT_GE(steady::now() - start, 19ms);

    ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    EXPECT_EQ(await_readable(pipe.read_end.get(), 0), 1);

    // Released first, so that the owner does not close the same number a second time when it goes
    // out of scope.
    int closed = pipe.write_end.release();
    ::close(closed);
    start = steady::now();
    EXPECT_EQ(await_readable(closed, 1000), -1);
    EXPECT_LT(steady::now() - start, 500ms) << "an error must be reported at once";
}

TEST(AwaitReadable, ReportsAHangUpAsReadable)
{
    // With no data and no writer left, poll reports POLLHUP rather than POLLIN, and
    // await_readable() counts any event as readable.
    pipe_ends pipe = open_pipe();
    pipe.write_end.reset();
    EXPECT_EQ(await_readable(pipe.read_end.get(), 1000), 1);
}

// An fd_set of select() ends at descriptor 1023; this keeps the wait on a call without that bound.
TEST(AwaitReadable, WorksForDescriptorsAbove1024)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2100)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    raised.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    pipe_ends pipe = open_pipe();
    // Yields the lowest free number from 2000 up, which the raised limit of 2100 leaves room for.
    unique_fd high(fcntl(pipe.read_end.get(), F_DUPFD_CLOEXEC, 2000));
    ASSERT_GE(high.get(), 2000);
    EXPECT_EQ(await_readable(high.get(), 0), 0);
    ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    EXPECT_EQ(await_readable(high.get(), 0), 1);
    high.reset();
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs body in a child and returns what it wrote to standard error and its status.
std::pair<std::string, int> run_in_child(void (*body)())
{
    pipe_ends err = open_pipe();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err.write_end.get(), STDERR_FILENO);
        body();
        // Reached only if body returns, so 99 tells that apart from the status 1 of fail().
        _exit(99);
    }
    // While the parent held this write end, the read loop below would never see an end-of-file.
    err.write_end.reset();
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = ::read(err.read_end.get(), chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return { text, status };
}

TEST(Fail, WritesOneLineAndExitsWithStatus1)
{
    auto [text, status] = run_in_child([] { fail("fork failed"); });
    EXPECT_EQ(text, "failed - fork failed\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Fail, DoesNotFlushBufferedOutput)
{
    auto [text, status] = run_in_child([] {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        // Without a newline the text stays in the stdio buffer, and _exit() discards it; a flush
        // would put it into the captured text.
        std::printf("buffered");
        fail("input pipe not found");
    });
    EXPECT_EQ(text, "failed - input pipe not found\n");
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Fail, RunsTheCleanupOfTheRegisteringProcessOnly)
{
    auto [text, status] = run_in_child([] {
        // Registered inside the child, so the child's pid owns the clean-up. The worker forked
        // next inherits the pointer but has another pid, and fail() skips it there. Waiting for
        // the worker fixes the order of the two lines.
        set_failure_cleanup([] { (void)!::write(STDERR_FILENO, "cleanup;", 8); });
        pid_t worker = ::fork();
        if (worker == 0)
            fail("in worker"); // not the registering process: no clean-up
        ::waitpid(worker, nullptr, 0);
        fail("in main");
    });
    EXPECT_EQ(text, "failed - in worker\ncleanup;failed - in main\n");
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ForkWorker, DiesWithItsParent)
{
    // Three processes: the test kills the middle one, and the worker that one forked must follow.
    // The worker is not the test's own child, so its pid comes through the pipe and its end is
    // polled for, up to 200 times 10 ms.
    pipe_ends report = open_pipe();
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t worker = fork_worker("qorvel-test", {});
        if (worker == 0) {
            for (;;)
                pause_ms(500);
        }
        (void)!::write(report.write_end.get(), &worker, sizeof worker);
        for (;;)
            pause_ms(500);
    }
    pid_t worker = 0;
    ASSERT_EQ(::read(report.read_end.get(), &worker, sizeof worker), (ssize_t)sizeof worker);
    // The name appears just before the death signal is set. If the middle process is killed
    // between the two, the worker ends through its getppid() check instead.
    for (int i = 0; i < 200 && test_support::process_name(worker) != "qorvel-test"; ++i)
        pause_ms(10);
    EXPECT_EQ(test_support::process_name(worker), "qorvel-test");

    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !test_support::process_running(worker);
        if (!gone)
            pause_ms(10);
    }
    EXPECT_TRUE(gone) << "the worker outlived the process that forked it";
}

TEST(ForkWorker, KeepsOnlyTheDescriptorsItIsGiven)
{
    pipe_ends kept = open_pipe();
    pipe_ends dropped = open_pipe();
    pid_t worker = fork_worker("qorvel-test", { kept.write_end.get() });
    if (worker == 0) {
        bool has_kept = fcntl(kept.write_end.get(), F_GETFD) != -1;
        bool has_dropped = fcntl(dropped.write_end.get(), F_GETFD) != -1
            || fcntl(dropped.read_end.get(), F_GETFD) != -1;
        bool has_stderr = fcntl(STDERR_FILENO, F_GETFD) != -1;
        // A failed expectation in the child would not reach the test program, so the exit status
        // carries the verdict. _exit() also skips the destructors of owners whose descriptors
        // fork_worker() has closed already.
        _exit(has_kept && !has_dropped && has_stderr ? 0 : 1);
    }
    ASSERT_GT(worker, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
