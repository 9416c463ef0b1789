/*
 * Runs the I/O wrappers on real pipes, provoking the conditions they exist for: partial writes,
 * interruptions, a full pipe, a missing reader and a closed descriptor. Signal handlers belong to
 * the whole process, so tests that change one put the old one back before they end. Threads stand
 * in for the other end of a pipe where a call has to block first.
 */
#include "posix/io.h"
#include "posix/signals.h"
#include "posix/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qorvel::posix::open_pipe;
using qorvel::posix::pipe_ends;
using qorvel::posix::unique_fd;

// It need not do anything: having a handler is what makes a blocked call return with EINTR, where
// SIGALRM's default would end the process.
extern "C" void ignore_alarm(int) { }

// Arranges for SIGALRM to interrupt blocking calls after `after`.
struct interrupting_alarm {
    // Initialised before the constructor's body starts the timer, so no alarm can arrive while the
    // default action is in force.
    qorvel::posix::handler_fn old;
    explicit interrupting_alarm(std::chrono::microseconds after)
        : old(qorvel::posix::install_handler(
            SIGALRM, ignore_alarm, qorvel::posix::on_interrupt::fail))
    {
        itimerval timer {};
        timer.it_value.tv_usec = static_cast<suseconds_t>(after.count());
        // The interval repeats the alarm, so a long write is interrupted again and again, not just
        // once.
        timer.it_interval.tv_usec = static_cast<suseconds_t>(after.count());
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~interrupting_alarm()
    {
        itimerval off {};
        // The timer stops before the old handler returns, since a late SIGALRM could otherwise
        // meet the default action and end the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        (void)qorvel::posix::install_handler(SIGALRM, old);
    }
};

TEST(WriteAll, DeliversEverythingDespitePartialWritesAndInterruptions)
{
    pipe_ends pipe = open_pipe();
    std::string data(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern along, so lost or
    // misplaced pieces show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);

    std::string received;
    std::thread reader([&] {
        char chunk[3000];
        ssize_t got;
        while ((got = qorvel::posix::read_retrying(pipe.read_end.get(), chunk, sizeof chunk)) > 0) {
            received.append(chunk, static_cast<std::size_t>(got));
            std::this_thread::sleep_for(50us); // a slow reader forces partial writes
        }
    });
    {
        // The inner scope ends the alarms as soon as the write is done, before the reader is
        // waited for.
        interrupting_alarm alarm(300us);
        EXPECT_TRUE(qorvel::posix::write_all(pipe.write_end.get(), data.data(), data.size()));
    }
    // The reader's loop ends only at end of file, which needs the write end closed; joining first
    // would wait forever.
    pipe.write_end.reset();
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(WriteAll, ReportsAFullNonBlockingDescriptor)
{
    pipe_ends pipe = open_pipe(O_NONBLOCK);
    // 1 MiB is more than a pipe holds by default, and nobody reads, so the write gets partway and
    // is then refused.
    std::string big(1 << 20, 'x');
    errno = 0;
    EXPECT_FALSE(qorvel::posix::write_all(pipe.write_end.get(), big.data(), big.size()));
    EXPECT_EQ(errno, EAGAIN);
}

TEST(WriteAll, ReportsAPipeWithoutReader)
{
    pipe_ends pipe = open_pipe();
    pipe.read_end.reset();
    // With SIGPIPE ignored the write fails with EPIPE instead of ending the test process.
    auto old = qorvel::posix::install_handler(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(qorvel::posix::write_all(pipe.write_end.get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);
    (void)qorvel::posix::install_handler(SIGPIPE, old);
}

TEST(WriteWithoutSigpipe, ReportsEpipeAndLeavesNoSignalPending)
{
    pipe_ends pipe = open_pipe();
    pipe.read_end.reset();
    // SIGPIPE at its default would end this test process if it were raised.
    auto old = qorvel::posix::install_handler(SIGPIPE, SIG_DFL);
    errno = 0;
    EXPECT_EQ(qorvel::posix::write_without_sigpipe(pipe.write_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE left pending would mean that the one raised by the write was not taken back.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE)); // the mask is as it was
    (void)qorvel::posix::install_handler(SIGPIPE, old);
}

TEST(WriteWithoutSigpipe, WritesLikeWrite)
{
    pipe_ends pipe = open_pipe();
    EXPECT_EQ(qorvel::posix::write_without_sigpipe(pipe.write_end.get(), "abc", 3), 3);
    char got[3];
    EXPECT_EQ(qorvel::posix::read_retrying(pipe.read_end.get(), got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
}

TEST(PollUntil, ReturnsTheEventsOnceDataIsThere)
{
    pipe_ends pipe = open_pipe();
    ASSERT_TRUE(qorvel::posix::write_all(pipe.write_end.get(), "x", 1));
    // The byte is already in the pipe, so the 5 s only bound how long a failing test takes.
    int events
        = qorvel::posix::poll_until(pipe.read_end.get(), POLLIN, qorvel::posix::deadline_after(5s));
    EXPECT_TRUE(events & POLLIN);
}

TEST(PollUntil, WaitsWithoutLimitForADeadlineThatNeverComes)
{
    pipe_ends pipe = open_pipe();
    std::thread writer([&] {
        // The pause makes it likely that the poll below is already waiting when the byte arrives.
        std::this_thread::sleep_for(50ms);
        (void)qorvel::posix::write_all(pipe.write_end.get(), "x", 1);
    });
    int events = qorvel::posix::poll_until(pipe.read_end.get(), POLLIN, qorvel::posix::NEVER);
    // The thread uses the pipe by reference, so it must finish before the pipe goes out of scope.
    writer.join();
    EXPECT_TRUE(events & POLLIN);
}

TEST(PollUntil, ReturnsZeroAtTheDeadline)
{
    pipe_ends pipe = open_pipe();
    auto start = qorvel::posix::steady::now();
    EXPECT_EQ(qorvel::posix::poll_until(pipe.read_end.get(), POLLIN, start + 50ms), 0);
    // Holds because the remaining time is rounded up to whole milliseconds, never down.
    EXPECT_GE(qorvel::posix::steady::now() - start, 50ms);
    EXPECT_EQ(qorvel::posix::poll_until(pipe.read_end.get(), POLLIN, start), 0); // passed: no wait
}

TEST(OpenPipe, GivesBothEndsCloseOnExecWithTheFlagsAsked)
{
    pipe_ends pipe = open_pipe(O_NONBLOCK);
    for (int end : { pipe.read_end.get(), pipe.write_end.get() }) {
        ASSERT_GE(end, 0);
        EXPECT_EQ(::fcntl(end, F_GETFD), FD_CLOEXEC);
        // The access mode shares this value with O_NONBLOCK, so only that bit is tested.
        EXPECT_NE(::fcntl(end, F_GETFL) & O_NONBLOCK, 0);
    }
    ASSERT_TRUE(qorvel::posix::write_all(pipe.write_end.get(), "x", 1));
    char got = 0;
    EXPECT_EQ(::read(pipe.read_end.get(), &got, 1), 1);
    EXPECT_EQ(got, 'x');
}

TEST(PollUntil, ReportsAClosedDescriptor)
{
    // Plain descriptors, because the test closes them itself and no owner may close them a second
    // time.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    errno = 0;
    EXPECT_EQ(qorvel::posix::poll_until(fds[0], POLLIN, qorvel::posix::deadline_after(1s)), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
